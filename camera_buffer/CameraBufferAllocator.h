#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <cutils/native_handle.h>

#include "CameraHandle.h"
#include "FunctionRef.h"
#include "Mutex.h"
#include "PlatformIonDevice.h"
#include "ThreadAnnotations.h"

namespace PelkCamera {

class CameraImageCalc;
class CameraHandleMonitor;
class CameraBufferLoader;

// The only component that talks to the platform memory device. Each method builds one request
// record, sends it, and on success copies the results into the handle, updates its state bits
// and tells the handle monitor. Members never change after Instance() published the allocator,
// except the table of device mappings below.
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
    // Calls `use` with the published allocator, without taking a reference to it; false, without
    // calling it, when there is none. For a handle's release, which only needs it for the call.
    static bool WithExisting(base::FunctionRef<void(const CameraBufferAllocator&)> use);
    // Whether an allocator is published, without taking a reference to it. A published
    // allocator holds everything a buffer needs besides itself.
    static bool IsPublished();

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

    // Gives back everything m_flags records, in the fixed order: CPU mapping, device mappings or
    // secure memory, then the descriptors, or for an import the un-import. Of an import only
    // what the library mapped on top of it is undone before the un-import.
    void ReleaseResource(CameraHandle& handle) const;
    // ReleaseResource followed by the handle's removal from the registry
    // (DelMonitorCameraHandle), the registry told once for both where nothing is logged between.
    void ReleaseAndUnregister(CameraHandle& handle) const;
    void ReleaseApva(CameraHandle& handle) const;
    void UnmapAllIova(CameraHandle& handle) const;
    void ResetSecMem(CameraHandle& handle) const;
    void ReleaseFd(CameraHandle& handle, uint32_t stateBit) const;
    void UnImportMem(const CameraHandle& handle) const;

    // Test seam: the clock read around the timed steps (system_clock::now by default).
    static void SetClockForTesting(Clock clock);

private:
    CameraBufferAllocator() = default;

    // A usage query of the device (&PlatformIonDevice::CanMapApva and its three siblings).
    using UsageQuery = uint8_t (PlatformIonDevice::*)(uint64_t usage);
    // The device's yes to `query` for `usage`: bit 0 of its answer, whatever the other bits say.
    bool DeviceAllows(UsageQuery query, uint64_t usage) const;

    // Builds a `Request` record, lets `fill` set its inputs and sends it. Answers the device's
    // status, or CAMERA_BUFFER_E_PLATFORM (logged on behalf of `caller`) when no memory is left for
    // the record. `answered`, when given, keeps the record for the caller to read the outputs.
    template <typename Request, typename Fill>
    int Send(const char* caller, const std::string& requestor, Fill&& fill,
             std::shared_ptr<Request>* answered = nullptr) const;

    // How a timed step ended.
    enum class StepOutcome {
        kServed,    // in time, with a usable answer in `record`
        kRefused,   // the device failed; `status` is its value
        kEmpty,     // the device answered success without the output the step makes (no
                    // descriptor, no address); `status` CAMERA_BUFFER_E_PLATFORM
        kNoRecord,  // no memory for the record (logged); `status` CAMERA_BUFFER_E_PLATFORM
        kTimedOut,  // over the time limit; what the device produced went back at once
    };
    template <typename Request>
    struct TimedStep {
        StepOutcome outcome;
        int status;
        std::shared_ptr<Request> record;
    };
    // One timed step `step` of `handle`: builds and fills the record, sends it and has `judge`
    // report the time both took to the monitor: judge(elapsedUs, record) answers as CheckTime
    // does, and may store the step's product into the handle together with the report. A step
    // the monitor finds too slow keeps nothing: the device's product is given back before the
    // answer, so the handle holds none of it.
    template <typename Request, typename Fill, typename Judge>
    TimedStep<Request> SendTimed(const char* step, CameraHandle& handle, Fill&& fill,
                                 Judge&& judge) const;
    // Gives back what an abandoned timed step produced; a refusal is logged.
    void GiveBack(const IonReqAlloc& request, const CameraHandle& handle) const;
    void GiveBack(const IonReqMapApva& request, const CameraHandle& handle) const;
    void GiveBack(const IonReqMapIova& request, const CameraHandle& handle) const;

