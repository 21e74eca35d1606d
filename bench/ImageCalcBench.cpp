// Cost of one geometry computation (GetImageAttr) for formats of each calculator family. The
// handle is made once; only the computation is timed.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <memory>

#include "CameraHandle.h"
#include "CameraImageCalc.h"

namespace {

using PelkCamera::CameraHandle;
using PelkCamera::CameraImageCalc;

struct Input {
    uint32_t format;
    uint32_t width;
    uint32_t height;
    uint64_t usage;
};

// Indexed by the benchmark argument.
constexpr Input kInputs[] = {
    {0x105, 4000, 3000, 0},           // row rule
    {0x10D, 1920, 1080, 0},           // interleaved 4:2:0
    {0x303, 4000, 3000, 0},           // padded 4:2:0
    {0x10C, 1920, 1080, 0x1000},      // computed as another format
    {0x307, 4000, 3000, 1ULL << 33},  // compressed raw
    {0x312, 4000, 3000, 0x2000000},   // block compressed
};

void BM_GetImageAttr(benchmark::State& state) {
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
    for (auto _ : state) {
        if (calc->GetImageAttr(*handle) != 0) {
            state.SkipWithError("computation refused");
            break;
        }
        benchmark::DoNotOptimize(handle->m_size);
    }
}
BENCHMARK(BM_GetImageAttr)->DenseRange(0, static_cast<int>(std::size(kInputs)) - 1);

}  // namespace
