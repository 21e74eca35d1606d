// Many threads at once on the reference device.

#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "DeviceFixture.h"
#include "Mutex.h"

namespace refdevicetest {
namespace {

// Runs eight threads against one shared device to see that requests stay correct when they arrive
// together. The first test has each thread take buffers from allocation to release on its own and
// counts the threads that met a failure. The second keeps the mappings of all threads alive at one
// moment, so that the main thread can compare their address ranges. Both tests join their threads
// before judging the counters, and the fixture then checks that the device holds nothing.
constexpr int kThreads = 8;

// Each thread runs whole buffer lives: allocate, map, write its own pattern, map for a device,
// query, sync, import and un-import, release. Every step must succeed and every buffer must
// still hold its own thread's pattern.
TEST_F(RefDeviceTest, ThreadsRunWholeBufferLivesAtOnce) {
    constexpr int kRounds = 100;
    std::atomic<int> failures{0};
    auto life = [&](int thread) {
        for (int round = 0; round < kRounds; ++round) {
            // The odd 17 bytes make the last page partly used. With 4096-byte pages, thread 0 asks
            // for 4113 bytes in round 0 and 8209 in round 1.
            const uint64_t size = PageSize() * (1 + (round + thread) % 4) + 17;
            // Stays within 256 to 270: thread 7 in round 99 gets 256 + 106 % 15 = 257.
            const uint32_t devType = 256 + static_cast<uint32_t>(thread + round) % 15;
            // The sum wraps at 256: thread 7 in round 99 writes 316 - 256 = 60. Within one round
            // the eight threads write eight different values.
            const uint8_t pattern = static_cast<uint8_t>(thread * 31 + round);
            int32_t fd = -1;
            uint64_t apva = 0;
            uint64_t iova = 0;
            uint64_t phyAddr = 0;
            int32_t status = -1;
            bool ok = Alloc(size, kUsageCpu, &fd) == 0 && MapCpu(fd, size, &apva) == 0;
            if (ok) {
                std::memset(reinterpret_cast<void*>(apva), pattern, size);
                ok = MapDevice(fd, devType, &iova) == 0 && PhysicalAddress(fd, &phyAddr) == 0 &&
                     Sync(fd, apva, size) == 0;
            }
            native_handle* handle = ok ? control->CreateNativeHandle(fd, 64) : nullptr;
            std::shared_ptr<IonReqImport> imported;
            if (handle != nullptr) {
                imported = Import(handle, &status);
                // The import has a CPU address of its own. Reading the first and last byte through
                // it shows that it reaches the same memory over its whole length.
                const auto* seen = reinterpret_cast<const uint8_t*>(imported->apva);
                ok = status == 0 && seen != nullptr && seen[0] == pattern &&
                     seen[size - 1] == pattern && UnImport(*imported) == 0;
                control->DeleteNativeHandle(handle);
            }
            // Undoes the steps in reverse, the buffer last. The chain stops at the first failure.
            ok = ok && UnmapDevice(fd, devType, iova) == 0 && UnmapCpu(fd, size, apva) == 0 &&
                 Free(fd) == 0;
            if (!ok) {
                // The thread ends here, so it counts at most once and the total cannot pass
                // kThreads.
                failures.fetch_add(1);
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(life, t);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0) << control->LastRefusal();
}

// Buffers mapped by many threads at once all get disjoint ranges of their device type.
TEST_F(RefDeviceTest, ConcurrentMappingsNeverOverlap) {
    constexpr int kBuffersPerThread = 24;
    struct Mapping {
        int32_t fd;
        uint32_t devType;
        uint64_t iova;
        uint64_t length;
    };
    base::Mutex mutex;  // guards mappings, mapped and failures
    base::ConditionVariable allMapped;
    base::ConditionVariable checked;
    std::vector<Mapping> mappings;
    int mapped = 0;
    int failures = 0;
    // Read and written under the mutex too: the workers test it in their wait, and the main thread
    // sets it before it notifies.
    bool released = false;

    auto worker = [&](int thread) {
        // Private to the thread, so the requests below run without the mutex and really compete
        // inside the device.
        std::vector<Mapping> mine;
        for (int i = 0; i < kBuffersPerThread; ++i) {
            Mapping m{-1, 256 + static_cast<uint32_t>(i % 3), 0, 0};
            // Sizes run from one to five pages: thread 0 asks for 1 page at i = 0, 3 at i = 1 and
            // 5 at i = 2.
            if (Alloc(PageSize() * (1 + (i * 7 + thread) % 5), kUsageCpu, &m.fd) != 0 ||
                MapDevice(m.fd, m.devType, &m.iova, &m.length) != 0) {
                base::MutexLocker lock(mutex);
                ++failures;
                continue;
            }
            mine.push_back(m);
        }
        base::MutexLocker lock(mutex);
        mappings.insert(mappings.end(), mine.begin(), mine.end());
        // Counted even when some buffers failed, otherwise the main thread would wait forever.
        ++mapped;
        allMapped.notify_all();
        // Waiting gives up the mutex, so the other workers can report. Until the main thread is
        // done, this worker's buffers stay mapped.
        checked.wait(lock, [&] { return released; });
        // The releases run in parallel again, and the failure path below takes the mutex itself.
        lock.unlock();
        for (const Mapping& m : mine) {
            if (UnmapDevice(m.fd, m.devType, m.iova) != 0 || Free(m.fd) != 0) {
                base::MutexLocker failed(mutex);
                ++failures;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(worker, t);
    }
    {
        // The lock must end with this block, before the joins: a worker needs the mutex to return
        // from its wait.
        base::MutexLocker lock(mutex);
        allMapped.wait(lock, [&] { return mapped == kThreads; });
        EXPECT_EQ(mappings.size(), static_cast<size_t>(kThreads * kBuffersPerThread));
        std::map<uint32_t, std::map<uint64_t, uint64_t>> byType;  // type -> start -> length
        size_t distinct = 0;
        for (const Mapping& m : mappings) {
            // emplace refuses a start that the type already has, so a repeated address leaves
            // distinct short of the total.
            distinct += byType[m.devType].emplace(m.iova, m.length).second ? 1 : 0;
        }
        EXPECT_EQ(distinct, mappings.size()) << "two buffers were given one address";
        for (const auto& type : byType) {
            SCOPED_TRACE(type.first);
            // The inner map is sorted by start, so comparing each range with the one before it is
            // enough. After a range at 0x1000 of length 0x2000, the next must start at 0x3000 or
            // later.
            uint64_t previousEnd = 0;
            for (const auto& range : type.second) {
                EXPECT_GE(range.first, previousEnd);
                previousEnd = range.first + range.second;
            }
        }
        EXPECT_EQ(control->GetOutstanding().DeviceMappingsTotal(), mappings.size());
        released = true;
        checked.notify_all();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0) << control->LastRefusal();
}

}  // namespace
}  // namespace refdevicetest
