// Fault events: system faults delivered by the host event agency release the kept records they
// point at to the recording monitoring client, once each.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "CameraBufferInterface.h"
#include "LayoutCheck.h"
#include "MemoryMonitorTestSupport.h"
#include "Mutex.h"

// SizedAllocationFailure.cpp: the next allocation of `size` bytes in the process fails.
void FailNextAllocationOfSize(std::size_t size);
// Read this straight after the allocation of interest on the same thread; another allocation in
// between would replace the answer.
std::size_t LastAllocationSizeOnThisThread();

namespace memmontest {
namespace {

using PelkCamera::_camera_memory_info;
using PelkCamera::CAMERA_STATE_CAPTURE;
using PelkCamera::CAMERA_STATE_CONFIG;
using PelkCamera::CAMERA_STATE_OPEN;
using PelkCamera::CAMERA_STATE_PREVIEW;
using PelkCamera::CAMERA_STATE_RECORD;
using PelkCamera::CAMERA_STATE_RECORD_CAPTURE;
using ExceedEvent =
    pelk::WrapperEvent<pelk::TELVO_MEMORY_EXCEED_THRESHOLD, pelk::telvoMemoryExceedThreshold>;
using AllocEvent =
    pelk::WrapperEvent<pelk::TELVO_MEMORY_ALLOC_TIMEOUT, pelk::telvoMemoryAllocTimeout>;

constexpr uint64_t kSecond = 1000000;
// Half the width of the match window, counted in microseconds like the records' times. Both ends
// belong to it: a peak exactly 3000000 us from the fault is released, one at 3000001 us is not.
constexpr uint64_t kWindow = 3 * kSecond;
// The same moment in two units: fault 0x4007 carries its time as seconds, fault 0x4006 as
// microseconds.
constexpr uint64_t kFaultSeconds = 1700000100;
constexpr uint64_t kFaultUs = kFaultSeconds * kSecond;

// Lets a test hand an event straight to ReceiveEvent on its own thread and read the return value,
// which a published event does not give back.
class TextEvent : public Qiv::IEvent {
public:
    TextEvent(uint32_t id, std::string text) : m_id(id), m_text(std::move(text)) {}
    uint32_t GetEventId() const override { return m_id; }
    std::string GetEventText() const override { return m_text; }

private:
    uint32_t m_id;
    std::string m_text;
};

class MemoryEventTest : public MemoryMonitorTest {
protected:
    MemoryEventTest() {
        // The host's lists are not members of the fixture, so entries from an earlier test would
        // otherwise be counted here. The base fixture is constructed first, so what it left in
        // them goes too.
        host::ClearReportedEvents();
        host::ClearTraceLines();
    }

    void KeepExceed(const std::string& jpeg, uint64_t peakTime) {
        KeepExceedIn(*m_monitor, jpeg, peakTime);
    }

    // Takes the monitor as an argument because one test fills a second monitor instead of the
    // fixture's. The numbers all differ, so that a swapped field shows up in the log line and in
    // the offset checks.
    static void KeepExceedIn(CameraMemoryMonitor& monitor, const std::string& jpeg,
                             uint64_t peakTime) {
        pelk::telvoMemoryExceedThreshold record;
        record.maxUsable = 1000;
        record.maxUsed = 1200;
        record.sysFreeMem = 700;
        record.goingCnt = 2;
        record.jpeg = jpeg;
        record.scene = 5;
        record.peakTime = peakTime;
        monitor.SaveMemoryExceedEvent(record);
    }

    // The record covers the span from start to check, and a fault matches when that span touches
    // its window. The tag goes into the package name, by which the tests tell the records apart.
    void KeepAlloc(uint32_t state, uint64_t start, uint64_t check, const std::string& tag = "") {
        pelk::telvoMemoryAllocTimeout record;
        record.package = "8_pkg" + tag;
        record.scene = 3;
        record.state = state;
        record.timeoutCnt = 3;
        record.stateStartTime = start;
        record.checkTime = check;
        // Slowest first: the report's log line is expected to show the 20000 us entry as alloc[0].
        for (uint32_t elapsed : {20000U, 12000U, 6000U}) {
            pelk::AllocInfo alloc;
            alloc.name = "MultiCameraInputPort";
            alloc.size = 1048576;
            alloc.allocElapsed = elapsed;
            record.allocInfos.push_back(alloc);
        }
        m_monitor->SaveMemoryAllocEvent(record);
    }

