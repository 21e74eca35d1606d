// The registry's two calls into the memory monitor, end to end: an allocation on the reference
// device is stamped at registration and, when slow, listed after its allocation time is stored;
// and the monitor made by a first allocation, which must leave the peak's lock order intact.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <mutex>

#include "CameraBufferAllocator.h"
#include "CameraBufferInterface.h"
#include "MemoryMonitorTestSupport.h"

namespace memmontest {
namespace {

using PelkCamera::CameraBufferAllocator;
using PelkCamera::CameraBufferInterface;

class MemoryMonitorWiredTest : public MemoryMonitorTest {
protected:
    void SetUp() override {
        m_library = dlopen(REFERENCE_DEVICE_PATH, RTLD_NOW);
        ASSERT_NE(m_library, nullptr) << dlerror();
    }
    void TearDown() override {
        CameraBufferAllocator::SetClockForTesting(nullptr);
        if (m_library != nullptr) {
            dlclose(m_library);
        }
    }

    void* m_library = nullptr;
};

TEST_F(MemoryMonitorWiredTest, AnOwnAllocationIsStampedAndListedWhenSlow) {
    CameraBufferInterface::SetCameraState(PelkCamera::CAMERA_STATE_PREVIEW);
    CameraBufferInterface::SetCameraQivCapture(true);
    m_clock.Set(kStartUs + 42);
    // Every read of the allocator's clock is 6 ms after the one before: each timed step is slow.
    auto tick = std::make_shared<std::atomic<int64_t>>(0);
    CameraBufferAllocator::SetClockForTesting([tick] {
        return std::chrono::system_clock::time_point(
            std::chrono::microseconds(tick->fetch_add(6000)));
    });

    auto buffer = CameraBufferInterface::AllocCamBuffer(4000, 3000, 0x10D, 0x1, "wired");
    ASSERT_NE(buffer, nullptr) << m_log.Dump();

    std::list<CameraMemoryItemInfo> items;
    CameraHandleMonitor::Instance()->GetHandleInfo(items);
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items.front().allocTime, kStartUs + 42) << "stamped at registration";
    EXPECT_EQ(items.front().cameraState, PelkCamera::CAMERA_STATE_CAPTURE);

    std::list<CameraMemoryItemInfo> slow = m_peer.QivSlowAllocs();
    ASSERT_EQ(slow.size(), 1U) << "listed once its allocation time was stored";
    EXPECT_EQ(slow.front().userName, "wired");
    EXPECT_EQ(slow.front().allocElapsed, 6000U);
    EXPECT_EQ(slow.front().size, buffer->GetSize());
    EXPECT_EQ(slow.front().width, buffer->GetStride());
}

// No monitor exists before the first allocation: the registry makes it while it holds its own
// lock. Recording a peak afterwards takes the peak lock and then the registry lock, so the
// monitor's construction must not take the peak lock (ThreadSanitizer reports the cycle).
TEST(MemoryMonitorFirstUseTest, APeakAfterTheFirstAllocationKeepsTheLockOrder) {
    testsupport::LogCapture log;
    void* library = dlopen(REFERENCE_DEVICE_PATH, RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    {
        auto buffer = CameraBufferInterface::AllocCamBuffer(640, 480, 0x10D, 0x1, "first");
        ASSERT_NE(buffer, nullptr) << log.Dump();
        CameraBufferInterface::SetCameraMemoryInfoPeak({4096, 2048, 1024}, 1, 0);
        CameraMemoryMonitorTestPeer peer(CameraMemoryMonitor::Instance());
        const PelkCamera::CameraMemoryInfo peak = peer.Peak();
        EXPECT_EQ(peak.usedTotalSize, 2048U);
        ASSERT_EQ(peak.memoryPoolQiv.size(), 1U);
        EXPECT_EQ(peak.memoryPoolQiv.front().userName, "first");
        EXPECT_EQ(peak.memoryPoolQivSize, buffer->GetSize());
    }
    dlclose(library);
}

}  // namespace
}  // namespace memmontest
