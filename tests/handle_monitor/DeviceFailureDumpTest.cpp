// The monitor seen from the allocator on the recording device: a device failure dumps the
// whole monitor, and a slow step of a handle the monitor does not know is abandoned like any
// other.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CameraBufferAllocator.h"
#include "CameraBufferTypes.h"
#include "CameraHandleMonitor.h"
#include "DumpLines.h"
#include "LogCapture.h"
#include "RecordingDevice.h"

namespace monitortest {
namespace {

using namespace PelkCamera;
using testsupport::Outstanding;
using testsupport::Query;
using testsupport::RecordingDevice;

constexpr uint64_t kUsage = 0x3;
constexpr uint32_t kFormatRgba = 0x105;

RecordingDevice& Recorder() {
    return RecordingDevice::Instance();
}

// The first line of each of the five dumps, in their order.
const std::vector<std::string> kDumpHeads = {
    "DumpMemInfoLog: Start dump allocated buffers:",
    "DumpCameraHndLog: Start dump Camera handle:",
    "DumpGrallocHndLog: Start dump Gralloc handle:",
    "DumpIllegalMemRec: Start Dump Illegal Memory Record:",
    "DumpTimeOutRec: Start Dump Kernel TIMEOUT Record:",
};

// The allocator under test runs on a fake clock whose lambda captures this fixture, so the clock
// has to be taken out before the fixture is destroyed. m_handles owns the buffers, which lets the
// helpers hand out plain references.
class MonitorOnDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder().Reset();
        // Time stands still unless a test moves m_nowUs, so a step measures as 0 us however slow
        // the machine is, unless SlowDownRequest has been armed.
        CameraBufferAllocator::SetClockForTesting([this] {
            return std::chrono::system_clock::time_point(std::chrono::microseconds(m_nowUs.load()));
        });
        m_allocator = CameraBufferAllocator::Instance();
        // A fatal failure in SetUp makes gtest skip the test body, so the tests use m_allocator
        // without checking it again.
        ASSERT_TRUE(m_allocator);
    }

    void TearDown() override {
        // The handles go while the fake clock and the recorder are still as the test left them;
        // only then are those two put back.
        m_handles.clear();
        CameraBufferAllocator::SetClockForTesting(nullptr);
        Recorder().Reset();
    }

    // Fills in the description by hand and does not register the handle. The reference kept in
    // m_handles is what keeps the results of Registered and Allocated valid until m_handles is
    // cleared.
    std::shared_ptr<CameraHandle> MakeHandle(const std::string& requestor) {
        std::shared_ptr<CameraHandle> handle = CameraHandle::CreateCameraHandle(requestor);
        handle->m_width = 64;
        handle->m_height = 16;
        handle->m_format = kFormatRgba;
        handle->m_usage = kUsage;
        handle->m_flags = HANDLE_FLAG_CREATED;
        m_handles.push_back(handle);
        return handle;
    }

    // A handle as the creation paths register it before the allocator runs.
    CameraHandle& Registered(const std::string& requestor) {
        std::shared_ptr<CameraHandle> handle = MakeHandle(requestor);
        m_monitor->AddMonitorCameraHandle(*handle, nullptr);
        return *handle;
    }

    // The function returns a reference, so it can only EXPECT: after a failed allocation the test
    // goes on with the handle as it is. The history is cleared so that later looks at the requests
    // do not see those of this set-up.
    CameraHandle& Allocated(const std::string& requestor) {
        CameraHandle& handle = Registered(requestor);
        EXPECT_EQ(CAMERA_BUFFER_OK, m_allocator->AllocMem(handle));
        Recorder().ClearHistory();
        return handle;
    }

    // The heads of the dumps logged, named by the dump that logged each.
    std::vector<std::string> DumpHeadsLogged() const {
        // The result follows the order of kDumpHeads, not the order of the log. A head logged
        // twice is listed twice and a missing one is left out, so comparing with kDumpHeads checks
        // that each dump ran exactly once.
        std::vector<std::string> heads;
        for (const std::string& head : kDumpHeads) {
            const std::string method = head.substr(0, head.find(':'));
            for (const std::string& text : TextsOf(m_log, method)) {
                if (head == method + ": " + text) {
                    heads.push_back(head);
                }
            }
        }
        return heads;
    }

