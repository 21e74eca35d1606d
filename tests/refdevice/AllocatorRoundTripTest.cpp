// The library's allocator on the reference device, loaded the way the library loads it: by
// name, through the run path.

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "CameraBufferAllocator.h"
#include "CameraBufferFormats.h"
#include "CameraBufferTypes.h"
#include "CameraHandle.h"
#include "CameraHandleMonitor.h"
#include "DeviceFixture.h"
#include "Mutex.h"
#include "ReferenceDeviceControl.h"

namespace refdevicetest {
namespace {

// Shared by the handles and by the request sent straight to the device, so the import test can
// compare what it reads back with these values.
constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 480;
constexpr uint32_t kFormat = PelkCamera::CAMERA_FORMAT_YUV420_SP_A;

// Holds the allocator under test together with a second way into the same device library, through
// which a test can count what the device still holds or send requests without the allocator.
class RefDeviceAllocatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before the dlopen below: with RTLD_NOLOAD that call loads nothing and
        // returns null unless the library is already in the process.
        allocator = CameraBufferAllocator::Instance();
        ASSERT_NE(allocator, nullptr);
        // The loader opened the device; this finds that same library and adds a reference.
        m_library = dlopen("libplatform_device.so", RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(m_library, nullptr) << dlerror();
        auto getControl = reinterpret_cast<refdevice::GetReferenceDeviceControlFn>(
            dlsym(m_library, "GetReferenceDeviceControl"));
        ASSERT_NE(getControl, nullptr) << "the library loaded is not the reference device";
        control = getControl();
        auto getDevice =
            reinterpret_cast<GetPlatformIonDeviceFn>(dlsym(m_library, "GetPlatformIonDevice"));
        device = getDevice();
        // Taken last, so descriptors opened while the library was being loaded belong to the
        // baseline.
        m_descriptorsBefore = OpenDescriptorCount();
    }

    void TearDown() override {
        // The framework runs this even after a fatal failure in SetUp, when there may be no
        // control to ask.
        if (control == nullptr) {
            return;
        }
        // A test that stopped at a failed assertion may have left its own clock installed.
        CameraBufferAllocator::SetClockForTesting(nullptr);
        // Read before ReleaseAll, which would otherwise hide a leak. The descriptor count is
        // compared after it.
        Outstanding left = control->GetOutstanding();
        EXPECT_TRUE(left.Empty()) << Describe(left);
        EXPECT_EQ(DeviceMemoryMappingCount(), 0);
        control->ReleaseAll();
        EXPECT_EQ(OpenDescriptorCount(), m_descriptorsBefore);
        // Comes last because control points into this library. It gives back the reference taken
        // in SetUp.
        dlclose(m_library);
    }

    // A handle as the library's own allocation path prepares it.
    std::shared_ptr<CameraHandle> NewHandle(uint64_t usage) {
        auto handle = CameraHandle::CreateCameraHandle("refdevice-roundtrip");
        handle->m_flags |= HANDLE_FLAG_CREATED;
        handle->m_width = kWidth;
        handle->m_height = kHeight;
        handle->m_format = kFormat;
        handle->m_usage = usage;
        CameraHandleMonitor::Instance()->AddMonitorCameraHandle(*handle, nullptr);
        return handle;
    }

    // Gives 0 both for a missing entry and for a recorded 0. It searches with find, since indexing
    // the map would insert an entry, and holds the handle's mutex while it reads.
    uint64_t RecordedIova(CameraHandle& handle, uint32_t devType) {
        std::lock_guard<std::mutex> lock(handle.m_iovaMutex);
        auto entry = handle.m_iovaMap.find(devType);
        return entry == handle.m_iovaMap.end() ? 0 : entry->second;
    }

