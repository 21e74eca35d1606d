// Dumps beside allocations on the recording device: a dump whose log writer stalls holds back no
// allocation on another thread and still prints the registry as it was when the dump began; a
// dump that the log would drop entirely does not touch the registry.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CameraBufferAllocator.h"
#include "CameraBufferInterface.h"
#include "CameraBufferTypes.h"
#include "CameraHandleMonitor.h"
#include "CameraHandleMonitorTestPeer.h"
#include "DumpLines.h"
#include "Mutex.h"
#include "RecordingDevice.h"
#include "host/HostPlatform.h"

namespace monitortest {
namespace {

using namespace PelkCamera;
using testsupport::RecordingDevice;

// Generous: these bound waits for work that takes microseconds, never measure it.
constexpr std::chrono::seconds kDeadline{60};
constexpr uint64_t kUsage = 0x3;
constexpr uint32_t kFormatRgba = 0x105;
const char* const kRegistryDumps[] = {"DumpMemInfoLog", "DumpCameraHndLog"};

RecordingDevice& Recorder() {
    return RecordingDevice::Instance();
}

// A log sink that keeps every line and, once armed, holds the thread that logs a line holding a
// chosen text inside that log call until released: a log writer that stalls.
class StallingLog {
public:
    StallingLog() {
        host::SetLogHook([this](int prio, const std::string& tag, const std::string& msg) {
            OnLine(prio, tag, msg);
        });
    }
    ~StallingLog() {
        Release();
        host::SetLogHook(nullptr);
    }
    StallingLog(const StallingLog&) = delete;
    StallingLog& operator=(const StallingLog&) = delete;

    void StallAt(const std::string& text) {
        base::MutexLocker lock(m_mutex);
        m_stallText = text;
        m_stalled = false;
    }
    bool WaitUntilStalled() {
        base::MutexLocker lock(m_mutex);
        return m_changed.wait_for(lock, kDeadline,
                                  [this]() REQUIRES(m_mutex) { return m_stalled; });
    }
    void Release() {
        base::MutexLocker lock(m_mutex);
        m_stallText.clear();
        m_changed.notify_all();
    }
    void Clear() {
        base::MutexLocker lock(m_mutex);
        m_lines.clear();
    }
    // The registry dumps' lines, each named by its dump, with the age column left out: it
    // counts seconds, which may turn between two dumps.
    std::vector<std::string> RegistryDumpText() const {
        std::vector<std::string> text;
        for (const char* method : kRegistryDumps) {
            for (const std::string& line : TextsOf(Lines(), method)) {
                text.push_back(std::string(method) + ": " + WithoutAge(line));
            }
        }
        return text;
    }

private:
    void OnLine(int prio, const std::string& tag, const std::string& msg) {
        base::MutexLocker lock(m_mutex);
        m_lines.push_back({prio, tag, msg});
        if (!m_stallText.empty() && msg.find(m_stallText) != std::string::npos) {
            m_stalled = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this]() REQUIRES(m_mutex) { return m_stallText.empty(); });
        }
    }

    std::vector<testsupport::LogLine> Lines() const {
        base::MutexLocker lock(m_mutex);
        return m_lines;
    }

    static std::string WithoutAge(const std::string& line) {
        // "|  size  |  leak | <age>s |  ..." : the age is the third column of a handle row.
        size_t first = line.find('|');
        size_t second = first == std::string::npos ? first : line.find('|', first + 1);
        size_t third = second == std::string::npos ? second : line.find('|', second + 1);
        size_t fourth = third == std::string::npos ? third : line.find('|', third + 1);
        if (fourth == std::string::npos || line.compare(fourth - 2, 1, "s") != 0) {
            return line;
        }
        return line.substr(0, third + 1) + line.substr(fourth);
    }

    mutable base::Mutex m_mutex;  // guards every member below
    base::ConditionVariable m_changed;
    std::vector<testsupport::LogLine> m_lines GUARDED_BY(m_mutex);
    std::string m_stallText GUARDED_BY(m_mutex);
    bool m_stalled GUARDED_BY(m_mutex) = false;
};

class DumpBesideAllocationTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::SetLogFilter("*:v");
        Recorder().Reset();
        m_allocator = CameraBufferAllocator::Instance();
        ASSERT_TRUE(m_allocator);
    }
    void TearDown() override {
        m_handles.clear();
        m_failing.reset();
        Recorder().Reset();
        host::SetLogFilter("*:v");
    }

    std::shared_ptr<CameraHandle> Registered(const std::string& requestor) {
        std::shared_ptr<CameraHandle> handle = CameraHandle::CreateCameraHandle(requestor);
        handle->m_width = 64;
        handle->m_height = 16;
        handle->m_format = kFormatRgba;
        handle->m_usage = kUsage;
        handle->m_flags = HANDLE_FLAG_CREATED;
        m_monitor->AddMonitorCameraHandle(*handle, nullptr);
        return handle;
    }

    // An own buffer as AllocBufferOwnData makes it; empty when the allocation failed.
    std::shared_ptr<CameraHandle> Allocated(const std::string& requestor) {
        std::shared_ptr<CameraHandle> handle = Registered(requestor);
        return m_allocator->AllocMem(*handle) == CAMERA_BUFFER_OK ? handle : nullptr;
    }

    std::shared_ptr<CameraBufferAllocator> m_allocator;
    // A registered handle whose allocations the tests make the device refuse.
    std::shared_ptr<CameraHandle> m_failing;
    std::shared_ptr<CameraHandleMonitor> m_monitor = CameraHandleMonitor::Instance();
    CameraHandleMonitorTestPeer m_peer{m_monitor};
    std::vector<std::shared_ptr<CameraHandle>> m_handles;
};

