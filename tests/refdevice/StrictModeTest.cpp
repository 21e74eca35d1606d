// The two modes of the reference device where they differ: how much a CPU mapping covers and
// which sizes an unmap of a device address may give. What un-import and a lost descriptor give
// back is in ImportTest.cpp and StaleDescriptorTest.cpp.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <cutils/native_handle.h>

#include "DeviceFixture.h"

namespace refdevicetest {
namespace {

TEST_F(RefDeviceTest, TheModeStartsAsTheEnvironmentSaysAndTheControlSwitchesIt) {
    const char* value = std::getenv(refdevice::kStrictEnvironment);
    EXPECT_EQ(control->IsStrict(), value != nullptr && std::strcmp(value, "1") == 0);
    control->SetStrict(true);
    EXPECT_TRUE(control->IsStrict());
    control->SetStrict(false);
    EXPECT_FALSE(control->IsStrict());
}

// The generous mode maps the whole buffer whatever size was asked, so that an address plus a
// window's offset stays inside the mapping; the strict one maps the size asked and checks cache
// ranges against it. The same holds for the mapping an import makes of the size its handle gives.
TEST_F(RefDeviceTest, ACpuMappingIsTheWholeBufferOrStrictlyTheSizeAsked) {
    const uint64_t size = 3 * PageSize();
    const uint64_t asked = PageSize() + 10;
    struct Case {
        const char* name;
        bool strict;
        bool byImport;
        uint64_t mapped;  // bytes the kernel maps
    };
    const Case cases[] = {
        {"generous map", false, false, size},
        {"strict map", true, false, PageRound(asked)},
        {"generous import", false, true, size},
        {"strict import", true, true, PageRound(asked)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control->SetStrict(c.strict);
        int32_t fd = -1;
        ASSERT_EQ(Alloc(size, kUsageCpu, &fd), 0);
        native_handle* handle = nullptr;
        std::shared_ptr<IonReqImport> imported;
        int32_t through = fd;
        uint64_t apva = 0;
        if (c.byImport) {
            handle = control->CreateNativeHandle(fd, 64);
            ASSERT_NE(handle, nullptr);
            handle->data[refdevice::kNativeHandleFds + refdevice::kIntSizeLow] =
                static_cast<int>(asked);
            int32_t status = -1;
            imported = Import(handle, &status);
            ASSERT_EQ(status, 0) << control->LastRefusal();
            through = imported->fd;
            apva = imported->apva;
        } else {
            ASSERT_EQ(MapCpu(fd, asked, &apva), 0);
        }

        EXPECT_EQ(MappedLength(apva), c.mapped);
        EXPECT_EQ(SyncLocal(through, apva, 0, asked), 0) << control->LastRefusal();
        EXPECT_EQ(SyncLocal(through, apva, asked, 1) == 0, !c.strict) << "a byte past the size";
        EXPECT_EQ(Sync(through, apva, size) == 0, !c.strict) << "the whole buffer";

        if (c.byImport) {
            EXPECT_EQ(UnImport(*imported), 0);
            control->DeleteNativeHandle(handle);
        } else {
            EXPECT_EQ(UnmapCpu(fd, asked, apva), 0);
        }
        EXPECT_EQ(MappedLength(apva), 0u);
        EXPECT_EQ(Free(fd), 0);
    }
}

// A device mapping covers the whole buffer whatever mapSize it asked for, and its size answer
// says so. An unmap repeats one of the two sizes; only the strict mode insists, and refuses any
// other size without changing anything.
TEST_F(RefDeviceTest, AStrictUnmapOfADeviceAddressRepeatsTheSizeItAskedOrWasAnswered) {
    const uint64_t size = 4 * PageSize();
    const uint32_t asked = static_cast<uint32_t>(2 * PageSize());
    struct Case {
        const char* name;
        bool strict;
        uint64_t unmapSize;
        bool accepted;
    };
    const Case cases[] = {
        {"generous, any size", false, PageSize(), true},
        {"strict, the size asked", true, asked, true},
        {"strict, the size answered", true, size, true},
        {"strict, another size", true, PageSize(), false},
        {"strict, size 0", true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control->SetStrict(c.strict);
        int32_t fd = -1;
        ASSERT_EQ(Alloc(size, kUsageCpu, &fd), 0);
        uint64_t iova = 0;
        uint64_t iovaSize = 0;
        ASSERT_EQ(MapDevice(fd, 260, &iova, &iovaSize, asked), 0);
        EXPECT_EQ(iovaSize, size);

        const int32_t status = UnmapDevice(fd, 260, iova, c.unmapSize);
        if (c.accepted) {
            EXPECT_EQ(status, 0) << control->LastRefusal();
        } else {
            EXPECT_EQ(status, -EINVAL);
            EXPECT_EQ(control->GetOutstanding().deviceMappings[DevIndex(260)], 1u);
            EXPECT_EQ(UnmapDevice(fd, 260, iova, asked), 0) << "the right size still undoes it";
        }
        EXPECT_EQ(Free(fd), 0);
    }
}

}  // namespace
}  // namespace refdevicetest
