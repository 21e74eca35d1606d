// The debug loop when its thread cannot be made: the start request passes the thread-creation
// error on, no loop runs, and a later start, on a thread that may make threads, runs one.
//
// Thread creation is refused for real, by a seccomp filter on one thread of the test that answers
// clone and clone3 with EAGAIN. A filter holds only for the thread that loads it (and threads it
// would make), so the rest of the process, the sanitizers' runtimes included, keeps its threads.

#include <seccomp.h>

#include <gtest/gtest.h>

#include <cutils/properties.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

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

struct FilterRelease {
    void operator()(void* filter) const { seccomp_release(filter); }
};
using FilterPtr = std::unique_ptr<void, FilterRelease>;

// From now on every thread the calling thread tries to make fails with EAGAIN.
bool RefuseThreadsOnThisThread() {
    FilterPtr filter(seccomp_init(SCMP_ACT_ALLOW));
    return filter &&
           seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(clone), 0) == 0 &&
           seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(clone3), 0) == 0 &&
           seccomp_load(filter.get()) == 0;
}

// How a start request made on a thread without threads of its own ended.
struct StartOutcome {
    bool filtered = false;
    bool threwSystemError = false;
    bool threwOther = false;
    std::error_code code;
};

StartOutcome StartWithoutThreads(const std::function<void()>& start) {
    StartOutcome outcome;
    std::thread refused([&outcome, &start] {
        outcome.filtered = RefuseThreadsOnThisThread();
        if (!outcome.filtered) {
            return;
        }
        try {
            start();
        } catch (const std::system_error& error) {
            outcome.threwSystemError = true;
            outcome.code = error.code();
        } catch (...) {
            outcome.threwOther = true;
        }
    });
    refused.join();
    return outcome;
}

TEST(DebugLoopThreadTest, AThreadThatCannotBeMadeIsThrownAndLeavesNoLoop) {
    std::shared_ptr<CameraHandleMonitor> monitor = CameraHandleMonitor::Instance();
    ASSERT_NE(monitor, nullptr);
    CameraHandleMonitorTestPeer peer(monitor);
    struct Case {
        const char* name;
        std::function<void()> start;
    };
    const Case cases[] = {
        {"the monitor's start", [&monitor] { monitor->StartIllegalMemDebug(0); }},
        {"the exported start", [] { CameraBufferInterface::StartIllegalMemDebug(0); }},
    };
    ASSERT_EQ(property_set(CameraHandleMonitor::DEBUG_PROPERTY, "1"), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopLog log;
        const StartOutcome outcome = StartWithoutThreads(c.start);
        ASSERT_TRUE(outcome.filtered) << "seccomp filter not loaded";
        EXPECT_TRUE(outcome.threwSystemError);
        EXPECT_FALSE(outcome.threwOther);
        EXPECT_EQ(outcome.code, std::errc::resource_unavailable_try_again)
            << outcome.code.message();
        ASSERT_FALSE(peer.DebugLoopRunning());
        EXPECT_EQ(log.Events(), "");
        // A process in this state leaves main cleanly: nothing of the failed start waits for an
        // exit or trips it.
        EXPECT_EXIT(std::exit(0), ::testing::ExitedWithCode(0), "");

        // Nothing of the failed start stands in the way of the next one.
        c.start();
        EXPECT_TRUE(peer.DebugLoopRunning());
        ASSERT_TRUE(log.WaitForCount('P', 1)) << log.Events();
        monitor->StopIllegalMemDebug();
        peer.EndDebugLoop();
        const std::string events = log.Events();
        EXPECT_EQ(log.CountOf('S'), 1U) << events;
        EXPECT_EQ(events.front(), 'S');
        EXPECT_EQ(events.back(), 'E');
    }
    host::ResetProperties();
}

}  // namespace
}  // namespace monitortest
