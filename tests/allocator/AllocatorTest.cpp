// The allocator against the recording device: what each method sends, in which order, what it
// records in the handle, and that nothing stays with the device when a step fails.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CameraBufferAllocator.h"
#include "CameraBufferFormats.h"
#include "CameraBufferLoader.h"
#include "CameraBufferTypes.h"
#include "CameraHandleMonitor.h"
#include "LogCapture.h"
#include "LogText.h"
#include "RecordingDevice.h"

namespace {

using namespace PelkCamera;
using testsupport::LowAddrText;
using testsupport::NativeBufferDesc;
using testsupport::Outstanding;
using testsupport::Query;
using testsupport::RecordingDevice;
using testsupport::SentRequest;

constexpr const char* kRequestor = "alloc-test";
// The log checks filter by this tag, so it has to be the one the allocator logs with; with another
// tag the expected counts of 1 would come out as 0.
constexpr const char* kTag = "CameraBufferAllocator";
constexpr uint32_t kFormatRgba = CAMERA_FORMAT_PIXEL32_A;
// Has to stay a value the allocator knows no layout for: the refusal is expected before a size
// exists or a request is sent.
constexpr uint32_t kFormatUnknown = 0x999;
// The expected log texts spell this value out as usage(0x3), so a change here has to be made in
// those strings too.
constexpr uint64_t kUsage = 0x3;
// One microsecond past the limit is the smallest excess the fake clock can show, so a step slowed
// by it lies just beyond the boundary.
constexpr uint32_t kOverLimitUs = CameraHandleMonitor::TIMEOUT_LIMIT_US + 1;

// The recorder is one object for the whole process. Scripted answers, history and outstanding
// resources therefore outlive a test unless Reset is called, which is why the fixture does so at
// both ends.
RecordingDevice& Recorder() {
    return RecordingDevice::Instance();
}

// Narrows the shared helper to the allocator's tag, so an equal text logged under another tag does
// not count.
size_t CountLines(const testsupport::LogCapture& log, int prio, const std::string& method,
                  const std::string& text) {
    return testsupport::CountLines(log, prio, method, text, kTag);
}

// Drives the real allocator over the recording device with a clock the test moves by hand. A test
// scripts the recorder, calls the allocator, then compares three views: the requests sent, the
// handle's fields and what the device still counts as outstanding.
class AllocatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder().Reset();
        // Time stands still unless a hook moves m_nowUs, so a slow machine cannot make a step time
        // out. The lambda captures the fixture, hence TearDown has to take the clock away before
        // the fixture is destroyed.
        CameraBufferAllocator::SetClockForTesting([this] {
            return std::chrono::system_clock::time_point(std::chrono::microseconds(m_nowUs.load()));
        });
        m_allocator = CameraBufferAllocator::Instance();
        ASSERT_TRUE(m_allocator);
        // Guards every test here against talking to another device than the recorder.
        auto loader = CameraBufferLoader::Instance();
        ASSERT_TRUE(loader);
        ASSERT_EQ(Recorder().Device(), loader->GetCameraIonDevice());
        m_monitor = CameraHandleMonitor::Instance();
    }

    void TearDown() override {
        // The handles go first, while the recorder still knows the memory and mappings that their
        // destruction gives back. Resetting it earlier would make those releases name resources it
        // no longer has on its books.
        m_handles.clear();
        CameraBufferAllocator::SetClockForTesting(nullptr);
        Recorder().Reset();
    }

    // A registered handle as the creation paths leave it before the allocator runs.
    CameraHandle& NewHandle(uint64_t usage = kUsage, uint32_t format = kFormatRgba) {
        auto handle = CameraHandle::CreateCameraHandle(kRequestor);
        // 64 x 16 pixels of four bytes make 4096 bytes, the size(4096) that expected log lines
        // spell out. Other dimensions would need other texts.
        handle->m_width = 64;
        handle->m_height = 16;
        handle->m_format = format;
        handle->m_usage = usage;
        handle->m_flags = HANDLE_FLAG_CREATED;
        m_monitor->AddMonitorCameraHandle(*handle, nullptr);
        // The vector shares ownership, which keeps the returned reference valid until DropHandles
        // or TearDown. Adding more handles moves the pointers, not the handles they point to.
        m_handles.push_back(handle);
        return *handle;
    }

    // A handle with memory and CPU mapping; the device history starts after it.
    CameraHandle& AllocatedHandle(uint64_t usage = kUsage) {
        CameraHandle& handle = NewHandle(usage);
        // A fatal ASSERT needs a function that returns void, so a failed allocation is reported
        // here without stopping the test.
        EXPECT_EQ(CAMERA_BUFFER_OK, m_allocator->AllocMem(handle));
        // Forgets the requests only. Answers scripted beforehand stay in force and the memory
        // stays outstanding, which tests rely on when they script a query first and count {1, 1,
        // 0, 0} later.
        Recorder().ClearHistory();
        return handle;
    }

    // Destroys every handle the test made, which releases what they hold.
    void DropHandles() { m_handles.clear(); }

    // The last request was a free of `fd` that the device refused because mappings remain; the
    // handle keeps the descriptor and says why.
    void ExpectFreeRefusedAsBusy(const CameraHandle& handle, int fd) {
        const std::vector<SentRequest> requests = Recorder().Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(ION_REQ_FREE, requests.back().type);
        EXPECT_EQ(RecordingDevice::kBusy, requests.back().status);
        // The CPU and device mapping bits are gone even though a device mapping is what makes the
        // free fail. The descriptor bit has to stay, because it is what lets a later release try
        // the free again.
        EXPECT_EQ(HANDLE_FLAG_CREATED | HANDLE_FLAG_ALLOC_FD, handle.m_flags);
        EXPECT_EQ(fd, handle.m_sharedFd);
        EXPECT_EQ(1U, CountLines(m_log, ANDROID_LOG_ERROR, "ReleaseFd",
                                 "[CBA]Fail to release fd, fd(" + std::to_string(fd) +
                                     "), requestor(alloc-test)"))
            << m_log.Dump();
    }

    // Advances the fake clock past the time limit while the device serves `type`.
    void SlowDownRequest(uint32_t type) {
        // The hook moves the clock and leaves the request alone, so the device still answers
        // success. The allocator has to find the overrun by its own timing and then undo something
        // that really was made.
        Recorder().SetSendHook([this, type](const IonRequest& request) {
            if (request.type == type) {
                m_nowUs += kOverLimitUs;
            }
        });
    }

    // Atomic because the allocator may read the clock on several threads at once, as the
    // concurrent test makes it do.
    std::atomic<int64_t> m_nowUs{1000000};
    std::shared_ptr<CameraBufferAllocator> m_allocator;
    std::shared_ptr<CameraHandleMonitor> m_monitor;
    // Owns the handles of the running test; destroying one makes it release what it still holds
    // through the allocator.
    std::vector<std::shared_ptr<CameraHandle>> m_handles;
    // Lines pile up over a whole test, so tests that loop over cases clear the capture before they
    // count a case's lines.
    testsupport::LogCapture m_log;
};

TEST_F(AllocatorTest, InstanceIsOneAllocatorOverTheLoadedDevice) {
    // SetUp already holds a reference, so this shows that a second caller gets the same object
    // while the first one is still in use.
    EXPECT_EQ(m_allocator, CameraBufferAllocator::Instance());
}

