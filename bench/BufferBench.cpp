// Cost of the buffer paths on the reference device: a whole allocation round trip and the
// device-address look-up of an own buffer and of a window.

#include <benchmark/benchmark.h>

#include <memory>

#include "CameraBufferInterface.h"

namespace {

using PelkCamera::CameraBufferInterface;
using PelkCamera::DEV_TYPE_DEFAULT;
using PelkCamera::ICameraBuffer;

constexpr unsigned int kYuvFormat = PelkCamera::CAMERA_FORMAT_YUV420_SP_A;
constexpr unsigned long kUsage = 0x1;

void BM_AllocAndRelease(benchmark::State& state) {
    const auto width = static_cast<unsigned int>(state.range(0));
    const auto height = static_cast<unsigned int>(state.range(1));
    for (auto _ : state) {
        std::shared_ptr<ICameraBuffer> buffer =
            CameraBufferInterface::AllocCamBuffer(width, height, kYuvFormat, kUsage, "bench");
        if (!buffer) {
            state.SkipWithError("allocation failed");
            break;
        }
        benchmark::DoNotOptimize(buffer->GetApva());
    }
}
BENCHMARK(BM_AllocAndRelease)->Args({640, 480})->Args({1920, 1080})->Args({4000, 3000});

void BM_AllocMapIovaAndRelease(benchmark::State& state) {
    for (auto _ : state) {
        std::shared_ptr<ICameraBuffer> buffer =
            CameraBufferInterface::AllocCamBuffer(1920, 1080, kYuvFormat, kUsage, "bench");
        if (!buffer || buffer->GetIova(DEV_TYPE_DEFAULT, 0) == 0) {
            state.SkipWithError("allocation or mapping failed");
            break;
        }
    }
}
BENCHMARK(BM_AllocMapIovaAndRelease);

// An address already mapped: the look-up alone.
void BM_GetIovaMapped(benchmark::State& state) {
    std::shared_ptr<ICameraBuffer> buffer =
        CameraBufferInterface::AllocCamBuffer(1920, 1080, kYuvFormat, kUsage, "bench");
    if (!buffer || buffer->GetIova(DEV_TYPE_DEFAULT, 0) == 0) {
        state.SkipWithError("allocation or mapping failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(buffer->GetIova(DEV_TYPE_DEFAULT, 0));
    }
}
BENCHMARK(BM_GetIovaMapped)->ThreadRange(1, 8);

// A window asks the memory owner under the library-wide source lock.
void BM_GetIovaOfWindow(benchmark::State& state) {
    static std::shared_ptr<ICameraBuffer> source;
    static std::shared_ptr<ICameraBuffer> window;
    if (state.thread_index() == 0) {
        source = CameraBufferInterface::AllocCamBuffer(1920, 1080, kYuvFormat, kUsage, "bench");
        PelkCamera::InputBufInfo info{640, 480, kYuvFormat, kUsage, 640, 4096, 4096 * 4, 0};
        window = source ? CameraBufferInterface::SplitCamBuffer(source, info, "window") : nullptr;
    }
    for (auto _ : state) {
        if (!window) {
            state.SkipWithError("split failed");
            break;
        }
        benchmark::DoNotOptimize(window->GetIova(DEV_TYPE_DEFAULT, 0));
    }
    if (state.thread_index() == 0) {
        window.reset();
        source.reset();
    }
}
BENCHMARK(BM_GetIovaOfWindow)->ThreadRange(1, 8);

}  // namespace
