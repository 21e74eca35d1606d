#include "AddressSpace.h"

#include <iterator>

namespace refdevice {

AddressSpace::AddressSpace(uint64_t base, uint64_t span, uint64_t pageSize) : m_pageSize(pageSize) {
    if (span > 0) {
        m_free.emplace(base, span);
    }
}

uint64_t AddressSpace::Allocate(uint64_t length) {
    if (length == 0 || length % m_pageSize != 0) {
        return 0;
    }
    for (auto it = m_free.begin(); it != m_free.end(); ++it) {
        if (it->second < length) {
            continue;
        }
        uint64_t start = it->first;
        uint64_t rest = it->second - length;
        m_free.erase(it);
        if (rest > 0) {
            m_free.emplace(start + length, rest);
        }
        m_allocated.emplace(start, length);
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
    m_allocated.erase(it);
    m_inUse -= length;

    auto next = m_free.lower_bound(start);
    uint64_t mergedStart = start;
    uint64_t mergedLength = length;
    if (next != m_free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == start) {
            mergedStart = prev->first;
            mergedLength += prev->second;
            m_free.erase(prev);
        }
    }
    if (next != m_free.end() && start + length == next->first) {
        mergedLength += next->second;
        m_free.erase(next);
    }
    m_free.emplace(mergedStart, mergedLength);
    return true;
}

}  // namespace refdevice
