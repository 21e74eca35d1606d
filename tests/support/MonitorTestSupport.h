#pragma once

// Handles and the allocator's reports to the monitor, played by hand: each step changes the
// handle the way the allocator does and then tells the monitor, in the allocator's order.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "CameraHandle.h"
#include "CameraHandleMonitor.h"
#include "CameraHandleMonitorTestPeer.h"
#include "LogCapture.h"
#include "LogText.h"

namespace monitortest {

using PelkCamera::CameraHandle;
using PelkCamera::CameraHandleMonitor;
using PelkCamera::CameraHandleMonitorTestPeer;
using PelkCamera::IBufferHandle;

constexpr const char* kMonitorTag = "CameraHandleMonitor";
constexpr int kPrioError = 6;
constexpr int kPrioWarn = 5;
constexpr int kPrioDebug = 3;

// An IBufferHandle of the caller's own kind (a gralloc handle, say).
class ForeignHandle : public IBufferHandle {
public:
    explicit ForeignHandle(uint32_t version = 0x1234) : m_version(version) {}
    uint32_t GetHandleVersion() const override { return m_version; }

private:
    uint32_t m_version;
};

// A handle as the library's creation paths make it, before registration.
inline std::shared_ptr<CameraHandle> MakeHandle(const std::string& requestor, uint32_t width = 64,
                                                uint32_t height = 32) {
    std::shared_ptr<CameraHandle> handle = CameraHandle::CreateCameraHandle(requestor);
    handle->m_flags = PelkCamera::HANDLE_FLAG_CREATED;
    handle->m_width = width;
    handle->m_height = height;
    handle->m_format = 17;
    handle->m_usage = 0x30;
    return handle;
}

// Storage that every handle made from it occupies, so the second handle gets the first one's
// address for certain. The heap hands freed blocks out again at once too, but not under the
// address sanitizer, which holds them back.
class HandleSlot {
public:
    HandleSlot() = default;
    HandleSlot(const HandleSlot&) = delete;
    HandleSlot& operator=(const HandleSlot&) = delete;

    // One handle at a time: the previous one must be gone.
    std::shared_ptr<CameraHandle> Make(const std::string& requestor) {
        auto* handle = new (&m_storage) CameraHandle(requestor);
        handle->m_flags = PelkCamera::HANDLE_FLAG_CREATED;
        handle->m_width = 64;
        handle->m_height = 32;
        return std::shared_ptr<CameraHandle>(handle, [](CameraHandle* h) { h->~CameraHandle(); });
    }

    const void* Address() const { return &m_storage; }

private:
    std::aligned_storage_t<sizeof(CameraHandle), alignof(CameraHandle)> m_storage;
};

struct OwnMemory {
    uint64_t size = 4096;
    uint32_t stride = 64;
    int32_t fd = 41;
    uintptr_t apva = 0x7f0000001000;
};

// AllocMem: geometry, descriptor, then the CPU mapping every allocation gets.
inline void Allocate(CameraHandleMonitor& monitor, CameraHandle& handle,
                     const OwnMemory& memory = OwnMemory()) {
    handle.m_size = memory.size;
    handle.m_stride = memory.stride;
    monitor.AddMonitorImageAttr(handle);
    handle.m_sharedFd = memory.fd;
    handle.m_flags |= PelkCamera::HANDLE_FLAG_ALLOC_FD;
    monitor.AddMonitorFd(handle);
    handle.m_apva = memory.apva;
    handle.m_flags |= PelkCamera::HANDLE_FLAG_APVA;
    monitor.AddMonitorApva(handle);
}

inline void MapIova(CameraHandleMonitor& monitor, CameraHandle& handle, uint32_t devType,
                    unsigned long iova) {
    handle.SetIova(iova, devType);
    handle.m_flags |= PelkCamera::HANDLE_FLAG_IOVA;
    monitor.AddMonitorIova(handle, devType);
}

inline void ReleaseApva(CameraHandleMonitor& monitor, CameraHandle& handle) {
    handle.m_apva = 0;
    handle.m_flags &= ~PelkCamera::HANDLE_FLAG_APVA;
    monitor.DelMonitorApva(handle);
}

inline void UnmapAllIova(CameraHandleMonitor& monitor, CameraHandle& handle) {
    for (const auto& entry : handle.GetIovaMap()) {
        handle.SetIova(0, entry.first);
    }
    handle.m_flags &= ~PelkCamera::HANDLE_FLAG_IOVA;
    monitor.DelMonitorIova(handle);
}

inline void ReleaseFd(CameraHandleMonitor& monitor, CameraHandle& handle) {
    handle.m_sharedFd = -1;
    handle.m_flags &= ~PelkCamera::HANDLE_FLAG_ALLOC_FD;
    monitor.DelMonitorFd(handle);
}

// ReleaseResource when every request succeeds.
inline void ReleaseAll(CameraHandleMonitor& monitor, CameraHandle& handle) {
    if ((handle.m_flags & PelkCamera::HANDLE_FLAG_APVA) != 0) {
        ReleaseApva(monitor, handle);
    }
    if ((handle.m_flags & PelkCamera::HANDLE_FLAG_IOVA) != 0) {
        UnmapAllIova(monitor, handle);
    }
    if ((handle.m_flags & PelkCamera::HANDLE_FLAG_ALLOC_FD) != 0) {
        ReleaseFd(monitor, handle);
    }
}

// A release request that failed leaves the handle as it was and tells the monitor nothing. The
// state bits are dropped here, unseen by the monitor, only so that the handle's destructor does
// not hand made-up descriptors to an allocator that may exist in the test process.
inline void AbandonHeldResources(CameraHandle& handle) {
    handle.m_flags = PelkCamera::HANDLE_FLAG_CREATED;
}

using testsupport::LowAddrText;

class MonitorTest : public ::testing::Test {
protected:
    testsupport::LogCapture m_log;
    std::shared_ptr<CameraHandleMonitor> m_monitor = CameraHandleMonitor::Instance();
    CameraHandleMonitorTestPeer m_peer{m_monitor};

    size_t MonitorWarnings(const std::string& text) const {
        size_t count = 0;
        for (const testsupport::LogLine& line : m_log.Matching(text, kMonitorTag)) {
            count += line.prio == kPrioWarn ? 1 : 0;
        }
        return count;
    }
};

}  // namespace monitortest
