#define LOG_TAG "CameraHandle"

#include "CameraHandle.h"

#include <new>
#include <utility>

#include "CameraBufferAllocator.h"
#include "CameraHandleMonitor.h"
#include "CameraLog.h"
#include "NoThrowShared.h"

namespace PelkCamera {

namespace {
// The map must stay at most one element per bucket on average.
constexpr float kIovaMapMaxLoadFactor = 1.0F;
}  // namespace

CameraHandle::CameraHandle(std::string requestor) : m_requestor(std::move(requestor)) {
    m_iovaMap.max_load_factor(kIovaMapMaxLoadFactor);
}

CameraHandle::~CameraHandle() {
    // The allocator gives back this handle's own resources before the monitor drops its
    // record, so the monitor's leak check sees them already returned.
    if (auto allocator = CameraBufferAllocator::Existing()) {
        allocator->ReleaseResource(*this);
    }
    // Derived handles share their source's gralloc handle; only the handle it was associated
    // with unregisters it, or the first window to go would drop the source's record.
    const bool grallocInherited = m_srcHandle && m_srcHandle->m_grallocHandle == m_grallocHandle;
    if (m_grallocHandle && !grallocInherited) {
        if (auto monitor = CameraHandleMonitor::Instance()) {
            monitor->DelMonitorGrallocHandle(*m_grallocHandle, m_requestor);
        }
    }
    // A handle that only an import produced was never registered.
    if (m_flags != HANDLE_FLAG_IMPORTED) {
        if (auto monitor = CameraHandleMonitor::Instance()) {
            monitor->DelMonitorCameraHandle(*this);
        }
    }
    // Members go afterwards: m_srcHandle last owner releases the source handle after this one.
}

std::shared_ptr<CameraHandle> CameraHandle::CreateCameraHandle(std::string requestor) {
    auto handle = AdoptShared(new (std::nothrow) CameraHandle(std::move(requestor)));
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