    // Publishes a system fault through the agency and waits until it was handled.
    static void Fault(uint32_t eventId, const std::string& text) {
        // Clearing first means that whatever is reported afterwards belongs to this fault alone,
        // so an empty list proves that it sent nothing.
        host::ClearReportedEvents();
        host::PublishEvent(eventId, text);
        // Delivery runs on the framework's thread. Without this wait the checks that follow could
        // read the list before the records are in it.
        host::WaitForEventDelivery();
    }

    // Picks the exceed events out of all reported ones by their dynamic type and keeps the order
    // of sending. The records are copies, so they outlast the next clearing of the list. Each one
    // must have gone out under inner id 28.
    static std::vector<pelk::telvoMemoryExceedThreshold> SentExceed() {
        std::vector<pelk::telvoMemoryExceedThreshold> sent;
        for (const host::ReportedEvent& reported : host::ReportedEvents()) {
            if (auto* event = dynamic_cast<const ExceedEvent*>(reported.event.get())) {
                EXPECT_EQ(reported.innerId, 28);
                sent.push_back(event->GetRecord());
            }
        }
        return sent;
    }

    // The counterpart for allocation timeouts, which go out under inner id 29.
    static std::vector<pelk::telvoMemoryAllocTimeout> SentAlloc() {
        std::vector<pelk::telvoMemoryAllocTimeout> sent;
        for (const host::ReportedEvent& reported : host::ReportedEvents()) {
            if (auto* event = dynamic_cast<const AllocEvent*>(reported.event.get())) {
                EXPECT_EQ(reported.innerId, 29);
                sent.push_back(event->GetRecord());
            }
        }
        return sent;
    }

    // Joins the names with a space after each one, so a single comparison checks the selection,
    // the count and the order: two records give "lowEdge highEdge ", none gives "".
    static std::string Jpegs(const std::vector<pelk::telvoMemoryExceedThreshold>& records) {
        std::string text;
        for (const auto& record : records) {
            text += record.jpeg + " ";
        }
        return text;
    }

