#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MonitorTestSupport.h"

namespace monitortest {
namespace {

using RegistryConcurrencyTest = MonitorTest;

constexpr int kWorkers = 4;
constexpr int kRounds = 300;
constexpr uint64_t kBufferSize = 4096;

// One buffer's life as the library plays it: own allocation, a window cut out of it, a device
// mapping, a gralloc association, then the release in the allocator's order.
void RunOneBuffer(CameraHandleMonitor& monitor, int worker, int round) {
    std::string requestor = "worker" + std::to_string(worker);
    std::shared_ptr<CameraHandle> own = MakeHandle(requestor);
    monitor.AddMonitorCameraHandle(*own, nullptr);
    Allocate(monitor, *own, OwnMemory{kBufferSize, 64, 100 + worker, 0x10000U * (round + 1)});
    monitor.CheckTime("AllocMem", static_cast<uint32_t>(round), *own);
    MapIova(monitor, *own, 256 + static_cast<uint32_t>(worker), 0x1000);
    monitor.CheckTime("RequestIova", 5, *own);

    std::shared_ptr<CameraHandle> window = MakeHandle(requestor + " window");
    window->m_srcHandle = own;
    monitor.AddMonitorCameraHandle(*window, own);
    ForeignHandle gralloc;
    monitor.AddMonitorGrallocHandle(gralloc, *window, requestor);
    monitor.DelMonitorGrallocHandle(gralloc, requestor);
    window.reset();

    ReleaseAll(monitor, *own);
}

TEST_F(RegistryConcurrencyTest, DistinctHandlesOnManyThreadsKeepTheTotalTrue) {
    std::atomic<int> workersLeft{kWorkers};
    std::atomic<bool> totalOutOfRange{false};
    // The workers start only once the reader has made its first read: the reader is running
    // before any worker begins, and it keeps reading until the last one ends.
    std::atomic<bool> readerStarted{false};
    std::thread reader([&] {
        do {
            uint64_t total = m_peer.TotalAllocSize();
            // Each worker holds at most one allocation at a time.
            if (total % kBufferSize != 0 || total > kWorkers * kBufferSize) {
                totalOutOfRange = true;
            }
            readerStarted = true;
        } while (workersLeft.load() > 0);
    });
    std::vector<std::thread> workers;
    for (int worker = 0; worker < kWorkers; ++worker) {
        workers.emplace_back([&, worker] {
            while (!readerStarted.load()) {
                std::this_thread::yield();
            }
            for (int round = 0; round < kRounds; ++round) {
                RunOneBuffer(*m_monitor, worker, round);
            }
            --workersLeft;
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    reader.join();

    EXPECT_FALSE(totalOutOfRange.load());
    EXPECT_EQ(m_peer.TotalAllocSize(), 0U);
    EXPECT_EQ(m_peer.ListedRecordCount(), 0U);
    EXPECT_EQ(m_peer.SplitSetCount(), 0U);
    EXPECT_EQ(m_log.Count("memLeak", kMonitorTag), 0U);
    EXPECT_EQ(m_log.Count("can't find", kMonitorTag), 0U);
    EXPECT_EQ(m_log.Count("already record", kMonitorTag), 0U);
}

}  // namespace
}  // namespace monitortest
