// What a live buffer costs beyond its own memory: the heap it holds in the library and the
// device, and how the round trip slows down as other buffers stay alive; and what the memory
// monitor's calls cost: the block of a peak, a HAL item's update, the peak itself and the report
// file beside writing its bytes.

#include <benchmark/benchmark.h>
#include <cutils/properties.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchSupport.h"
#include "CameraBufferInterface.h"

namespace {

using PelkCamera::_camera_memory_info;
using PelkCamera::CameraBufferInterface;
using PelkCamera::CameraMemoryItemInfo;
using PelkCamera::ICameraBuffer;
using refdevice::Outstanding;

double Difference(uint32_t after, uint32_t before) {
    return static_cast<double>(after) - static_cast<double>(before);
}

bool Fill(std::vector<std::shared_ptr<ICameraBuffer>>& live, size_t count, unsigned int width,
          unsigned int height, bool withIova) {
    for (size_t i = 0; i < count; ++i) {
        std::shared_ptr<ICameraBuffer> buffer = bench::LibraryBuffer(width, height);
        if (!buffer || (withIova && buffer->GetIova(bench::kDevType, 0) == 0)) {
            return false;
        }
        live.push_back(std::move(buffer));
    }
    return true;
}

// Heap per live 1920x1080 buffer, from the difference made by 1,000 of them, in two counts:
// this binary's operator new (requested bytes and blocks, the figure compared with the goal)
// and glibc's mallinfo2 (bytes in use with glibc's chunk overhead, the counting header taken
// out). A first round of as many buffers runs before the measured ones, so that capacity the
// registry keeps from earlier rounds is in place for every measured one alike. The device's
// outstanding counts confirm what each buffer holds there.
void BM_LiveBufferMemory(benchmark::State& state) {
    constexpr size_t kLive = 1000;
    const bool withIova = state.range(0) != 0;
    refdevice::ReferenceDeviceControl* control = bench::DeviceControl();
    if (control == nullptr) {
        state.SkipWithError("not the reference device");
        return;
    }
    std::vector<std::shared_ptr<ICameraBuffer>> live;
    live.reserve(kLive);
    if (!Fill(live, kLive, 1920, 1080, withIova)) {
        state.SkipWithError("allocation failed");
        return;
    }
    live.clear();

    double bytes = 0;
    double blocks = 0;
    double glibcBytes = 0;
    double deviceBuffers = 0;
    double deviceCpuMappings = 0;
    double deviceIovaMappings = 0;
    uint64_t rounds = 0;
    for (auto _ : state) {
        const bench::HeapCounts heapBefore = bench::ThreadHeapCounts();
        const uint64_t glibcBefore = bench::GlibcBytesInUse();
        const Outstanding deviceBefore = control->GetOutstanding();
        const bool ok = Fill(live, kLive, 1920, 1080, withIova);
        const bench::HeapCounts heapAfter = bench::ThreadHeapCounts();
        const uint64_t glibcAfter = bench::GlibcBytesInUse();
        const Outstanding deviceAfter = control->GetOutstanding();
        live.clear();
        if (!ok) {
            state.SkipWithError("allocation failed");
            return;
        }
        const int64_t blockDelta = heapAfter.liveBlocks - heapBefore.liveBlocks;
        bytes += static_cast<double>(heapAfter.liveBytes - heapBefore.liveBytes);
        blocks += static_cast<double>(blockDelta);
        glibcBytes += static_cast<double>(glibcAfter) - static_cast<double>(glibcBefore) -
                      static_cast<double>(blockDelta * bench::kCountingHeaderBytes);
        deviceBuffers += Difference(deviceAfter.buffers, deviceBefore.buffers);
        deviceCpuMappings += Difference(deviceAfter.cpuMappings, deviceBefore.cpuMappings);
        deviceIovaMappings +=
            Difference(deviceAfter.DeviceMappingsTotal(), deviceBefore.DeviceMappingsTotal());
        ++rounds;
    }
    const double buffers = static_cast<double>(rounds * kLive);
    if (buffers == 0) {
        return;
    }
    state.counters["heap_bytes"] = bytes / buffers;
    state.counters["heap_blocks"] = blocks / buffers;
    state.counters["glibc_bytes"] = glibcBytes / buffers;
    state.counters["dev_buffers"] = deviceBuffers / buffers;
    state.counters["dev_cpu_maps"] = deviceCpuMappings / buffers;
    state.counters["dev_iova_maps"] = deviceIovaMappings / buffers;
}
BENCHMARK(BM_LiveBufferMemory)->ArgName("iova")->Arg(0)->Arg(1)->Iterations(4);

// A 1920x1080 round trip, library against raw, while `live` other buffers (640x480, each with
// its descriptor and CPU mapping) stay alive in the registry and the device.
void BM_AllocWithLive(benchmark::State& state) {
    const auto others = static_cast<size_t>(state.range(0));
    struct rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < others + 256) {
        state.SkipWithError("the descriptor limit is below the live buffers (ulimit -n)");
        return;
    }
    const uint64_t size = bench::LibraryBufferSize(1920, 1080);
    std::vector<std::shared_ptr<ICameraBuffer>> live;
    live.reserve(others);
    if (size == 0 || !Fill(live, others, 640, 480, false)) {
        state.SkipWithError("allocation failed");
        return;
    }
    bench::RunPaired(
        state, 1, [] { return bench::LibraryRoundTrip(1920, 1080, false); },
        [size] { return bench::RawRoundTrip(size); });
}
BENCHMARK(BM_AllocWithLive)->ArgName("live")->Arg(0)->Arg(1000)->Arg(10000);

