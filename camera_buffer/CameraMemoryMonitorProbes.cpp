// Figures the monitor takes from the system: /proc/meminfo, the memory-statistics device for the
// camera-related processes, and the descriptor-tracking library.

#define LOG_TAG "CameraMemoryMonitor"

#include <cutils/properties.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <securec.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "CameraLog.h"
#include "CameraMemoryMonitor.h"
#include "CameraMemoryMonitorProbes.h"
#include "CameraMemoryMonitorSettings.h"
#include "CameraMemoryMonitorText.h"
#include "Mutex.h"
#include "UniqueFd.h"

namespace PelkCamera {

namespace {

constexpr size_t kMeminfoLineSize = 256;
// One read takes in the whole of /proc/meminfo (about 1.5 KiB).
constexpr size_t kMeminfoChunkSize = 4096;
constexpr const char* kFdtrackLibrary = "/system/lib64/libfdtrack.so";
constexpr const char* kFdtrackProperty = "vendor.camera.fdtrack.enable";
// Names of the camera-related processes in the monitoring records, after the application.
constexpr const char* kCameraServerName = "cameraserver";
constexpr const char* kCameraProviderName = "camera.provider";

// One figure of a meminfo file: the start its line must have, and the conversion of that line
// (a pattern converts nothing on a line that does not start with its own characters).
struct MeminfoLine {
    const char* start;
    bool (*convert)(const char* line, MeminfoFigures& figures);
};
constexpr MeminfoLine kMeminfoLines[] = {
    {"MemTotal:",
     [](const char* line, MeminfoFigures& figures) {
         return sscanf_s(line, "MemTotal: %d", &figures.totalKb) == 1;
     }},
    {"MemFree:",
     [](const char* line, MeminfoFigures& figures) {
         return sscanf_s(line, "MemFree: %d KB", &figures.freeKb) == 1;
     }},
    {"MemAvailable:",
     [](const char* line, MeminfoFigures& figures) {
         return sscanf_s(line, "MemAvailable: %u", &figures.availableKb) == 1;
     }},
};
constexpr size_t kMeminfoLineCount = sizeof(kMeminfoLines) / sizeof(kMeminfoLines[0]);

std::atomic<bool> s_fdtrackLoaded{false};

}  // namespace

uint32_t MeminfoFigures::AvailableMb() const {
    return availableKb >> kKbShift;
}

int MeminfoFigures::FreeMb() const {
    return freeKb >= 0 ? freeKb >> kKbShift
                       : -static_cast<int>((-static_cast<int64_t>(freeKb) + 1023) >> kKbShift);
}

namespace {

// Splits the bytes of a meminfo file into lines as fgets with a buffer of kMeminfoLineSize
// would (a longer line goes on in the next), and converts each until every figure is found.
class MeminfoScanner {
public:
    explicit MeminfoScanner(MeminfoFigures& figures) : m_figures(figures) {}

    bool Done() const { return m_missing == 0; }

    void Feed(const char* bytes, size_t count) {
        while (count != 0 && !Done()) {
            const size_t room = kMeminfoLineSize - 1 - m_length;
            const size_t span = count < room ? count : room;
            const auto* newline = static_cast<const char*>(std::memchr(bytes, '\n', span));
            const size_t taken =
                newline != nullptr ? static_cast<size_t>(newline - bytes) + 1 : span;
            std::memcpy(m_line + m_length, bytes, taken);
            m_length += taken;
            bytes += taken;
            count -= taken;
            if (newline != nullptr || m_length == kMeminfoLineSize - 1) {
                EndLine();
            }
        }
    }

