// Fault injection of the reference device: failures, empty answers and held requests per request
// type.

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "DeviceFixture.h"

namespace refdevicetest {
namespace {

using refdevice::FaultKind;
using refdevice::FaultPlan;
using refdevice::kForever;

// Plans faults for one request type at a time and checks both the answer and what the device holds
// afterwards. Fail and EmptyOutput build the plans, InjectFault arms them, and the next matching
// requests through the fixture run into them. A plan can skip requests, hit several, name one
// device type or hold a request until it is let go. The tests depend on a plan wearing off, since
// the same release is often sent again and must then work. What a plan has not used up must be
// cleared before normal requests follow.
FaultPlan Fail(uint32_t times, uint32_t skip = 0, int32_t status = -ENOSPC) {
    FaultPlan plan;
    plan.kind = FaultKind::kFail;
    plan.times = times;
    plan.skip = skip;
    plan.status = status;
    return plan;
}

// Sets only the kind and leaves the rest to FaultPlan's defaults. The tests below count on such a
// plan hitting a single request.
FaultPlan EmptyOutput() {
    FaultPlan plan;
    plan.kind = FaultKind::kEmptyOutput;
    return plan;
}

TEST_F(RefDeviceTest, FailurePlansHitTheRequestsTheyName) {
    struct Case {
        const char* name;
        FaultPlan plan;
        // Its length is also the number of allocations made: four in each case, enough to see the
        // plan end.
        std::vector<bool> fails;  // per allocation, in order
    };
    // Fail(1, 1) skips one request and then fails one, so the allocations go served, failed,
    // served, served. Fail(0) arms nothing.
    const Case cases[] = {
        {"once", Fail(1), {true, false, false, false}},
        {"three times", Fail(3), {true, true, true, false}},
        {"from now on", Fail(kForever), {true, true, true, true}},
        {"once after one served", Fail(1, 1), {false, true, false, false}},
        {"removed by times 0", Fail(0), {false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control->InjectFault(ION_REQ_ALLOC, c.plan);
        for (size_t i = 0; i < c.fails.size(); ++i) {
            SCOPED_TRACE(i);
            int32_t fd = -1;
            int32_t status = Alloc(PageSize(), kUsageCpu, &fd);
            if (c.fails[i]) {
                EXPECT_EQ(status, -ENOSPC);
                EXPECT_EQ(fd, -1);
                // Earlier successful allocations of the case were freed at once, so a count of
                // zero shows that the failed one kept no buffer.
                EXPECT_EQ(control->GetOutstanding().buffers, 0u);
            } else {
                ASSERT_EQ(status, 0);
                EXPECT_EQ(Free(fd), 0);
            }
        }
        // Needed above all for the kForever case, whose plan would otherwise go on into the
        // allocation after the loop.
        control->ClearFaults();
    }
    int32_t fd = -1;
    EXPECT_EQ(Alloc(PageSize(), kUsageCpu, &fd), 0) << "ClearFaults ends a plan from now on";
    EXPECT_EQ(Free(fd), 0);
}

TEST_F(RefDeviceTest, APlanHitsOnlyItsOwnRequestType) {
    // The plan lasts forever, yet the allocation, the mapping and both releases must succeed while
    // it is armed.
    control->InjectFault(ION_REQ_PHY_ADDR, Fail(kForever));
    int32_t fd = -1;
    ASSERT_EQ(Alloc(PageSize(), kUsageCpu, &fd), 0);
    uint64_t apva = 0;
    uint64_t phyAddr = 0;
    ASSERT_EQ(MapCpu(fd, PageSize(), &apva), 0);
    EXPECT_EQ(PhysicalAddress(fd, &phyAddr), -ENOSPC);
    EXPECT_EQ(phyAddr, 0u);
    EXPECT_EQ(UnmapCpu(fd, PageSize(), apva), 0);
    EXPECT_EQ(Free(fd), 0);
}

// A failed release must change nothing: the device still counts the resource, the kernel still
// shows it, and the same call works once the plan is used up. A caller may therefore retry with
// the same values.
TEST_F(RefDeviceTest, AFailedReleaseKeepsTheResourceUntilItIsRetried) {
    const uint64_t size = PageSize();
    int32_t fd = -1;
    ASSERT_EQ(Alloc(size, kUsageCpu, &fd), 0);
    uint64_t apva = 0;
    ASSERT_EQ(MapCpu(fd, size, &apva), 0);
    control->InjectFault(ION_REQ_UNMAP_APVA, Fail(1, 0, -EIO));
    control->InjectFault(ION_REQ_FREE, Fail(1, 0, -EIO));
    EXPECT_EQ(UnmapCpu(fd, size, apva), -EIO);
    EXPECT_EQ(control->GetOutstanding().cpuMappings, 1u);
    // Asks the kernel and not the device, so a mapping removed in spite of the error would show
    // here.
    EXPECT_EQ(DeviceMemoryMappingCount(), 1);
    EXPECT_EQ(UnmapCpu(fd, size, apva), 0);
    EXPECT_EQ(Free(fd), -EIO);
    // The descriptor must survive the failed free, as the retry below names the buffer by it.
    EXPECT_TRUE(IsOpen(fd));
    EXPECT_EQ(Free(fd), 0);
}

TEST_F(RefDeviceTest, ADeviceTypePlanHitsOnlyThatType) {
    int32_t fd = -1;
    ASSERT_EQ(Alloc(PageSize(), kUsageCpu, &fd), 0);
    const uint32_t types[] = {256, 260, 262};
    uint64_t iova[3] = {};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(MapDevice(fd, types[i], &iova[i]), 0);
    }
    FaultPlan plan = Fail(1, 0, -EFAULT);
    // Narrows the plan to one device type. The unmap for 256 comes first and must not use up the
    // plan's single hit.
    plan.devType = 260;
    control->InjectFault(ION_REQ_UNMAP_IOVA, plan);

    EXPECT_EQ(UnmapDevice(fd, 256, iova[0]), 0);
    EXPECT_EQ(UnmapDevice(fd, 260, iova[1]), -EFAULT);
    EXPECT_EQ(UnmapDevice(fd, 262, iova[2]), 0);
    Outstanding left = control->GetOutstanding();
    // Types 256 and 262 are gone, and the one mapping left is the one whose unmap failed.
    EXPECT_EQ(left.DeviceMappingsTotal(), 1u);
    EXPECT_EQ(left.deviceMappings[DevIndex(260)], 1u);
    EXPECT_EQ(UnmapDevice(fd, 260, iova[1]), 0) << "the plan hit once";
    EXPECT_EQ(Free(fd), 0);
}

// Success with empty outputs: the answer is 0, the outputs are the empty values, and the device
// obtained nothing for the request.
TEST_F(RefDeviceTest, EmptyOutputAnswersSuccessWithNothingBehindIt) {
    const uint64_t size = PageSize();
    int32_t fd = -1;
    int32_t secureFd = -1;
    ASSERT_EQ(Alloc(size, kUsageCpu, &fd), 0);
    ASSERT_EQ(Alloc(size, kUsageProtected, &secureFd), 0);
    native_handle* handle = control->CreateNativeHandle(fd, 64);
    ASSERT_NE(handle, nullptr);
    // Taken after the buffers and the handle exist. Since an empty answer obtains and releases
    // nothing, the state after each case must equal this one.
    const Outstanding before = control->GetOutstanding();

    struct Case {
        const char* name;
        uint32_t type;
        // The checks capture the test's locals by reference, so they may run only while this test
        // does.
        std::function<void()> check;
    };
    const Case cases[] = {
        {"allocation", ION_REQ_ALLOC,
         [&] {
             auto request = std::make_shared<IonReqAlloc>();
             request->size = size;
             EXPECT_EQ(Send(request), 0);
             EXPECT_EQ(request->fd, -1);
         }},
        {"CPU mapping", ION_REQ_MAP_APVA,
         [&] {
             // Starts at 1 so that the expected 0 cannot be left over from the initial value.
             uint64_t apva = 1;
             EXPECT_EQ(MapCpu(fd, size, &apva), 0);
             EXPECT_EQ(apva, 0u);
         }},
        {"device mapping", ION_REQ_MAP_IOVA,
         [&] {
             // Built by hand because MapDevice cannot preset the output fields. The device has to
             // clear the old address and length, not merely leave them alone.
             auto request = std::make_shared<IonReqMapIova>();
             request->fd = fd;
             request->devType = 256;
             request->iova = 0x123000;  // the address the caller already knew
             request->iovaSize = size;
             EXPECT_EQ(Send(request), 0);
             EXPECT_EQ(request->iova, 0u);
             EXPECT_EQ(request->iovaSize, 0u);
         }},
        {"secure memory", ION_REQ_SET_SEC_MEM,
         [&] {
             uint64_t iova = 1;
             EXPECT_EQ(SetSecure(secureFd, size, &iova), 0);
             EXPECT_EQ(iova, 0u);
         }},
        {"physical address", ION_REQ_PHY_ADDR,
         [&] {
             uint64_t phyAddr = 1;
             EXPECT_EQ(PhysicalAddress(fd, &phyAddr), 0);
             EXPECT_EQ(phyAddr, 0u);
         }},
        {"import", ION_REQ_IMPORT,
         [&] {
             int32_t status = -1;
             auto imported = Import(handle, &status);
             EXPECT_EQ(status, 0);
             EXPECT_EQ(imported->importId, -1);
             EXPECT_EQ(imported->fd, -1);
             EXPECT_EQ(imported->apva, 0u);
             EXPECT_EQ(imported->iova, 0u);
             EXPECT_EQ(imported->size, 0u);
         }},
        {"free, which then does not free", ION_REQ_FREE,
         [&] {
             EXPECT_EQ(Free(fd), 0);
             // The answer says success but the buffer lives on, which is why the Free after the
             // loop is still needed and still valid.
             EXPECT_TRUE(IsOpen(fd));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control->InjectFault(c.type, EmptyOutput());
        c.check();
        // Compares the descriptions as text, so a failure prints both states and shows which count
        // moved.
        EXPECT_EQ(Describe(control->GetOutstanding()), Describe(before));
    }
    control->DeleteNativeHandle(handle);
    EXPECT_EQ(Free(fd), 0);
    EXPECT_EQ(Free(secureFd), 0);
}

// A held request waits inside the device without blocking anyone: other requests, of its own
// type too, are served meanwhile, and once let go it is answered as its plan's kind says.
TEST_F(RefDeviceTest, AHeldRequestBlocksNoOtherRequestAndGoesOnWhenLetGo) {
    const uint64_t size = PageSize();
    int32_t fd = -1;
    ASSERT_EQ(Alloc(size, kUsageCpu, &fd), 0);
    uint64_t phyAddr = 0;
    // Asked before any plan is armed. This real address is what a held request must still answer
    // once it is served.
    ASSERT_EQ(PhysicalAddress(fd, &phyAddr), 0);
    ASSERT_NE(phyAddr, 0u);

    // How the held request is let go, and the answer expected from it afterwards.
    struct Case {
        const char* name;
        FaultKind kind;
        std::function<void()> letGo;
        int32_t status;
        uint64_t phyAddr;
    };
    const Case cases[] = {
        {"served once released", FaultKind::kServe, [&] { control->ReleaseHeld(); }, 0, phyAddr},
        {"failed once released", FaultKind::kFail, [&] { control->ReleaseHeld(); }, -ETIMEDOUT, 0},
        {"served once the faults are cleared", FaultKind::kServe, [&] { control->ClearFaults(); },
         0, phyAddr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultPlan plan;
        plan.kind = c.kind;
        // Set in each case but answered only by the kFail kind. The two kServe cases expect 0.
        plan.status = -ETIMEDOUT;
        plan.hold = true;
        control->InjectFault(ION_REQ_PHY_ADDR, plan);
        // The launch policy matters: a deferred task would not start before get(), and no request
        // would ever reach the device to be held.
        auto held = std::async(std::launch::async, [&] {
            uint64_t answer = 0;
            int32_t status = PhysicalAddress(fd, &answer);
            return std::make_pair(status, answer);
        });
        // Waits up to 30 seconds for one held request. Without this the checks below could run
        // before the request arrives, and the main thread's own query would be the one held.
        const bool arrived = control->WaitForHeld(1, 30 * 1000);
        if (!arrived) {
            control->ReleaseHeld();  // lets the future's destructor return
        }
        ASSERT_TRUE(arrived) << "the request never reached the gate";

        uint64_t apva = 0;
        uint64_t other = 0;
        EXPECT_EQ(MapCpu(fd, size, &apva), 0);
        EXPECT_EQ(UnmapCpu(fd, size, apva), 0);
        // Same request type as the held one. The plan is already used by that request, so this one
        // passes straight through.
        EXPECT_EQ(PhysicalAddress(fd, &other), 0) << "the plan hit only the held request";
        EXPECT_EQ(other, phyAddr);
        EXPECT_EQ(control->HeldCount(), 1u);
        // A zero wait only polls: timeout means that the other thread is still inside its request.
        EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "a held request is not answered";

        c.letGo();
        // Blocks until the request has returned, so the held count read afterwards must be back to
        // zero.
        auto answer = held.get();
        EXPECT_EQ(answer.first, c.status);
        EXPECT_EQ(answer.second, c.phyAddr);
        EXPECT_EQ(control->HeldCount(), 0u);
    }
    EXPECT_EQ(Free(fd), 0);
}

TEST_F(RefDeviceTest, RequestCountsIncludeRefusedAndFailedRequests) {
    // Only differences from these starting values are checked, so requests counted earlier do not
    // matter.
    const uint64_t allocs = control->RequestCount(ION_REQ_ALLOC);
    const uint64_t frees = control->RequestCount(ION_REQ_FREE);
    int32_t fd = -1;
    ASSERT_EQ(Alloc(PageSize(), kUsageCpu, &fd), 0);
    int32_t none = -1;
    // A size of zero is refused by the device itself, without any plan.
    EXPECT_NE(Alloc(0, kUsageCpu, &none), 0);
    control->InjectFault(ION_REQ_ALLOC, Fail(1));
    EXPECT_NE(Alloc(PageSize(), kUsageCpu, &none), 0);
    // One served, one refused and one failed by the plan make three.
    EXPECT_EQ(control->RequestCount(ION_REQ_ALLOC) - allocs, 3u);
    EXPECT_EQ(control->RequestCount(ION_REQ_FREE), frees);
    EXPECT_EQ(Free(fd), 0);
    EXPECT_EQ(control->RequestCount(ION_REQ_FREE) - frees, 1u);
    // A number that is no request type has a count of zero and is not an error.
    EXPECT_EQ(control->RequestCount(99), 0u);
}

}  // namespace
}  // namespace refdevicetest