// --- The memory monitor. Its HAL pool is the process's: each benchmark empties what it added.

// HAL items as a camera session reports them: requestor names with the words the block
// shortens, each item of its own name and size.
class HalPool {
public:
    HalPool(size_t users, size_t itemsPerUser) {
        for (size_t user = 0; user < users; ++user) {
            for (size_t index = 0; index < itemsPerUser; ++index) {
                CameraMemoryItemInfo item{};
                item.itemName = "item" + std::to_string(m_items.size());
                item.userName = "MultiCameraRealTimeSession_OutputPort" + std::to_string(user);
                item.width = 1920;
                item.height = 1080;
                item.size = (user + 1) * 1000000 + index * 1000;
                item.allocElapsed = 100;
                item.beingUsed = true;
                CameraBufferInterface::InsertMemoryPoolHalItem(item);
                m_items.push_back(item);
            }
        }
    }
    ~HalPool() {
        for (CameraMemoryItemInfo& item : m_items) {
            CameraBufferInterface::DeleteMemoryPoolHalItem(item);
        }
    }
    HalPool(const HalPool&) = delete;
    HalPool& operator=(const HalPool&) = delete;

    CameraMemoryItemInfo& Last() { return m_items.back(); }
    const std::vector<CameraMemoryItemInfo>& Items() const { return m_items; }

private:
    std::vector<CameraMemoryItemInfo> m_items;
};

constexpr PelkCamera::CameraMemoryProcessInfo kPeak = {8u << 20, 4u << 20, 2u << 20};

// The block of a peak with 20 users of 10 HAL items each, against a copy of its bytes.
void BM_SaveBlock(benchmark::State& state) {
    const HalPool pool(20, 10);
    CameraBufferInterface::SetCameraMemoryInfoPeak(kPeak, 1, 0);
    std::vector<uint8_t> block(PelkCamera::CAMERA_MEMORY_INFO_DEFAULT_CAPACITY);
    std::vector<uint8_t> copy(block.size());
    _camera_memory_info info{};
    const size_t bytes = static_cast<size_t>(
        CameraBufferInterface::SaveCameraMemoryInfoPeakToExif(block.data(), info, "IMG.jpg") -
        block.data());
    bench::RunPaired(
        state, 16,
        [&] {
            uint8_t* end = CameraBufferInterface::SaveCameraMemoryInfoPeakToExif(
                block.data(), block.size(), info, "IMG.jpg");
            benchmark::DoNotOptimize(end);
            return static_cast<size_t>(end - block.data()) == bytes;
        },
        [&] {
            std::memcpy(copy.data(), block.data(), bytes);
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
            return true;
        });
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SaveBlock);

// A HAL item's update in a pool of `items`, against a locked look-up of its name in a hash map
// of as many names.
void BM_UpdateHalItem(benchmark::State& state) {
    const HalPool pool(1, static_cast<size_t>(state.range(0)));
    std::unordered_map<std::string, uint32_t> names;
    for (const CameraMemoryItemInfo& item : pool.Items()) {
        names.emplace(item.itemName, 0);
    }
    std::mutex mutex;
    CameraMemoryItemInfo use = pool.Items().back();  // the newest: last of a scan
    bench::RunPaired(
        state, 64,
        [&] {
            CameraBufferInterface::UpdateMemoryPoolHalItem(use);
            return true;
        },
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            auto found = names.find(use.itemName);
            if (found == names.end()) {
                return false;
            }
            benchmark::DoNotOptimize(++found->second);
            return true;
        });
}
BENCHMARK(BM_UpdateHalItem)->ArgName("items")->Arg(10)->Arg(1000)->Arg(10000);

// One read of the system's memory figures as a program makes it: open, one read, close.
bool RawMeminfoRead() {
    const int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[4096];
    const ssize_t got = read(fd, text, sizeof(text));
    close(fd);
    benchmark::DoNotOptimize(text);
    return got > 0;
}

