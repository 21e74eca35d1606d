#pragma once

// Reads the handle monitor's containers for tests, each under the mutex that guards it.

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CameraHandleMonitor.h"
#include "Mutex.h"

namespace PelkCamera {

class CameraHandleMonitorTestPeer {
public:
    using Info = CameraHandleMonitor::CameraHandleInfo;
    using GrallocInfo = CameraHandleMonitor::GrallocHandleInfo;

    explicit CameraHandleMonitorTestPeer(std::shared_ptr<CameraHandleMonitor> monitor)
        : m_monitor(std::move(monitor)) {}

    // The live record of `handle`, the one its updates go to.
    std::optional<Info> LiveRecord(const CameraHandle& handle) const {
        base::MutexLocker lock(m_monitor->m_cameraHandleMutex);
        auto entry = m_monitor->m_cameraHandleMap.find(Key(handle));
        if (entry == m_monitor->m_cameraHandleMap.end()) {
            return std::nullopt;
        }
        return entry->second;
    }

    // Holds the registry lock for as long as the caller keeps the result.
    std::unique_lock<base::Mutex> LockRegistry() const {
        return std::unique_lock<base::Mutex>(m_monitor->m_cameraHandleMutex);
    }

    size_t LiveRecordCount() const {
        base::MutexLocker lock(m_monitor->m_cameraHandleMutex);
        return m_monitor->m_cameraHandleMap.size();
    }

    // Every record the registry lists under `key`'s address (live and kept after a leak), as
    // its readers see them.
    std::vector<Info> ListedRecordsAt(const void* key) const {
        std::vector<Info> found;
        base::MutexLocker lock(m_monitor->m_cameraHandleMutex);
        m_monitor->ForEachRecord([&](CameraHandle* address, const Info& record) {
            if (address == key) {
                found.push_back(record);
            }
        });
        return found;
    }

    // Every listed record with its key, in the order the registry's readers walk them.
    std::vector<std::pair<const void*, Info>> ListedRecords() const {
        std::vector<std::pair<const void*, Info>> listed;
        base::MutexLocker lock(m_monitor->m_cameraHandleMutex);
        m_monitor->ForEachRecord([&](CameraHandle* address, const Info& record) {
            listed.emplace_back(address, record);
        });
        return listed;
    }

    // Backdates every listed record under `key`'s address, so a dump's age column is known.
    // The dumps print their rows, which follow every change of a record.
    void SetCreateTime(const void* key, time_t createTime) {
        base::MutexLocker lock(m_monitor->m_cameraHandleMutex);
        for (auto& entry : m_monitor->m_cameraHandleMap) {
            if (entry.first == key) {
                entry.second.createTime = createTime;
                m_monitor->MirrorRecord(entry.first, entry.second);
            }
        }
        for (auto& entry : m_monitor->m_leakedHandleMap) {
            if (entry.first == key) {
                entry.second.createTime = createTime;
                m_monitor->MirrorRecord(entry.first, entry.second);
            }
        }
    }

    // What the memory accounting stamps into a live record at registration.
    void SetAllocationStamp(const CameraHandle& handle, uint64_t allocTimeUs,
                            uint32_t cameraQivState) {
        base::MutexLocker lock(m_monitor->m_cameraHandleMutex);
        Info& record = m_monitor->m_cameraHandleMap.at(Key(handle));
        record.allocTimeUs = allocTimeUs;
        record.cameraQivState = cameraQivState;
    }

    size_t ListedRecordCount() const {
        size_t count = 0;
        base::MutexLocker lock(m_monitor->m_cameraHandleMutex);
        m_monitor->ForEachRecord([&](CameraHandle*, const Info&) { ++count; });
        return count;
    }

    // The records kept after a leak, each under the address of the handle it described.
    std::vector<std::pair<const void*, Info>> LeakedRecords() const {
        base::MutexLocker lock(m_monitor->m_cameraHandleMutex);
        return {m_monitor->m_leakedHandleMap.begin(), m_monitor->m_leakedHandleMap.end()};
    }

