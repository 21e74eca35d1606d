// What a live buffer costs beyond its own memory: the heap it holds in the library and the
// device, and how the round trip slows down as other buffers stay alive.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "BenchSupport.h"
#include "CameraBufferInterface.h"

namespace {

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

}  // namespace
