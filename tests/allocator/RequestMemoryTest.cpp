// A request record that cannot be made: the step fails as it does when the device refuses, the
// handle keeps what it held, and nothing is thrown, not even from a handle's destructor.

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "CameraBufferAllocator.h"
#include "CameraBufferFormats.h"
#include "CameraBufferTypes.h"
#include "CameraHandleMonitor.h"
#include "LogCapture.h"
#include "LogText.h"
#include "RecordingDevice.h"

// FailingAllocation.cpp: the next `count` allocations of the process fail. Armed just before the
// call under test, whose first allocation is the record of its request.
void FailNextAllocations(int count);

namespace {

using namespace PelkCamera;
using testsupport::Outstanding;
using testsupport::RecordingDevice;

constexpr const char* kTag = "CameraBufferAllocator";
constexpr uint64_t kUsage = 0x3;

RecordingDevice& Recorder() {
    return RecordingDevice::Instance();
}

std::string NoRecordText(uint32_t type) {
    return std::string(testsupport::kModuleText) + "no memory for a request of type " +
           std::to_string(type) + ", requestor(record-test)";
}

class RequestMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder().Reset();
        m_allocator = CameraBufferAllocator::Instance();
        ASSERT_TRUE(m_allocator);
    }

    void TearDown() override {
        FailNextAllocations(0);
        Recorder().Reset();
    }

    std::shared_ptr<CameraHandle> NewHandle() {
        auto handle = CameraHandle::CreateCameraHandle("record-test");
        handle->m_width = 64;
        handle->m_height = 16;
        handle->m_format = CAMERA_FORMAT_PIXEL32_A;
        handle->m_usage = kUsage;
        handle->m_flags = HANDLE_FLAG_CREATED;
        CameraHandleMonitor::Instance()->AddMonitorCameraHandle(*handle, nullptr);
        return handle;
    }

    std::shared_ptr<CameraBufferAllocator> m_allocator;
    testsupport::LogCapture m_log;
};

TEST_F(RequestMemoryTest, StepWithoutRecordFailsAndKeepsTheHandleAsItWas) {
    struct Case {
        const char* name;
        bool allocateFirst;
        int (*call)(const CameraBufferAllocator&, CameraHandle&);
        const char* method;
        uint32_t type;
        int status;
    };
    const Case cases[] = {
        {"allocation", false,
         [](const CameraBufferAllocator& a, CameraHandle& h) { return a.AllocMem(h); }, "AllocMem",
         ION_REQ_ALLOC, CAMERA_BUFFER_E_PLATFORM},
        {"cpu mapping", true,
         [](const CameraBufferAllocator& a, CameraHandle& h) { return a.RequestApva(h); },
         "RequestApva", ION_REQ_MAP_APVA, CAMERA_BUFFER_E_PLATFORM},
        {"device mapping", true,
         [](const CameraBufferAllocator& a, CameraHandle& h) {
             return a.RequestIova(h, DEV_TYPE_DEFAULT, 0);
         },
         "RequestIova", ION_REQ_MAP_IOVA, CAMERA_BUFFER_OK},  // shows as no address
        {"physical address", true,
         [](const CameraBufferAllocator& a, CameraHandle& h) { return a.RequestPhyAddr(h); },
         "RequestPhyAddr", ION_REQ_PHY_ADDR, CAMERA_BUFFER_E_PLATFORM},
        {"cache", true,
         [](const CameraBufferAllocator& a, CameraHandle& h) { return a.CleanCache(h); },
         "SendSync", ION_REQ_SYNC, CAMERA_BUFFER_E_PLATFORM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder().Reset();
        m_log.Clear();
        auto handle = NewHandle();
        if (c.allocateFirst) {
            ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->AllocMem(*handle));
            // A CPU mapping to request again.
            m_allocator->ReleaseApva(*handle);
            Recorder().ClearHistory();
        }
        const uint32_t flags = handle->m_flags;
        const int32_t fd = handle->m_sharedFd;

        FailNextAllocations(1);
        EXPECT_EQ(c.status, c.call(*m_allocator, *handle));
        FailNextAllocations(0);

        EXPECT_TRUE(Recorder().Requests().empty());
        EXPECT_EQ(flags, handle->m_flags);
        EXPECT_EQ(fd, handle->m_sharedFd);
        EXPECT_EQ(0U, handle->m_apva);
        EXPECT_EQ(0U, handle->IovaOf(DEV_TYPE_DEFAULT));
        EXPECT_EQ(1U, testsupport::CountLines(m_log, ANDROID_LOG_ERROR, c.method,
                                              NoRecordText(c.type), kTag))
            << m_log.Dump();
        handle.reset();
        EXPECT_TRUE(Recorder().CountOutstanding().None()) << Recorder().CountOutstanding();
    }
}

// The release runs in the handle's destructor, where an exception would end the process. A step
// without its record keeps its resource, says so, and the steps after it still run.
TEST_F(RequestMemoryTest, ReleaseWithoutRecordKeepsItsResourceAndGoesOn) {
    auto handle = NewHandle();
    ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->AllocMem(*handle));
    const int fd = handle->m_sharedFd;
    Recorder().ClearHistory();

    FailNextAllocations(1);
    handle.reset();
    FailNextAllocations(0);

    // The CPU unmapping had no record; the free that follows finds the mapping still there.
    EXPECT_EQ((std::vector<uint32_t>{ION_REQ_FREE}), Recorder().Types());
    EXPECT_EQ(RecordingDevice::kBusy, Recorder().Requests().back().status);
    EXPECT_EQ((Outstanding{1, 1, 0, 0}), Recorder().CountOutstanding());
    EXPECT_EQ(1U, testsupport::CountLines(m_log, ANDROID_LOG_ERROR, "SendUnMapApva",
                                          NoRecordText(ION_REQ_UNMAP_APVA), kTag))
        << m_log.Dump();
    EXPECT_EQ(1U, testsupport::CountLines(m_log, ANDROID_LOG_ERROR, "ReleaseApva",
                                          std::string(testsupport::kModuleText) +
                                              "Fail to release apva, fd(" + std::to_string(fd) +
                                              "), requestor(record-test)",
                                          kTag))
        << m_log.Dump();
}

}  // namespace
