// Fault records and the event framework: the subscription, the records kept for slow
// allocations, and the delivery of system fault events.

#define LOG_TAG "CameraMemoryMonitor"

#include <algorithm>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "CameraLog.h"
#include "CameraMemoryMonitor.h"
#include "CameraMemoryMonitorText.h"
#include "Mutex.h"
#include "NoThrowShared.h"

namespace PelkCamera {

namespace {

constexpr const char* kEventClientName = "MemoryMonitorClient";
constexpr uint64_t kUsPerSecond = 1000000;

// Bits of an event's time type: what its text is.
constexpr unsigned kTextIsImageName = 0x1;
// Tested before the microseconds bit, so it would win if an event had both.
constexpr unsigned kTextIsSeconds = 0x2;
constexpr unsigned kTextIsMicroseconds = 0x4;
// Bits of a trigger's check type: which kept records it releases.
constexpr uint32_t kReleasesExceed = 0x1;
constexpr uint32_t kReleasesAlloc = 0x2;

// The system fault events the monitor subscribes, in this order, and what each one means.
struct FaultEvent {
    // The framework's id, used to subscribe and to recognise a delivered event.
    uint32_t eventId;
    // The key into m_memoryCheckMap, which decides what the event releases; it is also stored in
    // each record sent.
    int32_t trigEventId;
    unsigned timeType;
};
// Both the subscription and FindFaultEvent read this table, so a new row is subscribed and
// recognised at once, but it releases nothing until m_memoryCheckMap has an entry for its
// trigEventId.
constexpr FaultEvent kFaultEvents[] = {
    {0x4006, 918009009, kTextIsMicroseconds},
    {0x4007, 918009006, kTextIsSeconds},
    {0x4008, 918000040, kTextIsImageName},
};

const FaultEvent* FindFaultEvent(uint32_t eventId) {
    for (const FaultEvent& event : kFaultEvents) {
        if (event.eventId == eventId) {
            return &event;
        }
    }
    return nullptr;
}

// Whether `time` lies in [from - window, to + window], counted as unsigned 64-bit values.
bool InWindow(uint64_t time, uint64_t from, uint64_t to) {
    // With a window of 100, from 1000 and to 1200 accept times 900 to 1300. A time of 0, which the
    // callers use for "no time", fails the first test whenever `from` is greater than the window.
    return from - CameraMemoryMonitor::EVENT_WINDOW_US <= time &&
           time <= to + CameraMemoryMonitor::EVENT_WINDOW_US;
}

using AllocTimeoutEvent =
    pelk::WrapperEvent<pelk::TELVO_MEMORY_ALLOC_TIMEOUT, pelk::telvoMemoryAllocTimeout>;

// The event of a copy of `record` with its first `named` requestor names shortened; empty when
// memory runs out. `record` stays as it is: it is kept when it cannot be sent now, and shortening
// a name twice can shorten it further.
std::shared_ptr<AllocTimeoutEvent> ShortenedAllocEvent(const pelk::telvoMemoryAllocTimeout& record,
                                                       size_t named) noexcept {
    // Copying the record and making the event both allocate, and the function is noexcept, so
    // running out of memory has to be caught here and turned into an empty pointer.
    try {
        pelk::telvoMemoryAllocTimeout sent = record;
        // `named` must not exceed allocInfos.size(); nothing is checked here, and
        // ReportMemoryAllocEvent limits it.
        for (size_t index = 0; index < named; ++index) {
            AbbreviateString(sent.allocInfos[index].name);
        }
        return std::make_shared<AllocTimeoutEvent>(sent);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

// Each early return leaves the monitor working without fault events. The order matters: the gate
// points at the monitor before the callback is registered, and the callback is registered before
// anything is subscribed, so no delivery finds either one unready.
void CameraMemoryMonitor::InitEventClient() {
    std::shared_ptr<pelk::IEventAgency> eventAgency =
        pelk::DfxMonitorAgency::GetInstance().GetEventAgency();
    if (eventAgency == nullptr) {
        CB_LOG_PLAIN(LOG_PRIO_WARN, "%s is true!", "eventAgency == nullptr");
        return;
    }
    // The gate is shared because the callback holds its own reference, so its mutex is still there
    // for a delivery that runs after the monitor has gone.
    std::shared_ptr<EventGate> gate = MakeSharedNoThrow<EventGate>();
    if (gate == nullptr) {
        CB_LOGE("no memory for the event gate: no fault events are received");
        return;
    }
    {
        base::MutexLocker lock(gate->mutex);
        gate->monitor = this;
    }
    m_eventClient = eventAgency->CreateEventClient(kEventClientName);
    if (m_eventClient == nullptr) {
        CB_LOG_PLAIN(LOG_PRIO_WARN, "%s is true!", "m_eventClient == nullptr");
        return;
    }
    m_eventGate = gate;
    // Unregistering does not wait for a delivery the framework has already begun, so the callback
    // reaches the monitor only through the gate, which the destructor closes.
    m_eventClient->RegisterEventCallback([gate](std::shared_ptr<Qiv::IEvent> event) {
        // Held for the whole of ReceiveEvent, so deliveries run one at a time, and clearing
        // gate->monitor under this mutex waits for the one in progress. Nothing called from
        // ReceiveEvent may lock the gate again.
        base::MutexLocker lock(gate->mutex);
        if (gate->monitor == nullptr) {
            return 0;  // the monitor is going, and its records with it
        }
        return gate->monitor->ReceiveEvent(std::move(event));
    });
    std::vector<uint32_t> ids;
    for (const FaultEvent& event : kFaultEvents) {
        ids.push_back(event.eventId);
    }
    // A failure is only logged; the client, the gate and the callback stay in place.
    int ret = m_eventClient->SubscribeEvents(ids);
    if (ret != 0) {
        CB_LOGI("SubscribeEvents failed, ret = %d", ret);
    } else {
        CB_LOGD("SubscribeEvents success");
    }
}

// Only a missing event gives an error code. An id outside the table, or a record that could not be
// sent, still returns 0 to the framework.
int CameraMemoryMonitor::ReceiveEvent(std::shared_ptr<Qiv::IEvent> event) {
    if (!event) {
        return -22;
    }
    const uint32_t eventId = event->GetEventId();
    CB_LOG_TRACED(LOG_PRIO_INFO, DVLX_LABEL_INFO, "eventId = %u", eventId);
    const FaultEvent* fault = FindFaultEvent(eventId);
    if (fault == nullptr) {
        CB_TRACE_ONLY(DVLX_LABEL_VERBOSE, "ingnored eventId = %u", eventId);
        return 0;
    }
    HandleDfxEvent(fault->trigEventId, fault->timeType, event->GetEventText());
    return 0;
}

// Returns the save time of the oldest kept image whose name contains `text`, or 0 when none does.
// The 0 then serves as "no time" in the window test.
uint64_t CameraMemoryMonitor::ImageTimeOf(const std::string& text) {
    base::MutexLocker lock(m_exifMutex);
    for (const ExifRecord& record : m_exifRecords) {
        if (record.jpegName.find(text) != std::string::npos) {
            return record.saveTime;
        }
    }
    return 0;
}

void CameraMemoryMonitor::HandleDfxEvent(int trigEventId, unsigned int timeType,
                                         std::string eventText) {
    // Held to the end, sending included, so no record can be added or dropped while the lists are
    // walked. ImageTimeOf takes m_exifMutex inside this lock, and that order must be kept
    // everywhere.
    base::MutexLocker lock(m_eventMutex);
    // An id outside the table gets an entry that releases nothing.
    const CameraMemoryCheck check = m_memoryCheckMap[trigEventId];
    CB_LOGE("enter, trigEventId=%d (0x%x, 0x%x), eventTime=%s, exceedEventCnt=%d, allocEventCnt=%d",
            trigEventId, check.checkType, check.stateMask, eventText.c_str(),
            static_cast<int>(m_exceedEvents.size()), static_cast<int>(m_allocEvents.size()));
    // Stays 0 for events that name an image; those are matched by name or by the image's save
    // time.
    uint64_t eventTime = 0;
    if ((timeType & kTextIsSeconds) != 0) {
        // Text "1700000000" becomes 1700000000000000 us. The largest value that fits is
        // 18446744073709 s; one second more overflows, and the wrapped product is replaced by 0 so
        // that it cannot hit some unrelated record.
        if (__builtin_mul_overflow(StringToUint64(eventText), kUsPerSecond, &eventTime)) {
            CB_LOGW("event time %s s is past any record's time", eventText.c_str());
            eventTime = 0;
        }
    } else if ((timeType & kTextIsMicroseconds) != 0) {
        eventTime = StringToUint64(eventText);
    }
    const bool byImage = (timeType & kTextIsImageName) != 0;

    if ((check.checkType & kReleasesExceed) != 0) {
        // The loop header has no increment because erase already returns the next record; the
        // other paths step on by themselves.
        for (auto record = m_exceedEvents.begin(); record != m_exceedEvents.end();) {
            // An exceed record holds its image's name, so it is compared directly. Otherwise its
            // single peak time serves as both ends of the window.
            const bool matches = byImage ? record->jpeg.find(eventText) != std::string::npos
                                         : InWindow(eventTime, record->peakTime, record->peakTime);
            if (!matches) {
                ++record;
                continue;
            }
            // A record that could not be sent waits for the next event that points at it.
            record = ReportMemoryExceedEvent(*record, trigEventId) ? m_exceedEvents.erase(record)
                                                                   : std::next(record);
        }
    }
    if ((check.checkType & kReleasesAlloc) != 0) {
        // Allocation records carry no image name, so the name is first turned into the time at
        // which that image was saved.
        const uint64_t imageTime = byImage ? ImageTimeOf(eventText) : 0;
        for (auto record = m_allocEvents.begin(); record != m_allocEvents.end();) {
            // The record's state must share a bit with the mask: state 0x4 passes mask 0x6 but not
            // 0x3. At most one of the two times is set, and the other is 0, so the two window
            // tests cover both kinds of event.
            const bool matches = (record->state & check.stateMask) != 0 &&
                                 (InWindow(imageTime, record->stateStartTime, record->checkTime) ||
                                  InWindow(eventTime, record->stateStartTime, record->checkTime));
            if (!matches) {
                ++record;
                continue;
            }
            record = ReportMemoryAllocEvent(*record, trigEventId) ? m_allocEvents.erase(record)
                                                                  : std::next(record);
        }
    }
    CB_LOGE("exit");
}

// Fills the time text and trigger id in the kept record itself; if sending fails, the next attempt
// overwrites them. True means the record was handed over, and the caller then erases it.
bool CameraMemoryMonitor::ReportMemoryExceedEvent(pelk::telvoMemoryExceedThreshold& event,
                                                  int trigEventId) {
    event.time = GetTimeString(event.peakTime);
    event.trigEventId = trigEventId;
    auto wrapped = MakeSharedNoThrow<
        pelk::WrapperEvent<pelk::TELVO_MEMORY_EXCEED_THRESHOLD, pelk::telvoMemoryExceedThreshold>>(
        event);
    if (!wrapped) {
        CB_LOGE("no memory to send the exceed record of %s", event.jpeg.c_str());
        return false;
    }
    // `wrapped` is given away here, so the log below reads from `event`, which the caller erases
    // only after the return.
    pelk::TelvoManager::GetInstance().reportMsgImpl(std::move(wrapped));
    CB_LOG_TRACED(LOG_PRIO_INFO, DVLX_LABEL_INFO, "%s() send_telvo_event %s return",
                  "ReportMemoryExceedEvent", "telvoMemoryExceedThreshold");
    // maxUsed is the peak use and maxUsable the usable size, each under its own name.
    CB_LOGE(
        "event report done, time=%s, jpeg=%s, scene=%d, goingCnt=%d, maxUsed=%d MB, "
        "maxUsable=%d MB, trigEventId=%d",
        event.time.c_str(), event.jpeg.c_str(), static_cast<int>(event.scene),
        static_cast<int>(event.goingCnt), static_cast<int>(event.maxUsed),
        static_cast<int>(event.maxUsable), trigEventId);
    return true;
}

bool CameraMemoryMonitor::ReportMemoryAllocEvent(pelk::telvoMemoryAllocTimeout& event,
                                                 int trigEventId) {
    event.time = GetTimeString(event.checkTime);
    event.trigEventId = trigEventId;
    // timeoutCnt counts all slow allocations and can exceed the number of entries stored, so the
    // list's own size is part of the minimum and keeps ShortenedAllocEvent within range.
    const size_t named = std::min<size_t>(
        {static_cast<size_t>(event.timeoutCnt), ALLOC_INFOS_SENT, event.allocInfos.size()});
    std::shared_ptr<AllocTimeoutEvent> wrapped = ShortenedAllocEvent(event, named);
    if (!wrapped) {
        CB_LOGE("no memory to send the allocation record of state 0x%x", event.state);
        return false;
    }
    // The event stays held here for the log below, whatever the service does with its copy.
    pelk::TelvoManager::GetInstance().reportMsgImpl(wrapped);
    CB_LOG_TRACED(LOG_PRIO_INFO, DVLX_LABEL_INFO, "%s() send_telvo_event %s return",
                  "ReportMemoryAllocEvent", "telvoMemoryAllocTimeout");
    // Read from the sent copy, so the log shows the shortened name; the kept record still has the
    // full one.
    const pelk::telvoMemoryAllocTimeout& sent = wrapped->GetRecord();
    // Stands in for the first entry when the list is empty. It is a named object because `first`
    // refers to it until the log is written.
    const pelk::AllocInfo none;
    const pelk::AllocInfo& first = sent.allocInfos.empty() ? none : sent.allocInfos.front();
    CB_LOGE(
        "event report done, time=%s, package=%s, scene=%d, state=0x%x, timeoutCnt=%d, "
        "alloc[0]=(%s, %d, %d us), trigEventId=%d",
        sent.time.c_str(), sent.package.c_str(), static_cast<int>(sent.scene), sent.state,
        static_cast<int>(sent.timeoutCnt), first.name.c_str(), static_cast<int>(first.size),
        static_cast<int>(first.allocElapsed), trigEventId);
    return true;
}

// Sends nothing: the record waits until HandleDfxEvent gets a fault event that matches it.
void CameraMemoryMonitor::CheckMemoryExceed(const _camera_memory_info& info, std::string jpegName) {
    // Equal is not over: a peak of 800 against a usable size of 800 keeps nothing, while 801 keeps
    // a record.
    if (info.usedTotalSizePeak <= info.maxUsableSize) {
        return;
    }
    pelk::telvoMemoryExceedThreshold record;
    record.maxUsable = info.maxUsableSize;
    record.maxUsed = info.usedTotalSizePeak;
    FillCameraRelatedProcMemInfo(record.procMemInfo, info.camRelatedProcMemInfo);
    record.sysFreeMem = info.sysFreeMem;
    record.goingCnt = info.captureGoingCount;
    record.jpeg = std::move(jpegName);
    // Taken from Scene() at this moment, not from info.scene in the snapshot.
    record.scene = Scene();
    // The time HandleDfxEvent compares with the event's, and the source of the time text when the
    // record is sent.
    record.peakTime = info.memoryPeakTime;
    SaveMemoryExceedEvent(record);
}

// Takes m_eventMutex itself, so the callers come without it. When the list is full the oldest
// record is dropped unsent.
void CameraMemoryMonitor::SaveMemoryExceedEvent(pelk::telvoMemoryExceedThreshold& event) {
    base::MutexLocker lock(m_eventMutex);
    if (m_exceedEvents.size() >= EXCEED_EVENTS_KEPT) {
        m_exceedEvents.pop_front();
    }
    m_exceedEvents.push_back(event);
}

// Takes over the slow allocations gathered for one side and, if there are enough of them, keeps a
// single record with the slowest.
void CameraMemoryMonitor::CheckMemoryAllocTimeout(bool isQiv, CameraState state) {
    std::list<CameraMemoryItemInfo> taken;
    {
        base::MutexLocker lock(m_poolMutex);
        // Swapping holds the pool lock only briefly and leaves the list empty, so an allocation
        // counts in one check only, even when the check then returns early and drops it.
        taken.swap(isQiv ? m_qivSlowAllocs : m_halSlowAllocs);
    }
    const uint64_t stateStartTime = isQiv ? m_cameraQivStateTime : m_cameraStateTime;
    const size_t slow = taken.size();
    // The very slow ones are also part of `slow`, as they come from the same list.
    const size_t verySlow =
        static_cast<size_t>(std::count_if(taken.begin(), taken.end(), [](const auto& item) {
            return item.allocElapsed > IDLE_SAMPLE_US;
        }));
    // Both counts must be within their limits to stay quiet. If the limits were 5 and 1, 6 slow
    // allocations would be enough for a record, and so would 2 very slow ones.
    if (slow <= SLOW_ALLOCS_KEPT_QUIETLY && verySlow <= VERY_SLOW_KEPT_QUIETLY) {
        return;
    }
    // std::stable_sort needs random access, which a std::list does not give, so the items are
    // moved into a vector.
    std::vector<CameraMemoryItemInfo> items(std::make_move_iterator(taken.begin()),
                                            std::make_move_iterator(taken.end()));
    // Longest wait first, so the cut to ALLOC_INFOS_SENT below keeps the slowest; equal waits keep
    // the order in which they were listed.
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.allocElapsed > b.allocElapsed; });

    pelk::telvoMemoryAllocTimeout record;
    record.package = std::to_string(m_totalMemoryGb) + "_" + PackageName();
    record.scene = Scene();
    // HandleDfxEvent tests these bits against the trigger's state mask.
    record.state = state;
    record.isQiv = isQiv ? 1 : 0;
    // Counts every slow allocation, not just those stored below, and stops at UINT32_MAX instead
    // of wrapping round to a small number.
    record.timeoutCnt = static_cast<uint32_t>(std::min<size_t>(slow, UINT32_MAX));
    record.checkTime = MemoryMonitorNowUs();
    // Together with checkTime this bounds the period, widened by the window at both ends, in which
    // an event's time matches the record.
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

// Works like SaveMemoryExceedEvent on its own list and limit, under the same mutex, since
// HandleDfxEvent walks both lists in one pass.
void CameraMemoryMonitor::SaveMemoryAllocEvent(pelk::telvoMemoryAllocTimeout& event) {
    base::MutexLocker lock(m_eventMutex);
    if (m_allocEvents.size() >= ALLOC_EVENTS_KEPT) {
        m_allocEvents.pop_front();
    }
    m_allocEvents.push_back(event);
}

}  // namespace PelkCamera
