// The allocator's steps told in one registry update each: the record ends as the per-field
// operations leave it, with their warnings, in their order.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CameraBufferTypes.h"
#include "MonitorTestSupport.h"

namespace monitortest {
namespace {

using Info = CameraHandleMonitorTestPeer::Info;
using PelkCamera::CAMERA_BUFFER_E_INVALID;
using PelkCamera::CAMERA_BUFFER_E_TIMEOUT;
using PelkCamera::CAMERA_BUFFER_OK;
using PelkCamera::HANDLE_FLAG_ALLOC_FD;
using PelkCamera::HANDLE_FLAG_APVA;
using PelkCamera::HANDLE_FLAG_EXT_FD;
using PelkCamera::HANDLE_FLAG_IOVA;
using Step = CameraHandleMonitor::TimedStep;

// One past TIMEOUT_LIMIT_US, so the cases that use it go over the limit by the least possible
// amount.
constexpr uint32_t kOverLimitUs = CameraHandleMonitor::TIMEOUT_LIMIT_US + 1;

// What a step's update may change in a record, side by side.
void ExpectSameRecord(const Info& actual, const Info& expected) {
    // EXPECT rather than ASSERT, so one call reports each field that differs. The requestor is
    // compared too, so two handles whose records are to be matched must be made with the same
    // requestor string, as "steps" and "steps" below.
    EXPECT_EQ(actual.requestor, expected.requestor);
    EXPECT_EQ(actual.width, expected.width);
    EXPECT_EQ(actual.height, expected.height);
    EXPECT_EQ(actual.stride, expected.stride);
    EXPECT_EQ(actual.format, expected.format);
    EXPECT_EQ(actual.usage, expected.usage);
    EXPECT_EQ(actual.fd, expected.fd);
    EXPECT_EQ(actual.productFd, expected.productFd);
    EXPECT_EQ(actual.iovaMap, expected.iovaMap);
    EXPECT_EQ(actual.productIova, expected.productIova);
    EXPECT_EQ(actual.apva, expected.apva);
    EXPECT_EQ(actual.productApva, expected.productApva);
    EXPECT_EQ(actual.size, expected.size);
    EXPECT_EQ(actual.elapsedAllocFd, expected.elapsedAllocFd);
    EXPECT_EQ(actual.elapsedMapApva, expected.elapsedMapApva);
    EXPECT_EQ(actual.elapsedMapIova, expected.elapsedMapIova);
    EXPECT_EQ(actual.countedSize, expected.countedSize);
    EXPECT_EQ(actual.leak, expected.leak);
}

// Two roads lead to the same record: the per-field calls serve as the reference, and the
// single-update calls are held against them. The helpers differ in how much the registry has been
// told: SizedHandle tells it nothing, RegisteredUnsized registers without the geometry, and
// Registered passes on both.
class StepUpdateTest : public MonitorTest {
protected:
    std::shared_ptr<CameraHandle> SizedHandle(const std::string& requestor) {
        std::shared_ptr<CameraHandle> handle = MakeHandle(requestor);
        // 12288 bytes, set on the handle alone. A test that stops here has a handle the monitor
        // has never heard of.
        handle->m_size = 3 * 4096;
        handle->m_stride = 64;
        return handle;
    }

    std::shared_ptr<CameraHandle> Registered(const std::string& requestor) {
        std::shared_ptr<CameraHandle> handle = SizedHandle(requestor);
        // The registration comes first because AddMonitorImageAttr needs a record to write to; for
        // an unknown handle it only warns.
        m_monitor->AddMonitorCameraHandle(*handle, nullptr);
        m_monitor->AddMonitorImageAttr(*handle);
        return handle;
    }

    // The methods that the monitor's warnings name, in the order they were logged.
    std::vector<std::string> WarningMethods() const {
        // The monitor's messages start with the method name and a '<', so "DelMonitorIova<..."
        // yields "DelMonitorIova". Repeats are kept, which lets callers compare number and order
        // as well as names. A message without '<' would come back whole, since substr then gets
        // npos as its length.
        std::vector<std::string> methods;
        for (const testsupport::LogLine& line : m_log.Matching("", kMonitorTag)) {
            if (line.prio == kPrioWarn) {
                methods.push_back(line.msg.substr(0, line.msg.find('<')));
            }
        }
        return methods;
    }

