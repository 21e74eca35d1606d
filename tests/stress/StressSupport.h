#pragma once

// Pieces of the stress test that are not operations: its settings, the shared pool of buffers,
// the log lines it keeps, what it found, and owners of what it borrows from the device.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "CameraBufferInterface.h"
#include "Mutex.h"
#include "PlatformIonDevice.h"
#include "ReferenceDeviceControl.h"
#include "host/HostPlatform.h"

namespace stress {

using PelkCamera::ICameraBuffer;

enum class FaultMode { kNone, kFail, kEmpty };

// Read from the environment, so that a failed run can be repeated with the seed it printed.
struct StressConfig {
    uint32_t threads = 64;
    uint32_t opsPerThread = 30000;
    uint64_t seed = 0;
    FaultMode faults = FaultMode::kNone;
    // Windows and clones are cut from every kind of buffer (windows of windows, of imports, of
    // packed handles), not only from buffers that own their memory.
    bool anySource = false;

    static StressConfig FromEnvironment() {
        StressConfig config;
        config.threads = static_cast<uint32_t>(Number("STRESS_THREADS", config.threads));
        config.opsPerThread = static_cast<uint32_t>(Number("STRESS_OPS", config.opsPerThread));
        config.seed =
            Number("STRESS_SEED", std::random_device{}() * 0x100000001ULL ^ std::random_device{}());
        const std::string faults = Text("STRESS_FAULTS", "none");
        config.faults = faults == "fail"    ? FaultMode::kFail
                        : faults == "empty" ? FaultMode::kEmpty
                                            : FaultMode::kNone;
        config.anySource = Text("STRESS_SOURCES", "own") == "any";
        if (config.threads == 0) {
            config.threads = 1;
        }
        return config;
    }

    const char* FaultName() const {
        switch (faults) {
            case FaultMode::kFail:
                return "fail";
            case FaultMode::kEmpty:
                return "empty";
            case FaultMode::kNone:
                break;
        }
        return "none";
    }

    // The environment that repeats this run's choices.
    std::string Replay() const {
        return "STRESS_SEED=" + std::to_string(seed) +
               " STRESS_THREADS=" + std::to_string(threads) +
               " STRESS_OPS=" + std::to_string(opsPerThread) + " STRESS_FAULTS=" + FaultName() +
               " STRESS_SOURCES=" + (anySource ? "any" : "own");
    }

private:
    static uint64_t Number(const char* name, uint64_t fallback) {
        const char* text = std::getenv(name);
        if (text == nullptr || *text == '\0') {
            return fallback;
        }
        return std::strtoull(text, nullptr, 0);
    }
    static std::string Text(const char* name, const char* fallback) {
        const char* text = std::getenv(name);
        return text != nullptr && *text != '\0' ? text : fallback;
    }
};

// What went wrong, collected from every thread and reported by the main thread.
class Findings {
public:
    void Add(std::string text) {
        m_count.fetch_add(1, std::memory_order_relaxed);
        base::MutexLocker lock(m_mutex);
        if (m_kept.size() < kKept) {
            m_kept.push_back(std::move(text));
        }
    }
    uint64_t Count() const { return m_count.load(std::memory_order_relaxed); }
    std::string Text() const {
        base::MutexLocker lock(m_mutex);
        std::string all;
        for (const std::string& line : m_kept) {
            all += "  " + line + "\n";
        }
        if (Count() > m_kept.size()) {
            all += "  ... and " + std::to_string(Count() - m_kept.size()) + " more\n";
        }
        return all;
    }

private:
    static constexpr size_t kKept = 40;
    mutable base::Mutex m_mutex;  // guards m_kept
    std::vector<std::string> m_kept GUARDED_BY(m_mutex);
    std::atomic<uint64_t> m_count{0};
};

// Keeps, while alive, the library's leak reports and failed un-imports in full, and the latest
// warnings and errors for the failure message. Everything below warning is filtered out at the
// source: the run logs an error for every refused input, and formatting debug lines for
// hundreds of thousands of operations would cost more than the operations.
class StressLog {
public:
    StressLog() {
        host::SetLogFilter("*:w");
        host::SetLogHook([this](int prio, const std::string& tag, const std::string& msg) {
            Receive(prio, tag, msg);
        });
    }
    ~StressLog() {
        host::SetLogHook(nullptr);
        host::SetLogFilter("*:i");
    }
    StressLog(const StressLog&) = delete;
    StressLog& operator=(const StressLog&) = delete;

