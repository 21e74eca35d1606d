// Figures the monitor takes from the system: /proc/meminfo, the memory-statistics device for the
// camera-related processes, and the descriptor-tracking library.

#define LOG_TAG "CameraMemoryMonitor"

#include <cutils/properties.h>
#include <dlfcn.h>
#include <securec.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "CameraLog.h"
#include "CameraMemoryMonitor.h"
#include "CameraMemoryMonitorSettings.h"
#include "Mutex.h"
#include "UniqueFd.h"
#include "UniqueFile.h"

namespace PelkCamera {

namespace {

constexpr const char* kMeminfoPath = "/proc/meminfo";
constexpr size_t kMeminfoLineSize = 256;
constexpr const char* kFdtrackLibrary = "/system/lib64/libfdtrack.so";
constexpr const char* kFdtrackProperty = "vendor.camera.fdtrack.enable";
constexpr unsigned kKbShift = 10;
constexpr unsigned kMbShift = 20;

// Names of the camera-related processes in the monitoring records, after the application.
constexpr const char* kCameraServerName = "cameraserver";
constexpr const char* kCameraProviderName = "camera.provider";

base::Mutex g_meminfoPathMutex;                            // guards g_meminfoPath
std::string g_meminfoPath GUARDED_BY(g_meminfoPathMutex);  // empty: the real file

std::string MeminfoPath() {
    base::MutexLocker lock(g_meminfoPathMutex);
    return g_meminfoPath.empty() ? kMeminfoPath : g_meminfoPath;
}

// Reads /proc/meminfo up to the first line that `pattern` converts into `value`; `value` keeps
// what it held when the file cannot be opened or no line converts.
template <typename T>
void ReadMeminfo(const char* pattern, T* value) {
    const std::string path = MeminfoPath();
    base::UniqueFile file(std::fopen(path.c_str(), "re"));
    if (!file) {
        CB_LOGE("can not open %s, errno=%d", path.c_str(), errno);
        return;
    }
    char line[kMeminfoLineSize];
    while (std::fgets(line, sizeof(line), file.get()) != nullptr) {
        if (sscanf_s(line, pattern, value) == 1) {
            return;
        }
    }
}

std::atomic<bool> s_fdtrackLoaded{false};

}  // namespace

void CameraMemoryMonitor::SetMeminfoPathForTesting(std::string path) {
    base::MutexLocker lock(g_meminfoPathMutex);
    g_meminfoPath = std::move(path);
}

uint32_t ReadMemAvailableMb() {
    uint32_t availableKb = 0;
    ReadMeminfo("MemAvailable: %u", &availableKb);
    return availableKb >> kKbShift;
}

int GetMeminfoMemFree() {
    int freeKb = -1;
    ReadMeminfo("MemFree: %d KB", &freeKb);
    // Rounded down, so a value that could not be read stays -1.
    return freeKb >= 0 ? freeKb >> kKbShift
                       : -static_cast<int>((-static_cast<int64_t>(freeKb) + 1023) >> kKbShift);
}

int32_t ReadMemTotalKb() {
    int32_t totalKb = 0;
    ReadMeminfo("MemTotal: %d", &totalKb);
    return totalKb;
}

int CameraMemoryMonitor::GetMemstatByMemcheckIoctl(int fd, int pid, memstat_all* stat) {
    if (pid == 0) {
        errno = ESRCH;  // no process to ask about: nothing was sent
        return -1;
    }
    if (stat == nullptr) {
        CB_LOGE("no record for pid %d", pid);
        errno = EFAULT;
        return -1;
    }
    int result = memset_s(stat, sizeof(*stat), 0, sizeof(*stat));
    if (result != 0) {
        CB_LOG_PLAIN(LOG_PRIO_WARN, "%s(%d):: return error(%d)", __func__, __LINE__, result);
    }
    stat->magic = MEMSTAT_MAGIC;
    stat->pid = pid;
    stat->type = MEMSTAT_TYPE_PID;
    int ret = MemstatIoctl(fd, LOGGER_MEMCHECK_GET_MEMSTAT, stat);
    const int requestErrno = errno;
    if (ret < 0) {
        CB_LOGE("LOGGER_MEMCHECK_GET_MEMSTAT fail, ret=%d, pid=%d", ret, pid);
    } else {
        CB_LOGI(
            "pid %d, type %u, native_pss = %lu KB, java_pss=%lu KB, rss = %lu  KB, ion_pid = %lu "
            "KB",
            pid, stat->type, static_cast<unsigned long>(stat->native_pss >> kKbShift),
            static_cast<unsigned long>(stat->java_pss >> kKbShift),
            static_cast<unsigned long>(stat->rss >> kKbShift),
            static_cast<unsigned long>(stat->ion_pid >> kKbShift));
    }
    errno = requestErrno;  // the caller reports it
    return ret;
}

int CameraMemoryMonitor::GetCameraRelatedProcMemInfo(CameraRelatedProcMemInfo* info) {
    CB_LOGI("Enter");
    if (info == nullptr) {
        CB_LOGE("no records to fill");
        return -1;
    }
    base::UniqueFd fd(MemstatOpen(MEMSTAT_DEVICE_PATH));
    if (!fd.Valid()) {
        CB_LOGE("Can't open pelklog_exception, fd=%d, errno=%d", fd.Get(), errno);
        return -1;
    }
    const size_t bytes = sizeof(CameraRelatedProcMemInfo) * RELATED_PROCESS_COUNT;
    int result = memset_s(info, bytes, 0, bytes);
    if (result != 0) {
        CB_LOG_PLAIN(LOG_PRIO_WARN, "%s(%d):: return error(%d)", __func__, __LINE__, result);
    }
    const std::string packageName = PackageName();
    CB_LOGI("m_packageName %s", packageName.c_str());
    // The camera application is asked about only while it is the one in front.
    const uint32_t first = packageName == CameraAppPackageName() ? RELATED_PROCESS_CAMERA_APP
                                                                 : RELATED_PROCESS_CAMERA_SERVER;
    int ret = -1;
    for (uint32_t index = first; index < RELATED_PROCESS_COUNT; ++index) {
        const int32_t pid = m_relatedPid[index].load();
        memstat_all request{};
        ret = GetMemstatByMemcheckIoctl(fd.Get(), pid, &request);
        if (ret < 0) {
            CB_LOGW("Get memstat fail, ret=%d, errno=%d, process=%d", ret, errno,
                    static_cast<int>(index));
            continue;
        }
        info[index].pid = pid;
        info[index].ionSize = request.ion_pid;
        info[index].rssSize = request.rss;
        info[index].nativePss = request.native_pss;
        info[index].javaPss = request.java_pss;
    }
    fd.Reset();
    CB_LOGI("Exit");
    return ret;
}

void CameraMemoryMonitor::FillCameraRelatedProcMemInfo(std::vector<pelk::ProcessMemInfo>& out,
                                                       const CameraRelatedProcMemInfo* info) {
    if (info == nullptr) {
        CB_LOGE("no records to convert");
        return;
    }
    const std::string names[RELATED_PROCESS_COUNT] = {PackageName(), kCameraServerName,
                                                      kCameraProviderName};
    auto mb = [](uint64_t bytes) { return static_cast<uint32_t>(bytes >> kMbShift); };
    for (uint32_t index = 0; index < RELATED_PROCESS_COUNT; ++index) {
        const CameraRelatedProcMemInfo& process = info[index];
        pelk::ProcessMemInfo record;
        record.name = names[index];
        record.pid = process.pid;
        record.ionSize = mb(process.ionSize);
        record.rssSize = mb(process.rssSize);
        record.reserved0 = mb(process.reserved0);
        record.nativePss = mb(process.nativePss);
        record.javaPss = mb(process.javaPss);
        record.reserved1 = mb(process.reserved1);
        out.push_back(std::move(record));
    }
}

void CameraMemoryMonitor::SetCameraRelatedPid(CameraRelatedProcess owner, int pid) {
    if (static_cast<uint32_t>(owner) >= RELATED_PROCESS_COUNT) {
        CB_LOGE("pidOwner %d is invalid", static_cast<int>(owner));
        return;
    }
    m_relatedPid[owner].store(pid);
}

void CameraMemoryMonitor::EnableFdtrackIfNeeded() {
    if (property_get_bool(kFdtrackProperty, 0) == 0 || s_fdtrackLoaded.load()) {
        return;
    }
    // Loading the library is what turns tracking on; it stays loaded for the process's life.
    if (dlopen(kFdtrackLibrary, RTLD_LAZY) == nullptr) {
        CB_LOGE("load libfdtrack failed");
        return;
    }
    s_fdtrackLoaded.store(true);
}

}  // namespace PelkCamera
