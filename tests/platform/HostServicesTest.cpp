// The host trace collector, event framework, monitoring client, native handles and clock.

#include <cutils/native_handle.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utils/Timers.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DfxMonitorAgency.h"
#include "DvlxTrace.h"
#include "Mutex.h"
#include "TelvoManager.h"
#include "host/HostPlatform.h"

namespace {

// Calls the host services as a client would and then reads back what they recorded or did.
// Published events reach the clients' callbacks on another thread, so the tests wait for delivery
// before they look at the results. Trace lines, reported events and the agency's availability are
// shared by the process; tests that change them restore them at the end, because the counts
// checked here assume an empty start. Native handles and the clock are compared with what the
// system calls themselves report.
TEST(HostTraceTest, KeepsEachFormattedLineWithItsLabel) {
    DVLX_AddData(DVLX_LABEL_WARNING, "%s:%d  %s failed", "CameraHandleMonitor.cpp", 120,
                 "memset_s(&info, sizeof(info), 0, sizeof(info))");
    // The pointer is printed and never followed, so an arbitrary address will do.
    DVLX_AddData(DVLX_LABEL_VERBOSE, "%s:%d  handle(%p) added", "CameraHandleMonitor.cpp", 88,
                 reinterpret_cast<void*>(0x1234));
    const std::vector<host::TraceLine> lines = host::TraceLines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].label, "[WARNING]:");
    EXPECT_EQ(lines[0].text,
              "CameraHandleMonitor.cpp:120  memset_s(&info, sizeof(info), 0, sizeof(info)) failed");
    EXPECT_EQ(lines[1].label, "[VERBOSE]:");
    EXPECT_EQ(lines[1].text, "CameraHandleMonitor.cpp:88  handle(0x1234) added");

    host::ClearTraceLines();
    EXPECT_TRUE(host::TraceLines().empty());
}

// What one run of a callback saw: the event's id and text, and the thread it ran on.
struct Delivery {
    uint32_t id;
    std::string text;
    std::thread::id thread;
    bool operator==(const Delivery& other) const {
        return id == other.id && text == other.text;  // the thread is checked on its own
    }
};

// Lets gtest print a readable entry when a comparison fails, where it would otherwise show raw
// bytes.
std::ostream& operator<<(std::ostream& out, const Delivery& d) {
    return out << "{" << d.id << ", \"" << d.text << "\"}";
}

// A client of the host agency that keeps what its callback received.
class RecordingClient {
public:
    // Needs the agency to be available, because the result of GetEventAgency is used without a
    // null check.
    explicit RecordingClient(const std::string& name)
        : m_client(
              pelk::DfxMonitorAgency::GetInstance().GetEventAgency()->CreateEventClient(name)) {}

    // Must be true before Register or Subscribe is called, as both go through m_client without
    // checking it.
    bool Created() const { return m_client != nullptr; }

    int Register() {
        // The callback holds this, so the object must stay alive while events can still arrive.
        // The tests wait for delivery before their clients go out of scope.
        return m_client->RegisterEventCallback([this](std::shared_ptr<Qiv::IEvent> event) {
            // This runs on the agency's thread while the test's own thread may be calling
            // Received.
            base::MutexLocker lock(m_mutex);
            m_received.push_back(
                {event->GetEventId(), event->GetEventText(), std::this_thread::get_id()});
            return 0;
        });
    }

    int Subscribe(const std::vector<uint32_t>& ids) { return m_client->SubscribeEvents(ids); }

    // Returns a copy made under the lock, so the caller can walk the list without holding m_mutex.
    std::vector<Delivery> Received() const {
        base::MutexLocker lock(m_mutex);
        return m_received;
    }

private:
    std::shared_ptr<pelk::IEventClient> m_client;
    mutable base::Mutex m_mutex;  // guards m_received
    std::vector<Delivery> m_received GUARDED_BY(m_mutex);
};

TEST(HostEventAgencyTest, DeliversSubscribedIdsOnTheAgencysOwnThread) {
    RecordingClient monitor("MemoryMonitorClient");
    RecordingClient other("OtherClient");
    RecordingClient unsubscribed("UnsubscribedClient");
    ASSERT_TRUE(monitor.Created() && other.Created() && unsubscribed.Created());
    monitor.Register();
    EXPECT_EQ(monitor.Subscribe({0x4006, 0x4007}), 0);
    other.Register();
    EXPECT_EQ(other.Subscribe({0x4008}), 0);
    // This client has a callback but no subscription, which shows that registering alone delivers
    // nothing.
    unsubscribed.Register();

    // The ids are interleaved so that a wrong route or a changed order shows: monitor has to see
    // 0x4006 and then 0x4007, other only 0x4008, and 0x4009 reaches no one.
    host::PublishEvent(0x4006, "1700000000123456");
    host::PublishEvent(0x4008, "IMG_20240101_120000");
    host::PublishEvent(0x4009, "nobody asked for this");
    host::PublishEvent(0x4007, "1700000000");
    // Without this wait the lists could be read before the other thread has filled them.
    host::WaitForEventDelivery();

    // The empty braces make a default thread id, which names no thread; the comparison leaves that
    // field out.
    const std::vector<Delivery> expectedMonitor = {{0x4006, "1700000000123456", {}},
                                                   {0x4007, "1700000000", {}}};
    const std::vector<Delivery> expectedOther = {{0x4008, "IMG_20240101_120000", {}}};
    EXPECT_EQ(monitor.Received(), expectedMonitor);
    EXPECT_EQ(other.Received(), expectedOther);
    EXPECT_TRUE(unsubscribed.Received().empty());
    for (const auto& received : {monitor.Received(), other.Received()}) {
        for (const Delivery& d : received) {
            EXPECT_NE(d.thread, std::this_thread::get_id()) << d;
        }
    }
}