// A peak with both pools empty and the use within the usable size (no process is sampled): the
// part of every peak that does not grow with the pools, against one raw read of the figures.
void BM_PeakFixedPart(benchmark::State& state) {
    bench::RunPaired(
        state, 4,
        [] {
            CameraBufferInterface::SetCameraMemoryInfoPeak(kPeak, 1, 0);
            return true;
        },
        [] { return RawMeminfoRead(); });
}
BENCHMARK(BM_PeakFixedPart);

// The same peak against the floor of any reading of the figures: one read from the start of a
// descriptor of /proc/meminfo kept open, which still has the kernel format the whole file.
void BM_PeakOverKeptRead(benchmark::State& state) {
    const int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("/proc/meminfo does not open");
        return;
    }
    bench::RunPaired(
        state, 4,
        [] {
            CameraBufferInterface::SetCameraMemoryInfoPeak(kPeak, 1, 0);
            return true;
        },
        [fd] {
            char text[4096];
            const ssize_t got = pread(fd, text, sizeof(text), 0);
            benchmark::DoNotOptimize(text);
            return got > 0;
        });
    close(fd);
}
BENCHMARK(BM_PeakOverKeptRead);

// A folder of its own under the temporary folder, the report folder's setting pointing at it
// while it lives; emptied and removed at the end.
class ReportFolder {
public:
    ReportFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/report_bench_XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
            property_set("vendor.camera.memory.dir", (m_path + "/").c_str());
        }
    }
    ~ReportFolder() {
        if (m_path.empty()) {
            return;
        }
        property_set("vendor.camera.memory.dir", "");
        if (DIR* dir = opendir(m_path.c_str())) {
            std::vector<std::string> names;
            while (const dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    names.push_back(name);
                }
            }
            closedir(dir);
            for (const std::string& name : names) {
                unlink((m_path + "/" + name).c_str());
            }
        }
        rmdir(m_path.c_str());
    }
    ReportFolder(const ReportFolder&) = delete;
    ReportFolder& operator=(const ReportFolder&) = delete;

    bool Valid() const { return !m_path.empty(); }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A peak record of 225 report lines: five lines of totals and pool titles, and 20 users of 10
// items each, a quarter in the own pool and the rest in the HAL's.
PelkCamera::_camera_memory_info ReportRecord() {
    constexpr int kUsers = 20;
    constexpr int kItemsPerUser = 10;
    PelkCamera::_camera_memory_info info{};
    info.maxUsableSize = 5120;
    info.usedTotalSizePeak = 4300;
    info.usedIonSizePeak = 2900;
    info.captureGoingCount = 2;
    info.sysFreeMem = 1800;
    info.memoryPeakTime = 1700000000000000ULL;
    info.exifTime = 1700000002000000ULL;
    for (int user = 0; user < kUsers; ++user) {
        PelkCamera::_camera_memory_pool_info& pool =
            user < kUsers / 4 ? info.memoryPoolQivInfo : info.memoryPoolHalInfo;
        PelkCamera::_camera_memory_user_info record{};
        std::snprintf(record.userName, sizeof(record.userName), "McIpTbSs_stream%d", user);
        for (int item = 0; item < kItemsPerUser; ++item) {
            const uint64_t size = 1920ULL * 1088 * 3 / 2 + static_cast<uint64_t>(item) * 4096;
            record.itemInfos.push_back(
                {1920, 1080, size, 1250U + static_cast<uint32_t>(item), 987654321ULL, 0x8, 42, 1});
            record.userSize += size;
        }
        record.memoryCnt = kItemsPerUser;
        pool.poolSize += record.userSize >> 20;
        pool.poolUserCount += 1;
        pool.userInfos.push_back(std::move(record));
    }
    return info;
}

// DumpMemoryInfo of a 225-line record against one open, write and close of the same bytes in
// the same folder: what formatting and writing the report cost beside the file's own cost.
void BM_ReportFile(benchmark::State& state) {
    constexpr size_t kReportLines = 225;
    ReportFolder folder;
    if (!folder.Valid()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    PelkCamera::_camera_memory_info info = ReportRecord();
    PelkCamera::CameraBufferInterface::DumpMemoryInfo(info, "bench");
    std::ifstream written(folder.File("Info_bench"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(written)),
                            std::istreambuf_iterator<char>());
    const auto lines = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    if (lines != kReportLines) {
        state.SkipWithError("the report does not have 225 lines");
        return;
    }
    const std::string plain = folder.File("plain");
    bench::RunPaired(
        state, 1,
        [&info] {
            PelkCamera::CameraBufferInterface::DumpMemoryInfo(info, "bench");
            return true;
        },
        [&plain, &bytes] {
            const int fd = open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                return false;
            }
            const bool whole =
                write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
            return close(fd) == 0 && whole;
        });
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ReportFile);

}  // namespace
