#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CameraBufferTypes.h"
#include "CameraHandle.h"
#include "IBufferHandle.h"
#include "Mutex.h"
#include "ThreadAnnotations.h"

namespace PelkCamera {

// Process-wide registry of the library's camera handles and of the gralloc handles callers
// associate with them, with timing and leak checks, dumps, memory counting and a debug loop.
// Records are keyed by the handle's address and never dereference it.
//
// Threads and locks (the library's lock chart is camera_buffer/LockChart.md): every operation runs
// on its caller's thread, except the illegal-memory debug loop, which runs on the one thread of the
// monitor's own. A dump or a counting print holds one of the monitor's mutexes at a time, only
// while it copies what it prints, and formats and writes its lines after releasing it; one whose
// every line the log would drop takes no lock at all. The loop takes no registry lock; between
// passes it pauses on m_debugLoopPauseMutex, which nothing holds while taking another lock. A start
// request that finds an old loop still ending waits for that loop's thread, and the destructor ends
// the loop and waits for it, so no loop outlives the monitor; both wait holding m_debugLoopMutex,
// which the loop never takes.
//
// Implementation: CameraHandleMonitor.cpp (registry and checks), CameraHandleMonitorDump.cpp
// (dumps, counting and the readers of the registry), CameraHandleMonitorDebugLoop.cpp.
class CameraHandleMonitor {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    struct CameraHandleInfo {
        IBufferHandle* sourceHandle = nullptr;  // the source when it is a camera handle
        std::string sourceHandleType;           // "OwnHnd", "CloneCameraHnd" or "CloneImageBuf"
        std::string requestor;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t stride = 0;
        uint32_t format = 0;
        uint64_t usage = 0;
        int32_t fd = 0;
        bool productFd = false;  // the handle itself obtained the descriptor
        std::unordered_map<uint32_t, uint64_t> iovaMap;
        bool productIova = false;  // the handle itself holds device mappings
        uint64_t apva = 0;
        bool productApva = false;  // the handle itself holds the CPU mapping
        uint64_t phyAddr = 0;
        bool leak = false;  // unregistered while still holding something
        uint64_t size = 0;
        uint64_t offset = 0;
        time_t createTime = 0;
        time_t dumpTime = 0;
        uint32_t elapsedAllocFd = 0;  // microseconds
        uint32_t elapsedMapApva = 0;
        uint32_t elapsedMapIova = 0;
        uint64_t allocTimeUs = 0;  // microseconds since the epoch
        uint32_t cameraQivState = 0;
        uint64_t countedSize = 0;  // bytes this record added to the total of allocated memory
        // Where the dumps' copy of this record lives (kNoDumpSlot: none yet), and how many
        // dumps the registry had made when the record was registered: the later ones stamped
        // it (see dumpTime).
        uint32_t dumpSlot = kNoDumpSlot;
        uint64_t dumpsBefore = 0;
        // Where the record waits among the records whose rows are behind (kNotStale: nowhere).
        uint32_t staleEntry = kNotStale;
    };
    static constexpr uint32_t kNoDumpSlot = UINT32_MAX;
    static constexpr uint32_t kNotStale = UINT32_MAX;

    struct GrallocHandleInfo {
        IBufferHandle* sourceHandle = nullptr;
        std::string sourceHandleType;  // always "CloneCameraHnd"
        std::string requestor;
        time_t createTime = 0;
        time_t dumpTime = 0;
    };

    // Where a record's memory comes from, compared by content.
    static constexpr const char* SOURCE_TYPE_OWN = "OwnHnd";
    static constexpr const char* SOURCE_TYPE_CLONE_CAMERA = "CloneCameraHnd";
    static constexpr const char* SOURCE_TYPE_CLONE_IMAGE = "CloneImageBuf";

    static constexpr uint32_t TIMEOUT_LIMIT_US = 9000000;
    static constexpr size_t TIMEOUT_TEXT_SIZE = 150;
    // Any value but 0 turns memory counting and the debug loop on; read at every use.
    static constexpr const char* DEBUG_PROPERTY = "vendor.camera.buffer.debug";

    // Never empty.
    static std::shared_ptr<CameraHandleMonitor> Instance();
    // Only Instance() can make the key.
    explicit CameraHandleMonitor(ConstructionKey key);
    ~CameraHandleMonitor();

    CameraHandleMonitor(const CameraHandleMonitor&) = delete;
    CameraHandleMonitor& operator=(const CameraHandleMonitor&) = delete;

