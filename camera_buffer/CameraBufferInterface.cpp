// Turns static-style entry points into calls on the buffer, allocator and monitor objects that do
// the work. Buffer creation goes through one helper: a fresh CameraBuffer is made, one fill step
// runs on it, and the caller receives it only if that step answered CAMERA_BUFFER_OK. The other
// calls look up a shared allocator, handle monitor or memory monitor at the time of the call and
// hold a reference while the operation runs. When that object is missing, the helper returns a
// fallback value or does nothing, so callers need no set-up call first. No state is kept here
// between calls.
#define LOG_TAG "CameraBufferInterface"

#include "CameraBufferInterface.h"

#include <utility>

#include "CameraBuffer.h"
#include "CameraBufferAllocator.h"
#include "CameraHandleMonitor.h"
#include "CameraLog.h"
#include "CameraMemoryMonitor.h"

namespace PelkCamera {

namespace {

// Runs one creation path on a fresh buffer and hands the buffer out only when the path
// succeeded. The path has logged any failure; dropping the half-built buffer gives back
// whatever it had obtained.
template <typename Path>
std::shared_ptr<ICameraBuffer> RunCreationPath(std::shared_ptr<CameraBuffer> buffer, Path path) {
    // The null test must come first, because path dereferences the buffer. A null buffer and a
    // failed path look the same to the caller: both give nullptr.
    if (!buffer || path(*buffer) != CAMERA_BUFFER_OK) {
        return nullptr;
    }
    // Returning the local converts the shared_ptr to the interface type, so the caller shares
    // ownership of the same object and no second buffer is made.
    return buffer;
}

// Runs the operation on the allocator and passes its status through unchanged;
// CAMERA_BUFFER_E_MISSING means that the operation was not run at all. As a failed Instance()
// caches nothing, a later call may still succeed.
template <typename Operation>
int WithAllocator(Operation operation) {
    // The local reference keeps the allocator, and with it the loaded device library, alive until
    // the operation has returned.
    const std::shared_ptr<CameraBufferAllocator> allocator = CameraBufferAllocator::Instance();
    if (!allocator) {
        return CAMERA_BUFFER_E_MISSING;
    }
    return operation(*allocator);
}

// Runs `operation` on the handle monitor, or answers `missing` when there is none.
template <typename Result, typename Operation>
Result WithHandleMonitor(Result missing, Operation operation) {
    // Held by value for the whole call, so the monitor cannot be destroyed while the operation
    // uses the reference.
    const std::shared_ptr<CameraHandleMonitor> monitor = CameraHandleMonitor::Instance();
    if (!monitor) {
        return missing;
    }
    return operation(*monitor);
}

// Overload for operations without a result, chosen by the argument count: one argument lands here,
// two land in the version with a fallback value.
template <typename Operation>
void WithHandleMonitor(Operation operation) {
    if (const std::shared_ptr<CameraHandleMonitor> monitor = CameraHandleMonitor::Instance()) {
        operation(*monitor);
    }
}

}  // namespace

// Creates a buffer that gets memory of its own. The status of the allocation is not passed on; the
// caller sees only a buffer or nullptr.
std::shared_ptr<ICameraBuffer> CameraBufferInterface::AllocCamBuffer(unsigned int width,
                                                                     unsigned int height,
                                                                     unsigned int format,
                                                                     unsigned long usage,
                                                                     std::string requestor) {
    return RunCreationPath(CameraBuffer::CreateCameraBuffer(std::move(requestor)),
                           [&](CameraBuffer& buffer) {
                               // Capturing by reference is fine here, since the path runs before
                               // RunCreationPath returns and is not stored by it. The same holds
                               // for the lambdas in the other creation calls.
                               return buffer.AllocBufferOwnData(width, height, format, usage);
                           });
}

// Wraps a handle the caller already has. The null check comes before CreateCameraBuffer, so bad
// input costs no buffer object.
std::shared_ptr<ICameraBuffer> CameraBufferInterface::PackCamBuffer(
    std::shared_ptr<IBufferHandle> handle, std::string requestor) {
    if (!handle) {
        CB_LOGE("invalid input! handle is nullptr");
        return nullptr;
    }
    return RunCreationPath(CameraBuffer::CreateCameraBuffer(std::move(requestor)),
                           [&](CameraBuffer& buffer) { return buffer.AllocBufferNone(handle); });
}

std::shared_ptr<ICameraBuffer> CameraBufferInterface::CloneCamBuffer(
    std::shared_ptr<ICameraBuffer> buffer, std::string requestor) {
    if (!buffer) {
        CB_LOGE("invalid input! buffer is nullptr");
        return nullptr;
    }
    // Created ahead of the helper so that a failed creation is logged here; RunCreationPath would
    // return nullptr for it without a message.
    std::shared_ptr<CameraBuffer> clone = CameraBuffer::CreateCameraBuffer(std::move(requestor));
    if (!clone) {
        CB_LOGE("create buffer failed");
        return nullptr;
    }
    // Ownership moves into the helper, which then holds the only reference this function had. If
    // cloning fails, that reference goes away with the helper's parameter.
    return RunCreationPath(std::move(clone),
                           [&](CameraBuffer& fresh) { return fresh.CloneBufferHandle(buffer); });
}

std::shared_ptr<ICameraBuffer> CameraBufferInterface::SplitCamBuffer(
    std::shared_ptr<ICameraBuffer> buffer, InputBufInfo info, std::string requestor) {
    if (!buffer) {
        CB_LOGE("invalid input! buffer is nullptr");
        return nullptr;
    }
    // The new buffer is filled from the existing one and the region data in info, which was taken
    // by value and so stays unchanged for the caller.
    return RunCreationPath(
        CameraBuffer::CreateCameraBuffer(std::move(requestor)),
        [&](CameraBuffer& fresh) { return fresh.AllocBufferShare(buffer, info); });
}

// Takes a raw native handle, so unlike the shared_ptr inputs above, nothing here extends its
// lifetime; it must stay valid at least until this call returns.
std::shared_ptr<ICameraBuffer> CameraBufferInterface::ImportCamBuffer(const native_handle* handle,
                                                                      std::string requestor) {
    if (handle == nullptr) {
        CB_LOGE("handle is nullptr");
        return nullptr;
    }
    return RunCreationPath(CameraBuffer::CreateCameraBuffer(std::move(requestor)),
                           [&](CameraBuffer& buffer) { return buffer.ImportBuffer(handle); });
}

// A stride needs no buffer of its own, only a library that could make one: the allocator and
// the handle monitor, which a published allocator holds.
uint32_t CameraBufferInterface::CalcImageStride(unsigned int width, unsigned int height,
                                                unsigned int format, unsigned long usage) {
    // The order of the tests matters. With a published allocator the first test is false and
    // neither Instance() runs. Otherwise Instance() tries to make the allocator, and the monitor
    // is asked for only if that worked. Either one missing gives 0, which callers must treat as
    // failure and not as a stride.
    if (!CameraBufferAllocator::IsPublished() &&
        (!CameraBufferAllocator::Instance() || !CameraHandleMonitor::Instance())) {
        CB_LOGE("create buffer failed");
        return 0;
    }
    return CameraBuffer::CalcImageStride(width, height, format, usage, "CalcStride");
}

// Makes a bare handle rather than a buffer, so neither RunCreationPath nor the allocator is
// involved in this function.
std::shared_ptr<IBufferHandle> CameraBufferInterface::CreateCamHandle(std::string requestor) {
    std::shared_ptr<CameraHandle> handle = CameraHandle::CreateCameraHandle(std::move(requestor));
    if (!handle) {
        return nullptr;
    }
    // Set with OR so that any state bits the handle already carries survive.
    handle->m_flags |= HANDLE_FLAG_CREATED;
    return handle;
}

// The status is the allocator's own answer, except when no allocator can be had; then it is
// CAMERA_BUFFER_E_MISSING.
int CameraBufferInterface::OpenSecTa() {
    return WithAllocator(
        [](const CameraBufferAllocator& allocator) { return allocator.OpenSecTa(); });
}

int CameraBufferInterface::CloseSecTa() {
    return WithAllocator(
        [](const CameraBufferAllocator& allocator) { return allocator.CloseSecTa(); });
}

void CameraBufferInterface::DumpCameraBufferInfo() {
    WithHandleMonitor([](CameraHandleMonitor& monitor) { monitor.DumpMonitorLog(); });
}

// A result of 0 is ambiguous: it can be the monitor's real total or mean that there is no monitor.
uint64_t CameraBufferInterface::GetTotalAllocSize() {
    return WithHandleMonitor(
        uint64_t{0}, [](CameraHandleMonitor& monitor) { return monitor.GetTotalAllocSize(); });
}

void CameraBufferInterface::StartCountMemory() {
    WithHandleMonitor([](CameraHandleMonitor& monitor) { monitor.StartCountMemory(); });
}

void CameraBufferInterface::StopCountMemory() {
    WithHandleMonitor([](CameraHandleMonitor& monitor) { monitor.StopCountMemory(); });
}

void CameraBufferInterface::PrintCountMemory() {
    WithHandleMonitor([](CameraHandleMonitor& monitor) { monitor.PrintCountMemory(); });
}

// Reads the same total as GetTotalAllocSize; the difference is that a missing monitor is logged
// here before 0 is returned.
uint64_t CameraBufferInterface::GetTotalMemoryConsume() {
    const std::shared_ptr<CameraHandleMonitor> monitor = CameraHandleMonitor::Instance();
    if (!monitor) {
        CB_LOGE("CameraHandleMonitor is nullptr, failed!");
        return 0;
    }
    return monitor->GetTotalAllocSize();
}

// Start and stop each act only in their own state of the debug switch: while it is on, a stop
// leaves the loop running; once it is off, a stop ends it and a start does nothing.
void CameraBufferInterface::StartIllegalMemDebug(unsigned int intervalMs) {
    WithHandleMonitor([intervalMs](CameraHandleMonitor& monitor) {
        if (monitor.IsIllegalMemDebugOn()) {
            monitor.StartIllegalMemDebug(intervalMs);
        }
    });
}

void CameraBufferInterface::StopIllegalMemDebug() {
    WithHandleMonitor([](CameraHandleMonitor& monitor) {
        if (!monitor.IsIllegalMemDebugOn()) {
            monitor.StopIllegalMemDebug();
        }
    });
}

void CameraBufferInterface::AddMonitorCameraHandle(std::shared_ptr<IBufferHandle> handle,
                                                   std::shared_ptr<IBufferHandle> source) {
    // The handle is converted only when a monitor exists, so without one a foreign handle is not
    // logged either. The source is passed on as given, unconverted and without a null check here.
    WithHandleMonitor([&](CameraHandleMonitor& monitor) {
        // Convert has logged a handle that is not one of the library's.
        if (const std::shared_ptr<CameraHandle> converted = CameraHandle::Convert(handle)) {
            monitor.AddMonitorCameraHandle(*converted, source);
        }
    });
}

void CameraBufferInterface::AddMonitorGrallocHandle(IBufferHandle& handle, IBufferHandle& source,
                                                    std::string requestor) {
    // The requestor is moved inside the lambda, which is sound because the helper runs the
    // operation at most once. Without a monitor the string is simply dropped.
    WithHandleMonitor([&](CameraHandleMonitor& monitor) {
        monitor.AddMonitorGrallocHandle(handle, source, std::move(requestor));
    });
}

void CameraBufferInterface::DelMonitorGrallocHandle(IBufferHandle& handle, std::string requestor) {
    WithHandleMonitor([&](CameraHandleMonitor& monitor) {
        monitor.DelMonitorGrallocHandle(handle, std::move(requestor));
    });
}

// --- Memory monitor pass-throughs: without a monitor each does nothing and returns its
// "missing" value.

namespace {

// Same pattern as the handle monitor helpers, but for the separate memory monitor; one may be
// present while the other is not.
template <typename Operation>
void WithMemoryMonitor(Operation operation) {
    if (const std::shared_ptr<CameraMemoryMonitor> monitor = CameraMemoryMonitor::Instance()) {
        operation(*monitor);
    }
}

template <typename Result, typename Operation>
Result WithMemoryMonitor(Result missing, Operation operation) {
    const std::shared_ptr<CameraMemoryMonitor> monitor = CameraMemoryMonitor::Instance();
    // Both branches must share a type with Result, so callers pass a typed fallback such as
    // uint64_t{0}.
    return monitor ? operation(*monitor) : missing;
}

}  // namespace

void CameraBufferInterface::InsertMemoryPoolHalItem(CameraMemoryItemInfo& item) {
    WithMemoryMonitor([&](CameraMemoryMonitor& monitor) { monitor.InsertMemoryPoolHalItem(item); });
}

void CameraBufferInterface::DeleteMemoryPoolHalItem(CameraMemoryItemInfo& item) {
    WithMemoryMonitor([&](CameraMemoryMonitor& monitor) { monitor.DeleteMemoryPoolHalItem(item); });
}

void CameraBufferInterface::UpdateMemoryPoolHalItem(CameraMemoryItemInfo& item) {
    WithMemoryMonitor([&](CameraMemoryMonitor& monitor) { monitor.UpdateMemoryPoolHalItem(item); });
}

uint64_t CameraBufferInterface::GetMemoryPoolHalSize() {
    return WithMemoryMonitor(uint64_t{0}, [](const CameraMemoryMonitor& monitor) {
        return monitor.GetMemoryPoolHalSize();
    });
}

void CameraBufferInterface::SetCameraMemoryInfoPeak(CameraMemoryProcessInfo info,
                                                    unsigned int captureGoingCount,
                                                    unsigned int auxCount) {
    WithMemoryMonitor([&](CameraMemoryMonitor& monitor) {
        monitor.SetCameraMemoryInfoPeak(info, captureGoingCount, auxCount);
    });
}

unsigned char* CameraBufferInterface::SaveCameraMemoryInfoPeakToExif(unsigned char* data,
                                                                     _camera_memory_info& info,
                                                                     std::string name) {
    // Callers of this overload state no buffer size, so data must have room for
    // CAMERA_MEMORY_INFO_DEFAULT_CAPACITY bytes, the limit passed on for them.
    return SaveCameraMemoryInfoPeakToExif(data, CAMERA_MEMORY_INFO_DEFAULT_CAPACITY, info,
                                          std::move(name));
}

unsigned char* CameraBufferInterface::SaveCameraMemoryInfoPeakToExif(unsigned char* data,
                                                                     size_t capacity,
                                                                     _camera_memory_info& info,
                                                                     std::string name) {
    // The fallback is data itself: without a monitor the caller gets its own pointer back, not
    // nullptr, and nothing is written through it here.
    return WithMemoryMonitor(data, [&](CameraMemoryMonitor& monitor) {
        return monitor.SaveCameraMemoryInfoPeakToExif(data, capacity, info, std::move(name));
    });
}

void CameraBufferInterface::SetCameraState(CameraState state) {
    WithMemoryMonitor([&](CameraMemoryMonitor& monitor) { monitor.SetCameraState(state); });
}

void CameraBufferInterface::SetCameraInfo(std::string packageName, unsigned int scene) {
    WithMemoryMonitor([&](CameraMemoryMonitor& monitor) {
        monitor.SetCameraInfo(std::move(packageName), scene);
    });
}

void CameraBufferInterface::SetCameraQivCapture(bool on) {
    WithMemoryMonitor([&](CameraMemoryMonitor& monitor) { monitor.SetCameraQivCapture(on); });
}

void CameraBufferInterface::DumpMemoryInfo(_camera_memory_info& info, std::string name) {
    // Called on the class and not on an instance, so this dump works even when there is no memory
    // monitor.
    CameraMemoryMonitor::DumpMemoryInfo(info, std::move(name));
}

void CameraBufferInterface::SaveMemoryCurrent(CameraMemoryProcessInfo info,
                                              unsigned int captureGoingCount) {
    WithMemoryMonitor([&](CameraMemoryMonitor& monitor) {
        monitor.SaveMemoryInfoCurrent(info, captureGoingCount);
    });
}

void CameraBufferInterface::SetCameraRelatedPid(CameraRelatedProcess owner, int pid) {
    WithMemoryMonitor(
        [&](CameraMemoryMonitor& monitor) { monitor.SetCameraRelatedPid(owner, pid); });
}

void CameraBufferInterface::EnableFdtrackIfNeeded() {
    WithMemoryMonitor([](CameraMemoryMonitor& monitor) { monitor.EnableFdtrackIfNeeded(); });
}

int CameraBufferInterface::GetMeminfoMemFree() {
    // The namespace qualifier is essential: unqualified, the name would resolve to this member
    // function and recurse without end.
    return PelkCamera::GetMeminfoMemFree();
}

}  // namespace PelkCamera
