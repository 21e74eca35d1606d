#pragma once

// What the benchmarks share: the raw system-call sequence a camera buffer stands for, paired
// timing of a library operation beside its baseline, the heap counters of this binary and the
// device the binary runs on (the reference device's own counts when it is that one).
//
// Ratios, not absolute times, are the figures: the machine is shared, so each library operation
// runs beside its baseline in the same benchmark, alternating, and drift hits both alike.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

#include "CameraBufferInterface.h"
#include "CpuMapping.h"
#include "PlatformIonDevice.h"
#include "ReferenceDeviceControl.h"
#include "UniqueFd.h"

namespace bench {

constexpr unsigned int kYuvFormat = PelkCamera::CAMERA_FORMAT_YUV420_SP_A;
constexpr unsigned long kUsage = 0x1;
constexpr unsigned int kDevType = PelkCamera::DEV_TYPE_DEFAULT;
constexpr uint64_t kPage = 4096;

// --- The raw sequence.

using base::CpuMapping;
using base::UniqueFd;

// What the kernel does for one camera buffer, and nothing else: memfd_create, ftruncate, the
// seals against growing and shrinking, a shared mapping; munmap and close when it goes.
class RawSealedBuffer {
public:
    explicit RawSealedBuffer(uint64_t size);
    bool Valid() const { return m_mapping.Valid(); }
    void* Address() const { return m_mapping.Address(); }

private:
    UniqueFd m_fd;
    CpuMapping m_mapping;  // declared after the descriptor: unmapped before it is closed
};

// One whole life of a buffer of `size` bytes on the raw path; false when a call failed.
bool RawRoundTrip(uint64_t size);
// The same with `checks` fstat calls beside it: what a device adds to the sequence when it
// recognises a descriptor closed behind its back and reused, by the file identity it took when
// it made the memory and checks again before each request through the descriptor.
bool RawRoundTripWithIdentityChecks(uint64_t size, int checks);

// --- The device alone.

// The requests and usage queries the library sends for one round trip of a buffer of `size`
// bytes (allocation, CPU mapping, optionally the default device address, then their release), sent
// straight to `device` as freshly made records, the way the library makes them; false when the
// device refused one. What the library adds to this is its own bookkeeping.
bool DeviceRoundTrip(PelkCamera::PlatformIonDevice& device, unsigned int width, unsigned int height,
                     uint64_t size, bool withIova);

// --- The library.

// AllocCamBuffer, optionally the default device address, and the drop of the last owner.
bool LibraryRoundTrip(unsigned int width, unsigned int height, bool withIova);
std::shared_ptr<PelkCamera::ICameraBuffer> LibraryBuffer(unsigned int width, unsigned int height);
// Bytes the library's buffer of this geometry gets (what the raw path must allocate to compare
// like with like); 0 when it cannot allocate one.
uint64_t LibraryBufferSize(unsigned int width, unsigned int height);

// --- Paired timing.

// The middle of `values` (the mean of the two middle ones for an even count); 0 when empty.
double Median(std::vector<double> values);

// Runs `library` and `baseline` in alternating batches of `batch` calls in every iteration,
// the order flipping from one iteration to the next. Each callable answers false on failure,
// which ends the benchmark with an error. Reports per call: lib_ns and base_ns, the medians of
// the batches' times, ratio (lib_ns / base_ns) and ratio_of_sums (of the total times). Medians,
// because a round trip of system calls now and then meets a preemption or a slow page-table change
// that has nothing to do with either side; a sum would give that batch's side the whole delay. A
// batch keeps the clock reads small against calls of a few nanoseconds.
template <typename Library, typename Baseline>
bool RunPaired(benchmark::State& state, uint32_t batch, Library&& library, Baseline&& baseline) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> libraryNs;
    std::vector<double> baselineNs;
    bool ok = true;
    auto timeBatch = [&](auto& operation, std::vector<double>& times) {
        const Clock::time_point start = Clock::now();
        for (uint32_t i = 0; i < batch && ok; ++i) {
            ok = operation();
        }
        times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    };
    bool libraryFirst = true;
    for (auto _ : state) {
        if (libraryFirst) {
            timeBatch(library, libraryNs);
            timeBatch(baseline, baselineNs);
        } else {
            timeBatch(baseline, baselineNs);
            timeBatch(library, libraryNs);
        }
        libraryFirst = !libraryFirst;
        if (!ok) {
            state.SkipWithError("a call failed");
            return false;
        }
    }
    if (!libraryNs.empty()) {
        const double librarySum = std::accumulate(libraryNs.begin(), libraryNs.end(), 0.0);
        const double baselineSum = std::accumulate(baselineNs.begin(), baselineNs.end(), 0.0);
        const double libraryPerCall = Median(std::move(libraryNs)) / batch;
        const double baselinePerCall = Median(std::move(baselineNs)) / batch;
        state.counters["lib_ns"] = libraryPerCall;
        state.counters["base_ns"] = baselinePerCall;
        state.counters["ratio"] = baselinePerCall > 0 ? libraryPerCall / baselinePerCall : 0;
        // The ratio of the totals, delays and all, beside it.
        state.counters["ratio_of_sums"] = baselineSum > 0 ? librarySum / baselineSum : 0;
    }
    return true;
}

// --- Heap.

// Heap use of the calling thread as seen by this binary's operator new (CountingNew.cpp):
// blocks and requested bytes still live, and every call so far. Every allocation of the
// library and of the device made on this thread goes through it.
struct HeapCounts {
    int64_t liveBlocks = 0;
    int64_t liveBytes = 0;
    uint64_t calls = 0;
};
HeapCounts ThreadHeapCounts();
// Bytes the counting operator new puts in front of every block; glibc's figures include them.
constexpr uint64_t kCountingHeaderBytes = 16;
// glibc's own count of bytes in use (mallinfo2: arena chunks plus mmapped chunks), all threads.
uint64_t GlibcBytesInUse();

// --- The device.

// The device's control (the device the library loads); null when the loaded device is not
// the reference device.
refdevice::ReferenceDeviceControl* DeviceControl();
// The platform memory device the library loads, reached through the same entry point; null when
// the device library offers none.
PelkCamera::PlatformIonDevice* Device();

// --- Log.

// The benchmarks' filter: errors only, unless ANDROID_LOG_TAGS asks for more.
void ApplyBenchLogFilter();
// Warning and error lines `operation` logs when run `times` times (counted, not printed).
uint64_t CountWarnings(const std::function<void()>& operation, int times);

}  // namespace bench