    static std::string Packages(const std::vector<pelk::telvoMemoryAllocTimeout>& records) {
        std::string text;
        for (const auto& record : records) {
            text += record.package + " ";
        }
        return text;
    }
};

TEST_F(MemoryEventTest, ATimeInSecondsReleasesTheRecordsWithinThreeSeconds) {
    // Four peaks straddle the two ends of the window by one microsecond each, so a changed
    // comparison or a wrong unit moves at least one of them across.
    KeepExceed("early", kFaultUs - kWindow - 1);
    KeepExceed("lowEdge", kFaultUs - kWindow);
    KeepExceed("highEdge", kFaultUs + kWindow);
    KeepExceed("late", kFaultUs + kWindow + 1);
    // Allocation records match by overlap: this one spans +3 s to +5 s and touches the window in
    // its first microsecond, while the next starts one microsecond later and misses. The third
    // ends exactly at -3 s and still counts.
    KeepAlloc(CAMERA_STATE_PREVIEW, kFaultUs + kWindow, kFaultUs + 5 * kSecond, "_startsAtEdge");
    KeepAlloc(CAMERA_STATE_PREVIEW, kFaultUs + kWindow + 1, kFaultUs + 5 * kSecond, "_after");
    KeepAlloc(CAMERA_STATE_RECORD_CAPTURE, kFaultUs - 10 * kSecond, kFaultUs - kWindow,
              "_endsAtEdge");
    // The last four share one span, -1 s to +1 s, well inside the window, so only their state
    // decides. The trigger's state mask leaves out open and config.
    KeepAlloc(CAMERA_STATE_OPEN, kFaultUs - kSecond, kFaultUs + kSecond, "_open");
    KeepAlloc(CAMERA_STATE_CONFIG, kFaultUs - kSecond, kFaultUs + kSecond, "_config");
    KeepAlloc(CAMERA_STATE_CAPTURE, kFaultUs - kSecond, kFaultUs + kSecond, "_capture");
    KeepAlloc(CAMERA_STATE_RECORD, kFaultUs - kSecond, kFaultUs + kSecond, "_record");

    Fault(0x4007, std::to_string(kFaultSeconds));
    EXPECT_EQ(Jpegs(SentExceed()), "lowEdge highEdge ");
    EXPECT_EQ(Packages(SentAlloc()),
              "8_pkg_startsAtEdge 8_pkg_endsAtEdge 8_pkg_capture 8_pkg_record ");
    for (const auto& record : SentExceed()) {
        EXPECT_EQ(record.trigEventId, 918009006);
        ASSERT_EQ(record.time.size(), 19U);
        // Compared with the peak's own time string, so the sent time has to follow peakTime. Only
        // the first 15 of the 19 characters are held to it.
        EXPECT_EQ(record.time.substr(0, 15),
                  PelkCamera::GetTimeString(record.peakTime).substr(0, 15))
            << "the time of the peak";
    }
    for (const auto& record : SentAlloc()) {
        EXPECT_EQ(record.trigEventId, 918009006);
        EXPECT_EQ(record.allocInfos[0].name, "McIp") << "names shortened when sent";
    }
    // What was not sent stays kept: "early" and "late" here, and below "_after", "_open" and
    // "_config".
    EXPECT_EQ(m_peer.ExceedEvents().size(), 2U);
    EXPECT_EQ(m_peer.AllocEvents().size(), 3U);

    // Nothing is sent twice.
    Fault(0x4007, std::to_string(kFaultSeconds));
    EXPECT_TRUE(host::ReportedEvents().empty());
}

TEST_F(MemoryEventTest, ATimeInMicrosecondsReleasesOnlyEarlyStateAllocationRecords) {
    // The peak lies exactly at the fault time, so only the kind of trigger can hold it back: this
    // one has check type 2, which covers allocation records alone.
    KeepExceed("atTheTime", kFaultUs);
    KeepAlloc(CAMERA_STATE_OPEN, kFaultUs - kSecond, kFaultUs + kSecond, "_open");
    // Starts 2 s after the fault, so it overlaps the window although the fault time itself lies
    // outside its span. "_later" starts at +4 s and misses, though its state would fit.
    KeepAlloc(CAMERA_STATE_CONFIG, kFaultUs + 2 * kSecond, kFaultUs + 4 * kSecond, "_config");
    KeepAlloc(CAMERA_STATE_PREVIEW, kFaultUs - kSecond, kFaultUs + kSecond, "_preview");
    KeepAlloc(CAMERA_STATE_OPEN, kFaultUs + 4 * kSecond, kFaultUs + 5 * kSecond, "_later");

    Fault(0x4006, std::to_string(kFaultUs));
    EXPECT_TRUE(SentExceed().empty()) << "no exceed record for this fault";
    EXPECT_EQ(Packages(SentAlloc()), "8_pkg_open 8_pkg_config ");
    for (const auto& record : SentAlloc()) {
        EXPECT_EQ(record.trigEventId, 918009009);
    }
    EXPECT_EQ(m_peer.ExceedEvents().size(), 1U);
}

TEST_F(MemoryEventTest, AnImageNameReleasesItsExceedRecordAndTheCaptureRecordsAroundItsBlock) {
    const uint64_t blockTime = kStartUs + 40 * kSecond;
    // The block's time is taken from the test clock, so the clock has to be set before each save.
    // The two images lie 10 s apart, which keeps their 3 s windows from overlapping.
    m_clock.Set(blockTime);
    _camera_memory_info info{};
    // The call below gets only a pointer and no size, so the buffer is made as large as the
    // default capacity.
    std::vector<uint8_t> bytes(PelkCamera::CAMERA_MEMORY_INFO_DEFAULT_CAPACITY);
    m_monitor->SaveCameraMemoryInfoPeakToExif(bytes.data(), info, "IMG_0042.jpg");
    m_clock.Set(blockTime + 10 * kSecond);
    m_monitor->SaveCameraMemoryInfoPeakToExif(bytes.data(), info, "IMG_0043.jpg");

    // Both peaks lie 40 s before the first block, far outside its window, so they can be released
    // only by image name.
    KeepExceed("IMG_0042.jpg", kStartUs);
    KeepExceed("IMG_0043.jpg", kStartUs);
    KeepAlloc(CAMERA_STATE_CAPTURE, blockTime - kSecond, blockTime + kSecond, "_capture");
    // Starts at the very edge of the first image's window, +3 s. The second image's window begins
    // at +7 s, after this record has ended, so matching against the wrong image would lose it.
    KeepAlloc(CAMERA_STATE_RECORD_CAPTURE, blockTime + kWindow, blockTime + 6 * kSecond,
              "_recordCapture");
    KeepAlloc(CAMERA_STATE_PREVIEW, blockTime - kSecond, blockTime + kSecond, "_preview");
    KeepAlloc(CAMERA_STATE_CAPTURE, blockTime + kWindow + 1, blockTime + 6 * kSecond, "_later");

    m_log.Clear();
    // The text need only be part of the image name: "0042" is found in "IMG_0042.jpg" but not in
    // "IMG_0043.jpg". The name then leads to the block time around which the capture records are
    // sought.
    Fault(0x4008, "0042");
    const auto exceed = SentExceed();
    EXPECT_EQ(Jpegs(exceed), "IMG_0042.jpg ");
    EXPECT_EQ(Packages(SentAlloc()), "8_pkg_capture 8_pkg_recordCapture ");
    ASSERT_EQ(exceed.size(), 1U);
    EXPECT_EQ(exceed[0].trigEventId, 918000040);

    // The exceed line names each value rightly: peak use after maxUsed, usable size after
    // maxUsable.
    EXPECT_EQ(CountLogged(kPrioError, "ReportMemoryExceedEvent",
                          "event report done, time=" + exceed[0].time +
                              ", jpeg=IMG_0042.jpg, scene=5, goingCnt=2, maxUsed=1200 MB, "
                              "maxUsable=1000 MB, trigEventId=918000040"),
              1U)
        << m_log.Dump();
    const auto alloc = SentAlloc();
    ASSERT_EQ(alloc.size(), 2U);
    EXPECT_EQ(CountLogged(kPrioError, "ReportMemoryAllocEvent",
                          "event report done, time=" + alloc[0].time +
                              ", package=8_pkg_capture, scene=3, state=0x8, timeoutCnt=3, "
                              "alloc[0]=(McIp, 1048576, 20000 us), trigEventId=918000040"),
              1U)
        << m_log.Dump();
    // The counts are those on entry, before anything is released: two exceed and four allocation
    // records, of which one and two are sent. The pair in brackets is the trigger's check type and
    // state mask.
    EXPECT_EQ(CountLogged(kPrioError, "HandleDfxEvent",
                          "enter, trigEventId=918000040 (0x3, 0x28), eventTime=0042, "
                          "exceedEventCnt=2, allocEventCnt=4"),
              1U);
    EXPECT_EQ(CountLogged(kPrioError, "HandleDfxEvent", "exit"), 1U);
    size_t sendTraces = 0;
    for (const host::TraceLine& line : host::TraceLines()) {
        if (line.text.find("() send_telvo_event ") != std::string::npos) {
            EXPECT_EQ(line.label, "[INFO   ]:");
            EXPECT_EQ(line.text.rfind("CameraMemoryMonitorEvents.cpp:", 0), 0U) << line.text;
            ++sendTraces;
        }
    }
    // One trace for each record sent: one exceed and two allocation records.
    EXPECT_EQ(sendTraces, 3U);
    EXPECT_EQ(m_log.Count("ReportMemoryExceedEvent() send_telvo_event telvoMemoryExceedThreshold "
                          "return"),
              1U);
    EXPECT_EQ(m_log.Count("ReportMemoryAllocEvent() send_telvo_event telvoMemoryAllocTimeout "
                          "return"),
              2U);
}

TEST_F(MemoryEventTest, EmptyAndNonNumericTexts) {
    KeepExceed("IMG_1.jpg", kFaultUs);
    KeepExceed("IMG_2.jpg", kFaultUs);
    KeepAlloc(CAMERA_STATE_CAPTURE, kFaultUs, kFaultUs + kSecond);

    // A text that gives no time must not be taken as time 0 or as a match for everything. The
    // records also have to survive these three faults, because the last one expects both images.
    Fault(0x4007, "soon");
    EXPECT_TRUE(host::ReportedEvents().empty()) << "no time, no match";
    Fault(0x4006, "");
    EXPECT_TRUE(host::ReportedEvents().empty());
    // A time in seconds too large for microseconds is no time either.
    Fault(0x4007, "18446744073709551615");
    EXPECT_TRUE(host::ReportedEvents().empty());

    // An empty image name is in every image name.
    Fault(0x4008, "");
    // Both are released in the order in which they were kept.
    EXPECT_EQ(Jpegs(SentExceed()), "IMG_1.jpg IMG_2.jpg ");
    EXPECT_TRUE(SentAlloc().empty()) << "no image was written, so no block time";
}

TEST_F(MemoryEventTest, EveryEventIsTracedAndOnlyTheSubscribedOnesAreHandled) {
    // Time 1 s with nothing kept: the fault is only there to be received and traced. The id 0x4007
    // is printed in decimal, 16391.
    Fault(0x4007, "1");
    bool traced = false;
    for (const host::TraceLine& line : host::TraceLines()) {
        if (line.text.find("  eventId = 16391") != std::string::npos) {
            EXPECT_EQ(line.label, "[INFO   ]:");
            traced = true;
        }
    }
    EXPECT_TRUE(traced);
    const auto logged = m_log.Matching("  eventId = 16391", kMemoryMonitorTag);
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0].prio, kPrioInfo);
    EXPECT_EQ(logged[0].msg.rfind("ReceiveEvent<", 0), 0U) << logged[0].msg;

