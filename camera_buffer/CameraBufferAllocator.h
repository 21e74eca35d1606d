#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <cutils/native_handle.h>

#include "CameraHandle.h"
#include "PlatformIonDevice.h"

namespace PelkCamera {

class CameraImageCalc;
class CameraHandleMonitor;
class CameraBufferLoader;

// The only component that talks to the platform memory device. Each method builds one request
// record, sends it, and on success copies the results into the handle, updates its state bits
// and tells the handle monitor. Members never change after Instance() published the allocator.
class CameraBufferAllocator {
public:
    // Clock of the timed steps; replaceable by tests.
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Empty (nothing cached) when the geometry calculator, the handle monitor, the loader or the
    // device is unavailable.
    static std::shared_ptr<CameraBufferAllocator> Instance();
    // The published allocator, without trying to make one; empty when there is none. Only a
    // published allocator can have given a handle anything to release.
    static std::shared_ptr<CameraBufferAllocator> Existing();

    // Geometry, allocation and CPU mapping of a fresh handle. On failure nothing obtained is
    // kept: the handle holds no descriptor or mapping of this call.
    int AllocMem(CameraHandle& handle) const;
    int RequestApva(CameraHandle& handle) const;
    int ImportMem(CameraHandle& handle, const native_handle* nativeHandle) const;
    int RequestIova(CameraHandle& handle, uint32_t devType, uint32_t mapSize) const;
    int MapIova(CameraHandle& handle, uint32_t devType, uint32_t mapSize) const;
    int SetSecMem(CameraHandle& handle) const;
    int RequestPhyAddr(CameraHandle& handle) const;
    int InvalidCache(const CameraHandle& handle) const;
    int CleanCache(const CameraHandle& handle) const;
    int InvalidCacheLocal(const CameraHandle& handle, uint64_t length, uint64_t offset) const;
    int CleanCacheLocal(const CameraHandle& handle, uint64_t length, uint64_t offset) const;
    int OpenSecTa() const;
    int CloseSecTa() const;

    // Gives back everything m_flags records, in the fixed order: import, CPU mapping, device
    // mappings or secure memory, descriptors.
    void ReleaseResource(CameraHandle& handle) const;
    void ReleaseApva(CameraHandle& handle) const;
    void UnmapAllIova(CameraHandle& handle) const;
    void ResetSecMem(CameraHandle& handle) const;
    void ReleaseFd(CameraHandle& handle, uint32_t stateBit) const;
    void UnImportMem(const CameraHandle& handle) const;

    // Test seam: the clock read around the timed steps (system_clock::now by default).
    static void SetClockForTesting(Clock clock);

private:
    CameraBufferAllocator() = default;

    // True when the handle monitor answers that `step` took longer than its time limit.
    bool StepTimedOut(const char* step, uint32_t elapsedUs, CameraHandle& handle) const;
    // Single requests shared by the release paths and by the give-back after a time limit.
    int SendFree(int32_t fd, bool isAllocFd, uint64_t usage) const;
    int SendUnMapApva(int32_t fd, uint64_t size, uint64_t apva, uint64_t usage) const;
    int SendUnMapIova(int32_t fd, uint64_t iova, uint64_t size, uint32_t devType) const;
    int SendSync(const CameraHandle& handle, uint32_t op) const;
    int SendSyncLocal(const CameraHandle& handle, uint64_t length, uint64_t offset,
                      uint32_t op) const;

    // Makes a complete allocator, or returns empty when a part is missing.
    static std::shared_ptr<CameraBufferAllocator> Create();

    std::shared_ptr<CameraImageCalc> m_imageCalc;
    std::shared_ptr<CameraHandleMonitor> m_monitor;
    // Keeps the device library loaded for as long as the allocator (and every buffer holding it)
    // can still send requests, also while the process exits.
    std::shared_ptr<CameraBufferLoader> m_loader;
    PlatformIonDevice* m_device = nullptr;  // owned by the device library
};

}  // namespace PelkCamera