    uint64_t TotalAllocSize() const {
        base::MutexLocker lock(m_monitor->m_cameraHandleMutex);
        return m_monitor->m_totalAllocSize;
    }

    std::optional<std::unordered_set<CameraHandle*>> SplitSet(const CameraHandle& source) const {
        base::MutexLocker lock(m_monitor->m_splitRecordMutex);
        auto entry = m_monitor->m_splitRecordMap.find(Key(source));
        if (entry == m_monitor->m_splitRecordMap.end()) {
            return std::nullopt;
        }
        return entry->second;
    }

    // Every split set: source address -> the addresses of the handles derived from it.
    std::vector<std::pair<const void*, std::vector<const void*>>> SplitSets() const {
        std::vector<std::pair<const void*, std::vector<const void*>>> sets;
        base::MutexLocker lock(m_monitor->m_splitRecordMutex);
        for (const auto& entry : m_monitor->m_splitRecordMap) {
            sets.emplace_back(entry.first,
                              std::vector<const void*>(entry.second.begin(), entry.second.end()));
        }
        return sets;
    }

    size_t SplitSetCount() const {
        base::MutexLocker lock(m_monitor->m_splitRecordMutex);
        return m_monitor->m_splitRecordMap.size();
    }

    std::optional<GrallocInfo> GrallocRecord(const IBufferHandle& handle) const {
        base::MutexLocker lock(m_monitor->m_grallocHandleMutex);
        auto entry = m_monitor->m_grallocHandleMap.find(const_cast<IBufferHandle*>(&handle));
        if (entry == m_monitor->m_grallocHandleMap.end()) {
            return std::nullopt;
        }
        return entry->second;
    }

    void SetGrallocCreateTime(const IBufferHandle& handle, time_t createTime) {
        base::MutexLocker lock(m_monitor->m_grallocHandleMutex);
        m_monitor->m_grallocHandleMap.at(const_cast<IBufferHandle*>(&handle)).createTime =
            createTime;
    }

    // Nothing in the library adds illegal-memory records; the dump prints whatever is there.
    void AddIllegalMemRecord(const std::string& text) {
        base::MutexLocker lock(m_monitor->m_illegalMemRecMutex);
        m_monitor->m_illegalMemRec.push_back(text);
    }

    bool Counting() const {
        base::MutexLocker lock(m_monitor->m_cameraHandleMutex);
        return m_monitor->m_isCountingMemory;
    }

    bool DebugLoopRunning() const {
        return m_monitor->m_checkMagicNumRunning.load(std::memory_order_acquire);
    }

    // Ends the debug loop and waits until its thread, and so everything it logs, is done.
    void EndDebugLoop() { m_monitor->EndDebugLoop(); }

    // Read only on the thread that made the last start request.
    uint32_t DebugLoopIntervalMs() const { return m_monitor->m_checkIntervalMs; }

    std::vector<std::string> TimeoutRecords() const {
        base::MutexLocker lock(m_monitor->m_timeoutRecMutex);
        return {m_monitor->m_timeoutRec.begin(), m_monitor->m_timeoutRec.end()};
    }

    void SetCounting(bool on) {
        base::MutexLocker lock(m_monitor->m_cameraHandleMutex);
        m_monitor->m_isCountingMemory = on;
    }

    std::optional<Info> CountRecord(const CameraHandle& handle) const {
        base::MutexLocker lock(m_monitor->m_cameraHandleMutex);
        auto entry = m_monitor->m_countMemoryMap.find(Key(handle));
        if (entry == m_monitor->m_countMemoryMap.end()) {
            return std::nullopt;
        }
        return entry->second;
    }

    // The refresh that AddMonitorApva runs, on its own.
    void UpdateCameraHandle(CameraHandle& handle) {
        base::MutexLocker lock(m_monitor->m_cameraHandleMutex);
        m_monitor->UpdateCameraHandle(handle);
    }

private:
    static CameraHandle* Key(const CameraHandle& handle) {
        return const_cast<CameraHandle*>(&handle);
    }

    std::shared_ptr<CameraHandleMonitor> m_monitor;
};

}  // namespace PelkCamera
