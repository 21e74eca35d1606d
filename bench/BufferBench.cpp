// The buffer paths on the reference device beside the system calls they stand for: a whole
// allocation round trip against the raw sealed memfd sequence, alone and from several threads,
// and the device-address look-up of a window against that of an own buffer, known addresses
// both, so only the look-up is timed.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "BenchSupport.h"
#include "CameraBufferInterface.h"

namespace {

using bench::kDevType;
using PelkCamera::CameraBufferInterface;
using PelkCamera::ICameraBuffer;

// Library and raw round trips alternate, one of each per iteration. Also reports the buffer's
// bytes (the raw path allocates the same), the heap allocations of one library round trip
// (library and device) and any warning it logs.
void BM_AllocPaired(benchmark::State& state) {
    const auto width = static_cast<unsigned int>(state.range(0));
    const auto height = static_cast<unsigned int>(state.range(1));
    const bool withIova = state.range(2) != 0;
    const uint64_t size = bench::LibraryBufferSize(width, height);
    if (size == 0) {
        state.SkipWithError("allocation failed");
        return;
    }
    const bool ran = bench::RunPaired(
        state, 1, [&] { return bench::LibraryRoundTrip(width, height, withIova); },
        [&] { return bench::RawRoundTrip(size); });
    if (!ran) {
        return;
    }
    constexpr int kCounted = 16;
    const uint64_t callsBefore = bench::ThreadHeapCounts().calls;
    bool ok = true;
    for (int i = 0; i < kCounted; ++i) {
        ok = bench::LibraryRoundTrip(width, height, withIova) && ok;
    }
    const uint64_t calls = bench::ThreadHeapCounts().calls - callsBefore;
    const uint64_t warnings = bench::CountWarnings(
        [&] { ok = bench::LibraryRoundTrip(width, height, withIova) && ok; }, kCounted);
    if (!ok) {
        state.SkipWithError("allocation failed");
        return;
    }
    state.counters["bytes"] = static_cast<double>(size);
    state.counters["news_per_op"] = static_cast<double>(calls) / kCounted;
    state.counters["warnings_per_op"] = static_cast<double>(warnings) / kCounted;
}
BENCHMARK(BM_AllocPaired)
    ->ArgNames({"width", "height", "iova"})
    ->Args({640, 480, 0})
    ->Args({1920, 1080, 0})
    ->Args({4000, 3000, 0})
    ->Args({640, 480, 1})
    ->Args({1920, 1080, 1})
    ->Args({4000, 3000, 1});

// The same round trip split in two at the device: the requests the library sends, straight to the
// device, beside the raw sequence (what the device adds), and the library's round trip beside
// those requests (what the library adds).
enum class Pair { kDeviceVsRaw, kLibraryVsDevice };
void BM_DeviceSplit(benchmark::State& state, Pair pair) {
    const bool withIova = state.range(0) != 0;
    const uint64_t size = bench::LibraryBufferSize(1920, 1080);
    PelkCamera::PlatformIonDevice* device = bench::Device();
    if (size == 0 || device == nullptr) {
        state.SkipWithError("allocation failed or no device");
        return;
    }
    auto onDevice = [&] { return bench::DeviceRoundTrip(*device, 1920, 1080, size, withIova); };
    if (pair == Pair::kDeviceVsRaw) {
        bench::RunPaired(state, 1, onDevice, [&] { return bench::RawRoundTrip(size); });
    } else {
        bench::RunPaired(
            state, 1, [&] { return bench::LibraryRoundTrip(1920, 1080, withIova); }, onDevice);
    }
}
BENCHMARK_CAPTURE(BM_DeviceSplit, device_vs_raw, Pair::kDeviceVsRaw)
    ->ArgName("iova")
    ->Arg(0)
    ->Arg(1);
BENCHMARK_CAPTURE(BM_DeviceSplit, library_vs_device, Pair::kLibraryVsDevice)
    ->ArgName("iova")
    ->Arg(0)
    ->Arg(1);

// The part of the library's round trip that no library or device work can take away while the
// device recognises reused descriptors: the raw sequence with the device's identity checks beside
// the raw sequence alone, three checks for a round trip and five with a device address (its map
// and unmap are requests through the descriptor too).
void BM_RawIdentityChecks(benchmark::State& state) {
    const int checks = static_cast<int>(state.range(0));
    const uint64_t size = bench::LibraryBufferSize(1920, 1080);
    if (size == 0) {
        state.SkipWithError("allocation failed");
        return;
    }
    bench::RunPaired(
        state, 1, [&] { return bench::RawRoundTripWithIdentityChecks(size, checks); },
        [&] { return bench::RawRoundTrip(size); });
}
BENCHMARK(BM_RawIdentityChecks)->ArgName("checks")->Arg(3)->Arg(5);

enum class Path { kLibrary, kRaw };

// Throughput of round trips of a 1920x1080 buffer from 1 to 8 threads; the two paths run as
// separate benchmarks, so that neither shares the machine with the other, and pair through
// random interleaving with repetitions. Wall-clock time: items_per_second is the throughput of
// all threads together.
void BM_AllocThroughput(benchmark::State& state, Path path) {
    static const uint64_t size = bench::LibraryBufferSize(1920, 1080);
    if (size == 0) {
        state.SkipWithError("allocation failed");
        return;
    }
    for (auto _ : state) {
        const bool ok = path == Path::kLibrary ? bench::LibraryRoundTrip(1920, 1080, false)
                                               : bench::RawRoundTrip(size);
        if (!ok) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_AllocThroughput, library, Path::kLibrary)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_CAPTURE(BM_AllocThroughput, raw, Path::kRaw)->ThreadRange(1, 8)->UseRealTime();

// A 1920x1080 buffer and a window of it, both with their default device address known.
struct IovaPair {
    std::shared_ptr<ICameraBuffer> source;
    std::shared_ptr<ICameraBuffer> window;
};

IovaPair MakeIovaPair() {
    IovaPair pair;
    pair.source = bench::LibraryBuffer(1920, 1080);
    if (!pair.source || pair.source->GetIova(kDevType, 0) == 0) {
        return {};
    }
    constexpr uint64_t kWindowBytes = 16 * bench::kPage;
    PelkCamera::InputBufInfo info{};
    info.width = static_cast<uint32_t>(kWindowBytes);
    info.height = 1;
    info.format = 0x101;  // a one-row blob: the window's geometry is its byte count
    info.usage = bench::kUsage;
    info.stride = static_cast<uint32_t>(kWindowBytes);
    info.offset = bench::kPage;
    info.size = kWindowBytes;
    pair.window = CameraBufferInterface::SplitCamBuffer(pair.source, info, "window");
    if (!pair.window || pair.window->GetIova(kDevType, 0) == 0) {
        return {};
    }
    return pair;
}

// One pair for every thread of a run: what the threads then share is the buffer's own state.
IovaPair g_sharedPair;
void SetUpSharedPair(const benchmark::State&) {
    g_sharedPair = MakeIovaPair();
}
void TearDownSharedPair(const benchmark::State&) {
    g_sharedPair = {};
}

enum class IovaOf { kOwn, kWindow };
void GetIovaLoop(benchmark::State& state, const std::shared_ptr<ICameraBuffer>& buffer) {
    if (!buffer) {
        state.SkipWithError("allocation, split or mapping failed");
        return;
    }
    for (auto _ : state) {
        const uint64_t iova = buffer->GetIova(kDevType, 0);
        benchmark::DoNotOptimize(iova);
        if (iova == 0) {
            state.SkipWithError("no device address");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Per thread: every thread asks its own buffer or its own window, so nothing of one buffer is
// shared and whatever still serialises the threads is library-wide.
void BM_GetIova(benchmark::State& state, IovaOf of) {
    const IovaPair pair = MakeIovaPair();
    GetIovaLoop(state, of == IovaOf::kOwn ? pair.source : pair.window);
}
BENCHMARK_CAPTURE(BM_GetIova, own, IovaOf::kOwn)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_CAPTURE(BM_GetIova, window, IovaOf::kWindow)->ThreadRange(1, 8)->UseRealTime();

// All threads ask one buffer, or one window of it.
void BM_GetIovaShared(benchmark::State& state, IovaOf of) {
    GetIovaLoop(state, of == IovaOf::kOwn ? g_sharedPair.source : g_sharedPair.window);
}
BENCHMARK_CAPTURE(BM_GetIovaShared, own, IovaOf::kOwn)
    ->Setup(SetUpSharedPair)
    ->Teardown(TearDownSharedPair)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_GetIovaShared, window, IovaOf::kWindow)
    ->Setup(SetUpSharedPair)
    ->Teardown(TearDownSharedPair)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

}  // namespace
