#include "AddressSpace.h"

#include <iterator>

namespace refdevice {

namespace {

// Ranges in flight at once in one space are few: the nodes kept beyond them would only sit idle.
constexpr size_t kSpareNodes = 8;

}  // namespace

AddressSpace::AddressSpace(uint64_t base, uint64_t span, uint64_t pageSize)
    : m_pageSize(pageSize), m_spare(kSpareNodes) {
    if (span > 0) {
        m_free.emplace(base, span);
    }
}

AddressSpace::Ranges::node_type AddressSpace::NodeFor(uint64_t start, uint64_t length) {
    Ranges::node_type node = m_spare.Take();
    if (node.empty()) {
        // A fresh node, made the only way a map makes one, then taken out of it.
        Ranges made;
        made.emplace(start, length);
        node = made.extract(made.begin());
    }
    node.key() = start;
    node.mapped() = length;
    return node;
}

uint64_t AddressSpace::Allocate(uint64_t length) {
    if (length == 0 || length % m_pageSize != 0) {
        return 0;
    }
    for (auto it = m_free.begin(); it != m_free.end(); ++it) {
        if (it->second < length) {
            continue;
        }
        const uint64_t start = it->first;
        const uint64_t rest = it->second - length;
        if (rest > 0) {
            // Made first, so that running out of memory for it changes nothing. What is left of
            // the free range keeps its node, moved up past the new range.
            Ranges::node_type allocated = NodeFor(start, length);
            Ranges::node_type range = m_free.extract(it);
            range.key() = start + length;
            range.mapped() = rest;
            m_free.insert(std::move(range));
            m_allocated.insert(std::move(allocated));
        } else {
            Ranges::node_type range = m_free.extract(it);
            range.mapped() = length;
            m_allocated.insert(std::move(range));
        }
        m_inUse += length;
        return start;
    }
    return 0;
}

bool AddressSpace::Free(uint64_t start, uint64_t length) {
    auto it = m_allocated.find(start);
    if (it == m_allocated.end() || it->second != length) {
        return false;
    }
    // The range's node becomes the merged free range; the neighbours it swallows are kept.
    Ranges::node_type range = m_allocated.extract(it);
    m_inUse -= length;

    auto next = m_free.lower_bound(start);
    uint64_t mergedStart = start;
    uint64_t mergedLength = length;
    if (next != m_free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == start) {
            mergedStart = prev->first;
            mergedLength += prev->second;
            m_spare.Keep(m_free.extract(prev));
        }
    }
    if (next != m_free.end() && start + length == next->first) {
        mergedLength += next->second;
        m_spare.Keep(m_free.extract(next));
    }
    range.key() = mergedStart;
    range.mapped() = mergedLength;
    m_free.insert(std::move(range));
    return true;
}

}  // namespace refdevice
