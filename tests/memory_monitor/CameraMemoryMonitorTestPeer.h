#pragma once

// Reads the memory monitor's members for tests, each under the mutex that guards it, and makes
// monitors of its own besides the singleton.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CameraMemoryMonitor.h"
#include "Mutex.h"

namespace PelkCamera {

class CameraMemoryMonitorTestPeer {
public:
    using Item = CameraMemoryItemInfo;

    explicit CameraMemoryMonitorTestPeer(std::shared_ptr<CameraMemoryMonitor> monitor)
        : m_monitor(std::move(monitor)) {}

    // A monitor constructed afresh, so a test can watch construction more than once. It reads
    // the singleton's meminfo file.
    static std::shared_ptr<CameraMemoryMonitor> MakeMonitor() {
        return std::make_shared<CameraMemoryMonitor>(
            CameraMemoryMonitor::ConstructionKey(), CameraMemoryMonitor::Instance()->MeminfoPath());
    }

    // Points the monitor's readers at another meminfo file from now on.
    void SetMeminfoPath(std::string path) {
        base::MutexLocker lock(m_monitor->m_meminfoPathMutex);
        m_monitor->m_meminfoPath = std::move(path);
    }

    int32_t TotalMemoryGb() const { return m_monitor->m_totalMemoryGb; }
    bool HasEventClient() const { return m_monitor->m_eventClient != nullptr; }

    std::list<Item> HalPool() const {
        base::MutexLocker lock(m_monitor->m_poolMutex);
        return m_monitor->m_memoryPoolHal;
    }
    // The pool's items by name, each name's oldest first, as the name index finds them.
    std::map<std::string, std::vector<Item>> HalItemsByName() const {
        base::MutexLocker lock(m_monitor->m_poolMutex);
        std::map<std::string, std::vector<Item>> named;
        for (const auto& entry : m_monitor->m_halItemsByName) {
            std::vector<Item>& items = named[entry.first];  // a name left without items shows
            for (const auto& item : entry.second) {
                items.push_back(*item);
            }
        }
        return named;
    }
    std::list<Item> HalSlowAllocs() const {
        base::MutexLocker lock(m_monitor->m_poolMutex);
        return m_monitor->m_halSlowAllocs;
    }
    std::list<Item> QivSlowAllocs() const {
        base::MutexLocker lock(m_monitor->m_poolMutex);
        return m_monitor->m_qivSlowAllocs;
    }

    uint32_t CameraState() const { return m_monitor->m_cameraState.load(); }
    uint32_t QivState() const { return m_monitor->m_cameraQivState.load(); }
    uint64_t CameraStateTime() const {
        base::MutexLocker lock(m_monitor->m_stateMutex);
        return m_monitor->m_cameraStateTime;
    }
    uint64_t QivStateTime() const {
        base::MutexLocker lock(m_monitor->m_stateMutex);
        return m_monitor->m_cameraQivStateTime;
    }

    std::string PackageName() const { return m_monitor->PackageName(); }
    uint32_t Scene() const { return m_monitor->Scene(); }
    int32_t RelatedPid(uint32_t index) const { return m_monitor->m_relatedPid[index].load(); }

    CameraMemoryInfo Peak() const {
        base::MutexLocker lock(m_monitor->m_peakMutex);
        return m_monitor->m_memoryInfoPeak;
    }

    std::vector<pelk::telvoMemoryAllocTimeout> AllocEvents() const {
        base::MutexLocker lock(m_monitor->m_eventMutex);
        return {m_monitor->m_allocEvents.begin(), m_monitor->m_allocEvents.end()};
    }
    std::vector<pelk::telvoMemoryExceedThreshold> ExceedEvents() const {
        base::MutexLocker lock(m_monitor->m_eventMutex);
        return {m_monitor->m_exceedEvents.begin(), m_monitor->m_exceedEvents.end()};
    }
    std::map<int32_t, CameraMemoryCheck> CheckMap() const {
        base::MutexLocker lock(m_monitor->m_eventMutex);
        return m_monitor->m_memoryCheckMap;
    }
    std::vector<ExifRecord> ExifRecords() const {
        base::MutexLocker lock(m_monitor->m_exifMutex);
        return {m_monitor->m_exifRecords.begin(), m_monitor->m_exifRecords.end()};
    }

private:
    std::shared_ptr<CameraMemoryMonitor> m_monitor;
};

}  // namespace PelkCamera