    std::shared_ptr<CameraBufferAllocator> allocator;
    refdevice::ReferenceDeviceControl* control = nullptr;
    PlatformIonDevice* device = nullptr;

private:
    void* m_library = nullptr;
    int m_descriptorsBefore = 0;
};

TEST_F(RefDeviceAllocatorTest, AllocationIsWrittenReadMappedAndGivenBackWithTheHandle) {
    auto handle = NewHandle(0x3);
    ASSERT_EQ(allocator->AllocMem(*handle), 0);
    // Fatal checks, because the loop below writes this many bytes through this address.
    ASSERT_GT(handle->m_size, 0u);
    ASSERT_NE(handle->m_apva, 0u);
    // Copied now, as the handle is gone when the descriptor is checked at the end.
    const int32_t fd = handle->m_sharedFd;
    const uint64_t size = handle->m_size;
    EXPECT_EQ(handle->m_flags & (HANDLE_FLAG_ALLOC_FD | HANDLE_FLAG_APVA),
              HANDLE_FLAG_ALLOC_FD | HANDLE_FLAG_APVA);

    auto* bytes = reinterpret_cast<uint8_t*>(handle->m_apva);
    for (uint64_t i = 0; i < size; ++i) {
        // Mixing in the second byte makes neighbouring 256-byte blocks differ: byte 0 is 0, byte
        // 256 is 1. A plain counter would give 0 for both, and data shifted by a whole block would
        // pass.
        bytes[i] = static_cast<uint8_t>(i ^ (i >> 8));
    }
    uint8_t readBack[64] = {};
    // The last 64 bytes, read through the descriptor and not the mapping, show that both reach the
    // same memory up to its end.
    const uint64_t at = size - sizeof(readBack);
    ASSERT_EQ(pread(fd, readBack, sizeof(readBack), static_cast<off_t>(at)),
              static_cast<ssize_t>(sizeof(readBack)));
    EXPECT_EQ(std::memcmp(readBack, bytes + at, sizeof(readBack)), 0);

    ASSERT_EQ(allocator->RequestIova(*handle, DEV_TYPE_DEFAULT, 0), 0);
    // A second device type with its own size argument; both mappings must be recorded side by
    // side.
    ASSERT_EQ(allocator->RequestIova(*handle, 260, 4096), 0);
    EXPECT_NE(RecordedIova(*handle, DEV_TYPE_DEFAULT), 0u);
    EXPECT_NE(RecordedIova(*handle, 260), 0u);
    EXPECT_EQ(handle->m_iovaSize, PageRound(size));
    EXPECT_NE(handle->m_flags & HANDLE_FLAG_IOVA, 0u);
    ASSERT_EQ(allocator->RequestPhyAddr(*handle), 0);
    EXPECT_NE(handle->m_phyAddr, 0u);
    EXPECT_EQ(allocator->CleanCache(*handle), 0);
    EXPECT_EQ(allocator->InvalidCacheLocal(*handle, 4096, size - 4096), 0);

    // Counted while the handle lives: one descriptor, one CPU mapping and one mapping per device
    // type, so repeated work would show as a 2.
    Outstanding held = control->GetOutstanding();
    EXPECT_EQ(held.allocDescriptors, 1u);
    EXPECT_EQ(held.cpuMappings, 1u);
    EXPECT_EQ(held.deviceMappings[DevIndex(DEV_TYPE_DEFAULT)], 1u);
    EXPECT_EQ(held.deviceMappings[DevIndex(260)], 1u);

    // Drops the test's reference, which must start the release. TearDown then checks that the
    // mappings counted above are gone too.
    handle.reset();
    EXPECT_FALSE(IsOpen(fd));
}

TEST_F(RefDeviceAllocatorTest, AllocationTheDeviceWillNotMapGivesItsMemoryBack) {
    // The counter may include earlier requests, so the test compares the difference.
    const uint64_t frees = control->RequestCount(ION_REQ_FREE);
    auto handle = NewHandle(refdevice::kUsageProtected);
    EXPECT_EQ(allocator->AllocMem(*handle), CAMERA_BUFFER_E_PLATFORM);
    EXPECT_EQ(handle->m_sharedFd, -1);
    // Exactly one: none would be a leak, two a double free.
    EXPECT_EQ(control->RequestCount(ION_REQ_FREE) - frees, 1u);
    // The handle is still alive here, so the memory was returned by the failed AllocMem and not by
    // the handle's destruction.
    EXPECT_TRUE(control->GetOutstanding().Empty());
}

// A step that overruns the time limit is abandoned, and what it had just obtained goes back to
// the device at once.
TEST_F(RefDeviceAllocatorTest, AStepOverTheTimeLimitLeavesNothingAtTheDevice) {
    struct Case {
        const char* step;
        int clockRead;  // the read that ends the step; from it on the clock is 10 s later
        bool mapsDevice;
    };
    // Reads count from 0 and come in pairs around a step: 0 and 1 for the allocation, 2 and 3 for
    // the CPU mapping, 4 and 5 for the device mapping. With clockRead 3, reads 0 to 2 give the
    // base time and read 3 is ten seconds later. Adding or removing a clock read in the allocator
    // shifts these numbers.
    const Case cases[] = {
        {"allocation", 1, false},
        {"CPU mapping", 3, false},
        {"device mapping", 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        // Shared, so copies of the clock function advance the same counter.
        auto reads = std::make_shared<int>(0);
        const auto base = std::chrono::system_clock::now();
        CameraBufferAllocator::SetClockForTesting([reads, base, c] {
            return (*reads)++ >= c.clockRead ? base + std::chrono::seconds(10) : base;
        });
        auto handle = NewHandle(0x3);
        int status = allocator->AllocMem(*handle);
        if (c.mapsDevice) {
            ASSERT_EQ(status, 0);
            // The status does not reveal the timeout; the recorded address of 0 does.
            EXPECT_EQ(allocator->RequestIova(*handle, 262, 0), 0) << "a failed map shows as 0";
            EXPECT_EQ(RecordedIova(*handle, 262), 0u);
            // Only device mappings are counted, because the handle still rightly holds its memory
            // and CPU mapping.
            EXPECT_EQ(control->GetOutstanding().DeviceMappingsTotal(), 0u);
        } else {
            EXPECT_EQ(status, CAMERA_BUFFER_E_TIMEOUT);
            // Checked before the handle is reset, so that its destruction cannot do the cleaning
            // up.
            EXPECT_TRUE(control->GetOutstanding().Empty()) << Describe(control->GetOutstanding());
        }
        handle.reset();
        CameraBufferAllocator::SetClockForTesting(nullptr);
        EXPECT_TRUE(control->GetOutstanding().Empty()) << Describe(control->GetOutstanding());
    }
}

TEST_F(RefDeviceAllocatorTest, ImportedBufferIsGivenBackInOnePieceWithTheHandle) {
    // Allocated directly at the device, so the test owns this memory and must return it itself.
    auto alloc = std::make_shared<IonReqAlloc>();
    alloc->size = 3 * PageSize();
    alloc->usage = 0x3;
    alloc->width = kWidth;
    alloc->height = kHeight;
    alloc->format = kFormat;
    ASSERT_EQ(device->SendRequest(alloc), 0);
    auto mapped = std::make_shared<IonReqMapApva>();
    mapped->fd = alloc->fd;
    mapped->size = alloc->size;
    ASSERT_EQ(device->SendRequest(mapped), 0);
    // Written through the test's own mapping, to be found again through the one the import makes.
    std::memset(reinterpret_cast<void*>(mapped->apva), 0xC3, alloc->size);
    native_handle* nativeHandle = control->CreateNativeHandle(alloc->fd, kWidth);
    ASSERT_NE(nativeHandle, nullptr);

    auto handle = CameraHandle::CreateCameraHandle("refdevice-import");
    ASSERT_EQ(allocator->ImportMem(*handle, nativeHandle), 0);
    EXPECT_EQ(handle->m_width, kWidth);
    EXPECT_EQ(handle->m_format, kFormat);
    EXPECT_EQ(handle->m_size, alloc->size);
    ASSERT_NE(handle->m_apva, 0u);
    // The last of the three pages' bytes, which shows that the imported mapping covers the full
    // size.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(handle->m_apva)[alloc->size - 1], 0xC3);
    // No RequestIova has been made yet, so this mapping comes from ImportMem.
    EXPECT_NE(RecordedIova(*handle, DEV_TYPE_DEFAULT), 0u);
    // Mapped later through the import; the release gives it back before the un-import.
    ASSERT_EQ(allocator->RequestIova(*handle, 264, 0), 0);
    EXPECT_NE(RecordedIova(*handle, 264), 0u);
    const int32_t importedFd = handle->m_sharedFd;

    handle.reset();
    EXPECT_FALSE(IsOpen(importedFd));
    Outstanding left = control->GetOutstanding();
    EXPECT_EQ(left.imports, 0u);
    EXPECT_EQ(left.DeviceMappingsTotal(), 0u);
    // Releasing the import must leave the original owner's mapping alone.
    EXPECT_EQ(left.cpuMappings, 1u) << "only the allocation's own mapping";

    control->DeleteNativeHandle(nativeHandle);
    // Unmapped before the free, while the descriptor is still valid. Anything left over here would
    // fail the check in TearDown.
    auto unmap = std::make_shared<IonReqUnMapApva>();
    unmap->fd = alloc->fd;
    unmap->size = alloc->size;
    unmap->apva = mapped->apva;
    ASSERT_EQ(device->SendRequest(unmap), 0);
    auto free = std::make_shared<IonReqFree>();
    free->fd = alloc->fd;
    free->isAllocFd = 1;
    EXPECT_EQ(device->SendRequest(free), 0);
}

}  // namespace
}  // namespace refdevicetest
