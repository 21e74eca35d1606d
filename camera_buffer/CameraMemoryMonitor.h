#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "CameraBufferTypes.h"
#include "CameraHandleMonitor.h"
#include "CameraMemoryMonitorProbes.h"
#include "CameraMemoryMonitorSnapshot.h"
#include "CameraMemoryMonitorText.h"
#include "DfxMonitorAgency.h"
#include "FunctionRef.h"
#include "Mutex.h"
#include "TelvoManager.h"
#include "ThreadAnnotations.h"
#include "memstat.h"

namespace PelkCamera {

// Which kept fault records a system fault event releases (see HandleDfxEvent).
struct CameraMemoryCheck {
    uint32_t checkType = 0;  // bit 0: exceed records; bit 1: allocation records
    uint32_t stateMask = 0;  // camera-state bits whose allocation records qualify
};

// An image written with a memory-information block, so a fault event naming the image finds
// the time of its block.
struct ExifRecord {
    std::string jpegName;
    uint64_t saveTime = 0;  // microseconds since the epoch
};

// A snapshot of camera memory: the last peak, or the present state for a report.
struct CameraMemoryInfo {
    uint32_t maxUsableSize = 0;  // KB, like the two sizes after it
    uint32_t usedTotalSize = 0;
    uint32_t usedIonSize = 0;
    uint64_t peakTime = 0;  // microseconds since the epoch
    uint32_t captureGoingCount = 0;
    uint32_t auxCount = 0;    // the caller's second count; kept, shown nowhere
    uint32_t sysFreeMem = 0;  // MB
    std::list<CameraMemoryItemInfo> memoryPoolHal;
    uint64_t memoryPoolHalSize = 0;  // bytes
    std::list<CameraMemoryItemInfo> memoryPoolQiv;
    uint64_t memoryPoolQivSize = 0;  // bytes
    // Sampled only when the use went above the usable size; zero until then.
    CameraRelatedProcMemInfo camRelatedProcMemInfo[RELATED_PROCESS_COUNT] = {};
};

// Process-wide account of camera memory: the HAL's pool and the library's own (read from the
// handle registry), slow allocations, camera states, the peak snapshot, and the fault records
// sent when the event framework reports a matching system fault.
//
// Locks: m_peakMutex, m_stateMutex, m_poolMutex, m_eventMutex and m_exifMutex nest only as the
// project's lock chart in camera_buffer/LockChart.md shows (peak before the registry lock and pool;
// state before pool and event, one after the other; the registry lock before pool; event before
// exif). m_cameraInfoMutex is a leaf: it is held only to copy the package name and scene in or out.
// The event framework's thread reaches the monitor only through EventGate, whose mutex it holds
// for a whole delivery, outside every lock of the monitor.
class CameraMemoryMonitor {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };
    // A new monitor reading the meminfo path of the settings; empty when memory runs out.
    static std::shared_ptr<CameraMemoryMonitor> Make();

public:
    // Clock of the monitor's record times; replaceable by tests.
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Allocations up to this long are not slow.
    static constexpr uint32_t SLOW_ALLOC_US = 5000;
    // Sampling bounds by camera state (see SampleThresholdUs).
    static constexpr uint32_t CAPTURE_SAMPLE_US = 50000;
    static constexpr uint32_t BUSY_SAMPLE_US = 30000;
    static constexpr uint32_t IDLE_SAMPLE_US = 10000;
    // A state's slow allocations make a record when more than this many were slow, or more
    // than ONE_VERY_SLOW of them took longer than IDLE_SAMPLE_US.
    static constexpr size_t SLOW_ALLOCS_KEPT_QUIETLY = 2;
    static constexpr size_t VERY_SLOW_KEPT_QUIETLY = 1;
    static constexpr size_t ALLOC_INFOS_SENT = 5;
    static constexpr size_t ALLOC_EVENTS_KEPT = 100;
    static constexpr size_t EXCEED_EVENTS_KEPT = 30;
    // Images whose block time a fault event can still find.
    static constexpr size_t EXIF_RECORDS_KEPT = 51;
    // A kept record matches a fault within this distance of its time or period.
    static constexpr uint64_t EVENT_WINDOW_US = 3000000;

