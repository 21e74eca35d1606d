// Entry point of the benchmarks. The library's expected warnings (handles that were never
// registered, for example) would drown the results, so only errors are shown unless
// ANDROID_LOG_TAGS asks for more; benchmarks that care count warnings instead.

#include <benchmark/benchmark.h>

#include "BenchSupport.h"

int main(int argc, char** argv) {
    bench::ApplyBenchLogFilter();
    // The executable's device (the reference device, or the idle one of the bookkeeping
    // benchmark) is loaded by its path before the library looks for it by name, so both reach
    // the same loaded object and the device's counts describe the library's buffers.
    bench::Device();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