    // The file ended: a last line without its newline still counts.
    void Finish() {
        if (m_length != 0 && !Done()) {
            EndLine();
        }
    }

private:
    void EndLine() {
        m_line[m_length] = '\0';
        m_length = 0;
        // Each figure keeps the first line that converts, as a reader of that figure alone would.
        for (size_t index = 0; index < kMeminfoLineCount; ++index) {
            const MeminfoLine& wanted = kMeminfoLines[index];
            if (m_found[index] ||
                std::strncmp(m_line, wanted.start, std::strlen(wanted.start)) != 0) {
                continue;
            }
            m_found[index] = wanted.convert(m_line, m_figures);
            m_missing -= m_found[index] ? 1 : 0;
            return;
        }
    }

    MeminfoFigures& m_figures;
    bool m_found[kMeminfoLineCount] = {};
    size_t m_missing = kMeminfoLineCount;
    char m_line[kMeminfoLineSize];
    size_t m_length = 0;
};

// Reads `fd` from its start into `figures`; false (logged, errno kept) when a read fails.
bool ReadFigures(int fd, const std::string& path, MeminfoFigures& figures) {
    figures = MeminfoFigures();
    MeminfoScanner scanner(figures);
    char chunk[kMeminfoChunkSize];
    off_t offset = 0;
    while (!scanner.Done()) {
        ssize_t got = 0;
        do {
            got = pread(fd, chunk, sizeof(chunk), offset);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            const int readErrno = errno;
            CB_LOGE("can not read %s, errno=%d", path.c_str(), readErrno);
            errno = readErrno;
            return false;
        }
        if (got == 0) {
            scanner.Finish();
            break;
        }
        scanner.Feed(chunk, static_cast<size_t>(got));
        offset += got;
    }
    return true;
}

base::UniqueFd OpenMeminfo(const std::string& path) {
    base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        CB_LOGE("can not open %s, errno=%d", path.c_str(), errno);
    }
    return fd;
}

// A file of /proc is made by the kernel at each read from its start and never replaced.
bool IsWrittenAtEachRead(int fd) {
    struct statfs filesystem {};
    return fstatfs(fd, &filesystem) == 0 && filesystem.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

MeminfoFigures MeminfoReader::Read(const std::string& path, MeminfoReading reading) {
    MeminfoFigures figures;
    if (m_kept.Valid() && path != m_keptPath) {
        m_kept.Reset();
    }
    if (m_kept.Valid()) {
        if (ReadFigures(m_kept.Get(), path, figures)) {
            return figures;
        }
        m_kept.Reset();  // opened once more below
    }
    base::UniqueFd fd = OpenMeminfo(path);
    if (!fd.Valid()) {
        return MeminfoFigures();
    }
    if (!ReadFigures(fd.Get(), path, figures)) {
        return figures;  // what came before the failed read, as a reading by lines gives
    }
    if (reading == MeminfoReading::kRecurring && IsWrittenAtEachRead(fd.Get())) {
        m_keptPath = path;
        m_kept = std::move(fd);
    }
    return figures;
}

MeminfoFigures ReadMeminfo(const std::string& path) {
    MeminfoReader reader;
    return reader.Read(path, MeminfoReading::kOccasional);
}

MeminfoFigures CameraMemoryMonitor::ReadMeminfoFigures(MeminfoReading reading) const {
    base::MutexLocker lock(m_meminfoPathMutex);
    return m_meminfoReader.Read(m_meminfoPath, reading);
}

std::string CameraMemoryMonitor::MeminfoPath() const {
    base::MutexLocker lock(m_meminfoPathMutex);
    return m_meminfoPath;
}

namespace {

// The monitor's file when there is a monitor, the setting's otherwise: asking for free memory
// makes no monitor (which would subscribe to the event framework).
MeminfoFigures ReadProcessMeminfo() {
    if (const std::shared_ptr<CameraMemoryMonitor> monitor = CameraMemoryMonitor::Existing()) {
        return monitor->ReadMeminfoFigures();
    }
    return ReadMeminfo(MeminfoPathSetting());
}

}  // namespace

uint32_t ReadMemAvailableMb() {
    return ReadProcessMeminfo().AvailableMb();
}

int GetMeminfoMemFree() {
    return ReadProcessMeminfo().FreeMb();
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
