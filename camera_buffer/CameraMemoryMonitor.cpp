// The memory monitor itself (singleton, construction, clock) and its pools: the HAL's items and
// the slow allocations of both pools.

#define LOG_TAG "CameraMemoryMonitor"

#include "CameraMemoryMonitor.h"

#include <securec.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <new>
#include <utility>

#include "CameraLog.h"
#include "CameraMemoryMonitorSettings.h"
#include "MemoryPoolItem.h"
#include "NoThrowShared.h"
#include "ReplaceableClock.h"
#include "SingletonSlot.h"

namespace PelkCamera {

namespace {

// What each system fault event releases (see HandleDfxEvent).
struct TriggerEntry {
    int32_t trigEventId;
    CameraMemoryCheck check;
};
constexpr TriggerEntry kTriggerTable[] = {
    {918009009, {2, 0x3}},
    {918009006, {3, 0x3C}},
    {918000040, {3, 0x28}},
};

// Sampling bounds, the first row whose states match wins: a capture of either state, then a
// busy camera state, then anything else. States are single bits, so a row lists them as a mask.
struct SampleBound {
    uint32_t cameraStates;
    uint32_t qivStates;
    uint32_t thresholdUs;
};
constexpr SampleBound kSampleBounds[] = {
    {CAMERA_STATE_CAPTURE | CAMERA_STATE_RECORD_CAPTURE,
     CAMERA_STATE_CAPTURE | CAMERA_STATE_RECORD_CAPTURE, CameraMemoryMonitor::CAPTURE_SAMPLE_US},
    {CAMERA_STATE_CONFIG | CAMERA_STATE_PREVIEW | CAMERA_STATE_RECORD, 0,
     CameraMemoryMonitor::BUSY_SAMPLE_US},
};

// Whether `state` is exactly one of the single-bit states in `mask`.
bool IsOneOf(uint32_t state, uint32_t mask) {
    return state != 0 && (state & (state - 1)) == 0 && (state & mask) != 0;
}

base::ReplaceableClock g_clock;

SingletonSlot<CameraMemoryMonitor> g_instance;

// KB to GiB, rounded up, in single precision as the figure has always been computed.
int32_t RoundUpGb(int32_t totalKb) {
    return static_cast<int32_t>(std::ceil(static_cast<float>(totalKb) * 0x1p-20f));
}

}  // namespace

uint64_t MemoryMonitorNowUs() {
    const std::chrono::system_clock::time_point now = g_clock.Now();
    const int64_t us =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    return us > 0 ? static_cast<uint64_t>(us) : 0;
}

void CameraMemoryMonitor::SetClockForTesting(Clock clock) {
    g_clock.Replace(std::move(clock));
}

std::shared_ptr<CameraMemoryMonitor> CameraMemoryMonitor::Make() {
    return MakeSharedNoThrow<CameraMemoryMonitor>(ConstructionKey(), MeminfoPathSetting());
}

std::shared_ptr<CameraMemoryMonitor> CameraMemoryMonitor::Instance() {
    return g_instance.GetOrCreate(&CameraMemoryMonitor::Make);
}

bool CameraMemoryMonitor::WithInstance(base::FunctionRef<void(CameraMemoryMonitor&)> use) {
    return g_instance.WithInstance(&CameraMemoryMonitor::Make, use);
}

std::shared_ptr<CameraMemoryMonitor> CameraMemoryMonitor::Existing() {
    return g_instance.Peek();
}

// No other thread can see the monitor before its constructor returns, so the constructor takes
// none of its locks. It runs while the registry holds its own lock (the first allocation makes
// the monitor); taking the peak lock here would nest it inside the registry lock, against the
// order SetCameraMemoryInfoPeak takes them in.
CameraMemoryMonitor::CameraMemoryMonitor(ConstructionKey /*key*/, std::string meminfoPath)
    : m_meminfoPath(std::move(meminfoPath)) {
    int result = memset_s(m_memoryInfoPeak.camRelatedProcMemInfo,
                          sizeof(m_memoryInfoPeak.camRelatedProcMemInfo), 0,
                          sizeof(m_memoryInfoPeak.camRelatedProcMemInfo));
    if (result != 0) {
        CB_LOG_PLAIN(LOG_PRIO_WARN, "%s(%d):: return error(%d)", __func__, __LINE__, result);
    }
    for (const TriggerEntry& entry : kTriggerTable) {
        m_memoryCheckMap.emplace(entry.trigEventId, entry.check);
    }
    m_relatedPid[RELATED_PROCESS_CAMERA_PROVIDER].store(static_cast<int32_t>(getpid()));
    m_totalMemoryGb = RoundUpGb(ReadMeminfo(m_meminfoPath).totalKb);
    InitEventClient();
}

CameraMemoryMonitor::~CameraMemoryMonitor() {
    // Unregistering stops new deliveries but not one the framework has already begun, which may
    // still be inside this monitor; closing the gate afterwards waits for it. It is taken with no
    // other lock held, and never on a delivery of this monitor: no callback holds a reference to
    // the monitor, so none can drop the last one.
    if (m_eventClient) {
        m_eventClient->UnregisterEventCallback();
    }
    if (m_eventGate) {
        base::MutexLocker lock(m_eventGate->mutex);
        m_eventGate->monitor = nullptr;
    }
}

uint32_t CameraMemoryMonitor::SampleThresholdUs() const {
    const uint32_t cameraState = m_cameraState.load();
    const uint32_t qivState = m_cameraQivState.load();
    for (const SampleBound& bound : kSampleBounds) {
        if (IsOneOf(cameraState, bound.cameraStates) || IsOneOf(qivState, bound.qivStates)) {
            return bound.thresholdUs;
        }
    }
    return IDLE_SAMPLE_US;
}

void CameraMemoryMonitor::SampleItem(CameraMemoryItemInfo& item) {
    GetCameraRelatedProcMemInfo(item.camRelatedProcMemInfo);
    item.sysFreeMem = ReadMeminfoFigures().AvailableMb();
}

bool CameraMemoryMonitor::RecordHalItem(const CameraMemoryItemInfo& item) {
    // The pool and its name index change together or not at all: an item no name finds could
    // never be deleted.
    try {
        m_memoryPoolHal.push_back(item);
    } catch (const std::bad_alloc&) {
        return false;
    }
    try {
        m_halItemsByName[item.itemName].push_back(std::prev(m_memoryPoolHal.end()));
    } catch (const std::bad_alloc&) {
        m_memoryPoolHal.pop_back();
        auto named = m_halItemsByName.find(item.itemName);
        if (named != m_halItemsByName.end() && named->second.empty()) {
            m_halItemsByName.erase(named);
        }
        return false;
    }
    return true;
}

void CameraMemoryMonitor::InsertMemoryPoolHalItem(CameraMemoryItemInfo& item) {
    base::MutexLocker lock(m_poolMutex);
    item.cameraState = m_cameraState.load();
    const uint64_t now = MemoryMonitorNowUs();
    // A clock that reads less than the duration (set back, or a test's) starts the item at 0.
    item.allocTime = now > item.allocElapsed ? now - item.allocElapsed : 0;
    if (!RecordHalItem(item)) {
        CB_LOGE("no memory to record HAL item %s, size %lu", item.itemName.c_str(),
                static_cast<unsigned long>(item.size));
        return;
    }
    uint64_t total = 0;
    if (__builtin_add_overflow(m_memoryPoolHalSize.load(), item.size, &total)) {
        // The total wraps as unsigned arithmetic does, so deleting the item takes the same bytes
        // off again; until then the figure means nothing, which is why it is said here.
        CB_LOGE("pool size %lu + item %s size %lu overflows",
                static_cast<unsigned long>(m_memoryPoolHalSize.load()), item.itemName.c_str(),
                static_cast<unsigned long>(item.size));
    }
    m_memoryPoolHalSize.store(total);
    if (item.allocElapsed <= SLOW_ALLOC_US) {
        return;
    }
    if (item.allocElapsed > SampleThresholdUs()) {
        CB_LOGI(
            "GetCameraRelatedProcMemInfo when InsertMemoryPoolHalItem allocElapsed %d, size %d, "
            "m_cameraState %d, m_cameraQivState %d",
            static_cast<int>(item.allocElapsed), static_cast<int32_t>(item.size),
            static_cast<int>(m_cameraState.load()), static_cast<int>(m_cameraQivState.load()));
        SampleItem(item);
    }
    m_halSlowAllocs.push_back(item);
}

void CameraMemoryMonitor::DeleteMemoryPoolHalItem(CameraMemoryItemInfo& item) {
    base::MutexLocker lock(m_poolMutex);
    auto named = m_halItemsByName.find(item.itemName);
    if (named == m_halItemsByName.end()) {
        return;
    }
    // Of several items with one name, the oldest is the one meant.
    std::vector<HalPool::iterator>& items = named->second;
    const HalPool::iterator oldest = items.front();
    m_memoryPoolHalSize.store(m_memoryPoolHalSize.load() - oldest->size);
    m_memoryPoolHal.erase(oldest);
    items.erase(items.begin());
    if (items.empty()) {
        m_halItemsByName.erase(named);
    }
}

void CameraMemoryMonitor::UpdateMemoryPoolHalItem(CameraMemoryItemInfo& item) {
    base::MutexLocker lock(m_poolMutex);
    auto named = m_halItemsByName.find(item.itemName);
    if (named == m_halItemsByName.end()) {
        return;
    }
    CameraMemoryItemInfo& oldest = *named->second.front();
    oldest.beingUsed = item.beingUsed;
    if (item.beingUsed && oldest.useFreq != UINT32_MAX) {
        ++oldest.useFreq;
    }
}

uint64_t CameraMemoryMonitor::GetMemoryPoolHalSize() const {
    return m_memoryPoolHalSize.load();
}

void CameraMemoryMonitor::InsertMemoryPoolQivItem(CameraHandleMonitor::CameraHandleInfo& info) {
    info.cameraQivState = m_cameraQivState.load();
    info.allocTimeUs = MemoryMonitorNowUs();
}

void CameraMemoryMonitor::UpdateMemoryPoolQivItem(CameraHandleMonitor::CameraHandleInfo& info) {
    if (info.elapsedAllocFd <= SLOW_ALLOC_US) {
        return;
    }
    CameraMemoryItemInfo item{};
    ConvertHandleToItem(info, item);
    base::MutexLocker lock(m_poolMutex);
    if (info.elapsedAllocFd > SampleThresholdUs()) {
        CB_LOGI(
            "GetCameraRelatedProcMemInfo when UpdateMemoryPoolQivItem elapsedAllocFd %d, size %d, "
            "m_cameraState %d, m_cameraQivState %d",
            static_cast<int>(info.elapsedAllocFd), static_cast<int32_t>(info.size),
            static_cast<int>(m_cameraState.load()), static_cast<int>(m_cameraQivState.load()));
        SampleItem(item);
    }
    m_qivSlowAllocs.push_back(item);
}

}  // namespace PelkCamera