    // Advances the fake clock past the time limit while the device serves `type`.
    void SlowDownRequest(uint32_t type) {
        // The hook outlives this call, hence the copy of `type`. One microsecond over the limit is
        // the smallest step that counts as too slow, and the time is added while the request is
        // being served, between the allocator's two clock readings.
        Recorder().SetSendHook([this, type](const IonRequest& request) {
            if (request.type == type) {
                m_nowUs += CameraHandleMonitor::TIMEOUT_LIMIT_US + 1;
            }
        });
    }

    std::atomic<int64_t> m_nowUs{1000000};
    std::shared_ptr<CameraBufferAllocator> m_allocator;
    std::shared_ptr<CameraHandleMonitor> m_monitor = CameraHandleMonitor::Instance();
    std::vector<std::shared_ptr<CameraHandle>> m_handles;
    testsupport::LogCapture m_log;
};

// Each case arms one device failure, runs the step that meets it and compares the status. A
// refused allocation hands on the device's own -12, while a failed mapping or secure memory
// request comes back as CAMERA_BUFFER_E_PLATFORM instead of the device's -5.
TEST_F(MonitorOnDeviceTest, EveryDeviceFailureDumpsTheWholeMonitorOnce) {
    struct Case {
        const char* requestor;
        std::function<int()> failingStep;
        int status;
    };
    // Each step makes its handle first, then arms the failure, then clears the log. Armed earlier,
    // the failure could hit the set-up; with the log cleared earlier, lines of the set-up would
    // count as part of the dump.
    const Case cases[] = {
        {"allocation refused",
         [this] {
             CameraHandle& handle = Registered("allocation refused");
             Recorder().FailRequests(ION_REQ_ALLOC, -12);
             m_log.Clear();
             return m_allocator->AllocMem(handle);
         },
         -12},
        {"cpu mapping failed",
         [this] {
             CameraHandle& handle = Registered("cpu mapping failed");
             Recorder().FailRequests(ION_REQ_MAP_APVA, -5);
             m_log.Clear();
             return m_allocator->AllocMem(handle);
         },
         CAMERA_BUFFER_E_PLATFORM},
        {"device mapping failed",
         [this] {
             CameraHandle& handle = Allocated("device mapping failed");
             Recorder().FailRequests(ION_REQ_MAP_IOVA, -5);
             m_log.Clear();
             return m_allocator->MapIova(handle, 257, 4096);
         },
         CAMERA_BUFFER_E_PLATFORM},
        {"device mapping without address",
         [this] {
             CameraHandle& handle = Allocated("device mapping without address");
             Recorder().AnswerEmpty(ION_REQ_MAP_IOVA);
             m_log.Clear();
             return m_allocator->MapIova(handle, 257, 4096);
         },
         CAMERA_BUFFER_E_PLATFORM},
        {"secure memory failed",
         [this] {
             // The query answers are in place before the buffer is made, but the secure memory
             // request is refused only afterwards, so the allocation itself still succeeds.
             Recorder().SetQueryAnswer(Query::CanMapIova, false);
             Recorder().SetQueryAnswer(Query::IsSecureMemUsage, true);
             CameraHandle& handle = Allocated("secure memory failed");
             Recorder().FailRequests(ION_REQ_SET_SEC_MEM, -5);
             m_log.Clear();
             return m_allocator->SetSecMem(handle);
         },
         CAMERA_BUFFER_E_PLATFORM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requestor);
        // Without the reset, a failure armed by one case would reach the next: the refused CPU
        // mapping, for instance, would break the Allocated call of the device mapping case.
        Recorder().Reset();

        EXPECT_EQ(c.failingStep(), c.status);

        EXPECT_EQ(DumpHeadsLogged(), kDumpHeads) << m_log.Dump();
        // The dump shows the registry as the failure found it, the failing handle included.
        size_t listed = 0;
        for (const std::string& text : TextsOf(m_log, "DumpCameraHndLog")) {
            const std::string tail = std::string("|") + c.requestor;
            // A row ends with a bar and the requestor, so "|cpu mapping failed" is looked for in
            // the last 19 characters. The size test comes first because the unsigned subtraction
            // would wrap on a shorter line such as the title.
            listed += text.size() > tail.size() &&
                              text.compare(text.size() - tail.size(), tail.size(), tail) == 0
                          ? 1
                          : 0;
        }
        EXPECT_EQ(listed, 1U) << m_log.Dump();
        m_handles.clear();
    }

    // Steps the device serves dump nothing.
    m_log.Clear();
    CameraHandle& handle = Allocated("served");
    EXPECT_EQ(CAMERA_BUFFER_OK, m_allocator->RequestIova(handle, 257, 4096));
    EXPECT_TRUE(DumpHeadsLogged().empty()) << m_log.Dump();
}

