// Host stand-in for the kernel memory-statistics device. A descriptor of the device is a memfd
// named after it, so the library closes it like any other; a request on any other descriptor is
// refused as the kernel refuses an ioctl a file does not know. A process's figures come from its
// own /proc entries: rss from "VmRSS" of status, native pss from "Pss_Anon" of smaps_rollup, no
// java pss, and, for this process, the platform memory the reference device holds.

#include "memstat.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Mutex.h"
#include "ProcessWide.h"
#include "host/HostPlatform.h"
#include "reference_device/ReferenceDeviceControl.h"

namespace {

constexpr const char* kMemfdName = "pelklog_exception";
constexpr uint64_t kKb = 1024;

struct MemstatScript {
    base::Mutex mutex;  // guards every member below
    std::map<int32_t, host::MemstatAnswer> answers GUARDED_BY(mutex);
    std::vector<int32_t> requestedPids GUARDED_BY(mutex);
    int openError GUARDED_BY(mutex) = 0;
    int requestError GUARDED_BY(mutex) = 0;
};

MemstatScript& Script() {
    return host::ProcessWide<MemstatScript>();
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// The value in kB of the first line of `path` that starts with `key`, in bytes; false when the
// file cannot be read. A missing line counts as 0.
bool ReadKbField(const std::string& path, const char* key, uint64_t* bytes) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "re"));
    if (!file) {
        return false;
    }
    *bytes = 0;
    const size_t keyLength = std::strlen(key);
    char line[256];
    while (std::fgets(line, sizeof(line), file.get()) != nullptr) {
        unsigned long long kb = 0;
        if (std::strncmp(line, key, keyLength) == 0 &&
            std::sscanf(line + keyLength, "%llu", &kb) == 1) {
            *bytes = static_cast<uint64_t>(kb) * kKb;
            break;
        }
    }
    return true;
}

// Whether `fd` is a descriptor this stand-in handed out.
bool IsDeviceDescriptor(int fd) {
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char target[128] = {};
    ssize_t length = readlink(link, target, sizeof(target) - 1);
    if (length <= 0) {
        return false;
    }
    const std::string expected = std::string("/memfd:") + kMemfdName + " ";
    return std::strncmp(target, expected.c_str(), expected.size()) == 0;
}

// The platform memory the reference device holds, when it is the device this process loaded.
uint64_t ReferenceDeviceBytes() {
    void* library = dlopen("libplatform_device.so", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        return 0;
    }
    uint64_t bytes = 0;
    auto get = reinterpret_cast<refdevice::GetReferenceDeviceControlFn>(
        dlsym(library, "GetReferenceDeviceControl"));
    if (get != nullptr) {
        if (refdevice::ReferenceDeviceControl* control = get()) {
            bytes = control->HeldBytes();
        }
    }
    dlclose(library);  // gives back the reference RTLD_NOLOAD took; the device stays loaded
    return bytes;
}

int Fail(int error) {
    errno = error;
    return -1;
}

}  // namespace

int MemstatOpen(const char* path) {
    {
        MemstatScript& script = Script();
        base::MutexLocker lock(script.mutex);
        if (script.openError != 0) {
            return Fail(script.openError);
        }
    }
    if (path == nullptr || std::strcmp(path, MEMSTAT_DEVICE_PATH) != 0) {
        return Fail(ENOENT);
    }
    return memfd_create(kMemfdName, MFD_CLOEXEC);
}

int MemstatIoctl(int fd, unsigned long request, memstat_all* stat) {
    if (!IsDeviceDescriptor(fd)) {
        return Fail(fcntl(fd, F_GETFD) == -1 ? EBADF : ENOTTY);
    }
    if (request != LOGGER_MEMCHECK_GET_MEMSTAT) {
        return Fail(ENOTTY);
    }
    if (stat == nullptr) {
        return Fail(EFAULT);
    }
    if (stat->magic != MEMSTAT_MAGIC || stat->type != MEMSTAT_TYPE_PID) {
        return Fail(EINVAL);
    }
    const int32_t pid = stat->pid;
    {
        MemstatScript& script = Script();
        base::MutexLocker lock(script.mutex);
        script.requestedPids.push_back(pid);
        if (script.requestError != 0) {
            return Fail(script.requestError);
        }
        auto scripted = script.answers.find(pid);
        if (scripted != script.answers.end()) {
            stat->native_pss = scripted->second.nativePss;
            stat->java_pss = scripted->second.javaPss;
            stat->rss = scripted->second.rss;
            stat->ion_pid = scripted->second.ionPid;
            return 0;
        }
    }
    if (pid <= 0) {
        return Fail(ESRCH);
    }
    const std::string proc = "/proc/" + std::to_string(pid);
    uint64_t rss = 0;
    if (!ReadKbField(proc + "/status", "VmRSS:", &rss)) {
        return Fail(ESRCH);
    }
    uint64_t anonPss = 0;
    if (!ReadKbField(proc + "/smaps_rollup", "Pss_Anon:", &anonPss)) {
        anonPss = 0;  // another user's process: its pss is not ours to read
    }
    stat->rss = rss;
    stat->native_pss = anonPss;
    stat->java_pss = 0;
    stat->ion_pid = pid == getpid() ? ReferenceDeviceBytes() : 0;
    return 0;
}

namespace host {

void SetMemstatAnswer(int32_t pid, const MemstatAnswer& answer) {
    MemstatScript& script = Script();
    base::MutexLocker lock(script.mutex);
    script.answers[pid] = answer;
}

void SetMemstatOpenError(int errnoValue) {
    MemstatScript& script = Script();
    base::MutexLocker lock(script.mutex);
    script.openError = errnoValue;
}

void SetMemstatRequestError(int errnoValue) {
    MemstatScript& script = Script();
    base::MutexLocker lock(script.mutex);
    script.requestError = errnoValue;
}

std::vector<int32_t> MemstatRequestedPids() {
    MemstatScript& script = Script();
    base::MutexLocker lock(script.mutex);
    return script.requestedPids;
}

void ResetMemstat() {
    MemstatScript& script = Script();
    base::MutexLocker lock(script.mutex);
    script.answers.clear();
    script.requestedPids.clear();
    script.openError = 0;
    script.requestError = 0;
}

uint32_t MemstatOpenDescriptors() {
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir("/proc/self/fd"), closedir);
    if (!folder) {
        return 0;
    }
    const int own = dirfd(folder.get());
    uint32_t count = 0;
    while (const dirent* entry = readdir(folder.get())) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd != own) {
            count += IsDeviceDescriptor(static_cast<int>(fd)) ? 1 : 0;
        }
    }
    return count;
}

}  // namespace host
