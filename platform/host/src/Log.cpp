/*
 * Filters, formats and writes log messages for the whole process. One atomic threshold, read from
 * the environment at start-up and replaceable later, is tested first, so a dropped message costs
 * neither formatting nor a lock. A message that passes is formatted and counted, then goes to the
 * installed hook, or to stderr as one line when there is none.
 */
#include <android/log.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Mutex.h"
#include "ProcessWide.h"
#include "host/HostPlatform.h"

namespace {

constexpr int kDefaultMinPriority = ANDROID_LOG_INFO;

// Priority letters of a "*:P" filter, either case, and the lowest priority each shows.
struct FilterLetter {
    char letter;
    int minPriority;
};
constexpr FilterLetter kFilterLetters[] = {
    {'v', ANDROID_LOG_VERBOSE}, {'d', ANDROID_LOG_DEBUG}, {'i', ANDROID_LOG_INFO},
    {'w', ANDROID_LOG_WARN},    {'e', ANDROID_LOG_ERROR}, {'f', ANDROID_LOG_FATAL},
    {'s', ANDROID_LOG_SILENT},
};

int PriorityFromLetter(char letter) {
    // The cast to unsigned char matters because std::tolower is undefined for negative values
    // other than EOF, which a plain char may hold.
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    for (const FilterLetter& entry : kFilterLetters) {
        if (entry.letter == lower) {
            return entry.minPriority;
        }
    }
    return -1;
}

// Only the global "*:P" entry is honoured; anything else keeps the default.
int ParseFilter(const char* filterText) {
    if (filterText == nullptr) {
        return kDefaultMinPriority;
    }
    std::string text(filterText);
    size_t pos = text.find("*:");
    // In "foo:v *:w" the match is at 6 and the letter at 8, giving the warning level; a bare "*:"
    // has no letter at index 2 and keeps the default.
    if (pos == std::string::npos || pos + 2 >= text.size()) {
        return kDefaultMinPriority;
    }
    int prio = PriorityFromLetter(text[pos + 2]);
    return prio < 0 ? kDefaultMinPriority : prio;
}

char LetterOf(int prio) {
    static const char kLetters[] = {'?', '?', 'V', 'D', 'I', 'W', 'E', 'F', 'S'};
    if (prio < 0 || prio >= static_cast<int>(sizeof(kLetters))) {
        return '?';
    }
    return kLetters[prio];
}

std::atomic<int> g_minPriority{ParseFilter(std::getenv("ANDROID_LOG_TAGS"))};
std::atomic<uint64_t> g_formatCount{0};

struct LogHookState {
    base::Mutex mutex;  // guards hook
    host::LogHook hook GUARDED_BY(mutex);
};

LogHookState& HookState() {
    return host::ProcessWide<LogHookState>();
}

}  // namespace

namespace host {

void SetLogHook(LogHook hook) {
    LogHookState& state = HookState();
    base::MutexLocker lock(state.mutex);
    state.hook = std::move(hook);
}

void SetLogFilter(const std::string& filterText) {
    g_minPriority = ParseFilter(filterText.c_str());
}

uint64_t LogFormatCount() {
    return g_formatCount.load();
}

}  // namespace host

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    // "*:s" silences every message, whatever priority it claims.
    const int minPriority = g_minPriority.load(std::memory_order_relaxed);
    if (minPriority >= ANDROID_LOG_SILENT || prio < minPriority || fmt == nullptr) {
        return 0;
    }
    va_list args;
    va_start(args, fmt);
    va_list copy;
    // The first vsnprintf only measures and uses up its argument list, so it gets a copy and the
    // real formatting keeps the original.
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // A formatting error gives a negative length; the message is then empty but is still counted
    // and written.
    std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        std::vsnprintf(&message[0], message.size() + 1, fmt, args);
    }
    va_end(args);
    g_formatCount.fetch_add(1, std::memory_order_relaxed);

    const std::string tagText = tag != nullptr ? tag : "";
    {
        LogHookState& state = HookState();
        base::MutexLocker lock(state.mutex);
        if (state.hook) {
            // Runs with the hook mutex held, so SetLogHook returns only after a running hook has
            // finished. A hook must not call SetLogHook or log a message that passes the filter,
            // as both take this mutex.
            state.hook(prio, tagText, message);
            return 1;
        }
    }
    std::string line;
    line.reserve(tagText.size() + message.size() + 4);
    line += LetterOf(prio);
    line += '/';
    line += tagText;
    line += ": ";
    line += message;
    line += '\n';
    // The line is built first and written in one call, so that lines from different threads do not
    // mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
}
