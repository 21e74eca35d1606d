// The memory-information block of a peak, read back with the tests' own reader.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BlockReader.h"
#include "CameraBufferInterface.h"
#include "MemoryMonitorTestSupport.h"
#include "MonitorTestSupport.h"

namespace memmontest {
namespace {

using PelkCamera::_camera_memory_info;
using PelkCamera::CAMERA_MEMORY_INFO_DEFAULT_CAPACITY;
using PelkCamera::CameraBufferInterface;
using PelkCamera::RELATED_PROCESS_CAMERA_PROVIDER;

// Fills the monitor's pools, takes a peak, has CameraBufferInterface write it as a block and
// parses the bytes back to compare them with what went in. A save shows the pools as they stood at
// the last SetCameraMemoryInfoPeak, so items meant for the block are inserted before that call.
// Sizes follow from a fixed part of 244 bytes, 76 per user and 34 per item. The guard value fills
// the buffer beforehand, so a stray write past the block's end shows.
constexpr uint8_t kGuard = 0xC5;

// Save applies the checks that hold for a block of any size, so the tests state only the content.
// The writer takes no monitor argument; the tests rely on it reading the one behind m_monitor.
class MemoryBlockTest : public MemoryMonitorTest {
protected:
    // Writes the block into a buffer of `capacity` bytes followed by guard bytes, reads it back
    // and checks that nothing past the block was touched.
    Block Save(size_t capacity, const std::string& name, _camera_memory_info& info,
               bool useDefault = false) {
        // The guard lies inside the allocation, so a write up to 256 bytes too far is reported
        // instead of corrupting the heap.
        std::vector<uint8_t> bytes(capacity + 256, kGuard);
        // The short form takes no capacity, so a caller that sets useDefault must pass the default
        // capacity for the limit checks to mean anything.
        uint8_t* end = useDefault ? CameraBufferInterface::SaveCameraMemoryInfoPeakToExif(
                                        bytes.data(), info, name)
                                  : CameraBufferInterface::SaveCameraMemoryInfoPeakToExif(
                                        bytes.data(), capacity, info, name);
        // The writer returns the end of what it wrote; getting the start back means nothing was
        // written.
        const size_t written = static_cast<size_t>(end - bytes.data());
        EXPECT_LE(written, capacity);
        // Starts at the written end and not at the capacity, so unused room must be untouched as
        // well. The first bad byte ends the scan.
        for (size_t at = written; at < bytes.size(); ++at) {
            if (bytes[at] != kGuard) {
                ADD_FAILURE() << "byte " << at << " past the block was written";
                break;
            }
        }
        Block block;
        // With nothing written there is no block to parse, and the caller gets a default Block.
        if (written > 0) {
            EXPECT_TRUE(BlockReader(bytes.data(), written).Read(block)) << "walkable";
            EXPECT_EQ(block.bytesRead, written) << "the block is exactly what was written";
            EXPECT_EQ(block.structSize, written);
            EXPECT_EQ(info.structSize, written);
        }
        return block;
    }

    // For tests that look only at the block; the filled info is dropped.
    Block Save(const std::string& name = "IMG.jpg") {
        _camera_memory_info info{};
        return Save(CAMERA_MEMORY_INFO_DEFAULT_CAPACITY, name, info);
    }

