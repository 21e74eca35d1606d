// Every monitoring function of the facade at once, on many threads, while other threads
// allocate, split, import and drop buffers on the reference device. At the end every total is
// 0, the HAL pool is empty, the device holds nothing, and every memory-information block that
// was written reads back whole.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cutils/properties.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CameraHandleMonitor.h"
#include "CameraHandleMonitorTestPeer.h"
#include "CameraMemoryMonitorSettings.h"
#include "CameraMemoryMonitorTestPeer.h"
#include "MemoryBlockReader.h"
#include "StressSupport.h"

namespace {

using PelkCamera::CameraBufferInterface;
using PelkCamera::CameraMemoryItemInfo;
using PelkCamera::ICameraBuffer;
using stress::DeviceLibrary;
using stress::Findings;

// Base 0 lets strtoull take the prefix into account: "20" is 20, "0x10" is 16 and "010" is 8. A
// variable that is unset or empty gives the fallback, but text that does not start with a number
// gives 0.
uint64_t EnvironmentNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

// Read from the environment, so that a run can be repeated with the seed it printed.
struct MonitorStressConfig {
    uint64_t seconds = EnvironmentNumber("MONITOR_STRESS_SECONDS", 20);
    uint64_t threadsPerRole = EnvironmentNumber("MONITOR_STRESS_THREADS", 3);
    uint64_t seed = EnvironmentNumber("MONITOR_STRESS_SEED", std::random_device{}());

    // Repeats the random draws of every worker, since worker i is seeded with seed + i. How the
    // threads interleave is up to the scheduler and differs from run to run.
    std::string Replay() const {
        return "MONITOR_STRESS_SEED=" + std::to_string(seed) +
               " MONITOR_STRESS_SECONDS=" + std::to_string(seconds) +
               " MONITOR_STRESS_THREADS=" + std::to_string(threadsPerRole);
    }
};

constexpr const char* kSharedItemNames[] = {"hal-shared-0", "hal-shared-1", "hal-shared-2",
                                            "hal-shared-3"};
constexpr const char* kUserNames[] = {"preview", "capture",
                                      "a-user-name-long-enough-to-be-abbreviated-in-the-block"};
constexpr uint32_t kStates[] = {
    PelkCamera::CAMERA_STATE_NONE,           PelkCamera::CAMERA_STATE_OPEN,
    PelkCamera::CAMERA_STATE_CONFIG,         PelkCamera::CAMERA_STATE_PREVIEW,
    PelkCamera::CAMERA_STATE_CAPTURE,        PelkCamera::CAMERA_STATE_RECORD,
    PelkCamera::CAMERA_STATE_RECORD_CAPTURE, 0x3,  // two states at once: not a state
};
constexpr uint32_t kEventIds[] = {0x4006, 0x4007, 0x4008, 0x4009, 0};
constexpr uint32_t kFormats[] = {0x10D, 0x10E, 0x101, 0x105, 0x12345};
// BlockWriter puts this many guard bytes behind the capacity it offers, so a small overrun lands
// in memory the test owns and shows up as a changed byte.
constexpr size_t kBlockGuardBytes = 64;
constexpr unsigned char kGuardByte = 0xA5;
constexpr size_t kBuffersKept = 6;
// At this count HalPool stops inserting, and the draws meant for an insert fall through to an
// update instead.
constexpr size_t kHalItemsKept = 12;

// What one thread of a role works with.
class Worker {
public:
    Worker(uint64_t seed, uint32_t index, DeviceLibrary& device, Findings& findings)
        : m_random(seed), m_index(index), m_device(device), m_findings(findings) {}

