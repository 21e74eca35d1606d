#pragma once

// The one owner of a file descriptor: closed once by whoever holds it last, unless handed on.

#include <unistd.h>

#include <utility>

namespace base {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    // Hands the descriptor on (to a stream made with fdopen, to a caller); this owner is empty.
    int Release() { return std::exchange(m_fd, -1); }
    // Closes what is held and takes `fd` instead; taking the descriptor it holds keeps it open.
    void Reset(int fd = -1) {
        if (fd == m_fd) {
            return;
        }
        const int old = std::exchange(m_fd, fd);
        if (old >= 0) {
            close(old);  // on Linux the descriptor is gone even when close reports an error
        }
    }

private:
    int m_fd = -1;
};

}  // namespace base
