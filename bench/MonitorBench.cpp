// The handle monitor's watching beside allocations: the latency of a 1920x1080 round trip while
// another thread dumps a registry of 10,000 live buffers, against the same round trips while no
// dump runs; and round trips while the illegal-memory debug loop runs against none.
//
// Latency is taken per round trip, so the figures are percentiles over every round trip of the
// run. The variants alternate in batches inside each iteration, the order turning every
// iteration, so drift of the machine hits all alike.
//
// A dump with its log on keeps a CPU busy for milliseconds. On a machine with fewer free CPUs
// than runnable threads, any such thread delays the round trips by the scheduler's time slices,
// whatever it does. So the dumps are measured twice: against an idle thread (what a device with
// a free CPU sees), and against a twin thread that keeps a CPU busy as long and as often as the
// dumps do without touching the library (what the dumps cost beyond their CPU time: the
// registry lock and the memory they share with the allocation path).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "CameraBufferInterface.h"
#include "CameraHandleMonitor.h"
#include "Mutex.h"
#include "host/HostPlatform.h"

namespace {

using Clock = std::chrono::steady_clock;
using PelkCamera::CameraBufferInterface;
using PelkCamera::CameraHandleMonitor;
using PelkCamera::ICameraBuffer;

constexpr uint32_t kBatch = 64;

// Nearest-rank percentile `fraction` (0 to 1) of `samples`, which it sorts.
double Percentile(std::vector<double>& samples, double fraction) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<size_t>(fraction * static_cast<double>(samples.size()));
    return samples[std::min(rank, samples.size() - 1)];
}

// Reports p99 and p99.9 of the library's variant and of a baseline in microseconds, and their
// ratios, under names that start with `prefix` ("base_p99_us", "ratio_p99" with an empty one).
void ReportPercentiles(benchmark::State& state, std::vector<double>& library,
                       std::vector<double>& baseline, const std::string& prefix) {
    struct Figure {
        const char* name;
        double fraction;
    };
    for (const Figure figure : {Figure{"p99", 0.99}, Figure{"p999", 0.999}}) {
        const double lib = Percentile(library, figure.fraction);
        const double base = Percentile(baseline, figure.fraction);
        state.counters[std::string("lib_") + figure.name + "_us"] = lib;
        state.counters[prefix + "base_" + figure.name + "_us"] = base;
        state.counters[prefix + "ratio_" + figure.name] = base > 0 ? lib / base : 0;
    }
    state.counters["samples"] = static_cast<double>(library.size());
}

// Times `batch` round trips, each on its own, into `samples` (microseconds).
bool TimeRoundTrips(uint32_t batch, std::vector<double>& samples) {
    for (uint32_t i = 0; i < batch; ++i) {
        const Clock::time_point start = Clock::now();
        if (!bench::LibraryRoundTrip(1920, 1080, false)) {
            return false;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return true;
}

bool FillLive(std::vector<std::shared_ptr<ICameraBuffer>>& live, size_t count) {
    struct rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < count + 256) {
        return false;
    }
    live.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::shared_ptr<ICameraBuffer> buffer = bench::LibraryBuffer(640, 480);
        if (!buffer) {
            return false;
        }
        live.push_back(std::move(buffer));
    }
    return true;
}

// A thread that runs the exported dump while switched on, starting one every `period` (back to
// back when a dump takes longer, or when the period is 0); or, switched on as a twin, keeps its
// CPU busy instead for as long as the dumps so far took on average, at the same period.
// Switching it off waits for the dump in progress, so no other variant's round trips overlap
// one.
class Dumper {
public:
    explicit Dumper(std::chrono::microseconds period)
        : m_period(period), m_thread([this] { Run(); }) {}
    ~Dumper() {
        {
            base::MutexLocker lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    Dumper(const Dumper&) = delete;
    Dumper& operator=(const Dumper&) = delete;

    void SwitchOn(bool twin) {
        base::MutexLocker lock(m_mutex);
        m_on = true;
        m_twin = twin;
        m_changed.notify_all();
    }
    void SwitchOff() {
        base::MutexLocker lock(m_mutex);
        m_on = false;
        m_changed.wait(lock, [this]() REQUIRES(m_mutex) { return !m_dumping; });
    }
    uint64_t Dumps() const { return m_dumps.load(); }

private:
    void Run() {
        base::MutexLocker lock(m_mutex);
        while (!m_stop) {
            m_changed.wait(lock, [this]() REQUIRES(m_mutex) { return m_on || m_stop; });
            if (m_stop) {
                break;
            }
            m_dumping = true;
            const bool twin = m_twin;
            lock.unlock();
            const Clock::time_point start = Clock::now();
            if (twin) {
                KeepBusyUntil(start + MeanDump());
            } else {
                CameraBufferInterface::DumpCameraBufferInfo();
                m_dumpNs += static_cast<uint64_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start)
                        .count());
                m_dumps.fetch_add(1);
            }
            lock.lock();
            m_dumping = false;
            m_changed.notify_all();
            const Clock::duration rest = start + m_period - Clock::now();
            m_changed.wait_for(lock, std::max(rest, Clock::duration::zero()),
                               [this]() REQUIRES(m_mutex) { return !m_on || m_stop; });
        }
    }

    std::chrono::nanoseconds MeanDump() const {
        const uint64_t dumps = m_dumps.load();
        return std::chrono::nanoseconds(dumps == 0 ? 0 : m_dumpNs.load() / dumps);
    }

    static void KeepBusyUntil(Clock::time_point end) {
        uint64_t spins = 0;
        while (Clock::now() < end) {
            benchmark::DoNotOptimize(++spins);
        }
    }