TEST_F(AllocatorTest, AllocMemAllocatesThenMapsIntoTheCpu) {
    CameraHandle& handle = NewHandle();
    ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->AllocMem(handle));

    const auto requests = Recorder().Requests();
    // The order is a dependency, not a habit: the mapping request names the descriptor that the
    // allocation answered.
    ASSERT_EQ((std::vector<uint32_t>{ION_REQ_ALLOC, ION_REQ_MAP_APVA}), Recorder().Types());
    const auto* alloc = requests[0].As<IonReqAlloc>();
    ASSERT_NE(nullptr, alloc);
    // As shows the record as it was sent, AnsweredAs as the device filled it in. The descriptor
    // goes out as -1 and comes back in the same field, so the two views have to be kept apart.
    EXPECT_EQ(-1, alloc->fd);
    EXPECT_EQ(64U, alloc->width);
    EXPECT_EQ(16U, alloc->height);
    EXPECT_EQ(kFormatRgba, alloc->format);
    EXPECT_GT(handle.m_size, 0U);
    EXPECT_EQ(handle.m_size, alloc->size);
    EXPECT_EQ(kUsage, alloc->usage);
    // The device is told which handle the memory is for, by address; here that is the test's own
    // handle object and not a copy of it.
    EXPECT_EQ(&handle, alloc->handle);
    EXPECT_EQ(kRequestor, alloc->requestor);
    const int fd = requests[0].AnsweredAs<IonReqAlloc>()->fd;
    EXPECT_GE(fd, 0);

    const auto* map = requests[1].As<IonReqMapApva>();
    ASSERT_NE(nullptr, map);
    EXPECT_EQ(fd, map->fd);
    EXPECT_EQ(handle.m_size, map->size);
    EXPECT_EQ(0U, map->apva);
    EXPECT_EQ(kUsage, map->usage);
    EXPECT_EQ(kRequestor, map->requestor);

    EXPECT_EQ(fd, handle.m_sharedFd);
    EXPECT_EQ(requests[1].AnsweredAs<IonReqMapApva>()->apva, handle.m_apva);
    // Each successful step adds its own bit, and the release later goes by these bits. A step
    // whose bit were missing would leave its resource with the device.
    EXPECT_EQ(HANDLE_FLAG_CREATED | HANDLE_FLAG_ALLOC_FD | HANDLE_FLAG_APVA, handle.m_flags);
    // The library keeps no reference to a record once it has read the results.
    EXPECT_TRUE(requests[0].record.expired());
    EXPECT_TRUE(requests[1].record.expired());

    // The CPU address reaches the memory behind the descriptor.
    ASSERT_NE(0U, handle.m_apva);
    // Writing through the mapping and reading through the descriptor proves that both reach the
    // same memory. The bytes read are the last 16, from offset 4096 - 16 = 4080, so a mapping
    // shorter than the recorded size would show.
    memset(reinterpret_cast<void*>(handle.m_apva), 0x5A, handle.m_size);
    unsigned char tail[16] = {};
    ASSERT_EQ(static_cast<ssize_t>(sizeof(tail)),
              pread(fd, tail, sizeof(tail), static_cast<off_t>(handle.m_size - sizeof(tail))));
    EXPECT_TRUE(
        std::all_of(std::begin(tail), std::end(tail), [](unsigned char b) { return b == 0x5A; }));
    // The four counts are allocated memory, CPU mappings, device mappings and imports. Secure
    // memory is counted with the device mappings.
    EXPECT_EQ((Outstanding{1, 1, 0, 0}), Recorder().CountOutstanding());
}

TEST_F(AllocatorTest, UnsupportedFormatReachesNoDevice) {
    CameraHandle& handle = NewHandle(kUsage, kFormatUnknown);
    EXPECT_EQ(CAMERA_BUFFER_E_INVALID, m_allocator->AllocMem(handle));
    EXPECT_TRUE(Recorder().Requests().empty());
    // 0 is the value of a handle that never had a descriptor, while a freed one leaves -1. The
    // tests use the difference to tell "never stored" from "given back".
    EXPECT_EQ(0, handle.m_sharedFd);
    EXPECT_EQ(HANDLE_FLAG_CREATED, handle.m_flags);
}

TEST_F(AllocatorTest, RefusedAllocationPassesTheDeviceStatusThrough) {
    constexpr int32_t kDeviceStatus = -12;
    Recorder().FailRequests(ION_REQ_ALLOC, kDeviceStatus);
    CameraHandle& handle = NewHandle();
    // The allocation's own status reaches the caller unchanged, here -12. A CPU mapping that fails
    // inside the same method is reported as CAMERA_BUFFER_E_PLATFORM instead, whatever the device
    // said.
    EXPECT_EQ(kDeviceStatus, m_allocator->AllocMem(handle));
    EXPECT_EQ((std::vector<uint32_t>{ION_REQ_ALLOC}), Recorder().Types());
    EXPECT_EQ(0, handle.m_sharedFd);
    EXPECT_EQ(HANDLE_FLAG_CREATED, handle.m_flags);
    EXPECT_TRUE(Recorder().CountOutstanding().None());
}

TEST_F(AllocatorTest, FailedCpuMappingGivesTheMemoryBack) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::vector<uint32_t> types;
        size_t refusalLines;
    };
    // The two cases fail on either side of the mapping request. A refused usage is stopped by the
    // query, so no mapping is sent and a line is logged; a device failure comes after the request.
    // Both have to free the allocation that went before.
    const Case cases[] = {
        {"usage refused",
         [] { Recorder().SetQueryAnswer(Query::CanMapApva, false); },
         {ION_REQ_ALLOC, ION_REQ_FREE},
         1},
        {"device failed",
         [] { Recorder().FailRequests(ION_REQ_MAP_APVA, -5); },
         {ION_REQ_ALLOC, ION_REQ_MAP_APVA, ION_REQ_FREE},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Dropping the recorder's books here is possible because the handle of the case before
        // gave everything back: its flags are down to HANDLE_FLAG_CREATED, so its later
        // destruction has nothing to release.
        Recorder().Reset();
        m_log.Clear();
        c.setUp();
        CameraHandle& handle = NewHandle();

        EXPECT_EQ(CAMERA_BUFFER_E_PLATFORM, m_allocator->AllocMem(handle));

        ASSERT_EQ(c.types, Recorder().Types());
        const auto requests = Recorder().Requests();
        const auto* free = requests.back().As<IonReqFree>();
        ASSERT_NE(nullptr, free);
        // The free has to name the descriptor the allocation answered. By then the handle shows
        // -1, so the answer record is the place left to read it from.
        EXPECT_EQ(requests.front().AnsweredAs<IonReqAlloc>()->fd, free->fd);
        EXPECT_EQ(1U, free->isAllocFd);
        EXPECT_EQ(kUsage, free->usage);
        EXPECT_EQ(-1, handle.m_sharedFd);
        EXPECT_EQ(0U, handle.m_apva);
        EXPECT_EQ(HANDLE_FLAG_CREATED, handle.m_flags);
        EXPECT_TRUE(Recorder().CountOutstanding().None()) << Recorder().CountOutstanding();
        EXPECT_EQ(c.refusalLines, CountLines(m_log, ANDROID_LOG_ERROR, "RequestApva",
                                             "[CBA]No authority for this usage(0x3) to get apva!"))
            << m_log.Dump();
    }
}