TEST(HostEventAgencyTest, SubscribedClientWithoutCallbackIsSkipped) {
    auto agency = pelk::DfxMonitorAgency::GetInstance().GetEventAgency();
    ASSERT_NE(agency, nullptr);
    auto silent = agency->CreateEventClient("SilentClient");
    ASSERT_NE(silent, nullptr);
    // Subscribed without a callback, this client has nothing to call. The agency has to pass over
    // it and still reach the listener that subscribes after it.
    EXPECT_EQ(silent->SubscribeEvents({0x4006}), 0);
    RecordingClient listener("ListenerClient");
    listener.Register();
    listener.Subscribe({0x4006});

    host::PublishEvent(0x4006, "1");
    host::WaitForEventDelivery();
    EXPECT_EQ(listener.Received().size(), 1U);
}

TEST(HostEventAgencyTest, WaitReturnsOnlyAfterTheCallbackFinished) {
    auto client =
        pelk::DfxMonitorAgency::GetInstance().GetEventAgency()->CreateEventClient("SlowClient");
    ASSERT_NE(client, nullptr);
    // Written on the agency's thread and read here, hence atomic. The callback refers to it, so it
    // must outlive the delivery.
    std::atomic<bool> finished{false};
    client->RegisterEventCallback([&finished](std::shared_ptr<Qiv::IEvent>) {
        // The pause makes it likely that the callback is still running when the wait begins. A
        // wait that ended once the event was handed over would then find finished still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = true;
        return 0;
    });
    client->SubscribeEvents({0x4008});
    host::PublishEvent(0x4008, "IMG");
    host::WaitForEventDelivery();
    EXPECT_TRUE(finished.load());
}

TEST(HostEventAgencyTest, AgencyCanBeWithdrawn) {
    pelk::DfxMonitorAgency& framework = pelk::DfxMonitorAgency::GetInstance();
    ASSERT_NE(framework.GetEventAgency(), nullptr);
    host::SetEventAgencyAvailable(false);
    EXPECT_EQ(framework.GetEventAgency(), nullptr);
    // The switch outlasts this test. Left off, it would make later tests call through the null
    // agency.
    host::SetEventAgencyAvailable(true);
    EXPECT_NE(framework.GetEventAgency(), nullptr);
}

TEST(HostEventAgencyTest, ClientNeedsAName) {
    EXPECT_EQ(pelk::DfxMonitorAgency::GetInstance().GetEventAgency()->CreateEventClient(""),
              nullptr);
}

using ExceedEvent =
    pelk::WrapperEvent<pelk::TELVO_MEMORY_EXCEED_THRESHOLD, pelk::telvoMemoryExceedThreshold>;
using AllocEvent =
    pelk::WrapperEvent<pelk::TELVO_MEMORY_ALLOC_TIMEOUT, pelk::telvoMemoryAllocTimeout>;

TEST(HostTelvoTest, RecordsEveryReportedEventWithItsInnerId) {
    pelk::telvoMemoryExceedThreshold exceed;
    exceed.maxUsable = 3000;
    exceed.maxUsed = 3500;
    exceed.jpeg = "IMG_0001.jpg";
    exceed.trigEventId = 918009006;
    pelk::telvoMemoryAllocTimeout timeout;
    timeout.package = "8_com.example.camera";
    timeout.state = 0x8;
    timeout.allocInfos.push_back({"CaptureNode", 4096, 6000, 1700000000000000ULL, 512, {}});

    pelk::TelvoManager& manager = pelk::TelvoManager::GetInstance();
    EXPECT_EQ(manager.reportMsgImpl(std::make_shared<ExceedEvent>(exceed)), 0);
    EXPECT_EQ(manager.reportMsgImpl(std::make_shared<AllocEvent>(timeout)), 0);
    exceed.jpeg = "changed after sending";  // the event carries its own copy

    const std::vector<host::ReportedEvent> reported = host::ReportedEvents();
    ASSERT_EQ(reported.size(), 2U);
    EXPECT_EQ(reported[0].innerId, 28);
    EXPECT_EQ(reported[1].innerId, 29);

    // The cast gives null unless the recorded event has exactly this event id and record type, so
    // it checks the type as well as giving access to the record.
    auto sentExceed = std::dynamic_pointer_cast<ExceedEvent>(reported[0].event);
    ASSERT_NE(sentExceed, nullptr);
    EXPECT_EQ(sentExceed->GetRecord().maxUsable, 3000U);
    EXPECT_EQ(sentExceed->GetRecord().maxUsed, 3500U);
    EXPECT_EQ(sentExceed->GetRecord().jpeg, "IMG_0001.jpg");
    EXPECT_EQ(sentExceed->GetRecord().trigEventId, 918009006);

    auto sentTimeout = std::dynamic_pointer_cast<AllocEvent>(reported[1].event);
    ASSERT_NE(sentTimeout, nullptr);
    EXPECT_EQ(sentTimeout->GetRecord().package, "8_com.example.camera");
    EXPECT_EQ(sentTimeout->GetRecord().state, 0x8U);
    ASSERT_EQ(sentTimeout->GetRecord().allocInfos.size(), 1U);
    EXPECT_EQ(sentTimeout->GetRecord().allocInfos[0].name, "CaptureNode");
    EXPECT_EQ(sentTimeout->GetRecord().allocInfos[0].allocElapsed, 6000U);

    // The list outlives the test, and the next one expects to find it empty.
    host::ClearReportedEvents();
    EXPECT_TRUE(host::ReportedEvents().empty());
}