    // Never empty while the process runs.
    static std::shared_ptr<CameraMemoryMonitor> Instance();
    // The monitor if one was made; never makes one.
    static std::shared_ptr<CameraMemoryMonitor> Existing();
    // Calls `use` with the monitor (made as Instance() makes it) without taking a reference;
    // false, without calling it, when there is no monitor.
    static bool WithInstance(base::FunctionRef<void(CameraMemoryMonitor&)> use);
    // Only Instance() can make the key. The monitor reads its memory figures from `meminfoPath`.
    CameraMemoryMonitor(ConstructionKey key, std::string meminfoPath);
    ~CameraMemoryMonitor();

    CameraMemoryMonitor(const CameraMemoryMonitor&) = delete;
    CameraMemoryMonitor& operator=(const CameraMemoryMonitor&) = delete;

    // --- The HAL pool. The caller's item is stamped in place (state, start time, and the
    // sample when the allocation was slow enough).
    void InsertMemoryPoolHalItem(CameraMemoryItemInfo& item) EXCLUDES(m_poolMutex);
    // Remove or mark the oldest item of the same itemName; nothing when none matches. Items are
    // found by name in constant time, whatever the size of the pool.
    void DeleteMemoryPoolHalItem(CameraMemoryItemInfo& item) EXCLUDES(m_poolMutex);
    void UpdateMemoryPoolHalItem(CameraMemoryItemInfo& item) EXCLUDES(m_poolMutex);
    // Bytes of the HAL pool; takes no lock.
    uint64_t GetMemoryPoolHalSize() const;

    // --- The registry's calls, both made under its m_cameraHandleMutex. At registration:
    // stamps the record's allocTimeUs and cameraQivState (takes no lock).
    void InsertMemoryPoolQivItem(CameraHandleMonitor::CameraHandleInfo& info);
    // After the allocation time is stored: keeps a slow own allocation.
    void UpdateMemoryPoolQivItem(CameraHandleMonitor::CameraHandleInfo& info) EXCLUDES(m_poolMutex);

    // --- System probes.
    // One request to the memory-statistics device on `fd`; -1 for pid 0 (nothing is sent),
    // else the request's result.
    int GetMemstatByMemcheckIoctl(int fd, int pid, memstat_all* stat);
    // Fills info[0..2] from the device; -1 (info untouched) when the device cannot be opened,
    // else the result of the last request made.
    int GetCameraRelatedProcMemInfo(CameraRelatedProcMemInfo* info);
    // Appends the three records, in MB, for the monitoring service.
    void FillCameraRelatedProcMemInfo(std::vector<pelk::ProcessMemInfo>& out,
                                      const CameraRelatedProcMemInfo* info);
    void SetCameraRelatedPid(CameraRelatedProcess owner, int pid);
    void EnableFdtrackIfNeeded();
    // One reading of the monitor's meminfo file.
    MeminfoFigures ReadMeminfoFigures(MeminfoReading reading = MeminfoReading::kOccasional) const
        EXCLUDES(m_meminfoPathMutex);

    // --- Camera states and peaks.
    void SetCameraInfo(std::string packageName, uint32_t scene) EXCLUDES(m_cameraInfoMutex);
    void SetCameraState(CameraState state) EXCLUDES(m_stateMutex);
    void SetCameraQivCapture(bool on) EXCLUDES(m_stateMutex);
    void SetCameraMemoryInfoPeak(CameraMemoryProcessInfo info, uint32_t captureGoingCount,
                                 uint32_t auxCount) EXCLUDES(m_peakMutex);

    // --- The memory-information block. Writes the block of the last peak at `ptr`, never
    // more than `capacity` bytes, fills `info` (every user and item, whatever the block holds)
    // and returns the end of the block; `ptr` itself when nothing could be written.
    uint8_t* SaveCameraMemoryInfoPeakToExif(uint8_t* ptr, size_t capacity,
                                            _camera_memory_info& info, std::string jpegName)
        EXCLUDES(m_exifMutex, m_peakMutex, m_poolMutex, m_eventMutex);
    uint8_t* SaveCameraMemoryInfoPeakToExif(uint8_t* ptr, _camera_memory_info& info,
                                            std::string jpegName)
        EXCLUDES(m_exifMutex, m_peakMutex, m_poolMutex, m_eventMutex);
    // Fills `info` from the peak snapshot (true) or from the present pools (false, with zero
    // figures and process records). The peak's users were grouped when it was taken.
    void GetCameraMemoryInfo(_camera_memory_info& info, bool fromPeak)
        EXCLUDES(m_peakMutex, m_poolMutex);

