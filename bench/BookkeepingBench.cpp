// The library's own work per round trip, on a device that does nothing (IdleDevice.cpp, loaded
// as the platform device): `AllocCamBuffer` and the drop of the last owner, optionally with the
// default device address, beside the same requests and usage queries sent straight to that
// device. No system call comes between the library's steps, so both sides run warm, and
// lib_ns - base_ns is the library's required bookkeeping alone (records, registry, memory
// accounting, clock reads, geometry). What the same round trip costs beyond that on the
// reference device is what the kernel's work in between adds, caches cooled after each call.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "BenchSupport.h"

namespace {

using PelkCamera::IonReqMapApva;
using PelkCamera::PlatformIonDevice;

constexpr unsigned int kWidth = 1920;
constexpr unsigned int kHeight = 1080;
// Round trips per timed batch: the clock reads around a batch stay small against a round trip
// of a microsecond or less.
constexpr uint32_t kBatch = 8;

// Whether the library is served by `device`, the one this binary loaded: the idle device answers
// every CPU mapping with one address, which a library buffer then holds. On another device a
// request of no descriptor is refused, or answered elsewhere.
bool LibraryRunsOn(PlatformIonDevice& device) {
    if (bench::DeviceControl() != nullptr) {
        return false;  // the reference device
    }
    std::shared_ptr<PelkCamera::ICameraBuffer> buffer = bench::LibraryBuffer(kWidth, kHeight);
    if (!buffer) {
        return false;
    }
    auto probe = std::make_shared<IonReqMapApva>();
    probe->size = buffer->GetSize();
    return device.SendRequest(probe) == 0 &&
           probe->apva == reinterpret_cast<uintptr_t>(buffer->GetApva());
}

// Heap allocations (this binary's operator new, which the library uses) and warning lines of one
// library round trip. A warning would mean the library took another path than a served one.
struct RoundTripCosts {
    double newsPerOp = 0;
    uint64_t warnings = 0;
    bool ok = true;
};
RoundTripCosts CountRoundTrip(bool withIova) {
    constexpr int kCounted = 16;
    RoundTripCosts costs;
    const uint64_t callsBefore = bench::ThreadHeapCounts().calls;
    for (int i = 0; i < kCounted; ++i) {
        costs.ok = bench::LibraryRoundTrip(kWidth, kHeight, withIova) && costs.ok;
    }
    costs.newsPerOp = static_cast<double>(bench::ThreadHeapCounts().calls - callsBefore) / kCounted;
    costs.warnings = bench::CountWarnings(
        [&] { costs.ok = bench::LibraryRoundTrip(kWidth, kHeight, withIova) && costs.ok; },
        kCounted);
    return costs;
}

// Reports, besides RunPaired's counters, own_ns (lib_ns - base_ns: the library's own work per
// round trip) and news_per_op of the library's round trip.
void BM_Bookkeeping(benchmark::State& state) {
    const bool withIova = state.range(0) != 0;
    PlatformIonDevice* device = bench::Device();
    if (device == nullptr || !LibraryRunsOn(*device)) {
        state.SkipWithError("the library does not run on the idle device");
        return;
    }
    const uint64_t size = bench::LibraryBufferSize(kWidth, kHeight);
    const bool ran = bench::RunPaired(
        state, kBatch, [&] { return bench::LibraryRoundTrip(kWidth, kHeight, withIova); },
        [&] { return bench::DeviceRoundTrip(*device, kWidth, kHeight, size, withIova); });
    if (!ran) {
        return;
    }
    const RoundTripCosts costs = CountRoundTrip(withIova);
    if (!costs.ok || costs.warnings != 0) {
        state.SkipWithError("a library round trip failed or warned");
        return;
    }
    state.counters["own_ns"] = state.counters["lib_ns"] - state.counters["base_ns"];
    state.counters["news_per_op"] = costs.newsPerOp;
}
BENCHMARK(BM_Bookkeeping)->ArgName("iova")->Arg(0)->Arg(1);

}  // namespace
