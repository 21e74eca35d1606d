#define LOG_TAG "CameraHandle"

#include "CameraHandle.h"

#include <new>
#include <utility>

#include "CameraBufferAllocator.h"
#include "CameraHandleMonitor.h"
#include "CameraLog.h"
#include "HandleAtomics.h"
#include "LayoutCheck.h"
#include "NoThrowShared.h"

namespace PelkCamera {

// Callers built elsewhere reach the handle's fields directly, so their offsets are part of the
// interface. Those before the first string hold on every layout; the others on the device's,
// where a string is 24 bytes, a mutex 40 and an unordered_map 40.
CB_LAYOUT_CHECKS_BEGIN
CB_ASSERT_OFFSET(CameraHandle, m_apva, 8);
CB_ASSERT_OFFSET(CameraHandle, m_phyAddr, 16);
CB_ASSERT_OFFSET(CameraHandle, m_flags, 24);
CB_ASSERT_OFFSET(CameraHandle, m_requestor, 32);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_width, 56);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_height, 60);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_usage, 64);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_format, 72);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_offset, 80);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_extData, 88);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_size, 112);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_imageSize, 120);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_stride, 128);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_sliceHeight, 132);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_byteStride, 136);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_uStride, 140);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_vStride, 144);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_uOffset, 152);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_vOffset, 160);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_iovaMutex, 168);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_iovaMap, 208);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_iovaSize, 248);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_extIovaSize, 256);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_sharedFd, 264);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_importId, 268);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_grallocHandle, 272);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_srcHandle, 288);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_shareMemIova, 304);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_nativeBufferInfo, 312);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_nativeBufferType, 320);
CB_ASSERT_DEVICE_OFFSET(CameraHandle, m_firstMapMutex, 328);
CB_ASSERT_DEVICE_SIZE(CameraHandle, 368);
CB_LAYOUT_CHECKS_END

namespace {
// The map must stay at most one element per bucket on average.
constexpr float kIovaMapMaxLoadFactor = 1.0F;
}  // namespace

CameraHandle::CameraHandle(std::string requestor) : m_requestor(std::move(requestor)) {
    m_iovaMap.max_load_factor(kIovaMapMaxLoadFactor);
}

CameraHandle::~CameraHandle() {
    // Derived handles share their source's gralloc handle; only the handle it was associated
    // with unregisters it, or the first window to go would drop the source's record.
    const bool grallocInherited = m_srcHandle && m_srcHandle->m_grallocHandle == m_grallocHandle;
    const bool grallocToDrop = m_grallocHandle && !grallocInherited;
    // The allocator gives back this handle's own resources before the monitor drops its
    // record, so the monitor's leak check sees them already returned; with no gralloc record
    // to drop in between, both reach the registry together.
    const bool released = CameraBufferAllocator::WithExisting(
        [this, grallocToDrop](const CameraBufferAllocator& allocator) {
            if (grallocToDrop) {
                allocator.ReleaseResource(*this);
            } else {
                allocator.ReleaseAndUnregister(*this);
            }
        });
    if (released && !grallocToDrop) {
        return;
    }
    if (grallocToDrop) {
        if (auto monitor = CameraHandleMonitor::Instance()) {
            monitor->DelMonitorGrallocHandle(*m_grallocHandle, m_requestor);
        }
    }
    // An import is in the registry only if its caller put it there; the set of windows cut
    // from the handle goes with it either way.
    if (auto monitor = CameraHandleMonitor::Instance()) {
        monitor->DelMonitorCameraHandle(*this, CameraHandleMonitor::IfUnknownFor(*this));
    }
    // Members go afterwards: m_srcHandle last owner releases the source handle after this one.
}

std::shared_ptr<CameraHandle> CameraHandle::CreateCameraHandle(std::string requestor) {
    // The handle and its owners' count in one allocation: one block per handle instead of two.
    auto handle = MakeSharedNoThrow<CameraHandle>(std::move(requestor));
    if (!handle) {
        CB_LOGE("FAIL to create CameraHandle!");
    }
    return handle;
}

std::shared_ptr<CameraHandle> CameraHandle::Convert(std::shared_ptr<IBufferHandle> handle) {
    if (!handle || handle->GetHandleVersion() != CAMERA_HANDLE_VERSION) {
        CB_LOGE("Convert IBufferHandle to CameraHandle FAIL!");
        return nullptr;
    }
    // The version tag is the only test of what lies behind the interface.
    return std::static_pointer_cast<CameraHandle>(std::move(handle));
}

void CameraHandle::SetIova(unsigned long iova, unsigned int devType) {
    if (devType - DEV_TYPE_DEFAULT > DEV_TYPE_MAX - DEV_TYPE_DEFAULT) {
        CB_LOGE("invalid camera device type(%u) input", devType);
        return;
    }
    std::lock_guard<std::mutex> lock(m_iovaMutex);
    m_iovaMap[devType] = iova;
}

unsigned int CameraHandle::GetHandleVersion() const {
    return CAMERA_HANDLE_VERSION;
}

bool CameraHandle::DescriptorUnset() const {
    constexpr uint32_t kGivenDescriptor =
        HANDLE_FLAG_ALLOC_FD | HANDLE_FLAG_EXT_FD | HANDLE_FLAG_IMPORTED;
    if (LoadSharedFd(*this) != 0 || (m_flags & kGivenDescriptor) != 0) {
        return false;
    }
    // A window copies its descriptor from the handle that owns the memory; 0 is that handle's
    // real descriptor only when the owner was given one.
    const CameraHandle* owner = this;
    while (owner->m_srcHandle) {
        owner = owner->m_srcHandle.get();
    }
    return (owner->m_flags & HANDLE_FLAG_CREATED) != 0 && (owner->m_flags & kGivenDescriptor) == 0;
}

unsigned long CameraHandle::IovaOf(unsigned int devType) {
    std::lock_guard<std::mutex> lock(m_iovaMutex);
    const auto entry = m_iovaMap.find(devType);
    return entry == m_iovaMap.end() ? 0 : entry->second;
}

std::unordered_map<unsigned int, unsigned long> CameraHandle::GetIovaMap() {
    std::lock_guard<std::mutex> lock(m_iovaMutex);
    return m_iovaMap;
}

}  // namespace PelkCamera
