// The memory monitor under concurrent callers: HAL pool updates, own allocations on the
// reference device, state changes and peaks at once, with the locks nesting only as the lock
// chart allows. Run under ThreadSanitizer, which reports any race or lock-order inversion.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CameraBufferInterface.h"
#include "MemoryMonitorTestSupport.h"

namespace memmontest {
namespace {

using PelkCamera::CameraBufferInterface;

constexpr int kHalThreads = 2;
constexpr int kRounds = 150;

class MemoryMonitorConcurrencyTest : public MemoryMonitorTest {
protected:
    void SetUp() override {
        m_library = dlopen(REFERENCE_DEVICE_PATH, RTLD_NOW);
        ASSERT_NE(m_library, nullptr) << dlerror();
    }
    void TearDown() override {
        if (m_library != nullptr) {
            dlclose(m_library);
        }
    }

    void* m_library = nullptr;
};

TEST_F(MemoryMonitorConcurrencyTest, PoolsOwnAllocationsStatesAndPeaksTogether) {
    std::atomic<int> running{0};
    std::atomic<bool> sizeOutOfRange{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kHalThreads; ++t) {
        ++running;
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string name = "t" + std::to_string(t) + "-" + std::to_string(round);
                CameraMemoryItemInfo item =
                    HalItem(name, "hal" + std::to_string(t), kMb, round % 3 == 0 ? 6000 : 100);
                CameraBufferInterface::InsertMemoryPoolHalItem(item);
                item.beingUsed = true;
                CameraBufferInterface::UpdateMemoryPoolHalItem(item);
                CameraBufferInterface::DeleteMemoryPoolHalItem(item);
            }
            --running;
        });
    }
    ++running;
    threads.emplace_back([&] {
        for (int round = 0; round < kRounds / 5; ++round) {
            auto buffer = CameraBufferInterface::AllocCamBuffer(64 * 1024, 1, 0x101, 0x1, "own");
            EXPECT_NE(buffer, nullptr);
            CameraHandleMonitor::CameraHandleInfo record = OwnRecord("own", 64 * 1024, 7000);
            m_monitor->InsertMemoryPoolQivItem(record);
            m_monitor->UpdateMemoryPoolQivItem(record);
        }
        --running;
    });
    ++running;
    threads.emplace_back([&] {
        const CameraState states[] = {
            PelkCamera::CAMERA_STATE_OPEN, PelkCamera::CAMERA_STATE_PREVIEW,
            PelkCamera::CAMERA_STATE_CAPTURE, PelkCamera::CAMERA_STATE_RECORD};
        for (int round = 0; round < kRounds; ++round) {
            CameraBufferInterface::SetCameraState(states[round % 4]);
            CameraBufferInterface::SetCameraQivCapture(round % 2 == 0);
            CameraBufferInterface::SetCameraInfo("pkg" + std::to_string(round % 3), round);
        }
        --running;
    });
    ++running;
    threads.emplace_back([&] {
        for (int round = 0; round < kRounds / 5; ++round) {
            CameraBufferInterface::SetCameraMemoryInfoPeak({100, round % 2 == 0 ? 50U : 150U, 10},
                                                           1, 0);
        }
        --running;
    });
    // Blocks for images, and system faults naming them, on the framework's thread meanwhile.
    ++running;
    threads.emplace_back([&] {
        std::vector<uint8_t> bytes(PelkCamera::CAMERA_MEMORY_INFO_DEFAULT_CAPACITY);
        for (int round = 0; round < kRounds / 5; ++round) {
            PelkCamera::_camera_memory_info info{};
            const std::string name = "IMG_" + std::to_string(round) + ".jpg";
            CameraBufferInterface::SaveCameraMemoryInfoPeakToExif(bytes.data(), bytes.size(), info,
                                                                  name);
            host::PublishEvent(round % 2 == 0 ? 0x4008 : 0x4007,
                               round % 2 == 0 ? name : std::to_string(kStartUs / 1000000));
        }
        host::WaitForEventDelivery();
        --running;
    });
    // Reads the total without the pool lock while the others run.
    std::thread reader([&] {
        while (running.load() > 0) {
            if (CameraBufferInterface::GetMemoryPoolHalSize() > kHalThreads * kMb) {
                sizeOutOfRange = true;
            }
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    reader.join();
    // However the threads interleaved (a state may have ended with too few slow items to be
    // kept), the monitor still collects and keeps a state's slow allocations afterwards.
    for (size_t index = 0; index <= CameraMemoryMonitor::SLOW_ALLOCS_KEPT_QUIETLY; ++index) {
        CameraMemoryItemInfo item = HalItem("late-" + std::to_string(index), "hal", kMb, 6000);
        CameraBufferInterface::InsertMemoryPoolHalItem(item);
        CameraBufferInterface::DeleteMemoryPoolHalItem(item);
    }
    CameraBufferInterface::SetCameraState(PelkCamera::CAMERA_STATE_NONE);

    EXPECT_FALSE(sizeOutOfRange) << "each HAL thread holds one item at a time";
    EXPECT_EQ(CameraBufferInterface::GetMemoryPoolHalSize(), 0U);
    EXPECT_TRUE(m_peer.HalPool().empty());
    EXPECT_LE(m_peer.AllocEvents().size(), CameraMemoryMonitor::ALLOC_EVENTS_KEPT);
    EXPECT_FALSE(m_peer.AllocEvents().empty()) << "slow allocations ended with their states";
}

}  // namespace
}  // namespace memmontest
