// The memory monitor's snapshots: the peak taken when the HAL reports one, and the present state;
// each pool grouped by user once when it is taken, and the caller's record filled from them.

#define LOG_TAG "CameraMemoryMonitor"

#include "CameraMemoryMonitorSnapshot.h"

#include <securec.h>

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "CameraHandleMonitor.h"
#include "CameraLog.h"
#include "CameraMemoryMonitor.h"
#include "CameraMemoryMonitorText.h"
#include "Mutex.h"
#include "NoThrowShared.h"

namespace PelkCamera {

namespace {

constexpr const char* kInfoId = "qCaMmEm";
constexpr size_t kUserNameBytes = sizeof(_camera_memory_user_info::userName);

constexpr const char* kInfoIdCall =
    "snprintf_s(info.infoID, sizeof(info.infoID), sizeof(info.infoID) - 1, \"%s\", kInfoId)";
constexpr const char* kUserNameCall =
    "snprintf_s(user.userName, sizeof(user.userName), sizeof(user.userName) - 1, \"%s\", "
    "item.userName.c_str())";
// The method that has always grouped a pool: its name stays on the lines about a pool's records.
constexpr const char* kGroupingMethod = "FillMemoryPoolInfo";

// The name a user record stores: the text up to its first NUL, at most 63 characters.
std::string StoredUserName(const std::string& name) {
    std::string stored(name.c_str());
    if (stored.size() >= kUserNameBytes) {
        stored.resize(kUserNameBytes - 1);
    }
    return stored;
}

_camera_memory_item_info ItemRecord(const CameraMemoryItemInfo& item) {
    _camera_memory_item_info record{};
    record.width = item.width;
    record.height = item.height;
    record.size = item.size;
    record.allocElapsed = item.allocElapsed;
    record.cameraState = static_cast<uint8_t>(item.cameraState);
    record.useFreq = item.useFreq;
    record.beingUsed = item.beingUsed ? 1 : 0;
    return record;
}

// Largest item first; equal sizes keep their list order.
void SortItemsLargestFirst(GroupedUser& user) {
    std::vector<size_t> order(user.items.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&user](size_t a, size_t b) {
        return user.items[a].size > user.items[b].size;
    });
    std::vector<_camera_memory_item_info> items;
    std::vector<uint64_t> allocTimes;
    items.reserve(order.size());
    allocTimes.reserve(order.size());
    for (size_t index : order) {
        items.push_back(user.items[index]);
        allocTimes.push_back(user.allocTimes[index]);
    }
    user.items = std::move(items);
    user.allocTimes = std::move(allocTimes);
}

// The figures a record is filled from besides its pools.
struct SnapshotFigures {
    uint32_t maxUsableSize = 0;  // KB, like the two sizes after it
    uint32_t usedTotalSize = 0;
    uint32_t usedIonSize = 0;
    uint64_t peakTime = 0;
    uint32_t captureGoingCount = 0;
    uint32_t sysFreeMem = 0;
    uint64_t qivBytes = 0;
    uint64_t halBytes = 0;
    CameraRelatedProcMemInfo processes[RELATED_PROCESS_COUNT] = {};
};

SnapshotFigures FiguresOf(const CameraMemoryInfo& peak) {
    SnapshotFigures figures;
    figures.maxUsableSize = peak.maxUsableSize;
    figures.usedTotalSize = peak.usedTotalSize;
    figures.usedIonSize = peak.usedIonSize;
    figures.peakTime = peak.peakTime;
    figures.captureGoingCount = peak.captureGoingCount;
    figures.sysFreeMem = peak.sysFreeMem;
    figures.qivBytes = peak.memoryPoolQivSize;
    figures.halBytes = peak.memoryPoolHalSize;
    std::copy(std::begin(peak.camRelatedProcMemInfo), std::end(peak.camRelatedProcMemInfo),
              std::begin(figures.processes));
    return figures;
}

}  // namespace