    void AddMonitorCameraHandle(CameraHandle& handle, std::shared_ptr<IBufferHandle> source)
        EXCLUDES(m_cameraHandleMutex, m_splitRecordMutex);
    void AddOneSplitRecord(CameraHandle& handle, CameraHandle& source) EXCLUDES(m_splitRecordMutex);
    void AddMonitorGrallocHandle(IBufferHandle& handle, IBufferHandle& source,
                                 std::string requestor) EXCLUDES(m_grallocHandleMutex);
    void AddMonitorImageAttr(CameraHandle& handle) EXCLUDES(m_cameraHandleMutex);
    void AddMonitorFd(CameraHandle& handle) EXCLUDES(m_cameraHandleMutex);
    void AddMonitorApva(CameraHandle& handle) EXCLUDES(m_cameraHandleMutex);
    void AddMonitorIova(CameraHandle& handle, uint32_t devType) EXCLUDES(m_cameraHandleMutex);
    void AddMonitorPhyAddr(CameraHandle& handle) EXCLUDES(m_cameraHandleMutex);
    // What a removal does for a handle the registry does not know: warn, as every registry
    // operation does, or pass quietly, for a handle its caller may or may not have registered
    // (an import is registered only through AddMonitorCameraHandle).
    enum class IfUnknown { kWarn, kQuiet };
    // Quiet for a handle that only an import produced (the import path does not mark it
    // created, so only its caller may have registered it); a warning for every other.
    static IfUnknown IfUnknownFor(const CameraHandle& handle);
    void DelMonitorCameraHandle(CameraHandle& handle, IfUnknown ifUnknown = IfUnknown::kWarn)
        EXCLUDES(m_cameraHandleMutex, m_splitRecordMutex);
    void RemoveOneSplitSetRecord(CameraHandle& handle) EXCLUDES(m_splitRecordMutex);
    void RemoveOneSplitRecord(CameraHandle& handle) EXCLUDES(m_splitRecordMutex);
    void DelMonitorGrallocHandle(IBufferHandle& handle, std::string requestor)
        EXCLUDES(m_grallocHandleMutex);
    void DelMonitorFd(CameraHandle& handle) EXCLUDES(m_cameraHandleMutex);
    void DelMonitorApva(CameraHandle& handle) EXCLUDES(m_cameraHandleMutex);
    void DelMonitorIova(CameraHandle& handle) EXCLUDES(m_cameraHandleMutex);

    // What the allocator stores into a handle when one of its timed steps came in time: a
    // reference to the caller's callable, neither owned nor copied.
    class StepKeep {
    public:
        template <typename Call>
        explicit StepKeep(Call& call)
            : m_call(&call), m_run([](void* target) { (*static_cast<Call*>(target))(); }) {}
        void operator()() const { m_run(m_call); }

    private:
        void* m_call;
        void (*m_run)(void*);
    };

    // The allocator's timed steps that the registry hears about in one update each.
    enum class TimedStep {
        kAllocation,       // "AllocMem", then AddMonitorFd
        kSizedAllocation,  // AddMonitorImageAttr first, then as kAllocation
        kCpuMapping,       // "RequestApva", then AddMonitorApva
    };

    // One registry update for a timed step, where CheckTime and the operation named beside the
    // step took one each: the duration, recorded and judged as CheckTime records and judges it,
    // and for a step in time `keep` (the caller storing the step's product into the handle)
    // followed by that operation's update of the record, all under one registry lock, with the
    // warnings both give for a handle the registry does not know. `keep` runs under the lock, so
    // it stores fields and takes no lock. Returns what CheckTime returns; on 0x80010F04 `keep`
    // did not run.
    int StepInTime(TimedStep step, uint32_t elapsedUs, CameraHandle& handle, const StepKeep& keep)
        EXCLUDES(m_cameraHandleMutex, m_timeoutRecMutex);
    // What a release gave back, as the state bits HANDLE_FLAG_APVA, HANDLE_FLAG_IOVA,
    // HANDLE_FLAG_ALLOC_FD and HANDLE_FLAG_EXT_FD, in one registry update: DelMonitorApva,
    // DelMonitorIova and DelMonitorFd (once per descriptor bit), in that order.
    void DelMonitorResources(CameraHandle& handle, uint32_t released,
                             IfUnknown ifUnknown = IfUnknown::kWarn) EXCLUDES(m_cameraHandleMutex);
    // The end of a handle in one registry update: DelMonitorResources(handle, released) and then
    // DelMonitorCameraHandle(handle, ifUnknown), with the records and warnings both leave.
    void DelMonitorReleasedHandle(CameraHandle& handle, uint32_t released, IfUnknown ifUnknown)
        EXCLUDES(m_cameraHandleMutex, m_splitRecordMutex);