    // --- Reports, into the report directory as "Info_" + `name`. A name holding '/' or a NUL
    // is refused; the file is never followed through a symbolic link, and anything at the path
    // that is not a regular file is refused without waiting on it.
    static void DumpMemoryInfo(const _camera_memory_info& info, std::string name);
    // Reports the present state, named by the present time.
    void SaveMemoryInfoCurrent(CameraMemoryProcessInfo info, uint32_t captureGoingCount)
        EXCLUDES(m_peakMutex, m_poolMutex);

    // --- Fault events.
    // The framework's callback; -22 for an empty event.
    int ReceiveEvent(std::shared_ptr<Qiv::IEvent> event);
    // Sends and drops the kept records that the system fault `trigEventId` points at.
    void HandleDfxEvent(int trigEventId, unsigned int timeType, std::string eventText)
        EXCLUDES(m_eventMutex, m_exifMutex);
    // Keeps an exceed record when the block shows use above the usable size.
    void CheckMemoryExceed(const _camera_memory_info& info, std::string jpegName)
        EXCLUDES(m_eventMutex);
    // Keep a copy, dropping the oldest past EXCEED_EVENTS_KEPT / ALLOC_EVENTS_KEPT.
    void SaveMemoryExceedEvent(pelk::telvoMemoryExceedThreshold& event) EXCLUDES(m_eventMutex);
    void SaveMemoryAllocEvent(pelk::telvoMemoryAllocTimeout& event) EXCLUDES(m_eventMutex);

    // Test seam: the clock of record times (system_clock::now when empty).
    static void SetClockForTesting(Clock clock);

private:
    // What the event callback holds instead of the monitor. The framework may have taken its copy
    // of the callback, or be running it, when the monitor unregisters; the destructor clears
    // `monitor` under the mutex, which waits out a delivery in progress and turns later ones
    // away. Shared by the monitor and every copy of the callback, so it outlives both.
    struct EventGate {
        base::Mutex mutex;                                         // guards monitor
        CameraMemoryMonitor* monitor GUARDED_BY(mutex) = nullptr;  // empty once it is going
    };

    // Adds `item` to the HAL pool and its name index, both or neither; false when there is no
    // memory for it.
    bool RecordHalItem(const CameraMemoryItemInfo& item) REQUIRES(m_poolMutex);

    // Both pools of a snapshot, grouped by user; never changed once made.
    struct SnapshotGroups {
        PoolGroups qiv;
        PoolGroups hal;
    };
    // Empty (logged) when there is no memory for them.
    static std::shared_ptr<const SnapshotGroups> GroupSnapshot(
        const std::list<CameraMemoryItemInfo>& qiv, const std::list<CameraMemoryItemInfo>& hal);
    std::string MeminfoPath() const EXCLUDES(m_meminfoPathMutex);

    void InitEventClient();
    // Takes and empties one slow-allocation list and keeps a record when the state that just
    // ended had enough slow allocations.
    void CheckMemoryAllocTimeout(bool isQiv, CameraState state) REQUIRES(m_stateMutex)
        EXCLUDES(m_poolMutex, m_eventMutex);
    // The bound above which a slow allocation is sampled, from the present states.
    uint32_t SampleThresholdUs() const;
    // Writes the process figures and the available memory of this moment into the item.
    void SampleItem(CameraMemoryItemInfo& item) REQUIRES(m_poolMutex);
    std::string PackageName() const EXCLUDES(m_cameraInfoMutex);
    uint32_t Scene() const EXCLUDES(m_cameraInfoMutex);
    // Send one kept record to the monitoring service, stamped with its time and trigger; false
    // (logged) when it could not be sent, and the record is to be kept.
    bool ReportMemoryExceedEvent(pelk::telvoMemoryExceedThreshold& event, int trigEventId)
        REQUIRES(m_eventMutex);
    bool ReportMemoryAllocEvent(pelk::telvoMemoryAllocTimeout& event, int trigEventId)
        REQUIRES(m_eventMutex);
    // The block time of the oldest image whose name holds `text`; 0 when none does.
    uint64_t ImageTimeOf(const std::string& text) EXCLUDES(m_exifMutex);