    // Gives back what the thread still holds: its HAL items and buffers.
    ~Worker() {
        // The buffers need no code here, the vector releases them. The HAL items are plain copies,
        // so without this loop the pool would still list them when the test checks that it is
        // empty.
        for (CameraMemoryItemInfo& item : m_halItems) {
            CameraBufferInterface::DeleteMemoryPoolHalItem(item);
        }
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Draws 0 to 2 insert, 3 to 5 update and 6 or 7 delete. With nothing held, 3 to 7 reach the
    // last branch; with 12 items held, 0 to 5 all update.
    void HalPool() {
        const uint32_t choice = Below(8);
        if (m_halItems.size() < kHalItemsKept && choice < 3) {
            CameraMemoryItemInfo item{};
            const bool shared = Below(2) == 0;
            const uint32_t sharedIndex = Below(std::size(kSharedItemNames));
            // Items of a shared name all have the same size, so whichever thread's item a
            // delete of that name takes, the pool's total comes back to 0.
            item.itemName =
                shared ? kSharedItemNames[sharedIndex]
                       : "hal-" + std::to_string(m_index) + "-" + std::to_string(Below(64));
            // A shared item's size follows from its name alone: index 0 is 4096 bytes, index 3 is
            // 16384. An item of the thread's own gets 1 byte to 1 MiB.
            item.size = shared ? 4096ULL * (sharedIndex + 1) : 1 + Below(1 << 20);
            item.userName = kUserNames[Below(std::size(kUserNames))];
            item.width = Below(4096);
            item.height = Below(4096);
            // Now and then a slow one, which is sampled and kept as a fault record.
            item.allocElapsed = Below(50) == 0 ? 6000 + Below(100000) : Below(4000);
            CameraBufferInterface::InsertMemoryPoolHalItem(item);
            m_halItems.push_back(item);
        } else if (!m_halItems.empty() && choice < 6) {
            // Changed in the held copy, so a later update or the delete of this item passes on the
            // flag it was last given.
            CameraMemoryItemInfo& item = m_halItems[Below(m_halItems.size())];
            item.beingUsed = Below(2) == 0;
            CameraBufferInterface::UpdateMemoryPoolHalItem(item);
        } else if (!m_halItems.empty()) {
            const size_t at = Below(m_halItems.size());
            CameraBufferInterface::DeleteMemoryPoolHalItem(m_halItems[at]);
            m_halItems.erase(m_halItems.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            // No thread inserts this name, so both calls meet an item the pool does not have.
            CameraMemoryItemInfo missing{};
            missing.itemName = "hal-never-inserted";
            CameraBufferInterface::UpdateMemoryPoolHalItem(missing);
            CameraBufferInterface::DeleteMemoryPoolHalItem(missing);
        }
        // The value is dropped because other threads change the pool meanwhile, so no figure can
        // be expected here. The call is made to read the total during those changes; its value is
        // checked once all items are given back.
        CameraBufferInterface::GetMemoryPoolHalSize();
    }

    void StatesAndPeaks() {
        CameraBufferInterface::SetCameraState(
            static_cast<PelkCamera::CameraState>(kStates[Below(std::size(kStates))]));
        CameraBufferInterface::SetCameraInfo(Below(2) ? "com.android.camera2" : "other.package",
                                             Below(8));
        CameraBufferInterface::SetCameraQivCapture(Below(2) == 0);
        // The bound keeps the cast within the enumeration, the count itself is not drawn. Half of
        // the calls name this process, the others a random number that may belong to no process, 0
        // included.
        CameraBufferInterface::SetCameraRelatedPid(
            static_cast<PelkCamera::CameraRelatedProcess>(Below(PelkCamera::RELATED_PROCESS_COUNT)),
            Below(2) ? getpid() : static_cast<int>(Below(1 << 22)));
        CameraBufferInterface::SetCameraMemoryInfoPeak(RandomProcessInfo(), Below(4), Below(4));
    }

    // Writes the block into a random capacity and reads it back with the tool's reader.
    void BlockWriter() {
        // Half of the draws stay below 2048 bytes, so that tight capacities come up often, 0 among
        // them. Even then the vector holds the guard bytes, so data() points at real memory.
        const size_t capacity = Below(2) ? Below(2048) : Below(48 * 1024);
        std::vector<unsigned char> bytes(capacity + kBlockGuardBytes, kGuardByte);
        PelkCamera::_camera_memory_info info{};
        unsigned char* end = CameraBufferInterface::SaveCameraMemoryInfoPeakToExif(
            bytes.data(), capacity, info, "IMG_" + std::to_string(Below(100)) + ".jpg");
        // The writer answers with the end of what it wrote. An end before the start would wrap
        // around to a huge unsigned number and be caught by the comparison with the capacity.
        const size_t written = static_cast<size_t>(end - bytes.data());
        if (written > capacity || written > PelkCamera::CAMERA_MEMORY_INFO_DEFAULT_CAPACITY) {
            return Fail("a block of " + std::to_string(written) + " bytes in a capacity of " +
                        std::to_string(capacity));
        }
        // Checked before the return for an empty block, so a writer that reports nothing written
        // is still held to its capacity.
        for (size_t i = capacity; i < bytes.size(); ++i) {
            if (bytes[i] != kGuardByte) {
                return Fail("the block writer wrote past its capacity " + std::to_string(capacity));
            }
        }
        if (written == 0) {
            return;
        }
        m_blocks.fetch_add(1, std::memory_order_relaxed);
        // The reader gets the written bytes only, not the whole capacity, so a block has to be
        // complete within the length the writer reported.
        const cambuf::BlockReadResult read = cambuf::ReadMemoryBlock(bytes.data(), written);
        if (!read.ok) {
            Fail("a block of " + std::to_string(written) + " bytes does not read back: " +
                 read.refusal.reason + " at offset " + std::to_string(read.refusal.offset));
        }
    }

    // Three names for all threads of the role, so several of them often report under the same name
    // at the same time.
    void PresentStateReport() {
        PelkCamera::_camera_memory_info info{};
        CameraBufferInterface::DumpMemoryInfo(info, "stress" + std::to_string(Below(3)));
        CameraBufferInterface::SaveMemoryCurrent(RandomProcessInfo(), Below(4));
        CameraBufferInterface::GetMeminfoMemFree();
    }

    // The calls are static and carry nothing of the worker, so with several threads in this role
    // one thread's stop can fall between another's start and print.
    void DumpsAndCounting() {
        CameraBufferInterface::DumpCameraBufferInfo();
        CameraBufferInterface::StartCountMemory();
        CameraBufferInterface::PrintCountMemory();
        CameraBufferInterface::StopCountMemory();
        CameraBufferInterface::GetTotalMemoryConsume();
        CameraBufferInterface::GetTotalAllocSize();
    }

    // The switch is turned off for a stop: while it is on, a stop leaves the loop running.
    void DebugLoop() {
        // The property is shared by all threads of this role: another one may switch it on again
        // before the stop below, which then leaves the loop running. The test therefore switches
        // it off and stops once more after the threads are joined.
        property_set(PelkCamera::CameraHandleMonitor::DEBUG_PROPERTY, "1");
        CameraBufferInterface::StartIllegalMemDebug(Below(3));
        std::this_thread::sleep_for(std::chrono::microseconds(Below(3000)));
        property_set(PelkCamera::CameraHandleMonitor::DEBUG_PROPERTY, "0");
        CameraBufferInterface::StopIllegalMemDebug();
    }

    void Events() {
        // One table for all threads, which is why the entries capture nothing and take the worker
        // whose random numbers they use. The texts are a number, a file name, an empty string and
        // up to 299 arbitrary bytes, zero bytes included.
        static const std::function<std::string(Worker&)> kTexts[] = {
            [](Worker& w) { return std::to_string(w.Below(2000000000)); },
            [](Worker& w) { return "IMG_" + std::to_string(w.Below(100)) + ".jpg"; },
            [](Worker&) { return std::string(); },
            [](Worker& w) {
                std::string text(w.Below(300), '\0');
                for (char& c : text) {
                    c = static_cast<char>(w.Below(256));
                }
                return text;
            },
        };
        const std::string text = kTexts[Below(std::size(kTexts))](*this);
        host::PublishEvent(kEventIds[Below(std::size(kEventIds))], text);
        // At the pace of a system that has faults to tell, not faster than one delivery thread
        // can hand them on: a queue that only grows would measure the queue.
        std::this_thread::sleep_for(std::chrono::microseconds(Below(400)));
    }

    // Draws 0 to 2 allocate, 3 and 4 split, 5 and 6 import, 7 maps for a device, 8 and 9 drop a
    // buffer. An empty list always allocates, so the other branches can index it without a check.
    void Buffers() {
        const uint32_t choice = Below(10);
        if (choice < 3 || m_buffers.empty()) {
            Keep(CameraBufferInterface::AllocCamBuffer(16 + Below(512), 16 + Below(512),
                                                       kFormats[Below(std::size(kFormats))], 0x3,
                                                       "monitor-stress"));
        } else if (choice < 5) {
            SplitOne();
        } else if (choice < 7) {
            ImportOne();
        } else if (choice < 8) {
            // The mapping is not undone here. The count of device mappings at the end has to be 0
            // all the same, so it must go with the buffer.
            m_buffers[Below(m_buffers.size())]->GetIova(256, 0);
        } else {
            m_buffers.erase(m_buffers.begin() +
                            static_cast<std::ptrdiff_t>(Below(m_buffers.size())));
        }
    }

    uint64_t Blocks() const { return m_blocks.load(std::memory_order_relaxed); }
    // Lets go of every buffer the thread holds.
    void DropBuffers() { m_buffers.clear(); }

private:
    // Gives 0 to bound - 1, and 0 for a bound of 0 instead of dividing by it. The generator has no
    // lock: a worker's rounds must all run on one thread.
    uint32_t Below(uint64_t bound) {
        return bound == 0 ? 0 : static_cast<uint32_t>(m_random() % bound);
    }

    PelkCamera::CameraMemoryProcessInfo RandomProcessInfo() {
        return {Below(8192), Below(10000), Below(10000)};
    }

    void Fail(std::string what) { m_findings.Add(std::move(what)); }

    // Makes room by dropping the oldest buffer first, so no more than six are held. The dropped
    // one may be the source of a window or an import that stays, which puts releases in varying
    // order.
    void Keep(std::shared_ptr<ICameraBuffer> buffer) {
        if (!buffer) {
            return;  // an unsupported format among the requests
        }
        if (m_buffers.size() >= kBuffersKept) {
            m_buffers.erase(m_buffers.begin());
        }
        m_buffers.push_back(std::move(buffer));
    }

    void SplitOne() {
        // A reference into m_buffers: it must not be used after Keep, which may erase the first
        // element or grow the vector.
        const std::shared_ptr<ICameraBuffer>& source = m_buffers[Below(m_buffers.size())];
        const uint64_t size = source->GetSize();
        if (size < 2) {
            return;
        }
        // The random value lies in the first half of the source's size, 0 to 499 for 1000 bytes; a
        // size below 2 has left already, as its half would be 0. The value after it is 16 * 16 * 3
        // / 2 = 384.
        PelkCamera::InputBufInfo window{16, 16, 0x10D, 0x3, 16, Below(size / 2), 16 * 16 * 3 / 2,
                                        0};
        Keep(CameraBufferInterface::SplitCamBuffer(source, window, "monitor-stress-window"));
    }

    void ImportOne() {
        const std::shared_ptr<ICameraBuffer>& source = m_buffers[Below(m_buffers.size())];
        if (source->GetSharedFd() < 0) {
            return;
        }
        // Lives until the return, so it is there for the whole import call and gone while the
        // imported buffer is still kept.
        stress::DeviceNativeHandle native(m_device.Control(), source->GetSharedFd(),
                                          source->GetStride());
        if (native.Get() == nullptr) {
            return;  // a window's descriptor is its source's, which the device may know apart
        }
        Keep(CameraBufferInterface::ImportCamBuffer(native.Get(), "monitor-stress-import"));
    }

    std::mt19937_64 m_random;
    // Part of the names of the thread's own HAL items, so that two workers never use the same one.
    uint32_t m_index;
    DeviceLibrary& m_device;
    Findings& m_findings;
    std::vector<CameraMemoryItemInfo> m_halItems;
    std::vector<std::shared_ptr<ICameraBuffer>> m_buffers;
    // Atomic, so that Blocks() may be called from another thread; relaxed order is enough for a
    // mere count.
    std::atomic<uint64_t> m_blocks{0};
};

struct Role {
    const char* name;
    void (Worker::*round)();
};
// Worker i takes entry i % 9. "buffers" stands here twice to get twice the threads: with 3 per
// role that is 27 workers, 6 of them on buffers. Both entries show up separately in the progress
// text.
constexpr Role kRoles[] = {
    {"HAL pool", &Worker::HalPool},
    {"camera states and peaks", &Worker::StatesAndPeaks},
    {"block writer", &Worker::BlockWriter},
    {"present-state report", &Worker::PresentStateReport},
    {"dumps and counting", &Worker::DumpsAndCounting},
    {"debug loop", &Worker::DebugLoop},
    {"events", &Worker::Events},
    {"buffers", &Worker::Buffers},
    {"buffers", &Worker::Buffers},
};

// Ends a run that hangs, with the rounds each role made so far; the bound is generous, only so
// that a deadlock ends in a message instead of the CI's timeout.
class Watchdog {
public:
    Watchdog(std::chrono::seconds bound, const std::function<std::string()>& progress)
        : m_thread([this, bound, progress] {
              // The steady clock keeps the bound right when the system time is changed. The
              // predicate covers spurious wake-ups and a destructor that finished before this
              // thread came to wait: m_finished is then already set and the wait returns at once.
              const auto deadline = std::chrono::steady_clock::now() + bound;
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_done.wait_until(lock, deadline, [this] { return m_finished; })) {
                  std::fprintf(stderr, "watchdog: the run hangs; rounds so far: %s\n",
                               progress().c_str());
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            // Set under the mutex, so the change cannot slip in between the thread's look at the
            // flag and its going to sleep, where the notification would be lost.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex m_mutex;  // guards m_finished
    std::condition_variable m_done;
    bool m_finished = false;
    // Must stay the last member: the thread starts during construction and uses the mutex, the
    // condition and the flag, which have to exist by then.
    std::thread m_thread;
};

class MonitorStressTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_device.Error(), "");
        ASSERT_FALSE(m_folder.empty());
        ASSERT_EQ(0, property_set(PelkCamera::MEMORY_REPORT_DIRECTORY_PROPERTY, m_folder.c_str()));
        std::printf("monitor stress run: %s\n", m_config.Replay().c_str());
    }
    // Runs after a failed SetUp too, even with an empty folder name; the error code keeps a
    // failing removal from throwing.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    static std::string MakeFolder() {
        // mkdtemp replaces the X characters in this string itself, so the pattern becomes the
        // folder's name. A failure gives an empty string, which SetUp turns into a failed
        // assertion.
        std::string pattern = std::filesystem::temp_directory_path() / "monitor-stress-XXXXXX";
        return mkdtemp(pattern.data()) != nullptr ? pattern + "/" : std::string();
    }