PoolGroups GroupPoolItems(const std::list<CameraMemoryItemInfo>& items) {
    PoolGroups groups;
    // Both maps answer a user's index: by the name an item carries (so each distinct name is
    // shortened and cut once) and by the name its record stores (which is what tells users apart).
    std::unordered_map<std::string, size_t> userOfName;
    std::unordered_map<std::string, size_t> userOfStored;
    for (const CameraMemoryItemInfo& item : items) {
        auto known = userOfName.find(item.userName);
        if (known == userOfName.end()) {
            std::string name = item.userName;
            AbbreviateString(name);
            auto stored = userOfStored.emplace(StoredUserName(name), groups.users.size());
            if (stored.second) {
                GroupedUser fresh;
                fresh.name = std::move(name);
                groups.users.push_back(std::move(fresh));
            }
            known = userOfName.emplace(item.userName, stored.first->second).first;
        }
        GroupedUser& user = groups.users[known->second];
        if (__builtin_add_overflow(user.userSize, item.size, &user.userSize)) {
            CB_LOG_AS(LOG_PRIO_ERROR, kGroupingMethod,
                      "size of user %s passes 64 bits with item size %lu",
                      StoredUserName(user.name).c_str(), static_cast<unsigned long>(item.size));
        }
        user.items.push_back(ItemRecord(item));
        user.allocTimes.push_back(item.allocTime);
    }
    std::stable_sort(
        groups.users.begin(), groups.users.end(),
        [](const GroupedUser& a, const GroupedUser& b) { return a.userSize > b.userSize; });
    for (GroupedUser& user : groups.users) {
        SortItemsLargestFirst(user);
    }
    return groups;
}

void FillPoolInfo(_camera_memory_pool_info& info, const PoolGroups& groups, uint64_t nowUs) {
    info.poolUserCount = static_cast<uint32_t>(groups.users.size());
    info.userInfos.resize(groups.users.size());
    for (size_t index = 0; index < groups.users.size(); ++index) {
        const GroupedUser& grouped = groups.users[index];
        _camera_memory_user_info& user = info.userInfos[index];
        std::fill(std::begin(user.userName), std::end(user.userName), '\0');
        if (snprintf_s(user.userName, sizeof(user.userName), sizeof(user.userName) - 1, "%s",
                       grouped.name.c_str()) < 0) {
            CB_LOG_AS(LOG_PRIO_ERROR, kGroupingMethod, "%s failed", kUserNameCall);
        }
        user.userSize = grouped.userSize;
        user.memoryCnt = static_cast<uint32_t>(grouped.items.size());
        user.itemInfos = grouped.items;
        for (size_t item = 0; item < user.itemInfos.size(); ++item) {
            const uint64_t start = grouped.allocTimes[item];
            user.itemInfos[item].existTime = nowUs > start ? nowUs - start : 0;
        }
    }
}

std::shared_ptr<const CameraMemoryMonitor::SnapshotGroups> CameraMemoryMonitor::GroupSnapshot(
    const std::list<CameraMemoryItemInfo>& qiv, const std::list<CameraMemoryItemInfo>& hal) {
    std::shared_ptr<SnapshotGroups> groups = MakeSharedNoThrow<SnapshotGroups>();
    if (!groups) {
        CB_LOGE("no memory to group %zu own and %zu HAL items: the record shows no users",
                qiv.size(), hal.size());
        return nullptr;
    }
    groups->qiv = GroupPoolItems(qiv);
    groups->hal = GroupPoolItems(hal);
    return groups;
}