// A success without its output made nothing: an allocation answered with no descriptor, or a
// CPU mapping answered with address 0, fails the allocation. What the device did make goes back,
// nothing is sent for what it did not (no free of fd -1), and the registry keeps no record of a
// leak once the handle is gone.
TEST_F(AllocatorTest, AllocationStepsAnsweredEmptyFailAndLeaveNothing) {
    struct Case {
        const char* name;
        uint32_t emptyType;
        std::vector<uint32_t> types;
        // 0 when no descriptor was ever stored, -1 when one was stored and then freed.
        int32_t fdAfter;
        const char* method;
        // The text may hold the placeholder FD where the descriptor belongs, since its number is
        // not known until the case has run.
        const char* line;
    };
    const Case cases[] = {
        {"allocation without descriptor",
         ION_REQ_ALLOC,
         {ION_REQ_ALLOC},
         0,
         "AllocMem",
         "[CBA]allocation answered without fd! size(4096), usage(0x3), requestor(alloc-test)"},
        {"cpu mapping without address",
         ION_REQ_MAP_APVA,
         {ION_REQ_ALLOC, ION_REQ_MAP_APVA, ION_REQ_FREE},
         -1,
         "RequestApva",
         "[CBA]cpu mapping answered without address! fd(FD), size(4096), requestor(alloc-test)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder().Reset();
        m_log.Clear();
        // Makes the device answer success and leave the output out. The status alone then looks
        // fine, so the allocator has to look at the descriptor or the address itself.
        Recorder().AnswerEmpty(c.emptyType);
        CameraHandle& handle = NewHandle();

        EXPECT_EQ(CAMERA_BUFFER_E_PLATFORM, m_allocator->AllocMem(handle));

        EXPECT_EQ(c.types, Recorder().Types());
        EXPECT_EQ(c.fdAfter, handle.m_sharedFd);
        EXPECT_EQ(0U, handle.m_apva);
        EXPECT_EQ(HANDLE_FLAG_CREATED, handle.m_flags);
        EXPECT_TRUE(Recorder().CountOutstanding().None()) << Recorder().CountOutstanding();
        std::string line = c.line;
        const auto allocs = Recorder().RequestsOfType(ION_REQ_ALLOC);
        ASSERT_EQ(1U, allocs.size());
        // The search is case sensitive: the first case's "without fd!" does not match and its line
        // stays as it is. In the second, "fd(FD)" becomes, for descriptor 7, "fd(7)".
        const size_t fdAt = line.find("FD");
        if (fdAt != std::string::npos) {
            line.replace(fdAt, 2, std::to_string(allocs[0].AnsweredAs<IonReqAlloc>()->fd));
        }
        EXPECT_EQ(1U, CountLines(m_log, ANDROID_LOG_ERROR, c.method, line)) << m_log.Dump();

        DropHandles();
        // The same list as before the handle was dropped: its destruction sent nothing more, so no
        // resource was released twice and no descriptor of -1 was freed.
        EXPECT_EQ(c.types, Recorder().Types());
        EXPECT_EQ(0U, m_log.Count("memLeak error")) << m_log.Dump();
        std::list<CameraMemoryItemInfo> records;
        m_monitor->GetHandleInfo(records);
        EXPECT_TRUE(records.empty());
    }
}

// A step that exceeds the time limit leaves nothing in the handle and nothing with the device.
TEST_F(AllocatorTest, StepOverTheTimeLimitGivesBackWhatItProduced) {
    struct Case {
        const char* name;
        uint32_t slowType;
        std::vector<uint32_t> types;
        uint32_t flagsAfter;
        int32_t fdAfter;
    };
    // The undo runs backwards. A slow allocation is freed at once and never reaches the handle,
    // which keeps 0. A slow mapping is unmapped before the descriptor is freed, because the device
    // refuses a free while a mapping remains; the handle had stored the descriptor by then, so it
    // ends at -1.
    const Case cases[] = {
        {"allocation", ION_REQ_ALLOC, {ION_REQ_ALLOC, ION_REQ_FREE}, HANDLE_FLAG_CREATED, 0},
        {"cpu mapping",
         ION_REQ_MAP_APVA,
         {ION_REQ_ALLOC, ION_REQ_MAP_APVA, ION_REQ_UNMAP_APVA, ION_REQ_FREE},
         HANDLE_FLAG_CREATED,
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder().Reset();
        SlowDownRequest(c.slowType);
        CameraHandle& handle = NewHandle();

        EXPECT_EQ(CAMERA_BUFFER_E_TIMEOUT, m_allocator->AllocMem(handle));

        ASSERT_EQ(c.types, Recorder().Types());
        EXPECT_EQ(c.flagsAfter, handle.m_flags);
        EXPECT_EQ(c.fdAfter, handle.m_sharedFd);
        EXPECT_EQ(0U, handle.m_apva);
        const auto requests = Recorder().Requests();
        const int fd = requests[0].AnsweredAs<IonReqAlloc>()->fd;
        const auto* free = requests.back().As<IonReqFree>();
        ASSERT_NE(nullptr, free);
        EXPECT_EQ(fd, free->fd);
        // Says that the descriptor came from an allocation. One that was handed in from outside is
        // freed with 0.
        EXPECT_EQ(1U, free->isAllocFd);
        if (c.slowType == ION_REQ_MAP_APVA) {
            // Index 2 is the unmap in the order alloc, map, unmap, free. It has to carry the
            // address from the device's answer, since the handle shows 0 by now.
            const auto* unmap = requests[2].As<IonReqUnMapApva>();
            ASSERT_NE(nullptr, unmap);
            EXPECT_EQ(fd, unmap->fd);
            EXPECT_EQ(requests[1].AnsweredAs<IonReqMapApva>()->apva, unmap->apva);
            EXPECT_EQ(handle.m_size, unmap->size);
        }
        EXPECT_TRUE(Recorder().CountOutstanding().None()) << Recorder().CountOutstanding();
    }
}

TEST_F(AllocatorTest, DeviceMappingOverTheTimeLimitIsUnmappedAgain) {
    CameraHandle& handle = AllocatedHandle();
    // Installed after the allocation, so the memory and the CPU mapping are in place and the
    // device mapping alone overruns.
    SlowDownRequest(ION_REQ_MAP_IOVA);

    // The failure shows only as a missing address.
    EXPECT_EQ(CAMERA_BUFFER_OK, m_allocator->RequestIova(handle, 257, 8192));

    ASSERT_EQ((std::vector<uint32_t>{ION_REQ_MAP_IOVA, ION_REQ_UNMAP_IOVA}), Recorder().Types());
    const auto requests = Recorder().Requests();
    const auto* unmap = requests[1].As<IonReqUnMapIova>();
    EXPECT_EQ(handle.m_sharedFd, unmap->fd);
    EXPECT_EQ(requests[0].AnsweredAs<IonReqMapIova>()->iova, unmap->iova);
    EXPECT_EQ(257U, unmap->devType);
    // The undo uses the length that was asked for. Type 257 is not the default type, and types
    // other than the default go back with their requested length.
    EXPECT_EQ(8192U, unmap->size);
    EXPECT_EQ(0U, handle.GetIovaMap().count(257));
    EXPECT_EQ(0U, handle.m_flags & HANDLE_FLAG_IOVA);
    // An abandoned mapping must not leave its length behind either, or the handle would describe a
    // mapping it does not have.
    EXPECT_EQ(0U, handle.m_extIovaSize);
    EXPECT_EQ((Outstanding{1, 1, 0, 0}), Recorder().CountOutstanding());
}

TEST_F(AllocatorTest, SlowRepeatMappingGivesBackOnlyItsOwnReference) {
    CameraHandle& handle = AllocatedHandle();
    ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->RequestIova(handle, DEV_TYPE_DEFAULT, 0));
    // Kept for comparison: the device answers a repeated request for the same type with the same
    // address and counts one more reference on it.
    const uint64_t iova = handle.GetIovaMap().at(DEV_TYPE_DEFAULT);
    Recorder().ClearHistory();
    SlowDownRequest(ION_REQ_MAP_IOVA);

    // Succeeds on the device but too late. The address alone cannot tell the new reference from
    // the old one, so clearing the table entry for this address would lose a mapping that is still
    // in use.
    EXPECT_EQ(CAMERA_BUFFER_OK, m_allocator->RequestIova(handle, DEV_TYPE_DEFAULT, 0));

    ASSERT_EQ((std::vector<uint32_t>{ION_REQ_MAP_IOVA, ION_REQ_UNMAP_IOVA}), Recorder().Types());
    EXPECT_EQ(iova, Recorder().Requests()[1].As<IonReqUnMapIova>()->iova);
    // The mapping the handle held before stays, in the handle and with the device.
    EXPECT_EQ(iova, handle.GetIovaMap().at(DEV_TYPE_DEFAULT));
    EXPECT_EQ((Outstanding{1, 1, 1, 0}), Recorder().CountOutstanding());
    // With the late reference already returned, the handle's one release has to bring the count to
    // zero. If the overrun had left its reference behind, one would remain here.
    DropHandles();
    EXPECT_TRUE(Recorder().CountOutstanding().None()) << Recorder().CountOutstanding();
}

TEST_F(AllocatorTest, RequestIovaMapsDefaultTypeThenOthers) {
    CameraHandle& handle = AllocatedHandle();
    ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->RequestIova(handle, DEV_TYPE_DEFAULT, 4096));
    ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->RequestIova(handle, 260, 8192));

    const auto requests = Recorder().Requests();
    ASSERT_EQ((std::vector<uint32_t>{ION_REQ_MAP_IOVA, ION_REQ_MAP_IOVA}), Recorder().Types());
    const auto* first = requests[0].As<IonReqMapIova>();
    const auto* firstAnswer = requests[0].AnsweredAs<IonReqMapIova>();
    EXPECT_EQ(handle.m_sharedFd, first->fd);
    EXPECT_EQ(kUsage, first->usage);
    // No default address exists yet, so the first request goes out with address and size 0. The
    // second carries both, as the checks further down show.
    EXPECT_EQ(0U, first->iova);
    EXPECT_EQ(0U, first->iovaSize);
    EXPECT_EQ(DEV_TYPE_DEFAULT, first->devType);
    // The requested length travels in mapSize. The iovaSize field is for the default mapping's
    // size and is filled in by the device's answer.
    EXPECT_EQ(4096U, first->mapSize);

    // Later mappings carry the default device's address and size as the device reported them.
    const auto* second = requests[1].As<IonReqMapIova>();
    EXPECT_EQ(firstAnswer->iova, second->iova);
    EXPECT_EQ(firstAnswer->iovaSize, second->iovaSize);
    EXPECT_EQ(260U, second->devType);
    EXPECT_EQ(8192U, second->mapSize);

    const auto table = handle.GetIovaMap();
    EXPECT_EQ(firstAnswer->iova, table.at(DEV_TYPE_DEFAULT));
    EXPECT_EQ(requests[1].AnsweredAs<IonReqMapIova>()->iova, table.at(260));
    EXPECT_NE(table.at(DEV_TYPE_DEFAULT), table.at(260));
    // The two sizes have different sources: m_iovaSize is what the device reported, m_extIovaSize
    // the length the caller last asked for, here 8192.
    EXPECT_EQ(requests[1].AnsweredAs<IonReqMapIova>()->iovaSize, handle.m_iovaSize);
    EXPECT_EQ(8192U, handle.m_extIovaSize);
    EXPECT_NE(0U, handle.m_flags & HANDLE_FLAG_IOVA);
}

