// A process that leaves while camera threads still call in: allocating, dumping, reporting,
// publishing events, reading properties. It ends with the status it asked for; under the
// sanitizers, a thread that reaches state destroyed by the exit turns into a failed exit.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cutils/properties.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CameraBufferInterface.h"
#include "CameraHandleMonitor.h"
#include "CameraMemoryMonitorSettings.h"
#include "host/HostPlatform.h"

// The leak check at exit scans the stacks of the threads still calling in. A memory record held
// there keeps its pools' vectors at 4-byte offsets (its packing is part of the interface), where
// the check does not look for pointers unless told to, and would call their users leaked.
extern "C" const char* __lsan_default_options();
extern "C" const char* __lsan_default_options() {
    return "use_unaligned=1";
}

namespace {

using PelkCamera::CameraBufferInterface;
using PelkCamera::ICameraBuffer;

constexpr uint64_t kRoundsFirst = 20;  // rounds every caller makes before the process leaves
// Generous bounds that only keep a fault from hanging the run.
constexpr auto kProgressDeadline = std::chrono::minutes(2);
constexpr auto kExitDeadline = std::chrono::minutes(1);
constexpr int kExitStatus = 7;
constexpr int kNoDevice = 2;
constexpr int kNoProgress = 3;
constexpr int kHungInExit = 4;

void AllocateSplitAndDrop() {
    std::shared_ptr<ICameraBuffer> buffer =
        CameraBufferInterface::AllocCamBuffer(64, 64, 0x10D, 0x3, "exit-alloc");
    if (!buffer) {
        return;  // the library may be gone already; asking again is the point
    }
    buffer->GetIova(256, 0);
    PelkCamera::InputBufInfo window{32, 32, 0x10D, 0x3, 32, 0, 2048, 0};
    auto part = CameraBufferInterface::SplitCamBuffer(buffer, window, "exit-window");
    auto clone = CameraBufferInterface::CloneCamBuffer(buffer, "exit-clone");
    if (part) {
        part->GetIova(256, 0);
    }
}

void DumpAndCount() {
    CameraBufferInterface::DumpCameraBufferInfo();
    CameraBufferInterface::StartCountMemory();
    CameraBufferInterface::PrintCountMemory();
    CameraBufferInterface::StopCountMemory();
    CameraBufferInterface::GetTotalMemoryConsume();
    CameraBufferInterface::GetTotalAllocSize();
}

void ReportMemory() {
    CameraBufferInterface::SetCameraMemoryInfoPeak({4096, 100, 50}, 1, 0);
    std::vector<unsigned char> block(PelkCamera::CAMERA_MEMORY_INFO_DEFAULT_CAPACITY);
    PelkCamera::_camera_memory_info info{};
    CameraBufferInterface::SaveCameraMemoryInfoPeakToExif(block.data(), block.size(), info,
                                                          "exit.jpg");
    PelkCamera::_camera_memory_info current{};
    CameraBufferInterface::DumpMemoryInfo(current, "exit");
}

void KeepHalPool() {
    PelkCamera::CameraMemoryItemInfo item{};
    item.itemName = "exit-item";
    item.userName = "exit-user";
    item.size = 4096;
    CameraBufferInterface::InsertMemoryPoolHalItem(item);
    item.useFreq = 2;
    CameraBufferInterface::UpdateMemoryPoolHalItem(item);
    CameraBufferInterface::GetMemoryPoolHalSize();
    CameraBufferInterface::DeleteMemoryPoolHalItem(item);
}

void PublishEventsAndStates() {
    CameraBufferInterface::SetCameraState(PelkCamera::CAMERA_STATE_PREVIEW);
    host::PublishEvent(0x4006, "123456");
    host::PublishEvent(0x4008, "exit.jpg");
    CameraBufferInterface::SetCameraState(PelkCamera::CAMERA_STATE_CAPTURE);
}

void ReadAndSetProperties() {
    char value[PROPERTY_VALUE_MAX] = {};
    property_get(PelkCamera::MEMORY_REPORT_DIRECTORY_PROPERTY, value, "");
    property_get_int32(PelkCamera::CameraHandleMonitor::DEBUG_PROPERTY, 0);
    property_set("vendor.camera.exit.test", "1");
}

void StartAndStopTheDebugLoop() {
    CameraBufferInterface::StartIllegalMemDebug(0);
    std::this_thread::yield();
    CameraBufferInterface::StopIllegalMemDebug();
}

using Call = void (*)();
constexpr std::array<Call, 7> kCallers = {
    AllocateSplitAndDrop,
    DumpAndCount,
    ReportMemory,
    KeepHalPool,
    PublishEventsAndStates,
    ReadAndSetProperties,
    StartAndStopTheDebugLoop,
};

// Trivially destructible, so they stay readable while the process exits.
std::array<std::atomic<uint64_t>, kCallers.size()> g_rounds{};
std::atomic<uint64_t> g_loggedLines{0};

bool EveryCallerMadeItsRounds() {
    for (const auto& rounds : g_rounds) {
        if (rounds.load() < kRoundsFirst) {
            return false;
        }
    }
    return true;
}

// Waits for every caller's first rounds; the process ends here when they never come.
void AwaitProgress() {
    const auto deadline = std::chrono::steady_clock::now() + kProgressDeadline;
    while (!EveryCallerMadeItsRounds()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::_Exit(kNoProgress);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Ends the process when the exit does not end it: a destructor that waits for callers who
// never stop (a delivery thread fed while it is joined) hangs the exit instead of failing it.
std::atomic<bool> g_leaving{false};

void WatchTheExit() {
    std::thread([] {
        while (!g_leaving.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(kExitDeadline);
        std::_Exit(kHungInExit);
    }).detach();
}

[[noreturn]] void Leave() {
    g_leaving = true;
    std::exit(kExitStatus);
}

enum class Leaver { kMainThread, kCameraThread };

[[noreturn]] void CallInAndExit(Leaver leaver, int threadsPerCaller) {
    // The reference device of this build, found by the library under its soname.
    if (dlopen(REFERENCE_DEVICE_PATH, RTLD_NOW) == nullptr) {
        std::_Exit(kNoDevice);
    }
    host::SetLogFilter("*:i");
    host::SetLogHook([](int, const std::string&, const std::string&) { ++g_loggedLines; });
    property_set(PelkCamera::CameraHandleMonitor::DEBUG_PROPERTY, "1");
    WatchTheExit();
    for (size_t caller = 0; caller < kCallers.size(); ++caller) {
        for (int copy = 0; copy < threadsPerCaller; ++copy) {
            std::thread([caller] {
                while (true) {
                    kCallers[caller]();
                    ++g_rounds[caller];
                }
            }).detach();
        }
    }
    if (leaver == Leaver::kCameraThread) {
        std::thread([] {
            AwaitProgress();
            AllocateSplitAndDrop();
            Leave();
        }).detach();
        while (true) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    AwaitProgress();
    Leave();
}

// Makes a report folder of its own for the run and removes it, with what the run left, after.
class ReportFolder {
public:
    ReportFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "exit-test-XXXXXX");
        if (mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~ReportFolder() {
        if (!m_path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    ReportFolder(const ReportFolder&) = delete;
    ReportFolder& operator=(const ReportFolder&) = delete;

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

TEST(ExitWhileCallingTest, AProcessLeavingWhileCamerasCallInEndsWithItsOwnStatus) {
    struct Case {
        const char* name;
        Leaver leaver;
        int threadsPerCaller;
    };
    const Case cases[] = {
        {"main leaves, one thread of each caller", Leaver::kMainThread, 1},
        {"main leaves, three threads of each caller", Leaver::kMainThread, 3},
        {"a camera thread calls exit", Leaver::kCameraThread, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportFolder folder;
        ASSERT_FALSE(folder.Path().empty());
        ASSERT_EQ(0, property_set(PelkCamera::MEMORY_REPORT_DIRECTORY_PROPERTY,
                                  (folder.Path() + "/").c_str()));
        EXPECT_EXIT(CallInAndExit(c.leaver, c.threadsPerCaller),
                    ::testing::ExitedWithCode(kExitStatus), "");
    }
}

}  // namespace
