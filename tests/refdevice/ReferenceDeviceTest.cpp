// Memory, CPU mappings, physical addresses, secure memory, cache checks and refusals of the
// reference device, driven with request records.

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "DeviceFixture.h"

namespace refdevicetest {
namespace {

// Drives the reference device with single request records and checks the status, the returned
// value and the count of outstanding resources after them. Tests allocate memory, map it for the
// CPU or a device type, provoke refusals, then undo the mappings and free the descriptor. That
// order matters, because a descriptor cannot be freed while something is mapped through it. The
// control object shows the device's side: outstanding counts, request counts, the last refusal,
// and ReleaseAll for what callers left behind.
TEST_F(RefDeviceTest, AllocationMapsWritesReadsAndReleases) {
    // Ends 100 bytes into a fourth page; with 4096-byte pages that is 12388 bytes. The file size
    // checked below must be this exact number and not the rounded 16384.
    const uint64_t size = 3 * PageSize() + 100;
    int32_t fd = -1;
    ASSERT_EQ(Alloc(size, kUsageCpu, &fd), 0);
    ASSERT_GE(fd, 0);

    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
    int seals = fcntl(fd, F_GET_SEALS);
    // Shrinking and growing are sealed, and F_SEAL_SEAL keeps further seals from being added. The
    // size a mapping relies on can therefore not change under it.
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    // A write seal would make shared writable mappings fail, so memory meant for the CPU must not
    // carry one.
    EXPECT_EQ(seals & F_SEAL_WRITE, 0);
    EXPECT_NE(ftruncate(fd, static_cast<off_t>(size * 2)), 0) << "the size is sealed";

    uint64_t first = 0;
    uint64_t second = 0;
    ASSERT_EQ(MapCpu(fd, size, &first), 0);
    ASSERT_EQ(MapCpu(fd, size, &second), 0);
    ASSERT_NE(first, 0u);
    // Mapping the same buffer twice gives two addresses, each counted and each needing its own
    // unmap.
    ASSERT_NE(second, first);
    Outstanding held = control->GetOutstanding();
    EXPECT_EQ(held.buffers, 1u);
    EXPECT_EQ(held.allocDescriptors, 1u);
    EXPECT_EQ(held.cpuMappings, 2u);
    EXPECT_EQ(DeviceMemoryMappingCount(), 2);

    // Both mappings and the descriptor show one memory, up to its last byte.
    auto* writer = reinterpret_cast<uint8_t*>(first);
    for (uint64_t i = 0; i < size; ++i) {
        // Because 7 is odd, the byte values run through all 256 before they repeat: index 0 gives
        // 1, index 36 gives 253 and index 37 wraps to 4. A mapping shifted by a few bytes would
        // not compare equal.
        writer[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    const auto* reader = reinterpret_cast<const uint8_t*>(second);
    EXPECT_EQ(std::memcmp(reader, writer, size), 0);
    uint8_t last = 0;
    // Reads through the descriptor and not a mapping, at the last valid offset. A buffer cut to
    // whole pages would return 0 bytes here.
    ASSERT_EQ(pread(fd, &last, 1, static_cast<off_t>(size - 1)), 1);
    EXPECT_EQ(last, static_cast<uint8_t>((size - 1) * 7 + 1));

    EXPECT_EQ(UnmapCpu(fd, size, first), 0);
    EXPECT_EQ(UnmapCpu(fd, size, second), 0);
    EXPECT_EQ(Free(fd), 0);
    EXPECT_FALSE(IsOpen(fd));
}

TEST_F(RefDeviceTest, UsageQueriesFollowTheProtectedBit) {
    struct Case {
        uint64_t usage;
        bool isProtected;
    };
    // Only bit 0x4000 decides. 0x3FFF sets every bit below it and stays unprotected, while
    // 0x100004000 shows that the bit still counts when higher ones are set.
    const Case cases[] = {
        {0x0, false},           {0x1, false},   {0x3, false},   {0x3FFF, false},
        {0x4000, true},         {0x4001, true}, {0xFFFF, true}, {0x100000000ULL, false},
        {0x100004000ULL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "usage " << std::hex << c.usage);
        EXPECT_EQ(device->CanMapApva(c.usage), !c.isProtected);
        EXPECT_EQ(device->CanMapIova(c.usage), !c.isProtected);
        EXPECT_EQ(device->CanGetPhyAddr(c.usage), !c.isProtected);
        EXPECT_EQ(device->IsSecureMemUsage(c.usage), c.isProtected);
    }
}

TEST_F(RefDeviceTest, ProtectedMemoryHasOnlyASecureAddress) {
    const uint64_t size = 2 * PageSize() + 1;
    int32_t fd = -1;
    // The extra bit 0x1 shows that other usage does not soften protection.
    ASSERT_EQ(Alloc(size, kUsageProtected | 0x1, &fd), 0);
    EXPECT_NE(fcntl(fd, F_GET_SEALS) & F_SEAL_WRITE, 0);
    // The write seal makes the kernel itself refuse a shared writable mapping, so the protection
    // does not rest on the device's requests alone.
    EXPECT_EQ(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);

    uint64_t out = 0;
    EXPECT_EQ(MapCpu(fd, size, &out), -EPERM);
    EXPECT_EQ(MapDevice(fd, 256, &out), -EPERM);
    EXPECT_EQ(PhysicalAddress(fd, &out), -EPERM);
    // One variable served all three refused requests, so none of them handed out an address.
    EXPECT_EQ(out, 0u);

    uint64_t secure = 0;
    uint64_t again = 0;
    ASSERT_EQ(SetSecure(fd, size, &secure), 0);
    EXPECT_NE(secure, 0u);
    EXPECT_EQ(secure % PageSize(), 0u);
    // Setting secure memory again returns the same address but adds a hold, so two resets are
    // needed before the memory can be freed.
    ASSERT_EQ(SetSecure(fd, size, &again), 0);
    EXPECT_EQ(again, secure);
    EXPECT_EQ(control->GetOutstanding().secureMappings, 2u);
    EXPECT_EQ(Free(fd), -EBUSY);

    // An address one page off is refused and uses up no hold: the two correct resets that follow
    // both succeed.
    EXPECT_EQ(ResetSecure(fd, size, secure + PageSize()), -EINVAL);
    EXPECT_EQ(ResetSecure(fd, size, secure), 0);
    EXPECT_EQ(ResetSecure(fd, size, secure), 0);
    EXPECT_EQ(ResetSecure(fd, size, secure), -EINVAL) << "nothing left to reset";

    int32_t plain = -1;
    ASSERT_EQ(Alloc(size, kUsageCpu, &plain), 0);
    // The rule works both ways: ordinary memory gets no secure address, just as protected memory
    // gets no other kind.
    EXPECT_EQ(SetSecure(plain, size, &out), -EPERM);
    // One byte more still lies in the buffer's third page, yet it is refused. The limit is the
    // exact size and not the rounded one.
    EXPECT_EQ(SetSecure(fd, size + 1, &out), -EINVAL);
    EXPECT_EQ(control->GetOutstanding().secureMappings, 0u);
    EXPECT_EQ(Free(plain), 0);
    EXPECT_EQ(Free(fd), 0);
}

TEST_F(RefDeviceTest, PhysicalAddressesAreStableAndNeverShared) {
    // These round up to one, one and six pages, so a range reserved by byte size instead of by
    // whole pages could overlap its neighbour.
    const uint64_t sizes[] = {1, PageSize(), 5 * PageSize() + 3};
    std::vector<int32_t> fds;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (uint64_t size : sizes) {
        int32_t fd = -1;
        ASSERT_EQ(Alloc(size, kUsageCpu, &fd), 0);
        uint64_t phyAddr = 0;
        uint64_t repeated = 0;
        ASSERT_EQ(PhysicalAddress(fd, &phyAddr), 0);
        ASSERT_EQ(PhysicalAddress(fd, &repeated), 0);
        EXPECT_NE(phyAddr, 0u);
        EXPECT_EQ(repeated, phyAddr);
        EXPECT_EQ(phyAddr % PageSize(), 0u);
        fds.push_back(fd);
        ranges.emplace_back(phyAddr, PageRound(size));
    }
    // A buffer allocated after another was freed gets an address of its own, too.
    ASSERT_EQ(Free(fds[0]), 0);
    int32_t later = -1;
    uint64_t laterAddr = 0;
    ASSERT_EQ(Alloc(sizes[0], kUsageCpu, &later), 0);
    ASSERT_EQ(PhysicalAddress(later, &laterAddr), 0);
    // The freed buffer's range stays in the list, so the new address must differ from that one
    // too. Four ranges make six pairs to compare.
    ranges.emplace_back(laterAddr, PageRound(sizes[0]));
    // Replaces the descriptor that was freed, so the clean-up loop frees each live buffer once.
    fds[0] = later;

    for (size_t a = 0; a < ranges.size(); ++a) {
        for (size_t b = a + 1; b < ranges.size(); ++b) {
            SCOPED_TRACE(testing::Message() << "allocations " << a << " and " << b);
            // The ranges exclude their end, so neighbours may touch: 0x1000 with length 0x1000 and
            // a second range starting at 0x2000 are disjoint.
            bool disjoint = ranges[a].first + ranges[a].second <= ranges[b].first ||
                            ranges[b].first + ranges[b].second <= ranges[a].first;
            EXPECT_TRUE(disjoint);
        }
    }
    for (int32_t fd : fds) {
        EXPECT_EQ(Free(fd), 0);
    }
}

TEST_F(RefDeviceTest, FreeWaitsUntilNothingIsMappedThroughTheDescriptor) {
    const uint64_t size = PageSize();
    int32_t fd = -1;
    ASSERT_EQ(Alloc(size, kUsageCpu, &fd), 0);
    uint64_t apva = 0;
    uint64_t iova = 0;
    ASSERT_EQ(MapCpu(fd, size, &apva), 0);
    ASSERT_EQ(MapDevice(fd, 258, &iova), 0);

    // Both mappings are held at this point. Each of them alone is enough to block the free, as the
    // next attempt shows with only the device address left.
    EXPECT_EQ(Free(fd), -EBUSY);
    ASSERT_EQ(UnmapCpu(fd, size, apva), 0);
    EXPECT_EQ(Free(fd), -EBUSY) << "the device address is still held";
    EXPECT_TRUE(IsOpen(fd));
    ASSERT_EQ(UnmapDevice(fd, 258, iova), 0);
    EXPECT_EQ(Free(fd), 0);
    // The first free closed the descriptor, so the number means nothing to the device any more and
    // the answer is -EBADF, not -EINVAL.
    EXPECT_EQ(Free(fd), -EBADF) << "second free of the same descriptor";
}

TEST_F(RefDeviceTest, FreeOfTheSecondKindClosesACallersDescriptorOfDeviceMemory) {
    int32_t fd = -1;
    ASSERT_EQ(Alloc(PageSize(), kUsageCpu, &fd), 0);
    // The device did not hand out this number, but it refers to the device's memory, which is what
    // the second kind of free goes by.
    int duplicate = dup(fd);
    ASSERT_GE(duplicate, 0);
    EXPECT_EQ(Free(duplicate, 0), 0);
    EXPECT_FALSE(IsOpen(duplicate));

    UniqueFd foreign = ForeignMemory(PageSize());
    ASSERT_GE(foreign.Get(), 0);
    EXPECT_EQ(Free(foreign.Get(), 0), -EBADF);
    EXPECT_TRUE(IsOpen(foreign.Get())) << "the device closes only descriptors of its memory";
    EXPECT_EQ(Free(fd, 0), -EINVAL) << "the device's own descriptor is freed as an allocation";
    // Only 0 and 1 are kinds of free. The refusal leaves the descriptor open, so the ordinary free
    // below still works.
    EXPECT_EQ(Free(fd, 2), -EINVAL);
    EXPECT_TRUE(IsOpen(fd));
    EXPECT_EQ(Free(fd), 0);
}

// A descriptor the device made for a caller outside the library, as another allocator hands one
// over: mapped like an allocation's, and given back by the second kind of free once nothing is
// mapped through it.
TEST_F(RefDeviceTest, ADescriptorMadeForACallerIsMappedAndFreedAsTheSecondKind) {
    const uint64_t size = 2 * PageSize();
    const int32_t fd = control->CreateCallerDescriptor(size, kUsageCpu);
    ASSERT_GE(fd, 0) << control->LastRefusal();
    // A descriptor made for a caller is counted together with those of allocations, although it is
    // freed differently.
    EXPECT_EQ(control->GetOutstanding().allocDescriptors, 1u);
    uint64_t apva = 0;
    uint64_t iova = 0;
    uint64_t phyAddr = 0;
    ASSERT_EQ(MapCpu(fd, size, &apva), 0);
    std::memset(reinterpret_cast<void*>(apva), 0x6B, size);
    uint8_t last = 0;
    ASSERT_EQ(pread(fd, &last, 1, static_cast<off_t>(size - 1)), 1);
    EXPECT_EQ(last, 0x6B);
    ASSERT_EQ(MapDevice(fd, 257, &iova), 0);
    EXPECT_EQ(PhysicalAddress(fd, &phyAddr), 0);

    // The wrong kind is reported even though mappings exist, so the kind is judged before the
    // mappings. With the right kind, the next line gets -EBUSY.
    EXPECT_EQ(Free(fd, 1), -EINVAL) << "not an allocation";
    EXPECT_EQ(Free(fd, 0), -EBUSY) << "still mapped";
    ASSERT_EQ(UnmapCpu(fd, size, apva), 0);
    ASSERT_EQ(UnmapDevice(fd, 257, iova), 0);
    EXPECT_EQ(Free(fd, 0), 0);
    EXPECT_FALSE(IsOpen(fd));

    // Failure is a plain -1 here and not a negative error code as in the request statuses.
    EXPECT_EQ(control->CreateCallerDescriptor(0, kUsageCpu), -1);
    const int32_t secure = control->CreateCallerDescriptor(size, kUsageProtected);
    ASSERT_GE(secure, 0);
    EXPECT_EQ(MapCpu(secure, size, &apva), -EPERM) << "protected memory has no CPU mapping";
    EXPECT_EQ(Free(secure, 0), 0);
}

TEST_F(RefDeviceTest, CacheMaintenanceAcceptsOnlyRangesInsideAMappingOfItsMemory) {
    const uint64_t size = 4 * PageSize() + 10;
    int32_t fd = -1;
    int32_t other = -1;
    ASSERT_EQ(Alloc(size, kUsageCpu, &fd), 0);
    // A second buffer of equal size supplies a valid mapping that belongs to other memory, for the
    // case that mixes the two.
    ASSERT_EQ(Alloc(size, kUsageCpu, &other), 0);
    uint64_t apva = 0;
    uint64_t otherApva = 0;
    ASSERT_EQ(MapCpu(fd, size, &apva), 0);
    ASSERT_EQ(MapCpu(other, size, &otherApva), 0);

    struct Case {
        const char* name;
        int32_t fd;
        uint64_t apva;
        uint64_t offset;
        uint64_t length;
        uint32_t op;
        bool accepted;
    };
    // The last byte is accepted because offset size - 1 plus length 1 ends exactly at size.
    // UINT64_MAX - 2 plus 8 wraps to 5, which looks like a small end inside the buffer, so a check
    // of the plain sum would let it through. An address one byte before the mapping is refused
    // although its second byte lies inside.
    const Case cases[] = {
        {"whole buffer", fd, apva, 0, size, ION_SYNC_CLEAN, true},
        {"last byte", fd, apva, size - 1, 1, ION_SYNC_INVALIDATE, true},
        {"inner range", fd, apva, PageSize(), 2 * PageSize(), ION_SYNC_CLEAN, true},
        {"one byte past the end", fd, apva, 0, size + 1, ION_SYNC_CLEAN, false},
        {"starts past the end", fd, apva, size, 1, ION_SYNC_CLEAN, false},
        {"empty range", fd, apva, 0, 0, ION_SYNC_CLEAN, false},
        {"offset wraps around", fd, apva, UINT64_MAX - 2, 8, ION_SYNC_CLEAN, false},
        {"before the mapping", fd, apva - 1, 0, 2, ION_SYNC_CLEAN, false},
        {"another buffer's mapping", fd, otherApva, 0, size, ION_SYNC_CLEAN, false},
        {"not one of its descriptors", 987, apva, 0, size, ION_SYNC_CLEAN, false},
        {"unknown operation", fd, apva, 0, size, 3, false},
        {"no operation", fd, apva, 0, size, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t local = SyncLocal(c.fd, c.apva, c.offset, c.length, c.op);
        EXPECT_EQ(local == 0, c.accepted) << local << " " << control->LastRefusal();
        // Sync takes no offset, so only cases starting at 0 can be repeated with it, and both
        // requests must then agree.
        if (c.offset == 0) {
            int32_t whole = Sync(c.fd, c.apva, c.length, c.op);
            EXPECT_EQ(whole == 0, c.accepted) << whole << " " << control->LastRefusal();
        }
    }

    ASSERT_EQ(UnmapCpu(fd, size, apva), 0);
    // The same address and size were accepted while mapped, so only the missing mapping can cause
    // this refusal.
    EXPECT_NE(Sync(fd, apva, size), 0) << "no mapping is left";
    EXPECT_EQ(UnmapCpu(other, size, otherApva), 0);
    EXPECT_EQ(Free(fd), 0);
    EXPECT_EQ(Free(other), 0);
}

TEST_F(RefDeviceTest, SecureTaIsOpenUntilEveryOpenIsClosed) {
    auto open = [this](uint32_t action) {
        auto request = std::make_shared<IonReqOpenSecTa>();
        request->action = action;
        return Send(request);
    };
    auto closeTa = [this](uint32_t action) {
        auto request = std::make_shared<IonReqCloseSecTa>();
        request->action = action;
        return Send(request);
    };
    // Closing needs an earlier open. The same -EPERM returns at the end, when the count is back at
    // 0.
    EXPECT_EQ(closeTa(1), -EPERM);
    EXPECT_EQ(open(0), 0);
    EXPECT_EQ(open(0), 0);
    EXPECT_EQ(control->SecureTaOpenCount(), 2u);
    // Opening takes action 0 and closing action 1. The swapped values are refused without changing
    // the count, which is why one correct close then brings it from 2 to 1.
    EXPECT_EQ(open(1), -EINVAL);
    EXPECT_EQ(closeTa(0), -EINVAL);
    EXPECT_EQ(closeTa(1), 0);
    EXPECT_EQ(control->SecureTaOpenCount(), 1u);
    EXPECT_EQ(closeTa(1), 0);
    EXPECT_EQ(control->SecureTaOpenCount(), 0u);
    EXPECT_EQ(closeTa(1), -EPERM);
}

TEST_F(RefDeviceTest, AllocationsThatCannotExistAreRefused) {
    // File sizes are signed 64-bit numbers, so 2^63 is the first size that no file can have. As a
    // signed value it would be negative, and UINT64_MAX would be -1.
    const uint64_t sizes[] = {0, static_cast<uint64_t>(INT64_MAX) + 1, UINT64_MAX};
    for (uint64_t size : sizes) {
        SCOPED_TRACE(size);
        // Starts at 0, which could be a real descriptor, so the -1 expected below must have been
        // written by the refused request.
        int32_t fd = 0;
        EXPECT_EQ(Alloc(size, kUsageCpu, &fd), -EINVAL);
        EXPECT_EQ(fd, -1);
    }
}

// A record whose class is not the one its type code names.
struct Impostor : IonRequest {
    // It has only the base record's fields. A device that cast it by type code alone would read
    // members that do not exist.
    explicit Impostor(uint32_t type) : IonRequest(type) {}
};

TEST_F(RefDeviceTest, BadRequestsAreRefusedAndChangeNothing) {
    const uint64_t size = 2 * PageSize();
    int32_t fd = -1;
    ASSERT_EQ(Alloc(size, kUsageCpu, &fd), 0);
    uint64_t apva = 0;
    uint64_t iova = 0;
    ASSERT_EQ(MapCpu(fd, size, &apva), 0);
    ASSERT_EQ(MapDevice(fd, 256, &iova), 0);
    UniqueFd foreign = ForeignMemory(size);
    ASSERT_GE(foreign.Get(), 0);
    const int32_t alien = foreign.Get();
    // Taken after the two mappings and before any bad request, so every case is compared with the
    // same state and a slow drift would show as well.
    const Outstanding before = control->GetOutstanding();
    const uint64_t mapsBefore = control->RequestCount(ION_REQ_MAP_IOVA);
    uint64_t out = 0;

    struct Case {
        const char* name;
        std::function<int32_t()> send;
    };
    const Case cases[] = {
        {"no record", [&] { return Send(nullptr); }},
        {"type 0", [&] { return Send(std::make_shared<Impostor>(0)); }},
        {"type 16", [&] { return Send(std::make_shared<Impostor>(16)); }},
        {"type 0xFFFFFFFF", [&] { return Send(std::make_shared<Impostor>(0xFFFFFFFF)); }},
        {"base record claiming an allocation",
         [&] { return Send(std::make_shared<Impostor>(ION_REQ_ALLOC)); }},
        {"free record claiming an import",
         [&] {
             auto request = std::make_shared<IonReqFree>();
             // Changed after construction, so a record of one real class claims to be another.
             request->type = ION_REQ_IMPORT;
             request->fd = fd;
             return Send(request);
         }},
        {"map apva of a foreign descriptor", [&] { return MapCpu(alien, size, &out); }},
        {"map apva of descriptor -1", [&] { return MapCpu(-1, size, &out); }},
        {"map apva of size 0", [&] { return MapCpu(fd, 0, &out); }},
        {"map apva beyond the buffer", [&] { return MapCpu(fd, size + 1, &out); }},
        {"unmap apva of an unknown address", [&] { return UnmapCpu(fd, size, apva + 4096); }},
        {"unmap apva through another descriptor", [&] { return UnmapCpu(alien, size, apva); }},
        {"unmap apva with another size", [&] { return UnmapCpu(fd, size - 1, apva); }},
        {"map iova of a foreign descriptor", [&] { return MapDevice(alien, 256, &out); }},
        {"map iova of device type 255", [&] { return MapDevice(fd, 255, &out); }},
        {"map iova of device type 271", [&] { return MapDevice(fd, 271, &out); }},
        {"map iova of device type 0", [&] { return MapDevice(fd, 0, &out); }},
        {"unmap iova of an unknown address", [&] { return UnmapDevice(fd, 256, iova + 4096); }},
        {"unmap iova of an unmapped type", [&] { return UnmapDevice(fd, 257, iova); }},
        {"unmap iova of device type 271", [&] { return UnmapDevice(fd, 271, iova); }},
        {"unmap iova through a foreign descriptor", [&] { return UnmapDevice(alien, 256, iova); }},
        {"physical address of a foreign descriptor", [&] { return PhysicalAddress(alien, &out); }},
        {"secure memory of a foreign descriptor", [&] { return SetSecure(alien, size, &out); }},
        {"reset of secure memory never set", [&] { return ResetSecure(fd, size, iova); }},
        {"sync of a foreign descriptor", [&] { return Sync(alien, apva, size); }},
        {"free of a foreign descriptor", [&] { return Free(alien); }},
        {"un-import of an unknown import", [&] { return UnImport(7, fd, apva, size); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(c.send(), 0);
        Outstanding now = control->GetOutstanding();
        // Comparing the descriptions covers all the counts they print at once, and a failure shows
        // both states in words.
        EXPECT_EQ(Describe(now), Describe(before));
    }
    EXPECT_TRUE(IsOpen(alien));
    // Four cases ask for a device address: the foreign descriptor and the types 255, 271 and 0.
    // 255 and 271 lie just outside the range, of which 256 and 270 are accepted in these tests.
    EXPECT_EQ(control->RequestCount(ION_REQ_MAP_IOVA) - mapsBefore, 4u)
        << "refused requests are counted";

    EXPECT_EQ(MapCpu(fd, size, &out), 0) << "the device still serves after the refusals";
    EXPECT_EQ(UnmapCpu(fd, size, out), 0);
    // The original mapping survived every refused unmap, so it can still be undone here, and only
    // once.
    EXPECT_EQ(UnmapCpu(fd, size, apva), 0);
    EXPECT_EQ(UnmapCpu(fd, size, apva), -EINVAL) << "second unmap of the same address";
    EXPECT_EQ(UnmapDevice(fd, 256, iova), 0);
    EXPECT_EQ(UnmapDevice(fd, 256, iova), -EINVAL) << "second unmap of the same address";
    EXPECT_EQ(Free(fd), 0);
}

TEST_F(RefDeviceTest, ARefusalSaysWhatWasWrong) {
    uint64_t out = 0;
    EXPECT_EQ(MapCpu(4242, PageSize(), &out), -EBADF);
    // The text must name the descriptor from the request, so that a failing caller can be traced
    // from the message alone.
    EXPECT_NE(control->LastRefusal().find("fd 4242"), std::string::npos) << control->LastRefusal();
}

TEST_F(RefDeviceTest, ReleaseAllGivesBackWhatCallersLeftBehind) {
    const uint64_t size = PageSize() + 1;
    int32_t fd = -1;
    ASSERT_EQ(Alloc(size, kUsageCpu, &fd), 0);
    uint64_t apva = 0;
    uint64_t iova = 0;
    ASSERT_EQ(MapCpu(fd, size, &apva), 0);
    ASSERT_EQ(MapDevice(fd, 256, &iova), 0);
    // Overwrites the address for type 256, which is not needed again: nothing is unmapped by hand
    // in this test.
    ASSERT_EQ(MapDevice(fd, 270, &iova), 0);
    native_handle* handle = control->CreateNativeHandle(fd, 64);
    ASSERT_NE(handle, nullptr);
    int32_t status = -1;
    auto imported = Import(handle, &status);
    ASSERT_EQ(status, 0);
    // The handle is given back before the release, so its descriptor is not part of the count
    // below.
    control->DeleteNativeHandle(handle);

    // Allocation: descriptor, CPU mapping, two device addresses; import: descriptor, CPU
    // mapping, default device address.
    EXPECT_EQ(control->ReleaseAll(), 7u);
    EXPECT_TRUE(control->GetOutstanding().Empty());
    EXPECT_FALSE(IsOpen(fd));
    EXPECT_FALSE(IsOpen(imported->fd));
    // A second call finds nothing, so the first one also cleared the device's records and did not
    // merely close descriptors.
    EXPECT_EQ(control->ReleaseAll(), 0u);
}

}  // namespace
}  // namespace refdevicetest
