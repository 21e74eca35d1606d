// Import and un-import of native handles by the reference device.

#include <cerrno>
#include <cstring>
#include <functional>

#include <cutils/native_handle.h>

#include "DeviceFixture.h"

namespace refdevicetest {
namespace {

using refdevice::kNativeHandleFds;
using refdevice::kNativeHandleInts;

// Checks that native handles made from the reference device's memory can be imported, and that
// un-importing gives back exactly what each import took. The usual path allocates memory, wraps
// its descriptor with HandleOf, sends the import, compares the answer and the device's count of
// outstanding resources with what was set up, then un-imports and frees. A handle goes back
// through the control object that made it, so the deleter carries that pointer and the smart
// pointer must not outlive it. Handles built by hand, spoilt fields and injected faults cover
// refusals and incomplete answers.
struct HandleDeleter {
    refdevice::ReferenceDeviceControl* control;
    void operator()(native_handle* handle) const { control->DeleteNativeHandle(handle); }
};
using NativeHandlePtr = std::unique_ptr<native_handle, HandleDeleter>;

class RefDeviceImportTest : public RefDeviceTest {
protected:
    // The stride enters here and not at allocation, which is why an import can report it later. A
    // refused creation gives an empty pointer, for which the deleter never runs, so tests can
    // compare the result with nullptr.
    NativeHandlePtr HandleOf(int32_t fd, uint32_t stride) {
        return NativeHandlePtr(control->CreateNativeHandle(fd, stride), HandleDeleter{control});
    }
};

TEST_F(RefDeviceImportTest, ImportOfItsOwnHandleSharesTheAllocationsMemoryAndAddresses) {
    // The size ends inside a page on purpose. With 4096-byte pages it is 8492 bytes, so a size
    // rounded up to 12288 anywhere on the way would show in the import's answer.
    const uint64_t size = 2 * PageSize() + 300;
    const uint64_t usage = 0x1000000003ULL;  // a high bit proves both halves travel
    int32_t fd = -1;
    ASSERT_EQ(Alloc(size, usage, &fd, 640, 480, 0x10D), 0);
    uint64_t apva = 0;
    uint64_t iova = 0;
    uint64_t phyAddr = 0;
    ASSERT_EQ(MapCpu(fd, size, &apva), 0);
    ASSERT_EQ(MapDevice(fd, 256, &iova), 0);
    ASSERT_EQ(PhysicalAddress(fd, &phyAddr), 0);
    // The pattern is written before the import, so reading it through the import's mapping proves
    // that the memory is shared and not a fresh allocation of equal size.
    std::memset(reinterpret_cast<void*>(apva), 0x5A, size);

    NativeHandlePtr handle = HandleOf(fd, 768);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(handle->numFds, kNativeHandleFds);
    ASSERT_EQ(handle->numInts, kNativeHandleInts);
    const int handleFd = handle->data[0];
    // The handle holds a duplicate: another descriptor number for the same file. Deleting the
    // handle therefore leaves the allocation's descriptor alone.
    EXPECT_NE(handleFd, fd);
    EXPECT_TRUE(SameFile(handleFd, fd));

    int32_t status = -1;
    auto imported = Import(handle.get(), &status);
    ASSERT_EQ(status, 0) << control->LastRefusal();
    EXPECT_EQ(imported->width, 640u);
    EXPECT_EQ(imported->height, 480u);
    EXPECT_EQ(imported->stride, 768u);
    EXPECT_EQ(imported->format, 0x10Du);
    // The value splits into a low half of 0x3 and a high half of 0x10. An import that lost the
    // high half would answer 0x3 here.
    EXPECT_EQ(imported->usage, usage);
    EXPECT_EQ(imported->size, size);
    // A refused import answers the id -1, so a positive id also tells a held import from a refused
    // one.
    EXPECT_GT(imported->importId, 0);
    EXPECT_NE(imported->fd, fd);
    EXPECT_NE(imported->fd, handleFd);
    EXPECT_TRUE(SameFile(imported->fd, fd)) << "the import holds a duplicate of the memory";
    EXPECT_EQ(imported->phyAddr, phyAddr);
    EXPECT_EQ(imported->iova, iova) << "one memory has one address per device type";
    ASSERT_NE(imported->apva, 0u);
    EXPECT_NE(imported->apva, apva);
    const auto* seen = reinterpret_cast<const uint8_t*>(imported->apva);
    EXPECT_EQ(seen[0], 0x5A);
    EXPECT_EQ(seen[size - 1], 0x5A);

    Outstanding held = control->GetOutstanding();
    EXPECT_EQ(held.buffers, 1u);
    EXPECT_EQ(held.imports, 1u);
    // One CPU mapping was made by this test and one by the import. The same holds for device type
    // 256, counted in slot 0: MapDevice took the first hold and the import the second.
    EXPECT_EQ(held.cpuMappings, 2u);
    EXPECT_EQ(held.deviceMappings[0], 2u);

    // The allocation goes first; the import keeps the memory alive on its own.
    ASSERT_EQ(UnmapCpu(fd, size, apva), 0);
    ASSERT_EQ(UnmapDevice(fd, 256, iova), 0);
    // Free answers -EBUSY while anything is mapped through its descriptor, so both unmaps must
    // come first. The import's mappings hang on its own descriptor and do not hold this up.
    ASSERT_EQ(Free(fd), 0);
    EXPECT_EQ(seen[size / 2], 0x5A);
    // The buffer still counts as one although its allocation is freed, because the import keeps
    // it.
    EXPECT_EQ(control->GetOutstanding().buffers, 1u);

    EXPECT_EQ(UnImport(*imported), 0);
    EXPECT_FALSE(IsOpen(imported->fd));
    EXPECT_TRUE(IsOpen(handleFd)) << "the caller's handle keeps its own descriptor";
    EXPECT_EQ(UnImport(*imported), -EINVAL) << "second un-import";
}

// Un-import gives back what the import made. The generous mode also gives back whatever was
// mapped through the import's descriptor since; the strict one leaves those mappings outstanding,
// and the descriptor open until the last of them is undone through it.
TEST_F(RefDeviceImportTest, UnImportGivesBackWhatTheImportMadeAndGenerouslyAllMappedOnTop) {
    struct Case {
        const char* name;
        bool strict;
    };
    // Both modes run on one device, so each round has to end with nothing outstanding, or its
    // leftovers would distort the counts of the next.
    for (const Case& c : {Case{"generous", false}, Case{"strict", true}}) {
        SCOPED_TRACE(c.name);
        control->SetStrict(c.strict);
        int32_t fd = -1;
        ASSERT_EQ(Alloc(PageSize(), kUsageCpu, &fd), 0);
        NativeHandlePtr handle = HandleOf(fd, 64);
        ASSERT_NE(handle, nullptr);
        int32_t status = -1;
        auto imported = Import(handle.get(), &status);
        ASSERT_EQ(status, 0);
        uint64_t iova262 = 0;
        uint64_t iova256 = 0;
        uint64_t apva = 0;
        ASSERT_EQ(MapDevice(imported->fd, 262, &iova262), 0);
        // The import already holds an address for type 256, so this is a second hold on it. Type
        // 262 has just the one taken above. The strict branch relies on that difference.
        ASSERT_EQ(MapDevice(imported->fd, 256, &iova256), 0) << "on top of the import's own";
        ASSERT_EQ(MapCpu(imported->fd, PageSize(), &apva), 0);
        // The answer is -EINVAL and not -EBUSY, although mappings exist: the kind of descriptor
        // decides before the mappings do.
        EXPECT_EQ(Free(imported->fd), -EINVAL) << "an import is un-imported, not freed";

        ASSERT_EQ(UnImport(*imported), 0);
        Outstanding left = control->GetOutstanding();
        EXPECT_EQ(left.imports, 0u);
        EXPECT_EQ(MappedLength(imported->apva), 0u) << "the import's own CPU mapping is gone";
        if (!c.strict) {
            EXPECT_EQ(left.cpuMappings, 0u);
            EXPECT_EQ(left.DeviceMappingsTotal(), 0u);
            EXPECT_FALSE(IsOpen(imported->fd));
        } else {
            // Two CPU mappings existed, the import's own and the one made through its descriptor.
            // Un-import took the first, so one is left.
            EXPECT_EQ(left.cpuMappings, 1u) << Describe(left);
            EXPECT_EQ(MappedLength(apva), PageSize());
            EXPECT_EQ(left.deviceMappings[DevIndex(262)], 1u) << Describe(left);
            EXPECT_EQ(left.deviceMappings[DevIndex(256)], 1u) << "the import's own went";
            EXPECT_TRUE(IsOpen(imported->fd));
            // The import's id is spent even though its descriptor is still open, so what remains
            // can only be undone mapping by mapping.
            EXPECT_EQ(UnImport(*imported), -EINVAL) << "second un-import";
            EXPECT_EQ(Free(imported->fd), -EINVAL);
            // Three mappings are left: CPU, type 262 and type 256. The descriptor has to survive
            // the first two unmaps, since the next one still names it, and closes with the third.
            EXPECT_EQ(UnmapCpu(imported->fd, PageSize(), apva), 0);
            EXPECT_EQ(UnmapDevice(imported->fd, 262, iova262), 0);
            EXPECT_TRUE(IsOpen(imported->fd)) << "one mapping is left";
            EXPECT_EQ(UnmapDevice(imported->fd, 256, iova256), 0);
            EXPECT_FALSE(IsOpen(imported->fd));
        }
        // Nothing was mapped through the allocation's own descriptor, so it can be freed in both
        // modes.
        EXPECT_EQ(Free(fd), 0);
        EXPECT_TRUE(control->GetOutstanding().Empty()) << Describe(control->GetOutstanding());
    }
}

TEST_F(RefDeviceImportTest, ImportOfProtectedMemoryAnswersItsSecureAddressOnly) {
    const uint64_t size = 3 * PageSize();
    int32_t fd = -1;
    ASSERT_EQ(Alloc(size, kUsageProtected, &fd), 0);
    uint64_t secure = 0;
    // Takes the first hold on the secure address. The import adds its own, which makes the two
    // secure mappings expected below.
    ASSERT_EQ(SetSecure(fd, size, &secure), 0);
    NativeHandlePtr handle = HandleOf(fd, 0);
    ASSERT_NE(handle, nullptr);

    int32_t status = -1;
    auto imported = Import(handle.get(), &status);
    ASSERT_EQ(status, 0) << control->LastRefusal();
    EXPECT_EQ(imported->apva, 0u);
    EXPECT_EQ(imported->phyAddr, 0u);
    // For protected memory the device address field carries the secure address, while the CPU and
    // physical addresses stay 0.
    EXPECT_EQ(imported->iova, secure);
    EXPECT_EQ(control->GetOutstanding().cpuMappings, 0u);
    EXPECT_EQ(control->GetOutstanding().secureMappings, 2u);

    EXPECT_EQ(UnImport(*imported), 0);
    // One reset is enough, because un-import has already given back the import's hold. With a hold
    // left over, Free would answer -EBUSY.
    EXPECT_EQ(ResetSecure(fd, size, secure), 0);
    EXPECT_EQ(Free(fd), 0);
}

TEST_F(RefDeviceImportTest, MalformedOrForeignHandlesAreRefusedAndKeepTheirDescriptor) {
    const uint64_t size = 2 * PageSize();
    int32_t fd = -1;
    ASSERT_EQ(Alloc(size, kUsageCpu, &fd), 0);
    UniqueFd foreign = ForeignMemory(size);
    ASSERT_GE(foreign.Get(), 0);

    // Builds a handle like the device's own, then lets the case spoil it.
    auto build = [&](int numFds, int numInts, const std::function<void(native_handle*)>& spoil) {
        native_handle* handle = native_handle_create(numFds, numInts);
        for (int i = 0; i < numFds; ++i) {
            // The descriptor number is copied without duplicating it, so the handle does not own
            // it. These handles must be deleted without being closed.
            handle->data[i] = fd;
        }
        // The ints follow the descriptors in one array. The cases that index data[1 + ...] are
        // therefore right only for handles with exactly one descriptor.
        int* ints = handle->data + numFds;
        // A handle that is one int short is left unfilled, so no index can reach past its end.
        if (numInts >= kNativeHandleInts) {
            ints[refdevice::kIntWidth] = 64;
            ints[refdevice::kIntHeight] = 32;
            ints[refdevice::kIntUsageLow] = static_cast<int>(kUsageCpu);
            ints[refdevice::kIntSizeLow] = static_cast<int>(size);
        }
        // Spoiling comes last so that it overrides the good values written above.
        spoil(handle);
        return handle;
    };
    auto keep = [](native_handle*) {};
    struct Case {
        const char* name;
        int numFds;
        int numInts;
        std::function<void(native_handle*)> spoil;
        int32_t status;
    };
    // Wrong counts, version or size answer -EINVAL, an unusable or foreign descriptor -EBADF, and
    // a false claim of protection -EPERM. A 1 in the high size int stands for 4 GiB, far beyond
    // the two pages allocated.
    const Case cases[] = {
        {"no descriptor", 0, kNativeHandleInts, keep, -EINVAL},
        {"two descriptors", 2, kNativeHandleInts, keep, -EINVAL},
        {"one int short", 1, kNativeHandleInts - 1, keep, -EINVAL},
        {"one int too many", 1, kNativeHandleInts + 1, keep, -EINVAL},
        {"wrong version", 1, kNativeHandleInts, [](native_handle* h) { h->version = 99; }, -EINVAL},
        {"closed descriptor", 1, kNativeHandleInts, [](native_handle* h) { h->data[0] = -1; },
         -EBADF},
        {"foreign memory", 1, kNativeHandleInts,
         [&](native_handle* h) { h->data[0] = foreign.Get(); }, -EBADF},
        {"size 0", 1, kNativeHandleInts,
         [](native_handle* h) { h->data[1 + refdevice::kIntSizeLow] = 0; }, -EINVAL},
        {"size beyond the memory", 1, kNativeHandleInts,
         [&](native_handle* h) { h->data[1 + refdevice::kIntSizeHigh] = 1; }, -EINVAL},
        {"claims protection the memory lacks", 1, kNativeHandleInts,
         [](native_handle* h) {
             h->data[1 + refdevice::kIntUsageLow] = static_cast<int>(kUsageProtected);
         },
         -EPERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        native_handle* handle = build(c.numFds, c.numInts, c.spoil);
        // Starts at 0 because every expected status is negative: an import that never wrote its
        // status would fail the comparison.
        int32_t status = 0;
        auto answer = Import(handle, &status);
        EXPECT_EQ(status, c.status) << control->LastRefusal();
        EXPECT_EQ(answer->importId, -1);
        EXPECT_EQ(control->GetOutstanding().imports, 0u);
        // native_handle_delete refuses a handle whose version is not the size of the struct, so
        // the case that set 99 would leak without this.
        handle->version = sizeof(native_handle);
        native_handle_delete(handle);
    }
    int32_t status = 0;
    Import(nullptr, &status);
    EXPECT_EQ(status, -EINVAL);
    // Neither the refusals nor native_handle_delete may close a descriptor, so both are still open
    // after all the cases.
    EXPECT_TRUE(IsOpen(fd));
    EXPECT_TRUE(IsOpen(foreign.Get()));

    // A handle just like the cases', unspoilt, is accepted.
    native_handle* good = build(1, kNativeHandleInts, keep);
    auto imported = Import(good, &status);
    EXPECT_EQ(status, 0) << control->LastRefusal();
    EXPECT_EQ(UnImport(*imported), 0);
    native_handle_delete(good);
    EXPECT_EQ(Free(fd), 0);
}

TEST_F(RefDeviceImportTest, UnImportMustRepeatTheImportsAnswer) {
    int32_t fd = -1;
    ASSERT_EQ(Alloc(PageSize(), kUsageCpu, &fd), 0);
    NativeHandlePtr handle = HandleOf(fd, 64);
    int32_t status = -1;
    auto imported = Import(handle.get(), &status);
    ASSERT_EQ(status, 0);

    struct Case {
        const char* name;
        int32_t importId;
        int32_t fd;
        uint64_t apva;
        uint64_t size;
    };
    // Each case changes one of the four values and keeps the other three, so each value is shown
    // to be checked. The allocation's descriptor refers to the same memory and is still refused,
    // because the number itself must match.
    const Case cases[] = {
        {"unknown id", imported->importId + 1, imported->fd, imported->apva, imported->size},
        {"id -1", -1, imported->fd, imported->apva, imported->size},
        {"the allocation's descriptor", imported->importId, fd, imported->apva, imported->size},
        {"another address", imported->importId, imported->fd, imported->apva + 4096,
         imported->size},
        {"another size", imported->importId, imported->fd, imported->apva, imported->size + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UnImport(c.importId, c.fd, c.apva, c.size), -EINVAL);
        // A refused un-import must leave the import held, otherwise the exact answer could not
        // succeed after the loop.
        EXPECT_EQ(control->GetOutstanding().imports, 1u);
        EXPECT_TRUE(IsOpen(imported->fd));
    }
    EXPECT_EQ(UnImport(*imported), 0);
    EXPECT_EQ(Free(fd), 0);
}

// A plan that leaves outputs out of an import's answer still makes the import: it is held under
// its id and un-imported by the answer as given, and a CPU address left out is a CPU mapping
// never made, in either mode.
TEST_F(RefDeviceImportTest, AnImportAnsweredWithOutputsLeftOutIsHeldAndUnimportedByThatAnswer) {
    struct Case {
        const char* name;
        // A mask of the outputs to drop; several can be combined, as the last case does.
        uint32_t leaveOut;
        bool strict;
    };
    const Case cases[] = {
        {"no cpu address", refdevice::kImportCpuAddress, false},
        {"no cpu address, strict", refdevice::kImportCpuAddress, true},
        {"no descriptor", refdevice::kImportDescriptor, false},
        {"no size, strict", refdevice::kImportSize, true},
        {"nothing of the three",
         refdevice::kImportCpuAddress | refdevice::kImportDescriptor | refdevice::kImportSize,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control->SetStrict(c.strict);
        int32_t fd = -1;
        ASSERT_EQ(Alloc(PageSize(), kUsageCpu, &fd), 0);
        NativeHandlePtr handle = HandleOf(fd, 64);
        ASSERT_NE(handle, nullptr);
        refdevice::FaultPlan plan;
        plan.kind = refdevice::FaultKind::kImportLeavingOut;
        plan.leaveOut = c.leaveOut;
        // Injected just before the import, because the next import request uses the plan up.
        control->InjectFault(ION_REQ_IMPORT, plan);

        int32_t status = -1;
        auto imported = Import(handle.get(), &status);
        ASSERT_EQ(status, 0);
        EXPECT_GE(imported->importId, 0);
        // Compares both directions at once: an output is missing exactly when its bit is set, so
        // dropping too much fails as well as dropping too little.
        EXPECT_EQ(imported->apva == 0, (c.leaveOut & refdevice::kImportCpuAddress) != 0);
        EXPECT_EQ(imported->fd < 0, (c.leaveOut & refdevice::kImportDescriptor) != 0);
        EXPECT_EQ(imported->size == 0, (c.leaveOut & refdevice::kImportSize) != 0);
        Outstanding held = control->GetOutstanding();
        EXPECT_EQ(held.imports, 1u);
        EXPECT_EQ(held.cpuMappings, imported->apva == 0 ? 0u : 1u) << Describe(held);

        // The answer goes back with its gaps, for instance a negative descriptor or a size of 0,
        // and must still match what the device recorded.
        ASSERT_EQ(UnImport(*imported), 0) << control->LastRefusal();
        EXPECT_EQ(Free(fd), 0);
        EXPECT_TRUE(control->GetOutstanding().Empty()) << Describe(control->GetOutstanding());
    }
    // The plan was used up by one import each time.
    int32_t fd = -1;
    // No plan is injected for this import, so all three outputs must be back. The last case left
    // the device in generous mode.
    ASSERT_EQ(Alloc(PageSize(), kUsageCpu, &fd), 0);
    NativeHandlePtr handle = HandleOf(fd, 64);
    int32_t status = -1;
    auto imported = Import(handle.get(), &status);
    ASSERT_EQ(status, 0);
    EXPECT_GE(imported->fd, 0);
    EXPECT_NE(imported->apva, 0u);
    EXPECT_EQ(imported->size, PageSize());
    EXPECT_EQ(UnImport(*imported), 0);
    EXPECT_EQ(Free(fd), 0);
}

TEST_F(RefDeviceImportTest, NativeHandlesAreMadeOnlyOfTheDevicesDescriptors) {
    UniqueFd foreign = ForeignMemory(PageSize());
    // This descriptor is open and has memory behind it, so it is refused for not being the
    // device's. The -1 below is no descriptor at all.
    EXPECT_EQ(control->CreateNativeHandle(foreign.Get(), 0), nullptr);
    EXPECT_EQ(control->CreateNativeHandle(-1, 0), nullptr);
    control->DeleteNativeHandle(nullptr);
}

}  // namespace
}  // namespace refdevicetest