TEST_F(AllocatorTest, UsageWithoutDeviceAddressIsRefused) {
    // Both queries have to say no. With the first one alone refused the allocator would turn to
    // secure memory, which is the other way to a device address.
    Recorder().SetQueryAnswer(Query::CanMapIova, false);
    Recorder().SetQueryAnswer(Query::IsSecureMemUsage, false);
    CameraHandle& handle = AllocatedHandle();
    // Seeded with a nonzero size so that the clearing checked below can be seen; a fresh handle
    // would show 0 either way.
    handle.m_iovaSize = 4096;

    EXPECT_EQ(CAMERA_BUFFER_E_PLATFORM, m_allocator->RequestIova(handle, 258, 4096));

    EXPECT_TRUE(Recorder().Requests().empty());
    EXPECT_EQ(0U, handle.m_iovaSize);
    // A refused usage leaves an entry with address 0 for the type, whereas a mapping that fails on
    // the device leaves no entry at all. Code that reads the table has to cope with both.
    EXPECT_EQ(0U, handle.GetIovaMap().at(258));
    EXPECT_EQ(0U, handle.m_flags & HANDLE_FLAG_IOVA);
    EXPECT_EQ(1U, CountLines(m_log, ANDROID_LOG_WARN, "RequestIova",
                             "[CBA]not support map iova, fd=" + std::to_string(handle.m_sharedFd)))
        << m_log.Dump();
}

// A device address of 0 counts as a failure even when the device answered success.
TEST_F(AllocatorTest, FailedDeviceAddressLeavesNoMapping) {
    struct Case {
        const char* name;
        bool secure;
        // Gets the request type, so one table can script the ordinary mapping and the secure setup
        // in the same way.
        std::function<void(uint32_t type)> script;
    };
    const Case cases[] = {
        {"mapping failed", false, [](uint32_t type) { Recorder().FailRequests(type, -5); }},
        {"mapping answered 0", false, [](uint32_t type) { Recorder().AnswerEmpty(type); }},
        {"secure memory failed", true, [](uint32_t type) { Recorder().FailRequests(type, -5); }},
        {"secure memory answered 0", true, [](uint32_t type) { Recorder().AnswerEmpty(type); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder().Reset();
        // Refusing the ordinary mapping while granting secure memory sends RequestIova down the
        // secure path. Without both answers the scripted failure would sit on a request that is
        // never sent.
        if (c.secure) {
            Recorder().SetQueryAnswer(Query::CanMapIova, false);
            Recorder().SetQueryAnswer(Query::IsSecureMemUsage, true);
        }
        CameraHandle& handle = AllocatedHandle();
        c.script(c.secure ? ION_REQ_SET_SEC_MEM : ION_REQ_MAP_IOVA);

        // The call reports success although no address was gained. Callers have to look the
        // address up in the handle to learn whether the mapping exists.
        EXPECT_EQ(CAMERA_BUFFER_OK, m_allocator->RequestIova(handle, 257, 4096));

        const auto table = handle.GetIovaMap();
        EXPECT_EQ(0U, table.count(257));
        // Secure setup clears the default address before it asks the device.
        EXPECT_EQ(c.secure ? 1U : 0U, table.count(DEV_TYPE_DEFAULT));
        // The condition guards the lookup: in the ordinary cases there is no default entry, and
        // at() would throw for a missing key.
        EXPECT_EQ(0U, c.secure ? table.at(DEV_TYPE_DEFAULT) : 0U);
        EXPECT_EQ(0U, handle.m_flags & HANDLE_FLAG_IOVA);
        EXPECT_EQ(0U, handle.m_iovaSize);
        EXPECT_EQ(0U, Recorder().CountOutstanding().deviceMappings);
        // The handle still owns its memory and CPU mapping, so it has to go before the next round
        // resets the recorder.
        DropHandles();
    }
}

TEST_F(AllocatorTest, SecureUsageGetsOnlyTheDefaultAddress) {
    Recorder().SetQueryAnswer(Query::CanMapIova, false);
    Recorder().SetQueryAnswer(Query::IsSecureMemUsage, true);
    CameraHandle& handle = AllocatedHandle();
    handle.SetIova(0x1234000, DEV_TYPE_DEFAULT);  // stale: cleared before the request
    // Copied now because the handle is destroyed before the reset and free requests are compared
    // with them.
    const int fd = handle.m_sharedFd;
    const uint64_t size = handle.m_size;

    // Asks for type 260, yet the address lands under the default type and 260 gets no entry, as
    // the table checks below show.
    EXPECT_EQ(CAMERA_BUFFER_OK, m_allocator->RequestIova(handle, 260, 4096));

    const auto requests = Recorder().Requests();
    ASSERT_EQ((std::vector<uint32_t>{ION_REQ_SET_SEC_MEM}), Recorder().Types());
    const auto* secure = requests[0].As<IonReqSetSecMem>();
    EXPECT_EQ(fd, secure->fd);
    EXPECT_EQ(kUsage, secure->usage);
    EXPECT_EQ(handle.m_size, secure->size);
    EXPECT_EQ(0U, secure->iova);
    const uint64_t iova = requests[0].AnsweredAs<IonReqSetSecMem>()->iova;
    const auto table = handle.GetIovaMap();
    EXPECT_EQ(iova, table.at(DEV_TYPE_DEFAULT));
    EXPECT_EQ(0U, table.count(260));
    EXPECT_NE(0U, handle.m_flags & HANDLE_FLAG_IOVA);

    Recorder().ClearHistory();
    DropHandles();
    // The secure reset takes the place the device unmappings have in an ordinary release: after
    // the CPU unmapping and before the free, which the device would refuse while the secure setup
    // stands.
    ASSERT_EQ((std::vector<uint32_t>{ION_REQ_UNMAP_APVA, ION_REQ_RESET_SEC_MEM, ION_REQ_FREE}),
              Recorder().Types());
    const auto releases = Recorder().Requests();
    const auto* reset = releases[1].As<IonReqResetSecMem>();
    EXPECT_EQ(fd, reset->fd);
    EXPECT_EQ(kUsage, reset->usage);
    EXPECT_EQ(iova, reset->iova);
    EXPECT_EQ(size, reset->size);
    EXPECT_TRUE(Recorder().CountOutstanding().None()) << Recorder().CountOutstanding();
}

TEST_F(AllocatorTest, SecureMemoryIsSetUpOnceForEveryDeviceType) {
    Recorder().SetQueryAnswer(Query::CanMapIova, false);
    Recorder().SetQueryAnswer(Query::IsSecureMemUsage, true);
    CameraHandle& handle = AllocatedHandle();

    // Every device type and the size query ask again, since none but 256 gets an address.
    for (uint32_t devType : {260U, 260U, DEV_TYPE_DEFAULT, 263U}) {
        SCOPED_TRACE(devType);
        // Each call succeeds whether or not it reaches the device, so the status cannot show a
        // repeated setup; the request history after the loop does.
        EXPECT_EQ(CAMERA_BUFFER_OK, m_allocator->RequestIova(handle, devType, 0));
    }

    // Four calls, for 260, 260, 256 and 263, lead to one setup. A second would need a second
    // reset, but the handle has a single address to reset by.
    ASSERT_EQ((std::vector<uint32_t>{ION_REQ_SET_SEC_MEM}), Recorder().Types());
    const uint64_t iova = Recorder().Requests()[0].AnsweredAs<IonReqSetSecMem>()->iova;
    EXPECT_EQ(iova, handle.GetIovaMap().at(DEV_TYPE_DEFAULT));

    Recorder().ClearHistory();
    DropHandles();
    const auto resets = Recorder().RequestsOfType(ION_REQ_RESET_SEC_MEM);
    // One reset matches the one setup. The status check after it matters too, since the device
    // would have to refuse a reset for memory it did not set up.
    ASSERT_EQ(1U, resets.size());
    EXPECT_EQ(iova, resets[0].As<IonReqResetSecMem>()->iova);
    EXPECT_EQ(CAMERA_BUFFER_OK, resets[0].status);
    EXPECT_TRUE(Recorder().CountOutstanding().None()) << Recorder().CountOutstanding();
}

TEST_F(AllocatorTest, FailedSecureResetStillClearsTheDefaultAddress) {
    Recorder().SetQueryAnswer(Query::CanMapIova, false);
    Recorder().SetQueryAnswer(Query::IsSecureMemUsage, true);
    CameraHandle& handle = AllocatedHandle();
    ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->RequestIova(handle, DEV_TYPE_DEFAULT, 0));
    const int fd = handle.m_sharedFd;
    // A scripted failure hits the next request of its type. It is set after the setup, so that the
    // release meets it.
    Recorder().FailRequests(ION_REQ_RESET_SEC_MEM, -4);

    // Called directly and not through the handle's destruction, so the handle is still there to be
    // inspected afterwards.
    m_allocator->ReleaseResource(handle);

    // The default address is cleared even though the reset failed. An ordinary unmapping that
    // fails keeps its address, so the two paths differ here.
    EXPECT_EQ(0U, handle.GetIovaMap().at(DEV_TYPE_DEFAULT));
    EXPECT_EQ(1U, CountLines(m_log, ANDROID_LOG_ERROR, "ResetSecMem",
                             "[CBA]reset secure memory failed! fd(" + std::to_string(fd) +
                                 "), usage(0x3), ret(-4), requestor(alloc-test)"))
        << m_log.Dump();
    // The secure memory stays set up, so the device keeps the descriptor and so does the handle.
    ExpectFreeRefusedAsBusy(handle, fd);
    // The CPU mapping went back before the failing step, hence 0 in the second place; the secure
    // memory is the 1 in the third.
    EXPECT_EQ((Outstanding{1, 0, 1, 0}), Recorder().CountOutstanding());
}

TEST_F(AllocatorTest, ReleaseWalksBackCpuMappingDeviceMappingsThenDescriptor) {
    CameraHandle& handle = AllocatedHandle();
    ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->RequestIova(handle, DEV_TYPE_DEFAULT, 0));
    ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->RequestIova(handle, 260, 8192));
    // The handle and its table are gone once DropHandles returns, so everything the requests are
    // compared with is copied first.
    const int fd = handle.m_sharedFd;
    const uint64_t apva = handle.m_apva;
    const uint64_t size = handle.m_size;
    const uint64_t iovaSize = handle.m_iovaSize;
    const auto table = handle.GetIovaMap();
    Recorder().ClearHistory();

    DropHandles();

    // Mappings go before the descriptor they were made from, since the device answers a free with
    // busy while one is left.
    ASSERT_EQ((std::vector<uint32_t>{ION_REQ_UNMAP_APVA, ION_REQ_UNMAP_IOVA, ION_REQ_UNMAP_IOVA,
                                     ION_REQ_FREE}),
              Recorder().Types());
    const auto requests = Recorder().Requests();
    const auto* unmapApva = requests[0].As<IonReqUnMapApva>();
    EXPECT_EQ(fd, unmapApva->fd);
    EXPECT_EQ(apva, unmapApva->apva);
    EXPECT_EQ(size, unmapApva->size);
    EXPECT_EQ(kUsage, unmapApva->usage);
    std::vector<uint32_t> unmapped;
    // Requests 1 and 2 are the device unmappings. The test takes each type from the request itself
    // and does not assume which comes first.
    for (size_t i = 1; i <= 2; ++i) {
        const auto* unmap = requests[i].As<IonReqUnMapIova>();
        SCOPED_TRACE(unmap->devType);
        unmapped.push_back(unmap->devType);
        EXPECT_EQ(fd, unmap->fd);
        EXPECT_EQ(table.at(unmap->devType), unmap->iova);
        // The default type goes back with the size the device reported for it, type 260 with the
        // 8192 it was asked for.
        EXPECT_EQ(unmap->devType == DEV_TYPE_DEFAULT ? iovaSize : 8192U, unmap->size);
    }
    // Sorted so that the comparison holds in either order, while a type unmapped twice or left out
    // still fails it.
    std::sort(unmapped.begin(), unmapped.end());
    EXPECT_EQ((std::vector<uint32_t>{DEV_TYPE_DEFAULT, 260}), unmapped);
    // One record serves every device type.
    EXPECT_TRUE(requests[1].SameRecordAs(requests[2]));
    const auto* free = requests[3].As<IonReqFree>();
    EXPECT_EQ(fd, free->fd);
    EXPECT_EQ(1U, free->isAllocFd);
    EXPECT_TRUE(Recorder().CountOutstanding().None()) << Recorder().CountOutstanding();
}