// The handle has no record in the monitor, yet its time limit still has to hold: the late mapping
// is undone and the timeout is logged under the handle's own requestor.
TEST_F(MonitorOnDeviceTest, SlowStepOfAHandleTheMonitorDoesNotKnowIsAbandoned) {
    struct Case {
        const char* name;
        uint32_t slowType;
        std::function<void(CameraHandle&)> step;
        // The requests expected on the device, in order: the slow mapping and then the unmapping
        // that undoes it.
        std::vector<uint32_t> types;
        const char* timeoutText;
    };
    const Case cases[] = {
        {"cpu mapping",
         ION_REQ_MAP_APVA,
         [this](CameraHandle& handle) {
             EXPECT_EQ(CAMERA_BUFFER_E_TIMEOUT, m_allocator->RequestApva(handle));
             // The device did answer with a mapping, only too late, so neither its address nor its
             // flag may stay in the handle.
             EXPECT_EQ(0U, handle.m_apva);
             EXPECT_EQ(0U, handle.m_flags & HANDLE_FLAG_APVA);
         },
         {ION_REQ_MAP_APVA, ION_REQ_UNMAP_APVA},
         "RequestApva TIMEOUT!"},
        {"device mapping",
         ION_REQ_MAP_IOVA,
         [this](CameraHandle& handle) {
             // A failed device mapping shows only as a missing address.
             EXPECT_EQ(CAMERA_BUFFER_OK, m_allocator->RequestIova(handle, 257, 4096));
             EXPECT_EQ(0U, handle.IovaOf(257));
             EXPECT_EQ(0U, handle.m_flags & HANDLE_FLAG_IOVA);
         },
         {ION_REQ_MAP_IOVA, ION_REQ_UNMAP_IOVA},
         "RequestIova TIMEOUT!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The request history is compared whole below, so it has to start empty in each case.
        Recorder().Reset();
        // A caller's handle over memory of its own, packed rather than allocated: never
        // registered.
        std::shared_ptr<CameraHandle> packed = MakeHandle("packed preview");
        packed->m_sharedFd = Recorder().MakeDescriptor(4096);
        ASSERT_GE(packed->m_sharedFd, 0);
        packed->m_size = 4096;
        SlowDownRequest(c.slowType);
        m_log.Clear();

        c.step(*packed);

        EXPECT_EQ(Recorder().Types(), c.types);
        // What is still outstanding is the descriptor the test made itself; the mapping that came
        // too late has been given back.
        EXPECT_EQ(Recorder().CountOutstanding(), (Outstanding{1, 0, 0, 0}));
        EXPECT_EQ(m_log.Count(std::string("[CBA]") + c.timeoutText, "CameraHandleMonitor"), 1U)
            << m_log.Dump();
        // With no record to look it up in, the requestor in the timeout line has to come from the
        // handle that was passed in.
        EXPECT_EQ(m_log.Count("RequestorName(packed preview)", "CameraHandleMonitor"), 1U)
            << m_log.Dump();
        // The local `packed` still holds the handle here; it is destroyed at the end of this
        // round, before the next reset.
        m_handles.clear();
    }
}

}  // namespace
}  // namespace monitortest
