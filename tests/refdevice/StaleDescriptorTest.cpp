// Descriptors of the device that the caller closed behind its back, whose numbers the kernel then
// hands out again: to the device's own next descriptor, or to an unrelated file.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <cutils/native_handle.h>

#include "DeviceFixture.h"

namespace refdevicetest {
namespace {

// Fills the memory behind `fd` through one mapping and reads it back through another of its own.
void ExpectMemoryWorks(int32_t fd, void* apva, uint64_t size) {
    std::vector<unsigned char> pattern(size);
    for (size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    std::memcpy(apva, pattern.data(), pattern.size());
    void* view = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(view, MAP_FAILED);
    EXPECT_EQ(std::memcmp(view, pattern.data(), pattern.size()), 0);
    munmap(view, size);
}

// The kernel hands the number of a descriptor closed behind the device's back to the device's
// next one. The generous mode gives back what the dead descriptor held; the strict one does not
// free on its caller's behalf and reports it as outstanding until ReleaseAll.
TEST_F(RefDeviceTest, ANewAllocationOnTheNumberOfAClosedDescriptorWorks) {
    struct Case {
        const char* name;
        bool strict;
        uint32_t kept;  // CPU mappings and device addresses the dead descriptor still holds
    };
    for (const Case& c : {Case{"generous", false, 0}, Case{"strict", true, 1}}) {
        SCOPED_TRACE(c.name);
        control->SetStrict(c.strict);
        const uint64_t size = 2 * PageSize();
        int32_t first = -1;
        ASSERT_EQ(Alloc(size, kUsageCpu, &first), 0);
        uint64_t staleApva = 0;
        uint64_t staleIova = 0;
        ASSERT_EQ(MapCpu(first, size, &staleApva), 0);
        ASSERT_EQ(MapDevice(first, 256, &staleIova), 0);
        ASSERT_EQ(close(first), 0);  // behind the device's back

        int32_t second = -1;
        ASSERT_EQ(Alloc(size, kUsageCpu, &second), 0);
        ASSERT_EQ(second, first) << "the kernel hands out the lowest free number";
        ASSERT_TRUE(IsOpen(second)) << "recording the new descriptor closed it";
        Outstanding now = control->GetOutstanding();
        EXPECT_EQ(now.buffers, 1u + c.kept) << Describe(now);
        EXPECT_EQ(now.allocDescriptors, 1u) << Describe(now);
        EXPECT_EQ(now.cpuMappings, c.kept) << Describe(now);
        EXPECT_EQ(now.DeviceMappingsTotal(), c.kept) << Describe(now);
        EXPECT_EQ(DeviceMemoryMappingCount(), static_cast<int>(c.kept));

        uint64_t apva = 0;
        uint64_t iova = 0;
        uint64_t phyAddr = 0;
        ASSERT_EQ(MapCpu(second, size, &apva), 0);
        ExpectMemoryWorks(second, reinterpret_cast<void*>(apva), size);
        EXPECT_EQ(MapDevice(second, 256, &iova), 0);
        EXPECT_EQ(iova == staleIova, !c.strict)
            << "a range given back is handed out first; one still held never is";
        EXPECT_EQ(PhysicalAddress(second, &phyAddr), 0);
        EXPECT_EQ(UnmapDevice(second, 256, iova), 0);
        EXPECT_EQ(UnmapCpu(second, size, apva), 0);
        EXPECT_EQ(UnmapCpu(second, size, staleApva), -EINVAL) << "not the new one's to undo";
        EXPECT_EQ(Free(second), 0);
        EXPECT_FALSE(IsOpen(second));

        EXPECT_EQ(control->ReleaseAll(), 2 * c.kept);
        EXPECT_TRUE(control->GetOutstanding().Empty()) << Describe(control->GetOutstanding());
        EXPECT_EQ(DeviceMemoryMappingCount(), 0);
    }
}

// Whatever makes the device give up such a descriptor, the file now at its number stays open.
TEST_F(RefDeviceTest, TheDeviceNeverClosesAFileThatReusedTheNumberOfItsDescriptor) {
    struct Case {
        const char* name;
        // Obtains a device descriptor, returns its number and how to make the device let it go.
        std::function<int32_t(std::function<void()>* giveUp)> obtain;
    };
    int32_t allocFd = -1;
    native_handle* handle = nullptr;
    const Case cases[] = {
        {"allocation, given up by release-all",
         [&](std::function<void()>* giveUp) {
             int32_t fd = -1;
             EXPECT_EQ(Alloc(PageSize(), kUsageCpu, &fd), 0);
             *giveUp = [this] { EXPECT_EQ(control->ReleaseAll(), 1u); };
             return fd;
         }},
        {"import, given up by un-import",
         [&](std::function<void()>* giveUp) {
             EXPECT_EQ(Alloc(PageSize(), kUsageCpu, &allocFd), 0);
             handle = control->CreateNativeHandle(allocFd, 64);
             EXPECT_NE(handle, nullptr);
             int32_t status = -1;
             std::shared_ptr<IonReqImport> imported = Import(handle, &status);
             EXPECT_EQ(status, 0);
             *giveUp = [&, imported] {
                 EXPECT_EQ(UnImport(*imported), 0);
                 EXPECT_EQ(Free(allocFd), 0);
                 control->DeleteNativeHandle(handle);
             };
             return imported->fd;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::function<void()> giveUp;
        const int32_t fd = c.obtain(&giveUp);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(close(fd), 0);  // behind the device's back
        UniqueFd unrelated(memfd_create("unrelated", MFD_CLOEXEC));
        ASSERT_EQ(unrelated.Get(), fd) << "the kernel hands out the lowest free number";

        uint64_t phyAddr = 0;
        EXPECT_EQ(PhysicalAddress(fd, &phyAddr), -EBADF) << "the number is not the device's now";
        giveUp();
        EXPECT_TRUE(IsOpen(unrelated.Get()));
        EXPECT_TRUE(control->GetOutstanding().Empty()) << Describe(control->GetOutstanding());
    }
}

// The import's duplicate takes the number of the memory's last device descriptor, closed behind
// the device's back: the device holds that memory no more and refuses, keeping nothing.
TEST_F(RefDeviceTest, AnImportOfMemoryWhoseDescriptorsWereAllClosedIsRefused) {
    int32_t fd = -1;
    ASSERT_EQ(Alloc(PageSize(), kUsageCpu, &fd), 0);
    native_handle* handle = control->CreateNativeHandle(fd, 64);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(close(fd), 0);  // behind the device's back

    int32_t status = 0;
    std::shared_ptr<IonReqImport> imported = Import(handle, &status);
    EXPECT_EQ(status, -EBADF);
    EXPECT_EQ(imported->importId, -1);
    EXPECT_FALSE(IsOpen(fd)) << "the import's duplicate is closed with the refusal";
    EXPECT_TRUE(IsOpen(handle->data[0]));
    EXPECT_TRUE(control->GetOutstanding().Empty()) << Describe(control->GetOutstanding());
    EXPECT_EQ(DeviceMemoryMappingCount(), 0);
    control->DeleteNativeHandle(handle);
}

}  // namespace
}  // namespace refdevicetest