TEST(HostTelvoTest, EmptyEventIsRefusedAndNotRecorded) {
    EXPECT_NE(pelk::TelvoManager::GetInstance().reportMsgImpl(nullptr), 0);
    EXPECT_TRUE(host::ReportedEvents().empty());
}

// Three ints of 4 bytes come first and data starts at offset 12. The size is also 12, because the
// data array takes no room in the struct; the slots lie directly behind it.
static_assert(offsetof(native_handle_t, version) == 0, "native_handle_t::version");
static_assert(offsetof(native_handle_t, numFds) == 4, "native_handle_t::numFds");
static_assert(offsetof(native_handle_t, numInts) == 8, "native_handle_t::numInts");
static_assert(offsetof(native_handle_t, data) == 12, "native_handle_t::data");
static_assert(sizeof(native_handle_t) == 12, "native_handle_t size");

// F_GETFD reads the descriptor's flags without changing anything. Only a failure with EBADF means
// closed; errno is looked at just when the call returned -1.
bool IsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(HostNativeHandleTest, CreateCloseDelete) {
    native_handle_t* handle = native_handle_create(2, 3);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->version, static_cast<int>(sizeof(native_handle_t)));
    EXPECT_EQ(handle->numFds, 2);
    EXPECT_EQ(handle->numInts, 3);
    // Two descriptors and three integers make five slots, all zero at the start.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(handle->data[i], 0) << "slot " << i;
    }
    int fds[2];
    // A pipe supplies two real descriptors, so their closing can be observed. They go in slots 0
    // and 1, because descriptors come before integers in data.
    ASSERT_EQ(pipe(fds), 0);
    handle->data[0] = fds[0];
    handle->data[1] = fds[1];
    handle->data[2] = 77;  // the integers are not descriptors and stay alone

    // Closing releases the descriptors but not the handle's memory, which is why the delete
    // follows as a separate step.
    EXPECT_EQ(native_handle_close(handle), 0);
    // This must come before anything opens a new descriptor, since the system may hand out the
    // same number again.
    EXPECT_FALSE(IsOpen(fds[0]));
    EXPECT_FALSE(IsOpen(fds[1]));
    EXPECT_EQ(native_handle_delete(handle), 0);
}

TEST(HostNativeHandleTest, CountsOutsideTheLimitsAreRefused) {
    struct Case {
        int numFds;
        int numInts;
        bool created;
    };
    // Each count has its own limit of 1024, inclusive: 1024 of both is accepted, while 1025 of
    // either is refused even when the other is 0.
    const Case cases[] = {
        {0, 0, true},   {1024, 1024, true}, {-1, 0, false},
        {0, -1, false}, {1025, 0, false},   {0, 1025, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.numFds) + " fds, " + std::to_string(c.numInts) + " ints");
        native_handle_t* handle = native_handle_create(c.numFds, c.numInts);
        EXPECT_EQ(handle != nullptr, c.created);
        // In the refused cases the handle is null, and deleting it must succeed as well.
        EXPECT_EQ(native_handle_delete(handle), 0);
    }
}

// Joins seconds and nanoseconds into one 64-bit count: 2 s and 5 ns become 2000000005.
int64_t MonotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

TEST(HostClockTest, SystemTimeIsTheMonotonicClockInNanoseconds) {
    // The two systemTime readings are taken between two direct ones. The monotonic clock never
    // runs backwards, so the four must be in order; equal values are allowed because neighbouring
    // readings can fall on the same tick. A reading from another clock or in another unit would
    // normally land outside these bounds.
    const int64_t before = MonotonicNow();
    const nsecs_t implicitClock = systemTime();
    const nsecs_t explicitClock = systemTime(SYSTEM_TIME_MONOTONIC);
    const int64_t after = MonotonicNow();
    EXPECT_LE(before, implicitClock);
    EXPECT_LE(implicitClock, explicitClock);
    EXPECT_LE(explicitClock, after);
}

}  // namespace