    int32_t m_totalMemoryGb = 0;                        // set during construction only
    std::shared_ptr<pelk::IEventClient> m_eventClient;  // set during construction only
    std::shared_ptr<EventGate> m_eventGate;             // set during construction only
    mutable base::Mutex m_meminfoPathMutex;             // guards m_meminfoPath and its reader
    std::string m_meminfoPath GUARDED_BY(m_meminfoPathMutex);
    mutable MeminfoReader m_meminfoReader GUARDED_BY(m_meminfoPathMutex);
    base::Mutex m_peakMutex;  // guards m_memoryInfoPeak and m_peakGroups
    CameraMemoryInfo m_memoryInfoPeak GUARDED_BY(m_peakMutex);
    // The peak's pools as the block shows them; replaced whole, so a reader keeps its copy.
    std::shared_ptr<const SnapshotGroups> m_peakGroups GUARDED_BY(m_peakMutex);
    base::Mutex m_poolMutex;  // guards m_memoryPoolHal, m_halItemsByName, m_halSlowAllocs,
                              // m_qivSlowAllocs and the writes of m_memoryPoolHalSize
    std::atomic<uint64_t> m_memoryPoolHalSize{0};  // read without the lock
    using HalPool = std::list<CameraMemoryItemInfo>;
    HalPool m_memoryPoolHal GUARDED_BY(m_poolMutex);
    // The items of m_memoryPoolHal by itemName, oldest first: a name is the HAL's key, and
    // several items of one name are a fault the HAL may make, so each name keeps them all.
    std::unordered_map<std::string, std::vector<HalPool::iterator>> m_halItemsByName
        GUARDED_BY(m_poolMutex);
    std::list<CameraMemoryItemInfo> m_halSlowAllocs GUARDED_BY(m_poolMutex);
    std::list<CameraMemoryItemInfo> m_qivSlowAllocs GUARDED_BY(m_poolMutex);
    mutable base::Mutex m_cameraInfoMutex;  // guards m_packageName and m_scene
    std::string m_packageName GUARDED_BY(m_cameraInfoMutex);
    uint32_t m_scene GUARDED_BY(m_cameraInfoMutex) = 0;
    base::Mutex m_stateMutex;  // serialises the state changes; guards the two state times
    // Written under m_stateMutex, read without it by the pool code and the registry's stamp.
    std::atomic<uint32_t> m_cameraState{0};
    std::atomic<uint32_t> m_cameraQivState{0};
    uint64_t m_cameraStateTime GUARDED_BY(m_stateMutex) = 0;     // microseconds since the epoch
    uint64_t m_cameraQivStateTime GUARDED_BY(m_stateMutex) = 0;  // microseconds since the epoch
    base::Mutex m_exifMutex;                                     // guards m_exifRecords
    std::list<ExifRecord> m_exifRecords GUARDED_BY(m_exifMutex);
    base::Mutex m_eventMutex;  // guards m_exceedEvents, m_allocEvents and m_memoryCheckMap
    std::list<pelk::telvoMemoryExceedThreshold> m_exceedEvents GUARDED_BY(m_eventMutex);
    std::list<pelk::telvoMemoryAllocTimeout> m_allocEvents GUARDED_BY(m_eventMutex);
    std::map<int32_t, CameraMemoryCheck> m_memoryCheckMap GUARDED_BY(m_eventMutex);
    // Indexed by CameraRelatedProcess; written by SetCameraRelatedPid while sampling reads them.
    std::atomic<int32_t> m_relatedPid[RELATED_PROCESS_COUNT] = {};

    friend class CameraMemoryMonitorTestPeer;
};

// Microseconds since the epoch from the monitor's clock.
uint64_t MemoryMonitorNowUs();

// --- The memory monitor's meminfo file (the setting's while the process exits without it),
// read afresh by each call.
// Available memory in MB; 0 when the file cannot be read or has no such line.
uint32_t ReadMemAvailableMb();
// Free memory in MB; -1 when the file cannot be read or has no such line.
int GetMeminfoMemFree();

}  // namespace PelkCamera