    host::ClearTraceLines();
    KeepExceed("IMG.jpg", kFaultUs);
    // The text would match the kept "IMG.jpg", so only the unknown id, 4660 in decimal, keeps it
    // from being sent. Ignoring an event still counts as success and returns 0.
    EXPECT_EQ(m_monitor->ReceiveEvent(std::make_shared<TextEvent>(0x1234, "IMG")), 0);
    bool ignored = false;
    for (const host::TraceLine& line : host::TraceLines()) {
        if (line.text.find("  ingnored eventId = 4660") != std::string::npos) {
            EXPECT_EQ(line.label, "[VERBOSE]:");
            ignored = true;
        }
    }
    EXPECT_TRUE(ignored);
    EXPECT_EQ(m_log.Count("ingnored"), 0U) << "verbose texts go to the trace only";
    EXPECT_TRUE(host::ReportedEvents().empty());
    EXPECT_EQ(m_monitor->ReceiveEvent(nullptr), -22);

    // A trigger outside the table releases nothing and stays known as such.
    m_monitor->HandleDfxEvent(123, 1, "");
    EXPECT_TRUE(host::ReportedEvents().empty());
    EXPECT_EQ(m_peer.CheckMap().count(123), 1U);
    EXPECT_EQ(m_peer.CheckMap().at(123).checkType, 0U);
}