    void Release(CameraHandle& handle, bool unregister) const;
    // The two release steps as ReleaseResource runs them: each answers whether it gave its
    // resource back and tells the monitor only when `tell` asks it to; a release tells it once
    // for all of its steps.
    bool ReleaseApva(CameraHandle& handle, bool tell) const;
    bool ReleaseFd(CameraHandle& handle, uint32_t stateBit, bool tell) const;

    // Single requests shared by the release paths and by the give-back after a time limit.
    int SendFree(int32_t fd, bool isAllocFd, uint64_t usage, const std::string& requestor) const;
    int SendUnMapApva(int32_t fd, uint64_t size, uint64_t apva, uint64_t usage,
                      const std::string& requestor) const;
    int SendUnMapIova(int32_t fd, uint64_t iova, uint64_t size, uint32_t devType,
                      const std::string& requestor) const;
    // Un-imports what an import answered; a refusal is logged on behalf of `caller`.
    void UndoImport(int32_t importId, int32_t fd, uint64_t apva, uint64_t size,
                    const std::string& requestor, const char* caller) const;
    int SendSync(const CameraHandle& handle, uint32_t op) const;
    int SendSyncLocal(const CameraHandle& handle, uint64_t length, uint64_t offset,
                      uint32_t op) const;

    // Device mappings of one handle that its public fields do not describe: the length asked for
    // each device type (m_extIovaSize keeps only the last one of any type), and which types the
    // library mapped itself. Own memory records its types other than the default one, whose length
    // is m_iovaSize; an import records every type mapped on top of what the import brought.
    struct OwnDeviceMappings {
        std::array<uint64_t, DEV_TYPE_MAX - DEV_TYPE_DEFAULT + 1> mapSize{};
        uint32_t mappedTypes = 0;  // bit (devType - DEV_TYPE_DEFAULT)
        bool secure = false;       // an import's secure memory set up by the library itself

        bool Has(uint32_t devType) const {
            return ((mappedTypes >> (devType - DEV_TYPE_DEFAULT)) & 1U) != 0;
        }
    };
    void RecordDeviceMapping(const CameraHandle& handle, uint32_t devType, uint32_t mapSize) const
        EXCLUDES(m_ownMappingsMutex);
    void RecordSecureSetup(const CameraHandle& handle) const EXCLUDES(m_ownMappingsMutex);
    // What the table holds for `handle` (nothing recorded: an empty record).
    OwnDeviceMappings OwnMappingsOf(const CameraHandle& handle) const EXCLUDES(m_ownMappingsMutex);
    void ForgetOwnMappings(const CameraHandle& handle) const EXCLUDES(m_ownMappingsMutex);

    // Makes a complete allocator, or returns empty when a part is missing.
    static std::shared_ptr<CameraBufferAllocator> Create();

    std::shared_ptr<CameraImageCalc> m_imageCalc;
    std::shared_ptr<CameraHandleMonitor> m_monitor;
    // Keeps the device library loaded for as long as the allocator (and every buffer holding it)
    // can still send requests, also while the process exits.
    std::shared_ptr<CameraBufferLoader> m_loader;
    PlatformIonDevice* m_device = nullptr;  // owned by the device library
    // Guards m_ownMappings, for one table operation at a time; a leaf of the lock chart in
    // camera_buffer/LockChart.md. Never held across a device request.
    mutable base::Mutex m_ownMappingsMutex;
    // Keyed by the handle's address; an entry goes with the handle's release.
    mutable std::unordered_map<const CameraHandle*, OwnDeviceMappings> m_ownMappings
        GUARDED_BY(m_ownMappingsMutex);

    friend class CameraBufferAllocatorTestPeer;
};

}  // namespace PelkCamera
