#pragma once

// The one owner of a CPU mapping made with mmap: unmapped once by whoever holds it last.

#include <sys/mman.h>

#include <cstddef>
#include <utility>

namespace base {

class CpuMapping {
public:
    CpuMapping() = default;
    // Takes MAP_FAILED (what a failed mmap answers) as empty.
    CpuMapping(void* address, size_t length) : m_address(address), m_length(length) {}
    ~CpuMapping() { Reset(); }
    CpuMapping(CpuMapping&& other) noexcept
        : m_address(std::exchange(other.m_address, MAP_FAILED)),
          m_length(std::exchange(other.m_length, 0)) {}
    CpuMapping& operator=(CpuMapping&& other) noexcept {
        if (this != &other) {
            Reset();
            m_address = std::exchange(other.m_address, MAP_FAILED);
            m_length = std::exchange(other.m_length, 0);
        }
        return *this;
    }
    CpuMapping(const CpuMapping&) = delete;
    CpuMapping& operator=(const CpuMapping&) = delete;

    void* Address() const { return m_address; }
    size_t Length() const { return m_length; }
    bool Valid() const { return m_address != MAP_FAILED; }
    void Reset() {
        if (m_address != MAP_FAILED) {
            munmap(m_address, m_length);
            m_address = MAP_FAILED;
            m_length = 0;
        }
    }

private:
    void* m_address = MAP_FAILED;
    size_t m_length = 0;
};

}  // namespace base