    // Records the duration of a timed request ("AllocMem", "RequestApva" or "RequestIova").
    // 0x80010F02 for any other name. Longer than TIMEOUT_LIMIT_US: a warning and a timeout
    // record, then 0x80010F04, also for a handle that is not registered. Otherwise 0 when
    // recorded, 0x80010F02 for a handle that is not registered.
    int CheckTime(std::string function, uint32_t elapsedUs, CameraHandle& handle)
        EXCLUDES(m_cameraHandleMutex, m_timeoutRecMutex);

    // Bytes of memory the registered own handles allocated.
    uint64_t GetTotalAllocSize() EXCLUDES(m_cameraHandleMutex);
    // Replaces `items` with one own-pool item per record the registry lists (leaked records
    // included), in the registry's order.
    void GetHandleInfo(std::list<CameraMemoryItemInfo>& items) EXCLUDES(m_cameraHandleMutex);

    // Every dump below, in this order; the two registry dumps show one moment of the registry.
    void DumpMonitorLog() EXCLUDES(m_cameraHandleMutex, m_grallocHandleMutex, m_illegalMemRecMutex,
                                   m_timeoutRecMutex);
    // Own allocations grouped by size, format and requestor, with the total allocated.
    void DumpMemInfoLog() EXCLUDES(m_cameraHandleMutex);
    // One line per record; stamps every record's dumpTime.
    void DumpCameraHndLog() EXCLUDES(m_cameraHandleMutex);
    void DumpGrallocHndLog() EXCLUDES(m_grallocHandleMutex);
    void DumpIllegalMemRec() EXCLUDES(m_illegalMemRecMutex);
    void DumpTimeOutRec() EXCLUDES(m_timeoutRecMutex);

    // A window that adds up the own allocations registered between a start and a stop. All
    // three do nothing while DEBUG_PROPERTY reads 0. A start empties the table, a stop keeps it.
    void StartCountMemory() EXCLUDES(m_cameraHandleMutex);
    void StopCountMemory() EXCLUDES(m_cameraHandleMutex);
    void PrintCountMemory() EXCLUDES(m_cameraHandleMutex);

    // True while DEBUG_PROPERTY reads other than 0.
    static bool IsIllegalMemDebugOn();
    // Starts the debug loop, pausing `intervalMs` between passes, unless one runs. Waits for a
    // loop that was asked to stop and is still ending, so it must not be called holding a lock
    // that loop takes. Throws std::system_error when the thread cannot be made; no loop runs
    // then.
    void StartIllegalMemDebug(uint32_t intervalMs)
        EXCLUDES(m_debugLoopMutex, m_cameraHandleMutex, m_illegalMemRecMutex,
                 m_debugLoopPauseMutex);
    // Asks the loop to end and returns; the loop finishes the pass it is in, not its pause.
    void StopIllegalMemDebug() EXCLUDES(m_debugLoopPauseMutex);

private:
    using CameraHandleMap = std::unordered_map<CameraHandle*, CameraHandleInfo>;

    // What the registry dumps print of one record. The registry keeps one row per listed record,
    // in pages that a dump shares rather than copies: a dump takes the page pointers under the
    // lock, and a change to a page that a dump still holds goes to a copy of that page. A change
    // of a record only lists it as stale; the rows of the stale records are written before a
    // dump takes the pages, or by the change that fills the list. So a dump holds the registry
    // lock for at most kStaleRowsBound rows whatever the registry's size, and still prints one
    // moment of it, and a record that comes and goes between two dumps never gets a row.
    struct DumpRow {
        bool used = false;  // a listed record's row; a free slot otherwise
        CameraHandle* key = nullptr;
        uint64_t size = 0;
        time_t createTime = 0;
        uint32_t format = 0;
        uint32_t elapsedAllocFd = 0;
        uint32_t elapsedMapApva = 0;
        uint32_t elapsedMapIova = 0;
        bool leak = false;
        const char* sourceType = "";  // one of the SOURCE_TYPE_* texts
        std::string requestor;
    };
    static constexpr size_t kDumpPageRows = 64;
    struct DumpPage {
        DumpRow rows[kDumpPageRows];
    };
    // The registry at one moment, as its dumps print it.
    struct RegistrySnapshot {
        // The registry's pages as they were, or, when the rows could not be kept, the rows
        // made by a walk over the records.
        std::vector<std::shared_ptr<const DumpPage>> pages;
        std::vector<DumpRow> walked;
        uint64_t totalAllocSize = 0;
        time_t dumpTime = 0;  // the stamp of the listed records