    std::vector<std::string> LeakReports() const {
        base::MutexLocker lock(m_mutex);
        return m_leaks;
    }
    uint64_t FailedUnimports() const {
        base::MutexLocker lock(m_mutex);
        return m_failedUnimports;
    }
    std::string Recent() const {
        base::MutexLocker lock(m_mutex);
        std::string all;
        for (size_t i = 0; i < m_recent.size(); ++i) {
            all += "  " + m_recent[(m_next + i) % m_recent.size()] + "\n";
        }
        return all;
    }

private:
    static constexpr size_t kRecent = 30;

    void Receive(int prio, const std::string& tag, const std::string& msg) {
        base::MutexLocker lock(m_mutex);
        if (tag == "CameraHandleMonitor" && msg.find("memLeak error !") != std::string::npos) {
            m_leaks.push_back(msg);
        }
        if (tag == "CameraBufferAllocator" && msg.find("Fail to Unimport") != std::string::npos) {
            ++m_failedUnimports;
        }
        if (msg.find("requestor(stress-predict)") != std::string::npos) {
            return;  // the test's own geometry predictions
        }
        std::string line = std::to_string(prio) + "/" + tag + ": " + msg;
        if (m_recent.size() < kRecent) {
            m_recent.push_back(std::move(line));
        } else {
            m_recent[m_next] = std::move(line);
            m_next = (m_next + 1) % kRecent;
        }
    }

    mutable base::Mutex m_mutex;  // guards every member below
    std::vector<std::string> m_leaks GUARDED_BY(m_mutex);
    uint64_t m_failedUnimports GUARDED_BY(m_mutex) = 0;
    std::vector<std::string> m_recent GUARDED_BY(m_mutex);
    size_t m_next GUARDED_BY(m_mutex) = 0;
};

// Where a buffer of the pool came from; it decides what the buffer may be cut from.
enum class Origin { kOwn, kImport, kDerived, kEmptyPack };

struct PoolEntry {
    std::shared_ptr<ICameraBuffer> buffer;
    Origin origin = Origin::kOwn;
    // Whether the buffer describes memory of the device: not so for an empty handle and what
    // was cut from one.
    bool memory = true;
};

// Buffers shared by every thread. A thread takes a reference, works on it without the pool's
// lock, and may put a new buffer in place of another, so the last reference to a buffer goes
// away on whichever thread happens to replace or drop it.
class BufferPool {
public:
    explicit BufferPool(size_t slots) : m_slots(slots) {}

    size_t Size() const {
        base::MutexLocker lock(m_mutex);
        return m_slots.size();
    }

