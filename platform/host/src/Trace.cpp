/*
 * Formats trace calls into text and collects it with its label in a process-wide list that host
 * code copies or clears. The text is finished before the lock is taken, so threads wait only for
 * the append.
 */
#include "DvlxTrace.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "Mutex.h"
#include "ProcessWide.h"
#include "host/HostPlatform.h"

namespace {
struct TraceCollector {
    base::Mutex mutex;  // guards lines
    std::vector<host::TraceLine> lines GUARDED_BY(mutex);
};

TraceCollector& Collector() {
    return host::ProcessWide<TraceCollector>();
}
}  // namespace

namespace host {

std::vector<TraceLine> TraceLines() {
    TraceCollector& collector = Collector();
    base::MutexLocker lock(collector.mutex);
    return collector.lines;
}

void ClearTraceLines() {
    TraceCollector& collector = Collector();
    base::MutexLocker lock(collector.mutex);
    collector.lines.clear();
}

}  // namespace host

extern "C" int DVLX_AddData(const char* label, const char* format, ...) {
    if (format == nullptr) {
        return -1;
    }
    va_list args;
    va_start(args, format);
    // The arguments are walked twice, to measure and to write; a va_list cannot be reused after
    // vsnprintf, so measuring takes a copy.
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A formatting error or an empty result still records a line, with empty text.
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        std::vsnprintf(&text[0], text.size() + 1, format, args);
    }
    va_end(args);
    TraceCollector& collector = Collector();
    base::MutexLocker lock(collector.mutex);
    collector.lines.push_back({label != nullptr ? label : "", std::move(text)});
    return 0;
}
