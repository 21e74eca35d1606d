// The simulated IOMMU of the reference device: one address space per device type.

#include <cerrno>
#include <map>
#include <vector>

#include "DeviceFixture.h"

namespace refdevicetest {
namespace {

// Checks how the device hands out, shares, reuses and refuses address ranges, mostly by mapping
// buffers and comparing the answers. Ranges are half-open and are compared within one device type
// and, in the first test, across types as well. Several tests rely on the device choosing the
// first free range that fits, so the order of their map and unmap calls decides which address they
// expect. Each test unmaps and frees what it made, as the fixture's final check demands.
struct Range {
    uint64_t start;
    uint64_t length;
};

// Ranges that only touch do not overlap: {0x1000, 0x1000} ends where {0x2000, 0x1000} starts, and
// 0x2000 < 0x2000 is false.
bool Overlap(const Range& a, const Range& b) {
    return a.start < b.start + b.length && b.start < a.start + a.length;
}

// Compares each pair once and goes on after a failure, so one run reports all the clashes. The 18
// ranges of the first test make 153 pairs.
void ExpectDisjoint(const std::vector<Range>& ranges) {
    for (size_t a = 0; a < ranges.size(); ++a) {
        for (size_t b = a + 1; b < ranges.size(); ++b) {
            EXPECT_FALSE(Overlap(ranges[a], ranges[b]))
                << "ranges " << a << " and " << b << " at " << std::hex << ranges[a].start
                << " and " << ranges[b].start;
        }
    }
}

TEST_F(RefDeviceTest, MappingsArePageAlignedPageRoundedAndDisjointPerDeviceType) {
    const uint64_t page = PageSize();
    // Sizes on both sides of a page boundary. With 4096-byte pages they round to 1, 1, 1, 2, 6 and
    // 257 pages.
    const uint64_t sizes[] = {1, page - 1, page, page + 1, 5 * page + 7, (1 << 20) + 3};
    const uint32_t types[] = {256, 263, 270};
    std::vector<int32_t> fds;
    std::map<uint32_t, std::vector<Range>> rangesByType;
    for (uint64_t size : sizes) {
        int32_t fd = -1;
        ASSERT_EQ(Alloc(size, kUsageCpu, &fd), 0);
        fds.push_back(fd);
        for (uint32_t type : types) {
            SCOPED_TRACE(testing::Message() << "size " << size << ", device type " << type);
            uint64_t iova = 0;
            uint64_t iovaSize = 0;
            // The same mapSize goes with each buffer, from one byte to over a MiB, while the
            // expected length follows the buffer's size alone.
            ASSERT_EQ(MapDevice(fd, type, &iova, &iovaSize, 0x1000), 0);
            EXPECT_NE(iova, 0u);
            EXPECT_EQ(iova % page, 0u);
            EXPECT_EQ(iovaSize, PageRound(size)) << "mapSize does not change the mapping";
            rangesByType[type].push_back({iova, iovaSize});
        }
    }
    std::vector<Range> all;
    for (const auto& entry : rangesByType) {
        SCOPED_TRACE(testing::Message() << "device type " << entry.first);
        ExpectDisjoint(entry.second);
        all.insert(all.end(), entry.second.begin(), entry.second.end());
    }
    // Each type has a space of its own: an address recorded under the wrong type is never valid.
    ExpectDisjoint(all);
    // Six buffers, each mapped for three types.
    EXPECT_EQ(control->GetOutstanding().DeviceMappingsTotal(), 18u);

    for (size_t i = 0; i < fds.size(); ++i) {
        for (uint32_t type : types) {
            // Ranges were recorded in the order of fds, so index i names the same buffer in both.
            const Range& range = rangesByType[type][i];
            EXPECT_EQ(UnmapDevice(fds[i], type, range.start, range.length), 0);
        }
        EXPECT_EQ(Free(fds[i]), 0);
    }
}

// One buffer is mapped for all the types at the same time, so a mapping for one type must not
// stand in the way of another. The count for each type is read right after its map and must be
// exactly one.
TEST_F(RefDeviceTest, EveryDeviceTypeFrom256To270HasAnAddressSpace) {
    int32_t fd = -1;
    ASSERT_EQ(Alloc(PageSize(), kUsageCpu, &fd), 0);
    std::vector<uint64_t> addresses;
    for (uint32_t type = refdevice::kFirstDevType; type <= refdevice::kLastDevType; ++type) {
        SCOPED_TRACE(type);
        uint64_t iova = 0;
        ASSERT_EQ(MapDevice(fd, type, &iova), 0);
        EXPECT_EQ(control->GetOutstanding().deviceMappings[DevIndex(type)], 1u);
        addresses.push_back(iova);
    }
    for (uint32_t type = refdevice::kFirstDevType; type <= refdevice::kLastDevType; ++type) {
        // The addresses were pushed in ascending type order from the first type on, so DevIndex
        // finds the right one.
        EXPECT_EQ(UnmapDevice(fd, type, addresses[DevIndex(type)]), 0);
    }
    EXPECT_EQ(Free(fd), 0);
}

// Maps of the same buffer and type are counted: the address is shared, each map needs its own
// unmap, and the range becomes free only with the last one.
TEST_F(RefDeviceTest, SecondMapOfTheSameBufferAndTypeAnswersTheSameAddress) {
    const uint64_t size = 3 * PageSize();
    int32_t fd = -1;
    int32_t other = -1;
    ASSERT_EQ(Alloc(size, kUsageCpu, &fd), 0);
    ASSERT_EQ(Alloc(size, kUsageCpu, &other), 0);
    uint64_t first = 0;
    uint64_t second = 0;
    ASSERT_EQ(MapDevice(fd, 260, &first), 0);
    ASSERT_EQ(MapDevice(fd, 260, &second), 0);
    EXPECT_EQ(second, first);
    EXPECT_EQ(control->GetOutstanding().deviceMappings[DevIndex(260)], 2u);

    // One unmap leaves the address to the other map: nobody else is given it meanwhile.
    ASSERT_EQ(UnmapDevice(fd, 260, first), 0);
    uint64_t otherIova = 0;
    ASSERT_EQ(MapDevice(other, 260, &otherIova), 0);
    // The second buffer has the same size and would fit exactly into the first one's range, had
    // the first unmap already given it back.
    EXPECT_FALSE(Overlap({first, size}, {otherIova, size}));
    ASSERT_EQ(UnmapDevice(fd, 260, first), 0);
    EXPECT_EQ(UnmapDevice(fd, 260, first), -EINVAL) << "both maps are already undone";

    EXPECT_EQ(UnmapDevice(other, 260, otherIova), 0);
    EXPECT_EQ(Free(fd), 0);
    EXPECT_EQ(Free(other), 0);
}

// Buffer b stays mapped to keep the space from being empty, so c has to be placed into the hole
// that a left. All three have the same size, which makes the hole an exact fit.
TEST_F(RefDeviceTest, AnUnmappedRangeIsHandedOutAgain) {
    const uint64_t size = 2 * PageSize();
    int32_t a = -1;
    int32_t b = -1;
    int32_t c = -1;
    ASSERT_EQ(Alloc(size, kUsageCpu, &a), 0);
    ASSERT_EQ(Alloc(size, kUsageCpu, &b), 0);
    ASSERT_EQ(Alloc(size, kUsageCpu, &c), 0);
    uint64_t iovaA = 0;
    uint64_t iovaB = 0;
    uint64_t iovaC = 0;
    ASSERT_EQ(MapDevice(a, 265, &iovaA), 0);
    ASSERT_EQ(MapDevice(b, 265, &iovaB), 0);
    ASSERT_EQ(UnmapDevice(a, 265, iovaA), 0);
    ASSERT_EQ(MapDevice(c, 265, &iovaC), 0);
    // Holds because the device takes the first free range that fits, not the next one after the
    // latest mapping.
    EXPECT_EQ(iovaC, iovaA);

    EXPECT_EQ(UnmapDevice(b, 265, iovaB), 0);
    EXPECT_EQ(UnmapDevice(c, 265, iovaC), 0);
    for (int32_t fd : {a, b, c}) {
        EXPECT_EQ(Free(fd), 0);
    }
}

// Ranges given back join their free neighbours, on either side, into one range that a larger
// mapping fits, and never into one that reaches over a range still mapped.
TEST_F(RefDeviceTest, UnmappedRangesJoinTheirFreeNeighbours) {
    // One order of unmapping and the size that fits only if the freed pages were joined.
    struct Case {
        const char* name;
        std::vector<size_t> unmapOrder;  // of the three one-page mappings, left to right
        uint64_t pages;                  // of the mapping made after them
    };
    const Case cases[] = {
        {"after its left neighbour", {0, 1}, 2},
        {"before its right neighbour", {1, 0}, 2},
        {"between two free neighbours", {0, 2, 1}, 3},
    };
    const uint64_t page = PageSize();
    // Each case gives back everything it mapped, so the next one starts with an empty space for
    // type 262 again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t fds[3] = {-1, -1, -1};
        uint64_t iovas[3] = {};
        bool mapped[3] = {true, true, true};
        for (size_t i = 0; i < 3; ++i) {
            ASSERT_EQ(Alloc(page, kUsageCpu, &fds[i]), 0);
            ASSERT_EQ(MapDevice(fds[i], 262, &iovas[i]), 0);
        }
        // The cases speak of left and right neighbours, which means something only if the three
        // pages lie side by side. Hence the test stops here if they do not.
        ASSERT_EQ(iovas[1], iovas[0] + page) << "a fresh space hands out ranges in order";
        ASSERT_EQ(iovas[2], iovas[1] + page);
        // A fourth range keeps the right one from joining the rest of the space.
        int32_t tail = -1;
        uint64_t tailIova = 0;
        ASSERT_EQ(Alloc(page, kUsageCpu, &tail), 0);
        ASSERT_EQ(MapDevice(tail, 262, &tailIova), 0);
        // In the third case pages 0 and 2 are freed first and page 1 last, so a single unmap has
        // to join on both sides.
        for (size_t i : c.unmapOrder) {
            ASSERT_EQ(UnmapDevice(fds[i], 262, iovas[i]), 0);
            mapped[i] = false;
        }

        int32_t large = -1;
        uint64_t largeIova = 0;
        // Two or three pages, more than any single freed page holds. Without joining, the device
        // would have to place this mapping behind the tail.
        ASSERT_EQ(Alloc(c.pages * page, kUsageCpu, &large), 0);
        ASSERT_EQ(MapDevice(large, 262, &largeIova), 0);
        EXPECT_EQ(largeIova, iovas[0]) << "the first free range it fits is the joined one";
        const Range placed{largeIova, c.pages * page};
        EXPECT_FALSE(Overlap(placed, {tailIova, page}));
        for (size_t i = 0; i < 3; ++i) {
            // In the first two cases page 2 is still mapped and must lie outside the new range. In
            // the third none is left.
            if (mapped[i]) {
                EXPECT_FALSE(Overlap(placed, {iovas[i], page})) << "mapping " << i;
                EXPECT_EQ(UnmapDevice(fds[i], 262, iovas[i]), 0);
            }
        }
        EXPECT_EQ(UnmapDevice(large, 262, largeIova), 0);
        EXPECT_EQ(UnmapDevice(tail, 262, tailIova), 0);
        for (int32_t fd : {fds[0], fds[1], fds[2], large, tail}) {
            EXPECT_EQ(Free(fd), 0);
        }
    }
}

// Memory is sparse until touched, so two buffers of 2.5 GiB cost nothing but address space.
TEST_F(RefDeviceTest, AMappingThatDoesNotFitTheAddressSpaceIsRefused) {
    // 5 * 2^29 bytes is 2.5 GiB, so both buffers need 5 GiB. The ULL suffix matters: the value
    // does not fit a 32-bit int.
    const uint64_t size = 5ULL << 29;
    int32_t big = -1;
    int32_t second = -1;
    ASSERT_EQ(Alloc(size, kUsageCpu, &big), 0);
    ASSERT_EQ(Alloc(size, kUsageCpu, &second), 0);
    uint64_t iova = 0;
    uint64_t refused = 0;
    ASSERT_EQ(MapDevice(big, 256, &iova), 0);
    EXPECT_EQ(MapDevice(second, 256, &refused), -ENOMEM);
    // The refused request must leave no trace: index 0 is type 256, which still counts only the
    // first buffer's mapping.
    EXPECT_EQ(control->GetOutstanding().deviceMappings[0], 1u);
    // This time refused receives a real address, and the next line gives it back.
    ASSERT_EQ(MapDevice(second, 257, &refused), 0) << "another type has its own space";
    ASSERT_EQ(UnmapDevice(second, 257, refused), 0);

    ASSERT_EQ(UnmapDevice(big, 256, iova), 0);
    uint64_t fits = 0;
    // The same buffer that was refused now fits, so the refusal came from the space in use and not
    // from the buffer's size.
    ASSERT_EQ(MapDevice(second, 256, &fits), 0);
    EXPECT_EQ(UnmapDevice(second, 256, fits), 0);
    EXPECT_EQ(Free(big), 0);
    EXPECT_EQ(Free(second), 0);
}

}  // namespace
}  // namespace refdevicetest
