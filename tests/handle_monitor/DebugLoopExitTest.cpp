// A caller that starts the debug loop and leaves main: the process ends cleanly (the sanitizers
// turn a loop that reaches a destroyed monitor into a failed exit), and promptly, whatever the
// loop was doing.

#include <gtest/gtest.h>

#include <cutils/properties.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "CameraBufferInterface.h"
#include "CameraHandleMonitor.h"
#include "LoopLog.h"
#include "host/HostPlatform.h"

namespace {

using PelkCamera::CameraBufferInterface;
using PelkCamera::CameraHandleMonitor;

// Constructed before the library's singletons (this file comes first in the link), so
// destroyed after them: a monitor kept here outlives the library's own reference.
std::shared_ptr<CameraHandleMonitor> g_callerKeptMonitor;
std::atomic<int> g_passes{0};

void StartLoopAndExit(uint32_t pauseMs, int passesFirst, bool callerKeepsMonitor) {
    host::SetLogHook([](int, const std::string&, const std::string& msg) {
        if (msg.find(monitortest::kLoopPassText) != std::string::npos) {
            ++g_passes;
        }
    });
    if (property_set(CameraHandleMonitor::DEBUG_PROPERTY, "1") != 0) {
        std::_Exit(2);
    }
    if (callerKeepsMonitor) {
        g_callerKeptMonitor = CameraHandleMonitor::Instance();
    }
    CameraBufferInterface::StartIllegalMemDebug(pauseMs);
    const auto deadline = std::chrono::steady_clock::now() + monitortest::LoopLog::kDeadline;
    while (g_passes.load() < passesFirst) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::_Exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::exit(0);
}

TEST(DebugLoopExitTest, ProcessLeavingMainWithTheLoopRunningExitsCleanly) {
    struct Case {
        const char* name;
        uint32_t pauseMs;
        int passesFirst;  // passes the loop has made when the caller leaves
        bool callerKeepsMonitor;
    };
    const Case cases[] = {
        {"loop just started", 0, 0, false},
        {"loop passing back to back", 0, 200, false},
        {"loop in a pause of ten minutes", 600000, 1, false},
        {"monitor kept by a caller's global", 0, 200, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(StartLoopAndExit(c.pauseMs, c.passesFirst, c.callerKeepsMonitor),
                    ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