    const std::chrono::microseconds m_period;
    base::Mutex m_mutex;  // guards m_on, m_twin, m_stop, m_dumping
    base::ConditionVariable m_changed;
    bool m_on GUARDED_BY(m_mutex) = false;
    bool m_twin GUARDED_BY(m_mutex) = false;
    bool m_stop GUARDED_BY(m_mutex) = false;
    bool m_dumping GUARDED_BY(m_mutex) = false;
    std::atomic<uint64_t> m_dumpNs{0};
    std::atomic<uint64_t> m_dumps{0};
    std::thread m_thread;
};

// The log as a device with debug logging on has it: every dump line formatted and handed to a
// sink, which here only adds up the bytes.
class DebugLogSink {
public:
    explicit DebugLogSink(const char* filter) {
        host::SetLogFilter(filter);
        host::SetLogHook([this](int, const std::string&, const std::string& msg) {
            m_bytes.fetch_add(msg.size(), std::memory_order_relaxed);
        });
    }
    ~DebugLogSink() {
        host::SetLogHook(nullptr);
        bench::ApplyBenchLogFilter();
    }
    DebugLogSink(const DebugLogSink&) = delete;
    DebugLogSink& operator=(const DebugLogSink&) = delete;

private:
    std::atomic<uint64_t> m_bytes{0};
};

enum class DumpMode { kEvery5Ms, kBackToBack, kEvery5MsFiltered };

// Round trip latency with dumps of a 10,000-buffer registry (the variant) against none, and
// against the dumps' busy twin; the dumps' lines formatted, or every one filtered out by the
// debug level.
void BM_AllocLatencyUnderDumps(benchmark::State& state, DumpMode mode) {
    constexpr size_t kLive = 10000;
    std::vector<std::shared_ptr<ICameraBuffer>> live;
    if (!FillLive(live, kLive)) {
        state.SkipWithError("the live buffers could not be made (allocation, or ulimit -n)");
        return;
    }
    DebugLogSink log(mode == DumpMode::kEvery5MsFiltered ? "*:i" : "*:d");
    Dumper dumper(mode == DumpMode::kBackToBack ? std::chrono::microseconds(0)
                                                : std::chrono::microseconds(5000));
    enum Variant { kDumps, kIdle, kTwin, kVariants };
    std::vector<double> samples[kVariants];
    int first = 0;
    bool ok = true;
    for (auto _ : state) {
        // The twin needs the dumps' mean, so in the first iteration it runs last.
        for (int step = 0; step < kVariants && ok; ++step) {
            const int variant = (first + step) % kVariants;
            if (variant == kIdle) {
                ok = TimeRoundTrips(kBatch, samples[kIdle]);
                continue;
            }
            dumper.SwitchOn(variant == kTwin);
            ok = TimeRoundTrips(kBatch, samples[variant]);
            dumper.SwitchOff();
        }
        first = (first + kVariants - 1) % kVariants;
        if (!ok) {
            state.SkipWithError("a round trip failed");
            return;
        }
    }
    ReportPercentiles(state, samples[kDumps], samples[kTwin], "twin_");
    ReportPercentiles(state, samples[kDumps], samples[kIdle], "");
    state.counters["dumps"] = static_cast<double>(dumper.Dumps());
}
// Enough round trips for a p99.9 over some ten thousand of each variant.
BENCHMARK_CAPTURE(BM_AllocLatencyUnderDumps, every_5ms, DumpMode::kEvery5Ms)
    ->Iterations(160)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_AllocLatencyUnderDumps, back_to_back, DumpMode::kBackToBack)
    ->Iterations(160)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_AllocLatencyUnderDumps, every_5ms_filtered, DumpMode::kEvery5MsFiltered)
    ->Iterations(160)
    ->UseRealTime();

// Round trips while the debug loop runs with a pause of 1 ms over 1,000 live buffers, against
// round trips with no loop: batches of each, their mean time per round trip.
void BM_AllocWithDebugLoop(benchmark::State& state) {
    constexpr size_t kLive = 1000;
    std::vector<std::shared_ptr<ICameraBuffer>> live;
    if (!FillLive(live, kLive)) {
        state.SkipWithError("the live buffers could not be made (allocation, or ulimit -n)");
        return;
    }
    const std::shared_ptr<CameraHandleMonitor> monitor = CameraHandleMonitor::Instance();
    double loopNs = 0;
    double idleNs = 0;
    uint64_t calls = 0;
    bool loopFirst = true;
    bool ok = true;
    auto timeBatch = [&ok](double* total) {
        const Clock::time_point start = Clock::now();
        for (uint32_t i = 0; i < kBatch && ok; ++i) {
            ok = bench::LibraryRoundTrip(1920, 1080, false);
        }
        *total += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    };
    for (auto _ : state) {
        for (int phase = 0; phase < 2; ++phase) {
            if ((phase == 0) == loopFirst) {
                // A start waits for the loop of the last iteration to end.
                monitor->StartIllegalMemDebug(1);
                timeBatch(&loopNs);
                monitor->StopIllegalMemDebug();
            } else {
                timeBatch(&idleNs);
            }
        }
        loopFirst = !loopFirst;
        if (!ok) {
            state.SkipWithError("a round trip failed");
            return;
        }
        calls += kBatch;
    }
    if (calls != 0) {
        state.counters["lib_ns"] = loopNs / static_cast<double>(calls);
        state.counters["base_ns"] = idleNs / static_cast<double>(calls);
        state.counters["ratio"] = idleNs > 0 ? loopNs / idleNs : 0;
    }
}
BENCHMARK(BM_AllocWithDebugLoop)->UseRealTime();

}  // namespace
