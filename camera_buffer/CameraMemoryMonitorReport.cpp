// The text report of a memory-information record.

#define LOG_TAG "CameraMemoryMonitor"

#include <fcntl.h>
#include <securec.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "CameraLog.h"
#include "CameraMemoryMonitor.h"
#include "CameraMemoryMonitorSettings.h"
#include "CameraMemoryMonitorText.h"
#include "UniqueFd.h"
#include "UniqueFile.h"

namespace PelkCamera {

namespace {

constexpr const char* kReportPrefix = "Info_";
// Owner and group may read and write a report; nobody else may write it.
constexpr mode_t kReportMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH;

// Opens the report for writing without following a link at its path and leaves it writable by
// nobody else; empty (logged) when it cannot be opened or is not a regular file.
base::UniqueFile OpenReport(const std::string& path) {
    // Without O_NONBLOCK a FIFO at the path would hold the caller until some reader came.
    base::UniqueFd fd(open(path.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                           kReportMode));
    if (!fd.Valid()) {
        CB_LOG_AS(LOG_PRIO_ERROR, "DumpMemoryInfo", "can not open %s", path.c_str());
        return nullptr;
    }
    struct stat status {};
    if (fstat(fd.Get(), &status) != 0) {
        CB_LOG_AS(LOG_PRIO_ERROR, "DumpMemoryInfo", "fstat of %s failed, errno=%d", path.c_str(),
                  errno);
        return nullptr;
    }
    // A FIFO, a device or a socket would take the report somewhere else than a file.
    if (!S_ISREG(status.st_mode)) {
        CB_LOG_AS(LOG_PRIO_ERROR, "DumpMemoryInfo", "report path %s is not a regular file: refused",
                  path.c_str());
        return nullptr;
    }
    // An existing file keeps its mode through O_TRUNC: take away what others could write.
    if ((status.st_mode & S_IWOTH) != 0 &&
        fchmod(fd.Get(), status.st_mode & ~S_IWOTH & 07777) != 0) {
        CB_LOG_AS(LOG_PRIO_WARN, "DumpMemoryInfo", "fchmod of %s failed, errno=%d", path.c_str(),
                  errno);
    }
    // The report's writes wait for the disk like any other file's.
    const int flags = fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        CB_LOG_AS(LOG_PRIO_ERROR, "DumpMemoryInfo", "fcntl of %s failed, errno=%d", path.c_str(),
                  errno);
        return nullptr;
    }
    base::UniqueFile file(fdopen(fd.Get(), "w"));
    if (!file) {
        CB_LOG_AS(LOG_PRIO_ERROR, "DumpMemoryInfo", "can not open %s", path.c_str());
        return nullptr;
    }
    fd.Release();
    return file;
}

// Writes the report a line at a time, each flushed at once so a report cut short still holds
// every line before the cut. The first failure stops the writing and is kept for the caller,
// which says it once: a full disk or a file size limit fails every line after it alike.
class ReportWriter {
public:
    explicit ReportWriter(base::UniqueFile file) : m_file(std::move(file)) {}

    template <typename... Args>
    void Line(const char* format, Args... args) {
        if (m_errno != 0) {
            return;
        }
        FILE* file = m_file.get();
        if (std::fprintf(file, format, args...) < 0 || std::fputc('\n', file) == EOF ||
            std::fflush(file) != 0) {
            m_errno = errno != 0 ? errno : EIO;
        }
    }

    // Closes the file: 0 when every line reached it, else the errno of the first failure.
    int Close() {
        FILE* file = m_file.release();
        if (m_errno == 0 && std::ferror(file) != 0) {
            m_errno = EIO;
        }
        // The stream and its descriptor are gone whatever fclose answers.
        if (std::fclose(file) != 0 && m_errno == 0) {
            m_errno = errno != 0 ? errno : EIO;
        }
        return m_errno;
    }

private:
    base::UniqueFile m_file;
    int m_errno = 0;
};

void WritePool(ReportWriter& writer, const char* title, const _camera_memory_pool_info& pool) {
    writer.Line("======%s: PoolSize= %" PRIu64 " MB, PoolUserCnt= %" PRIu32 "======", title,
                pool.poolSize, pool.poolUserCount);
    for (const _camera_memory_user_info& user : pool.userInfos) {
        // A caller's record may fill the whole name with no NUL after it.
        writer.Line("|__User= %.*s userSize= %" PRIu64 " memoryCnt= %" PRIu32,
                    static_cast<int>(strnlen(user.userName, sizeof(user.userName))), user.userName,
                    user.userSize, user.memoryCnt);
        for (const _camera_memory_item_info& item : user.itemInfos) {
            writer.Line("   |__width= %" PRIu32 " height= %" PRIu32 " size= %" PRIu64
                        " cameraState= %u allocElapsed= %" PRIu32 " us existTime= %" PRIu64
                        " us useFreq= %" PRIu32 " beingUsed= %u",
                        uint32_t{item.width}, uint32_t{item.height}, uint64_t{item.size},
                        static_cast<unsigned>(item.cameraState), uint32_t{item.allocElapsed},
                        uint64_t{item.existTime}, uint32_t{item.useFreq},
                        static_cast<unsigned>(item.beingUsed != 0 ? 1 : 0));
        }
    }
}

}  // namespace

void CameraMemoryMonitor::DumpMemoryInfo(const _camera_memory_info& info, std::string name) {
    // The name only completes a file name: anything that could lead out of the directory, or
    // cut the path short, is refused.
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
        CB_LOGE("report name %s is refused: it holds '/' or a NUL", name.c_str());
        return;
    }
    const std::string path = MemoryReportDirectory() + kReportPrefix + name;
    base::UniqueFile file = OpenReport(path);
    if (!file) {
        return;
    }
    ReportWriter writer(std::move(file));
    writer.Line("MaxUsableSize= %" PRIu32 " MB, usedTotalSizePeak= %" PRIu32
                " MB, usedIonSizePeak= %" PRIu32 " MB",
                info.maxUsableSize, info.usedTotalSizePeak, info.usedIonSizePeak);
    writer.Line("CaptureGoingCount: %" PRIu32 ", SysFreeMem= %" PRIu32, info.captureGoingCount,
                info.sysFreeMem);
    writer.Line("MemoryPeakTime: %s ExifTime: %s", GetTimeString(info.memoryPeakTime).c_str(),
                GetTimeString(info.exifTime).c_str());
    WritePool(writer, "MemoryPoolQivInfo", info.memoryPoolQivInfo);
    WritePool(writer, "MemoryPoolHalInfo", info.memoryPoolHalInfo);
    const int error = writer.Close();
    if (error != 0) {
        CB_LOGE("write of %s failed, errno=%d", path.c_str(), error);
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
