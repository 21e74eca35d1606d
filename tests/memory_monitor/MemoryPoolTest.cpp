// The HAL pool, the two slow-allocation lists and the sampling bounds of each camera state.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "CameraBufferInterface.h"
#include "MemoryMonitorTestSupport.h"

// SizedAllocationFailure.cpp: the next allocation of `size` bytes in the process fails.
void FailNextAllocationOfSize(std::size_t size);
// Gives a test the size of the block its thread allocated last, so that the size of a container's
// block can be measured instead of written down. It has to be read before the thread allocates
// again.
std::size_t LastAllocationSizeOnThisThread();

namespace memmontest {
namespace {

using PelkCamera::CAMERA_STATE_CAPTURE;
using PelkCamera::CAMERA_STATE_CONFIG;
using PelkCamera::CAMERA_STATE_OPEN;
using PelkCamera::CAMERA_STATE_PREVIEW;
using PelkCamera::CAMERA_STATE_RECORD;
using PelkCamera::CAMERA_STATE_RECORD_CAPTURE;
using PelkCamera::CameraBufferInterface;
using PelkCamera::RELATED_PROCESS_CAMERA_PROVIDER;

using MemoryPoolTest = MemoryMonitorTest;

// Whether the item carries a sample: the fixture's available memory and this process's record.
bool IsSampled(const CameraMemoryItemInfo& item) {
    // The fixture's MemAvailable is 2097152 kB, and 2097152 / 1024 = 2048 MB. The provider's pid
    // is this process's own until a test sets another, and a resident size above zero shows that
    // its request was answered.
    return item.sysFreeMem == 2048 &&
           item.camRelatedProcMemInfo[RELATED_PROCESS_CAMERA_PROVIDER].pid == getpid() &&
           item.camRelatedProcMemInfo[RELATED_PROCESS_CAMERA_PROVIDER].rssSize > 0;
}

// Stricter than the negation of IsSampled: the whole array of process records must be zero bytes.
// An item filled halfway, say with free memory but no processes, satisfies neither function, which
// is why the tests check both.
bool IsUnsampled(const CameraMemoryItemInfo& item) {
    const CameraMemoryItemInfo zero{};
    return item.sysFreeMem == 0 &&
           std::memcmp(item.camRelatedProcMemInfo, zero.camRelatedProcMemInfo,
                       sizeof(zero.camRelatedProcMemInfo)) == 0;
}

// Brings a fresh monitor into the camera state and own-pool state of a case.
struct StateSetup {
    const char* name;
    std::function<void(CameraMemoryMonitor&)> apply;
    uint32_t cameraState;
    // State the monitor must hold for its own allocations, whose records are stamped with it; it
    // differs from cameraState in the four capture cases.
    uint32_t qivState;
};

// The pairs show how the two states move. Open, config, preview and record set both. A capture
// reported through SetCameraState moves the camera state alone, and SetCameraQivCapture moves the
// own state alone, to a plain or a recording capture depending on whether a recording was under
// way.
std::vector<StateSetup> StateSetups() {
    return {
        {"no state yet", [](CameraMemoryMonitor&) {}, 0, 0},
        {"open", [](CameraMemoryMonitor& m) { m.SetCameraState(CAMERA_STATE_OPEN); },
         CAMERA_STATE_OPEN, CAMERA_STATE_OPEN},
        {"config", [](CameraMemoryMonitor& m) { m.SetCameraState(CAMERA_STATE_CONFIG); },
         CAMERA_STATE_CONFIG, CAMERA_STATE_CONFIG},
        {"preview", [](CameraMemoryMonitor& m) { m.SetCameraState(CAMERA_STATE_PREVIEW); },
         CAMERA_STATE_PREVIEW, CAMERA_STATE_PREVIEW},
        {"record", [](CameraMemoryMonitor& m) { m.SetCameraState(CAMERA_STATE_RECORD); },
         CAMERA_STATE_RECORD, CAMERA_STATE_RECORD},
        {"camera capture",
         [](CameraMemoryMonitor& m) {
             // Preview comes first so that the own state has a value to keep: had the capture
             // moved it too, it would no longer read preview.
             m.SetCameraState(CAMERA_STATE_PREVIEW);
             m.SetCameraState(CAMERA_STATE_CAPTURE);
         },
         CAMERA_STATE_CAPTURE, CAMERA_STATE_PREVIEW},
        {"camera recording capture",
         [](CameraMemoryMonitor& m) { m.SetCameraState(CAMERA_STATE_RECORD_CAPTURE); },
         CAMERA_STATE_RECORD_CAPTURE, 0},
        {"own capture while open",
         [](CameraMemoryMonitor& m) {
             // The camera state stays at open, so this case reaches the capture bound through the
             // own state alone.
             m.SetCameraState(CAMERA_STATE_OPEN);
             m.SetCameraQivCapture(true);
         },
         CAMERA_STATE_OPEN, CAMERA_STATE_CAPTURE},
        {"own recording capture, camera back to open",
         [](CameraMemoryMonitor& m) {
             // The order matters. An own capture started during a recording becomes a recording
             // capture, and the later return to open must change the camera state while the
             // running own capture keeps its state.
             m.SetCameraState(CAMERA_STATE_RECORD);
             m.SetCameraQivCapture(true);
             m.SetCameraState(CAMERA_STATE_OPEN);
         },
         CAMERA_STATE_OPEN, CAMERA_STATE_RECORD_CAPTURE},
    };
}

// The bound each setup's states give: captures of either state, then busy camera states.
uint32_t BoundOf(const StateSetup& setup) {
    auto capture = [](uint32_t s) {
        return s == CAMERA_STATE_CAPTURE || s == CAMERA_STATE_RECORD_CAPTURE;
    };
    // Comes before the camera's busy states because a capture in either state wins. With the
    // camera open and an own capture running the bound is 50000 us, not the 10000 us that open
    // gives by itself.
    if (capture(setup.cameraState) || capture(setup.qivState)) {
        return 50000;
    }
    if (setup.cameraState == CAMERA_STATE_CONFIG || setup.cameraState == CAMERA_STATE_PREVIEW ||
        setup.cameraState == CAMERA_STATE_RECORD) {
        return 30000;
    }
    return 10000;
}

// Nine setups with four durations each give 36 insertions. The two limits are independent: above
// 5000 us an item is listed as slow, and above the bound of the current states it is sampled as
// well.
TEST_F(MemoryPoolTest, HalItemsAreListedWhenSlowAndSampledAboveTheStatesBound) {
    for (const StateSetup& setup : StateSetups()) {
        const uint32_t bound = BoundOf(setup);
        struct Duration {
            uint32_t elapsed;
            bool slow;
            bool sampled;
        };
        // Both limits are exclusive, so each is probed at its value and one above. While open, for
        // example, 5000 is neither, 5001 and 10000 are slow, and 10001 is slow and sampled.
        const Duration durations[] = {{5000, false, false},
                                      {5001, true, false},
                                      {bound, true, false},
                                      {bound + 1, true, true}};
        for (const Duration& duration : durations) {
            SCOPED_TRACE(std::string(setup.name) + ", " + std::to_string(duration.elapsed) + " us");
            // A new monitor for each duration starts with an empty pool and empty lists, so the
            // counts below stand for this one insertion.
            std::shared_ptr<CameraMemoryMonitor> monitor =
                CameraMemoryMonitorTestPeer::MakeMonitor();
            CameraMemoryMonitorTestPeer peer(monitor);
            setup.apply(*monitor);
            ASSERT_EQ(peer.CameraState(), setup.cameraState);
            ASSERT_EQ(peer.QivState(), setup.qivState);
            m_log.Clear();

            CameraMemoryItemInfo item = HalItem("raw", "sensor", 4 * kMb, duration.elapsed);
            monitor->InsertMemoryPoolHalItem(item);

            // The insertion has already sampled the caller's item if that was due, so a pooled
            // item without a sample shows that the pool took its copy first.
            std::list<CameraMemoryItemInfo> pool = peer.HalPool();
            ASSERT_EQ(pool.size(), 1U);
            EXPECT_TRUE(IsUnsampled(pool.front())) << "the pool keeps the item as inserted";
            EXPECT_EQ(pool.front().cameraState, setup.cameraState);
            EXPECT_EQ(monitor->GetMemoryPoolHalSize(), 4 * kMb);
            std::list<CameraMemoryItemInfo> slow = peer.HalSlowAllocs();
            ASSERT_EQ(slow.size(), duration.slow ? 1U : 0U);
            EXPECT_EQ(IsSampled(item), duration.sampled) << "the caller's record";
            EXPECT_EQ(IsUnsampled(item), !duration.sampled);
            if (duration.slow) {
                EXPECT_EQ(IsSampled(slow.front()), duration.sampled);
            }
            // CountLogged compares the whole message, so the duration, the size (4 MiB = 4194304)
            // and both states must be right for the line to count.
            const std::string sampledLine =
                "GetCameraRelatedProcMemInfo when InsertMemoryPoolHalItem allocElapsed " +
                std::to_string(duration.elapsed) + ", size 4194304, m_cameraState " +
                std::to_string(setup.cameraState) + ", m_cameraQivState " +
                std::to_string(setup.qivState);
            EXPECT_EQ(CountLogged(kPrioInfo, "InsertMemoryPoolHalItem", sampledLine),
                      duration.sampled ? 1U : 0U)
                << m_log.Dump();
        }
    }
}

// Own allocations take two calls: InsertMemoryPoolQivItem stamps the record, and
// UpdateMemoryPoolQivItem, meant for when the allocation time is known, lists and samples it. The
// limits are those of the HAL items.
TEST_F(MemoryPoolTest, OwnAllocationsAreListedWhenSlowAndSampledAboveTheStatesBound) {
    for (const StateSetup& setup : StateSetups()) {
        const uint32_t bound = BoundOf(setup);
        const uint32_t durations[] = {4000, 5000, 5001, bound, bound + 1};
        for (uint32_t elapsed : durations) {
            SCOPED_TRACE(std::string(setup.name) + ", " + std::to_string(elapsed) + " us");
            std::shared_ptr<CameraMemoryMonitor> monitor =
                CameraMemoryMonitorTestPeer::MakeMonitor();
            CameraMemoryMonitorTestPeer peer(monitor);
            setup.apply(*monitor);
            m_log.Clear();

            CameraHandleMonitor::CameraHandleInfo record = OwnRecord("snapshot", 48 * kMb, elapsed);
            // Must precede the update: the time and the own state that the listed item is checked
            // for below are stamped into the record here.
            monitor->InsertMemoryPoolQivItem(record);
            monitor->UpdateMemoryPoolQivItem(record);

            std::list<CameraMemoryItemInfo> slow = peer.QivSlowAllocs();
            ASSERT_EQ(slow.size(), elapsed > 5000 ? 1U : 0U);
            if (slow.empty()) {
                continue;
            }
            const CameraMemoryItemInfo& item = slow.front();
            EXPECT_EQ(item.itemName, "none");
            EXPECT_EQ(item.userName, "snapshot");
            EXPECT_EQ(item.width, 4096U) << "an own item reports the stride";
            EXPECT_EQ(item.height, 3000U);
            EXPECT_EQ(item.size, 48 * kMb);
            EXPECT_EQ(item.allocElapsed, elapsed);
            // The moment of registration as it is: the duration is not subtracted, unlike with a
            // HAL item, whose start is reckoned back from its insertion.
            EXPECT_EQ(item.allocTime, kStartUs);
            EXPECT_EQ(item.cameraState, setup.qivState);
            EXPECT_EQ(IsSampled(item), elapsed > bound);
            EXPECT_EQ(IsUnsampled(item), elapsed <= bound);
            const std::string sampledLine =
                "GetCameraRelatedProcMemInfo when UpdateMemoryPoolQivItem elapsedAllocFd " +
                std::to_string(elapsed) + ", size 50331648, m_cameraState " +
                std::to_string(setup.cameraState) + ", m_cameraQivState " +
                std::to_string(setup.qivState);
            EXPECT_EQ(CountLogged(kPrioInfo, "UpdateMemoryPoolQivItem", sampledLine),
                      elapsed > bound ? 1U : 0U)
                << m_log.Dump();
            EXPECT_TRUE(peer.HalSlowAllocs().empty());
        }
    }
}

TEST_F(MemoryPoolTest, InsertStampsStateAndStartTimeIntoTheCallersItem) {
    m_monitor->SetCameraState(CAMERA_STATE_PREVIEW);
    m_monitor->SetCameraQivCapture(true);
    m_clock.Set(kStartUs + 777);

    CameraMemoryItemInfo item = HalItem("yuv", "preview", kMb, 300);
    m_monitor->InsertMemoryPoolHalItem(item);
    EXPECT_EQ(item.cameraState, CAMERA_STATE_PREVIEW) << "the camera state, not the own one";
    // A HAL item is inserted when its allocation is over, so its start is the clock less the
    // duration: 777 - 300 = 477 us after kStartUs.
    EXPECT_EQ(item.allocTime, kStartUs + 777 - 300);

    CameraHandleMonitor::CameraHandleInfo record = OwnRecord("jpeg", kMb, 0);
    m_monitor->InsertMemoryPoolQivItem(record);
    EXPECT_EQ(record.cameraQivState, CAMERA_STATE_CAPTURE) << "the own state";
    EXPECT_EQ(record.allocTimeUs, kStartUs + 777);
    EXPECT_TRUE(m_peer.QivSlowAllocs().empty()) << "registration lists nothing";

    // A clock that reads less than the duration starts the item at 0 instead of wrapping.
    m_clock.Set(100);
    CameraMemoryItemInfo early = HalItem("early", "preview", kMb, 300);
    m_monitor->InsertMemoryPoolHalItem(early);
    // In unsigned 64 bits 100 - 300 would be 2^64 - 200, a time far in the future.
    EXPECT_EQ(early.allocTime, 0U);
}

// One monitor runs through the steps, so each expected index includes what the earlier steps left.
// A delete takes the oldest item of its name, a delete of an unknown or used-up name changes
// nothing, and a name can return after its last item has gone.
TEST_F(MemoryPoolTest, TheNameIndexFollowsThePoolThroughInsertsAndDeletes) {
    enum Op { kInsert, kDelete };
    struct Step {
        Op op;
        const char* name;
        const char* user;
        const char* index;  // each name's users, oldest first, after the step
    };
    const Step steps[] = {
        {kInsert, "a", "A1", "a:A1 "},
        {kInsert, "b", "B1", "a:A1 b:B1 "},
        {kInsert, "a", "A2", "a:A1,A2 b:B1 "},
        {kDelete, "a", "", "a:A2 b:B1 "},
        {kDelete, "missing", "", "a:A2 b:B1 "},
        {kDelete, "a", "", "b:B1 "},
        {kDelete, "a", "", "b:B1 "},
        {kInsert, "a", "A3", "a:A3 b:B1 "},
        {kDelete, "b", "", "a:A3 "},
        {kDelete, "a", "", ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.op == kInsert ? "insert " : "delete ") + step.name);
        CameraMemoryItemInfo item = HalItem(step.name, step.user, kMb, 100);
        if (step.op == kInsert) {
            m_monitor->InsertMemoryPoolHalItem(item);
        } else {
            m_monitor->DeleteMemoryPoolHalItem(item);
        }
        std::string index;
        size_t indexed = 0;
        // Names are expected in sorted order: a, inserted again after b, is still listed before
        // it.
        for (const auto& named : m_peer.HalItemsByName()) {
            index += named.first + ":";
            for (size_t at = 0; at < named.second.size(); ++at) {
                index += (at == 0 ? "" : ",") + named.second[at].userName;
            }
            index += " ";
            indexed += named.second.size();
        }
        // A name without items must be gone from the index altogether; an entry left empty would
        // add its name and a colon to this string.
        EXPECT_EQ(index, step.index);
        EXPECT_EQ(indexed, m_peer.HalPool().size()) << "every pooled item indexed once";
        EXPECT_EQ(m_monitor->GetMemoryPoolHalSize(), indexed * kMb);
    }
}

// An item the name index cannot take is not pooled either: an item no name finds could never
// be deleted, and its size would stay in the pool's total.
TEST_F(MemoryPoolTest, AnItemWithoutMemoryForItsNameEntryLeavesThePoolAsItWas) {
    CameraMemoryItemInfo kept = HalItem("kept", "K", kMb, 100);
    m_monitor->InsertMemoryPoolHalItem(kept);
    // The first entry of a name is a vector of one position in the pool.
    std::vector<std::list<CameraMemoryItemInfo>::iterator> probe;
    probe.push_back({});
    const size_t entrySize = LastAllocationSizeOnThisThread();
    ASSERT_NE(entrySize, 0u);

    CameraMemoryItemInfo lost = HalItem("lost", "L", kMb, 100);
    m_log.Clear();
    // Armed last, after the item is built and the log cleared, so that neither of these can use up
    // the failure meant for the insertion.
    FailNextAllocationOfSize(entrySize);
    m_monitor->InsertMemoryPoolHalItem(lost);
    // Set back to 0 in case the insertion did not use the failure up, as the checks below allocate
    // too.
    FailNextAllocationOfSize(0);
    EXPECT_EQ(CountLogged(kPrioError, "InsertMemoryPoolHalItem",
                          "no memory to record HAL item lost, size 1048576"),
              1u)
        << m_log.Dump();
    EXPECT_EQ(m_peer.HalPool().size(), 1u);
    EXPECT_EQ(m_peer.HalItemsByName().count("lost"), 0u);
    EXPECT_EQ(m_monitor->GetMemoryPoolHalSize(), kMb);

    // With memory again the item is pooled and found by its name.
    m_monitor->InsertMemoryPoolHalItem(lost);
    // 1 MiB from the kept item and 1 MiB from this attempt; anything still counted from the failed
    // one would show as a third.
    EXPECT_EQ(m_monitor->GetMemoryPoolHalSize(), 2 * kMb);
    m_monitor->DeleteMemoryPoolHalItem(lost);
    EXPECT_EQ(m_peer.HalPool().size(), 1u);
    EXPECT_EQ(m_monitor->GetMemoryPoolHalSize(), kMb);
}

TEST_F(MemoryPoolTest, DeleteAndUpdateReachOnlyTheOldestItemOfAName) {
    CameraMemoryItemInfo older = HalItem("shared", "A", 10 * kMb, 100);
    CameraMemoryItemInfo other = HalItem("other", "B", 1 * kMb, 100);
    CameraMemoryItemInfo newer = HalItem("shared", "C", 20 * kMb, 100);
    m_monitor->InsertMemoryPoolHalItem(older);
    m_monitor->InsertMemoryPoolHalItem(other);
    m_monitor->InsertMemoryPoolHalItem(newer);
    ASSERT_EQ(m_monitor->GetMemoryPoolHalSize(), 31 * kMb);

    // Writes each pooled item as user, use count and a plus or minus for beingUsed, in pool order,
    // so one string comparison shows which items a call touched and which it left.
    auto usersInPool = [&] {
        std::string users;
        for (const CameraMemoryItemInfo& item : m_peer.HalPool()) {
            users += item.userName + ":" + std::to_string(item.useFreq) +
                     (item.beingUsed ? "+" : "-") + " ";
        }
        return users;
    };

    CameraMemoryItemInfo use = HalItem("shared", "", 0, 0);
    use.beingUsed = true;
    m_monitor->UpdateMemoryPoolHalItem(use);
    m_monitor->UpdateMemoryPoolHalItem(use);
    EXPECT_EQ(usersInPool(), "A:2+ B:0+ C:0+ ");

    use.beingUsed = false;
    m_monitor->UpdateMemoryPoolHalItem(use);
    EXPECT_EQ(usersInPool(), "A:2- B:0+ C:0+ ") << "not in use: flag cleared, count kept";

    CameraMemoryItemInfo unknown = HalItem("missing", "", 99 * kMb, 0);
    m_monitor->UpdateMemoryPoolHalItem(unknown);
    m_monitor->DeleteMemoryPoolHalItem(unknown);
    EXPECT_EQ(usersInPool(), "A:2- B:0+ C:0+ ");
    EXPECT_EQ(m_monitor->GetMemoryPoolHalSize(), 31 * kMb);

    // The caller's size means nothing to a delete: the pooled item's own size comes off.
    CameraMemoryItemInfo remove = HalItem("shared", "", 5 * kMb, 0);
    m_monitor->DeleteMemoryPoolHalItem(remove);
    EXPECT_EQ(usersInPool(), "B:0+ C:0+ ");
    // 31 - 10 = 21 MiB; subtracting the caller's 5 would have left 26.
    EXPECT_EQ(m_monitor->GetMemoryPoolHalSize(), 21 * kMb);
    m_monitor->DeleteMemoryPoolHalItem(remove);
    EXPECT_EQ(usersInPool(), "B:0+ ");
    EXPECT_EQ(m_monitor->GetMemoryPoolHalSize(), 1 * kMb);
}

TEST_F(MemoryPoolTest, APoolTotalPastSixtyFourBitsIsReportedAndComesBackOnDelete) {
    CameraMemoryItemInfo huge = HalItem("huge", "bad caller", UINT64_MAX, 0);
    CameraMemoryItemInfo small = HalItem("small", "preview", 2 * kMb, 0);
    m_monitor->InsertMemoryPoolHalItem(small);
    m_monitor->InsertMemoryPoolHalItem(huge);
    EXPECT_EQ(m_log.Count("item huge size 18446744073709551615 overflows", kMemoryMonitorTag), 1U)
        << m_log.Dump();
    m_monitor->DeleteMemoryPoolHalItem(huge);
    // The sum 2097152 + (2^64 - 1) wraps to 2097151, and subtracting 2^64 - 1 wraps it back to
    // 2097152. The delete must therefore take off exactly the size that was added.
    EXPECT_EQ(m_monitor->GetMemoryPoolHalSize(), 2 * kMb);
    EXPECT_EQ(m_peer.HalPool().size(), 1U);
}

TEST_F(MemoryPoolTest, TheFacadeReachesThePoolsAndStates) {
    // 6000 us is above the 5000 us of the slow list but below the capture bound of 50000 us set up
    // next, so the item is listed without being sampled.
    CameraMemoryItemInfo item = HalItem("facade", "hal", 3 * kMb, 6000);
    CameraBufferInterface::SetCameraState(CAMERA_STATE_PREVIEW);
    CameraBufferInterface::SetCameraInfo("com.example.cam", 9);
    CameraBufferInterface::SetCameraQivCapture(true);
    CameraBufferInterface::InsertMemoryPoolHalItem(item);
    EXPECT_EQ(CameraBufferInterface::GetMemoryPoolHalSize(), 3 * kMb);
    EXPECT_EQ(item.cameraState, CAMERA_STATE_PREVIEW);
    EXPECT_EQ(m_peer.QivState(), CAMERA_STATE_CAPTURE);
    EXPECT_EQ(m_peer.PackageName(), "com.example.cam");
    EXPECT_EQ(m_peer.Scene(), 9U);
    EXPECT_EQ(m_peer.HalSlowAllocs().size(), 1U);

    item.beingUsed = true;
    CameraBufferInterface::UpdateMemoryPoolHalItem(item);
    EXPECT_EQ(m_peer.HalPool().front().useFreq, 1U);
    CameraBufferInterface::DeleteMemoryPoolHalItem(item);
    EXPECT_EQ(CameraBufferInterface::GetMemoryPoolHalSize(), 0U);

    CameraBufferInterface::SetCameraRelatedPid(PelkCamera::RELATED_PROCESS_CAMERA_SERVER, 321);
    EXPECT_EQ(m_peer.RelatedPid(PelkCamera::RELATED_PROCESS_CAMERA_SERVER), 321);
    EXPECT_EQ(CameraBufferInterface::GetMeminfoMemFree(), 1024) << "the fixture's MemFree";

    CameraBufferInterface::SetCameraMemoryInfoPeak({100, 50, 25}, 2, 3);
    EXPECT_EQ(m_peer.Peak().usedTotalSize, 50U);
}

}  // namespace
}  // namespace memmontest
