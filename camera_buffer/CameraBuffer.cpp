#define LOG_TAG "CameraBuffer"

#include "CameraBuffer.h"

#include <new>
#include <unordered_map>
#include <utility>

#include "CameraBufferAllocator.h"
#include "CameraHandleMonitor.h"
#include "CameraImageCalc.h"
#include "CameraLog.h"
#include "HandleAtomics.h"
#include "NoThrowShared.h"
#include "ThreadAnnotations.h"

namespace PelkCamera {

ICameraBuffer::~ICameraBuffer() = default;

base::Mutex CameraBuffer::s_srcIovaMutex;

namespace {

// GetIova serves the device types 256 to 269; 270 may be recorded in a handle but is never
// mapped through a buffer.
constexpr unsigned int kMaxIovaDevType = 269;
// Usage bits that permit cache maintenance.
constexpr uint64_t kCacheUsageMask = 0x5;

// Whether [offset, offset + size) is a non-empty range inside [outerOffset, outerOffset +
// outerSize), compared as if the sums could not wrap.
bool RangeInside(uint64_t offset, uint64_t size, uint64_t outerOffset, uint64_t outerSize) {
    if (size == 0 || offset < outerOffset || size > outerSize) {
        return false;
    }
    return offset - outerOffset <= outerSize - size;
}

// A base address of 0 means "not mapped": adding a window offset to it would make up an address.
uint64_t AtOffset(uint64_t base, uint64_t offset) {
    return base == 0 ? 0 : base + offset;
}

// A handle that names memory by its size but whose descriptor was never set maps and flushes
// nothing: its default descriptor 0 would reach whatever file descriptor 0 is now. Refused on
// behalf of `caller`, with one line. A handle of size 0 is left to the allocator, which refuses it
// as describing no memory.
bool RefusedForUnsetDescriptor(const CameraHandle& handle, const char* caller) {
    if (handle.m_size == 0 || !handle.DescriptorUnset()) {
        return false;
    }
    CB_LOG_AS(LOG_PRIO_ERROR, caller,
              "handle(%p) has no descriptor set! fd(0), size(%lu), requestor(%s)", LowAddr(&handle),
              static_cast<unsigned long>(handle.m_size), handle.m_requestor.c_str());
    return true;
}

// Address of `devType` on `handle`, requested when it still has none; the caller holds the first
// mapping lock, so of two threads asking at once the second finds the first one's address.
uint64_t FirstIova(const CameraBufferAllocator& allocator, CameraHandle& handle,
                   unsigned int devType, unsigned int mapSize)
    REQUIRES_STD_MUTEX(handle.m_firstMapMutex) {
    uint64_t iova = handle.IovaOf(devType);
    if (iova == 0 && allocator.RequestIova(handle, devType, mapSize) == CAMERA_BUFFER_OK) {
        iova = handle.IovaOf(devType);
    }
    return iova;
}

// Address of `devType` on `handle`, requested first when the handle has none.
uint64_t MappedIova(const CameraBufferAllocator& allocator, CameraHandle& handle,
                    unsigned int devType, unsigned int mapSize) {
    const uint64_t iova = handle.IovaOf(devType);
    if (iova != 0) {
        return iova;
    }
    std::lock_guard<std::mutex> firstMap(handle.m_firstMapMutex);
    return FirstIova(allocator, handle, devType, mapSize);
}

// Size of the default device mapping of `handle`, mapping it first when it has none.
uint64_t FirstIovaSize(const CameraBufferAllocator& allocator, CameraHandle& handle)
    REQUIRES_STD_MUTEX(handle.m_firstMapMutex) {
    if (handle.m_iovaSize == 0 &&
        allocator.RequestIova(handle, DEV_TYPE_DEFAULT, 0) != CAMERA_BUFFER_OK) {
        return 0;
    }
    return handle.m_iovaSize;
}

uint64_t MappedIovaSize(const CameraBufferAllocator& allocator, CameraHandle& handle) {
    std::lock_guard<std::mutex> firstMap(handle.m_firstMapMutex);
    return FirstIovaSize(allocator, handle);
}

// The handle that owns the memory a derived handle describes. Its device mappings are the ones
// every window shares; an intermediate window's handle must never map, or its destructor would
// unmap the addresses it copied from the owner as well. Each handle holds its source, so the
// owner lives as long as `handle` does.
CameraHandle* MemoryOwner(CameraHandle& handle) {
    CameraHandle* owner = &handle;
    while (owner->m_srcHandle) {
        owner = owner->m_srcHandle.get();
    }
    return owner;
}

// What a derived handle copies of its source's mappings, taken together so that a first
// mapping in progress on the source is seen either whole or not at all.
struct MappingSnapshot {
    uintptr_t apva;
    uint64_t phyAddr;
    uint64_t iovaSize;
    std::unordered_map<unsigned int, unsigned long> iovaMap;
};

MappingSnapshot SnapshotMappings(CameraHandle& source) {
    std::lock_guard<std::mutex> firstMap(source.m_firstMapMutex);
    return {LoadApva(source), LoadPhyAddr(source), source.m_iovaSize, source.GetIovaMap()};
}

std::shared_ptr<CameraHandle> SourceHandleOf(const std::shared_ptr<ICameraBuffer>& source) {
    return CameraHandle::Convert(source ? source->GetCameraHandle() : nullptr);
}

}  // namespace

CameraBuffer::CameraBuffer(std::string requestor) : m_requestor(std::move(requestor)) {}

CameraBuffer::~CameraBuffer() {
    // The handle goes before the services: its release may be the last use of the allocator
    // and the monitor that this buffer keeps alive.
    m_handle.reset();
    m_allocator.reset();
    m_monitor.reset();
}

std::shared_ptr<CameraBuffer> CameraBuffer::CreateCameraBuffer(std::string requestor) {
    // The buffer and its owners' count in one allocation; the constructor stays this factory's.
    struct Made final : CameraBuffer {
        explicit Made(std::string name) : CameraBuffer(std::move(name)) {}
    };
    std::shared_ptr<CameraBuffer> buffer = MakeSharedNoThrow<Made>(std::move(requestor));
    if (!buffer) {
        CB_LOGE("FAIL to create CameraBuffer!");
        return nullptr;
    }
    buffer->m_allocator = CameraBufferAllocator::Instance();
    if (!buffer->m_allocator) {
        return nullptr;
    }
    buffer->m_monitor = CameraHandleMonitor::Instance();
    if (!buffer->m_monitor) {
        return nullptr;
    }
    return buffer;
}

int CameraBuffer::AllocBufferOwnData(unsigned int width, unsigned int height, unsigned int format,
                                     unsigned long usage) {
    const CameraImageCalc::Dimensions laidOut =
        CameraImageCalc::AllocationDimensions(width, height);
    if (laidOut.tooLarge) {
        CB_LOGE("size is overflow! inWidth(%u), inHeight(%u)", width, height);
        return CAMERA_BUFFER_E_INVALID;
    }
    if (laidOut.replaced) {
        CB_LOGE(
            "invalid dimension input(0 x 0), set as(1 x 1). format(%u), usage(%#lx), "
            "requestor(%s)",
            format, usage, m_requestor.c_str());
    }
    m_handle = CameraHandle::CreateCameraHandle(m_requestor);
    if (!m_handle) {
        return CAMERA_BUFFER_E_MISSING;
    }
    m_handle->m_flags |= HANDLE_FLAG_CREATED;
    m_handle->m_width = laidOut.width;
    m_handle->m_height = laidOut.height;
    m_handle->m_format = format;
    m_handle->m_usage = usage;
    m_monitor->AddMonitorCameraHandle(*m_handle, nullptr);
    const int status = m_allocator->AllocMem(*m_handle);
    if (status == CAMERA_BUFFER_OK) {
        m_bufferType = BUFFER_TYPE_OWN;
    }
    return status;
}

unsigned int CameraBuffer::CalcImageStride(unsigned int width, unsigned int height,
                                           unsigned int format, unsigned long usage) {
    return CalcImageStride(width, height, format, usage, m_requestor.c_str());
}

// Computed without a handle: a temporary one would only have been looked for in the monitor
// when it went, and not found there.
unsigned int CameraBuffer::CalcImageStride(unsigned int width, unsigned int height,
                                           unsigned int format, unsigned long usage,
                                           const char* requestor) {
    uint32_t stride = 0;
    if (CameraImageCalc::GetImageStride(width, height, format, usage, requestor, stride) !=
        CAMERA_BUFFER_OK) {
        CB_LOGE("invalid input(%d x %d). format(%u), usage(%#lx), requestor(%s)",
                static_cast<int>(width), static_cast<int>(height), format, usage, requestor);
        return 0;
    }
    return stride;
}

int CameraBuffer::ImportBuffer(const native_handle* handle) {
    if (handle == nullptr) {
        CB_LOGE("handle is null");
        return CAMERA_BUFFER_E_MISSING;
    }
    m_handle = CameraHandle::CreateCameraHandle(m_requestor);
    if (!m_handle) {
        return CAMERA_BUFFER_E_MISSING;
    }
    // Neither flagged as created nor registered: a handle whose flags end up exactly
    // HANDLE_FLAG_IMPORTED is one that its destructor does not look for in the monitor.
    const int status = m_allocator->ImportMem(*m_handle, handle);
    if (status == CAMERA_BUFFER_OK) {
        m_bufferType = BUFFER_TYPE_IMPORT;
    }
    return status;
}

int CameraBuffer::AllocBufferNone(std::shared_ptr<IBufferHandle> handle) {
    m_handle = CameraHandle::Convert(std::move(handle));
    if (!m_handle) {
        return CAMERA_BUFFER_E_MISSING;
    }
    m_bufferType = BUFFER_TYPE_PACK;
    return CAMERA_BUFFER_OK;
}

std::shared_ptr<CameraHandle> CameraBuffer::NewDerivedHandle(
    const std::shared_ptr<CameraHandle>& source) {
    std::shared_ptr<CameraHandle> handle = CameraHandle::CreateCameraHandle(m_requestor);
    if (!handle) {
        return nullptr;
    }
    // Only HANDLE_FLAG_CREATED: the new handle owns none of the source's resources, so its
    // destructor gives back only what it obtains itself.
    handle->m_flags = HANDLE_FLAG_CREATED;
    MappingSnapshot mappings = SnapshotMappings(*source);
    StoreApva(*handle, mappings.apva);
    {
        std::lock_guard<std::mutex> lock(handle->m_iovaMutex);
        handle->m_iovaMap = std::move(mappings.iovaMap);
    }
    handle->m_iovaSize = mappings.iovaSize;
    StorePhyAddr(*handle, mappings.phyAddr);
    StoreSharedFd(*handle, LoadSharedFd(*source));
    handle->m_byteStride = source->m_byteStride;
    handle->m_uStride = source->m_uStride;
    handle->m_vStride = source->m_vStride;
    handle->m_uOffset = source->m_uOffset;
    handle->m_vOffset = source->m_vOffset;
    handle->m_grallocHandle = source->m_grallocHandle;
    handle->m_srcHandle = source;
    return handle;
}

void* CameraBuffer::FinishDerivation(const std::shared_ptr<CameraHandle>& source) {
    m_memoryOwner = MemoryOwner(*source);
    m_monitor->AddMonitorCameraHandle(*m_handle, source);
    m_bufferType = BUFFER_TYPE_SHARE;
    return GetApva();
}

int CameraBuffer::CloneBufferHandle(std::shared_ptr<ICameraBuffer> source) {
    const std::shared_ptr<CameraHandle> srcHandle = SourceHandleOf(source);
    if (!srcHandle) {
        CB_LOGE("FAIL to get inHandle!");
        return CAMERA_BUFFER_E_PLATFORM;
    }
    m_handle = NewDerivedHandle(srcHandle);
    if (!m_handle) {
        return CAMERA_BUFFER_E_MISSING;
    }
    m_handle->m_width = srcHandle->m_width;
    m_handle->m_height = srcHandle->m_height;
    m_handle->m_format = srcHandle->m_format;
    m_handle->m_usage = srcHandle->m_usage;
    m_handle->m_stride = srcHandle->m_stride;
    m_handle->m_offset = srcHandle->m_offset;
    m_handle->m_size = srcHandle->m_size;
    m_handle->m_shareMemIova = srcHandle->m_shareMemIova;
    void* apva = FinishDerivation(srcHandle);
    CB_LOGD(
        "split camerabuffer success! width(%u), height(%u), usage(%#lx), format(%u), "
        "size(%zu), apva(%p), handle(%p), requestor(%s), source(%s)",
        GetWidth(), GetHeight(), static_cast<unsigned long>(GetUsage()), GetFormat(),
        static_cast<size_t>(GetSize()), apva, LowAddr(m_handle.get()), m_requestor.c_str(),
        srcHandle->m_requestor.c_str());
    return CAMERA_BUFFER_OK;
}

int CameraBuffer::AllocBufferShare(std::shared_ptr<ICameraBuffer> source, InputBufInfo info) {
    const std::shared_ptr<CameraHandle> srcHandle = SourceHandleOf(source);
    if (!srcHandle) {
        CB_LOGE("FAIL to get memPoolHandle!");
        return CAMERA_BUFFER_E_PLATFORM;
    }
    // The window counts from the start of the underlying memory, like the source's own
    // m_offset, so for a source that is itself a window it must lie inside that window.
    if (!RangeInside(info.offset, info.size, srcHandle->m_offset, srcHandle->m_size)) {
        CB_LOGE(
            "Invalild split input! split size(%lu), offset(%lu), totalsize(%zu), "
            "splitSrcHdl(%p), splitSrcName(%s)",
            static_cast<unsigned long>(info.size), static_cast<unsigned long>(info.offset),
            static_cast<size_t>(source->GetSize()), LowAddr(srcHandle.get()),
            srcHandle->m_requestor.c_str());
        return CAMERA_BUFFER_E_INVALID;
    }
    m_handle = NewDerivedHandle(srcHandle);
    if (!m_handle) {
        return CAMERA_BUFFER_E_MISSING;
    }
    m_handle->m_width = info.width;
    m_handle->m_height = info.height;
    m_handle->m_format = info.format;
    m_handle->m_usage = info.usage;
    m_handle->m_stride = info.stride;
    m_handle->m_offset = info.offset;
    m_handle->m_size = info.size;
    m_handle->m_shareMemIova = info.shareMemIova;
    void* apva = FinishDerivation(srcHandle);
    CB_LOGD(
        "split camerabuffer success! width(%u), height(%u), usage(%#lx), format(%u), "
        "size(%zu)offset(%lu), apva(%p), handle(%p), requestor(%s), source(%s)",
        GetWidth(), GetHeight(), static_cast<unsigned long>(GetUsage()), GetFormat(),
        static_cast<size_t>(GetSize()), static_cast<unsigned long>(m_handle->m_offset),
        LowAddr(apva), static_cast<const void*>(m_handle.get()), m_requestor.c_str(),
        srcHandle->m_requestor.c_str());
    return CAMERA_BUFFER_OK;
}

uint32_t CameraBuffer::GetWidth() const {
    return m_handle->m_width;
}
uint32_t CameraBuffer::GetHeight() const {
    return m_handle->m_height;
}
uint64_t CameraBuffer::GetSize() const {
    return m_handle->m_size;
}
uint32_t CameraBuffer::GetStride() const {
    return m_handle->m_stride;
}
uint32_t CameraBuffer::GetSliceHeight() const {
    return m_handle->m_sliceHeight;
}
uint64_t CameraBuffer::GetUsage() const {
    return m_handle->m_usage;
}
uint32_t CameraBuffer::GetFormat() const {
    return m_handle->m_format;
}
int32_t CameraBuffer::GetSharedFd() const {
    return LoadSharedFd(*m_handle);
}
uint32_t CameraBuffer::GetShareMemIova() const {
    return m_handle->m_shareMemIova;
}
uint64_t CameraBuffer::GetUOffset() const {
    return m_handle->m_uOffset;
}
uint64_t CameraBuffer::GetVOffset() const {
    return m_handle->m_vOffset;
}
uint32_t CameraBuffer::GetUStride() const {
    return m_handle->m_uStride;
}
uint32_t CameraBuffer::GetVStride() const {
    return m_handle->m_vStride;
}
uint32_t CameraBuffer::GetByteStride() const {
    return m_handle->m_byteStride;
}
uint64_t CameraBuffer::GetOffset() const {
    return m_handle->m_offset;
}
uint64_t CameraBuffer::GetNativeBufferInfo() const {
    return m_handle->m_nativeBufferInfo;
}
uint32_t CameraBuffer::GetNativeBufferType() const {
    return m_handle->m_nativeBufferType;
}
void CameraBuffer::SetWidth(unsigned int width) const {
    m_handle->m_width = width;
}
void CameraBuffer::SetHeight(unsigned int height) const {
    m_handle->m_height = height;
}
void CameraBuffer::SetUOffset(unsigned long offset) const {
    m_handle->m_uOffset = offset;
}
void CameraBuffer::SetVOffset(unsigned long offset) const {
    m_handle->m_vOffset = offset;
}
void CameraBuffer::SetSatCameraId(unsigned int id) {
    m_satCameraId = id;
}
uint32_t CameraBuffer::GetSatCameraId() const {
    return m_satCameraId;
}
void CameraBuffer::SetSatBufferType(unsigned int type) {
    m_satBufferType = type;
}
uint32_t CameraBuffer::GetSatBufferType() const {
    return m_satBufferType;
}
void CameraBuffer::SetBufferSource(unsigned int source) {
    m_bufferSource = static_cast<uint8_t>(source & 0xFFU);
}
uint8_t CameraBuffer::GetBufferSource() const {
    return m_bufferSource;
}
std::shared_ptr<IBufferHandle> CameraBuffer::GetCameraHandle() {
    return m_handle;
}

uint64_t CameraBuffer::GetSrcMemPoolSize() const {
    return m_handle->m_srcHandle ? m_handle->m_srcHandle->m_size : 0;
}

void* CameraBuffer::GetApva() const {
    // A known address needs no lock; only the first mapping is made under the first-map lock,
    // where a second thread finds the first one's address instead of mapping again.
    uintptr_t apva = LoadApva(*m_handle);
    if (apva == 0) {
        std::lock_guard<std::mutex> firstMap(m_handle->m_firstMapMutex);
        apva = LoadApva(*m_handle);
        if (apva == 0) {
            if (RefusedForUnsetDescriptor(*m_handle, __func__) ||
                m_allocator->RequestApva(*m_handle) != CAMERA_BUFFER_OK) {
                return nullptr;
            }
            apva = LoadApva(*m_handle);
        }
    }
    return reinterpret_cast<void*>(static_cast<uintptr_t>(AtOffset(apva, m_handle->m_offset)));
}

uint64_t CameraBuffer::GetPhyAddr() const {
    std::lock_guard<std::mutex> firstMap(m_handle->m_firstMapMutex);
    if (LoadPhyAddr(*m_handle) == 0 &&
        (RefusedForUnsetDescriptor(*m_handle, __func__) ||
         m_allocator->RequestPhyAddr(*m_handle) != CAMERA_BUFFER_OK)) {
        return 0;
    }
    return AtOffset(LoadPhyAddr(*m_handle), m_handle->m_offset);
}

uint64_t CameraBuffer::OwnerIova(const CameraBufferAllocator& allocator, CameraHandle& owner,
                                 unsigned int devType, unsigned int mapSize) {
    return MappedIova(allocator, owner, devType, mapSize);
}

uint64_t CameraBuffer::OwnerIovaSize(const CameraBufferAllocator& allocator, CameraHandle& owner) {
    return MappedIovaSize(allocator, owner);
}

CameraHandle* CameraBuffer::OwnerOfMemory() const {
    if (m_memoryOwner != nullptr) {
        return m_memoryOwner;
    }
    // A packed handle may itself be a window of another buffer's memory.
    return m_handle->m_srcHandle ? MemoryOwner(*m_handle) : nullptr;
}

uint64_t CameraBuffer::GetIova(unsigned int devType, unsigned int mapSize) const {
    if (devType < DEV_TYPE_DEFAULT || devType > kMaxIovaDevType) {
        CB_LOGE("%s(%d): Invalid request for iova, please check! devType(%x)", __func__, __LINE__,
                devType);
        return 0;
    }
    CameraHandle* owner = OwnerOfMemory();
    if (owner == nullptr) {
        if (m_handle->IovaOf(devType) == 0 && RefusedForUnsetDescriptor(*m_handle, __func__)) {
            return 0;
        }
        return AtOffset(MappedIova(*m_allocator, *m_handle, devType, mapSize), m_handle->m_offset);
    }
    // A known address is read under the owner's table lock alone. Only a first mapping takes
    // s_srcIovaMutex, where of two windows asking at once the second finds the first's address.
    uint64_t iova = owner->IovaOf(devType);
    if (iova == 0 && RefusedForUnsetDescriptor(*m_handle, __func__)) {
        return 0;
    }
    if (iova == 0) {
        base::MutexLocker sourceLock(s_srcIovaMutex);
        iova = OwnerIova(*m_allocator, *owner, devType, mapSize);
    }
    return AtOffset(iova, m_handle->m_offset);
}

uint64_t CameraBuffer::GetIovaSize() const {
    if (RefusedForUnsetDescriptor(*m_handle, __func__)) {
        return 0;
    }
    CameraHandle* owner = OwnerOfMemory();
    if (owner == nullptr) {
        return MappedIovaSize(*m_allocator, *m_handle);
    }
    base::MutexLocker sourceLock(s_srcIovaMutex);
    return OwnerIovaSize(*m_allocator, *owner);
}

bool CameraBuffer::CacheAllowed() const {
    return (m_handle->m_usage & kCacheUsageMask) != 0;
}

bool CameraBuffer::RangeInWindow(unsigned long size, unsigned long offset) const {
    return RangeInside(offset, size, m_handle->m_offset, GetSize());
}

// A window must not touch the cache lines of its neighbours in the shared memory. A packed
// handle that describes a window (a split's handle, handed on) is a window too: a whole-buffer
// call would cover m_size bytes from the start of the memory instead.
bool CameraBuffer::CoversWindowOnly() const {
    return m_bufferType == BUFFER_TYPE_SHARE || m_handle->m_offset != 0;
}

int CameraBuffer::CacheInvalidate() const {
    if (!CacheAllowed() || RefusedForUnsetDescriptor(*m_handle, __func__)) {
        return CAMERA_BUFFER_E_INVALID;
    }
    if (CoversWindowOnly()) {
        return m_allocator->InvalidCacheLocal(*m_handle, m_handle->m_size, m_handle->m_offset);
    }
    return m_allocator->InvalidCache(*m_handle);
}

int CameraBuffer::CacheClean() const {
    if (!CacheAllowed() || RefusedForUnsetDescriptor(*m_handle, __func__)) {
        return CAMERA_BUFFER_E_INVALID;
    }
    if (CoversWindowOnly()) {
        return m_allocator->CleanCacheLocal(*m_handle, m_handle->m_size, m_handle->m_offset);
    }
    return m_allocator->CleanCache(*m_handle);
}

int CameraBuffer::CacheInvalidateLocal(unsigned long size, unsigned long offset) const {
    if (!CacheAllowed() || RefusedForUnsetDescriptor(*m_handle, __func__)) {
        return CAMERA_BUFFER_E_INVALID;
    }
    if (!RangeInWindow(size, offset)) {
        CB_LOGE(
            "invalid input for flush local cache! insize(%lu), inoffset(%lu), "
            "totalsize(%lu),Offset(%lu), handle(%p), requestor(%s)",
            size, offset, static_cast<unsigned long>(m_handle->m_size),
            static_cast<unsigned long>(m_handle->m_offset), LowAddr(m_handle.get()),
            m_handle->m_requestor.c_str());
        return CAMERA_BUFFER_E_INVALID;
    }
    return m_allocator->InvalidCacheLocal(*m_handle, size, offset);
}

int CameraBuffer::LocalCacheClean(unsigned long size, unsigned long offset) const {
    if (!CacheAllowed() || RefusedForUnsetDescriptor(*m_handle, __func__)) {
        return CAMERA_BUFFER_E_INVALID;
    }
    if (!RangeInWindow(size, offset)) {
        CB_LOGE(
            "invalid input for flush local cache! insize(%lu), inoffset(%lu), "
            "totalsize(%lu), Offset(%lu), handle(%p), requestor(%s)",
            size, offset, static_cast<unsigned long>(m_handle->m_size),
            static_cast<unsigned long>(m_handle->m_offset), LowAddr(m_handle.get()),
            m_handle->m_requestor.c_str());
        return CAMERA_BUFFER_E_INVALID;
    }
    return m_allocator->CleanCacheLocal(*m_handle, size, offset);
}

}  // namespace PelkCamera
