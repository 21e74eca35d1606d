#pragma once

// Owners of the files the monitors open themselves: a descriptor and a stdio stream, each closed
// once by whoever holds it last.

#include <unistd.h>

#include <cstdio>
#include <memory>

namespace PelkCamera {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// A descriptor, closed when its owner goes unless it was handed on (Release) or closed (Reset).
class UniqueFd {
public:
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    // Another owner (a stream made with fdopen) closes the descriptor from now on.
    void Release() { m_fd = -1; }
    void Reset() {
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd;
};

}  // namespace PelkCamera
