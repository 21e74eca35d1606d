#define LOG_TAG "CameraHandleMonitor"

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "CameraHandleMonitor.h"
#include "CameraLog.h"
#include "CameraMemoryMonitorText.h"
#include "MemoryPoolItem.h"
#include "Mutex.h"

namespace PelkCamera {

namespace {

using CameraHandleInfo = CameraHandleMonitor::CameraHandleInfo;
using GrallocHandleInfo = CameraHandleMonitor::GrallocHandleInfo;

// Allocations that only differ in their address print as one line of the allocated-buffer dump.
using AllocationKey = std::tuple<uint64_t, uint32_t, std::string, std::string>;
enum AllocationKeyField { kKeySize, kKeyFormat, kKeyRequestor, kKeySourceType };

AllocationKey AllocationKeyOf(const CameraHandleInfo& record) {
    return AllocationKey(record.size, record.format, record.requestor, record.sourceHandleType);
}

// Whole seconds from `from` to `to`; a clock set back gives 0 rather than a wrapped figure.
uint32_t SecondsBetween(time_t from, time_t to) {
    const double seconds = difftime(to, from);
    if (!(seconds > 0)) {
        return 0;
    }
    if (seconds >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(seconds);
}

}  // namespace

uint64_t CameraHandleMonitor::GetTotalAllocSize() {
    base::MutexLocker lock(m_cameraHandleMutex);
    return m_totalAllocSize;
}

void CameraHandleMonitor::GetHandleInfo(std::list<CameraMemoryItemInfo>& items) {
    items.clear();
    CameraMemoryItemInfo item{};
    base::MutexLocker lock(m_cameraHandleMutex);
    ForEachRecord([&](CameraHandle* /*key*/, const CameraHandleInfo& record) {
        ConvertHandleToItem(record, item);
        items.push_back(item);
    });
}

void CameraHandleMonitor::DumpMonitorLog() {
    DumpMemInfoLog();
    DumpCameraHndLog();
    DumpGrallocHndLog();
    DumpIllegalMemRec();
    DumpTimeOutRec();
}

void CameraHandleMonitor::DumpMemInfoLog() {
    base::MutexLocker lock(m_cameraHandleMutex);
    CB_LOGD("Start dump allocated buffers:");
    CB_LOGD("| count |     size     | fmt | requestor");
    for (const auto& group : GroupInfos(AllocationKeyOf)) {
        const AllocationKey& key = group.first;
        // Derived handles show memory their source already counts.
        if (std::get<kKeySourceType>(key) != SOURCE_TYPE_OWN) {
            continue;
        }
        CB_LOGD("| %5u |  %8zuKb  | %3u | %s", group.second,
                static_cast<size_t>(std::get<kKeySize>(key) >> kKbShift), std::get<kKeyFormat>(key),
                std::get<kKeyRequestor>(key).c_str());
    }
    CB_LOGD("Total allocated (estimate): %luKb",
            static_cast<unsigned long>(m_totalAllocSize >> kKbShift));
}

void CameraHandleMonitor::DumpCameraHndLog() {
    base::MutexLocker lock(m_cameraHandleMutex);
    CB_LOGD("Start dump Camera handle:");
    CB_LOGD(
        "|     size     |leak|exitTime|elapsedAllocFd|elapsedMapApva|elapsedMapIova| "
        "sourceHandleType |   handle   |requestor");
    const time_t now = time(nullptr);
    ForEachRecord(
        [now](CameraHandle* /*key*/, CameraHandleInfo& record) { record.dumpTime = now; });
    int count = 0;
    const char* method = __func__;
    ForEachRecord([&count, method](CameraHandle* key, const CameraHandleInfo& record) {
        CB_LOG_AS(LOG_PRIO_DEBUG, method,
                  "|  %8uKb  |  %u | %5us |  %8uus  |  %8uus  |  %8uus  | %-16s |%12p|%s",
                  static_cast<uint32_t>(record.size >> kKbShift), record.leak ? 1U : 0U,
                  SecondsBetween(record.createTime, record.dumpTime), record.elapsedAllocFd,
                  record.elapsedMapApva, record.elapsedMapIova, record.sourceHandleType.c_str(),
                  static_cast<const void*>(key), record.requestor.c_str());
        ++count;
    });
    CB_LOGD("Total used cameraHnd num: %d", count);
}

void CameraHandleMonitor::DumpGrallocHndLog() {
    base::MutexLocker lock(m_grallocHandleMutex);
    CB_LOGD("Start dump Gralloc handle:");
    CB_LOGD("    handle    | sourceHandle | exitTime | sourceHandleType | requestor");
    for (const auto& entry : m_grallocHandleMap) {
        // The stamp goes on a copy: the registry's gralloc records stay as registered.
        GrallocHandleInfo record = entry.second;
        record.dumpTime = time(nullptr);
        CB_LOGD(" %10p | %10p | %7us | %-16s | %s", static_cast<const void*>(entry.first),
                static_cast<const void*>(record.sourceHandle),
                SecondsBetween(record.createTime, record.dumpTime), record.sourceHandleType.c_str(),
                record.requestor.c_str());
    }
    CB_LOGD("Total used grallocHnd num: %d", static_cast<int>(m_grallocHandleMap.size()));
}

void CameraHandleMonitor::DumpIllegalMemRec() {
    base::MutexLocker lock(m_illegalMemRecMutex);
    CB_LOGD("Start Dump Illegal Memory Record:");
    for (const std::string& entry : m_illegalMemRec) {
        CB_LOGW("%s", entry.c_str());
    }
    CB_LOGD("Illegal Memory Record Count: %u", static_cast<unsigned>(m_illegalMemRec.size()));
}

void CameraHandleMonitor::DumpTimeOutRec() {
    base::MutexLocker lock(m_timeoutRecMutex);
    CB_LOGD("Start Dump Kernel TIMEOUT Record:");
    for (const std::string& entry : m_timeoutRec) {
        CB_LOGW("%s", entry.c_str());
    }
    CB_LOGD("Kernel Timeout Record Count: %u", static_cast<unsigned>(m_timeoutRec.size()));
}

void CameraHandleMonitor::StartCountMemory() {
    if (!DebugSwitchOn()) {
        return;
    }
    base::MutexLocker lock(m_cameraHandleMutex);
    CB_LOGD("enter");
    m_isCountingMemory = true;
    m_countMemoryMap.clear();
}

void CameraHandleMonitor::StopCountMemory() {
    if (!DebugSwitchOn()) {
        return;
    }
    base::MutexLocker lock(m_cameraHandleMutex);
    CB_LOGD("enter");
    // The table stays, so the finished window can still be printed.
    m_isCountingMemory = false;
}

void CameraHandleMonitor::PrintCountMemory() {
    if (!DebugSwitchOn()) {
        return;
    }
    base::MutexLocker lock(m_cameraHandleMutex);
    uint64_t total = 0;
    for (const auto& entry : m_countMemoryMap) {
        const uint64_t size = entry.second.size;
        total = size > std::numeric_limits<uint64_t>::max() - total
                    ? std::numeric_limits<uint64_t>::max()
                    : total + size;
    }
    CB_LOGD("memSize[%zu]Kb", static_cast<size_t>(total >> kKbShift));
}

}  // namespace PelkCamera