        // Visits the listed records' rows in slot order.
        template <typename Visit>
        void ForEachRow(Visit&& visit) const {
            for (const DumpRow& row : walked) {
                visit(row);
            }
            for (const std::shared_ptr<const DumpPage>& page : pages) {
                for (const DumpRow& row : page->rows) {
                    if (row.used) {
                        visit(row);
                    }
                }
            }
        }
    };
    // Runs `use` on the registry as of one moment, holding the registry lock only to take and
    // to give back the pages. With `stamp`, every listed record counts as stamped with that
    // moment's dumpTime from then on.
    void WithRegistrySnapshot(bool stamp, const std::function<void(const RegistrySnapshot&)>& use)
        EXCLUDES(m_cameraHandleMutex);
    // Rows by a walk over the records under the lock, for when the rows could not be kept.
    void WalkRegistry(RegistrySnapshot& snapshot) REQUIRES(m_cameraHandleMutex);
    // Lists a listed record as stale, so that its row is written before the next dump; call
    // after every change of a listed record.
    void MirrorRecord(CameraHandle* key, CameraHandleInfo& record) REQUIRES(m_cameraHandleMutex);
    // Writes the rows of the stale records, giving a record its row first if it has none.
    void WriteStaleRows() REQUIRES(m_cameraHandleMutex);
    void WriteRow(CameraHandle* key, CameraHandleInfo& record) REQUIRES(m_cameraHandleMutex);
    // Adds a page of free slots, with room kept for every slot to be freed again without an
    // allocation; false when memory ran out.
    bool AddDumpPage() REQUIRES(m_cameraHandleMutex);
    static void FillRow(CameraHandle* key, const CameraHandleInfo& record, DumpRow& row);
    // Takes the record off the stale list, when it is on it.
    void UnlistStale(CameraHandleInfo& record) REQUIRES(m_cameraHandleMutex);
    // Frees the row of a record that leaves the registry, and takes it off the stale list.
    void DropMirroredRecord(CameraHandleInfo& record) REQUIRES(m_cameraHandleMutex);
    // The row of `slot`, on a page no dump holds; null when memory for a copy ran out.
    DumpRow* WritableRow(uint32_t slot) REQUIRES(m_cameraHandleMutex);
    // When memory for the rows runs out they are given up, and dumps walk the records again.
    void AbandonDumpRows() REQUIRES(m_cameraHandleMutex);
    // The lines of the two registry dumps, from a snapshot, holding no lock.
    static void DumpMemInfoLog(const RegistrySnapshot& snapshot);
    static void DumpCameraHndLog(const RegistrySnapshot& snapshot);

