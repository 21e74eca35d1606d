/*
 * Move-only wrappers for a file descriptor and an mmap range, built on one scheme: a sentinel (-1
 * or MAP_FAILED) marks an empty owner, a move leaves its source at that sentinel, and the
 * destructor goes through Reset, which does nothing there. Only Release gives up a descriptor
 * without closing it.
 */
#pragma once

// Owners of the kernel resources the device obtains: each releases its resource exactly once.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

namespace refdevice {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        // Without this check, self-assignment would close the descriptor the object is meant to
        // keep.
        if (this != &other) {
            Reset();
            m_fd = other.Release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    // The caller becomes responsible for closing the result; a second call returns -1.
    int Release() { return std::exchange(m_fd, -1); }
    void Reset() {
        if (m_fd >= 0) {
            close(m_fd);  // on Linux the descriptor is gone even when close reports an error
            m_fd = -1;
        }
    }

private:
    int m_fd = -1;
};

class CpuMapping {
public:
    CpuMapping() = default;
    // An mmap result can be passed in unchecked: MAP_FAILED makes an empty owner, while a null
    // address counts as valid.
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
            // Unmapping needs the length too, so address and length are moved and cleared
            // together.
            munmap(m_address, m_length);
            m_address = MAP_FAILED;
            m_length = 0;
        }
    }

private:
    void* m_address = MAP_FAILED;
    size_t m_length = 0;
};

}  // namespace refdevice
