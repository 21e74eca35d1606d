// Entry point of the benchmarks. The library's expected warnings (handles that were never
// registered, for example) would drown the results, so only errors are shown unless
// ANDROID_LOG_TAGS asks for more.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "host/HostPlatform.h"

int main(int argc, char** argv) {
    if (std::getenv("ANDROID_LOG_TAGS") == nullptr) {
        host::SetLogFilter("*:e");
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
