/*
 * Runs the buffer sequences that the benchmarks time against each other, at three levels: bare
 * system calls, requests sent straight to the device, and the library's own calls. Each round trip
 * makes and releases everything within one call and answers with a bool, so a timed call covers
 * the release too. The device entry points come from one library handle, opened on first use and
 * shared by every later look-up. The log filter is set in one place, and the warning count changes
 * it and then puts it back.
 */
#include "BenchSupport.h"

#include <android/log.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "host/HostPlatform.h"

namespace bench {

// A failed step leaves the mapping empty, so Valid() answers for the whole sequence; a descriptor
// already made is still closed by its owner.
RawSealedBuffer::RawSealedBuffer(uint64_t size)
    : m_fd(memfd_create("camera:raw", MFD_CLOEXEC | MFD_ALLOW_SEALING)) {
    // The order matters: once sealed against growing and shrinking, the file refuses ftruncate,
    // and F_SEAL_SEAL then bars further seals. Writing is not sealed, so the shared writable
    // mapping below is still allowed.
    if (!m_fd.Valid() || ftruncate(m_fd.Get(), static_cast<off_t>(size)) != 0 ||
        fcntl(m_fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        return;
    }
    m_mapping =
        CpuMapping(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd.Get(), 0), size);
}

bool RawRoundTrip(uint64_t size) {
    RawSealedBuffer buffer(size);
    benchmark::DoNotOptimize(buffer.Address());
    // The answer is taken before the buffer is destroyed, so munmap and close still fall inside
    // the timed call.
    return buffer.Valid();
}

bool RawRoundTripWithIdentityChecks(uint64_t size, int checks) {
    UniqueFd fd(memfd_create("camera:raw", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.Valid() || ftruncate(fd.Get(), static_cast<off_t>(size)) != 0 ||
        fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        return false;
    }
    // The identity of the new memory, and the checks of later requests; the last one comes
    // before the close.
    struct stat identity {};
    // All checks but the last run here: for 3 checks, i = 0 and 1 make two calls and the third
    // follows the unmapping. With 1 the loop is skipped, and with 0 no fstat is made at all.
    for (int i = 0; i + 1 < checks; ++i) {
        struct stat st {};
        if (syscall(SYS_fstat, fd.Get(), i == 0 ? &identity : &st) != 0) {
            return false;
        }
    }
    {
        // The inner scope unmaps before the last check, which gives the order munmap, fstat,
        // close.
        CpuMapping mapping(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0),
                           size);
        benchmark::DoNotOptimize(mapping.Address());
        if (!mapping.Valid()) {
            return false;
        }
    }
    struct stat st {};
    return checks <= 0 || syscall(SYS_fstat, fd.Get(), &st) == 0;
}

namespace {

using namespace PelkCamera;

// One request as the library sends it: a fresh record, filled, sent and kept for its answer.
template <typename Request, typename Fill>
std::shared_ptr<Request> Sent(PlatformIonDevice& device, Fill&& fill) {
    auto request = std::make_shared<Request>();
    fill(*request);
    // The device answers in the record it was sent, so the caller reads fd, apva or iova from the
    // returned pointer; null means a nonzero status.
    return device.SendRequest(request) == 0 ? request : nullptr;
}

}  // namespace

bool DeviceRoundTrip(PlatformIonDevice& device, unsigned int width, unsigned int height,
                     uint64_t size, bool withIova) {
    static const std::string kRequestor = "bench";
    auto alloc = Sent<IonReqAlloc>(device, [&](IonReqAlloc& r) {
        r.width = width;
        r.height = height;
        r.format = kYuvFormat;
        r.size = size;
        r.usage = kUsage;
        r.requestor = kRequestor;
    });
    if (!alloc || alloc->fd < 0) {
        return false;
    }
    const int32_t fd = alloc->fd;
    // From here on nothing returns early: whatever fails, the descriptor still reaches the free
    // request at the end.
    bool ok = (device.CanMapApva(kUsage) & 1U) != 0;
    auto apva = ok ? Sent<IonReqMapApva>(device,
                                         [&](IonReqMapApva& r) {
                                             r.fd = fd;
                                             r.size = size;
                                             r.usage = kUsage;
                                             r.requestor = kRequestor;
                                         })
                   : nullptr;
    std::shared_ptr<IonReqMapIova> iova;
    if (apva && withIova && (device.CanMapIova(kUsage) & 1U) != 0) {
        iova = Sent<IonReqMapIova>(device, [&](IonReqMapIova& r) {
            r.fd = fd;
            r.usage = kUsage;
            r.devType = kDevType;
        });
    }
    // A refused device address makes the result false, yet the CPU mapping made before it is still
    // released below.
    ok = apva && (!withIova || iova);
    if (apva) {
        // The request stands left of `&& ok`, so it is sent even after an earlier failure; the
        // other way round, short-circuiting would skip the release.
        ok = Sent<IonReqUnMapApva>(device,
                                   [&](IonReqUnMapApva& r) {
                                       r.fd = fd;
                                       r.size = size;
                                       r.apva = apva->apva;
                                       r.usage = kUsage;
                                   }) != nullptr &&
             ok;
    }
    if (iova && (device.CanMapIova(kUsage) & 1U) != 0) {
        ok = Sent<IonReqUnMapIova>(device,
                                   [&](IonReqUnMapIova& r) {
                                       r.fd = fd;
                                       r.iova = iova->iova;
                                       // The size to unmap is the one the device answered when
                                       // mapping, not the size asked for at allocation.
                                       r.size = iova->iovaSize;
                                       r.devType = kDevType;
                                   }) != nullptr &&
             ok;
    }
    return Sent<IonReqFree>(device,
                            [&](IonReqFree& r) {
                                r.fd = fd;
                                r.isAllocFd = 1;
                                r.usage = kUsage;
                            }) != nullptr &&
           ok;
}

std::shared_ptr<PelkCamera::ICameraBuffer> LibraryBuffer(unsigned int width, unsigned int height) {
    return PelkCamera::CameraBufferInterface::AllocCamBuffer(width, height, kYuvFormat, kUsage,
                                                             "bench");
}

bool LibraryRoundTrip(unsigned int width, unsigned int height, bool withIova) {
    std::shared_ptr<PelkCamera::ICameraBuffer> buffer = LibraryBuffer(width, height);
    if (!buffer) {
        return false;
    }
    if (withIova) {
        const uint64_t iova = buffer->GetIova(kDevType, 0);
        benchmark::DoNotOptimize(iova);
        return iova != 0;
    }
    benchmark::DoNotOptimize(buffer.get());
    return true;
}

// Allocates and drops a whole buffer to learn its size, so call it outside the timed loop.
uint64_t LibraryBufferSize(unsigned int width, unsigned int height) {
    std::shared_ptr<PelkCamera::ICameraBuffer> buffer = LibraryBuffer(width, height);
    return buffer ? buffer->GetSize() : 0;
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    const size_t middle = values.size() / 2;
    // Only a partial sort, but nothing before `middle` is then greater than the element there. For
    // {4, 1, 3, 2}, middle is 2 and upper is 3; the largest of the first two is 2, so the median
    // is 2.5.
    std::nth_element(values.begin(), values.begin() + middle, values.end());
    const double upper = values[middle];
    if (values.size() % 2 != 0) {
        return upper;
    }
    const double lower = *std::max_element(values.begin(), values.begin() + middle);
    return (lower + upper) / 2;
}

uint64_t GlibcBytesInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

namespace {

// The device library the executable runs on, loaded by its path (BENCH_DEVICE_PATH, set per
// executable) before the library looks for it by name. Closed at exit; the device itself stays
// loaded (it is built not to unload).
struct DeviceLibrary {
    DeviceLibrary() : handle(dlopen(BENCH_DEVICE_PATH, RTLD_NOW)) {}
    ~DeviceLibrary() {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
    DeviceLibrary(const DeviceLibrary&) = delete;
    DeviceLibrary& operator=(const DeviceLibrary&) = delete;
    void* handle;
};

std::string BenchLogFilter() {
    // Only an unset variable gives the default; one set to an empty string is passed on as it is.
    const char* tags = std::getenv("ANDROID_LOG_TAGS");
    return tags != nullptr ? tags : "*:e";
}

// The device library's entry point `name`, null when it has none.
void* DeviceEntry(const char* name) {
    // Opened once, on the first look-up, even if several threads ask together. A failed load is
    // not tried again: every entry is then null.
    static DeviceLibrary library;
    return library.handle != nullptr ? dlsym(library.handle, name) : nullptr;
}

}  // namespace

refdevice::ReferenceDeviceControl* DeviceControl() {
    auto get = reinterpret_cast<refdevice::GetReferenceDeviceControlFn>(
        DeviceEntry("GetReferenceDeviceControl"));
    return get != nullptr ? get() : nullptr;
}

PelkCamera::PlatformIonDevice* Device() {
    auto get =
        reinterpret_cast<PelkCamera::GetPlatformIonDeviceFn>(DeviceEntry("GetPlatformIonDevice"));
    return get != nullptr ? get() : nullptr;
}

void ApplyBenchLogFilter() {
    host::SetLogFilter(BenchLogFilter());
}

uint64_t CountWarnings(const std::function<void()>& operation, int times) {
    std::atomic<uint64_t> warnings{0};
    host::SetLogFilter("*:w");
    host::SetLogHook([&warnings](int prio, const std::string&, const std::string&) {
        if (prio >= ANDROID_LOG_WARN) {
            warnings.fetch_add(1, std::memory_order_relaxed);
        }
    });
    for (int i = 0; i < times; ++i) {
        operation();
    }
    // The hook refers to the local counter, so it must be removed before this function returns.
    // The result is the total over all runs; callers divide it themselves.
    host::SetLogHook({});
    ApplyBenchLogFilter();
    return warnings.load();
}

}  // namespace bench
