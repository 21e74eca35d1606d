#define LOG_TAG "CameraHandleMonitor"

#include <array>
#include <cstdint>
#include <ctime>
#include <limits>
#include <list>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "CameraHandleMonitor.h"
#include "CameraLog.h"
#include "CameraMemoryMonitorText.h"
#include "MemoryPoolItem.h"
#include "Mutex.h"
#include "NoThrowShared.h"

namespace PelkCamera {

namespace {

using CameraHandleInfo = CameraHandleMonitor::CameraHandleInfo;
using GrallocHandleInfo = CameraHandleMonitor::GrallocHandleInfo;

// Whether the log keeps a line of `prio` from this file. Asked with the default the log's own
// write path uses, so a dump is skipped exactly when every one of its writes would be dropped.
bool Shown(int prio) {
    return __android_log_is_loggable(prio, LOG_TAG, ANDROID_LOG_VERBOSE) != 0;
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

// The record's origin as one of the shared texts, so a row carries no copy of it. Compared as
// views, whose lengths settle most comparisons: this runs at every update of a record.
const char* SourceTypeText(const std::string& sourceHandleType) {
    for (const char* text :
         {CameraHandleMonitor::SOURCE_TYPE_OWN, CameraHandleMonitor::SOURCE_TYPE_CLONE_CAMERA,
          CameraHandleMonitor::SOURCE_TYPE_CLONE_IMAGE}) {
        if (std::string_view(sourceHandleType) == std::string_view(text)) {
            return text;
        }
    }
    return "";
}

}  // namespace

// Allocations that only differ in their address print as one line of the allocated-buffer dump.
using AllocationKey = std::tuple<uint64_t, uint32_t, std::string, std::string>;
enum AllocationKeyField { kKeySize, kKeyFormat, kKeyRequestor, kKeySourceType };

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

void CameraHandleMonitor::FillRow(CameraHandle* key, const CameraHandleInfo& record, DumpRow& row) {
    row.used = true;
    row.key = key;
    row.size = record.size;
    row.createTime = record.createTime;
    row.format = record.format;
    row.elapsedAllocFd = record.elapsedAllocFd;
    row.elapsedMapApva = record.elapsedMapApva;
    row.elapsedMapIova = record.elapsedMapIova;
    row.leak = record.leak;
    row.sourceType = SourceTypeText(record.sourceHandleType);
    // A record's requestor seldom changes between its updates: compared, it is copied only when
    // it did (or when the slot held another record's row).
    if (row.requestor != record.requestor) {
        row.requestor = record.requestor;
    }
}

CameraHandleMonitor::DumpRow* CameraHandleMonitor::WritableRow(uint32_t slot) {
    std::shared_ptr<DumpPage>& page = m_dumpPages[slot / kDumpPageRows];
    // Owned by a dump as well: the dump keeps the page as it was, the registry goes on with a
    // copy. Dumps give their pages back under the registry lock, so the count is exact here.
    if (page.use_count() > 1) {
        std::shared_ptr<DumpPage> copy = MakeSharedNoThrow<DumpPage>(*page);
        if (!copy) {
            return nullptr;
        }
        page = std::move(copy);
    }
    return &page->rows[slot % kDumpPageRows];
}

void CameraHandleMonitor::AbandonDumpRows() {
    CB_LOGE("no memory for the dump rows of %zu pages; dumps walk the registry from now on",
            m_dumpPages.size());
    m_dumpRowsKept = false;
    m_dumpPages.clear();
    m_freeDumpSlots.clear();
    for (auto& stale : m_staleRows) {
        stale.second->staleEntry = kNotStale;
    }
    m_staleRows.clear();
}

void CameraHandleMonitor::MirrorRecord(CameraHandle* key, CameraHandleInfo& record) {
    if (!m_dumpRowsKept || record.staleEntry != kNotStale) {
        return;
    }
    // Written now when the list is full, so the next dump never writes more than its bound.
    if (m_staleRows.size() == kStaleRowsBound) {
        WriteStaleRows();
        if (!m_dumpRowsKept) {
            return;
        }
    }
    record.staleEntry = static_cast<uint32_t>(m_staleRows.size());
    m_staleRows.emplace_back(key, &record);  // within the reserved room: no allocation
}

void CameraHandleMonitor::WriteStaleRows() {
    // Taken off the list first: a write that runs out of memory gives the rows up, list and all.
    std::array<std::pair<CameraHandle*, CameraHandleInfo*>, kStaleRowsBound> stale;
    const size_t count = m_staleRows.size();
    for (size_t i = 0; i < count; ++i) {
        stale[i] = m_staleRows[i];
        stale[i].second->staleEntry = kNotStale;
    }
    m_staleRows.clear();
    for (size_t i = 0; i < count && m_dumpRowsKept; ++i) {
        WriteRow(stale[i].first, *stale[i].second);
    }
}

bool CameraHandleMonitor::AddDumpPage() {
    std::shared_ptr<DumpPage> page = MakeSharedNoThrow<DumpPage>();
    if (!page) {
        return false;
    }
    const auto first = static_cast<uint32_t>(m_dumpPages.size() * kDumpPageRows);
    try {
        // A row is freed on the way out of a handle's destructor, where nothing may throw.
        m_freeDumpSlots.reserve(first + kDumpPageRows);
        m_dumpPages.push_back(std::move(page));
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Taken from the back: the page's first slot first.
    for (uint32_t slot = first + kDumpPageRows; slot-- > first;) {
        m_freeDumpSlots.push_back(slot);
    }
    return true;
}

void CameraHandleMonitor::WriteRow(CameraHandle* key, CameraHandleInfo& record) {
    if (record.dumpSlot == kNoDumpSlot) {
        if (m_freeDumpSlots.empty() && !AddDumpPage()) {
            AbandonDumpRows();
            return;
        }
        record.dumpSlot = m_freeDumpSlots.back();
        m_freeDumpSlots.pop_back();
    }
    DumpRow* row = WritableRow(record.dumpSlot);
    if (row == nullptr) {
        AbandonDumpRows();
        return;
    }
    try {
        FillRow(key, record, *row);  // a long requestor is copied into the row's own string
    } catch (const std::bad_alloc&) {
        AbandonDumpRows();
    }
}

void CameraHandleMonitor::UnlistStale(CameraHandleInfo& record) {
    if (record.staleEntry == kNotStale) {
        return;
    }
    // The last entry takes the freed place.
    const uint32_t entry = record.staleEntry;
    m_staleRows[entry] = m_staleRows.back();
    m_staleRows[entry].second->staleEntry = entry;
    m_staleRows.pop_back();
    record.staleEntry = kNotStale;
}

void CameraHandleMonitor::DropMirroredRecord(CameraHandleInfo& record) {
    UnlistStale(record);
    if (!m_dumpRowsKept || record.dumpSlot == kNoDumpSlot) {
        return;
    }
    DumpRow* row = WritableRow(record.dumpSlot);
    if (row == nullptr) {
        AbandonDumpRows();
        return;
    }
    row->used = false;
    m_freeDumpSlots.push_back(record.dumpSlot);
    record.dumpSlot = kNoDumpSlot;
}

void CameraHandleMonitor::WalkRegistry(RegistrySnapshot& snapshot) {
    ForEachRecord([&snapshot](CameraHandle* key, const CameraHandleInfo& record) {
        snapshot.walked.emplace_back();
        FillRow(key, record, snapshot.walked.back());
    });
}

void CameraHandleMonitor::WithRegistrySnapshot(
    bool stamp, const std::function<void(const RegistrySnapshot&)>& use) {
    RegistrySnapshot snapshot;
    snapshot.dumpTime = time(nullptr);
    {
        base::MutexLocker lock(m_cameraHandleMutex);
        snapshot.totalAllocSize = m_totalAllocSize;
        if (stamp) {
            ++m_dumpCount;
            m_lastDumpTime = snapshot.dumpTime;
        }
        if (m_dumpRowsKept) {
            WriteStaleRows();
        }
        if (m_dumpRowsKept) {
            snapshot.pages.assign(m_dumpPages.begin(), m_dumpPages.end());
        } else {
            WalkRegistry(snapshot);
        }
    }
    use(snapshot);
    // Pages the registry has replaced meanwhile are this dump's alone: freed after the lock.
    std::vector<std::shared_ptr<const DumpPage>> replaced;
    base::MutexLocker lock(m_cameraHandleMutex);
    for (std::shared_ptr<const DumpPage>& page : snapshot.pages) {
        if (page.use_count() == 1) {
            replaced.push_back(std::move(page));
        } else {
            page.reset();
        }
    }
}

void CameraHandleMonitor::DumpMonitorLog() {
    // Both registry dumps print one copy: one short hold of the registry lock for the two.
    if (Shown(LOG_PRIO_DEBUG)) {
        WithRegistrySnapshot(true, [](const RegistrySnapshot& snapshot) {
            DumpMemInfoLog(snapshot);
            DumpCameraHndLog(snapshot);
        });
    }
    DumpGrallocHndLog();
    DumpIllegalMemRec();
    DumpTimeOutRec();
}

void CameraHandleMonitor::DumpMemInfoLog() {
    if (Shown(LOG_PRIO_DEBUG)) {
        WithRegistrySnapshot(false,
                             [](const RegistrySnapshot& snapshot) { DumpMemInfoLog(snapshot); });
    }
}

void CameraHandleMonitor::DumpMemInfoLog(const RegistrySnapshot& snapshot) {
    CB_LOGD("Start dump allocated buffers:");
    CB_LOGD("| count |     size     | fmt | requestor");
    const auto groups = GroupInfos(snapshot, [](const DumpRow& row) {
        return AllocationKey(row.size, row.format, row.requestor, row.sourceType);
    });
    for (const auto& group : groups) {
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
            static_cast<unsigned long>(snapshot.totalAllocSize >> kKbShift));
}

void CameraHandleMonitor::DumpCameraHndLog() {
    if (Shown(LOG_PRIO_DEBUG)) {
        WithRegistrySnapshot(true,
                             [](const RegistrySnapshot& snapshot) { DumpCameraHndLog(snapshot); });
    }
}

void CameraHandleMonitor::DumpCameraHndLog(const RegistrySnapshot& snapshot) {
    CB_LOGD("Start dump Camera handle:");
    CB_LOGD(
        "|     size     |leak|exitTime|elapsedAllocFd|elapsedMapApva|elapsedMapIova| "
        "sourceHandleType |   handle   |requestor");
    int count = 0;
    const char* method = __func__;
    snapshot.ForEachRow([&](const DumpRow& row) {
        ++count;
        CB_LOG_AS(LOG_PRIO_DEBUG, method,
                  "|  %8uKb  |  %u | %5us |  %8uus  |  %8uus  |  %8uus  | %-16s |%12p|%s",
                  static_cast<uint32_t>(row.size >> kKbShift), row.leak ? 1U : 0U,
                  SecondsBetween(row.createTime, snapshot.dumpTime), row.elapsedAllocFd,
                  row.elapsedMapApva, row.elapsedMapIova, row.sourceType,
                  static_cast<const void*>(row.key), row.requestor.c_str());
    });
    CB_LOGD("Total used cameraHnd num: %d", count);
}

void CameraHandleMonitor::DumpGrallocHndLog() {
    if (!Shown(LOG_PRIO_DEBUG)) {
        return;
    }
    // Copies: the registry's gralloc records stay as registered, without a stamp.
    std::vector<std::pair<IBufferHandle*, GrallocHandleInfo>> records;
    {
        base::MutexLocker lock(m_grallocHandleMutex);
        records.assign(m_grallocHandleMap.begin(), m_grallocHandleMap.end());
    }
    CB_LOGD("Start dump Gralloc handle:");
    CB_LOGD("    handle    | sourceHandle | exitTime | sourceHandleType | requestor");
    for (auto& entry : records) {
        GrallocHandleInfo& record = entry.second;
        record.dumpTime = time(nullptr);
        CB_LOGD(" %10p | %10p | %7us | %-16s | %s", static_cast<const void*>(entry.first),
                static_cast<const void*>(record.sourceHandle),
                SecondsBetween(record.createTime, record.dumpTime), record.sourceHandleType.c_str(),
                record.requestor.c_str());
    }
    CB_LOGD("Total used grallocHnd num: %d", static_cast<int>(records.size()));
}

void CameraHandleMonitor::DumpIllegalMemRec() {
    if (!Shown(LOG_PRIO_DEBUG) && !Shown(LOG_PRIO_WARN)) {
        return;
    }
    std::vector<std::string> entries;
    {
        base::MutexLocker lock(m_illegalMemRecMutex);
        entries.assign(m_illegalMemRec.begin(), m_illegalMemRec.end());
    }
    CB_LOGD("Start Dump Illegal Memory Record:");
    for (const std::string& entry : entries) {
        CB_LOGW("%s", entry.c_str());
    }
    CB_LOGD("Illegal Memory Record Count: %u", static_cast<unsigned>(entries.size()));
}

void CameraHandleMonitor::DumpTimeOutRec() {
    if (!Shown(LOG_PRIO_DEBUG) && !Shown(LOG_PRIO_WARN)) {
        return;
    }
    std::vector<std::string> entries;
    {
        base::MutexLocker lock(m_timeoutRecMutex);
        entries.assign(m_timeoutRec.begin(), m_timeoutRec.end());
    }
    CB_LOGD("Start Dump Kernel TIMEOUT Record:");
    for (const std::string& entry : entries) {
        CB_LOGW("%s", entry.c_str());
    }
    CB_LOGD("Kernel Timeout Record Count: %u", static_cast<unsigned>(entries.size()));
}

void CameraHandleMonitor::StartCountMemory() {
    if (!DebugSwitchOn()) {
        return;
    }
    CB_LOGD("enter");
    base::MutexLocker lock(m_cameraHandleMutex);
    m_isCountingMemory = true;
    m_countMemoryMap.clear();
}

void CameraHandleMonitor::StopCountMemory() {
    if (!DebugSwitchOn()) {
        return;
    }
    CB_LOGD("enter");
    base::MutexLocker lock(m_cameraHandleMutex);
    // The table stays, so the finished window can still be printed.
    m_isCountingMemory = false;
}

void CameraHandleMonitor::PrintCountMemory() {
    if (!DebugSwitchOn() || !Shown(LOG_PRIO_DEBUG)) {
        return;
    }
    uint64_t total = 0;
    {
        base::MutexLocker lock(m_cameraHandleMutex);
        for (const auto& entry : m_countMemoryMap) {
            const uint64_t size = entry.second.size;
            total = size > std::numeric_limits<uint64_t>::max() - total
                        ? std::numeric_limits<uint64_t>::max()
                        : total + size;
        }
    }
    CB_LOGD("memSize[%zu]Kb", static_cast<size_t>(total >> kKbShift));
}

}  // namespace PelkCamera