    // The record of a live registered handle, or null after logging, on behalf of the method
    // `caller` at `line`, that the handle is not registered.
    CameraHandleInfo* FindRecordOrWarn(CameraHandle& handle, const char* caller, int line)
        REQUIRES(m_cameraHandleMutex);
    // Copies the handle's geometry, descriptor and addresses into the record again and sets the
    // marks from what the handle's state bits say it holds.
    void UpdateCameraHandle(CameraHandle& handle) REQUIRES(m_cameraHandleMutex);
    // The same for a record already found; the caller lists it for its dump row (MirrorRecord).
    void RefreshRecord(CameraHandle& handle, CameraHandleInfo& record)
        REQUIRES(m_cameraHandleMutex);
    // The record's part of AddMonitorFd and AddMonitorApva.
    void RecordFd(const CameraHandle& handle, CameraHandleInfo& record)
        REQUIRES(m_cameraHandleMutex);
    void RecordApva(CameraHandle& handle, CameraHandleInfo& record) REQUIRES(m_cameraHandleMutex);
    // The record's part of AddMonitorImageAttr.
    void RecordImageAttr(CameraHandle& handle, CameraHandleInfo& record)
        REQUIRES(m_cameraHandleMutex);
    // The bodies of DelMonitorResources and DelMonitorCameraHandle, under the caller's lock.
    void ClearReleased(CameraHandle& handle, uint32_t released, IfUnknown ifUnknown)
        REQUIRES(m_cameraHandleMutex);
    void RemoveCameraHandle(CameraHandle& handle, IfUnknown ifUnknown) REQUIRES(m_cameraHandleMutex)
        EXCLUDES(m_splitRecordMutex);
    // Hands an allocation's size and duration on to the memory pool accounting.
    void ReportAllocationTiming(const CameraHandle& handle, CameraHandleInfo& record)
        REQUIRES(m_cameraHandleMutex);
    // Logs a step that took longer than the limit and keeps its text among the timeout records.
    void RecordTimeout(const std::string& function, uint32_t elapsedUs, const CameraHandle& handle)
        EXCLUDES(m_timeoutRecMutex);
    // True (and logged) when the record still holds a descriptor or mapping of its own.
    bool CheckHandelMemLeak(const CameraHandle& handle, const CameraHandleInfo& record) const;
    // Moves the record of a handle that was unregistered while still holding something out of
    // the live registry, so a later handle that gets the same address registers normally.
    void KeepLeakedRecord(CameraHandleMap::iterator record) REQUIRES(m_cameraHandleMutex);
    // A new empty live record for `handle`, in a spare entry when there is one; null when the
    // handle has a live record already.
    CameraHandleInfo* NewRecord(CameraHandle& handle) REQUIRES(m_cameraHandleMutex);
    // Erases a live record with its dump row, keeping its entry, emptied, as a spare when there
    // is room: a reused entry starts with no row, like a new one.
    void EraseRecord(CameraHandleMap::iterator record) REQUIRES(m_cameraHandleMutex);
    // Runs update(record) on the live record of `handle` under the registry lock, or logs on
    // behalf of `caller` that the handle is not registered and changes nothing.
    template <typename Update>
    void UpdateRecord(CameraHandle& handle, const char* caller, int line, Update&& update)
        EXCLUDES(m_cameraHandleMutex);
    // Visits every record the registry lists, as visit(key, record): the live ones, then the
    // ones kept after a leak. Whatever reads the registry out goes through here.
    template <typename Visit>
    void ForEachRecord(Visit&& visit) REQUIRES(m_cameraHandleMutex);
    // A registry dump stamps every record it lists, and the stamp is written where a record is
    // read, so a dump need not visit each record under the lock.
    CameraHandleInfo& Stamped(CameraHandleInfo& record) REQUIRES(m_cameraHandleMutex) {
        if (record.dumpsBefore < m_dumpCount) {
            record.dumpTime = m_lastDumpTime;
        }
        return record;
    }
    // For every distinct keyOf(row) over the snapshot's rows, how many rows have it, in key
    // order.
    template <typename KeyOf>
    static auto GroupInfos(const RegistrySnapshot& snapshot, KeyOf&& keyOf);
    // The body of the debug loop's thread.
    void CheckMagicNumLoop()
        EXCLUDES(m_cameraHandleMutex, m_illegalMemRecMutex, m_debugLoopPauseMutex);
    // Ends a running loop and waits for its thread.
    void EndDebugLoop() EXCLUDES(m_debugLoopMutex, m_cameraHandleMutex, m_illegalMemRecMutex,
                                 m_debugLoopPauseMutex);
    static bool DebugSwitchOn();