TEST_F(DumpBesideAllocationTest, StalledDumpWriterHoldsBackNoAllocationAndPrintsItsMoment) {
    struct Case {
        const char* name;
        const char* stallAt;  // the dump line whose writing stalls
        // Runs the dump on the dumping thread.
        std::function<void()> dump;
    };
    const Case cases[] = {
        {"exported dump, stalled in the allocated-buffer dump", "| count |",
         [] { CameraBufferInterface::DumpCameraBufferInfo(); }},
        {"exported dump, stalled at a handle row", "|kept 1",
         [] { CameraBufferInterface::DumpCameraBufferInfo(); }},
        {"device failure, stalled in the allocated-buffer dump", "| count |",
         [this] {
             Recorder().FailRequests(ION_REQ_ALLOC, -12);
             EXPECT_EQ(m_allocator->AllocMem(*m_failing), -12);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StallingLog log;
        m_failing = Registered("failing");
        for (const char* requestor : {"kept 0", "kept 1", "kept 2"}) {
            m_handles.push_back(Allocated(requestor));
            ASSERT_TRUE(m_handles.back());
        }
        // What the dump prints of this registry when nothing stalls.
        c.dump();
        const std::vector<std::string> expected = log.RegistryDumpText();
        ASSERT_FALSE(expected.empty());
        log.Clear();

        log.StallAt(c.stallAt);
        std::thread dumper([&] { c.dump(); });
        ASSERT_TRUE(log.WaitUntilStalled());
        // Meanwhile another thread allocates, drops one of the buffers the dump is printing and
        // reads the total; none of it may wait for the stalled writer.
        std::future<bool> allocating = std::async(std::launch::async, [this] {
            bool allocated = true;
            for (int i = 0; i < 4; ++i) {
                allocated = Allocated("made during the dump") != nullptr && allocated;
            }
            m_handles.erase(m_handles.begin());
            return allocated && m_monitor->GetTotalAllocSize() != 0;
        });
        const bool finished = allocating.wait_for(kDeadline) == std::future_status::ready;
        log.Release();
        dumper.join();
        ASSERT_TRUE(finished) << "an allocation waited for the dump's log writer";
        EXPECT_TRUE(allocating.get());

        // The dump shows the registry of the moment it began: not the buffers made since, and
        // still the one dropped since.
        EXPECT_EQ(log.RegistryDumpText(), expected);
        m_handles.clear();
        m_failing.reset();
    }
}

TEST_F(DumpBesideAllocationTest, DumpAfterReleasesListsOnlyLiveBuffersInReusedEntries) {
    StallingLog log;
    // More buffers go than the registry keeps spare entries for, and new ones take their place:
    // a released buffer's row must go with it, and a reused entry must bring no old row along.
    std::vector<std::shared_ptr<CameraHandle>> gone;
    for (int i = 0; i < 6; ++i) {
        gone.push_back(Allocated("gone " + std::to_string(i)));
        ASSERT_TRUE(gone.back());
    }
    for (const char* requestor : {"kept 0", "kept 1"}) {
        m_handles.push_back(Allocated(requestor));
        ASSERT_TRUE(m_handles.back());
    }
    gone.clear();
    for (int i = 0; i < 4; ++i) {
        m_handles.push_back(Allocated("new " + std::to_string(i)));
        ASSERT_TRUE(m_handles.back());
    }
    log.Clear();

    m_monitor->DumpMonitorLog();

    // Each live buffer once, at the size its allocation gave it, and nothing else.
    std::vector<std::string> expected;
    for (const std::shared_ptr<CameraHandle>& handle : m_handles) {
        expected.push_back(std::to_string(handle->m_size >> 10) + "Kb " + handle->m_requestor);
    }
    std::vector<std::string> rows;
    const std::vector<std::string> text = log.RegistryDumpText();
    const std::string rowPrefix = "DumpCameraHndLog: |  ";
    for (const std::string& line : text) {
        // A handle row starts with its size; the column header with the word.
        if (line.rfind(rowPrefix, 0) != 0 || line.find("size") != std::string::npos) {
            continue;
        }
        const size_t sizeEnd = line.find("Kb", rowPrefix.size());
        ASSERT_NE(sizeEnd, std::string::npos) << line;
        const std::string size = line.substr(rowPrefix.size(), sizeEnd - rowPrefix.size());
        rows.push_back(size.substr(size.find_first_not_of(' ')) + "Kb " +
                       line.substr(line.rfind('|') + 1));
    }
    std::sort(expected.begin(), expected.end());
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, expected);
    EXPECT_NE(std::find(text.begin(), text.end(), "DumpCameraHndLog: Total used cameraHnd num: 6"),
              text.end());
    for (const std::string& line : text) {
        EXPECT_EQ(line.find("gone"), std::string::npos) << line;
    }
}

TEST_F(DumpBesideAllocationTest, DumpTheLogWouldDropTouchesNoRecord) {
    struct Case {
        const char* name;
        bool registryLocked;  // run while the test holds the registry lock
        std::function<void()> dump;
    };
    const Case cases[] = {
        {"exported dump", true, [] { CameraBufferInterface::DumpCameraBufferInfo(); }},
        {"allocated-buffer dump", true, [this] { m_monitor->DumpMemInfoLog(); }},
        {"camera handle dump", true, [this] { m_monitor->DumpCameraHndLog(); }},
        // The allocation itself takes the registry lock, so this one runs without it held.
        {"device failure", false,
         [this] {
             Recorder().FailRequests(ION_REQ_ALLOC, -12);
             EXPECT_EQ(m_allocator->AllocMem(*m_failing), -12);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_handles.push_back(Allocated("listed"));
        ASSERT_TRUE(m_handles.front());
        m_failing = Registered("failing");
        // Only warnings and errors are kept: every line of the registry dumps is a debug line.
        host::SetLogFilter("*:i");
        std::future<void> dumping;
        {
            std::unique_lock<base::Mutex> registry;
            if (c.registryLocked) {
                registry = m_peer.LockRegistry();
            }
            dumping = std::async(std::launch::async, [&] { c.dump(); });
            ASSERT_EQ(dumping.wait_for(kDeadline), std::future_status::ready)
                << "the dump waited for the registry lock";
        }
        dumping.get();
        host::SetLogFilter("*:v");
        // Nothing was dumped, so no record carries a dump's stamp.
        for (const auto& listed : m_peer.ListedRecords()) {
            EXPECT_EQ(listed.second.dumpTime, 0) << listed.second.requestor;
        }
        m_handles.clear();
        m_failing.reset();
    }
}

}  // namespace
}  // namespace monitortest
