// One geometry computation (GetImageAttr on a handle made once) and one stride query
// (CalcImageStride, which needs nothing but the four inputs), each beside one look-up in a
// std::map of as many entries as the format table: the least a table-driven computation must
// do.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <memory>

#include "BenchSupport.h"
#include "CameraBufferInterface.h"
#include "CameraHandle.h"
#include "CameraImageCalc.h"

namespace {

using PelkCamera::CameraBufferInterface;
using PelkCamera::CameraHandle;
using PelkCamera::CameraImageCalc;

struct Input {
    uint32_t format;
    uint32_t width;
    uint32_t height;
    uint64_t usage;
};

// Indexed by the benchmark argument; one format of each calculator family.
constexpr Input kInputs[] = {
    {PelkCamera::CAMERA_FORMAT_PIXEL32_A, 4000, 3000, 0},          // row rule
    {PelkCamera::CAMERA_FORMAT_YUV420_SP_A, 1920, 1080, 0},        // interleaved 4:2:0
    {PelkCamera::CAMERA_FORMAT_YUV420_SP16_B, 4000, 3000, 0},      // padded 4:2:0
    {PelkCamera::CAMERA_FORMAT_YUV420_ALIAS, 1920, 1080, 0x1000},  // computed as another format
    {PelkCamera::CAMERA_FORMAT_RAW_COMPRESS_143, 4000, 3000, 1ULL << 33},  // compressed raw
    {PelkCamera::CAMERA_FORMAT_FBCD_FULL, 4000, 3000, 0x2000000},          // block compressed
};
constexpr int kLastInput = static_cast<int>(std::size(kInputs)) - 1;

// Calls are a few nanoseconds: batches keep the clock out of the figures.
constexpr uint32_t kBatch = 512;

// A map of the same size and key type as the format table, of the baseline's own.
class MapLookup {
public:
    MapLookup() {
        for (const auto& entry : CameraImageCalc::SizeCalcTable()) {
            m_table.emplace(entry.first, entry.second.bytesPerPixel);
        }
    }
    // A format the table does not hold (one computed as another) walks the tree as deep as
    // one it holds, so a miss is as much the baseline as a hit.
    void operator()(uint32_t key) const {
        benchmark::DoNotOptimize(key);
        auto it = m_table.find(key);
        benchmark::DoNotOptimize(it);
    }
    size_t Size() const { return m_table.size(); }

private:
    std::map<uint32_t, uint32_t> m_table;
};

void BM_GetImageAttrVsMap(benchmark::State& state) {
    const Input& input = kInputs[state.range(0)];
    std::shared_ptr<CameraImageCalc> calc = CameraImageCalc::Instance();
    std::shared_ptr<CameraHandle> handle = CameraHandle::CreateCameraHandle("bench");
    if (!handle) {
        state.SkipWithError("no handle");
        return;
    }
    handle->m_format = input.format;
    handle->m_width = input.width;
    handle->m_height = input.height;
    handle->m_usage = input.usage;
    const MapLookup lookup;
    const bool ran = bench::RunPaired(
        state, kBatch,
        [&] {
            const bool ok = calc->GetImageAttr(*handle) == 0;
            benchmark::DoNotOptimize(handle->m_size);
            return ok;
        },
        [&] {
            lookup(input.format);
            return true;
        });
    if (ran) {
        state.counters["formats"] = static_cast<double>(lookup.Size());
    }
}
BENCHMARK(BM_GetImageAttrVsMap)->ArgName("input")->DenseRange(0, kLastInput);

void BM_CalcImageStrideVsMap(benchmark::State& state) {
    const Input& input = kInputs[state.range(0)];
    const MapLookup lookup;
    auto stride = [&input] {
        return CameraBufferInterface::CalcImageStride(input.width, input.height, input.format,
                                                      input.usage);
    };
    const bool ran = bench::RunPaired(
        state, kBatch, [&] { return stride() != 0; },
        [&] {
            lookup(input.format);
            return true;
        });
    if (!ran) {
        return;
    }
    constexpr int kCounted = 16;
    const uint64_t warnings = bench::CountWarnings([&] { stride(); }, kCounted);
    state.counters["formats"] = static_cast<double>(lookup.Size());
    state.counters["warnings_per_call"] = static_cast<double>(warnings) / kCounted;
}
BENCHMARK(BM_CalcImageStrideVsMap)->ArgName("input")->DenseRange(0, kLastInput);

}  // namespace
