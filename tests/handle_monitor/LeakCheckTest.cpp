/*
 * Checks what the monitor keeps and reports when a registered handle is destroyed. A test
 * registers a handle, reports allocations, mappings and releases, then drops the last reference
 * and reads the outcome from the peer's records and the captured log. A handle that gave
 * everything back leaves no record; one that still holds a descriptor, device mapping or CPU
 * mapping leaves a warning and a record marked as leaked. Addresses are saved before the reset
 * because they serve as lookup keys afterwards.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MonitorTestSupport.h"

namespace monitortest {
namespace {

using Info = CameraHandleMonitorTestPeer::Info;
using LeakCheckTest = MonitorTest;

// Builds the expected leak text, with each flag passed as 0 or 1 so that it prints as a digit:
// LeakText(0, 1, 0, key, "window") contains productFd(0), productIova(1), productApva(0). The
// address is only formatted, so it may belong to a handle that no longer exists.
std::string LeakText(int fd, int iova, int apva, const void* address,
                     const std::string& requestor) {
    return "[CBA]memLeak error ! productFd(" + std::to_string(fd) + "), productIova(" +
           std::to_string(iova) + "), productApva(" + std::to_string(apva) + "), handle(" +
           LowAddrText(address) + "), requestor(" + requestor + ")";
}

// Filters by leak mark and requestor because an address alone is ambiguous: a leaked record stays
// listed, and a later handle may occupy the same memory.
std::vector<Info> LeakedRecordsOf(const CameraHandleMonitorTestPeer& peer, const void* address,
                                  const std::string& requestor) {
    std::vector<Info> found;
    for (const Info& record : peer.ListedRecordsAt(address)) {
        if (record.leak && record.requestor == requestor) {
            found.push_back(record);
        }
    }
    return found;
}

TEST_F(LeakCheckTest, FullyReleasedHandleLeavesNoRecordAndNoReport) {
    std::shared_ptr<CameraHandle> handle = MakeHandle("preview");
    m_monitor->AddMonitorCameraHandle(*handle, nullptr);
    Allocate(*m_monitor, *handle);
    MapIova(*m_monitor, *handle, 256, 0xD000);
    MapIova(*m_monitor, *handle, 261, 0xE000);

    Info allocated = *m_peer.LiveRecord(*handle);
    EXPECT_TRUE(allocated.productFd) << "the descriptor stays marked after the CPU mapping";
    EXPECT_TRUE(allocated.productApva);
    EXPECT_TRUE(allocated.productIova);
    EXPECT_EQ(m_peer.TotalAllocSize(), 4096U);

    ReleaseAll(*m_monitor, *handle);
    Info released = *m_peer.LiveRecord(*handle);
    EXPECT_FALSE(released.productFd || released.productApva || released.productIova);
    // Saved now because get() returns null after the reset; from here on it is only a lookup key.
    const void* key = handle.get();
    handle.reset();

    EXPECT_TRUE(m_peer.ListedRecordsAt(key).empty());
    EXPECT_EQ(m_peer.TotalAllocSize(), 0U);
    EXPECT_EQ(m_log.Count("", kMonitorTag), 0U) << m_log.Dump();
}

TEST_F(LeakCheckTest, HandleDroppedWhileHoldingSomethingIsReportedOnceAndKept) {
    using Steps = std::function<void(CameraHandleMonitor&, CameraHandle&)>;
    // One way of dropping a handle too early. The three numbers are the flags expected both in the
    // warning text and in the kept record, and requestor doubles as the trace label and the filter
    // that finds this case's record.
    struct Case {
        const char* requestor;
        Steps holdOn;  // what the allocator managed to give back before the handle went
        int fd;
        int iova;
        int apva;
    };
    const Case cases[] = {
        {"cpu mapping kept", [](auto& m, auto& h) { ReleaseFd(m, h); }, 0, 0, 1},
        // The descriptor's release request failed after the CPU mapping was given back.
        {"descriptor kept", [](auto& m, auto& h) { ReleaseApva(m, h); }, 1, 0, 0},
        {"device mapping kept",
         [](auto& m, auto& h) {
             // Adds the device mapping first, then gives back the other two, so the expected flags
             // are fd 0, iova 1, apva 0.
             MapIova(m, h, 259, 0xF000);
             ReleaseApva(m, h);
             ReleaseFd(m, h);
         },
         0, 1, 0},
        {"nothing given back", [](auto&, auto&) {}, 1, 0, 1},
    };
    // Leaks from earlier cases stay counted, so the total grows by 4096 a pass: 4096, 8192, 12288,
    // 16384. That is why a pass compares with its own starting total and clears the log first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requestor);
        m_log.Clear();
        uint64_t totalBefore = m_peer.TotalAllocSize();
        std::shared_ptr<CameraHandle> handle = MakeHandle(c.requestor);
        m_monitor->AddMonitorCameraHandle(*handle, nullptr);
        Allocate(*m_monitor, *handle);
        c.holdOn(*m_monitor, *handle);
        AbandonHeldResources(*handle);
        const void* key = handle.get();
        handle.reset();

        std::string text = LeakText(c.fd, c.iova, c.apva, key, c.requestor);
        std::vector<testsupport::LogLine> lines = m_log.Matching("memLeak error", kMonitorTag);
        ASSERT_EQ(lines.size(), 1U) << m_log.Dump();
        EXPECT_EQ(lines[0].prio, kPrioWarn);
        // With position 0, rfind can match only at the start, so this is a prefix test; the leak
        // text may sit anywhere in the line.
        EXPECT_EQ(lines[0].msg.rfind("CheckHandelMemLeak<", 0), 0U) << lines[0].msg;
        EXPECT_NE(lines[0].msg.find(text), std::string::npos) << lines[0].msg;
        EXPECT_EQ(m_log.Count("", kMonitorTag), 1U) << m_log.Dump();

        std::vector<Info> kept = LeakedRecordsOf(m_peer, key, c.requestor);
        ASSERT_EQ(kept.size(), 1U);
        EXPECT_EQ(kept[0].productFd, c.fd == 1);
        EXPECT_EQ(kept[0].productIova, c.iova == 1);
        EXPECT_EQ(kept[0].productApva, c.apva == 1);
        EXPECT_EQ(kept[0].size, 4096U);
        EXPECT_EQ(kept[0].sourceHandleType, "OwnHnd");
        EXPECT_EQ(m_peer.LiveRecordCount(), 0U) << "a leaked record takes no further reports";
        EXPECT_EQ(m_peer.TotalAllocSize(), totalBefore + 4096U)
            << "memory still held stays in the total";
    }
}

TEST_F(LeakCheckTest, LeakedDerivedHandleStaysInItsSourceSplitSet) {
    std::shared_ptr<CameraHandle> source = MakeHandle("source");
    m_monitor->AddMonitorCameraHandle(*source, nullptr);
    std::shared_ptr<CameraHandle> derived = MakeHandle("window");
    derived->m_srcHandle = source;
    m_monitor->AddMonitorCameraHandle(*derived, source);
    // The window gets a device mapping and no allocation of its own, hence fd 0, iova 1, apva 0 in
    // the expected text.
    derived->m_flags |= PelkCamera::HANDLE_FLAG_IOVA;
    m_monitor->AddMonitorIova(*derived, 256);
    AbandonHeldResources(*derived);
    CameraHandle* derivedKey = derived.get();
    derived.reset();

    EXPECT_EQ(m_log.Count(LeakText(0, 1, 0, derivedKey, "window"), kMonitorTag), 1U)
        << m_log.Dump();
    EXPECT_EQ(LeakedRecordsOf(m_peer, derivedKey, "window").size(), 1U);
    // The set must still hold the address of the destroyed handle. The source is kept alive up to
    // here because its set is looked up through it.
    EXPECT_EQ(*m_peer.SplitSet(*source), std::unordered_set<CameraHandle*>{derivedKey});
}

TEST_F(LeakCheckTest, OnlyWhatARecordAddedComesOffTheTotal) {
    // Sized but never CPU-mapped, as after a refused allocation: its size never entered the
    // total, so removing it must leave the live buffer's size counted.
    std::shared_ptr<CameraHandle> sizedOnly = MakeHandle("sized only");
    m_monitor->AddMonitorCameraHandle(*sizedOnly, nullptr);
    sizedOnly->m_size = 8192;
    m_monitor->AddMonitorImageAttr(*sizedOnly);
    std::shared_ptr<CameraHandle> allocated = MakeHandle("allocated");
    m_monitor->AddMonitorCameraHandle(*allocated, nullptr);
    Allocate(*m_monitor, *allocated);
    // 4096 rather than 12288: the 8192 reported without a CPU mapping is not counted.
    ASSERT_EQ(m_peer.TotalAllocSize(), 4096U);

    sizedOnly.reset();
    EXPECT_EQ(m_peer.TotalAllocSize(), 4096U);

    // A size that changes after counting still takes off exactly what was added.
    allocated->m_size = 65536;
    m_monitor->AddMonitorImageAttr(*allocated);
    // Subtracting the current 65536 instead of the 4096 that was added would take the unsigned
    // total below zero and wrap it.
    ReleaseAll(*m_monitor, *allocated);
    allocated.reset();
    EXPECT_EQ(m_peer.TotalAllocSize(), 0U);
    EXPECT_EQ(m_peer.ListedRecordCount(), 0U);
}

TEST_F(LeakCheckTest, HandleAtTheAddressOfALeakedOneRegistersNormally) {
    // Places successive handles at one address, so that a leaked record and a live one share the
    // same key.
    HandleSlot slot;
    std::shared_ptr<CameraHandle> first = slot.Make("first");
    m_monitor->AddMonitorCameraHandle(*first, nullptr);
    Allocate(*m_monitor, *first, OwnMemory{4096, 64, 41, 0x7f0000001000});
    ReleaseFd(*m_monitor, *first);
    AbandonHeldResources(*first);
    first.reset();
    ASSERT_EQ(LeakedRecordsOf(m_peer, slot.Address(), "first").size(), 1U);

    std::shared_ptr<CameraHandle> second = slot.Make("second");
    // Without the shared address, the checks below would prove nothing about reuse.
    ASSERT_EQ(static_cast<const void*>(second.get()), slot.Address());
    m_log.Clear();
    m_monitor->AddMonitorCameraHandle(*second, nullptr);
    EXPECT_EQ(m_log.Count("already record", kMonitorTag), 0U) << m_log.Dump();
    std::optional<Info> live = m_peer.LiveRecord(*second);
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live->requestor, "second");
    EXPECT_FALSE(live->leak);

    Allocate(*m_monitor, *second, OwnMemory{8192, 128, 42, 0x7f0000009000});
    // The time must reach the live record, which then reads 321, while the leaked one keeps 0.
    ASSERT_EQ(m_monitor->CheckTime("AllocMem", 321, *second), 0);
    live = m_peer.LiveRecord(*second);
    EXPECT_EQ(live->fd, 42);
    EXPECT_EQ(live->size, 8192U);
    EXPECT_EQ(live->elapsedAllocFd, 321U);
    std::vector<Info> leaked = LeakedRecordsOf(m_peer, slot.Address(), "first");
    ASSERT_EQ(leaked.size(), 1U);
    // The descriptor was released before the leak, so it reads -1, while the CPU address remains.
    EXPECT_EQ(leaked[0].fd, -1);
    EXPECT_EQ(leaked[0].apva, 0x7f0000001000U);
    EXPECT_EQ(leaked[0].size, 4096U);
    EXPECT_EQ(leaked[0].elapsedAllocFd, 0U);
    EXPECT_TRUE(leaked[0].productApva);
    EXPECT_EQ(m_peer.TotalAllocSize(), 4096U + 8192U);

    // A live duplicate is still refused.
    m_monitor->AddMonitorCameraHandle(*second, nullptr);
    EXPECT_EQ(MonitorWarnings("[CBA]this handle(" + LowAddrText(slot.Address()) +
                              ") is already record! requestor(second)"),
              1U)
        << m_log.Dump();
    // The refused registration must not reset the existing record, so the size reported earlier
    // survives.
    EXPECT_EQ(m_peer.LiveRecord(*second)->size, 8192U);

    ReleaseAll(*m_monitor, *second);
    second.reset();
    EXPECT_EQ(m_log.Count("memLeak error", kMonitorTag), 0U) << m_log.Dump();
    EXPECT_EQ(m_log.Count("can't find", kMonitorTag), 0U) << m_log.Dump();
    // The second handle's orderly end removes its own record and leaves the first's; the total
    // falls from 12288 to 4096.
    std::vector<Info> listed = m_peer.ListedRecordsAt(slot.Address());
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].requestor, "first");
    EXPECT_EQ(m_peer.TotalAllocSize(), 4096U) << "only the leaked memory is still counted";

    // A second leak at the same address keeps both records.
    std::shared_ptr<CameraHandle> third = slot.Make("third");
    m_monitor->AddMonitorCameraHandle(*third, nullptr);
    Allocate(*m_monitor, *third);
    AbandonHeldResources(*third);
    third.reset();
    EXPECT_EQ(LeakedRecordsOf(m_peer, slot.Address(), "first").size(), 1U);
    EXPECT_EQ(LeakedRecordsOf(m_peer, slot.Address(), "third").size(), 1U);
    EXPECT_EQ(m_peer.ListedRecordCount(), 2U);
}

}  // namespace
}  // namespace monitortest
