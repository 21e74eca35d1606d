// The illegal-memory debug loop: passes, pauses, start and stop requests, never two loops, and
// the exported start and stop under the debug property.

#include <gtest/gtest.h>

#include <cutils/properties.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CameraBufferInterface.h"
#include "CameraHandleMonitor.h"
#include "CameraHandleMonitorTestPeer.h"
#include "LoopLog.h"
#include "host/HostPlatform.h"

namespace monitortest {
namespace {

using PelkCamera::CameraBufferInterface;
using PelkCamera::CameraHandleMonitor;
using PelkCamera::CameraHandleMonitorTestPeer;

// Long enough that a test ends long before the pause would.
constexpr uint32_t kLongPauseMs = 600000;

// Drives the loop through the monitor and follows it through the log, which turns its lines into
// letters: S for the start line, P for a pass, E for the stop line.
class DebugLoopTest : public ::testing::Test {
protected:
    void SetUp() override { host::ResetProperties(); }
    void TearDown() override {
        // Ends the loop even when a failed ASSERT left the test early. Tests that already ended it
        // get here as well, so a second call has to be harmless.
        m_peer.EndDebugLoop();
        host::ResetProperties();
    }

    static void SetDebug(const char* value) {
        ASSERT_EQ(property_set(CameraHandleMonitor::DEBUG_PROPERTY, value), 0);
    }

