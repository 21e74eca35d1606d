// The text report of a memory-information record.

#define LOG_TAG "CameraMemoryMonitor"

#include <fcntl.h>
#include <securec.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utils/Timers.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "CameraLog.h"
#include "CameraMemoryMonitor.h"
#include "CameraMemoryMonitorSettings.h"
#include "CameraMemoryMonitorText.h"
#include "UniqueFd.h"

namespace PelkCamera {

namespace {

constexpr const char* kReportPrefix = "Info_";
// Owner and group may read and write a report; nobody else may write it.
constexpr mode_t kReportMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH;
constexpr mode_t kPermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;
constexpr int kTempNameAttempts = 8;
constexpr size_t kTempNameSize = 64;

// Whether what `path` names now is refused: a FIFO, a device or a socket would take the report
// somewhere else than a file. It is opened for writing without waiting for a FIFO's reader, and
// never written: a FIFO nobody reads cannot be opened, one with a reader is seen for what it is.
bool SpecialFileIsRefused(const std::string& path) {
    base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid()) {
        CB_LOG_AS(LOG_PRIO_ERROR, "DumpMemoryInfo", "can not open %s", path.c_str());
        return true;
    }
    struct stat status {};
    if (fstat(fd.Get(), &status) != 0) {
        CB_LOG_AS(LOG_PRIO_ERROR, "DumpMemoryInfo", "fstat of %s failed, errno=%d", path.c_str(),
                  errno);
        return true;
    }
    if (!S_ISREG(status.st_mode)) {
        CB_LOG_AS(LOG_PRIO_ERROR, "DumpMemoryInfo", "report path %s is not a regular file: refused",
                  path.c_str());
        return true;
    }
    return false;  // it became a file meanwhile, which the report replaces
}

// Whether the report's name may take a new report: free, or an earlier report this process may
// write. A link, a folder, a special file or a name the file system does not take is refused.
// Nothing at the name is written, so nothing there receives the report. The permission bits of
// an earlier report are left in `earlierMode`.
bool ReportNameIsReplaceable(const std::string& path, std::optional<mode_t>& earlierMode) {
    earlierMode.reset();
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return true;  // a first report of this name; a missing folder shows at the creation
        }
        CB_LOG_AS(LOG_PRIO_ERROR, "DumpMemoryInfo", "can not open %s", path.c_str());
        return false;
    }
    if (S_ISREG(status.st_mode)) {
        // An earlier report this process may not write is somebody else's to replace.
        if (access(path.c_str(), W_OK) != 0) {
            CB_LOG_AS(LOG_PRIO_ERROR, "DumpMemoryInfo", "can not open %s", path.c_str());
            return false;
        }
        earlierMode = status.st_mode & kPermissionBits;
        return true;
    }
    if (S_ISLNK(status.st_mode) || S_ISDIR(status.st_mode)) {
        CB_LOG_AS(LOG_PRIO_ERROR, "DumpMemoryInfo", "can not open %s", path.c_str());
        return false;
    }
    return !SpecialFileIsRefused(path);
}