TEST_F(MemoryEventTest, PushedOutRecordsAreNotSent) {
    // One more than the monitor keeps, which is 30 exceed and 100 allocation records. They lie 10
    // s apart, so a window of 3 s to either side can reach only one of them.
    for (uint64_t i = 0; i < 31; ++i) {
        KeepExceed("IMG_" + std::to_string(i), kFaultUs + i * 10 * kSecond);
    }
    for (uint64_t i = 0; i < 101; ++i) {
        KeepAlloc(CAMERA_STATE_OPEN, kFaultUs + i * 10 * kSecond, kFaultUs + i * 10 * kSecond,
                  "_" + std::to_string(i));
    }
    Fault(0x4006, std::to_string(kFaultUs));
    EXPECT_TRUE(host::ReportedEvents().empty()) << "the 101st pushed out the first";
    Fault(0x4007, std::to_string(kFaultSeconds));
    EXPECT_TRUE(SentExceed().empty()) << "the 31st pushed out the first";
    // Record 1 is now the oldest one left. This fault also covers the time of allocation record 1
    // but leaves it alone, as its state is open, and so the last fault can still find it.
    Fault(0x4007, std::to_string(kFaultSeconds + 10));
    EXPECT_EQ(Jpegs(SentExceed()), "IMG_1 ");
    Fault(0x4006, std::to_string(kFaultUs + 10 * kSecond));
    EXPECT_EQ(Packages(SentAlloc()), "8_pkg_1 ");
}