    // Adds to the HAL pool, which the block holds as pools[1]; pools[0] is the own pool.
    void Insert(const std::string& name, const std::string& user, uint64_t size,
                uint32_t elapsed = 100) {
        CameraMemoryItemInfo item = HalItem(name, user, size, elapsed);
        m_monitor->InsertMemoryPoolHalItem(item);
    }
};

// Fills the stack below the caller with `pattern`, where the locals of its next call will lie.
[[gnu::noinline]] void PaintStack(uint8_t pattern) {
    // volatile keeps the writes although the array is never read, and noinline gives them a frame
    // of their own. The pattern reaches about 32768 bytes down, so locals deeper than that would
    // not be painted.
    volatile uint8_t area[32768];
    for (size_t at = 0; at < sizeof(area); ++at) {
        area[at] = pattern;
    }
}

TEST_F(MemoryBlockTest, ThePresentStateHoldsZeroedProcessRecords) {
    // A sampled peak first: neither its records nor anything left on the stack may show through.
    host::SetMemstatAnswer(kServerPid, {5 * kMb, 0, 6 * kMb, 7 * kMb});
    m_monitor->SetCameraRelatedPid(PelkCamera::RELATED_PROCESS_CAMERA_SERVER, kServerPid);
    // Use of 200 against 100 usable makes the peak sample the processes, so there are real records
    // that could leak into the present state.
    m_monitor->SetCameraMemoryInfoPeak({100, 200, 10}, 0, 0);
    ASSERT_EQ(m_peer.Peak().camRelatedProcMemInfo[1].pid, kServerPid);
    // Inserted after the peak, so the one user counted below can only come from the present pools.
    Insert("raw", "sensor", kMb);
    // Neither pattern is zero, so a byte left unwritten fails the count in either round.
    for (const uint8_t pattern : {uint8_t{0xA5}, uint8_t{0x5A}}) {
        SCOPED_TRACE(static_cast<int>(pattern));
        _camera_memory_info info{};
        std::memset(info.camRelatedProcMemInfo, pattern, sizeof(info.camRelatedProcMemInfo));
        PaintStack(pattern);
        m_monitor->GetCameraMemoryInfo(info, false);
        const auto* bytes = reinterpret_cast<const uint8_t*>(info.camRelatedProcMemInfo);
        const size_t size = sizeof(info.camRelatedProcMemInfo);
        // Counting bytes instead of comparing fields covers the padding between fields too.
        EXPECT_EQ(static_cast<size_t>(std::count(bytes, bytes + size, uint8_t{0})), size);
        EXPECT_EQ(info.memoryPoolHalInfo.poolUserCount, 1U) << "the present pools";
    }
}

TEST_F(MemoryBlockTest, WithoutAPeakTheBlockIsEmpty) {
    Block block = Save();
    EXPECT_EQ(block.structSize, 244U);
    const std::vector<uint8_t> tag = {'q', 'C', 'a', 'M', 'm', 'E', 'm', 0};
    EXPECT_EQ(block.infoId, tag);
    EXPECT_EQ(block.maxUsable, 0U);
    EXPECT_EQ(block.peakTime, 0U);
    // The save stamps its own time even without a peak, while the peak time stays 0.
    EXPECT_EQ(block.exifTime, kStartUs);
    for (const BlockPool& pool : block.pools) {
        EXPECT_EQ(pool.poolSizeMb, 0U);
        EXPECT_TRUE(pool.users.empty());
    }
    for (const BlockProcess& process : block.processes) {
        EXPECT_EQ(process.pid, 0);
    }
}

TEST_F(MemoryBlockTest, UsersComeLargestFirstWithTheirLargestItemFirst) {
    m_monitor->SetCameraInfo("com.example.cam", 12);
    m_monitor->SetCameraState(PelkCamera::CAMERA_STATE_PREVIEW);
    Insert("a1", "A", 10 * kMb, 700);
    m_clock.Advance(1000);
    Insert("b1", "B", 30 * kMb);
    // A now totals 35 MB against 30 MB for B, so A comes first although B holds the largest single
    // item.
    Insert("a2", "A", 25 * kMb);
    // The update finds its item by name. The empty user and zero size do not replace the stored
    // ones: the item still reads 10 MB under A below.
    CameraMemoryItemInfo use = HalItem("a1", "", 0, 0);
    use.beingUsed = true;
    m_monitor->UpdateMemoryPoolHalItem(use);
    m_clock.Advance(500);
    // The block carries these sizes divided by 1024, so 3072 * 1024 reads back as 3072.
    m_monitor->SetCameraMemoryInfoPeak({4096 * 1024, 3072 * 1024, 1024 * 1024}, 3, 0);
    const uint64_t peakTime = m_clock.Us();
    m_clock.Advance(250);

    Block block = Save();
    // Two users and three items: 244 + 152 + 102 = 498 bytes.
    EXPECT_EQ(block.structSize, 244U + 2 * 76 + 3 * 34);
    EXPECT_EQ(block.maxUsable, 4096U);
    EXPECT_EQ(block.usedTotal, 3072U);
    EXPECT_EQ(block.usedIon, 1024U);
    EXPECT_EQ(block.captureGoing, 3U);
    EXPECT_EQ(block.sysFree, 2048U);
    EXPECT_EQ(block.scene, 12U);
    EXPECT_EQ(block.peakTime, peakTime);
    EXPECT_EQ(block.exifTime, peakTime + 250);

    const BlockPool& hal = block.pools[1];
    EXPECT_EQ(hal.poolSizeMb, 65U);
    ASSERT_EQ(hal.users.size(), 2U);
    EXPECT_EQ(hal.users[0].name, "A");
    EXPECT_EQ(hal.users[0].userSize, 35 * kMb);
    ASSERT_EQ(hal.users[0].items.size(), 2U);
    EXPECT_EQ(hal.users[0].items[0].size, 25 * kMb);
    const BlockItem& older = hal.users[0].items[1];
    EXPECT_EQ(older.size, 10 * kMb);
    EXPECT_EQ(older.width, 1920U);
    EXPECT_EQ(older.height, 1080U);
    EXPECT_EQ(older.allocElapsed, 700U);
    // 2450 us in all: the item started 700 us before its insertion, and its age runs on past the
    // peak until the save.
    EXPECT_EQ(older.existTime, 700U + 1000 + 500 + 250) << "from its start to the block";
    EXPECT_EQ(older.cameraState, PelkCamera::CAMERA_STATE_PREVIEW);
    EXPECT_EQ(older.useFreq, 1U);
    EXPECT_EQ(older.beingUsed, 1U);
    EXPECT_EQ(hal.users[1].name, "B");
    // B takes one byte of the 64-byte name field, so the other 63 must be zero and not leftover
    // memory.
    std::vector<uint8_t> zeros(63, 0);
    EXPECT_TRUE(std::equal(zeros.begin(), zeros.end(), hal.users[1].nameBytes.begin() + 1))
        << "the rest of the name is zero";
    EXPECT_TRUE(block.pools[0].users.empty());
}

TEST_F(MemoryBlockTest, OneUserOfOneItemIs354BytesAndTheOwnPoolComesFromTheRegistry) {
    Insert("raw", "RealTimeInputPort", 2 * kMb);
    m_monitor->SetCameraMemoryInfoPeak({100, 50, 10}, 0, 0);
    EXPECT_EQ(Save().structSize, 354U);

    // An own buffer: the stride as its width, the registry's total as the pool size.
    std::shared_ptr<CameraHandleMonitor> registry = CameraHandleMonitor::Instance();
    std::shared_ptr<PelkCamera::CameraHandle> handle =
        monitortest::MakeHandle("MultiCameraSmallWindow", 4000, 3000);
    registry->AddMonitorCameraHandle(*handle, nullptr);
    monitortest::Allocate(*registry, *handle, monitortest::OwnMemory{24 * kMb, 4096, 40, 0x1000});
    // The first peak was taken before the buffer existed, so without a second one the own pool
    // would still be empty in the block.
    m_monitor->SetCameraMemoryInfoPeak({100, 50, 10}, 0, 0);
    Block block = Save();
    // One more user with one item: 354 + 76 + 34 = 464 bytes.
    EXPECT_EQ(block.structSize, 354U + 76 + 34);
    ASSERT_EQ(block.pools[0].users.size(), 1U);
    EXPECT_EQ(block.pools[0].poolSizeMb, 24U);
    EXPECT_EQ(block.pools[0].users[0].name, "McSw") << "names are shortened";
    EXPECT_EQ(block.pools[0].users[0].items[0].width, 4096U);
    EXPECT_EQ(block.pools[0].users[0].items[0].height, 3000U);
    EXPECT_EQ(block.pools[1].users[0].name, "RtIp");
    monitortest::ReleaseAll(*registry, *handle);
}

TEST_F(MemoryBlockTest, TheProcessRecordsCloseTheBlock) {
    host::SetMemstatAnswer(kServerPid, {5 * kMb, 6 * kMb, 7 * kMb, 8 * kMb});
    m_monitor->SetCameraRelatedPid(PelkCamera::RELATED_PROCESS_CAMERA_SERVER, kServerPid);
    Insert("raw", "sensor", kMb);
    // One above the usable size is enough to sample; otherwise the server's record would keep pid
    // 0.
    m_monitor->SetCameraMemoryInfoPeak({1000, 1001, 10}, 0, 0);
    Block block = Save();
    // No pid was set for this process, so its record stays empty even in a sampled peak.
    EXPECT_EQ(block.processes[0].pid, 0);
    EXPECT_EQ(block.processes[1].pid, kServerPid);
    EXPECT_EQ(block.processes[1].padding, 0U);
    // The answer's 5, 6, 7 and 8 MB land in another order: the first at index 3, the second at 4,
    // the third at 1 and the fourth at 0. Indexes 2 and 5 stay zero.
    const uint64_t server[6] = {8 * kMb, 7 * kMb, 0, 5 * kMb, 6 * kMb, 0};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(block.processes[1].values[i], server[i]) << i;
    }
    EXPECT_EQ(block.processes[RELATED_PROCESS_CAMERA_PROVIDER].pid, getpid());
    EXPECT_GT(block.processes[RELATED_PROCESS_CAMERA_PROVIDER].values[1], 0U);
}

TEST_F(MemoryBlockTest, ABlockThatDoesNotFitLeavesOutTheSmallestAndStaysWalkable) {
    // HAL: user big with items 9, 8, 7 MB; user small with 2, 1 MB; user tiny with 3 MB (users
    // sorted: big 24, tiny 3, small 3 -> big first, then the two of 3 MB in insertion order).
    Insert("b9", "big", 9 * kMb);
    Insert("b8", "big", 8 * kMb);
    Insert("b7", "big", 7 * kMb);
    Insert("s2", "small", 2 * kMb);
    Insert("s1", "small", 1 * kMb);
    Insert("t3", "tiny", 3 * kMb);
    m_monitor->SetCameraMemoryInfoPeak({100, 50, 10}, 0, 0);
    // 244 + 228 + 204 = 676 bytes for three users and six items.
    const size_t full = 244 + 3 * 76 + 6 * 34;

    struct Case {
        size_t capacity;
        // Items written per user, in block order; the user names written.
        std::vector<size_t> items;
        std::vector<std::string> users;
    };
    // Items go first, smallest first across all users: s1, s2, t3, then b7. At full - 34 dropping
    // s1 fits exactly; at full - 35 it is one byte short and s2 goes too. User records go only
    // once no items are left, from the end of the order. Nothing is put back: at 244 + 3 * 76 - 1
    // dropping tiny leaves 75 bytes free, yet big and small stay without items.
    const Case cases[] = {
        {full, {3, 2, 1}, {"big", "small", "tiny"}},
        {full + 1000, {3, 2, 1}, {"big", "small", "tiny"}},
        {full - 1, {3, 1, 1}, {"big", "small", "tiny"}},
        {full - 34, {3, 1, 1}, {"big", "small", "tiny"}},
        {full - 35, {3, 0, 1}, {"big", "small", "tiny"}},
        {full - 3 * 34, {3, 0, 0}, {"big", "small", "tiny"}},
        {full - 4 * 34, {2, 0, 0}, {"big", "small", "tiny"}},
        {244 + 3 * 76, {0, 0, 0}, {"big", "small", "tiny"}},
        {244 + 3 * 76 - 1, {0, 0}, {"big", "small"}},
        {244 + 76, {0}, {"big"}},
        {244, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        m_log.Clear();
        _camera_memory_info info{};
        Block block = Save(c.capacity, "IMG.jpg", info);
        const BlockPool& hal = block.pools[1];
        EXPECT_EQ(hal.poolSizeMb, 30U) << "the true total";
        ASSERT_EQ(hal.users.size(), c.users.size());
        for (size_t u = 0; u < hal.users.size(); ++u) {
            EXPECT_EQ(hal.users[u].name, c.users[u]);
            EXPECT_EQ(hal.users[u].items.size(), c.items[u]);
        }
        // At capacity 244 there is no user to look at.
        if (!hal.users.empty()) {
            EXPECT_EQ(hal.users[0].userSize, 24 * kMb) << "the true total";
        }
        // Applies to the rows where s1 went and s2 stayed. The size test comes first because the
        // last rows list fewer than two users.
        if (c.items.size() >= 2 && c.items[1] == 1) {
            EXPECT_EQ(hal.users[1].items[0].size, 2 * kMb) << "the larger item stays";
        }
        EXPECT_EQ(info.memoryPoolHalInfo.userInfos.size(), 3U) << "the record keeps everything";
        EXPECT_EQ(info.memoryPoolHalInfo.poolUserCount, 3U);
        // One message for each trimmed block, however much was left out; an exact fit logs none.
        const bool trimmed = c.capacity < full;
        EXPECT_EQ(m_log.Count("block of IMG.jpg left out", kMemoryMonitorTag), trimmed ? 1U : 0U)
            << m_log.Dump();
    }

    // Less than an empty block: nothing is written, the record is still filled.
    m_log.Clear();
    _camera_memory_info info{};
    // One byte less than the smallest block.
    std::vector<uint8_t> small(243, kGuard);
    EXPECT_EQ(CameraBufferInterface::SaveCameraMemoryInfoPeakToExif(small.data(), small.size(),
                                                                    info, "IMG.jpg"),
              small.data());
    EXPECT_EQ(std::count(small.begin(), small.end(), kGuard), 243);
    EXPECT_EQ(info.memoryPoolHalInfo.userInfos.size(), 3U);
    EXPECT_EQ(m_log.Count("capacity 243, at least 244 needed", kMemoryMonitorTag), 1U)
        << m_log.Dump();
    // The capacity is ample here, so the null buffer alone is why nothing is written.
    EXPECT_EQ(CameraBufferInterface::SaveCameraMemoryInfoPeakToExif(nullptr, 4096, info, "x"),
              nullptr);
}

TEST_F(MemoryBlockTest, TheThreeArgumentFormStaysWithinTheDefaultCapacity) {
    for (int i = 0; i < 400; ++i) {
        // Sizes grow by one byte per item, so no two users tie and user399 is the largest.
        Insert("item" + std::to_string(i), "user" + std::to_string(i), kMb + i);
    }
    m_monitor->SetCameraMemoryInfoPeak({100, 50, 10}, 0, 0);
    _camera_memory_info info{};
    Block block = Save(CAMERA_MEMORY_INFO_DEFAULT_CAPACITY, "IMG.jpg", info, true);
    EXPECT_LE(block.structSize, CAMERA_MEMORY_INFO_DEFAULT_CAPACITY);
    // Untrimmed, 400 users of one item each would take 244 + 400 * 110 = 44244 bytes. Trimming
    // stops as soon as the block fits, which leaves less than one user record of 76 bytes unused.
    EXPECT_GT(block.structSize, CAMERA_MEMORY_INFO_DEFAULT_CAPACITY - 76);
    ASSERT_FALSE(block.pools[1].users.empty());
    EXPECT_EQ(block.pools[1].users[0].name, "user399") << "the largest stay";
    EXPECT_EQ(info.memoryPoolHalInfo.userInfos.size(), 400U);
}

TEST_F(MemoryBlockTest, ARequestorPastSixtyThreeCharactersIsOneUser) {
    const std::string longName(64, 'r');
    Insert("one", longName, 2 * kMb);
    Insert("two", longName, 3 * kMb);
    Insert("other", std::string(63, 'r') + "x", kMb);  // the same 63 characters
    m_monitor->SetCameraMemoryInfoPeak({100, 50, 10}, 0, 0);
    // The cut is logged during the save, so earlier messages are cleared first.
    m_log.Clear();
    Block block = Save();
    // Items are grouped by the cut name, which puts 2 + 3 + 1 = 6 MB under one user.
    ASSERT_EQ(block.pools[1].users.size(), 1U);
    const BlockUser& user = block.pools[1].users[0];
    EXPECT_EQ(user.name, std::string(63, 'r'));
    EXPECT_EQ(user.items.size(), 3U);
    EXPECT_EQ(user.userSize, 6 * kMb);
    EXPECT_EQ(CountLogged(kPrioError, "FillMemoryPoolInfo",
                          "snprintf_s(user.userName, sizeof(user.userName), "
                          "sizeof(user.userName) - 1, \"%s\", item.userName.c_str()) failed"),
              1U)
        << "once, for the one record cut\n"
        << m_log.Dump();
}

TEST_F(MemoryBlockTest, TheNewestFiftyOneImageNamesAreKept) {
    // One more than the 51 names kept, so only IMG_1.jpg goes.
    for (int i = 1; i <= 52; ++i) {
        // Each save gets its own time: IMG_2.jpg is the second, at kStartUs + 20.
        m_clock.Advance(10);
        Save("IMG_" + std::to_string(i) + ".jpg");
    }
    const std::vector<PelkCamera::ExifRecord> records = m_peer.ExifRecords();
    ASSERT_EQ(records.size(), 51U);
    EXPECT_EQ(records.front().jpegName, "IMG_2.jpg");
    EXPECT_EQ(records.front().saveTime, kStartUs + 20);
    EXPECT_EQ(records.back().jpegName, "IMG_52.jpg");
}

TEST_F(MemoryBlockTest, APeakAboveTheUsableSizeKeepsAnExceedRecord) {
    m_monitor->SetCameraInfo("com.example.cam", 4);
    // Equal use comes first, so the single record found below must stem from the second peak, 1200
    // over 1000.
    const PelkCamera::CameraMemoryProcessInfo cases[] = {{1000 * 1024, 1000 * 1024, 0},
                                                         {1000 * 1024, 1200 * 1024, 300 * 1024}};
    for (const auto& peak : cases) {
        m_monitor->SetCameraMemoryInfoPeak(peak, 2, 0);
        // The exceed record is kept at the save and carries the image's name; 1200 * 1024 makes it
        // IMG_1228800.jpg.
        Save("IMG_" + std::to_string(peak.usedTotalSize) + ".jpg");
    }
    const std::vector<pelk::telvoMemoryExceedThreshold> records = m_peer.ExceedEvents();
    ASSERT_EQ(records.size(), 1U) << "equal use is not above";
    const pelk::telvoMemoryExceedThreshold& record = records[0];
    EXPECT_EQ(record.maxUsable, 1000U);
    EXPECT_EQ(record.maxUsed, 1200U);
    EXPECT_EQ(record.sysFreeMem, 2048U);
    EXPECT_EQ(record.goingCnt, 2U);
    EXPECT_EQ(record.jpeg, "IMG_1228800.jpg");
    EXPECT_EQ(record.scene, 4U);
    EXPECT_EQ(record.peakTime, kStartUs);
    ASSERT_EQ(record.procMemInfo.size(), 3U);
    EXPECT_EQ(record.procMemInfo[0].name, "com.example.cam");
    EXPECT_EQ(record.procMemInfo[2].pid, getpid());
    EXPECT_EQ(record.trigEventId, 0);

    // The peak stays current, so each further save adds a record: 1 + 30 = 31, one past the limit
    // of 30.
    for (int i = 0; i < 30; ++i) {
        Save("IMG_more_" + std::to_string(i) + ".jpg");
    }
    const std::vector<pelk::telvoMemoryExceedThreshold> kept = m_peer.ExceedEvents();
    ASSERT_EQ(kept.size(), 30U);
    EXPECT_EQ(kept.front().jpeg, "IMG_more_0.jpg") << "the 31st pushed out the oldest";
}

}  // namespace
}  // namespace memmontest
