// Fault records and the event framework: the subscription, the records kept for slow
// allocations, and the delivery of system fault events.

#define LOG_TAG "CameraMemoryMonitor"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "CameraLog.h"
#include "CameraMemoryMonitor.h"

namespace PelkCamera {

namespace {

constexpr const char* kEventClientName = "MemoryMonitorClient";

// The system fault events the monitor subscribes, in this order.
constexpr uint32_t kSubscribedEvents[] = {0x4006, 0x4007, 0x4008};

}  // namespace

void CameraMemoryMonitor::InitEventClient() {
    std::shared_ptr<pelk::IEventAgency> eventAgency =
        pelk::DfxMonitorAgency::GetInstance().GetEventAgency();
    if (eventAgency == nullptr) {
        CB_LOG_PLAIN(LOG_PRIO_WARN, "%s is true!", "eventAgency == nullptr");
        return;
    }
    m_eventClient = eventAgency->CreateEventClient(kEventClientName);
    if (m_eventClient == nullptr) {
        CB_LOG_PLAIN(LOG_PRIO_WARN, "%s is true!", "m_eventClient == nullptr");
        return;
    }
    // The monitor lives until the process ends and unregisters before it goes.
    m_eventClient->RegisterEventCallback(
        [this](std::shared_ptr<Qiv::IEvent> event) { return ReceiveEvent(std::move(event)); });
    const std::vector<uint32_t> ids(std::begin(kSubscribedEvents), std::end(kSubscribedEvents));
    int ret = m_eventClient->SubscribeEvents(ids);
    if (ret != 0) {
        CB_LOGI("SubscribeEvents failed, ret = %d", ret);
    } else {
        CB_LOGD("SubscribeEvents success");
    }
}

int CameraMemoryMonitor::ReceiveEvent(std::shared_ptr<Qiv::IEvent> event) {
    if (!event) {
        return -22;
    }
    const uint32_t eventId = event->GetEventId();
    CB_LOG_TRACED(LOG_PRIO_INFO, DVLX_LABEL_INFO, "eventId = %u", eventId);
    CB_TRACE_ONLY(DVLX_LABEL_VERBOSE, "ingnored eventId = %u", eventId);
    return 0;
}

void CameraMemoryMonitor::CheckMemoryAllocTimeout(bool isQiv, CameraState state) {
    std::list<CameraMemoryItemInfo> taken;
    {
        std::lock_guard<std::mutex> lock(m_poolMutex);
        taken.swap(isQiv ? m_qivSlowAllocs : m_halSlowAllocs);
    }
    const uint64_t stateStartTime = isQiv ? m_cameraQivStateTime : m_cameraStateTime;
    const size_t slow = taken.size();
    const size_t verySlow =
        static_cast<size_t>(std::count_if(taken.begin(), taken.end(), [](const auto& item) {
            return item.allocElapsed > IDLE_SAMPLE_US;
        }));
    if (slow <= SLOW_ALLOCS_KEPT_QUIETLY && verySlow <= VERY_SLOW_KEPT_QUIETLY) {
        return;
    }
    std::vector<CameraMemoryItemInfo> items(std::make_move_iterator(taken.begin()),
                                            std::make_move_iterator(taken.end()));
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.allocElapsed > b.allocElapsed; });

    pelk::telvoMemoryAllocTimeout record;
    record.package = std::to_string(m_totalMemoryGb) + "_" + PackageName();
    record.scene = Scene();
    record.state = state;
    record.isQiv = isQiv ? 1 : 0;
    record.timeoutCnt = static_cast<uint32_t>(std::min<size_t>(slow, UINT32_MAX));
    record.checkTime = MemoryMonitorNowUs();
    record.stateStartTime = stateStartTime;
    const size_t sent = std::min(items.size(), ALLOC_INFOS_SENT);
    for (size_t index = 0; index < sent; ++index) {
        const CameraMemoryItemInfo& item = items[index];
        pelk::AllocInfo alloc;
        alloc.name = item.userName;
        alloc.size = static_cast<uint32_t>(item.size);
        alloc.allocElapsed = item.allocElapsed;
        alloc.allocTime = item.allocTime;
        alloc.sysFreeMem = item.sysFreeMem;
        FillCameraRelatedProcMemInfo(alloc.procMemInfo, item.camRelatedProcMemInfo);
        record.allocInfos.push_back(std::move(alloc));
    }
    SaveMemoryAllocEvent(record);
}

void CameraMemoryMonitor::SaveMemoryAllocEvent(pelk::telvoMemoryAllocTimeout& event) {
    std::lock_guard<std::mutex> lock(m_eventMutex);
    if (m_allocEvents.size() >= ALLOC_EVENTS_KEPT) {
        m_allocEvents.pop_front();
    }
    m_allocEvents.push_back(event);
}

}  // namespace PelkCamera