// What make_shared asks for one event of type Event, its record allocating nothing of its own.
template <typename Event, typename Record>
size_t EventAllocationSize() {
    // An empty record keeps its strings and lists from allocating, so the last allocation seen is
    // the one make_shared made for the event.
    const std::shared_ptr<Event> probe = std::make_shared<Event>(Record{});
    return LastAllocationSizeOnThisThread();
}

TEST_F(MemoryEventTest, ARecordThatCouldNotBeSentWaitsForTheNextEvent) {
    // Shortened once this is "InputImage"; shortened again it would be "Im".
    const std::string doubled = "InputInputImageage";
    // One way of losing a send: how to keep a record, which allocation to fail, what is then
    // logged, and how to read what was sent and what is still kept. Both kinds of record go
    // through the same steps below.
    struct Case {
        const char* what;
        std::function<void()> keep;
        size_t eventSize;
        const char* method;
        std::string logged;
        std::function<std::string()> sent;
        std::function<size_t()> kept;
    };
    const Case cases[] = {
        {"exceed", [this] { KeepExceed("IMG_7.jpg", kFaultUs); },
         EventAllocationSize<ExceedEvent, pelk::telvoMemoryExceedThreshold>(),
         "ReportMemoryExceedEvent", "no memory to send the exceed record of IMG_7.jpg",
         [] { return Jpegs(SentExceed()); }, [this] { return m_peer.ExceedEvents().size(); }},
        {"allocation",
         [this, &doubled] {
             // Built by hand because KeepAlloc sets fixed allocation names, and this case needs
             // its own. The capture state and the span around the fault make the 0x4007 trigger
             // match it.
             pelk::telvoMemoryAllocTimeout record;
             record.package = "8_kept";
             record.state = CAMERA_STATE_CAPTURE;
             record.timeoutCnt = 3;
             record.stateStartTime = kFaultUs - kSecond;
             record.checkTime = kFaultUs + kSecond;
             record.allocInfos.resize(3);
             record.allocInfos[0].name = doubled;
             m_monitor->SaveMemoryAllocEvent(record);
         },
         EventAllocationSize<AllocEvent, pelk::telvoMemoryAllocTimeout>(), "ReportMemoryAllocEvent",
         "no memory to send the allocation record of state 0x8",
         [] {
             std::string text;
             for (const auto& record : SentAlloc()) {
                 text += record.package + " " + record.allocInfos.at(0).name + " ";
             }
             return text;
         },
         [this] { return m_peer.AllocEvents().size(); }},
    };
    // In the same order as the cases. The inner "InputImage" of the doubled name becomes "Im", and
    // "Input" + "Im" + "age" reads "InputImage". A failed send that had left its shortened name in
    // the kept record would turn up here as "Im".
    const std::vector<std::string> sentLater = {"IMG_7.jpg ", "8_kept InputImage "};
    for (size_t index = 0; index < std::size(cases); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.eventSize, 0U);
        c.keep();
        m_log.Clear();
        // Armed only after the record is kept, so that the next allocation of this size is the
        // event built on the delivery thread.
        FailNextAllocationOfSize(c.eventSize);
        Fault(0x4007, std::to_string(kFaultSeconds));
        // Withdraws a failure that nothing has used up, so that it cannot strike the checks or the
        // second fault.
        FailNextAllocationOfSize(0);
        ASSERT_EQ(CountLogged(kPrioError, c.method, c.logged), 1U) << m_log.Dump();
        EXPECT_TRUE(host::ReportedEvents().empty());
        EXPECT_EQ(c.kept(), 1U) << "kept, not dropped unsent";

        // The same fault again: the record is still there, matches as before and leaves the list
        // once it is sent.
        Fault(0x4007, std::to_string(kFaultSeconds));
        EXPECT_EQ(c.sent(), sentLater[index]) << "sent as it would have been the first time";
        EXPECT_EQ(c.kept(), 0U);
    }
}