// Each device type goes back with the length it was mapped with, not the last length asked for
// any of them; a device may insist on it.
TEST_F(AllocatorTest, EveryDeviceTypeIsUnmappedWithItsOwnLength) {
    // The lengths differ and the last one, 8192, is not the largest. An allocator that remembered
    // just the last length would send 8192 for 260 and 263 instead of 4096 and 12288. The default
    // type is asked for with 0, and its length comes from the device.
    const std::vector<std::pair<uint32_t, uint32_t>> mapped = {
        {260, 4096}, {DEV_TYPE_DEFAULT, 0}, {263, 12288}, {261, 8192}};
    CameraHandle& handle = AllocatedHandle();
    for (const auto& typeAndLength : mapped) {
        ASSERT_EQ(CAMERA_BUFFER_OK,
                  m_allocator->RequestIova(handle, typeAndLength.first, typeAndLength.second));
    }
    // Read after the last mapping and before the handle is destroyed, so it is the default length
    // in force at release time.
    const uint64_t iovaSize = handle.m_iovaSize;
    Recorder().ClearHistory();

    DropHandles();

    const auto unmaps = Recorder().RequestsOfType(ION_REQ_UNMAP_IOVA);
    ASSERT_EQ(mapped.size(), unmaps.size());
    for (const auto& typeAndLength : mapped) {
        SCOPED_TRACE(typeAndLength.first);
        // Looked up by type because the order of the unmappings is not part of the rule. The size
        // check before the loop makes sure there is no extra one.
        const auto unmap = std::find_if(unmaps.begin(), unmaps.end(), [&](const SentRequest& r) {
            return r.As<IonReqUnMapIova>()->devType == typeAndLength.first;
        });
        ASSERT_NE(unmaps.end(), unmap);
        EXPECT_EQ(typeAndLength.first == DEV_TYPE_DEFAULT ? iovaSize : typeAndLength.second,
                  unmap->As<IonReqUnMapIova>()->size);
        // Zero means the device accepted the length, not merely that it was sent.
        EXPECT_EQ(0, unmap->status);
    }
    EXPECT_TRUE(Recorder().CountOutstanding().None()) << Recorder().CountOutstanding();
}

TEST_F(AllocatorTest, FailingUnmapOfOneTypeDoesNotStopTheOthers) {
    CameraHandle& handle = AllocatedHandle();
    for (uint32_t devType : {256U, 257U, 258U}) {
        ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->RequestIova(handle, devType, 4096));
    }
    const auto before = handle.GetIovaMap();
    Recorder().ClearHistory();
    // Refuses one unmapping, the first to arrive. The two after it are served normally, which
    // shows whether the loop goes on past a failure.
    Recorder().FailRequests(ION_REQ_UNMAP_IOVA, -5);

    m_allocator->ReleaseResource(handle);

    const auto unmaps = Recorder().RequestsOfType(ION_REQ_UNMAP_IOVA);
    ASSERT_EQ(3U, unmaps.size());
    // Which type comes first is left open, so the test learns the failed one from the history.
    const uint32_t failedType = unmaps[0].As<IonReqUnMapIova>()->devType;
    const auto after = handle.GetIovaMap();
    for (uint32_t devType : {256U, 257U, 258U}) {
        SCOPED_TRACE(devType);
        // The refused type keeps its address because the device still holds the mapping. The
        // others are set to 0 but stay in the table, so at() finds all three.
        EXPECT_EQ(devType == failedType ? before.at(devType) : 0U, after.at(devType));
    }
    EXPECT_EQ(1U, CountLines(m_log, ANDROID_LOG_ERROR, "UnmapAllIova",
                             "[CBA]unmap iova failed! fd(" +
                                 std::to_string(unmaps[0].As<IonReqUnMapIova>()->fd) +
                                 "), devType(" + std::to_string(failedType) +
                                 "), usage(0x3), ret(-5), requestor(alloc-test)"))
        << m_log.Dump();
    // The mapping left behind keeps the descriptor with the device and with the handle.
    ExpectFreeRefusedAsBusy(handle, unmaps[0].As<IonReqUnMapIova>()->fd);
    EXPECT_EQ((Outstanding{1, 0, 1, 0}), Recorder().CountOutstanding());
}

