// A camera session left running: a 30 fps preview over a ring of buffers, each frame imported,
// cut into a window for a statistics stage and accounted in the HAL pool, and a full-size
// capture every SOAK_CAPTURE_EVERY frames with its peak, its memory-information block and now
// and then a memory report. After a warm-up, the session's descriptors, registry records, pool
// items and device resources stay at their level at every frame's end, and resident memory does
// not grow from one window to the next. The library's CPU time per frame is printed.

#include <dirent.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cutils/properties.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CameraHandleMonitor.h"
#include "CameraHandleMonitorTestPeer.h"
#include "CameraMemoryMonitorSettings.h"
#include "CameraMemoryMonitorTestPeer.h"
#include "StressSupport.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces a sanitizer through the two __SANITIZE macros, Clang through __has_feature. The
// latter sits in an inner #if because a compiler without it could not parse the call as part of
// the same condition.
#define SOAK_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SOAK_UNDER_SANITIZER 1
#endif
#endif
#ifndef SOAK_UNDER_SANITIZER
#define SOAK_UNDER_SANITIZER 0
#endif

namespace {

using PelkCamera::CameraBufferInterface;
using PelkCamera::ICameraBuffer;

uint64_t EnvironmentNumber(const char* name, uint64_t fallback) {
    // Base 0 lets strtoull read decimal, hexadecimal and octal, so 60, 0x3C and 074 all give
    // sixty. An unset or empty variable gives the fallback, but text that does not start with a
    // number gives 0.
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

constexpr uint32_t kFormat = 0x10D;
constexpr unsigned long kUsage = 0x3;
constexpr uint32_t kPreviewWidth = 1920;
constexpr uint32_t kPreviewHeight = 1080;
constexpr uint32_t kCaptureWidth = 4000;
constexpr uint32_t kCaptureHeight = 3000;
// Also the number of registry records the test expects at a frame's end: the import, the
// statistics window and the still of a frame are released within that frame, which leaves the
// ring.
constexpr size_t kPreviewRing = 6;
constexpr uint32_t kFramesPerSecond = 30;
// Counted in captures, beginning with the first. With the default capture every 30 frames,
// captures 0, 10 and 20 each make a report, 300 frames apart.
constexpr uint32_t kReportEveryCaptures = 10;
// Resident memory a window may add to the one before it: the allocator's own arenas settle in
// steps of this order, a leak of a frame's worth adds megabytes per minute.
constexpr int64_t kResidentSlackBytes = 2 << 20;

// Members are initialized from top to bottom and later defaults use earlier ones, so their order
// matters. With nothing set, seconds is 60, warmupSeconds is 60 / 6 = 10 and windowSeconds is (60
// - 10) / 5 = 10. For SOAK_SECONDS=3600 the warm-up is 600 and the window would be 600 too, which
// the clamp cuts to 60.
struct SoakConfig {
    uint64_t seconds = EnvironmentNumber("SOAK_SECONDS", 60);
    // At least 1, because the frame loop uses it as a modulus.
    uint64_t captureEvery = std::max<uint64_t>(1, EnvironmentNumber("SOAK_CAPTURE_EVERY", 30));
    uint64_t warmupSeconds = EnvironmentNumber("SOAK_WARMUP_SECONDS", seconds / 6);
    // Windows compared after the warm-up: a minute each in a long run, five in a short one.
    uint64_t windowSeconds = std::clamp<uint64_t>((seconds - warmupSeconds) / 5, 1, 60);

    std::string Replay() const {
        return "SOAK_SECONDS=" + std::to_string(seconds) +
               " SOAK_CAPTURE_EVERY=" + std::to_string(captureEvery) +
               " SOAK_WARMUP_SECONDS=" + std::to_string(warmupSeconds);
    }
};

int64_t ResidentBytes() {
    // The second number of statm is the resident set in pages, hence the scaling by the page size.
    // If the file cannot be read, the result is 0.
    std::ifstream statm("/proc/self/statm");
    int64_t pages = 0;
    int64_t resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

uint32_t OpenDescriptors() {
    // The listing includes the two dot entries and the descriptor opened for the listing itself,
    // so the count has a constant surplus of three. It is meant for comparison with another count
    // taken the same way.
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir("/proc/self/fd"), closedir);
    uint32_t count = 0;
    while (folder && readdir(folder.get()) != nullptr) {
        ++count;
    }
    return count;
}

uint64_t ThreadCpuNs() {
    // This clock stands still while the calling thread sleeps, so the pacing of the frame loop is
    // not measured, and neither is work done on other threads.
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

// The session's resources at the end of a frame.
struct Level {
    uint32_t descriptors = 0;
    size_t registryRecords = 0;
    size_t halItems = 0;
    uint32_t deviceBuffers = 0;
    uint32_t deviceMappings = 0;

    bool operator==(const Level& o) const {
        return descriptors == o.descriptors && registryRecords == o.registryRecords &&
               halItems == o.halItems && deviceBuffers == o.deviceBuffers &&
               deviceMappings == o.deviceMappings;
    }
    std::string Text() const {
        return "descriptors " + std::to_string(descriptors) + ", registry records " +
               std::to_string(registryRecords) + ", HAL items " + std::to_string(halItems) +
               ", device buffers " + std::to_string(deviceBuffers) + ", device mappings " +
               std::to_string(deviceMappings);
    }
};

// Owns the preview ring and one HAL pool item for its whole life; whatever else a frame creates is
// gone when Preview or Capture returns. Ready has to be checked before the first Preview, because
// a refused allocation leaves a null entry in the ring and Preview uses the entries unchecked.
class CameraSession {
public:
    explicit CameraSession(stress::DeviceLibrary& device) : m_device(device) {
        CameraBufferInterface::SetCameraInfo("com.android.camera2", 0);
        CameraBufferInterface::SetCameraState(PelkCamera::CAMERA_STATE_OPEN);
        CameraBufferInterface::SetCameraRelatedPid(PelkCamera::RELATED_PROCESS_CAMERA_PROVIDER,
                                                   getpid());
        CameraBufferInterface::SetCameraState(PelkCamera::CAMERA_STATE_CONFIG);
        for (size_t i = 0; i < kPreviewRing; ++i) {
            m_ring.push_back(CameraBufferInterface::AllocCamBuffer(
                kPreviewWidth, kPreviewHeight, kFormat, kUsage, "soak-preview"));
        }
        CameraBufferInterface::SetCameraState(PelkCamera::CAMERA_STATE_PREVIEW);
    }
    ~CameraSession() {
        // The pool item is not tied to the lifetime of m_metadata, so it is deleted by hand. The
        // ring's buffers follow when the members are destroyed.
        if (m_metadataInPool) {
            CameraBufferInterface::DeleteMemoryPoolHalItem(m_metadata);
        }
    }
    CameraSession(const CameraSession&) = delete;
    CameraSession& operator=(const CameraSession&) = delete;

    bool Ready() const {
        return std::all_of(m_ring.begin(), m_ring.end(),
                           [](const auto& b) { return b != nullptr; });
    }

    // One preview frame; false when a step the session needs failed.
    bool Preview(uint64_t frame) {
        // Frame 7 takes slot 7 % 6 = 1. Each buffer returns after six frames, so a request that
        // added another mapping every time would show up in the sampled level.
        const std::shared_ptr<ICameraBuffer>& buffer = m_ring[frame % kPreviewRing];
        if (buffer->GetIova(256, 0) == 0 || buffer->CacheInvalidate() != 0) {
            return false;
        }
        // The HAL hands the frame on as a native handle; the consumer imports it.
        stress::DeviceNativeHandle native(m_device.Control(), buffer->GetSharedFd(),
                                          buffer->GetStride());
        // Locals are destroyed in reverse order, so the window goes first, then the import, and
        // the native handle outlives the buffer imported from it.
        auto imported = native.Get() != nullptr
                            ? CameraBufferInterface::ImportCamBuffer(native.Get(), "soak-consumer")
                            : nullptr;
        // A statistics stage reads a window of the frame.
        PelkCamera::InputBufInfo window{640, 360, kFormat, kUsage, 640, 0, 640 * 360, 0};
        auto stats = CameraBufferInterface::SplitCamBuffer(buffer, window, "soak-stats");
        if (!imported || !stats || stats->GetIova(257, 0) == 0) {
            return false;
        }
        ReplaceMetadataItem(frame);
        return true;
    }

    bool Capture(uint64_t capture) {
        CameraBufferInterface::SetCameraState(PelkCamera::CAMERA_STATE_CAPTURE);
        auto still = CameraBufferInterface::AllocCamBuffer(kCaptureWidth, kCaptureHeight, kFormat,
                                                           kUsage, "soak-capture");
        PelkCamera::CameraMemoryItemInfo raw{};
        raw.itemName = "soak-capture-raw";
        raw.userName = "capture";
        raw.width = kCaptureWidth;
        raw.height = kCaptureHeight;
        // The item is inserted even when the still was refused, then with size 0, so that the
        // insert and the delete below stay paired.
        raw.size = still ? still->GetSize() : 0;
        CameraBufferInterface::InsertMemoryPoolHalItem(raw);
        // The outcome is kept and not returned at once: the pool item must still be deleted and
        // the state set back to preview.
        const bool ok = still && still->GetIova(256, 0) != 0 && still->CacheClean() == 0;
        CameraBufferInterface::SetCameraMemoryInfoPeak({8192, 900, 600}, 1, 0);
        PelkCamera::_camera_memory_info info{};
        unsigned char* end = CameraBufferInterface::SaveCameraMemoryInfoPeakToExif(
            m_exif.data(), m_exif.size(), info, "IMG_" + std::to_string(capture % 100) + ".jpg");
        if (capture % kReportEveryCaptures == 0) {
            PelkCamera::_camera_memory_info current{};
            CameraBufferInterface::DumpMemoryInfo(current, "soak");
        }
        CameraBufferInterface::DeleteMemoryPoolHalItem(raw);
        CameraBufferInterface::SetCameraState(PelkCamera::CAMERA_STATE_PREVIEW);
        return ok && end != m_exif.data();
    }

private:
    // The frame's metadata buffer of the HAL's own pool takes the place of the last frame's.
    void ReplaceMetadataItem(uint64_t frame) {
        if (m_metadataInPool) {
            CameraBufferInterface::DeleteMemoryPoolHalItem(m_metadata);
        }
        m_metadata = {};
        m_metadata.itemName = "soak-metadata";
        m_metadata.userName = "preview";
        m_metadata.size = 64 * 1024;
        m_metadata.useFreq = static_cast<uint32_t>(frame % 7);
        // The item goes in first and is marked as used by an update, so each successful frame runs
        // insert and update, and the next one the delete. One item remains between frames, which
        // is the single HAL item the test expects.
        CameraBufferInterface::InsertMemoryPoolHalItem(m_metadata);
        m_metadata.beingUsed = true;
        CameraBufferInterface::UpdateMemoryPoolHalItem(m_metadata);
        m_metadataInPool = true;
    }

    stress::DeviceLibrary& m_device;
    std::vector<std::shared_ptr<ICameraBuffer>> m_ring;
    std::vector<unsigned char> m_exif =
        std::vector<unsigned char>(PelkCamera::CAMERA_MEMORY_INFO_DEFAULT_CAPACITY);
    PelkCamera::CameraMemoryItemInfo m_metadata{};
    bool m_metadataInPool = false;
};

struct Window {
    std::vector<int64_t> resident;

    int64_t Median() {
        // Sorts in place, so the order in time is lost. With an even count the upper middle value
        // is taken: of ten samples, the sixth smallest. A single short peak therefore does not
        // move the result much.
        std::sort(resident.begin(), resident.end());
        return resident.empty() ? 0 : resident[resident.size() / 2];
    }
};

class SoakTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_device.Error(), "");
        ASSERT_FALSE(m_folder.empty());
        ASSERT_EQ(0, property_set(PelkCamera::MEMORY_REPORT_DIRECTORY_PROPERTY, m_folder.c_str()));
        std::printf("soak run: %s\n", m_config.Replay().c_str());
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    static std::string MakeFolder() {
        std::string pattern = std::filesystem::temp_directory_path() / "soak-XXXXXX";
        // mkdtemp writes the real name over the X characters in pattern itself. An empty result
        // means failure, which SetUp turns into a failed assertion.
        return mkdtemp(pattern.data()) != nullptr ? pattern + "/" : std::string();
    }

    Level LevelNow() const {
        const refdevice::Outstanding device = m_device.Control()->GetOutstanding();
        return {OpenDescriptors(),
                PelkCamera::CameraHandleMonitorTestPeer(PelkCamera::CameraHandleMonitor::Instance())
                    .LiveRecordCount(),
                PelkCamera::CameraMemoryMonitorTestPeer(PelkCamera::CameraMemoryMonitor::Instance())
                    .HalPool()
                    .size(),
                device.buffers, device.cpuMappings + device.DeviceMappingsTotal()};
    }

    SoakConfig m_config;
    stress::DeviceLibrary m_device;
    stress::StandardInput m_stdin;
    stress::StressLog m_log;
    std::string m_folder = MakeFolder();
};

TEST_F(SoakTest, ACameraSessionKeepsItsLevelFromOneWindowToTheNext) {
    SCOPED_TRACE("repeat with " + m_config.Replay());
    // With the defaults these are 1800, 300 and 300 frames. The warm-up is a multiple of
    // kFramesPerSecond, so its last boundary is also a sampled frame; the baseline below is taken
    // there.
    const uint64_t frames = m_config.seconds * kFramesPerSecond;
    const uint64_t warmupFrames = m_config.warmupSeconds * kFramesPerSecond;
    const uint64_t windowFrames = m_config.windowSeconds * kFramesPerSecond;
    std::vector<Window> windows;
    Level baseline;
    uint64_t lateFrames = 0;
    uint64_t captures = 0;
    uint64_t libraryNs = 0;
    uint64_t failedFrames = 0;
    std::string firstDeparture;
    {
        CameraSession session(m_device);
        ASSERT_TRUE(session.Ready()) << m_log.Recent();
        const auto period = std::chrono::nanoseconds(1000000000 / kFramesPerSecond);
        auto next = std::chrono::steady_clock::now();
        for (uint64_t frame = 0; frame < frames; ++frame) {
            const uint64_t start = ThreadCpuNs();
            bool ok = session.Preview(frame);
            if (frame % m_config.captureEvery == m_config.captureEvery - 1) {
                // Capture stands before ok in the condition, so a failed preview does not skip it.
                ok = session.Capture(captures++) && ok;
            }
            libraryNs += ThreadCpuNs() - start;
            failedFrames += ok ? 0 : 1;

            // Sampled once a second, at a frame's end, when the session holds its steady set.
            if (frame >= warmupFrames && frame % kFramesPerSecond == 0) {
                const Level level = LevelNow();
                if (frame == warmupFrames) {
                    baseline = level;
                } else if (!(level == baseline) && firstDeparture.empty()) {
                    firstDeparture = "frame " + std::to_string(frame) + ": " + level.Text();
                }
                // With the defaults, frames 300 to 599 belong to window 0 and 600 to 899 to window
                // 1, ten samples each.
                const size_t at = (frame - warmupFrames) / windowFrames;
                windows.resize(std::max(windows.size(), at + 1));
                windows[at].resident.push_back(ResidentBytes());
            }
            next += period;
            if (std::chrono::steady_clock::now() > next) {
                ++lateFrames;
                // A late frame restarts the schedule from now. Otherwise the loop would run the
                // following frames without a pause until it had caught up.
                next = std::chrono::steady_clock::now();
            } else {
                std::this_thread::sleep_until(next);
            }
        }
    }
    // A last window shorter than the others says little about growth.
    if (windows.size() > 2 &&
        windows.back().resident.size() * 2 < windows.front().resident.size()) {
        // With ten samples in the first window, four in the last are dropped and five are kept.
        windows.pop_back();
    }
    std::vector<int64_t> medians;
    for (Window& window : windows) {
        medians.push_back(window.Median());
    }
    // Five windows span four steps, so the defaults give 4 * 10 / 60 = 0.67 minutes between the
    // first and the last median.
    const double minutes =
        medians.size() > 1 ? (medians.size() - 1) * m_config.windowSeconds / 60.0 : 1.0;
    const double growthPerMinute =
        medians.size() > 1 ? (medians.back() - medians.front()) / minutes : 0.0;
    std::printf("  %" PRIu64 " frames (%" PRIu64 " late), %" PRIu64 " captures in %" PRIu64
                " s; library CPU time per frame %.1f us\n"
                "  level after warm-up: %s\n  resident memory per %" PRIu64 " s window (KiB):",
                frames, lateFrames, captures, m_config.seconds,
                frames != 0 ? libraryNs / 1000.0 / static_cast<double>(frames) : 0.0,
                baseline.Text().c_str(), m_config.windowSeconds);
    for (int64_t median : medians) {
        std::printf(" %" PRId64, median / 1024);
    }
    std::printf("; growth %.1f KiB per minute\n", growthPerMinute / 1024);

    EXPECT_EQ(failedFrames, 0U) << m_log.Recent();
    EXPECT_EQ(firstDeparture, "") << "the level after warm-up was " << baseline.Text();
    EXPECT_EQ(baseline.registryRecords, kPreviewRing);
    EXPECT_EQ(baseline.halItems, 1U);
    ASSERT_GE(medians.size(), 2U) << "the run is too short to compare windows";
    if (!SOAK_UNDER_SANITIZER) {  // their quarantines keep freed memory resident on purpose
        for (size_t i = 1; i < medians.size(); ++i) {
            EXPECT_LE(medians[i] - medians[i - 1], kResidentSlackBytes) << "window " << i;
        }
        // Catches a slow climb that passes every single step: five windows that each add 1 MiB
        // stay within 2 MiB pairwise but come to 4 MiB in all.
        EXPECT_LE(medians.back() - medians.front(), kResidentSlackBytes);
    }
    const refdevice::Outstanding left = m_device.Control()->GetOutstanding();
    EXPECT_TRUE(left.Empty()) << "the session ended with resources on the device";
    EXPECT_EQ(CameraBufferInterface::GetMemoryPoolHalSize(), 0U);
}

}  // namespace
