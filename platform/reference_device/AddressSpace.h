#pragma once

#include <cstdint>
#include <map>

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
    uint64_t m_pageSize;
    uint64_t m_inUse = 0;
    std::map<uint64_t, uint64_t> m_free;       // start -> length; neighbours always merged
    std::map<uint64_t, uint64_t> m_allocated;  // start -> length
};

}  // namespace refdevice
