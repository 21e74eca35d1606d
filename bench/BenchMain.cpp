// Entry point of the benchmarks. The library's expected warnings (handles that were never
// registered, for example) would drown the results, so only errors are shown unless
// ANDROID_LOG_TAGS asks for more; benchmarks that care count warnings instead.

#include <benchmark/benchmark.h>

#include "BenchSupport.h"

int main(int argc, char** argv) {
    bench::ApplyBenchLogFilter();
    // The reference device is loaded by its path before the library looks for it by name, so
    // both reach the same loaded object and its counts describe the library's buffers.
    bench::DeviceControl();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