    // Read once per test, so the printed line, the trace and the workers all use the same seed,
    // even a random one.
    MonitorStressConfig m_config;
    stress::DescriptorLimit m_descriptors;
    DeviceLibrary m_device;
    stress::StandardInput m_stdin;
    stress::StressLog m_log;
    std::string m_folder = MakeFolder();
};

TEST_F(MonitorStressTest, EveryMonitorAtOnceLeavesNothingBehindAndEveryBlockReads) {
    SCOPED_TRACE("repeat with " + m_config.Replay());
    Findings findings;
    const size_t threadCount = std::size(kRoles) * m_config.threadsPerRole;
    std::vector<std::unique_ptr<Worker>> workers;
    for (size_t i = 0; i < threadCount; ++i) {
        workers.push_back(std::make_unique<Worker>(m_config.seed + i, static_cast<uint32_t>(i),
                                                   m_device, findings));
    }
    // Sized once and never resized, since atomics cannot be moved.
    std::vector<std::atomic<uint64_t>> rounds(threadCount);
    // Called by the watchdog while the workers still count, and again for the summary. A role's
    // workers lie nine apart: role 0 sums the rounds of workers 0, 9 and 18.
    auto progress = [&] {
        std::string text;
        for (size_t role = 0; role < std::size(kRoles); ++role) {
            uint64_t sum = 0;
            for (size_t i = role; i < threadCount; i += std::size(kRoles)) {
                sum += rounds[i].load();
            }
            text += std::string(kRoles[role].name) + " " + std::to_string(sum) + "; ";
        }
        return text;
    };
    const auto runFor = std::chrono::seconds(m_config.seconds);
    {
        // For the default 20 seconds the bound is 80 + 120 = 200 seconds. It covers the whole
        // block, so a hang in the joins, the last stop or the event delivery is caught as well.
        Watchdog watchdog(runFor * 4 + std::chrono::minutes(2), progress);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (size_t i = 0; i < threadCount; ++i) {
            threads.emplace_back([&, i] {
                Worker& worker = *workers[i];
                const Role& role = kRoles[i % std::size(kRoles)];
                while (!stop.load(std::memory_order_relaxed)) {
                    (worker.*role.round)();
                    // Counted after the round returns, so a thread stuck in its first round still
                    // shows 0.
                    rounds[i].fetch_add(1, std::memory_order_relaxed);
                }
                // Done on the worker's own thread, so the last releases still run against the
                // other threads. The HAL items stay until the workers are destroyed.
                worker.DropBuffers();
            });
        }
        std::this_thread::sleep_for(runFor);
        stop = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
        // With all workers joined nobody can switch it on again, so this stop is the one that ends
        // the loop.
        property_set(PelkCamera::CameraHandleMonitor::DEBUG_PROPERTY, "0");
        CameraBufferInterface::StopIllegalMemDebug();
        // Events are handed on by another thread; waiting for it keeps late deliveries from
        // running into the checks below.
        host::WaitForEventDelivery();
    }
    uint64_t totalRounds = 0;
    uint64_t blocks = 0;
    for (size_t i = 0; i < threadCount; ++i) {
        totalRounds += rounds[i].load();
        blocks += workers[i]->Blocks();
    }
    std::printf("  %" PRIu64 " rounds on %zu threads in %" PRIu64 " s, %" PRIu64
                " blocks read back\n  %s\n",
                totalRounds, threadCount, m_config.seconds, blocks, progress().c_str());
    workers.clear();  // each gives back its HAL items

    EXPECT_EQ(findings.Count(), 0U) << findings.Text() << "latest log lines:\n" << m_log.Recent();
    for (size_t i = 0; i < threadCount; ++i) {
        EXPECT_GT(rounds[i].load(), 0U) << kRoles[i % std::size(kRoles)].name << " never ran";
    }
    EXPECT_GT(blocks, 0U) << "no block was written";
    EXPECT_EQ(CameraBufferInterface::GetMemoryPoolHalSize(), 0U);
    // Looked at besides the total, because items of size 0 would not show in it.
    EXPECT_TRUE(PelkCamera::CameraMemoryMonitorTestPeer(PelkCamera::CameraMemoryMonitor::Instance())
                    .HalPool()
                    .empty());
    EXPECT_EQ(CameraBufferInterface::GetTotalAllocSize(), 0U);
    EXPECT_EQ(CameraBufferInterface::GetTotalMemoryConsume(), 0U);
    PelkCamera::CameraHandleMonitorTestPeer registry(PelkCamera::CameraHandleMonitor::Instance());
    EXPECT_EQ(registry.LiveRecordCount(), 0U);
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(m_log.LeakReports().empty()) << m_log.LeakReports().front();
    // The device's own count, independent of the library's totals and registry above: it also
    // shows what the library has lost track of.
    const refdevice::Outstanding left = m_device.Control()->GetOutstanding();
    EXPECT_TRUE(left.Empty()) << "buffers " << left.buffers << ", descriptors "
                              << left.allocDescriptors << ", imports " << left.imports
                              << ", CPU mappings " << left.cpuMappings << ", device mappings "
                              << left.DeviceMappingsTotal();
}

}  // namespace