// A release step the device refuses keeps what it holds; the later steps still run.
TEST_F(AllocatorTest, RefusedReleaseStepKeepsItsResource) {
    struct Case {
        const char* name;
        uint32_t failType;
        const char* method;
        const char* text;
        uint32_t flagsAfter;
        bool keepsApva;
        // Status of the free as the device answered it: busy when an earlier mapping is still
        // there, -5 when the free itself is the scripted failure.
        int32_t freeStatus;
    };
    const Case cases[] = {
        // The mapping that stays makes the device refuse the free as well.
        {"cpu unmapping", ION_REQ_UNMAP_APVA, "ReleaseApva", "Fail to release apva",
         HANDLE_FLAG_CREATED | HANDLE_FLAG_APVA | HANDLE_FLAG_ALLOC_FD, true,
         RecordingDevice::kBusy},
        {"descriptor", ION_REQ_FREE, "ReleaseFd", "Fail to release fd",
         HANDLE_FLAG_CREATED | HANDLE_FLAG_ALLOC_FD, false, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder().Reset();
        m_log.Clear();
        CameraHandle& handle = AllocatedHandle();
        const int fd = handle.m_sharedFd;
        const uintptr_t apva = handle.m_apva;
        // Scripted after AllocatedHandle, so it waits for the release and affects one request. The
        // retry when the handle is destroyed is therefore served.
        Recorder().FailRequests(c.failType, -5);

        m_allocator->ReleaseResource(handle);

        // Both requests go out in both cases: a failed CPU unmapping does not keep the allocator
        // from trying the free.
        EXPECT_EQ((std::vector<uint32_t>{ION_REQ_UNMAP_APVA, ION_REQ_FREE}), Recorder().Types());
        EXPECT_EQ(c.flagsAfter, handle.m_flags);
        // The address stays exactly when the mapping does. Clearing it after a refusal would leave
        // the retry without an address to unmap.
        EXPECT_EQ(c.keepsApva ? apva : 0U, handle.m_apva);
        EXPECT_EQ(fd, handle.m_sharedFd);
        EXPECT_EQ(c.freeStatus, Recorder().RequestsOfType(ION_REQ_FREE).back().status);
        EXPECT_EQ(1U, CountLines(m_log, ANDROID_LOG_ERROR, c.method,
                                 std::string("[CBA]") + c.text + ", fd(" + std::to_string(fd) +
                                     "), requestor(alloc-test)"))
            << m_log.Dump();
        // What was kept goes back when the handle does.
        DropHandles();
        EXPECT_TRUE(Recorder().CountOutstanding().None()) << Recorder().CountOutstanding();
    }
}

TEST_F(AllocatorTest, ExternalDescriptorIsFreedAsTheSecondKind) {
    CameraHandle& handle = NewHandle();
    // The recorder makes this descriptor outside any allocation request, and the handle takes it
    // over by field and flag, as memory handed in from outside would be.
    handle.m_sharedFd = Recorder().MakeDescriptor(4096);
    ASSERT_GE(handle.m_sharedFd, 0);
    const int fd = handle.m_sharedFd;
    // This bit selects the second kind of free, sent with isAllocFd 0. No CPU mapping bit is set,
    // so the release is that one request.
    handle.m_flags |= HANDLE_FLAG_EXT_FD;

    m_allocator->ReleaseResource(handle);

    const auto requests = Recorder().Requests();
    ASSERT_EQ((std::vector<uint32_t>{ION_REQ_FREE}), Recorder().Types());
    EXPECT_EQ(fd, requests[0].As<IonReqFree>()->fd);
    EXPECT_EQ(0U, requests[0].As<IonReqFree>()->isAllocFd);
    EXPECT_EQ(-1, handle.m_sharedFd);
    EXPECT_EQ(HANDLE_FLAG_CREATED, handle.m_flags);
    EXPECT_TRUE(Recorder().CountOutstanding().None()) << Recorder().CountOutstanding();
}

// Adds a piece of shared memory and a native handle describing it, which stand for a buffer that
// another owner made. The test keeps its own descriptor to that memory, so it can check that an
// import shares it and does not copy it.
class AllocatorImportTest : public AllocatorTest {
protected:
    void SetUp() override {
        AllocatorTest::SetUp();
        m_memory = RecordingDevice::CreateSharedMemory(m_desc.size);
        ASSERT_GE(m_memory, 0);
        // The descriptor has to be in the description before the native handle is built from it.
        m_desc.fd = m_memory;
        m_native = RecordingDevice::CreateNativeHandle(m_desc);
        ASSERT_TRUE(m_native);
    }
    void TearDown() override {
        // The base class drops the imported handles first, while the memory they came from is
        // still open here.
        AllocatorTest::TearDown();
        close(m_memory);
    }

    // An import-only handle, as the import path makes it (never registered).
    CameraHandle& ImportHandle() {
        // Left out of the monitor on purpose, unlike NewHandle: the release of an import has to
        // work for a handle the registry does not know.
        auto handle = CameraHandle::CreateCameraHandle(kRequestor);
        m_handles.push_back(handle);
        return *handle;
    }

    // The stride of 704 differs from the width of 640, so a mix-up of the two shows. The size
    // follows from the stride: 704 * 480 * 3 / 2 = 506880 bytes.
    NativeBufferDesc m_desc{-1, 640, 480, 704, 0x202, 0x33, 704 * 480 * 3 / 2};
    int m_memory = -1;
    testsupport::NativeHandlePtr m_native;
};

TEST_F(AllocatorImportTest, ImportCopiesTheDeviceAnswerIntoTheHandle) {
    CameraHandle& handle = ImportHandle();
    ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->ImportMem(handle, m_native.get()));

    const auto requests = Recorder().Requests();
    ASSERT_EQ((std::vector<uint32_t>{ION_REQ_IMPORT}), Recorder().Types());
    const auto* sent = requests[0].As<IonReqImport>();
    EXPECT_EQ(m_native.get(), sent->nativeHandle);
    // The outputs go out blank, so what the handle holds afterwards can come from nowhere but the
    // device's answer.
    EXPECT_EQ(-1, sent->importId);
    EXPECT_EQ(0U, sent->size);
    EXPECT_EQ(0U, sent->apva);
    const auto* answer = requests[0].AnsweredAs<IonReqImport>();
    EXPECT_EQ(m_desc.width, handle.m_width);
    EXPECT_EQ(m_desc.height, handle.m_height);
    EXPECT_EQ(m_desc.stride, handle.m_stride);
    EXPECT_EQ(m_desc.size, handle.m_size);
    EXPECT_EQ(m_desc.format, handle.m_format);
    EXPECT_EQ(m_desc.usage, handle.m_usage);
    EXPECT_EQ(answer->fd, handle.m_sharedFd);
    // The import brings a descriptor of its own. If it were the caller's, un-importing and the
    // close in TearDown would both act on the same one.
    EXPECT_NE(m_memory, handle.m_sharedFd);
    EXPECT_EQ(answer->apva, handle.m_apva);
    EXPECT_EQ(answer->phyAddr, handle.m_phyAddr);
    EXPECT_EQ(answer->importId, handle.m_importId);
    EXPECT_EQ(answer->iova, handle.GetIovaMap().at(DEV_TYPE_DEFAULT));
    EXPECT_NE(0U, answer->iova);
    // The handle has a descriptor, a CPU address and a device address, yet no bit for them. Those
    // bits mark what the library made itself; what came with the import is covered by
    // HANDLE_FLAG_IMPORTED alone.
    EXPECT_EQ(HANDLE_FLAG_IMPORTED, handle.m_flags);

    // The imported CPU address shares the caller's memory.
    ASSERT_NE(0U, handle.m_apva);
    memcpy(reinterpret_cast<void*>(handle.m_apva), "frame", 5);
    char back[5] = {};
    // Read through the test's own descriptor, from the start of the memory, after writing through
    // the imported address.
    ASSERT_EQ(5, pread(m_memory, back, sizeof(back), 0));
    EXPECT_EQ(0, memcmp("frame", back, 5));
}

// The descriptor and the address that an import brought go back with the un-import alone: bits
// that say a descriptor or device mappings are held add no free and no unmap of them.
TEST_F(AllocatorImportTest, ReleaseOfAnImportGivesBackWhatItBroughtWithOneUnImport) {
    CameraHandle& handle = ImportHandle();
    ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->ImportMem(handle, m_native.get()));
    Recorder().ClearHistory();
    // Sets bits an import does not set, to tempt the release into a separate unmap and free.
    handle.m_flags = HANDLE_FLAG_IMPORTED | HANDLE_FLAG_IOVA | HANDLE_FLAG_ALLOC_FD;

    m_allocator->ReleaseResource(handle);

    const auto requests = Recorder().Requests();
    ASSERT_EQ((std::vector<uint32_t>{ION_REQ_UNIMPORT}), Recorder().Types());
    const auto* unimport = requests[0].As<IonReqUnImport>();
    EXPECT_EQ(handle.m_importId, unimport->importId);
    EXPECT_EQ(handle.m_sharedFd, unimport->fd);
    EXPECT_EQ(handle.m_apva, unimport->apva);
    EXPECT_EQ(handle.m_size, unimport->size);
    // The device mapping bit is cleared because its step ran and found nothing of the library's
    // own. The import and descriptor bits are left standing.
    EXPECT_EQ(HANDLE_FLAG_IMPORTED | HANDLE_FLAG_ALLOC_FD, handle.m_flags);
    EXPECT_TRUE(Recorder().CountOutstanding().None()) << Recorder().CountOutstanding();
    // The import bit still makes the handle un-import once more when it is destroyed. The recorder
    // has already closed that import, so the next line scripts an answer for the second request.
    handle.m_flags = HANDLE_FLAG_IMPORTED;
    Recorder().AnswerEmpty(ION_REQ_UNIMPORT);  // the handle's own release finds it gone
}

