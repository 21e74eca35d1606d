// The handle half of the exported monitoring functions once the monitor cannot be had, as when
// a caller's global is destroyed after the library's singletons at exit: each answers its
// "missing" value, and only GetTotalMemoryConsume says so.

#include <gtest/gtest.h>

#include <cutils/properties.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CameraBufferInterface.h"
#include "CameraHandleMonitor.h"
#include "Mutex.h"
#include "host/HostPlatform.h"

namespace {

using PelkCamera::CameraBufferInterface;
using PelkCamera::CameraHandleMonitor;
using PelkCamera::IBufferHandle;

class ForeignHandle : public IBufferHandle {
public:
    uint32_t GetHandleVersion() const override { return 0x1234; }
};

// Runs the calls from its destructor, which comes after the library's singletons are gone
// (this file comes first in the link), and ends the process there with 0 when all held.
class CallsAfterTheMonitor {
public:
    ~CallsAfterTheMonitor() {
        if (m_armed) {
            std::_Exit(Run());
        }
    }
    void Arm() { m_armed = true; }

private:
    int Fail(const char* what) {
        std::fprintf(stderr, "%s\n", what);
        for (const std::string& line : Logged()) {
            std::fprintf(stderr, "  logged: %s\n", line.c_str());
        }
        return 1;
    }

    std::vector<std::string> Logged() {
        base::MutexLocker lock(m_mutex);
        return m_lines;
    }

    int Run() {
        host::SetLogHook([this](int prio, const std::string& tag, const std::string& msg) {
            base::MutexLocker lock(m_mutex);
            m_lines.push_back(std::to_string(prio) + "/" + tag + ": " + msg);
        });
        if (CameraHandleMonitor::Instance()) {
            return Fail("the monitor can still be had");
        }
        // With the switch on, a start would start a loop if there were a monitor.
        property_set(CameraHandleMonitor::DEBUG_PROPERTY, "1");
        CameraBufferInterface::DumpCameraBufferInfo();
        CameraBufferInterface::StartCountMemory();
        CameraBufferInterface::StopCountMemory();
        CameraBufferInterface::PrintCountMemory();
        CameraBufferInterface::StartIllegalMemDebug(0);
        CameraBufferInterface::StopIllegalMemDebug();
        std::shared_ptr<IBufferHandle> own = CameraBufferInterface::CreateCamHandle("late");
        CameraBufferInterface::AddMonitorCameraHandle(own, nullptr);
        // Not even converted: the conversion's complaint would be a line.
        CameraBufferInterface::AddMonitorCameraHandle(std::make_shared<ForeignHandle>(), nullptr);
        ForeignHandle gralloc;
        ForeignHandle source;
        CameraBufferInterface::AddMonitorGrallocHandle(gralloc, source, "late");
        CameraBufferInterface::DelMonitorGrallocHandle(gralloc, "late");
        own.reset();
        if (CameraBufferInterface::GetTotalAllocSize() != 0) {
            return Fail("GetTotalAllocSize is not 0");
        }
        if (!Logged().empty()) {
            return Fail("a silent function logged");
        }
        if (CameraBufferInterface::GetTotalMemoryConsume() != 0) {
            return Fail("GetTotalMemoryConsume is not 0");
        }
        std::vector<std::string> lines = Logged();
        const std::string head = "6/CameraBufferInterface: GetTotalMemoryConsume<";
        const std::string tail = ">: [CBA]CameraHandleMonitor is nullptr, failed!";
        if (lines.size() != 1 || lines[0].rfind(head, 0) != 0 || lines[0].size() < tail.size() ||
            lines[0].compare(lines[0].size() - tail.size(), tail.size(), tail) != 0) {
            return Fail("GetTotalMemoryConsume did not log its one error line");
        }
        return 0;
    }

    bool m_armed = false;
    base::Mutex m_mutex;  // guards m_lines
    std::vector<std::string> m_lines GUARDED_BY(m_mutex);
};

CallsAfterTheMonitor g_callsAfterTheMonitor;

TEST(MonitorMissingTest, EveryPassThroughAnswersItsMissingValue) {
    EXPECT_EXIT(
        {
            g_callsAfterTheMonitor.Arm();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
