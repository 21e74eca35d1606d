#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace refdevice {

// Things kept for reuse once their use ended (a map's extracted nodes, a table's storage), so
// that a steady flow of allocations and frees makes no heap allocation for the books. `T` can be
// empty (a node handle, a unique_ptr): an empty one is never kept, and Take answers an empty one
// when none is kept. Never holds more than the room reserved when it is made, so keeping
// allocates nothing; past it, what is given goes (is freed). The caller clears what it keeps.
template <typename T>
class SpareList {
public:
    explicit SpareList(size_t capacity) { m_items.reserve(capacity); }

    void Keep(T item) {
        if (item && m_items.size() < m_items.capacity()) {
            m_items.push_back(std::move(item));
        }
    }

    T Take() {
        if (m_items.empty()) {
            return T();
        }
        T item = std::move(m_items.back());
        m_items.pop_back();
        return item;
    }

private:
    std::vector<T> m_items;
};

}  // namespace refdevice