// What the library mapped on top of an import is its own to give back, before the un-import: a
// device need not undo another's mappings with the import. Each device type goes back with the
// length it was mapped with, and the release of a handle that was never registered does not
// look for it in the monitor.
TEST_F(AllocatorImportTest, UnImportGivesBackTheDeviceMappingsOfEveryType) {
    CameraHandle& handle = ImportHandle();
    ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->ImportMem(handle, m_native.get()));
    const uint64_t imported = handle.IovaOf(DEV_TYPE_DEFAULT);
    ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->RequestIova(handle, 260, 4096));
    ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->RequestIova(handle, 261, 8192));
    // The first two counts are 0 although the handle has a descriptor and a CPU address: what the
    // import brought is counted as the one import. The 2 are the mappings for 260 and 261.
    EXPECT_EQ((Outstanding{0, 0, 2, 1}), Recorder().CountOutstanding());
    const auto table = handle.GetIovaMap();
    Recorder().ClearHistory();
    m_log.Clear();

    DropHandles();

    const auto requests = Recorder().Requests();
    ASSERT_EQ((std::vector<uint32_t>{ION_REQ_UNMAP_IOVA, ION_REQ_UNMAP_IOVA, ION_REQ_UNIMPORT}),
              Recorder().Types());
    for (size_t i = 0; i < 2; ++i) {
        const auto* unmap = requests[i].As<IonReqUnMapIova>();
        SCOPED_TRACE(unmap->devType);
        EXPECT_EQ(0, requests[i].status);
        // The default address came with the import and goes back with it. An unmap for that type
        // would give back a mapping the library never made.
        EXPECT_NE(DEV_TYPE_DEFAULT, unmap->devType);
        EXPECT_EQ(table.at(unmap->devType), unmap->iova);
        EXPECT_EQ(unmap->devType == 260 ? 4096U : 8192U, unmap->size);
    }
    EXPECT_EQ(0, requests[2].status);
    // Shows that there was a default address to leave alone; with 0 the check against unmapping it
    // would prove nothing.
    EXPECT_NE(0U, imported);
    EXPECT_TRUE(Recorder().CountOutstanding().None()) << Recorder().CountOutstanding();
    EXPECT_EQ(0U, m_log.Count("can't find this handle")) << m_log.Dump();
}

// An import the device answered without a CPU address is mapped into the CPU by the library on
// first use, and that mapping is the library's own: the release unmaps it (with the length it
// mapped) first, as for any handle, then what else the library mapped, and un-imports last with
// the import's own address, 0. The handle was never registered, and the release does not look
// for it in the monitor.
TEST_F(AllocatorImportTest, ReleaseOfAnImportWithoutCpuAddressUnmapsTheLibrarysCpuMappingFirst) {
    struct Case {
        const char* name;
        std::vector<uint32_t> devTypes;  // device mappings the library makes besides
        std::vector<uint32_t> release;
    };
    const Case cases[] = {
        {"cpu mapping", {}, {ION_REQ_UNMAP_APVA, ION_REQ_UNIMPORT}},
        {"cpu and device mappings",
         {260},
         {ION_REQ_UNMAP_APVA, ION_REQ_UNMAP_IOVA, ION_REQ_UNIMPORT}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before the import, whose answer it shapes: success with everything but the
        // CPU address.
        Recorder().AnswerImportWithout(refdevice::kImportCpuAddress);
        CameraHandle& handle = ImportHandle();
        ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->ImportMem(handle, m_native.get()));
        ASSERT_EQ(0U, handle.m_apva);
        ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->RequestApva(handle));
        ASSERT_NE(0U, handle.m_apva);
        // The added bit marks the CPU mapping as the library's own. It is what makes the release
        // below send an unmap, which an imported address does not get.
        EXPECT_EQ(HANDLE_FLAG_IMPORTED | HANDLE_FLAG_APVA, handle.m_flags);
        memcpy(reinterpret_cast<void*>(handle.m_apva), "frame", 5);
        char back[5] = {};
        ASSERT_EQ(5, pread(m_memory, back, sizeof(back), 0));
        EXPECT_EQ(0, memcmp("frame", back, 5));
        for (uint32_t devType : c.devTypes) {
            ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->RequestIova(handle, devType, 4096));
        }
        // One CPU mapping and one import, with as many device mappings as the case made: 0 in the
        // first, 1 in the second.
        EXPECT_EQ((Outstanding{0, 1, c.devTypes.size(), 1}), Recorder().CountOutstanding());
        const uint64_t apva = handle.m_apva;
        const int fd = handle.m_sharedFd;
        const int32_t importId = handle.m_importId;
        Recorder().ClearHistory();
        m_log.Clear();

        DropHandles();

        const auto requests = Recorder().Requests();
        ASSERT_EQ(c.release, Recorder().Types());
        for (const SentRequest& request : requests) {
            EXPECT_EQ(0, request.status) << request.type;
        }
        const auto* unmap = requests.front().As<IonReqUnMapApva>();
        EXPECT_EQ(fd, unmap->fd);
        EXPECT_EQ(apva, unmap->apva);
        EXPECT_EQ(m_desc.size, unmap->size);
        const auto* unimport = requests.back().As<IonReqUnImport>();
        EXPECT_EQ(importId, unimport->importId);
        EXPECT_EQ(fd, unimport->fd);
        // Had the library's address been passed here, the device would be asked to undo a CPU
        // mapping that did not come with the import and is already unmapped.
        EXPECT_EQ(0U, unimport->apva);
        EXPECT_EQ(m_desc.size, unimport->size);
        EXPECT_TRUE(Recorder().CountOutstanding().None()) << Recorder().CountOutstanding();
        EXPECT_EQ(0U, m_log.Count("can't find this handle")) << m_log.Dump();
        EXPECT_EQ(0U, m_log.Count("Fail to")) << m_log.Dump();
    }
}

// An import answered with success but without memory (no descriptor) fails and leaves the
// handle as it was; the device named no import, so there is none to undo.
TEST_F(AllocatorImportTest, ImportAnsweredWithoutMemoryFails) {
    CameraHandle& handle = ImportHandle();
    Recorder().AnswerEmpty(ION_REQ_IMPORT);

    // The device's status was success, so there is no failure code to pass on and the allocator
    // reports its own.
    EXPECT_EQ(CAMERA_BUFFER_E_PLATFORM, m_allocator->ImportMem(handle, m_native.get()));

    EXPECT_EQ((std::vector<uint32_t>{ION_REQ_IMPORT}), Recorder().Types());
    EXPECT_EQ(0U, handle.m_flags);
    EXPECT_EQ(0U, handle.m_size);
    // 0 for the descriptor and -1 for the import id are the values of a handle that was never
    // filled in, so none of the empty answer was copied.
    EXPECT_EQ(0, handle.m_sharedFd);
    EXPECT_EQ(-1, handle.m_importId);
    EXPECT_EQ(0U, handle.GetIovaMap().size());
    EXPECT_EQ(1U, CountLines(m_log, ANDROID_LOG_ERROR, "ImportMem",
                             "[CBA]import answered without memory for handle[" +
                                 LowAddrText(m_native.get()) + "]: fd(-1), size(0), importId(-1)"))
        << m_log.Dump();
    EXPECT_TRUE(Recorder().CountOutstanding().None()) << Recorder().CountOutstanding();
}

TEST_F(AllocatorImportTest, FailedImportAndUnImportAreLoggedAndChangeNothing) {
    CameraHandle& handle = ImportHandle();
    // A null native handle is turned away before the device is asked, so no request is recorded.
    EXPECT_EQ(CAMERA_BUFFER_E_PLATFORM, m_allocator->ImportMem(handle, nullptr));
    EXPECT_TRUE(Recorder().Requests().empty());
    EXPECT_EQ(1U,
              CountLines(m_log, ANDROID_LOG_ERROR, "ImportMem", "handle is nullptr, return fail"))
        << m_log.Dump();

    Recorder().FailRequests(ION_REQ_IMPORT, -7);
    EXPECT_EQ(-7, m_allocator->ImportMem(handle, m_native.get()));
    EXPECT_EQ(0U, handle.m_flags);
    EXPECT_EQ(0U, handle.m_size);
    EXPECT_EQ(-1, handle.m_importId);
    EXPECT_EQ(0U, handle.GetIovaMap().size());
    EXPECT_EQ(1U, CountLines(m_log, ANDROID_LOG_ERROR, "ImportMem",
                             "[CBA]import failed for handle[" + LowAddrText(m_native.get()) +
                                 "], ret[-7]"))
        << m_log.Dump();

    // The scripted failure is used up by now, so the same handle can be imported. A failed import
    // must leave nothing behind that gets in the way of a later one.
    ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->ImportMem(handle, m_native.get()));
    Recorder().FailRequests(ION_REQ_UNIMPORT, -9);
    const int fd = handle.m_sharedFd;
    // Returns no status, so the log line and the unchanged handle are what tells of the failure.
    m_allocator->UnImportMem(handle);
    EXPECT_EQ(1U,
              CountLines(m_log, ANDROID_LOG_ERROR, "UnImportMem", "[CBA]Fail to Unimport, ret(-9)"))
        << m_log.Dump();
    EXPECT_EQ(fd, handle.m_sharedFd);
    // The import bit has to stay: with it the handle's destruction can try the un-import again.
    EXPECT_EQ(HANDLE_FLAG_IMPORTED, handle.m_flags);
    EXPECT_EQ(1U, Recorder().CountOutstanding().imports);
}

