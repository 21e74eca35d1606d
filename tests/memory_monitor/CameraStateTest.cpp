// Camera states and the checks their changes run, the allocation-timeout records, and the peak
// snapshot.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "MemoryMonitorTestSupport.h"
#include "MonitorTestSupport.h"

namespace memmontest {
namespace {

using PelkCamera::CAMERA_STATE_CAPTURE;
using PelkCamera::CAMERA_STATE_CONFIG;
using PelkCamera::CAMERA_STATE_OPEN;
using PelkCamera::CAMERA_STATE_PREVIEW;
using PelkCamera::CAMERA_STATE_RECORD;
using PelkCamera::CAMERA_STATE_RECORD_CAPTURE;
using PelkCamera::CameraMemoryInfo;
using PelkCamera::RELATED_PROCESS_CAMERA_PROVIDER;

using CameraStateTest = MemoryMonitorTest;
using Step = std::function<void(CameraMemoryMonitor&)>;

// Drives a monitor through steps on a clock the tests set, then reads through the peer what a
// change left behind: states, start times, slow-allocation lists and kept records. A Step wraps
// one call as a value, so the tables can hold a setup and the change under test; State and
// OwnCapture capture their argument by value, so a step outlives the call that made it. The peak
// test feeds SetCameraMemoryInfoPeak directly instead, and also uses the shared registry, which it
// has to empty again.
Step State(uint32_t state) {
    return [state](CameraMemoryMonitor& m) { m.SetCameraState(static_cast<CameraState>(state)); };
}
// Switches only the own pool's state: true moves it to the capture state that goes with the camera
// state, false back to the current camera state. The camera state itself is left alone.
Step OwnCapture(bool on) {
    return [on](CameraMemoryMonitor& m) { m.SetCameraQivCapture(on); };
}

// Three slow allocations in each list, enough for a check to keep a record.
void FillBothSlowLists(CameraMemoryMonitor& monitor) {
    // With none above 10000 us it takes three to keep a record, so a check of either list leaves a
    // trace in AllocEvents.
    for (int i = 0; i < 3; ++i) {
        CameraMemoryItemInfo item = HalItem("hal" + std::to_string(i), "hal", kMb, 6000);
        monitor.InsertMemoryPoolHalItem(item);
        CameraHandleMonitor::CameraHandleInfo record = OwnRecord("own", kMb, 6000);
        monitor.UpdateMemoryPoolQivItem(record);
    }
}

// "own:0x4" for a record of the own pool that ended in state 0x4, "hal:..." for the HAL's.
std::string Describe(const std::vector<pelk::telvoMemoryAllocTimeout>& records) {
    std::string text;
    for (const pelk::telvoMemoryAllocTimeout& record : records) {
        // Sixteen bytes are enough for the longest text: 0x, eight hex digits and the terminator
        // make eleven.
        char state[16];
        std::snprintf(state, sizeof(state), "0x%x", record.state);
        // The trailing space is part of the format, so the expected strings in the table end in
        // one too. No records give an empty string.
        text += std::string(record.isQiv != 0 ? "own:" : "hal:") + state + " ";
    }
    return text;
}

TEST_F(CameraStateTest, EachChangeChecksTheListOfTheStateThatEnded) {
    struct Case {
        const char* name;
        // Runs before the slow lists are filled, so a check it triggers finds them empty and keeps
        // nothing.
        std::vector<Step> setup;
        Step change;
        // The two expected states differ while a capture runs in only one of them: preview to
        // capture leaves the camera at 0x8 and the own pool at 0x4.
        uint32_t cameraState;
        uint32_t qivState;
        const char* records;  // kept by the change, in order
        // Whether the state's start time becomes the time of the change. An own capture moves
        // neither time, even though it changes the own state.
        bool cameraTimeMoves;
        bool qivTimeMoves;
    };
    // A record carries the state that ended: 0x1 open, 0x4 preview, 0x8 capture, 0x10 record. The
    // own state follows the camera state except into a capture or during an own capture, so
    // preview to capture keeps only hal:0x4. The first state after none checks no list, yet an own
    // capture started while the own state is still 0 keeps own:0x0.
    const Case cases[] = {
        {"the state already current",
         {State(CAMERA_STATE_PREVIEW)},
         State(CAMERA_STATE_PREVIEW),
         CAMERA_STATE_PREVIEW,
         CAMERA_STATE_PREVIEW,
         "",
         false,
         false},
        {"the first state",
         {},
         State(CAMERA_STATE_PREVIEW),
         CAMERA_STATE_PREVIEW,
         CAMERA_STATE_PREVIEW,
         "",
         true,
         true},
        {"the first state is a capture",
         {},
         State(CAMERA_STATE_CAPTURE),
         CAMERA_STATE_CAPTURE,
         0,
         "",
         true,
         true},
        {"preview to config",
         {State(CAMERA_STATE_PREVIEW)},
         State(CAMERA_STATE_CONFIG),
         CAMERA_STATE_CONFIG,
         CAMERA_STATE_CONFIG,
         "hal:0x4 own:0x4 ",
         true,
         true},
        {"preview to capture",
         {State(CAMERA_STATE_PREVIEW)},
         State(CAMERA_STATE_CAPTURE),
         CAMERA_STATE_CAPTURE,
         CAMERA_STATE_PREVIEW,
         "hal:0x4 ",
         true,
         false},
        {"capture back to preview",
         {State(CAMERA_STATE_PREVIEW), State(CAMERA_STATE_CAPTURE)},
         State(CAMERA_STATE_PREVIEW),
         CAMERA_STATE_PREVIEW,
         CAMERA_STATE_PREVIEW,
         "hal:0x8 ",
         true,
         false},
        {"own capture in preview",
         {State(CAMERA_STATE_PREVIEW)},
         OwnCapture(true),
         CAMERA_STATE_PREVIEW,
         CAMERA_STATE_CAPTURE,
         "own:0x4 ",
         false,
         false},
        {"own capture while recording",
         {State(CAMERA_STATE_RECORD)},
         OwnCapture(true),
         CAMERA_STATE_RECORD,
         CAMERA_STATE_RECORD_CAPTURE,
         "own:0x10 ",
         false,
         false},
        {"own capture while the camera captures recording",
         {State(CAMERA_STATE_RECORD_CAPTURE)},
         OwnCapture(true),
         CAMERA_STATE_RECORD_CAPTURE,
         CAMERA_STATE_RECORD_CAPTURE,
         "own:0x0 ",
         false,
         false},
        {"own capture again",
         {State(CAMERA_STATE_PREVIEW), OwnCapture(true)},
         OwnCapture(true),
         CAMERA_STATE_PREVIEW,
         CAMERA_STATE_CAPTURE,
         "",
         false,
         false},
        {"a camera change during an own capture",
         {State(CAMERA_STATE_PREVIEW), OwnCapture(true)},
         State(CAMERA_STATE_CONFIG),
         CAMERA_STATE_CONFIG,
         CAMERA_STATE_CAPTURE,
         "hal:0x4 ",
         true,
         false},
        {"the own capture ends",
         {State(CAMERA_STATE_PREVIEW), OwnCapture(true), State(CAMERA_STATE_CONFIG)},
         OwnCapture(false),
         CAMERA_STATE_CONFIG,
         CAMERA_STATE_CONFIG,
         "own:0x8 ",
         false,
         false},
        {"no own capture to end",
         {State(CAMERA_STATE_OPEN)},
         OwnCapture(false),
         CAMERA_STATE_OPEN,
         CAMERA_STATE_OPEN,
         "",
         false,
         false},
        {"back to no state",
         {State(CAMERA_STATE_OPEN)},
         State(0),
         0,
         0,
         "hal:0x1 own:0x1 ",
         true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh monitor starts in state 0 with empty lists and no records, so no row depends on
        // the one before.
        std::shared_ptr<CameraMemoryMonitor> monitor = CameraMemoryMonitorTestPeer::MakeMonitor();
        CameraMemoryMonitorTestPeer peer(monitor);
        m_clock.Set(kStartUs);
        for (const Step& step : c.setup) {
            step(*monitor);
        }
        // Setup ran at kStartUs, the lists fill 1000 us later and the change comes at 2000 us, so
        // a start time that stayed can't be mistaken for one that moved.
        m_clock.Set(kStartUs + 1000);
        FillBothSlowLists(*monitor);
        // Read before the change: its records must carry these old start times, and a time that
        // doesn't move must still equal them.
        const uint64_t cameraTime = peer.CameraStateTime();
        const uint64_t qivTime = peer.QivStateTime();
        m_clock.Set(kStartUs + 2000);

        c.change(*monitor);

        EXPECT_EQ(peer.CameraState(), c.cameraState);
        EXPECT_EQ(peer.QivState(), c.qivState);
        const std::vector<pelk::telvoMemoryAllocTimeout> records = peer.AllocEvents();
        EXPECT_EQ(Describe(records), c.records);
        const std::string described = Describe(records);
        // The record text also tells which lists were checked. Both were filled far enough for a
        // record, so no record means no check, and the three entries must still be waiting.
        const bool halChecked = described.find("hal:") != std::string::npos;
        const bool ownChecked = described.find("own:") != std::string::npos;
        EXPECT_EQ(peer.HalSlowAllocs().size(), halChecked ? 0U : 3U) << "a check takes the list";
        EXPECT_EQ(peer.QivSlowAllocs().size(), ownChecked ? 0U : 3U);
        EXPECT_EQ(peer.CameraStateTime(), c.cameraTimeMoves ? kStartUs + 2000 : cameraTime);
        EXPECT_EQ(peer.QivStateTime(), c.qivTimeMoves ? kStartUs + 2000 : qivTime);
        for (const pelk::telvoMemoryAllocTimeout& record : records) {
            // The records of one change see the state times from before it.
            EXPECT_EQ(record.stateStartTime, record.isQiv != 0 ? qivTime : cameraTime);
            EXPECT_EQ(record.checkTime, kStartUs + 2000);
        }
    }
}

// Two separate conditions keep a record: more than two slow allocations, or two above 10000 us.
// The limit is strict, so two of exactly 10000 us keep nothing while two of 10001 us do. One of
// 20000 us beside one of 6000 us meets neither condition.
TEST_F(CameraStateTest, AStateKeepsARecordForMoreThanTwoSlowOrTwoVerySlowAllocations) {
    struct Case {
        std::vector<uint32_t> durations;
        bool kept;
    };
    const Case cases[] = {
        {{}, false},
        {{6000}, false},
        {{20000}, false},
        {{6000, 20000}, false},
        {{10000, 10000}, false},
        {{11000, 12000}, true},
        {{10001, 10001}, true},
        {{6000, 6000, 6000}, true},
    };
    for (const Case& c : cases) {
        std::string name;
        for (uint32_t d : c.durations) {
            name += std::to_string(d) + " ";
        }
        SCOPED_TRACE(name);
        std::shared_ptr<CameraMemoryMonitor> monitor = CameraMemoryMonitorTestPeer::MakeMonitor();
        CameraMemoryMonitorTestPeer peer(monitor);
        // The first state after none checks nothing, so the items go in after it and the later
        // change to config runs the one check.
        monitor->SetCameraState(CAMERA_STATE_PREVIEW);
        for (size_t i = 0; i < c.durations.size(); ++i) {
            CameraMemoryItemInfo item = HalItem("i" + std::to_string(i), "u", kMb, c.durations[i]);
            monitor->InsertMemoryPoolHalItem(item);
        }
        monitor->SetCameraState(CAMERA_STATE_CONFIG);
        // A check sums up its whole list in one record, however many items were slow.
        EXPECT_EQ(peer.AllocEvents().size(), c.kept ? 1U : 0U);
        EXPECT_TRUE(peer.HalSlowAllocs().empty()) << "taken whether or not a record is kept";
    }
}

TEST_F(CameraStateTest, ARecordCarriesTheFiveSlowestSlowestFirst) {
    m_monitor->SetCameraInfo("com.example.cam", 7);
    m_monitor->SetCameraState(CAMERA_STATE_PREVIEW);
    // The clock has not moved yet, so this is when preview began.
    const uint64_t stateStart = kStartUs;
    // Sorted downwards this gives 12000, 9000, 9000, 8000 and 7000. The 6000 at index 0 and the
    // 5500 at index 6 drop out of allocInfos but still count in timeoutCnt, which is 7.
    const uint32_t durations[] = {6000, 9000, 7000, 12000, 8000, 9000, 5500};
    for (size_t i = 0; i < 7; ++i) {
        // Gives each item its own allocTime, the insertion time less its duration: index 3 started
        // at kStartUs + 400000 - 12000 = kStartUs + 388000.
        m_clock.Set(kStartUs + 100000 * (i + 1));
        // More than 32 bits: the monitoring record carries the low 32 bits only.
        const uint64_t size = (1ULL << 32) + (i + 1) * kMb;
        CameraMemoryItemInfo item =
            HalItem("i" + std::to_string(i), "user" + std::to_string(i), size, durations[i]);
        m_monitor->InsertMemoryPoolHalItem(item);
    }
    // Well past the last insertion, so checkTime shows when the check ran and not when an item
    // arrived.
    m_clock.Set(kStartUs + 5000000);
    m_monitor->SetCameraState(CAMERA_STATE_CONFIG);

    const std::vector<pelk::telvoMemoryAllocTimeout> records = m_peer.AllocEvents();
    ASSERT_EQ(records.size(), 1U);
    const pelk::telvoMemoryAllocTimeout& record = records[0];
    EXPECT_EQ(record.package, "8_com.example.cam");
    EXPECT_EQ(record.scene, 7U);
    EXPECT_EQ(record.state, CAMERA_STATE_PREVIEW);
    EXPECT_EQ(record.isQiv, 0U);
    EXPECT_EQ(record.timeoutCnt, 7U);
    EXPECT_EQ(record.checkTime, kStartUs + 5000000);
    EXPECT_EQ(record.stateStartTime, stateStart);
    EXPECT_EQ(record.trigEventId, 0) << "set only when sent";
    EXPECT_TRUE(record.time.empty());

    // Slowest first; the two of 9000 us keep their order.
    const size_t expectedOrder[] = {3, 1, 5, 4, 2};
    ASSERT_EQ(record.allocInfos.size(), 5U);
    for (size_t rank = 0; rank < 5; ++rank) {
        SCOPED_TRACE(rank);
        // Index of the inserted item expected at this rank; its user name, size and times all
        // follow from it.
        const size_t i = expectedOrder[rank];
        const pelk::AllocInfo& alloc = record.allocInfos[rank];
        EXPECT_EQ(alloc.name, "user" + std::to_string(i));
        // Index 3 went in with 2^32 + 4 * kMb bytes; the cast drops the upper half and leaves 4 *
        // kMb.
        EXPECT_EQ(alloc.size, static_cast<uint32_t>((i + 1) * kMb));
        EXPECT_EQ(alloc.allocElapsed, durations[i]);
        EXPECT_EQ(alloc.allocTime, kStartUs + 100000 * (i + 1) - durations[i]);
        EXPECT_EQ(alloc.sysFreeMem, 0U) << "none was slow enough to be sampled";
        ASSERT_EQ(alloc.procMemInfo.size(), 3U) << "three records even without a sample";
        // The first name is the package given to SetCameraInfo. The pid below stays 0 because
        // nothing was sampled.
        EXPECT_EQ(alloc.procMemInfo[0].name, "com.example.cam");
        EXPECT_EQ(alloc.procMemInfo[1].name, "cameraserver");
        EXPECT_EQ(alloc.procMemInfo[2].name, "camera.provider");
        EXPECT_EQ(alloc.procMemInfo[2].pid, 0);
    }
}

TEST_F(CameraStateTest, SampledAllocationsCarryTheirSampleIntoTheRecord) {
    m_monitor->SetCameraState(CAMERA_STATE_OPEN);
    for (int i = 0; i < 3; ++i) {
        // At 20000 us and 8 MB these are slow enough to be sampled, unlike the 12000 us item of
        // the test before.
        CameraHandleMonitor::CameraHandleInfo record = OwnRecord("burst", 8 * kMb, 20000);
        m_monitor->UpdateMemoryPoolQivItem(record);
    }
    // The own state followed the camera to open; starting an own capture ends it and so checks the
    // own list without a camera change.
    m_monitor->SetCameraQivCapture(true);
    const std::vector<pelk::telvoMemoryAllocTimeout> records = m_peer.AllocEvents();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].isQiv, 1U);
    EXPECT_EQ(records[0].state, CAMERA_STATE_OPEN);
    ASSERT_EQ(records[0].allocInfos.size(), 3U);
    const pelk::AllocInfo& alloc = records[0].allocInfos[0];
    EXPECT_EQ(alloc.sysFreeMem, 2048U);
    ASSERT_EQ(alloc.procMemInfo.size(), 3U);
    // The provider's entry is the running test process, so its resident size must come out above
    // zero.
    EXPECT_EQ(alloc.procMemInfo[RELATED_PROCESS_CAMERA_PROVIDER].pid, getpid());
    EXPECT_GT(alloc.procMemInfo[RELATED_PROCESS_CAMERA_PROVIDER].rssSize, 0U);
}

TEST_F(CameraStateTest, TheNewestHundredAllocationRecordsAreKept) {
    // One past the limit of 100, so just the record of scene 1 has to go.
    for (uint32_t scene = 1; scene <= 101; ++scene) {
        pelk::telvoMemoryAllocTimeout record;
        // The scene serves as a serial number that shows which records stayed.
        record.scene = scene;
        m_monitor->SaveMemoryAllocEvent(record);
    }
    const std::vector<pelk::telvoMemoryAllocTimeout> records = m_peer.AllocEvents();
    ASSERT_EQ(records.size(), 100U);
    EXPECT_EQ(records.front().scene, 2U) << "the oldest went";
    EXPECT_EQ(records.back().scene, 101U);
}

TEST_F(CameraStateTest, APeakIsASnapshotOfTotalsPoolsAndProcessesAboveTheUsableSize) {
    // One own buffer in the registry, one HAL item in the pool.
    std::shared_ptr<CameraHandleMonitor> registry = CameraHandleMonitor::Instance();
    std::shared_ptr<PelkCamera::CameraHandle> handle = monitortest::MakeHandle("own", 4000, 3000);
    registry->AddMonitorCameraHandle(*handle, nullptr);
    // The stride 4096 differs from the handle's width 4000, so the width in the peak shows which
    // of the two was taken.
    monitortest::Allocate(*registry, *handle, monitortest::OwnMemory{24 * kMb, 4096, 40, 0x1000});
    CameraMemoryItemInfo halItem = HalItem("hal", "hal user", 3 * kMb, 100);
    m_monitor->InsertMemoryPoolHalItem(halItem);

    struct Case {
        const char* name;
        PelkCamera::CameraMemoryProcessInfo info;
        // Sampling needs a total strictly above the usable size: 1001 against 1000 samples, 1000
        // does not.
        bool samples;
    };
    const Case cases[] = {
        {"use equal to the usable size", {1000, 1000, 10}, false},
        {"use above it", {1000, 1001, 10}, true},
        {"use below it again: the sample stays", {1000, 999, 10}, false},
    };
    // Carried across the rows, which share one monitor: a sample once taken stays in later peaks,
    // so the order of the rows matters.
    bool sampledBefore = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new time for each row lets peakTime prove that the snapshot was replaced even where
        // use went down to 999. The call stores the values it is given, not a maximum.
        m_clock.Advance(1000);
        // Lets the count below cover this row's call alone.
        m_log.Clear();
        m_monitor->SetCameraMemoryInfoPeak(c.info, 2, 5);
        const CameraMemoryInfo peak = m_peer.Peak();
        EXPECT_EQ(peak.maxUsableSize, c.info.maxUsableSize);
        EXPECT_EQ(peak.usedTotalSize, c.info.usedTotalSize);
        EXPECT_EQ(peak.usedIonSize, 10U);
        EXPECT_EQ(peak.captureGoingCount, 2U);
        EXPECT_EQ(peak.auxCount, 5U);
        EXPECT_EQ(peak.peakTime, m_clock.Us());
        EXPECT_EQ(peak.sysFreeMem, 2048U);
        EXPECT_EQ(peak.memoryPoolHalSize, 3 * kMb);
        ASSERT_EQ(peak.memoryPoolHal.size(), 1U);
        EXPECT_EQ(peak.memoryPoolHal.front().userName, "hal user");
        EXPECT_EQ(peak.memoryPoolQivSize, 24 * kMb);
        ASSERT_EQ(peak.memoryPoolQiv.size(), 1U) << "replaced, not appended";
        EXPECT_EQ(peak.memoryPoolQiv.front().width, 4096U);
        EXPECT_EQ(peak.memoryPoolQiv.front().userName, "own");
        EXPECT_EQ(CountLogged(kPrioInfo, "SetCameraMemoryInfoPeak",
                              "GetCameraRelatedProcMemInfo when exceed threshold"),
                  c.samples ? 1U : 0U);
        sampledBefore = sampledBefore || c.samples;
        const auto& own = peak.camRelatedProcMemInfo[RELATED_PROCESS_CAMERA_PROVIDER];
        EXPECT_EQ(own.pid, sampledBefore ? getpid() : 0);
        EXPECT_EQ(own.rssSize > 0, sampledBefore);
    }

    // The registry is shared, so a buffer left in it could show up in the own pool of a later
    // test.
    monitortest::ReleaseAll(*registry, *handle);
}

}  // namespace
}  // namespace memmontest