    // A registered handle whose geometry is worked out only now, after its registration, as the
    // allocator does it: the registry learns of it with the allocation step.
    std::shared_ptr<CameraHandle> RegisteredUnsized(const std::string& requestor) {
        std::shared_ptr<CameraHandle> handle = MakeHandle(requestor);
        m_monitor->AddMonitorCameraHandle(*handle, nullptr);
        handle->m_size = 3 * 4096;
        handle->m_stride = 64;
        return handle;
    }

    // The allocation and CPU mapping steps, in the allocator's order: through the per-field
    // operations, or through one update per step. `sized`: the geometry reaches the registry
    // with the allocation step (AddMonitorImageAttr first on the per-field road).
    void AllocateBySteps(CameraHandle& handle, bool oneUpdatePerStep, uint32_t allocUs,
                         uint32_t mapUs, bool sized = false) {
        // The two lambdas are the handle's side of a step. Both roads run the same ones, so a
        // difference between the records can only come from the registry calls around them. On the
        // single-update road StepInTime decides whether they run at all.
        auto storeFd = [&handle] {
            handle.m_sharedFd = 41;
            handle.m_flags |= HANDLE_FLAG_ALLOC_FD;
        };
        auto storeApva = [&handle] {
            handle.m_apva = 0x7f0000002000;
            handle.m_flags |= HANDLE_FLAG_APVA;
        };
        if (oneUpdatePerStep) {
            const Step allocation = sized ? Step::kSizedAllocation : Step::kAllocation;
            // Only a timeout stops the sequence. An unregistered handle gets
            // CAMERA_BUFFER_E_INVALID for a step in time and still goes on to the CPU mapping,
            // just as the per-field road below does; testing for CAMERA_BUFFER_OK here would lose
            // the second step's warnings.
            if (m_monitor->StepInTime(allocation, allocUs, handle,
                                      CameraHandleMonitor::StepKeep(storeFd)) !=
                CAMERA_BUFFER_E_TIMEOUT) {
                m_monitor->StepInTime(Step::kCpuMapping, mapUs, handle,
                                      CameraHandleMonitor::StepKeep(storeApva));
            }
            return;
        }
        // Sent before the time check, so that an allocation over the limit still leaves its size
        // and stride in the record.
        if (sized) {
            m_monitor->AddMonitorImageAttr(handle);
        }
        // A step over the limit stores nothing and goes no further.
        if (m_monitor->CheckTime("AllocMem", allocUs, handle) == CAMERA_BUFFER_E_TIMEOUT) {
            return;
        }
        // The handle is AddMonitorFd's only argument, so the descriptor and its flag have to be in
        // it before the call. The same order holds for storeApva and AddMonitorApva.
        storeFd();
        m_monitor->AddMonitorFd(handle);
        if (m_monitor->CheckTime("RequestApva", mapUs, handle) == CAMERA_BUFFER_E_TIMEOUT) {
            return;
        }
        storeApva();
        m_monitor->AddMonitorApva(handle);
    }
};

TEST_F(StepUpdateTest, StepsInTimeLeaveTheRecordAsTheFieldUpdatesDo) {
    std::shared_ptr<CameraHandle> byFields = Registered("steps");
    std::shared_ptr<CameraHandle> bySteps = Registered("steps");
    // Read after both registrations, so whatever those did to the total stays out of the two
    // differences. The by-fields run is measured first and then subtracted from the second
    // reading: both should add 12288, which makes the total grow by 24576.
    const uint64_t totalBefore = m_monitor->GetTotalAllocSize();
    AllocateBySteps(*byFields, false, 1200, 34);
    const uint64_t addedByFields = m_monitor->GetTotalAllocSize() - totalBefore;
    AllocateBySteps(*bySteps, true, 1200, 34);
    const uint64_t addedBySteps = m_monitor->GetTotalAllocSize() - totalBefore - addedByFields;

    // LiveRecord gives an optional, and dereferencing it relies on the handle being registered.
    // Both records are copied before ReleaseAll changes them.
    const Info expected = *m_peer.LiveRecord(*byFields);
    const Info actual = *m_peer.LiveRecord(*bySteps);
    ExpectSameRecord(actual, expected);
    EXPECT_EQ(actual.fd, 41);
    EXPECT_TRUE(actual.productApva);
    EXPECT_EQ(actual.elapsedAllocFd, 1200U);
    EXPECT_EQ(actual.elapsedMapApva, 34U);
    EXPECT_EQ(addedBySteps, addedByFields);
    EXPECT_EQ(addedBySteps, 3U * 4096);
    EXPECT_TRUE(WarningMethods().empty()) << m_log.Dump();
    ReleaseAll(*m_monitor, *byFields);
    ReleaseAll(*m_monitor, *bySteps);
}

// The geometry worked out after registration reaches the record with the allocation step, in
// time or not, as AddMonitorImageAttr before the step leaves it.
TEST_F(StepUpdateTest, AnAllocationWithItsGeometryLeavesTheRecordAsTheFieldUpdatesDo) {
    struct Case {
        const char* name;
        uint32_t allocUs;
    };
    // Over the limit, both roads stop at the allocation: no descriptor is stored and the 34 for
    // the CPU mapping is never reported. The geometry and the allocation's duration must be in the
    // record all the same.
    for (const Case& c : {Case{"in time", 1200}, Case{"over the limit", kOverLimitUs}}) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<CameraHandle> byFields = RegisteredUnsized("sized");
        std::shared_ptr<CameraHandle> bySteps = RegisteredUnsized("sized");
        AllocateBySteps(*byFields, false, c.allocUs, 34, true);
        AllocateBySteps(*bySteps, true, c.allocUs, 34, true);

        const Info actual = *m_peer.LiveRecord(*bySteps);
        ExpectSameRecord(actual, *m_peer.LiveRecord(*byFields));
        EXPECT_EQ(actual.size, 3U * 4096);
        EXPECT_EQ(actual.stride, 64U);
        EXPECT_EQ(actual.elapsedAllocFd, c.allocUs);
        ReleaseAll(*m_monitor, *byFields);
        ReleaseAll(*m_monitor, *bySteps);
        AbandonHeldResources(*byFields);
        AbandonHeldResources(*bySteps);
    }
}

TEST_F(StepUpdateTest, AStepOverTheLimitStoresNothingAndTimesOut) {
    // Each pass runs one step on a fresh handle, so the CPU mapping is tried without an allocation
    // before it.
    for (Step step : {Step::kAllocation, Step::kCpuMapping}) {
        const bool allocation = step == Step::kAllocation;
        SCOPED_TRACE(allocation ? "allocation" : "CPU mapping");
        m_log.Clear();
        std::shared_ptr<CameraHandle> handle = Registered("slow step");
        const Info before = *m_peer.LiveRecord(*handle);
        // Clearing the log does not empty the list of timeout records: the second pass starts with
        // the first one's entry still there, so the count is taken as a difference.
        const size_t recordsBefore = m_peer.TimeoutRecords().size();
        // Set only by the callback, so it shows whether StepInTime ran it.
        bool kept = false;
        auto keep = [&kept] { kept = true; };

        EXPECT_EQ(
            m_monitor->StepInTime(step, kOverLimitUs, *handle, CameraHandleMonitor::StepKeep(keep)),
            CAMERA_BUFFER_E_TIMEOUT);

        EXPECT_FALSE(kept);
        // Not const, because the one field that may change is put back to 0, the value of a step
        // never timed, before the comparison with the earlier copy.
        Info after = *m_peer.LiveRecord(*handle);
        EXPECT_EQ(allocation ? after.elapsedAllocFd : after.elapsedMapApva, kOverLimitUs);
        // Apart from the duration, the record is as it was.
        (allocation ? after.elapsedAllocFd : after.elapsedMapApva) = 0;
        ExpectSameRecord(after, before);
        const std::vector<std::string> records = m_peer.TimeoutRecords();
        // ASSERT, because back() below must not be called on an empty list.
        ASSERT_EQ(records.size(), recordsBefore + 1);
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(
            records.back().rfind(allocation ? "AllocMem TIMEOUT!" : "RequestApva TIMEOUT!", 0), 0U)
            << records.back();
        EXPECT_EQ(m_log.Count("TIMEOUT", kMonitorTag), 1U) << m_log.Dump();
    }
}

TEST_F(StepUpdateTest, AnUnregisteredHandleGetsTheWarningsOfTheFieldUpdates) {
    struct Case {
        const char* name;
        uint32_t elapsedUs;
        bool sized;
        size_t warnings;  // "can't find" warnings on the per-field road
    };
    // The counts follow the per-field road in AllocateBySteps. In time it makes four calls,
    // CheckTime, AddMonitorFd, CheckTime and AddMonitorApva, and each warns once. Over the limit
    // it ends after the first CheckTime. Passing the geometry puts AddMonitorImageAttr in front,
    // which makes 4 into 5 and 1 into 2.
    const Case cases[] = {
        {"in time", 50, false, 4},
        {"over the limit", kOverLimitUs, false, 1},
        {"with its geometry, in time", 50, true, 5},
        {"with its geometry, over the limit", kOverLimitUs, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<CameraHandle> byFields = SizedHandle("stranger");
        std::shared_ptr<CameraHandle> bySteps = SizedHandle("stranger");
        m_log.Clear();
        AllocateBySteps(*byFields, false, c.elapsedUs, c.elapsedUs, c.sized);
        const std::vector<std::string> expected = WarningMethods();
        // Cleared between the roads, so the checks below see the warnings of the single-update
        // road alone.
        m_log.Clear();
        AllocateBySteps(*bySteps, true, c.elapsedUs, c.elapsedUs, c.sized);

        // Names and order must match, so a single update has to warn under the names of the field
        // operations it stands for, once for each.
        EXPECT_EQ(WarningMethods(), expected) << m_log.Dump();
        EXPECT_EQ(MonitorWarnings("can't find this handle(" + LowAddrText(bySteps.get()) +
                                  ") in monitor, requestor(stranger)"),
                  c.warnings)
            << m_log.Dump();
        // A warning is all a stranger gets: no step may create a record for it.
        EXPECT_FALSE(m_peer.LiveRecord(*bySteps));
        AbandonHeldResources(*byFields);
        AbandonHeldResources(*bySteps);
    }
}

TEST_F(StepUpdateTest, StepInTimeAnswersAsCheckTime) {
    std::shared_ptr<CameraHandle> registered = Registered("known");
    std::shared_ptr<CameraHandle> stranger = SizedHandle("stranger");
    // Does nothing, as only the returned codes matter here.
    auto keep = [] {};
    const CameraHandleMonitor::StepKeep nothing(keep);
    EXPECT_EQ(m_monitor->StepInTime(Step::kCpuMapping, 10, *registered, nothing), CAMERA_BUFFER_OK);
    EXPECT_EQ(m_monitor->StepInTime(Step::kCpuMapping, 10, *stranger, nothing),
              CAMERA_BUFFER_E_INVALID);
    // Both conditions hold here, an unknown handle and a step over the limit, and the timeout
    // wins. AllocateBySteps depends on that to stop for unregistered handles too.
    EXPECT_EQ(m_monitor->StepInTime(Step::kAllocation, kOverLimitUs, *stranger, nothing),
              CAMERA_BUFFER_E_TIMEOUT);
}

TEST_F(StepUpdateTest, AReleaseInOneUpdateLeavesTheRecordAsTheFieldUpdatesDo) {
    std::shared_ptr<CameraHandle> byFields = Registered("release");
    std::shared_ptr<CameraHandle> bySteps = Registered("release");
    // The list copies the shared pointers, not the handles, so the loop changes the two handles
    // above. Each gets two device mappings, to show that the one HANDLE_FLAG_IOVA bit covers them
    // all.
    for (const auto& handle : {byFields, bySteps}) {
        Allocate(*m_monitor, *handle);
        MapIova(*m_monitor, *handle, 256, 0x100000000);
        MapIova(*m_monitor, *handle, 261, 0x600000000);
    }
    ReleaseAll(*m_monitor, *byFields);
    // The handle changes as the allocator changes it, and the registry hears of it once.
    bySteps->m_apva = 0;
    // SetIova takes the address first and the device number second, the reverse of MapIova above;
    // address 0 takes the mapping away.
    bySteps->SetIova(0, 256);
    bySteps->SetIova(0, 261);
    bySteps->m_sharedFd = -1;
    bySteps->m_flags &= ~(HANDLE_FLAG_APVA | HANDLE_FLAG_IOVA | HANDLE_FLAG_ALLOC_FD);
    m_monitor->DelMonitorResources(*bySteps,
                                   HANDLE_FLAG_APVA | HANDLE_FLAG_IOVA | HANDLE_FLAG_ALLOC_FD);

    const Info actual = *m_peer.LiveRecord(*bySteps);
    ExpectSameRecord(actual, *m_peer.LiveRecord(*byFields));
    EXPECT_EQ(actual.fd, -1);
    EXPECT_FALSE(actual.productFd || actual.productApva || actual.productIova);
    EXPECT_TRUE(actual.iovaMap.empty());
    EXPECT_TRUE(WarningMethods().empty()) << m_log.Dump();

    // Only what the release names goes: a failed unmapping keeps its address and mark.
    std::shared_ptr<CameraHandle> partly = Registered("partly");
    Allocate(*m_monitor, *partly);
    MapIova(*m_monitor, *partly, 256, 0x100000000);
    // The handle is not changed beforehand this time, so the mask alone tells the registry what to
    // drop.
    m_monitor->DelMonitorResources(*partly, HANDLE_FLAG_APVA);
    const Info kept = *m_peer.LiveRecord(*partly);
    EXPECT_EQ(kept.apva, 0U);
    EXPECT_FALSE(kept.productApva);
    EXPECT_TRUE(kept.productIova);
    EXPECT_EQ(kept.fd, 41);
    EXPECT_EQ(kept.iovaMap.at(256), 0x100000000U);
    // An empty mask names nothing and must leave the record as it is.
    m_monitor->DelMonitorResources(*partly, 0);
    ExpectSameRecord(*m_peer.LiveRecord(*partly), kept);
    ReleaseAll(*m_monitor, *partly);
}

TEST_F(StepUpdateTest, AReleaseOfAnUnregisteredHandleWarnsOncePerPartInOrder) {
    std::shared_ptr<CameraHandle> stranger = SizedHandle("stranger");
    m_log.Clear();
    // DelMonitorFd is called twice because the mask below has two descriptor bits,
    // HANDLE_FLAG_EXT_FD and HANDLE_FLAG_ALLOC_FD, and each counts as a part with its own warning.
    m_monitor->DelMonitorApva(*stranger);
    m_monitor->DelMonitorIova(*stranger);
    m_monitor->DelMonitorFd(*stranger);
    m_monitor->DelMonitorFd(*stranger);
    const std::vector<std::string> expected = WarningMethods();
    // Without this, two empty lists would compare equal and the test would prove nothing.
    ASSERT_EQ(expected.size(), 4U);
    m_log.Clear();

    // Bits joined by | carry no order, so the order of the warnings is DelMonitorResources' own:
    // CPU mapping, device mappings, then the descriptors.
    m_monitor->DelMonitorResources(
        *stranger, HANDLE_FLAG_EXT_FD | HANDLE_FLAG_ALLOC_FD | HANDLE_FLAG_IOVA | HANDLE_FLAG_APVA);

    EXPECT_EQ(WarningMethods(), expected) << m_log.Dump();
    m_log.Clear();
    m_monitor->DelMonitorResources(*stranger, HANDLE_FLAG_IOVA);
    EXPECT_EQ(WarningMethods(), std::vector<std::string>{"DelMonitorIova"}) << m_log.Dump();
}

// A handle's end in one update: what its release gave back, then its removal, leaves the
// registry (records, leak marks, total, warnings) as DelMonitorResources followed by
// DelMonitorCameraHandle does.
TEST_F(StepUpdateTest, AnEndInOneUpdateLeavesTheRegistryAsReleaseThenRemovalDo) {
    using IfUnknown = CameraHandleMonitor::IfUnknown;
    constexpr uint32_t kEverything = HANDLE_FLAG_APVA | HANDLE_FLAG_IOVA | HANDLE_FLAG_ALLOC_FD;
    struct Case {
        const char* name;
        bool registered;
        uint32_t released;  // what the release gave back; the rest it still holds
        bool leaked;
    };
    // A registered handle counts as leaked as soon as one of the three resources is still held at
    // its end. The stranger cannot leak, having no record to mark.
    const Case cases[] = {
        {"everything given back", true, kEverything, false},
        {"the CPU mapping kept", true, HANDLE_FLAG_IOVA | HANDLE_FLAG_ALLOC_FD, true},
        {"nothing to give back", true, 0, true},
        {"never registered", false, kEverything, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings a handle to the point just after its release: everything is acquired, then each
        // resource named in c.released is taken out of the handle, value and flag. For the
        // stranger these calls log warnings of their own, which is why end clears the log only
        // after calling it.
        auto prepare = [&](const std::string& requestor) {
            std::shared_ptr<CameraHandle> handle =
                c.registered ? Registered(requestor) : SizedHandle(requestor);
            Allocate(*m_monitor, *handle);
            MapIova(*m_monitor, *handle, 256, 0x100000000);
            // The handle as the release leaves it.
            if ((c.released & HANDLE_FLAG_APVA) != 0) {
                handle->m_apva = 0;
            }
            if ((c.released & HANDLE_FLAG_IOVA) != 0) {
                handle->SetIova(0, 256);
            }
            if ((c.released & HANDLE_FLAG_ALLOC_FD) != 0) {
                handle->m_sharedFd = -1;
            }
            handle->m_flags &= ~c.released;
            return handle;
        };
        struct Outcome {
            std::vector<std::string> warnings;
            bool live;
            size_t leaked;
            uint64_t total;
        };
        auto end = [&](bool inOneUpdate) {
            std::shared_ptr<CameraHandle> handle = prepare(inOneUpdate ? "in one" : "by parts");
            // Leaked records and their bytes stay behind from one run to the next, so both figures
            // are taken as differences around the end of this one handle.
            const size_t leakedBefore = m_peer.LeakedRecords().size();
            const uint64_t totalBefore = m_peer.TotalAllocSize();
            m_log.Clear();
            if (inOneUpdate) {
                m_monitor->DelMonitorReleasedHandle(*handle, c.released, IfUnknown::kWarn);
            } else {
                // The resources have to go first: after the removal there would be no record left
                // to take them from, and a handle that gave everything back would be marked as
                // leaked.
                m_monitor->DelMonitorResources(*handle, c.released);
                m_monitor->DelMonitorCameraHandle(*handle);
            }
            // Filled in before AbandonHeldResources touches the handle, so that only the monitor's
            // calls count. The total is before minus after, that is, the bytes the end took off
            // it.
            Outcome outcome{WarningMethods(), m_peer.LiveRecord(*handle).has_value(),
                            m_peer.LeakedRecords().size() - leakedBefore,
                            totalBefore - m_peer.TotalAllocSize()};
            AbandonHeldResources(*handle);
            return outcome;
        };
        const Outcome byParts = end(false);
        const Outcome inOne = end(true);

        EXPECT_EQ(inOne.warnings, byParts.warnings) << m_log.Dump();
        EXPECT_FALSE(inOne.live);
        EXPECT_EQ(inOne.leaked, c.leaked ? 1U : 0U);
        EXPECT_EQ(inOne.leaked, byParts.leaked);
        EXPECT_EQ(inOne.total, byParts.total);
        // A leaked buffer stays in the total, even where its descriptor was given back and only
        // the CPU mapping is held, so its end takes off 0. The stranger was never counted and
        // takes off 0 as well.
        EXPECT_EQ(inOne.total, c.registered && !c.leaked ? 4096U : 0U);
    }
}

}  // namespace
}  // namespace monitortest
