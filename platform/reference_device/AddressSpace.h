#pragma once

#include <cstdint>
#include <map>

#include "SpareList.h"

namespace refdevice {

// Hands out page-aligned, non-overlapping address ranges from [base, base + span) and takes them
// back. First fit: a range given back is the first candidate for the next request that fits.
// Not thread-safe; the device calls it under its lock.
class AddressSpace {
public:
    AddressSpace(uint64_t base, uint64_t span, uint64_t pageSize);

    // Start of a free range of `length` bytes (a multiple of the page size), or 0 when none is
    // left or `length` is 0 or unaligned. The base is never 0, so 0 always means "no range".
    uint64_t Allocate(uint64_t length);
    // Returns a range that Allocate handed out; false (and no change) for anything else.
    bool Free(uint64_t start, uint64_t length);

    uint64_t BytesInUse() const { return m_inUse; }

private:
    using Ranges = std::map<uint64_t, uint64_t>;  // start -> length
    // A node of either map for `start` and `length`: a kept one when there is one.
    Ranges::node_type NodeFor(uint64_t start, uint64_t length);

    uint64_t m_pageSize;
    uint64_t m_inUse = 0;
    Ranges m_free;  // neighbours always merged
    Ranges m_allocated;
    // Nodes that merged ranges left over, for the next range to take: handing out a range and
    // taking it back make no heap allocation once a few have been.
    SpareList<Ranges::node_type> m_spare;
};

}  // namespace refdevice
