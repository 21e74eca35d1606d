#pragma once

// Request and answer of the kernel memory-statistics device "/dev/pelklog_exception".

#include <cstddef>
#include <cstdint>

constexpr uint32_t MEMSTAT_MAGIC = 0x5377FEFA;
constexpr uint32_t MEMSTAT_TYPE_PID = 11;
// ioctl request number: type 0xAF, number 1, no direction or size bits.
constexpr unsigned long LOGGER_MEMCHECK_GET_MEMSTAT = 0xAF01;

struct memstat_all {
    uint32_t magic;  // in: MEMSTAT_MAGIC
    int32_t pid;     // in
    uint32_t type;   // in: MEMSTAT_TYPE_PID
    uint32_t reserved0;
    uint64_t native_pss;  // out, bytes
    uint64_t java_pss;    // out, bytes
    uint64_t rss;         // out, bytes
    uint64_t reserved1;
    uint64_t ion_pid;  // out, bytes of platform memory of the process
    uint64_t reserved2[3];
};

static_assert(sizeof(memstat_all) == 80, "memstat_all size");
static_assert(offsetof(memstat_all, magic) == 0, "memstat_all::magic");
static_assert(offsetof(memstat_all, pid) == 4, "memstat_all::pid");
static_assert(offsetof(memstat_all, type) == 8, "memstat_all::type");
static_assert(offsetof(memstat_all, native_pss) == 16, "memstat_all::native_pss");
static_assert(offsetof(memstat_all, java_pss) == 24, "memstat_all::java_pss");
static_assert(offsetof(memstat_all, rss) == 32, "memstat_all::rss");
static_assert(offsetof(memstat_all, ion_pid) == 48, "memstat_all::ion_pid");

// The two calls through which the library reaches the device. On the device they are exactly
// open(2), read-only, and ioctl(2). The host has no such device: its stand-in
// (platform/host/src/Memstat.cpp) answers the same request from /proc. Both return -1 with errno
// set on failure, as the system calls do; the descriptor is closed with close(2).
#if defined(__ANDROID__)
#include <fcntl.h>
#include <sys/ioctl.h>

inline int MemstatOpen(const char* path) {
    return open(path, O_RDONLY | O_CLOEXEC);
}
inline int MemstatIoctl(int fd, unsigned long request, memstat_all* stat) {
    return ioctl(fd, request, stat);
}
#else
int MemstatOpen(const char* path);
int MemstatIoctl(int fd, unsigned long request, memstat_all* stat);
#endif

// Where the device lives.
constexpr const char* MEMSTAT_DEVICE_PATH = "/dev/pelklog_exception";
