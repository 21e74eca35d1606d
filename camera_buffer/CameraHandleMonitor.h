#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "CameraBufferTypes.h"
#include "CameraHandle.h"
#include "IBufferHandle.h"
#include "ThreadAnnotations.h"

namespace PelkCamera {

// Process-wide registry of the library's camera handles and of the gralloc handles callers
// associate with them, with timing and leak checks. Records are keyed by the handle's address
// and never dereference it.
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
    };

    struct GrallocHandleInfo {
        IBufferHandle* sourceHandle = nullptr;
        std::string sourceHandleType;  // always "CloneCameraHnd"
        std::string requestor;
        time_t createTime = 0;
        time_t dumpTime = 0;
    };

    static constexpr uint32_t TIMEOUT_LIMIT_US = 9000000;
    static constexpr size_t TIMEOUT_TEXT_SIZE = 150;

    // Never empty.
    static std::shared_ptr<CameraHandleMonitor> Instance();
    // Only Instance() can make the key.
    explicit CameraHandleMonitor(ConstructionKey key);
    ~CameraHandleMonitor();

    CameraHandleMonitor(const CameraHandleMonitor&) = delete;
    CameraHandleMonitor& operator=(const CameraHandleMonitor&) = delete;

    void AddMonitorCameraHandle(CameraHandle& handle, std::shared_ptr<IBufferHandle> source);
    void AddOneSplitRecord(CameraHandle& handle, CameraHandle& source);
    void AddMonitorGrallocHandle(IBufferHandle& handle, IBufferHandle& source,
                                 std::string requestor);
    void AddMonitorImageAttr(CameraHandle& handle);
    void AddMonitorFd(CameraHandle& handle);
    void AddMonitorApva(CameraHandle& handle);
    void AddMonitorIova(CameraHandle& handle, uint32_t devType);
    void AddMonitorPhyAddr(CameraHandle& handle);
    void DelMonitorCameraHandle(CameraHandle& handle);
    void RemoveOneSplitSetRecord(CameraHandle& handle);
    void RemoveOneSplitRecord(CameraHandle& handle);
    void DelMonitorGrallocHandle(IBufferHandle& handle, std::string requestor);
    void DelMonitorFd(CameraHandle& handle);
    void DelMonitorApva(CameraHandle& handle);
    void DelMonitorIova(CameraHandle& handle);

    // Records the duration of a timed request ("AllocMem", "RequestApva" or "RequestIova").
    // 0: recorded; 0x80010F02: unknown handle or name; 0x80010F03: timeout text could not be
    // formatted; 0x80010F04: the request took longer than TIMEOUT_LIMIT_US.
    int CheckTime(std::string function, uint32_t elapsedUs, CameraHandle& handle);

    // Bytes of memory the registered own handles allocated.
    uint64_t GetTotalAllocSize();
    // Replaces `items` with one own-pool item per record the registry lists (leaked records
    // included), in the registry's order.
    void GetHandleInfo(std::list<CameraMemoryItemInfo>& items);

private:
    using CameraHandleMap = std::unordered_map<CameraHandle*, CameraHandleInfo>;

    // The record of a live registered handle, or null after logging, on behalf of the method
    // `caller` at `line`, that the handle is not registered.
    CameraHandleInfo* FindRecordOrWarn(CameraHandle& handle, const char* caller, int line)
        REQUIRES(m_cameraHandleMutex);
    // Copies the handle's geometry, descriptor and addresses into the record again and sets the
    // marks from what the handle's state bits say it holds.
    void UpdateCameraHandle(CameraHandle& handle) REQUIRES(m_cameraHandleMutex);
    // True (and logged) when the record still holds a descriptor or mapping of its own.
    bool CheckHandelMemLeak(const CameraHandle& handle, const CameraHandleInfo& record) const;
    // Moves the record of a handle that was unregistered while still holding something out of
    // the live registry, so a later handle that gets the same address registers normally.
    void KeepLeakedRecord(CameraHandleMap::iterator record) REQUIRES(m_cameraHandleMutex);
    // Visits every record the registry lists, as visit(key, record): the live ones, then the
    // ones kept after a leak. Whatever reads the registry out goes through here.
    template <typename Visit>
    void ForEachRecord(Visit&& visit) REQUIRES(m_cameraHandleMutex);

    std::mutex m_cameraHandleMutex;  // guards m_cameraHandleMap, m_leakedHandleMap,
                                     // m_countMemoryMap, m_isCountingMemory, m_totalAllocSize
    CameraHandleMap m_cameraHandleMap GUARDED_BY(m_cameraHandleMutex);
    // Records kept after a leak, under the destroyed handle's address; one address may carry
    // several when the allocator hands it out again and the next handle leaks as well.
    std::unordered_multimap<CameraHandle*, CameraHandleInfo> m_leakedHandleMap
        GUARDED_BY(m_cameraHandleMutex);
    CameraHandleMap m_countMemoryMap GUARDED_BY(m_cameraHandleMutex);
    std::mutex m_splitRecordMutex;  // guards m_splitRecordMap
    std::unordered_map<CameraHandle*, std::unordered_set<CameraHandle*>> m_splitRecordMap
        GUARDED_BY(m_splitRecordMutex);
    std::mutex m_grallocHandleMutex;  // guards m_grallocHandleMap
    std::unordered_map<IBufferHandle*, GrallocHandleInfo> m_grallocHandleMap
        GUARDED_BY(m_grallocHandleMutex);
    std::mutex m_illegalMemRecMutex;  // guards m_illegalMemRec
    std::list<std::string> m_illegalMemRec GUARDED_BY(m_illegalMemRecMutex);
    std::atomic<bool> m_checkMagicNumRunning{false};  // the debug loop runs while set
    uint32_t m_checkIntervalMs = 100;                 // the debug loop's pause
    std::mutex m_timeoutRecMutex;                     // guards m_timeoutRec
    std::list<std::string> m_timeoutRec GUARDED_BY(m_timeoutRecMutex);
    uint64_t m_totalAllocSize GUARDED_BY(m_cameraHandleMutex) = 0;
    bool m_isCountingMemory GUARDED_BY(m_cameraHandleMutex) = false;

    friend class CameraHandleMonitorTestPeer;
};

template <typename Visit>
void CameraHandleMonitor::ForEachRecord(Visit&& visit) {
    for (auto& entry : m_cameraHandleMap) {
        visit(entry.first, entry.second);
    }
    for (auto& entry : m_leakedHandleMap) {
        visit(entry.first, entry.second);
    }
}

}  // namespace PelkCamera
