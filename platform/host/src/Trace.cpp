#include "DvlxTrace.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "Mutex.h"
#include "host/HostPlatform.h"

namespace {
base::Mutex g_traceMutex;  // guards g_traceLines
std::vector<host::TraceLine> g_traceLines GUARDED_BY(g_traceMutex);
}  // namespace

namespace host {

std::vector<TraceLine> TraceLines() {
    base::MutexLocker lock(g_traceMutex);
    return g_traceLines;
}

void ClearTraceLines() {
    base::MutexLocker lock(g_traceMutex);
    g_traceLines.clear();
}

}  // namespace host

extern "C" int DVLX_AddData(const char* label, const char* format, ...) {
    if (format == nullptr) {
        return -1;
    }
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        std::vsnprintf(&text[0], text.size() + 1, format, args);
    }
    va_end(args);
    base::MutexLocker lock(g_traceMutex);
    g_traceLines.push_back({label != nullptr ? label : "", std::move(text)});
    return 0;
}