TEST_F(MemoryEventTest, ASentRecordKeepsItsFieldsAtTheirOffsets) {
    KeepExceed("IMG.jpg", kFaultUs);
    Fault(0x4008, "IMG");
    const auto sent = SentExceed();
    ASSERT_EQ(sent.size(), 1U);
    const auto* raw = reinterpret_cast<const uint8_t*>(&sent[0]);
    // Copies the bytes out rather than casting the pointer, which avoids reading an object through
    // an unrelated type.
    auto u32At = [raw](size_t offset) {
        uint32_t value = 0;
        std::memcpy(&value, raw + offset, sizeof(value));
        return value;
    };
    EXPECT_EQ(u32At(0), 1000U) << "maxUsable";
    EXPECT_EQ(u32At(4), 1200U) << "maxUsed";
    EXPECT_EQ(u32At(32), 700U) << "sysFreeMem";
    EXPECT_EQ(u32At(36), 2U) << "goingCnt";
    // The later offsets are checked only when the build's strings are laid out as on the device;
    // the four above must hold in either case.
    if (PelkCamera::kDeviceStringLayout) {
        EXPECT_EQ(u32At(64), 5U) << "scene";
        EXPECT_EQ(static_cast<int32_t>(u32At(80)), 918000040) << "trigEventId";
    }
}

// Holds the framework's delivery thread in the first log line that matches, until released. The
// host log calls its hook under its own lock, so no other thread may log while one is held.
class HeldDelivery {
public:
    explicit HeldDelivery(std::string text) : m_text(std::move(text)) {
        host::SetLogHook([this](int, const std::string&, const std::string& msg) {
            base::MutexLocker lock(m_mutex);
            // Holds a single line: once m_held is set, further matches pass straight through.
            if (m_held || msg.find(m_text) == std::string::npos) {
                return;
            }
            m_held = true;
            m_changed.notify_all();
            // Waiting gives up m_mutex, so WaitHeld and Release can take it meanwhile. A release
            // that came first is not lost, since the condition is tested before sleeping.
            m_changed.wait(lock, [this]() REQUIRES(m_mutex) { return m_released; });
        });
    }
    // Lets the delivery go whatever the test did, and waits for it before the hook's state goes.
    ~HeldDelivery() {
        Release();
        host::WaitForEventDelivery();
        host::SetLogHook(nullptr);
    }
    // The hook has captured this object's address, so the object must stay where it was built.
    HeldDelivery(const HeldDelivery&) = delete;
    HeldDelivery& operator=(const HeldDelivery&) = delete;

    // Returns false only if the deadline passes with no matching line. It stays true after
    // Release, because m_held is never reset.
    bool WaitHeld(std::chrono::seconds deadline) {
        base::MutexLocker lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [this]() REQUIRES(m_mutex) { return m_held; });
    }
    void Release() {
        base::MutexLocker lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    const std::string m_text;
    base::Mutex m_mutex;  // guards m_held and m_released
    base::ConditionVariable m_changed;
    bool m_held GUARDED_BY(m_mutex) = false;
    bool m_released GUARDED_BY(m_mutex) = false;
};

// The framework runs a delivery with its own locks let go, so dropping a monitor can meet one
// already under way: the drop waits for it, and the records it releases are still sent.
TEST_F(MemoryEventTest, DroppingAMonitorWaitsOutADeliveryInProgress) {
    std::shared_ptr<CameraMemoryMonitor> monitor = CameraMemoryMonitorTestPeer::MakeMonitor();
    for (int index = 0; index < 20; ++index) {
        KeepExceedIn(*monitor, "IMG_" + std::to_string(index), kFaultUs);
    }
    // The singleton, subscribed first, has no records; the held line is the second monitor's.
    HeldDelivery held(
        "]enter, trigEventId=918000040 (0x3, 0x28), eventTime=IMG, "
        "exceedEventCnt=20, allocEventCnt=0");
    // Published directly, since Fault would wait for a delivery that is being held and never
    // return.
    host::PublishEvent(0x4008, "IMG");
    ASSERT_TRUE(held.WaitHeld(std::chrono::seconds(10))) << "the delivery never reached it";

    // The task takes over the last reference, so the monitor is destroyed on its thread. Until the
    // release below, use no check that returns early: `dropped` is destroyed before `held`, and
    // its destructor waits for a task that cannot finish while the delivery is held.
    std::future<void> dropped =
        std::async(std::launch::async, [doomed = std::move(monitor)]() mutable { doomed.reset(); });
    EXPECT_EQ(dropped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the monitor went while its delivery was still running";
    held.Release();
    EXPECT_EQ(dropped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    host::WaitForEventDelivery();
    EXPECT_EQ(SentExceed().size(), 20U);
}

}  // namespace
}  // namespace memmontest