void CameraMemoryMonitor::SetCameraMemoryInfoPeak(CameraMemoryProcessInfo info,
                                                  uint32_t captureGoingCount, uint32_t auxCount) {
    base::MutexLocker lock(m_peakMutex);
    CameraMemoryInfo& peak = m_memoryInfoPeak;
    peak.maxUsableSize = info.maxUsableSize;
    peak.usedTotalSize = info.usedTotalSize;
    peak.usedIonSize = info.usedIonSize;
    peak.captureGoingCount = captureGoingCount;
    peak.auxCount = auxCount;
    peak.peakTime = MemoryMonitorNowUs();
    // Peaks recur for as long as the camera runs: the file stays open for them.
    peak.sysFreeMem = ReadMeminfoFigures(MeminfoReading::kRecurring).AvailableMb();
    if (std::shared_ptr<CameraHandleMonitor> registry = CameraHandleMonitor::Instance()) {
        peak.memoryPoolQivSize = registry->GetTotalAllocSize();
        registry->GetHandleInfo(peak.memoryPoolQiv);
    } else {
        // Only while the process exits: the registry has gone, and so has every own buffer.
        peak.memoryPoolQivSize = 0;
        peak.memoryPoolQiv.clear();
    }
    peak.memoryPoolHal.clear();
    {
        base::MutexLocker poolLock(m_poolMutex);
        peak.memoryPoolHalSize = m_memoryPoolHalSize.load();
        peak.memoryPoolHal = m_memoryPoolHal;
    }
    if (peak.usedTotalSize > peak.maxUsableSize) {
        CB_LOGI("GetCameraRelatedProcMemInfo when exceed threshold");
        GetCameraRelatedProcMemInfo(peak.camRelatedProcMemInfo);
    }
    // Every block of this peak shows these users: they are grouped and named once, here.
    m_peakGroups = GroupSnapshot(peak.memoryPoolQiv, peak.memoryPoolHal);
}

void CameraMemoryMonitor::GetCameraMemoryInfo(_camera_memory_info& info, bool fromPeak) {
    SnapshotFigures figures;
    std::shared_ptr<const SnapshotGroups> groups;
    if (fromPeak) {
        base::MutexLocker lock(m_peakMutex);
        figures = FiguresOf(m_memoryInfoPeak);
        groups = m_peakGroups;
    } else {
        // The present state has no figures of its own: only the pools, and the HAL pool's size.
        std::list<CameraMemoryItemInfo> qiv;
        std::list<CameraMemoryItemInfo> hal;
        if (std::shared_ptr<CameraHandleMonitor> registry = CameraHandleMonitor::Instance()) {
            registry->GetHandleInfo(qiv);
        }
        {
            base::MutexLocker lock(m_poolMutex);
            figures.halBytes = m_memoryPoolHalSize.load();
            hal = m_memoryPoolHal;
        }
        groups = GroupSnapshot(qiv, hal);
    }
    if (snprintf_s(info.infoID, sizeof(info.infoID), sizeof(info.infoID) - 1, "%s", kInfoId) < 0) {
        CB_LOGE("%s failed", kInfoIdCall);
    }
    info.structSize = 0;
    info.maxUsableSize = figures.maxUsableSize >> kKbShift;
    info.usedTotalSizePeak = figures.usedTotalSize >> kKbShift;
    info.usedIonSizePeak = figures.usedIonSize >> kKbShift;
    info.captureGoingCount = figures.captureGoingCount;
    info.sysFreeMem = figures.sysFreeMem;
    info.scene = Scene();
    info.memoryPeakTime = figures.peakTime;
    // One reading for the whole record: every item's existTime runs to the same moment.
    const uint64_t now = MemoryMonitorNowUs();
    info.exifTime = now;
    const PoolGroups none;
    info.memoryPoolQivInfo.poolSize = figures.qivBytes >> kMbShift;
    FillPoolInfo(info.memoryPoolQivInfo, groups ? groups->qiv : none, now);
    info.memoryPoolHalInfo.poolSize = figures.halBytes >> kMbShift;
    FillPoolInfo(info.memoryPoolHalInfo, groups ? groups->hal : none, now);
    std::copy(std::begin(figures.processes), std::end(figures.processes),
              std::begin(info.camRelatedProcMemInfo));
}

}  // namespace PelkCamera