    PoolEntry Peek(size_t slot) const {
        base::MutexLocker lock(m_mutex);
        return m_slots[slot];
    }
    // The entry that was there: the caller drops it after the pool's lock is gone.
    PoolEntry Put(size_t slot, PoolEntry entry) {
        base::MutexLocker lock(m_mutex);
        std::swap(m_slots[slot], entry);
        return entry;
    }
    void Swap(size_t first, size_t second) {
        base::MutexLocker lock(m_mutex);
        std::swap(m_slots[first], m_slots[second]);
    }
    // Empties the pool; the buffers go when the returned entries do.
    std::vector<PoolEntry> TakeAll() {
        base::MutexLocker lock(m_mutex);
        std::vector<PoolEntry> all(m_slots.size());
        std::swap(all, m_slots);
        return all;
    }

private:
    mutable base::Mutex m_mutex;  // guards m_slots
    std::vector<PoolEntry> m_slots GUARDED_BY(m_mutex);
};

// The reference device of this build, loaded by its path before the library looks for it by
// name, so the library finds this very object also under the sanitizers.
class DeviceLibrary {
public:
    DeviceLibrary() : m_library(dlopen(REFERENCE_DEVICE_PATH, RTLD_NOW)) {
        if (m_library == nullptr) {
            m_error = dlerror();
            return;
        }
        auto control = reinterpret_cast<refdevice::GetReferenceDeviceControlFn>(
            dlsym(m_library, "GetReferenceDeviceControl"));
        auto device = reinterpret_cast<PelkCamera::GetPlatformIonDeviceFn>(
            dlsym(m_library, "GetPlatformIonDevice"));
        if (control == nullptr || device == nullptr) {
            m_error = "not the reference device";
            return;
        }
        m_control = control();
        m_device = device();
    }
    ~DeviceLibrary() {
        if (m_library != nullptr) {
            dlclose(m_library);
        }
    }
    DeviceLibrary(const DeviceLibrary&) = delete;
    DeviceLibrary& operator=(const DeviceLibrary&) = delete;

    refdevice::ReferenceDeviceControl* Control() const { return m_control; }
    PelkCamera::PlatformIonDevice* Device() const { return m_device; }
    const std::string& Error() const { return m_error; }

private:
    void* m_library;
    refdevice::ReferenceDeviceControl* m_control = nullptr;
    PelkCamera::PlatformIonDevice* m_device = nullptr;
    std::string m_error;
};

// A native handle the device control made; given back to the control when it goes.
class DeviceNativeHandle {
public:
    DeviceNativeHandle(refdevice::ReferenceDeviceControl* control, int32_t fd, uint32_t stride)
        : m_control(control), m_handle(control->CreateNativeHandle(fd, stride)) {}
    ~DeviceNativeHandle() { m_control->DeleteNativeHandle(m_handle); }
    DeviceNativeHandle(const DeviceNativeHandle&) = delete;
    DeviceNativeHandle& operator=(const DeviceNativeHandle&) = delete;

    native_handle* Get() const { return m_handle; }

private:
    refdevice::ReferenceDeviceControl* m_control;
    native_handle* m_handle;
};

// Keeps descriptor 0 open for the run. A handle that describes no memory carries descriptor 0,
// and were 0 closed the device could hand that number out for real memory; which buffer such a
// handle then reached would depend on the order of the run.
class StandardInput {
public:
    StandardInput() {
        if (fcntl(0, F_GETFD) == -1) {
            m_fd = open("/dev/null", O_RDONLY);
        }
    }
    ~StandardInput() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    StandardInput(const StandardInput&) = delete;
    StandardInput& operator=(const StandardInput&) = delete;

    bool Open() const { return fcntl(0, F_GETFD) != -1; }

private:
    int m_fd = -1;
};

// Raises the soft limit of open descriptors for the run: every buffer, import and leaked
// descriptor of a run with faults is one, and a refused descriptor would look like a fault.
class DescriptorLimit {
public:
    DescriptorLimit() {
        if (getrlimit(RLIMIT_NOFILE, &m_saved) != 0) {
            return;
        }
        rlimit raised = m_saved;
        raised.rlim_cur = m_saved.rlim_max < kWanted ? m_saved.rlim_max : kWanted;
        m_raised = raised.rlim_cur > m_saved.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0;
    }
    ~DescriptorLimit() {
        if (m_raised) {
            setrlimit(RLIMIT_NOFILE, &m_saved);
        }
    }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    static uint64_t Current() {
        rlimit now{};
        return getrlimit(RLIMIT_NOFILE, &now) == 0 ? now.rlim_cur : 0;
    }

private:
    static constexpr rlim_t kWanted = 1 << 16;
    rlimit m_saved{};
    bool m_raised = false;
};

}  // namespace stress