    base::Mutex m_cameraHandleMutex;  // guards m_cameraHandleMap, m_leakedHandleMap,
                                      // m_countMemoryMap, m_isCountingMemory, m_totalAllocSize,
                                      // the dump rows and the stale list
    CameraHandleMap m_cameraHandleMap GUARDED_BY(m_cameraHandleMutex);
    // Records kept after a leak, under the destroyed handle's address; one address may carry
    // several when the allocator hands it out again and the next handle leaks as well.
    std::unordered_multimap<CameraHandle*, CameraHandleInfo> m_leakedHandleMap
        GUARDED_BY(m_cameraHandleMutex);
    CameraHandleMap m_countMemoryMap GUARDED_BY(m_cameraHandleMutex);
    // The dumps' rows (see DumpRow): pages of slots, the free slots, and whether they are kept.
    // A dump gives its page pointers back under the lock, so a page's owner count changes only
    // under it.
    std::vector<std::shared_ptr<DumpPage>> m_dumpPages GUARDED_BY(m_cameraHandleMutex);
    std::vector<uint32_t> m_freeDumpSlots GUARDED_BY(m_cameraHandleMutex);
    bool m_dumpRowsKept GUARDED_BY(m_cameraHandleMutex) = true;
    // The listed records whose rows are behind them, each with its key; reserved when the
    // monitor is made, so listing one never allocates.
    static constexpr size_t kStaleRowsBound = 64;
    std::vector<std::pair<CameraHandle*, CameraHandleInfo*>> m_staleRows
        GUARDED_BY(m_cameraHandleMutex);
    uint64_t m_dumpCount GUARDED_BY(m_cameraHandleMutex) = 0;   // registry dumps made so far
    time_t m_lastDumpTime GUARDED_BY(m_cameraHandleMutex) = 0;  // the last one's stamp
    // Emptied entries of m_cameraHandleMap kept for the next registrations, so that a handle
    // registered after one went reuses its entry instead of allocating another. A few are
    // enough for handles that come and go; the rest are freed.
    static constexpr size_t kSpareRecords = 4;
    std::array<CameraHandleMap::node_type, kSpareRecords> m_spareRecords
        GUARDED_BY(m_cameraHandleMutex);
    size_t m_spareRecordCount GUARDED_BY(m_cameraHandleMutex) = 0;
    base::Mutex m_splitRecordMutex;  // guards m_splitRecordMap
    // For each source handle, the handles derived from it. A set goes when it empties or when
    // its source goes, whatever the source is, so the table holds only sources with windows.
    std::unordered_map<CameraHandle*, std::unordered_set<CameraHandle*>> m_splitRecordMap
        GUARDED_BY(m_splitRecordMutex);
    // The table's size, stored under its lock after every change and read without it: a handle
    // that goes while no handle has windows (nearly every release) takes no lock for the table.
    std::atomic<size_t> m_splitSetCount{0};
    base::Mutex m_grallocHandleMutex;  // guards m_grallocHandleMap
    std::unordered_map<IBufferHandle*, GrallocHandleInfo> m_grallocHandleMap
        GUARDED_BY(m_grallocHandleMutex);
    base::Mutex m_illegalMemRecMutex;  // guards m_illegalMemRec
    std::list<std::string> m_illegalMemRec GUARDED_BY(m_illegalMemRecMutex);
    std::atomic<bool> m_checkMagicNumRunning{false};  // the debug loop runs while set
    // The debug loop's pause. A start request writes it before it makes the loop's thread, which
    // reads it once; the thread creation orders the two.
    uint32_t m_checkIntervalMs = 100;
    base::Mutex m_timeoutRecMutex;  // guards m_timeoutRec
    std::list<std::string> m_timeoutRec GUARDED_BY(m_timeoutRecMutex);
    uint64_t m_totalAllocSize GUARDED_BY(m_cameraHandleMutex) = 0;
    bool m_isCountingMemory GUARDED_BY(m_cameraHandleMutex) = false;
    base::Mutex m_debugLoopMutex;  // guards m_debugLoopThread; serialises starting the loop
    // The loop's thread, joinable from its start until a later start or the destructor waits
    // for it: at most one loop runs, and none after the monitor is gone.
    std::thread m_debugLoopThread GUARDED_BY(m_debugLoopMutex);
    // The loop's pause waits on m_debugLoopWake under this mutex, and a stop request clears
    // m_checkMagicNumRunning under it, so the stop cannot slip in between the loop's test of the
    // flag and its wait. It guards no container and is never held with another lock.
    base::Mutex m_debugLoopPauseMutex;
    base::ConditionVariable m_debugLoopWake;

    friend class CameraHandleMonitorTestPeer;
};

template <typename Visit>
void CameraHandleMonitor::ForEachRecord(Visit&& visit) {
    for (auto& entry : m_cameraHandleMap) {
        visit(entry.first, Stamped(entry.second));
    }
    for (auto& entry : m_leakedHandleMap) {
        visit(entry.first, Stamped(entry.second));
    }
}

template <typename KeyOf>
auto CameraHandleMonitor::GroupInfos(const RegistrySnapshot& snapshot, KeyOf&& keyOf) {
    using Key = decltype(keyOf(std::declval<const DumpRow&>()));
    std::map<Key, uint32_t> groups;
    snapshot.ForEachRow([&](const DumpRow& row) { ++groups[keyOf(row)]; });
    return groups;
}

}  // namespace PelkCamera