TEST_F(AllocatorTest, PhysicalAddress) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        int status;
        bool sent;
        // Whether the handle ends up with the address the device answered, as opposed to cleared
        // or left as it was.
        bool learned;
        size_t refusalLines;
    };
    const Case cases[] = {
        {"answered", [] {}, CAMERA_BUFFER_OK, true, true, 0},
        {"usage refused", [] { Recorder().SetQueryAnswer(Query::CanGetPhyAddr, false); },
         CAMERA_BUFFER_E_PLATFORM, false, false, 1},
        {"device failed", [] { Recorder().FailRequests(ION_REQ_PHY_ADDR, -6); }, -6, true, false,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder().Reset();
        m_log.Clear();
        CameraHandle& handle = AllocatedHandle();
        // Runs after the allocation so that the script touches the physical address request alone.
        c.setUp();
        handle.m_phyAddr = 0x777000;  // refusal clears it; a device failure leaves it

        EXPECT_EQ(c.status, m_allocator->RequestPhyAddr(handle));

        const auto requests = Recorder().Requests();
        ASSERT_EQ(c.sent ? 1U : 0U, requests.size());
        if (c.sent) {
            const auto* sent = requests[0].As<IonReqPhyAddr>();
            EXPECT_EQ(handle.m_sharedFd, sent->fd);
            EXPECT_EQ(0U, sent->phyAddr);
        }
        // Three outcomes for the seeded 0x777000: the device's answer replaces it, a device
        // failure leaves it, and a refused usage sets it to 0.
        const uint64_t expected = c.learned ? requests[0].AnsweredAs<IonReqPhyAddr>()->phyAddr
                                  : c.sent  ? 0x777000U
                                            : 0U;
        EXPECT_EQ(expected, handle.m_phyAddr);
        if (c.learned) {
            EXPECT_NE(0U, handle.m_phyAddr);
        }
        EXPECT_EQ(c.refusalLines, m_log.Count("usage(0x3)", kTag)) << m_log.Dump();
        // Released before the next round resets the recorder, since every case leaves the memory
        // and its CPU mapping in place.
        DropHandles();
    }
}

TEST_F(AllocatorTest, CacheMaintenance) {
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t op;
        std::function<int(const CameraBufferAllocator&, const CameraHandle&)> call;
    };
    const Case cases[] = {
        {"invalidate", ION_REQ_SYNC, ION_SYNC_INVALIDATE,
         [](const CameraBufferAllocator& a, const CameraHandle& h) { return a.InvalidCache(h); }},
        {"clean", ION_REQ_SYNC, ION_SYNC_CLEAN,
         [](const CameraBufferAllocator& a, const CameraHandle& h) { return a.CleanCache(h); }},
        {"invalidate range", ION_REQ_SYNC_LOCAL, ION_SYNC_INVALIDATE,
         [](const CameraBufferAllocator& a, const CameraHandle& h) {
             // The arguments are length, then offset: 256 arrives as the length and 1024 as the
             // offset. Unequal values make a swap visible.
             return a.InvalidCacheLocal(h, 256, 1024);
         }},
        {"clean range", ION_REQ_SYNC_LOCAL, ION_SYNC_CLEAN,
         [](const CameraBufferAllocator& a, const CameraHandle& h) {
             return a.CleanCacheLocal(h, 256, 1024);
         }},
    };
    // One buffer serves all cases, because cache maintenance leaves the handle as it was.
    CameraHandle& handle = AllocatedHandle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder().ClearHistory();
        EXPECT_EQ(CAMERA_BUFFER_OK, c.call(*m_allocator, handle));
        // Set between the two calls, so each case records one success and one failure. The
        // device's -3 comes back as CAMERA_BUFFER_E_PLATFORM.
        Recorder().FailRequests(c.type, -3);
        EXPECT_EQ(CAMERA_BUFFER_E_PLATFORM, c.call(*m_allocator, handle));

        const auto requests = Recorder().Requests();
        ASSERT_EQ(2U, requests.size());
        EXPECT_EQ(c.type, requests[0].type);
        // As gives null when the record is of another type, so each case runs the one block that
        // fits its request. The type check above rules out that neither does.
        if (const auto* sync = requests[0].As<IonReqSync>()) {
            EXPECT_EQ(handle.m_sharedFd, sync->fd);
            EXPECT_EQ(handle.m_size, sync->size);
            EXPECT_EQ(handle.m_apva, sync->apva);
            EXPECT_EQ(c.op, sync->op);
        }
        if (const auto* sync = requests[0].As<IonReqSyncLocal>()) {
            EXPECT_EQ(handle.m_sharedFd, sync->fd);
            EXPECT_EQ(256U, sync->length);
            EXPECT_EQ(handle.m_apva, sync->apva);
            EXPECT_EQ(c.op, sync->op);
            EXPECT_EQ(1024U, sync->offset);
        }
    }
    // Holds after four failed calls: a failed sync is reported by its status alone and writes no
    // line.
    EXPECT_TRUE(m_log.Matching("", kTag).empty()) << m_log.Dump();
}

TEST_F(AllocatorTest, SecureTaOpensAndCloses) {
    EXPECT_EQ(CAMERA_BUFFER_OK, m_allocator->OpenSecTa());
    EXPECT_TRUE(Recorder().SecTaOpen());
    EXPECT_EQ(CAMERA_BUFFER_OK, m_allocator->CloseSecTa());
    EXPECT_FALSE(Recorder().SecTaOpen());
    const auto requests = Recorder().Requests();
    ASSERT_EQ(2U, requests.size());
    // The action field differs between the two requests: 0 when opening, 1 when closing.
    EXPECT_EQ(0U, requests[0].As<IonReqOpenSecTa>()->action);
    EXPECT_EQ(1U, requests[1].As<IonReqCloseSecTa>()->action);

    // Scripted after the successful pair, so one test covers both outcomes.
    Recorder().FailRequests(ION_REQ_OPEN_SEC_TA, -1);
    Recorder().FailRequests(ION_REQ_CLOSE_SEC_TA, -1);
    EXPECT_EQ(CAMERA_BUFFER_E_PLATFORM, m_allocator->OpenSecTa());
    EXPECT_EQ(CAMERA_BUFFER_E_PLATFORM, m_allocator->CloseSecTa());
    EXPECT_EQ(1U, CountLines(m_log, ANDROID_LOG_ERROR, "OpenSecTa", "[CBA]fail to OpenSecTa"))
        << m_log.Dump();
    EXPECT_EQ(1U, m_log.Count("CloseSecTa", kTag)) << m_log.Dump();
}

TEST_F(AllocatorTest, ConcurrentBuffersAllGoBack) {
    // Four threads of 25 rounds put 100 buffers through the one allocator, monitor and device.
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    // The threads count failures instead of asserting, so the result is judged once, on the test's
    // own thread.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Local to the round and not in m_handles, which has no lock. The handle is
                // destroyed at the end of the round, so releases run alongside other threads'
                // allocations.
                auto handle = CameraHandle::CreateCameraHandle(kRequestor);
                // Each thread has its own width, 32 to 35, and its own device type, 256 to 259, so
                // a value that strayed from one thread into another would not match.
                handle->m_width = 32 + static_cast<uint32_t>(t);
                handle->m_height = 8;
                handle->m_format = kFormatRgba;
                handle->m_usage = kUsage;
                handle->m_flags = HANDLE_FLAG_CREATED;
                m_monitor->AddMonitorCameraHandle(*handle, nullptr);
                // Stops at the first step that fails, so a round counts once at most. The lookup
                // at the end is needed because RequestIova answers success even when the mapping
                // failed.
                if (m_allocator->AllocMem(*handle) != CAMERA_BUFFER_OK ||
                    m_allocator->RequestIova(*handle, 256 + static_cast<uint32_t>(t), 4096) !=
                        CAMERA_BUFFER_OK ||
                    handle->GetIovaMap().count(256 + static_cast<uint32_t>(t)) == 0) {
                    ++failures;
                }
            }
        });
    }
    // All threads have to be done before the counts are read; a round still running would show up
    // as outstanding memory.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
    EXPECT_TRUE(Recorder().CountOutstanding().None()) << Recorder().CountOutstanding();
}

}  // namespace
