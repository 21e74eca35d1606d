#define LOG_TAG "CameraBufferAllocator"

#include "CameraBufferAllocator.h"

#include <array>
#include <atomic>
#include <limits>
#include <new>
#include <utility>

#include "CameraBufferLoader.h"
#include "CameraBufferTypes.h"
#include "CameraHandleMonitor.h"
#include "CameraImageCalc.h"
#include "CameraLog.h"
#include "HandleAtomics.h"
#include "NoThrowShared.h"
#include "ReplaceableClock.h"
#include "SingletonSlot.h"
#include "ThreadAnnotations.h"

namespace PelkCamera {

namespace {

SingletonSlot<CameraBufferAllocator> g_allocator;

base::ReplaceableClock g_clock;

std::chrono::system_clock::time_point ReadClock() {
    return g_clock.Now();
}

// Measures one timed step: building its record and the device call.
class StepTimer {
public:
    StepTimer() : m_start(ReadClock()) {}

    // Microseconds since the start. A clock set back reads as 0 and a step longer than the
    // 32-bit range as its maximum, so neither wraps round to a wrong verdict.
    uint32_t ElapsedUs() const {
        const int64_t elapsed =
            std::chrono::duration_cast<std::chrono::microseconds>(ReadClock() - m_start).count();
        constexpr int64_t kMaxUs = std::numeric_limits<uint32_t>::max();
        if (elapsed < 0) {
            return 0;
        }
        return static_cast<uint32_t>(elapsed > kMaxUs ? kMaxUs : elapsed);
    }

private:
    std::chrono::system_clock::time_point m_start;
};

unsigned int FdForLog(int32_t fd) {
    return static_cast<unsigned int>(fd);
}

// Whether a served record carries what its step needs. A success without it made nothing: an
// allocation answered with no descriptor, a mapping answered with address 0.
bool Usable(const IonReqAlloc& request) {
    return request.fd >= 0;
}
bool Usable(const IonReqMapApva& request) {
    return request.apva != 0;
}
bool Usable(const IonReqMapIova& request) {
    return request.iova != 0;
}

// Length of a handle's own CPU mapping: the memory from its start through the end of the
// handle's window. A window (a split, or a caller's handle with an offset) is handed out as the
// mapping's base plus its offset, which must lie inside the mapping. False when the end does not
// fit in 64 bits.
bool CpuMapLength(const CameraHandle& handle, uint64_t* length) {
    return !__builtin_add_overflow(handle.m_offset, handle.m_size, length);
}

// Whether `handle` describes memory to ask the device about, logged on behalf of `caller` when it
// does not. A handle of size 0 (as CreateCamHandle leaves it) names no memory, and its default
// descriptor number 0 may well be someone else's open file: nothing is sent for it.
bool DescribesMemory(const CameraHandle& handle, const char* caller) {
    if (handle.m_size != 0) {
        return true;
    }
    CB_LOG_AS(LOG_PRIO_ERROR, caller,
              "handle(%p) describes no memory! size(0), fd(%d), requestor(%s)", LowAddr(&handle),
              LoadSharedFd(handle), handle.m_requestor.c_str());
    return false;
}

uint32_t DevTypeBit(uint32_t devType) {
    return 1U << (devType - DEV_TYPE_DEFAULT);
}

// The answer of a request whose record could not be made: nothing reached the device.
int RefuseWithoutRecord(const char* caller, uint32_t type, const std::string& requestor) {
    CB_LOG_AS(LOG_PRIO_ERROR, caller, "no memory for a request of type %u, requestor(%s)", type,
              requestor.c_str());
    return CAMERA_BUFFER_E_PLATFORM;
}

}  // namespace

std::shared_ptr<CameraBufferAllocator> CameraBufferAllocator::Instance() {
    return g_allocator.GetOrCreate([] { return Create(); });
}

std::shared_ptr<CameraBufferAllocator> CameraBufferAllocator::Existing() {
    return g_allocator.Peek();
}

bool CameraBufferAllocator::WithExisting(
    base::FunctionRef<void(const CameraBufferAllocator&)> use) {
    return g_allocator.WithPublished(use);
}

bool CameraBufferAllocator::IsPublished() {
    return g_allocator.Published();
}

std::shared_ptr<CameraBufferAllocator> CameraBufferAllocator::Create() {
    auto allocator = AdoptShared(new (std::nothrow) CameraBufferAllocator());
    if (!allocator) {
        return nullptr;
    }
    allocator->m_imageCalc = CameraImageCalc::Instance();
    if (!allocator->m_imageCalc) {
        return nullptr;
    }
    allocator->m_monitor = CameraHandleMonitor::Instance();
    if (!allocator->m_monitor) {
        return nullptr;
    }
    allocator->m_loader = CameraBufferLoader::Instance();
    if (!allocator->m_loader) {
        CB_LOG_AS(LOG_PRIO_ERROR, "Instance", "Fail to dlopen libplatform_device.so");
        return nullptr;
    }
    allocator->m_device = allocator->m_loader->GetCameraIonDevice();
    if (allocator->m_device == nullptr) {
        return nullptr;
    }
    return allocator;
}

void CameraBufferAllocator::SetClockForTesting(Clock clock) {
    g_clock.Replace(std::move(clock));
}

template <typename Request, typename Fill>
int CameraBufferAllocator::Send(const char* caller, const std::string& requestor, Fill&& fill,
                                std::shared_ptr<Request>* answered) const {
    std::shared_ptr<Request> request = NewRequest<Request>();
    if (!request) {
        return RefuseWithoutRecord(caller, Request().type, requestor);
    }
    fill(*request);
    const int status = m_device->SendRequest(request);
    if (answered != nullptr) {
        *answered = std::move(request);
    }
    return status;
}

template <typename Request, typename Fill, typename Judge>
CameraBufferAllocator::TimedStep<Request> CameraBufferAllocator::SendTimed(const char* step,
                                                                           CameraHandle& handle,
                                                                           Fill&& fill,
                                                                           Judge&& judge) const {
    StepTimer timer;
    std::shared_ptr<Request> request = NewRequest<Request>();
    if (!request) {
        return {StepOutcome::kNoRecord,
                RefuseWithoutRecord(step, Request().type, handle.m_requestor), nullptr};
    }
    fill(*request);
    const int status = m_device->SendRequest(request);
    if (status != CAMERA_BUFFER_OK) {
        return {StepOutcome::kRefused, status, nullptr};
    }
    if (!Usable(*request)) {
        return {StepOutcome::kEmpty, CAMERA_BUFFER_E_PLATFORM, nullptr};
    }
    if (judge(timer.ElapsedUs(), static_cast<const Request&>(*request)) ==
        CAMERA_BUFFER_E_TIMEOUT) {
        GiveBack(*request, handle);
        return {StepOutcome::kTimedOut, CAMERA_BUFFER_E_TIMEOUT, nullptr};
    }
    return {StepOutcome::kServed, CAMERA_BUFFER_OK, std::move(request)};
}

bool CameraBufferAllocator::DeviceAllows(UsageQuery query, uint64_t usage) const {
    // Only bit 0 is defined: an answer of 2 is a no.
    const uint8_t answer = (m_device->*query)(usage);
    return (answer & 1U) != 0;
}

int CameraBufferAllocator::AllocMem(CameraHandle& handle) const {
    int status = m_imageCalc->GetImageAttr(handle);
    if (status != CAMERA_BUFFER_OK) {
        return status;
    }
    // The image attributes reach the registry with the step's duration, in one update; only a
    // step that ends before that update records them on their own.
    const auto step = SendTimed<IonReqAlloc>(
        "AllocMem", handle,
        [&handle](IonReqAlloc& request) {
            request.fd = -1;
            request.width = handle.m_width;
            request.height = handle.m_height;
            request.format = handle.m_format;
            request.size = handle.m_size;
            request.usage = handle.m_usage;
            request.handle = &handle;
            request.requestor = handle.m_requestor;
        },
        [this, &handle](uint32_t elapsedUs, const IonReqAlloc& answered) {
            // The descriptor goes into the handle, and into its record, with the step's duration.
            auto keep = [&handle, &answered] {
                StoreSharedFd(handle, answered.fd);
                handle.m_flags |= HANDLE_FLAG_ALLOC_FD;
            };
            return m_monitor->StepInTime(CameraHandleMonitor::TimedStep::kSizedAllocation,
                                         elapsedUs, handle, CameraHandleMonitor::StepKeep(keep));
        });
    if (step.outcome != StepOutcome::kServed && step.outcome != StepOutcome::kTimedOut) {
        m_monitor->AddMonitorImageAttr(handle);
    }
    if (step.outcome == StepOutcome::kRefused) {
        m_monitor->DumpMonitorLog();
        return step.status;
    }
    if (step.outcome == StepOutcome::kEmpty) {
        // Nothing to free and nothing recorded: the handle holds no descriptor of this call.
        CB_LOGE("allocation answered without fd! size(%lu), usage(%#lx), requestor(%s)",
                static_cast<unsigned long>(handle.m_size), handle.m_usage,
                handle.m_requestor.c_str());
        m_monitor->DumpMonitorLog();
        return step.status;
    }
    if (step.outcome != StepOutcome::kServed) {
        return step.status;
    }

    // Every allocation is mapped into the CPU at once; memory that cannot be mapped goes back.
    status = RequestApva(handle);
    if (status != CAMERA_BUFFER_OK) {
        ReleaseResource(handle);
        return status;
    }
    return CAMERA_BUFFER_OK;
}

void CameraBufferAllocator::GiveBack(const IonReqAlloc& request, const CameraHandle& handle) const {
    if (request.fd >= 0 &&
        SendFree(request.fd, true, handle.m_usage, handle.m_requestor) != CAMERA_BUFFER_OK) {
        CB_LOG_AS(LOG_PRIO_ERROR, "AllocMem", "Fail to release fd, fd(%u), requestor(%s)",
                  FdForLog(request.fd), handle.m_requestor.c_str());
    }
}

int CameraBufferAllocator::RequestApva(CameraHandle& handle) const {
    if (!DescribesMemory(handle, __func__)) {
        return CAMERA_BUFFER_E_INVALID;
    }
    if (!DeviceAllows(&PlatformIonDevice::CanMapApva, handle.m_usage)) {
        CB_LOGE("No authority for this usage(%#lx) to get apva!", handle.m_usage);
        StoreApva(handle, 0);
        return CAMERA_BUFFER_E_PLATFORM;
    }
    uint64_t length = 0;
    if (!CpuMapLength(handle, &length)) {
        CB_LOGE("window of size(%lu) at offset(%lu) ends past the address range, requestor(%s)",
                static_cast<unsigned long>(handle.m_size),
                static_cast<unsigned long>(handle.m_offset), handle.m_requestor.c_str());
        return CAMERA_BUFFER_E_INVALID;
    }
    const auto step = SendTimed<IonReqMapApva>(
        "RequestApva", handle,
        [&handle, length](IonReqMapApva& request) {
            request.fd = LoadSharedFd(handle);
            request.size = length;
            request.apva = 0;
            request.usage = handle.m_usage;
            request.requestor = handle.m_requestor;
        },
        [this, &handle](uint32_t elapsedUs, const IonReqMapApva& answered) {
            // The address goes into the handle, and into its record, with the step's duration.
            auto keep = [&handle, &answered] {
                StoreApva(handle, answered.apva);
                handle.m_flags |= HANDLE_FLAG_APVA;
            };
            return m_monitor->StepInTime(CameraHandleMonitor::TimedStep::kCpuMapping, elapsedUs,
                                         handle, CameraHandleMonitor::StepKeep(keep));
        });
    if (step.outcome == StepOutcome::kRefused) {
        m_monitor->DumpMonitorLog();
        return CAMERA_BUFFER_E_PLATFORM;
    }
    if (step.outcome == StepOutcome::kEmpty) {
        CB_LOGE("cpu mapping answered without address! fd(%u), size(%lu), requestor(%s)",
                FdForLog(LoadSharedFd(handle)), static_cast<unsigned long>(length),
                handle.m_requestor.c_str());
        m_monitor->DumpMonitorLog();
        return step.status;
    }
    if (step.outcome != StepOutcome::kServed) {
        return step.status;
    }
    return CAMERA_BUFFER_OK;
}

void CameraBufferAllocator::GiveBack(const IonReqMapApva& request,
                                     const CameraHandle& handle) const {
    if (request.apva != 0 && SendUnMapApva(request.fd, request.size, request.apva, request.usage,
                                           handle.m_requestor) != CAMERA_BUFFER_OK) {
        CB_LOG_AS(LOG_PRIO_ERROR, "RequestApva", "Fail to release apva, fd(%u), requestor(%s)",
                  FdForLog(request.fd), handle.m_requestor.c_str());
    }
}

int CameraBufferAllocator::ImportMem(CameraHandle& handle,
                                     const native_handle* nativeHandle) const {
    if (nativeHandle == nullptr) {
        CB_LOG_PLAIN(LOG_PRIO_ERROR, "%s is nullptr, return fail", "handle");
        return CAMERA_BUFFER_E_PLATFORM;
    }
    std::shared_ptr<IonReqImport> request;
    const int status = Send<IonReqImport>(
        __func__, handle.m_requestor,
        [nativeHandle](IonReqImport& record) {
            record.nativeHandle = nativeHandle;
            record.importId = -1;
        },
        &request);
    if (!request) {
        return status;
    }
    if (status != CAMERA_BUFFER_OK) {
        CB_LOGE("import failed for handle[%p], ret[%d]", LowAddr(nativeHandle), status);
        return status;
    }
    if (request->fd < 0 || request->size == 0) {
        // No memory to describe: the handle takes none of the answer, and an import the device
        // may have made all the same goes back at once.
        CB_LOGE("import answered without memory for handle[%p]: fd(%d), size(%lu), importId(%d)",
                LowAddr(nativeHandle), request->fd, static_cast<unsigned long>(request->size),
                request->importId);
        if (request->importId >= 0) {
            UndoImport(request->importId, request->fd, request->apva, request->size,
                       handle.m_requestor, __func__);
        }
        return CAMERA_BUFFER_E_PLATFORM;
    }
    handle.m_width = request->width;
    handle.m_height = request->height;
    handle.m_stride = request->stride;
    handle.m_size = request->size;
    handle.m_format = request->format;
    handle.m_usage = request->usage;
    StoreSharedFd(handle, request->fd);
    StoreApva(handle, request->apva);
    StorePhyAddr(handle, request->phyAddr);
    handle.m_importId = request->importId;
    handle.SetIova(request->iova, DEV_TYPE_DEFAULT);
    handle.m_flags |= HANDLE_FLAG_IMPORTED;
    return CAMERA_BUFFER_OK;
}

int CameraBufferAllocator::RequestIova(CameraHandle& handle, uint32_t devType,
                                       uint32_t mapSize) const {
    if (!DescribesMemory(handle, __func__)) {
        return CAMERA_BUFFER_E_INVALID;
    }
    // A failed mapping shows to callers only as an absent or zero address in the table.
    if (DeviceAllows(&PlatformIonDevice::CanMapIova, handle.m_usage)) {
        if (MapIova(handle, devType, mapSize) != CAMERA_BUFFER_OK) {
            return CAMERA_BUFFER_OK;
        }
    } else if (DeviceAllows(&PlatformIonDevice::IsSecureMemUsage, handle.m_usage)) {
        if (SetSecMem(handle) != CAMERA_BUFFER_OK) {
            return CAMERA_BUFFER_OK;
        }
    } else {
        CB_LOGW("not support map iova, fd=%u", FdForLog(handle.m_sharedFd));
        handle.SetIova(0, devType);
        handle.m_iovaSize = 0;
        return CAMERA_BUFFER_E_PLATFORM;
    }
    handle.m_flags |= HANDLE_FLAG_IOVA;
    m_monitor->AddMonitorIova(handle, devType);
    return CAMERA_BUFFER_OK;
}

int CameraBufferAllocator::MapIova(CameraHandle& handle, uint32_t devType, uint32_t mapSize) const {
    const auto step = SendTimed<IonReqMapIova>(
        "RequestIova", handle,
        [&handle, devType, mapSize](IonReqMapIova& request) {
            request.fd = handle.m_sharedFd;
            request.usage = handle.m_usage;
            request.iova = handle.IovaOf(DEV_TYPE_DEFAULT);
            request.iovaSize = handle.m_iovaSize;
            request.devType = devType;
            request.mapSize = mapSize;
        },
        [this, &handle](uint32_t elapsedUs, const IonReqMapIova&) {
            return m_monitor->CheckTime("RequestIova", elapsedUs, handle);
        });
    if (step.outcome == StepOutcome::kRefused || step.outcome == StepOutcome::kEmpty) {
        m_monitor->DumpMonitorLog();
        return CAMERA_BUFFER_E_PLATFORM;
    }
    if (step.outcome != StepOutcome::kServed) {
        return step.status;
    }
    handle.SetIova(step.record->iova, devType);
    handle.m_iovaSize = step.record->iovaSize;
    if (devType != DEV_TYPE_DEFAULT) {
        handle.m_extIovaSize = mapSize;
    }
    // The default type goes back with m_iovaSize; of own memory it needs no record, of an import
    // the record says that the library mapped it and not the import.
    if (devType != DEV_TYPE_DEFAULT || (handle.m_flags & HANDLE_FLAG_IMPORTED) != 0) {
        RecordDeviceMapping(handle, devType, mapSize);
    }
    return CAMERA_BUFFER_OK;
}

void CameraBufferAllocator::RecordDeviceMapping(const CameraHandle& handle, uint32_t devType,
                                                uint32_t mapSize) const {
    base::MutexLocker lock(m_ownMappingsMutex);
    OwnDeviceMappings& own = m_ownMappings[&handle];
    own.mapSize[devType - DEV_TYPE_DEFAULT] = mapSize;
    own.mappedTypes |= DevTypeBit(devType);
}

void CameraBufferAllocator::RecordSecureSetup(const CameraHandle& handle) const {
    base::MutexLocker lock(m_ownMappingsMutex);
    m_ownMappings[&handle].secure = true;
}

CameraBufferAllocator::OwnDeviceMappings CameraBufferAllocator::OwnMappingsOf(
    const CameraHandle& handle) const {
    base::MutexLocker lock(m_ownMappingsMutex);
    const auto entry = m_ownMappings.find(&handle);
    return entry == m_ownMappings.end() ? OwnDeviceMappings{} : entry->second;
}

void CameraBufferAllocator::ForgetOwnMappings(const CameraHandle& handle) const {
    base::MutexLocker lock(m_ownMappingsMutex);
    m_ownMappings.erase(&handle);
}

// When the device answered an address the handle already holds, this gives back only the step's
// own reference to it.
void CameraBufferAllocator::GiveBack(const IonReqMapIova& request,
                                     const CameraHandle& handle) const {
    const uint64_t size = request.devType == DEV_TYPE_DEFAULT ? request.iovaSize : request.mapSize;
    const int status =
        SendUnMapIova(request.fd, request.iova, size, request.devType, handle.m_requestor);
    if (status != CAMERA_BUFFER_OK) {
        CB_LOG_AS(LOG_PRIO_ERROR, "MapIova",
                  "unmap iova failed! fd(%u), devType(%u), usage(%#lx), ret(%d), requestor(%s)",
                  FdForLog(request.fd), request.devType, request.usage, status,
                  handle.m_requestor.c_str());
    }
}

int CameraBufferAllocator::SetSecMem(CameraHandle& handle) const {
    // Secure memory has one device address, shared by every device type. Setting it up again
    // would drop the address the device gave the first setup, which could then never be reset.
    // An import arrives with that address already.
    constexpr uint32_t kHasDefaultIova = HANDLE_FLAG_IOVA | HANDLE_FLAG_IMPORTED;
    if ((handle.m_flags & kHasDefaultIova) != 0 && handle.IovaOf(DEV_TYPE_DEFAULT) != 0) {
        return CAMERA_BUFFER_OK;
    }
    handle.SetIova(0, DEV_TYPE_DEFAULT);
    std::shared_ptr<IonReqSetSecMem> request;
    const int status = Send<IonReqSetSecMem>(
        __func__, handle.m_requestor,
        [&handle](IonReqSetSecMem& record) {
            record.fd = handle.m_sharedFd;
            record.usage = handle.m_usage;
            record.size = handle.m_size;
            record.iova = handle.IovaOf(DEV_TYPE_DEFAULT);
        },
        &request);
    if (!request) {
        return status;
    }
    if (status != CAMERA_BUFFER_OK || request->iova == 0) {
        m_monitor->DumpMonitorLog();
        return CAMERA_BUFFER_E_PLATFORM;
    }
    handle.SetIova(request->iova, DEV_TYPE_DEFAULT);
    if ((handle.m_flags & HANDLE_FLAG_IMPORTED) != 0) {
        RecordSecureSetup(handle);
    }
    return CAMERA_BUFFER_OK;
}

int CameraBufferAllocator::RequestPhyAddr(CameraHandle& handle) const {
    if (!DescribesMemory(handle, __func__)) {
        return CAMERA_BUFFER_E_INVALID;
    }
    if (!DeviceAllows(&PlatformIonDevice::CanGetPhyAddr, handle.m_usage)) {
        CB_LOGE("No authority for this usage(%#lx) to get phyAddr!", handle.m_usage);
        StorePhyAddr(handle, 0);
        return CAMERA_BUFFER_E_PLATFORM;
    }
    std::shared_ptr<IonReqPhyAddr> request;
    const int status = Send<IonReqPhyAddr>(
        __func__, handle.m_requestor,
        [&handle](IonReqPhyAddr& record) {
            record.fd = handle.m_sharedFd;
            record.phyAddr = 0;
        },
        &request);
    if (status == CAMERA_BUFFER_OK) {
        StorePhyAddr(handle, request->phyAddr);
        m_monitor->AddMonitorPhyAddr(handle);
    }
    return status;
}

int CameraBufferAllocator::SendSync(const CameraHandle& handle, uint32_t op) const {
    if (!DescribesMemory(handle, op == ION_SYNC_CLEAN ? "CleanCache" : "InvalidCache")) {
        return CAMERA_BUFFER_E_INVALID;
    }
    const int status =
        Send<IonReqSync>("SendSync", handle.m_requestor, [&handle, op](IonReqSync& request) {
            request.fd = LoadSharedFd(handle);
            request.size = handle.m_size;
            request.apva = LoadApva(handle);
            request.op = op;
        });
    return status == CAMERA_BUFFER_OK ? CAMERA_BUFFER_OK : CAMERA_BUFFER_E_PLATFORM;
}

int CameraBufferAllocator::SendSyncLocal(const CameraHandle& handle, uint64_t length,
                                         uint64_t offset, uint32_t op) const {
    if (!DescribesMemory(handle, op == ION_SYNC_CLEAN ? "CleanCacheLocal" : "InvalidCacheLocal")) {
        return CAMERA_BUFFER_E_INVALID;
    }
    const int status =
        Send<IonReqSyncLocal>("SendSyncLocal", handle.m_requestor,
                              [&handle, length, offset, op](IonReqSyncLocal& request) {
                                  request.fd = LoadSharedFd(handle);
                                  request.length = length;
                                  request.apva = LoadApva(handle);
                                  request.op = op;
                                  request.offset = offset;
                              });
    return status == CAMERA_BUFFER_OK ? CAMERA_BUFFER_OK : CAMERA_BUFFER_E_PLATFORM;
}

int CameraBufferAllocator::InvalidCache(const CameraHandle& handle) const {
    return SendSync(handle, ION_SYNC_INVALIDATE);
}

int CameraBufferAllocator::CleanCache(const CameraHandle& handle) const {
    return SendSync(handle, ION_SYNC_CLEAN);
}

int CameraBufferAllocator::InvalidCacheLocal(const CameraHandle& handle, uint64_t length,
                                             uint64_t offset) const {
    return SendSyncLocal(handle, length, offset, ION_SYNC_INVALIDATE);
}

int CameraBufferAllocator::CleanCacheLocal(const CameraHandle& handle, uint64_t length,
                                           uint64_t offset) const {
    return SendSyncLocal(handle, length, offset, ION_SYNC_CLEAN);
}

int CameraBufferAllocator::OpenSecTa() const {
    if (Send<IonReqOpenSecTa>(__func__, std::string(), [](IonReqOpenSecTa& request) {
            request.action = 0;
        }) != CAMERA_BUFFER_OK) {
        CB_LOGE("fail to OpenSecTa");
        return CAMERA_BUFFER_E_PLATFORM;
    }
    return CAMERA_BUFFER_OK;
}

int CameraBufferAllocator::CloseSecTa() const {
    if (Send<IonReqCloseSecTa>(__func__, std::string(), [](IonReqCloseSecTa& request) {
            request.action = 1;
        }) != CAMERA_BUFFER_OK) {
        CB_LOGE("fail to CloseSecTa");
        return CAMERA_BUFFER_E_PLATFORM;
    }
    return CAMERA_BUFFER_OK;
}

void CameraBufferAllocator::ReleaseResource(CameraHandle& handle) const {
    Release(handle, false);
}

void CameraBufferAllocator::ReleaseAndUnregister(CameraHandle& handle) const {
    Release(handle, true);
}

void CameraBufferAllocator::Release(CameraHandle& handle, bool unregister) const {
    // An import arrived from the device in one piece and goes back in one piece, after what the
    // library mapped on top of it: a device need not undo another's mappings with the import.
    const bool imported = (handle.m_flags & HANDLE_FLAG_IMPORTED) != 0;
    // What the registry hears about, once, when the release is done.
    uint32_t released = 0;
    if (ReleaseApva(handle, false)) {
        released |= HANDLE_FLAG_APVA;
    }
    if ((handle.m_flags & HANDLE_FLAG_IOVA) != 0) {
        if (DeviceAllows(&PlatformIonDevice::CanMapIova, handle.m_usage)) {
            UnmapAllIova(handle);
        } else if (!imported || OwnMappingsOf(handle).secure) {
            ResetSecMem(handle);
            handle.SetIova(0, DEV_TYPE_DEFAULT);
        }
        ForgetOwnMappings(handle);
        // Cleared whatever the unmapping answered: nothing is left to retry once the handle goes.
        handle.m_flags &= ~HANDLE_FLAG_IOVA;
        released |= HANDLE_FLAG_IOVA;
    }
    const CameraHandleMonitor::IfUnknown ifUnknown = CameraHandleMonitor::IfUnknownFor(handle);
    if (imported) {
        // The registry hears of the release before the un-import, as the un-import may log.
        m_monitor->DelMonitorResources(handle, released, ifUnknown);
        UnImportMem(handle);
        if (unregister) {
            m_monitor->DelMonitorCameraHandle(handle, ifUnknown);
        }
        return;
    }
    for (uint32_t bit : {HANDLE_FLAG_ALLOC_FD, HANDLE_FLAG_EXT_FD}) {
        if (ReleaseFd(handle, bit, false)) {
            released |= bit;
        }
    }
    if (unregister) {
        m_monitor->DelMonitorReleasedHandle(handle, released, ifUnknown);
    } else {
        m_monitor->DelMonitorResources(handle, released);
    }
}

int CameraBufferAllocator::SendUnMapApva(int32_t fd, uint64_t size, uint64_t apva, uint64_t usage,
                                         const std::string& requestor) const {
    return Send<IonReqUnMapApva>("SendUnMapApva", requestor,
                                 [fd, size, apva, usage](IonReqUnMapApva& request) {
                                     request.fd = fd;
                                     request.size = size;
                                     request.apva = apva;
                                     request.usage = usage;
                                 });
}

void CameraBufferAllocator::ReleaseApva(CameraHandle& handle) const {
    ReleaseApva(handle, true);
}

bool CameraBufferAllocator::ReleaseApva(CameraHandle& handle, bool tell) const {
    if ((handle.m_flags & HANDLE_FLAG_APVA) == 0) {
        return false;
    }
    // The length RequestApva mapped, which it checked fits: the window's fields do not change
    // while the handle lives.
    uint64_t length = 0;
    static_cast<void>(CpuMapLength(handle, &length));
    if (SendUnMapApva(handle.m_sharedFd, length, LoadApva(handle), handle.m_usage,
                      handle.m_requestor) != CAMERA_BUFFER_OK) {
        CB_LOGE("Fail to release apva, fd(%u), requestor(%s)", FdForLog(handle.m_sharedFd),
                handle.m_requestor.c_str());
        return false;
    }
    StoreApva(handle, 0);
    handle.m_flags &= ~HANDLE_FLAG_APVA;
    if (tell) {
        m_monitor->DelMonitorResources(handle, HANDLE_FLAG_APVA,
                                       CameraHandleMonitor::IfUnknownFor(handle));
    }
    return true;
}

int CameraBufferAllocator::SendUnMapIova(int32_t fd, uint64_t iova, uint64_t size, uint32_t devType,
                                         const std::string& requestor) const {
    return Send<IonReqUnMapIova>("SendUnMapIova", requestor,
                                 [fd, iova, size, devType](IonReqUnMapIova& request) {
                                     request.fd = fd;
                                     request.iova = iova;
                                     request.size = size;
                                     request.devType = devType;
                                 });
}

void CameraBufferAllocator::UnmapAllIova(CameraHandle& handle) const {
    // The device types with an entry, copied without allocating: this runs in the handle's
    // destructor. SetIova keeps every key among the device types.
    std::array<uint32_t, DEV_TYPE_MAX - DEV_TYPE_DEFAULT + 1> devTypes{};
    size_t devTypeCount = 0;
    {
        std::lock_guard<std::mutex> lock(handle.m_iovaMutex);
        for (const auto& entry : handle.m_iovaMap) {
            if (devTypeCount < devTypes.size()) {
                devTypes[devTypeCount++] = entry.first;
            }
        }
    }
    const uint64_t defaultSize = handle.m_iovaSize;
    const uint64_t extSize = handle.m_extIovaSize;
    // Each type goes back with the length it was mapped with. Of an import only the types the
    // library mapped: the address the import brought goes with the un-import.
    const OwnDeviceMappings own = OwnMappingsOf(handle);
    const bool imported = (handle.m_flags & HANDLE_FLAG_IMPORTED) != 0;
    const uint64_t usage = handle.m_usage;
    const int32_t fd = handle.m_sharedFd;
    const std::string& requestor = handle.m_requestor;

    // One record serves every entry. Without it nothing is unmapped, and every entry keeps its
    // address.
    std::shared_ptr<IonReqUnMapIova> request = NewRequest<IonReqUnMapIova>();
    if (!request) {
        RefuseWithoutRecord(__func__, ION_REQ_UNMAP_IOVA, requestor);
        return;
    }
    request->fd = -1;
    for (size_t i = 0; i < devTypeCount; ++i) {
        const uint32_t devType = devTypes[i];
        if (imported && !own.Has(devType)) {
            continue;
        }
        request->fd = fd;
        request->iova = handle.IovaOf(devType);
        request->devType = devType;
        if (devType == DEV_TYPE_DEFAULT) {
            request->size = defaultSize;
        } else {
            request->size = own.Has(devType) ? own.mapSize[devType - DEV_TYPE_DEFAULT] : extSize;
        }
        const int status = m_device->SendRequest(request);
        if (status != CAMERA_BUFFER_OK) {
            CB_LOGE("unmap iova failed! fd(%u), devType(%u), usage(%#lx), ret(%d), requestor(%s)",
                    FdForLog(fd), devType, usage, status, requestor.c_str());
            continue;
        }
        handle.SetIova(0, devType);
    }
}

void CameraBufferAllocator::ResetSecMem(CameraHandle& handle) const {
    const int status = Send<IonReqResetSecMem>(__func__, handle.m_requestor,
                                               [&handle](IonReqResetSecMem& request) {
                                                   request.fd = handle.m_sharedFd;
                                                   request.usage = handle.m_usage;
                                                   request.size = handle.m_size;
                                                   request.iova = handle.IovaOf(DEV_TYPE_DEFAULT);
                                               });
    if (status != CAMERA_BUFFER_OK) {
        CB_LOGE("reset secure memory failed! fd(%u), usage(%#lx), ret(%d), requestor(%s)",
                FdForLog(handle.m_sharedFd), handle.m_usage, status, handle.m_requestor.c_str());
        return;
    }
    handle.SetIova(0, DEV_TYPE_DEFAULT);
}

int CameraBufferAllocator::SendFree(int32_t fd, bool isAllocFd, uint64_t usage,
                                    const std::string& requestor) const {
    return Send<IonReqFree>("SendFree", requestor, [fd, isAllocFd, usage](IonReqFree& request) {
        request.fd = fd;
        request.isAllocFd = isAllocFd ? 1 : 0;
        request.usage = usage;
    });
}

void CameraBufferAllocator::ReleaseFd(CameraHandle& handle, uint32_t stateBit) const {
    ReleaseFd(handle, stateBit, true);
}

bool CameraBufferAllocator::ReleaseFd(CameraHandle& handle, uint32_t stateBit, bool tell) const {
    // Only the two descriptor bits name something to free.
    if (stateBit != HANDLE_FLAG_ALLOC_FD && stateBit != HANDLE_FLAG_EXT_FD) {
        return false;
    }
    if ((handle.m_flags & stateBit) == 0) {
        return false;
    }
    if (SendFree(handle.m_sharedFd, stateBit == HANDLE_FLAG_ALLOC_FD, handle.m_usage,
                 handle.m_requestor) != CAMERA_BUFFER_OK) {
        CB_LOGE("Fail to release fd, fd(%u), requestor(%s)", FdForLog(handle.m_sharedFd),
                handle.m_requestor.c_str());
        return false;
    }
    StoreSharedFd(handle, -1);
    handle.m_flags &= ~stateBit;
    if (tell) {
        m_monitor->DelMonitorFd(handle);
    }
    return true;
}

void CameraBufferAllocator::UnImportMem(const CameraHandle& handle) const {
    // The library maps an import into the CPU only when the import brought no address; while
    // that mapping is still held, the import's own address is that 0.
    const uint64_t apva = (handle.m_flags & HANDLE_FLAG_APVA) != 0 ? 0 : LoadApva(handle);
    UndoImport(handle.m_importId, LoadSharedFd(handle), apva, handle.m_size, handle.m_requestor,
               __func__);
}

void CameraBufferAllocator::UndoImport(int32_t importId, int32_t fd, uint64_t apva, uint64_t size,
                                       const std::string& requestor, const char* caller) const {
    const int status = Send<IonReqUnImport>(caller, requestor,
                                            [importId, fd, apva, size](IonReqUnImport& request) {
                                                request.importId = importId;
                                                request.fd = fd;
                                                request.apva = apva;
                                                request.size = size;
                                            });
    if (status != CAMERA_BUFFER_OK) {
        CB_LOG_AS(LOG_PRIO_ERROR, caller, "Fail to Unimport, ret(%d)", status);
    }
}

}  // namespace PelkCamera
