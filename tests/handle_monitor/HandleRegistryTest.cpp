/*
 * Drives a CameraHandleMonitor through registering, updating, deriving and removing handles, then
 * checks what it keeps and what it logs. State is read back through the test peer, as copies of
 * live records, split sets, gralloc records and the total allocated size, while log lines are
 * filtered by the monitor's tag. A test usually makes a handle, registers it, edits its fields and
 * flag bits, and calls the updater that should carry the change into the record. Order matters:
 * state bits have to be set before the report that reads them, and a derived handle needs its
 * source assigned before it is registered. Dropping the last reference to a registered handle also
 * removes it from the registry, so several tests use a pointer reset as the removal step.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MonitorTestSupport.h"

namespace monitortest {
namespace {

using PelkCamera::CAMERA_HANDLE_VERSION;
using PelkCamera::HANDLE_FLAG_ALLOC_FD;
using PelkCamera::HANDLE_FLAG_APVA;
using PelkCamera::HANDLE_FLAG_CREATED;
using PelkCamera::HANDLE_FLAG_EXT_FD;
using PelkCamera::HANDLE_FLAG_IOVA;

using RegistryTest = MonitorTest;

// The warning `method` logs for a handle it does not know, prefix included.
void ExpectNotInMonitorWarning(const testsupport::LogCapture& log, const std::string& method,
                               const CameraHandle& handle) {
    // The text holds the handle's address and its current requestor, so pass the same object the
    // operation ran on, with its requestor unchanged since.
    std::string text = "[CBA]can't find this handle(" + LowAddrText(&handle) +
                       ") in monitor, requestor(" + handle.m_requestor + ")";
    std::vector<testsupport::LogLine> lines = log.Matching(text, kMonitorTag);
    // A failed ASSERT leaves this helper but not the calling test. It is still needed here,
    // because the checks below index the first line.
    ASSERT_EQ(lines.size(), 1U) << log.Dump();
    EXPECT_EQ(lines[0].prio, kPrioWarn);
    EXPECT_TRUE(testsupport::ReadsAs(lines[0].msg, method, text)) << lines[0].msg;
}

TEST_F(RegistryTest, RegistrationRecordsWhereTheMemoryComesFrom) {
    enum class Source { None, Camera, Foreign };
    struct Case {
        const char* name;
        Source source;
        const char* expectedType;
    };
    const Case cases[] = {
        {"own memory", Source::None, "OwnHnd"},
        {"cut from a camera handle", Source::Camera, "CloneCameraHnd"},
        {"cloned from another kind of handle", Source::Foreign, "CloneImageBuf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Registered in every row, even where it is not the source, so that the later check for a
        // missing split set is made against a handle the monitor knows.
        std::shared_ptr<CameraHandle> cameraSource = MakeHandle("source");
        m_monitor->AddMonitorCameraHandle(*cameraSource, nullptr);
        auto foreignSource = std::make_shared<ForeignHandle>();
        size_t splitSetsBefore = m_peer.SplitSetCount();

        // The fields get values that differ from one another, so a value copied into the wrong
        // field shows up. The size is 3 << 20, or 3145728 bytes.
        std::shared_ptr<CameraHandle> handle = MakeHandle("preview", 1920, 1080);
        handle->m_stride = 1984;
        handle->m_size = 3 << 20;
        handle->m_offset = 128;
        handle->m_sharedFd = 7;
        handle->m_apva = 0x1000;
        handle->m_phyAddr = 0x2000;
        // The address comes first and the device id second; the record holds them the other way
        // round, as key 260 with value 0xA000.
        handle->SetIova(0xA000, 260);
        std::shared_ptr<IBufferHandle> source;
        // A camera source is both stored in the handle and passed to the monitor. The foreign
        // source is just passed, so the record names its type while its source pointer stays null.
        if (c.source == Source::Camera) {
            handle->m_srcHandle = cameraSource;
            source = cameraSource;
        } else if (c.source == Source::Foreign) {
            source = foreignSource;
        }
        // Taken on both sides of the call because the record stamps its own time. The bounds are
        // inclusive, since the whole call can fall within one tick of the clock.
        time_t before = time(nullptr);
        m_monitor->AddMonitorCameraHandle(*handle, source);
        time_t after = time(nullptr);

        std::optional<CameraHandleMonitorTestPeer::Info> record = m_peer.LiveRecord(*handle);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->sourceHandleType, c.expectedType);
        EXPECT_EQ(record->sourceHandle, c.source == Source::Camera ? cameraSource.get() : nullptr);
        EXPECT_EQ(record->requestor, "preview");
        EXPECT_EQ(record->width, 1920U);
        EXPECT_EQ(record->height, 1080U);
        EXPECT_EQ(record->stride, 1984U);
        EXPECT_EQ(record->format, 17U);
        EXPECT_EQ(record->usage, 0x30U);
        EXPECT_EQ(record->fd, 7);
        EXPECT_EQ(record->apva, 0x1000U);
        EXPECT_EQ(record->phyAddr, 0x2000U);
        EXPECT_EQ(record->size, 3U << 20);
        EXPECT_EQ(record->offset, 128U);
        EXPECT_EQ(record->iovaMap, (std::unordered_map<uint32_t, uint64_t>{{260, 0xA000}}));
        // Values alone raise no mark: the record holds descriptor 7, a CPU address and a device
        // address, yet the test has set none of the state bits that say the handle produced them.
        EXPECT_FALSE(record->productFd || record->productApva || record->productIova);
        EXPECT_FALSE(record->leak);
        EXPECT_GE(record->createTime, before);
        EXPECT_LE(record->createTime, after);

        std::optional<std::unordered_set<CameraHandle*>> splitSet = m_peer.SplitSet(*cameraSource);
        if (c.source == Source::Camera) {
            ASSERT_TRUE(splitSet.has_value());
            EXPECT_EQ(*splitSet, std::unordered_set<CameraHandle*>{handle.get()});
        } else {
            EXPECT_FALSE(splitSet.has_value());
            EXPECT_EQ(m_peer.SplitSetCount(), splitSetsBefore);
        }
        // The log is not cleared between rows, so in later rows this also covers the warnings that
        // the end of the earlier rows' handles could have caused.
        EXPECT_EQ(m_log.Count("", kMonitorTag), 0U) << m_log.Dump();
    }
}

// Edits the handle between two registrations, so a record that was overwritten would show width
// 1280 and a clone type instead of 640 and "OwnHnd".
TEST_F(RegistryTest, SecondRegistrationOfALiveHandleChangesNothing) {
    std::shared_ptr<CameraHandle> source = MakeHandle("source");
    m_monitor->AddMonitorCameraHandle(*source, nullptr);
    std::shared_ptr<CameraHandle> handle = MakeHandle("preview", 640, 480);
    m_monitor->AddMonitorCameraHandle(*handle, nullptr);

    handle->m_width = 1280;
    handle->m_srcHandle = source;
    m_monitor->AddMonitorCameraHandle(*handle, source);

    std::string text =
        "[CBA]this handle(" + LowAddrText(handle.get()) + ") is already record! requestor(preview)";
    EXPECT_EQ(MonitorWarnings(text), 1U) << m_log.Dump();
    std::optional<CameraHandleMonitorTestPeer::Info> record = m_peer.LiveRecord(*handle);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->width, 640U);
    EXPECT_EQ(record->sourceHandleType, "OwnHnd");
    EXPECT_FALSE(m_peer.SplitSet(*source).has_value());
    EXPECT_EQ(m_peer.LiveRecordCount(), 2U);
    // The second registration was refused, so the source has no split set. Were the link still
    // there when the handle goes, the monitor would look for that set and warn.
    handle->m_srcHandle.reset();
}

// Entries of records that went are reused for later registrations: whatever the earlier record
// held, the new one starts as empty as a record made afresh.
TEST_F(RegistryTest, ARecordMadeAfterOthersWentStartsEmpty) {
    struct Case {
        const char* name;
        bool leaks;  // the earlier handle goes still holding its CPU mapping
    };
    for (const Case& c : {Case{"erased", false}, Case{"kept after a leak", true}}) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<CameraHandle> fresh = MakeHandle("next");
        m_monitor->AddMonitorCameraHandle(*fresh, nullptr);
        // A copy of the record, taken before this row's earlier handles come and go, to serve as
        // the reference for the one made after them.
        const CameraHandleMonitorTestPeer::Info expected = *m_peer.LiveRecord(*fresh);
        for (int i = 0; i < 6; ++i) {
            std::shared_ptr<CameraHandle> earlier = MakeHandle("earlier");
            m_monitor->AddMonitorCameraHandle(*earlier, nullptr);
            Allocate(*m_monitor, *earlier);
            // The address is 2 to the power 32, one more than 32 bits can hold, so the earlier
            // record carries a wide value as well as a descriptor and a CPU mapping.
            MapIova(*m_monitor, *earlier, 256, 0x100000000);
            // Files 77 as the CPU mapping time of the earlier record. If an entry were reused
            // without being reset, that number would turn up in the duration sum below.
            EXPECT_EQ(m_monitor->CheckTime("RequestApva", 77, *earlier), 0);
            if (!c.leaks) {
                ReleaseAll(*m_monitor, *earlier);
            }
            // Has to come before the resources are abandoned: in the leaking row the monitor must
            // see the handle still holding its mapping in order to keep the record.
            m_monitor->DelMonitorCameraHandle(*earlier);
            AbandonHeldResources(*earlier);
        }
        std::shared_ptr<CameraHandle> next = MakeHandle("next");
        m_monitor->AddMonitorCameraHandle(*next, nullptr);

        const CameraHandleMonitorTestPeer::Info actual = *m_peer.LiveRecord(*next);
        EXPECT_EQ(actual.sourceHandleType, expected.sourceHandleType);
        EXPECT_EQ(actual.requestor, "next");
        EXPECT_EQ(actual.fd, expected.fd);
        EXPECT_EQ(actual.apva, expected.apva);
        EXPECT_EQ(actual.size, expected.size);
        EXPECT_TRUE(actual.iovaMap.empty());
        EXPECT_FALSE(actual.productFd || actual.productApva || actual.productIova || actual.leak);
        EXPECT_EQ(actual.elapsedAllocFd + actual.elapsedMapApva + actual.elapsedMapIova, 0U);
        EXPECT_EQ(actual.countedSize, 0U);
        EXPECT_EQ(actual.dumpTime, 0);
        // The two are "fresh" and "next". In the leaking row, the six records that were kept do
        // not count as live.
        EXPECT_EQ(m_peer.LiveRecordCount(), 2U);
        m_monitor->DelMonitorCameraHandle(*next);
        m_monitor->DelMonitorCameraHandle(*fresh);
    }
}

// Walks one record through each updater in turn and checks that a report moves its own part of the
// handle, with the mark following the state bit at the time of the call.
TEST_F(RegistryTest, UpdatersMirrorTheHandle) {
    std::shared_ptr<CameraHandle> handle = MakeHandle("capture");
    m_monitor->AddMonitorCameraHandle(*handle, nullptr);
    // Fetches a new copy on every call, so each check sees the record as it is then. It
    // dereferences without a test, so the handle must stay registered throughout.
    auto record = [&] { return *m_peer.LiveRecord(*handle); };

    handle->m_size = 8192;
    handle->m_stride = 96;
    // Set ahead of the image attribute report on purpose: the record's descriptor has to stay 0
    // there and become 12 at the descriptor report further down.
    handle->m_sharedFd = 12;
    m_monitor->AddMonitorImageAttr(*handle);
    EXPECT_EQ(record().size, 8192U);
    EXPECT_EQ(record().stride, 96U);
    EXPECT_EQ(record().fd, 0) << "the image attributes carry no descriptor";

    handle->m_phyAddr = 0x8000;
    m_monitor->AddMonitorPhyAddr(*handle);
    EXPECT_EQ(record().phyAddr, 0x8000U);

    handle->SetIova(0xB000, 256);
    m_monitor->AddMonitorIova(*handle, 256);
    // The handle has no address for device 263, so the report still adds an entry, with address 0.
    m_monitor->AddMonitorIova(*handle, 263);
    EXPECT_EQ(record().iovaMap, (std::unordered_map<uint32_t, uint64_t>{{256, 0xB000}, {263, 0}}));
    EXPECT_FALSE(record().productIova) << "no device mapping of its own without the state bit";
    handle->m_flags |= HANDLE_FLAG_IOVA;
    m_monitor->AddMonitorIova(*handle, 256);
    EXPECT_TRUE(record().productIova);
    handle->m_flags &= ~HANDLE_FLAG_IOVA;
    // Takes no device id and empties the whole map, 256 and 263 alike, even though the handle
    // itself still has its address for 256.
    m_monitor->DelMonitorIova(*handle);
    EXPECT_TRUE(record().iovaMap.empty());
    EXPECT_FALSE(record().productIova);

    handle->m_flags |= HANDLE_FLAG_ALLOC_FD;
    m_monitor->AddMonitorFd(*handle);
    EXPECT_EQ(record().fd, 12);
    EXPECT_TRUE(record().productFd);
    handle->m_sharedFd = -1;
    handle->m_flags &= ~HANDLE_FLAG_ALLOC_FD;
    m_monitor->DelMonitorFd(*handle);
    EXPECT_EQ(record().fd, -1);
    EXPECT_FALSE(record().productFd);

    handle->m_apva = 0x5000;
    handle->m_flags |= HANDLE_FLAG_APVA;
    m_monitor->AddMonitorApva(*handle);
    EXPECT_EQ(record().apva, 0x5000U);
    EXPECT_TRUE(record().productApva);
    EXPECT_FALSE(record().productFd || record().productIova);
    handle->m_apva = 0;
    handle->m_flags &= ~HANDLE_FLAG_APVA;
    m_monitor->DelMonitorApva(*handle);
    EXPECT_EQ(record().apva, 0U);
    EXPECT_FALSE(record().productApva);

    // The handle's size is 8192, but its allocation bit was already cleared when the CPU mapping
    // was reported, and that report is where an allocation enters the total.
    EXPECT_EQ(m_peer.TotalAllocSize(), 0U) << "no allocation of its own was reported";
    EXPECT_EQ(m_log.Count("", kMonitorTag), 0U) << m_log.Dump();
}

// A descriptor is copied whatever the flags say; the mark additionally needs one of the two
// descriptor bits. The last row shows that the mapping bits do not stand in for them.
TEST_F(RegistryTest, DescriptorReportNeedsADescriptorBit) {
    struct Case {
        uint32_t flags;
        bool productFd;
    };
    const Case cases[] = {
        {HANDLE_FLAG_CREATED, false},
        {HANDLE_FLAG_CREATED | HANDLE_FLAG_ALLOC_FD, true},
        {HANDLE_FLAG_CREATED | HANDLE_FLAG_EXT_FD, true},
        {HANDLE_FLAG_CREATED | HANDLE_FLAG_APVA | HANDLE_FLAG_IOVA, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << std::hex << c.flags);
        std::shared_ptr<CameraHandle> handle = MakeHandle("fd");
        m_monitor->AddMonitorCameraHandle(*handle, nullptr);
        handle->m_sharedFd = 30;
        handle->m_flags = c.flags;
        m_monitor->AddMonitorFd(*handle);
        EXPECT_EQ(m_peer.LiveRecord(*handle)->fd, 30);
        EXPECT_EQ(m_peer.LiveRecord(*handle)->productFd, c.productFd);
        m_monitor->DelMonitorFd(*handle);
        // Leaves no resource bit set when the handle goes at the end of the row, since a handle
        // that goes while still holding something can be kept as a leak.
        handle->m_flags = HANDLE_FLAG_CREATED;
    }
}

// The CPU-mapping report refreshes the whole record; the marks it leaves must say what the
// handle still holds, whatever they said before.
TEST_F(RegistryTest, CpuMappingRefreshSetsMarksFromStateBits) {
    struct Case {
        const char* name;
        uint32_t flags;
        bool productFd;
        bool productApva;
        bool productIova;
        // Whether the refresh adds the handle's size to the total.
        bool counted;
    };
    // Counting takes the allocation bit together with the CPU mapping bit. A caller's descriptor
    // raises the same descriptor mark as an own one but adds nothing to the total, and a row
    // without bits must end with every mark cleared.
    const Case cases[] = {
        {"own allocation", HANDLE_FLAG_ALLOC_FD | HANDLE_FLAG_APVA, true, true, false, true},
        {"caller's descriptor", HANDLE_FLAG_EXT_FD | HANDLE_FLAG_APVA, true, true, false, false},
        {"device mapped first", HANDLE_FLAG_IOVA | HANDLE_FLAG_APVA, false, true, true, false},
        {"mapping not kept", 0, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<CameraHandle> handle = MakeHandle("refresh", 320, 240);
        m_monitor->AddMonitorCameraHandle(*handle, nullptr);
        // Every mark raised beforehand, so the refresh has to clear the ones the bits deny.
        handle->m_flags = HANDLE_FLAG_CREATED | HANDLE_FLAG_ALLOC_FD | HANDLE_FLAG_IOVA;
        m_monitor->AddMonitorFd(*handle);
        m_monitor->AddMonitorIova(*handle, 256);
        // Files a duration before the refresh. It is not a field of the handle, so a refresh that
        // rebuilt the record from the handle alone would lose the 777.
        ASSERT_EQ(m_monitor->CheckTime("RequestApva", 777, *handle), 0);

        handle->m_width = 352;
        handle->m_requestor = "refresh2";
        handle->m_size = 4096;
        handle->m_sharedFd = 9;
        handle->m_apva = 0x6000;
        // The record already lists device 256 with address 0, because the handle had none for it.
        // The refresh replaces the map instead of merging into it, so just 258 with 0xC000
        // remains.
        handle->SetIova(0xC000, 258);
        handle->m_flags = HANDLE_FLAG_CREATED | c.flags;
        // The total is compared as a difference, so a row does not depend on what earlier rows
        // left in it. The first row must add exactly 4096.
        uint64_t totalBefore = m_peer.TotalAllocSize();
        m_monitor->AddMonitorApva(*handle);

        CameraHandleMonitorTestPeer::Info record = *m_peer.LiveRecord(*handle);
        EXPECT_EQ(record.productFd, c.productFd);
        EXPECT_EQ(record.productApva, c.productApva);
        EXPECT_EQ(record.productIova, c.productIova);
        EXPECT_EQ(record.width, 352U);
        EXPECT_EQ(record.requestor, "refresh2");
        EXPECT_EQ(record.fd, 9);
        EXPECT_EQ(record.apva, 0x6000U);
        EXPECT_EQ(record.iovaMap, (std::unordered_map<uint32_t, uint64_t>{{258, 0xC000}}));
        EXPECT_EQ(record.sourceHandleType, "OwnHnd");
        EXPECT_EQ(record.elapsedMapApva, 777U) << "durations survive the refresh";
        EXPECT_EQ(m_peer.TotalAllocSize() - totalBefore, c.counted ? 4096U : 0U);

        m_monitor->DelMonitorApva(*handle);
        m_monitor->DelMonitorIova(*handle);
        m_monitor->DelMonitorFd(*handle);
        handle->m_flags = HANDLE_FLAG_CREATED;
    }
}

TEST_F(RegistryTest, OperationsOnAnUnregisteredHandleOnlyWarn) {
    using Operation = std::function<void(CameraHandleMonitor&, CameraHandle&)>;
    struct Case {
        // Doubles as the method name expected in the log prefix, so it must be spelled exactly as
        // the monitor logs it.
        const char* method;
        Operation operation;
    };
    const Case cases[] = {
        {"AddMonitorImageAttr", [](auto& m, auto& h) { m.AddMonitorImageAttr(h); }},
        {"AddMonitorFd", [](auto& m, auto& h) { m.AddMonitorFd(h); }},
        {"AddMonitorApva", [](auto& m, auto& h) { m.AddMonitorApva(h); }},
        {"AddMonitorIova", [](auto& m, auto& h) { m.AddMonitorIova(h, 256); }},
        {"AddMonitorPhyAddr", [](auto& m, auto& h) { m.AddMonitorPhyAddr(h); }},
        {"DelMonitorFd", [](auto& m, auto& h) { m.DelMonitorFd(h); }},
        {"DelMonitorApva", [](auto& m, auto& h) { m.DelMonitorApva(h); }},
        {"DelMonitorIova", [](auto& m, auto& h) { m.DelMonitorIova(h); }},
        {"DelMonitorCameraHandle", [](auto& m, auto& h) { m.DelMonitorCameraHandle(h); }},
        // A derived handle that lost its source.
        {"RemoveOneSplitRecord", [](auto& m, auto& h) { m.RemoveOneSplitRecord(h); }},
    };
    // One handle serves all rows and is not registered in any of them, so every operation has to
    // fail its lookup.
    std::shared_ptr<CameraHandle> handle = MakeHandle("stride query");
    // The bits and the size give the operations something to count: one that went on after the
    // failed lookup could add 4096 to the total, which must stay 0.
    handle->m_flags = HANDLE_FLAG_CREATED | HANDLE_FLAG_ALLOC_FD | HANDLE_FLAG_APVA;
    handle->m_size = 4096;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // Each row expects exactly one line from the monitor, so the previous row's warning has to
        // go first.
        m_log.Clear();
        c.operation(*m_monitor, *handle);
        ExpectNotInMonitorWarning(m_log, c.method, *handle);
        EXPECT_EQ(m_log.Count("", kMonitorTag), 1U) << m_log.Dump();
        EXPECT_EQ(m_peer.ListedRecordCount(), 0U);
        EXPECT_EQ(m_peer.TotalAllocSize(), 0U);
    }
    handle->m_flags = HANDLE_FLAG_CREATED;
}

TEST_F(RegistryTest, RefreshOfAnUnregisteredHandleSaysItWasNeverRecorded) {
    std::shared_ptr<CameraHandle> handle = MakeHandle("never");
    // Reached through the peer, as the refresh has its own message, different from the "can't
    // find" text that the public operations log for an unknown handle.
    m_peer.UpdateCameraHandle(*handle);
    std::string text =
        "[CBA]this handle(" + LowAddrText(handle.get()) + ") is never record! requestor(never)";
    EXPECT_EQ(MonitorWarnings(text), 1U) << m_log.Dump();
    EXPECT_EQ(m_peer.ListedRecordCount(), 0U);
}

TEST_F(RegistryTest, SplitSetsFollowDerivedHandles) {
    std::shared_ptr<CameraHandle> source = MakeHandle("source");
    m_monitor->AddMonitorCameraHandle(*source, nullptr);
    // The derived handle holds a reference to its source through the link, and the returned
    // pointer owns the derived handle. Resetting that pointer therefore ends the handle, unless
    // another handle was derived from it.
    auto derive = [&](const std::shared_ptr<CameraHandle>& from, const char* requestor) {
        std::shared_ptr<CameraHandle> derived = MakeHandle(requestor);
        derived->m_srcHandle = from;
        m_monitor->AddMonitorCameraHandle(*derived, from);
        return derived;
    };
    std::shared_ptr<CameraHandle> first = derive(source, "first");
    std::shared_ptr<CameraHandle> second = derive(source, "second");
    std::shared_ptr<CameraHandle> clone = derive(second, "clone of second");
    CameraHandle* secondKey = second.get();
    EXPECT_EQ(*m_peer.SplitSet(*source),
              (std::unordered_set<CameraHandle*>{first.get(), second.get()}));
    EXPECT_EQ(*m_peer.SplitSet(*second), std::unordered_set<CameraHandle*>{clone.get()});

    first.reset();
    EXPECT_EQ(*m_peer.SplitSet(*source), std::unordered_set<CameraHandle*>{secondKey});
    // The clone has to go before "second", because its link keeps "second" alive; resetting
    // "second" first would destroy nothing. One set is left after this, the source's, holding just
    // "second".
    clone.reset();
    EXPECT_EQ(m_peer.SplitSetCount(), 1U) << "the set keyed by a derived handle goes when empty";
    second.reset();
    EXPECT_FALSE(m_peer.SplitSet(*source).has_value()) << "an emptied set goes at once";
    EXPECT_EQ(m_peer.SplitSetCount(), 0U);

    // Saved before the reset, and used afterwards purely as a lookup key; the object it points to
    // is gone by then.
    CameraHandle* sourceKey = source.get();
    source.reset();
    EXPECT_TRUE(m_peer.ListedRecordsAt(sourceKey).empty());
    EXPECT_EQ(m_peer.LiveRecordCount(), 0U);
    EXPECT_EQ(m_log.Count("", kMonitorTag), 0U) << m_log.Dump();
}

// A set whose window was kept after a leak never empties; it goes with its source, whatever that
// source is: own memory, a window itself, a caller's handle that was never registered, or an
// import, which is never registered either.
TEST_F(RegistryTest, ASplitSetGoesWithItsSource) {
    enum class Source { Own, Derived, Unregistered, Import };
    struct Case {
        const char* name;
        Source source;
    };
    const Case cases[] = {
        {"own memory", Source::Own},
        {"a window", Source::Derived},
        {"an unregistered caller handle", Source::Unregistered},
        {"an import", Source::Import},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Present in every row, but linked to the source in the window row alone. There, two split
        // sets exist at once: the root's, holding the source, and the source's, holding the
        // window.
        std::shared_ptr<CameraHandle> root = MakeHandle("root");
        m_monitor->AddMonitorCameraHandle(*root, nullptr);
        std::shared_ptr<CameraHandle> source = MakeHandle("source");
        switch (c.source) {
            case Source::Own:
                m_monitor->AddMonitorCameraHandle(*source, nullptr);
                break;
            case Source::Derived:
                source->m_srcHandle = root;
                m_monitor->AddMonitorCameraHandle(*source, root);
                break;
            case Source::Unregistered:
                break;
            case Source::Import:
                source->m_flags = PelkCamera::HANDLE_FLAG_IMPORTED;
                break;
        }
        std::shared_ptr<CameraHandle> window = MakeHandle("window");
        window->m_srcHandle = source;
        m_monitor->AddMonitorCameraHandle(*window, source);
        // The window still holds a CPU mapping when it goes: its record is kept as a leak.
        window->m_flags |= HANDLE_FLAG_APVA;
        m_monitor->AddMonitorApva(*window);
        // Ends the window and also drops its reference to the source, so that the later reset of
        // the source really destroys it.
        window.reset();
        ASSERT_TRUE(m_peer.SplitSet(*source).has_value());
        // The entry left in the set is the address of a handle that no longer exists, so it can be
        // counted but must not be dereferenced.
        EXPECT_EQ(m_peer.SplitSet(*source)->size(), 1U);

        source.reset();
        // In the window row this takes two removals: the source's own set goes with it, and the
        // source leaves the root's set, which empties and goes as well.
        EXPECT_EQ(m_peer.SplitSetCount(), 0U);
        root.reset();
        EXPECT_EQ(m_peer.SplitSetCount(), 0U);
    }
}

TEST_F(RegistryTest, DerivedHandleWhoseSourceHasNoSplitSetWarns) {
    std::shared_ptr<CameraHandle> source = MakeHandle("source");
    m_monitor->AddMonitorCameraHandle(*source, nullptr);
    std::shared_ptr<CameraHandle> derived = MakeHandle("window");
    derived->m_srcHandle = source;
    m_monitor->AddMonitorCameraHandle(*derived, source);
    // Drops the source's whole split set while the derived handle is still registered, which sets
    // up the failed lookup when that handle goes.
    m_monitor->RemoveOneSplitSetRecord(*source);
    m_monitor->RemoveOneSplitSetRecord(*source);  // silent when absent
    EXPECT_EQ(m_log.Count("", kMonitorTag), 0U) << m_log.Dump();

    CameraHandle* derivedKey = derived.get();
    derived.reset();
    // The warning carries the address and requestor of the source whose set is absent, not those
    // of the derived handle being removed.
    std::string text = "[CBA]can't find this handle(" + LowAddrText(source.get()) +
                       ") in split record, requestor(source)";
    EXPECT_EQ(MonitorWarnings(text), 1U) << m_log.Dump();
    EXPECT_TRUE(m_peer.ListedRecordsAt(derivedKey).empty()) << "the record goes all the same";
    EXPECT_TRUE(m_peer.LiveRecord(*source).has_value());
}

// Gralloc handles are looked up by their own address, in records separate from the camera handles'
// live records. The source is passed by reference, and a camera source gives the same clone type
// name as in camera handle registration.
TEST_F(RegistryTest, GrallocHandlesAreRecordedAndRemoved) {
    ForeignHandle gralloc;
    std::shared_ptr<CameraHandle> camera = MakeHandle("camera");
    time_t before = time(nullptr);
    m_monitor->AddMonitorGrallocHandle(gralloc, *camera, "hal");
    time_t after = time(nullptr);

    std::optional<CameraHandleMonitorTestPeer::GrallocInfo> record = m_peer.GrallocRecord(gralloc);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->sourceHandle, camera.get());
    EXPECT_EQ(record->sourceHandleType, "CloneCameraHnd");
    EXPECT_EQ(record->requestor, "hal");
    EXPECT_GE(record->createTime, before);
    EXPECT_LE(record->createTime, after);
    EXPECT_EQ(record->dumpTime, 0);

    ForeignHandle otherSource;
    // Tries another source and another requestor, so the checks below can tell that the first
    // record was kept as it was.
    m_monitor->AddMonitorGrallocHandle(gralloc, otherSource, "again");
    EXPECT_EQ(MonitorWarnings("[CBA]this handle(" + LowAddrText(&gralloc) +
                              ") is already record! requestor(again)"),
              1U)
        << m_log.Dump();
    EXPECT_EQ(m_peer.GrallocRecord(gralloc)->sourceHandle, camera.get());
    EXPECT_EQ(m_peer.GrallocRecord(gralloc)->requestor, "hal");

    m_log.Clear();
    m_monitor->DelMonitorGrallocHandle(gralloc, "owner");
    // The message names two requestors: "hal" from the record made at registration, and "owner"
    // from the caller asking for the removal.
    std::string deleted = "[CBA]delete handle(" + LowAddrText(&gralloc) +
                          ", src=" + LowAddrText(camera.get()) +
                          ", hal) monitor gralloc handle success, requestor(owner)";
    std::vector<testsupport::LogLine> lines = m_log.Matching(deleted, kMonitorTag);
    ASSERT_EQ(lines.size(), 1U) << m_log.Dump();
    EXPECT_EQ(lines[0].prio, kPrioDebug);
    EXPECT_FALSE(m_peer.GrallocRecord(gralloc).has_value());

    // The record is already gone, so a repeated removal ends in a warning, which the log cleared
    // above lets the test count on its own.
    m_monitor->DelMonitorGrallocHandle(gralloc, "owner");
    EXPECT_EQ(MonitorWarnings("[CBA]can't find this handle(" + LowAddrText(&gralloc) +
                              ") in monitor, requestor(owner)"),
              1U)
        << m_log.Dump();
}

// Nothing switches counting on yet; the registry's side of it is already in place.
TEST_F(RegistryTest, CountingKeepsOwnRecordsAndReportedSizes) {
    // Has to be on before the first registration, as the count record of a handle with its own
    // memory is made at that point.
    m_peer.SetCounting(true);
    std::shared_ptr<CameraHandle> own = MakeHandle("own");
    own->m_size = 2048;
    m_monitor->AddMonitorCameraHandle(*own, nullptr);
    std::shared_ptr<CameraHandle> derived = MakeHandle("derived");
    derived->m_srcHandle = own;
    m_monitor->AddMonitorCameraHandle(*derived, own);

    std::optional<CameraHandleMonitorTestPeer::Info> counted = m_peer.CountRecord(*own);
    ASSERT_TRUE(counted.has_value());
    EXPECT_EQ(counted->requestor, "own");
    EXPECT_EQ(counted->size, 2048U);
    EXPECT_FALSE(m_peer.CountRecord(*derived).has_value());

    derived->m_size = 512;
    derived->m_stride = 16;
    // A derived handle gets no count record when it is registered, but reporting its image
    // attributes creates one. That record holds size 512 and stride 16, while requestor and source
    // type stay empty.
    m_monitor->AddMonitorImageAttr(*derived);
    counted = m_peer.CountRecord(*derived);
    ASSERT_TRUE(counted.has_value());
    EXPECT_EQ(counted->size, 512U);
    EXPECT_EQ(counted->stride, 16U);
    EXPECT_TRUE(counted->requestor.empty()) << "only size and stride are filled in";
    EXPECT_TRUE(counted->sourceHandleType.empty());

    // With counting off, neither registration nor an attribute report makes a count record, while
    // those made earlier stay.
    m_peer.SetCounting(false);
    std::shared_ptr<CameraHandle> later = MakeHandle("later");
    m_monitor->AddMonitorCameraHandle(*later, nullptr);
    m_monitor->AddMonitorImageAttr(*later);
    EXPECT_FALSE(m_peer.CountRecord(*later).has_value());
    derived.reset();
    EXPECT_TRUE(m_peer.CountRecord(*own).has_value()) << "removal leaves the count alone";
}

TEST(HandleMonitorInstanceTest, EveryThreadGetsTheSameMonitor) {
    constexpr int kThreads = 8;
    // Sized up front so that each thread writes its own slot; nothing is appended while the
    // threads run, so no lock is needed.
    std::vector<CameraHandleMonitor*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&seen, i] { seen[i] = CameraHandleMonitor::Instance().get(); });
    }
    // All threads must be joined before the slots are read; that also makes their writes visible
    // to this thread.
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Without this check, eight null pointers would compare equal and the test would pass.
    ASSERT_NE(seen[0], nullptr);
    for (CameraHandleMonitor* monitor : seen) {
        EXPECT_EQ(monitor, seen[0]);
    }
    EXPECT_EQ(CameraHandleMonitor::Instance().get(), seen[0]);
}

}  // namespace
}  // namespace monitortest