    // Members are built in this order and destroyed in reverse: the log is there before the
    // monitor is fetched and outlasts it, and the peer needs m_monitor to be set.
    LoopLog m_log;
    std::shared_ptr<CameraHandleMonitor> m_monitor = CameraHandleMonitor::Instance();
    CameraHandleMonitorTestPeer m_peer{m_monitor};
};

// The monitor's own start works with the debug property unset; only the exported calls depend on
// it.
TEST_F(DebugLoopTest, PauseOfZeroRunsPassesBackToBackUntilStopped) {
    m_monitor->StartIllegalMemDebug(0);
    EXPECT_TRUE(m_peer.DebugLoopRunning());
    // With any pause at all this many passes would take minutes.
    ASSERT_TRUE(m_log.WaitForCount('P', 2000)) << m_log.CountOf('P');
    m_monitor->StopIllegalMemDebug();
    // The flag drops as soon as the stop returns, but the loop's last line may come later, hence
    // the wait that follows.
    EXPECT_FALSE(m_peer.DebugLoopRunning());
    ASSERT_TRUE(m_log.WaitForCount('E', 1));
    m_peer.EndDebugLoop();

    std::string events = m_log.Events();
    EXPECT_TRUE(LoopLog::OneLoopAtATime(events)) << events;
    EXPECT_EQ(events.front(), 'S');
    EXPECT_EQ(events.back(), 'E');
    std::vector<std::pair<int, std::string>> lines = m_log.LoopLines();
    ASSERT_EQ(lines.size(), 2U);
    const std::string texts[] = {kLoopStartText, kLoopStopText};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(lines[i].first, 3);
        const std::string& msg = lines[i].second;
        EXPECT_EQ(msg.rfind("CheckMagicNumLoop<", 0), 0U) << msg;
        // The 8 is the length of ">: [CBA]", so the message must end right after the loop's text.
        EXPECT_EQ(msg.size() - msg.find(">: [CBA]"), 8 + texts[i].size()) << msg;
    }
}

TEST_F(DebugLoopTest, SecondStartLeavesTheRunningLoopAndItsPause) {
    m_monitor->StartIllegalMemDebug(kLongPauseMs);
    m_monitor->StartIllegalMemDebug(0);
    // The refused start must not replace the pause either: it stays 600000 and does not become 0.
    EXPECT_EQ(m_peer.DebugLoopIntervalMs(), kLongPauseMs);
    ASSERT_TRUE(m_log.WaitForCount('P', 1));

    // A stop ends the pause it finds the loop in.
    m_monitor->StopIllegalMemDebug();
    ASSERT_TRUE(m_log.WaitForCount('E', 1));
    m_peer.EndDebugLoop();
    // A single P shows that the loop was in its long pause; with the second start's pause of 0,
    // more passes could have followed.
    EXPECT_EQ(m_log.Events(), "SPE");
}

TEST_F(DebugLoopTest, StopBeforeTheFirstPassRunsNone) {
    // Has to be set before the start, or the loop could log its first line and run on.
    m_log.HoldAt(kLoopStartText);
    m_monitor->StartIllegalMemDebug(0);
    // The new loop has logged its start line and not yet looked at the flag.
    ASSERT_TRUE(m_log.WaitUntilHeld());
    // The stop comes before the release, so the loop finds the flag already cleared. The loop is
    // still held here, so a stop that waited for it to end would hang.
    m_monitor->StopIllegalMemDebug();
    m_log.Release();

    ASSERT_TRUE(m_log.WaitForCount('E', 1));
    m_peer.EndDebugLoop();
    EXPECT_EQ(m_log.Events(), "SE");
}

TEST_F(DebugLoopTest, StopThenStartWhileTheOldLoopPausesLeavesOneLoop) {
    m_monitor->StartIllegalMemDebug(kLongPauseMs);
    ASSERT_TRUE(m_log.WaitForCount('P', 1));

    m_monitor->StopIllegalMemDebug();
    // The old loop may not have left its pause yet, but this start must not be dismissed as a
    // second one.
    m_monitor->StartIllegalMemDebug(0);
    EXPECT_EQ(m_peer.DebugLoopIntervalMs(), 0U) << "the new loop takes the new pause";
    ASSERT_TRUE(m_log.WaitForCount('P', 50));
    m_monitor->StopIllegalMemDebug();
    m_peer.EndDebugLoop();

    std::string events = m_log.Events();
    // The old loop's E comes before the new loop's S, so the two never overlap.
    EXPECT_EQ(events.rfind("SPES", 0), 0U) << events;
    EXPECT_EQ(m_log.CountOf('S'), 2U) << events;
    EXPECT_EQ(m_log.CountOf('E'), 2U) << events;
    EXPECT_TRUE(LoopLog::OneLoopAtATime(events)) << events;
}

TEST_F(DebugLoopTest, RacingStartsAndStopsNeverRunTwoLoops) {
    constexpr int kThreads = 4;
    constexpr int kRequests = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kRequests; ++i) {
                // At each i two of the four threads start and two stop, if they run in step; over
                // its 200 requests each thread makes 100 starts and 100 stops.
                if ((i + t) % 2 == 0) {
                    m_monitor->StartIllegalMemDebug(i % 3 == 0 ? 0 : 1);
                } else {
                    m_monitor->StopIllegalMemDebug();
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Threads 1 and 3 finish with a start, so a loop may still be running; it has to end before S
    // and E can be compared.
    m_peer.EndDebugLoop();

    std::string events = m_log.Events();
    // How many starts take effect depends on the scheduling, so only the first one can be relied
    // on.
    EXPECT_GE(m_log.CountOf('S'), 1U);
    EXPECT_EQ(m_log.CountOf('S'), m_log.CountOf('E')) << events;
    EXPECT_TRUE(LoopLog::OneLoopAtATime(events)) << events;
}

// The exported start acts only while the switch is on and the exported stop only while it is off,
// so ending a loop this way means switching off first.
TEST_F(DebugLoopTest, ExportedStartAndStopEachActOnlyInTheirStateOfTheSwitch) {
    CameraBufferInterface::StartIllegalMemDebug(0);
    EXPECT_FALSE(m_peer.DebugLoopRunning()) << "no start while the switch is unset";

    SetDebug("1");
    CameraBufferInterface::StartIllegalMemDebug(kLongPauseMs);
    EXPECT_TRUE(m_peer.DebugLoopRunning());
    ASSERT_TRUE(m_log.WaitForCount('P', 1));
    CameraBufferInterface::StopIllegalMemDebug();
    EXPECT_TRUE(m_peer.DebugLoopRunning()) << "a stop while the switch is on is ignored";

    SetDebug("0");
    CameraBufferInterface::StartIllegalMemDebug(0);
    // The flag would be true either way; the unchanged pause is what shows that the start was
    // ignored.
    EXPECT_EQ(m_peer.DebugLoopIntervalMs(), kLongPauseMs);
    CameraBufferInterface::StopIllegalMemDebug();
    EXPECT_FALSE(m_peer.DebugLoopRunning());
    ASSERT_TRUE(m_log.WaitForCount('E', 1));

    // Once on again, a start right after the stop still makes one loop at a time.
    SetDebug("1");
    CameraBufferInterface::StartIllegalMemDebug(0);
    ASSERT_TRUE(m_log.WaitForCount('P', 10));
    SetDebug("0");
    CameraBufferInterface::StopIllegalMemDebug();
    m_peer.EndDebugLoop();
    std::string events = m_log.Events();
    // The first loop makes one pass before its long pause, so exactly one P stands before its E.
    EXPECT_EQ(events.rfind("SPES", 0), 0U) << events;
    EXPECT_EQ(m_log.CountOf('S'), 2U) << events;
    EXPECT_TRUE(LoopLog::OneLoopAtATime(events)) << events;
}

}  // namespace
}  // namespace monitortest