// A new file beside the report, under a name no report has (reports start with "Info_"), made
// afresh so that nothing else can be at it: its descriptor, or none with errno. Its path is
// left in `tempPath`.
base::UniqueFd CreateBeside(const std::string& directory, std::string& tempPath) {
    static std::atomic<uint32_t> s_serial{0};
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        char name[kTempNameSize] = {};
        const int length = std::snprintf(name, sizeof(name), ".Info.%d.%" PRIx32 ".%" PRIx64,
                                         static_cast<int>(getpid()), s_serial.fetch_add(1),
                                         static_cast<uint64_t>(systemTime(SYSTEM_TIME_MONOTONIC)));
        if (length < 0 || static_cast<size_t>(length) >= sizeof(name)) {
            break;
        }
        tempPath = directory + name;
        base::UniqueFd fd(open(tempPath.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kReportMode));
        if (fd.Valid() || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return base::UniqueFd();
}

// Collects the report in one buffer and hands it to the file in as few writes as it takes, one
// while the report fits, checking each. The first failure ends the writing and is kept for the
// caller, which says it once: a full disk or a file size limit fails every write after it alike.
class ReportWriter {
public:
    explicit ReportWriter(int fd) : m_fd(fd), m_buffer(new (std::nothrow) char[kBufferSize]) {
        if (!m_buffer) {
            m_errno = ENOMEM;
        }
    }

    // One line of literal texts, string views and unsigned numbers (written in decimal). The
    // buffer is made room for the longest such line first, so the pieces go in unchecked.
    template <typename... Pieces>
    void Line(const Pieces&... pieces) {
        const size_t bound = (Bound(pieces) + ... + 1);
        if (m_errno != 0 || (kBufferSize - m_used < bound && !Flush())) {
            return;
        }
        if (kBufferSize - m_used < bound) {
            m_errno = EOVERFLOW;  // no line of the report comes near the buffer's size
            return;
        }
        (Append(pieces), ...);
        m_buffer[m_used++] = '\n';
    }

    // Writes what is still in the buffer: 0 when every byte reached the file, else the errno of
    // the first failure.
    int Finish() {
        Flush();
        return m_errno;
    }

private:
    template <size_t N>
    static constexpr size_t Bound(const char (&)[N]) {
        return N - 1;
    }
    static size_t Bound(std::string_view text) { return text.size(); }
    static constexpr size_t Bound(uint64_t) { return kMaxDigits; }

    template <size_t N>
    void Append(const char (&text)[N]) {
        std::memcpy(m_buffer.get() + m_used, text, N - 1);
        m_used += N - 1;
    }
    void Append(std::string_view text) {
        std::memcpy(m_buffer.get() + m_used, text.data(), text.size());
        m_used += text.size();
    }
    void Append(uint64_t value) {
        char* const at = m_buffer.get() + m_used;
        m_used += static_cast<size_t>(std::to_chars(at, at + kMaxDigits, value).ptr - at);
    }

    bool Flush() {
        size_t written = 0;
        while (m_errno == 0 && written < m_used) {
            const ssize_t count = write(m_fd, m_buffer.get() + written, m_used - written);
            if (count > 0) {
                written += static_cast<size_t>(count);
            } else if (count == 0 || errno != EINTR) {
                m_errno = count == 0 || errno == 0 ? EIO : errno;
            }
        }
        m_used = 0;
        return m_errno == 0;
    }

    static constexpr size_t kBufferSize = 64 * 1024;
    static constexpr size_t kMaxDigits = 20;  // UINT64_MAX

    int m_fd;
    std::unique_ptr<char[]> m_buffer;
    size_t m_used = 0;
    int m_errno = 0;
};

void WritePool(ReportWriter& writer, std::string_view title, const _camera_memory_pool_info& pool) {
    writer.Line("======", title, ": PoolSize= ", pool.poolSize,
                " MB, PoolUserCnt= ", pool.poolUserCount, "======");
    for (const _camera_memory_user_info& user : pool.userInfos) {
        // A caller's record may fill the whole name with no NUL after it.
        writer.Line("|__User= ",
                    std::string_view(user.userName, strnlen(user.userName, sizeof(user.userName))),
                    " userSize= ", user.userSize, " memoryCnt= ", user.memoryCnt);
        for (const _camera_memory_item_info& item : user.itemInfos) {
            writer.Line("   |__width= ", uint32_t{item.width}, " height= ", uint32_t{item.height},
                        " size= ", uint64_t{item.size},
                        " cameraState= ", uint32_t{item.cameraState},
                        " allocElapsed= ", uint32_t{item.allocElapsed},
                        " us existTime= ", uint64_t{item.existTime},
                        " us useFreq= ", uint32_t{item.useFreq},
                        " beingUsed= ", uint32_t{item.beingUsed != 0 ? 1U : 0U});
        }
    }
}

void WriteReport(ReportWriter& writer, const _camera_memory_info& info) {
    writer.Line("MaxUsableSize= ", info.maxUsableSize,
                " MB, usedTotalSizePeak= ", info.usedTotalSizePeak,
                " MB, usedIonSizePeak= ", info.usedIonSizePeak, " MB");
    writer.Line("CaptureGoingCount: ", info.captureGoingCount, ", SysFreeMem= ", info.sysFreeMem);
    writer.Line("MemoryPeakTime: ", GetTimeString(info.memoryPeakTime),
                " ExifTime: ", GetTimeString(info.exifTime));
    WritePool(writer, "MemoryPoolQivInfo", info.memoryPoolQivInfo);
    WritePool(writer, "MemoryPoolHalInfo", info.memoryPoolHalInfo);
}

// Closes `fd`, which is gone whatever close answers: 0, or the errno of a failed close.
int CloseReported(base::UniqueFd& fd) {
    return close(fd.Release()) == 0 ? 0 : (errno != 0 ? errno : EIO);
}

}  // namespace

void CameraMemoryMonitor::DumpMemoryInfo(const _camera_memory_info& info, std::string name) {
    // The name only completes a file name: anything that could lead out of the directory, or
    // cut the path short, is refused.
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
        CB_LOGE("report name %s is refused: it holds '/' or a NUL", name.c_str());
        return;
    }
    const std::string directory = MemoryReportDirectory();
    const std::string path = directory + kReportPrefix + name;
    std::optional<mode_t> earlierMode;
    if (!ReportNameIsReplaceable(path, earlierMode)) {
        return;
    }
    // The report is written whole beside its name and only then takes the name, so a reader
    // sees the earlier report or this one, never a part; a hard link at the name is replaced, not
    // written through.
    std::string tempPath;
    base::UniqueFd fd = CreateBeside(directory, tempPath);
    if (!fd.Valid()) {
        CB_LOGE("can not open %s", path.c_str());
        return;
    }
    // An earlier report's readers stay its readers; only others' write goes.
    if (earlierMode && fchmod(fd.Get(), *earlierMode & ~S_IWOTH) != 0) {
        CB_LOGW("fchmod of %s failed, errno=%d", path.c_str(), errno);
    }
    int error = 0;
    {
        ReportWriter writer(fd.Get());
        WriteReport(writer, info);
        error = writer.Finish();
    }
    const int closeError = CloseReported(fd);
    if (error == 0) {
        error = closeError;
    }
    if (error != 0) {
        CB_LOGE("write of %s failed, errno=%d", path.c_str(), error);
    } else if (rename(tempPath.c_str(), path.c_str()) != 0) {
        error = errno;
        CB_LOGE("can not put the report in place as %s, errno=%d", path.c_str(), error);
    }
    if (error != 0) {
        unlink(tempPath.c_str());
    }
}

void CameraMemoryMonitor::SaveMemoryInfoCurrent(CameraMemoryProcessInfo info,
                                                uint32_t captureGoingCount) {
    _camera_memory_info record{};
    GetCameraMemoryInfo(record, false);
    record.maxUsableSize = info.maxUsableSize >> kKbShift;
    record.usedTotalSizePeak = info.usedTotalSize >> kKbShift;
    record.usedIonSizePeak = info.usedIonSize >> kKbShift;
    record.captureGoingCount = captureGoingCount;
    record.sysFreeMem = ReadMeminfoFigures().AvailableMb();
    DumpMemoryInfo(record, GetTimeString(0));
}

}  // namespace PelkCamera
