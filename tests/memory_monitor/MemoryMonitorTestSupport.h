#pragma once

// Shared pieces of the memory monitor's tests: a meminfo fixture file, a clock the test moves,
// pool items and handle records as the HAL and the registry hand them in.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "CameraHandleMonitor.h"
#include "CameraMemoryMonitor.h"
#include "CameraMemoryMonitorSettings.h"
#include "CameraMemoryMonitorTestPeer.h"
#include "LogCapture.h"
#include "host/HostPlatform.h"

namespace memmontest {

using PelkCamera::CameraHandleMonitor;
using PelkCamera::CameraMemoryItemInfo;
using PelkCamera::CameraMemoryMonitor;
using PelkCamera::CameraMemoryMonitorTestPeer;
using PelkCamera::CameraState;

constexpr const char* kMemoryMonitorTag = "CameraMemoryMonitor";
constexpr int kPrioError = 6;
constexpr int kPrioWarn = 5;
constexpr int kPrioInfo = 4;
constexpr int kPrioDebug = 3;

// A meminfo text in a file of its own, which the monitor's readers open while it exists. Made
// before the monitor, it is the file the monitor is made with (through the monitor's setting).
class MeminfoFixture {
public:
    explicit MeminfoFixture(const std::string& text) {
        char path[] = "/tmp/meminfo_fixture_XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            close(fd);
            m_path = path;
            Rewrite(text);
        }
        EXPECT_EQ(property_set(PelkCamera::MEMINFO_PATH_PROPERTY, m_path.c_str()), 0);
    }

    // Replaces the file's text; the readers see it at their next read.
    void Rewrite(const std::string& text) {
        std::FILE* file = std::fopen(m_path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
        std::fclose(file);
    }

    // Points the monitor at a file that does not exist; Restore() points it back.
    void Remove() { PointMonitorAt(m_path + ".absent"); }
    void Restore() { PointMonitorAt(m_path); }
    // Points the monitor at the system's own file.
    void UseSystemFile() { PointMonitorAt(PelkCamera::MEMINFO_PATH); }
    ~MeminfoFixture() {
        property_set(PelkCamera::MEMINFO_PATH_PROPERTY, "");
        if (!m_path.empty()) {
            std::remove(m_path.c_str());
        }
    }
    MeminfoFixture(const MeminfoFixture&) = delete;
    MeminfoFixture& operator=(const MeminfoFixture&) = delete;

    const std::string& Path() const { return m_path; }

private:
    static void PointMonitorAt(const std::string& path) {
        CameraMemoryMonitorTestPeer(CameraMemoryMonitor::Instance()).SetMeminfoPath(path);
    }

    std::string m_path;
};

// A meminfo as the kernel writes it: 8 GiB less a little, 2 GiB available, 1 GiB free.
inline std::string TypicalMeminfo() {
    return "MemTotal:        7800000 kB\n"
           "MemFree:         1048576 kB\n"
           "MemAvailable:    2097152 kB\n"
           "Buffers:           12345 kB\n";
}

// The monitor's clock, in microseconds since the epoch; moves only when the test says so.
class TestClock {
public:
    explicit TestClock(uint64_t startUs) {
        Now().store(startUs);
        CameraMemoryMonitor::SetClockForTesting([] {
            return std::chrono::system_clock::time_point(
                std::chrono::microseconds(static_cast<int64_t>(Now().load())));
        });
    }
    ~TestClock() { CameraMemoryMonitor::SetClockForTesting(nullptr); }
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    uint64_t Us() const { return Now().load(); }
    void Set(uint64_t us) { Now().store(us); }
    void Advance(uint64_t us) { Now().fetch_add(us); }

private:
    static std::atomic<uint64_t>& Now() {
        static std::atomic<uint64_t> now{0};
        return now;
    }
};

inline CameraMemoryItemInfo HalItem(const std::string& name, const std::string& user, uint64_t size,
                                    uint32_t allocElapsed) {
    CameraMemoryItemInfo item{};
    item.itemName = name;
    item.userName = user;
    item.allocElapsed = allocElapsed;
    item.width = 1920;
    item.height = 1080;
    item.size = size;
    item.useFreq = 0;
    item.beingUsed = true;
    return item;
}

// A registry record of an own allocation, as the registry hands it in after CheckTime.
inline CameraHandleMonitor::CameraHandleInfo OwnRecord(const std::string& requestor, uint64_t size,
                                                       uint32_t elapsedAllocFd) {
    CameraHandleMonitor::CameraHandleInfo info;
    info.sourceHandleType = "OwnHnd";
    info.requestor = requestor;
    info.width = 4000;
    info.height = 3000;
    info.stride = 4096;
    info.size = size;
    info.elapsedAllocFd = elapsedAllocFd;
    return info;
}

constexpr uint64_t kStartUs = 1700000000000000ULL;  // a plain moment, microseconds
constexpr uint64_t kMb = 1ULL << 20;
// Pids the memstat stand-in answers from a script, not from /proc.
constexpr int32_t kAppPid = 4101;
constexpr int32_t kServerPid = 4102;

// A fresh singleton on a fixture meminfo, a test clock, the log and a scripted memstat device.
class MemoryMonitorTest : public ::testing::Test {
protected:
    MemoryMonitorTest() {
        host::ResetMemstat();
        host::ResetProperties();
    }

    testsupport::LogCapture m_log;
    MeminfoFixture m_meminfo{TypicalMeminfo()};
    TestClock m_clock{kStartUs};
    std::shared_ptr<CameraMemoryMonitor> m_monitor = CameraMemoryMonitor::Instance();
    CameraMemoryMonitorTestPeer m_peer{m_monitor};

    // Lines of the monitor at `prio` that read "<method><<line>>: [CBA]<text>" exactly.
    size_t CountLogged(int prio, const std::string& method, const std::string& text) const {
        size_t found = 0;
        for (const testsupport::LogLine& line : m_log.Matching(text, kMemoryMonitorTag)) {
            found += line.prio == prio && IsLine(line.msg, method, text) ? 1 : 0;
        }
        return found;
    }

    static bool IsLine(const std::string& msg, const std::string& method, const std::string& text) {
        const std::string head = method + "<";
        const std::string tag = ">: [CBA]";
        if (msg.compare(0, head.size(), head) != 0) {
            return false;
        }
        const size_t close = msg.find(tag, head.size());
        if (close == std::string::npos || close == head.size() ||
            msg.find_first_not_of("0123456789", head.size()) != close) {
            return false;
        }
        return msg.compare(close + tag.size(), std::string::npos, text) == 0;
    }
};

}  // namespace memmontest
