/*
 * Loads whole files into memory under a size cap and writes files in place, reporting failure as
 * false plus a message naming the file. Named files and standard input share one read loop, which
 * finds the end by reading and not by asking for a size. Writing runs Open, Write as often as
 * needed, then Close; the descriptor and path kept between those calls are the only state. Close
 * counts as part of writing, because an error may surface only there.
 */
#include "FileBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace cambuf {

namespace {

// The name a message gives the file: standard input has none of its own.
std::string DisplayName(const std::string& path) {
    return path == kStandardInput ? std::string("standard input") : path;
}

// Reads `fd` to its end in pieces, rather than trusting a size the file may no longer have.
bool ReadAll(int fd, const std::string& name, size_t maxBytes, std::vector<uint8_t>& bytes,
             std::string& error) {
    bytes.clear();
    uint8_t piece[65536];
    for (;;) {
        const ssize_t got = read(fd, piece, sizeof(piece));
        // A signal arrived before any data was read, so nothing is lost by asking again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = "cannot read " + name + ": " + std::strerror(errno);
            return false;
        }
        if (got == 0) {
            return true;
        }
        // The subtraction cannot wrap, since earlier pieces passed this same check. With maxBytes
        // 100000, a first piece of 65536 leaves room for 34464, so a second piece of 40000 is
        // refused.
        if (static_cast<size_t>(got) > maxBytes - bytes.size()) {
            error = name + " is larger than " + std::to_string(maxBytes) + " bytes";
            return false;
        }
        bytes.insert(bytes.end(), piece, piece + got);
    }
}

}  // namespace

bool ReadFileBytes(const std::string& path, size_t maxBytes, std::vector<uint8_t>& bytes,
                   std::string& error) {
    if (path == kStandardInput) {
        // Standard input goes in as a bare descriptor, not owned here, so it stays open after the
        // read.
        return ReadAll(STDIN_FILENO, DisplayName(path), maxBytes, bytes, error);
    }
    const base::UniqueFd input(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.Valid()) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    return ReadAll(input.Get(), path, maxBytes, bytes, error);
}

bool OutputFile::Open(const std::string& path, std::string& error) {
    // A file still open from an earlier Open is closed first, and the outcome of that close is
    // dropped.
    std::string ignored;
    Close(ignored);
    // O_NONBLOCK keeps a FIFO at the path from holding the open until someone reads it; such a
    // path is refused below all the same.
    base::UniqueFd fd(open(
        path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
    if (!fd.Valid()) {
        // errno is copied before the message is built, since string allocation may change it.
        const int cause = errno;
        error = "cannot create " + path + ": ";
        if (cause == ELOOP) {
            error += "it is a symbolic link, which cambuf does not write through";
        } else if (cause == ENXIO) {
            error += "it is not a regular file";  // a FIFO nobody reads, or a device
        } else {
            error += std::strerror(cause);
        }
        return false;
    }
    struct stat status {};
    // The check asks the opened descriptor, not the path, so it judges the very file that would be
    // written.
    if (fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        error = "cannot create " + path + ": it is not a regular file";
        return false;
    }
    const int flags = fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int cause = errno;
        error = "cannot create " + path + ": " + std::strerror(cause);
        return false;
    }
    // The members are set only after the last check, so a refused Open leaves no file to write to.
    m_fd = std::move(fd);
    m_path = path;
    return true;
}

bool OutputFile::Write(const void* data, size_t size, std::string& error) {
    if (!m_fd.Valid()) {
        error = "cannot write " + (m_path.empty() ? std::string("a file not open") : m_path);
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t wrote = write(m_fd.Get(), bytes, size);
        const int cause = errno;
        if (wrote < 0 && cause == EINTR) {
            continue;
        }
        // A short write only advances the pointer and loops. Zero counts as failure, because
        // retrying it might never end.
        if (wrote <= 0) {
            error = "cannot write " + m_path + ": " +
                    (wrote < 0 ? std::strerror(cause) : "the file took nothing");
            return false;
        }
        bytes += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

bool OutputFile::Close(std::string& error) {
    if (!m_fd.Valid()) {
        // Closing a file that is not open succeeds, so a second Close is harmless.
        return true;
    }
    const int fd = m_fd.Release();
    // The descriptor is gone whatever close answers: retrying could close another one.
    if (close(fd) != 0) {
        const int cause = errno;
        if (cause != EINTR) {
            error = "cannot write " + m_path + ": " + std::strerror(cause);
            return false;
        }
    }
    return true;
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes,
                    std::string& error) {
    OutputFile file;
    // The chain stops at the first failing step, so `error` holds that step's reason.
    return file.Open(path, error) && file.Write(bytes.data(), bytes.size(), error) &&
           file.Close(error);
}

}  // namespace cambuf
