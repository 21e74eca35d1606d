#include "LibraryLog.h"

#include <chrono>
#include <cstdlib>

#include "Numbers.h"
#include "host/HostPlatform.h"

namespace cambuf {

namespace {

uint64_t NowMicroseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// The letters of logcat's brief form, by priority.
char LetterOf(int prio) {
    constexpr const char kLetters[] = "??VDIWEF";
    return prio >= 0 && prio < static_cast<int>(sizeof(kLetters) - 1) ? kLetters[prio] : '?';
}

}  // namespace

LibraryLog::~LibraryLog() {
    if (m_hooked) {
        host::SetLogHook(nullptr);
        const char* filter = std::getenv("ANDROID_LOG_TAGS");
        host::SetLogFilter(filter != nullptr ? filter : "*:i");
    }
}

bool LibraryLog::Open(const std::string& path, std::string& error) {
    {
        base::MutexLocker lock(m_mutex);
        if (!m_file.Open(path, error)) {
            return false;
        }
    }
    // The registry dumps are debug lines.
    host::SetLogFilter("*:d");
    host::SetLogHook([this](int prio, const std::string& tag, const std::string& message) {
        Write(prio, tag, message);
    });
    m_hooked = true;
    return true;
}

void LibraryLog::Write(int prio, const std::string& tag, const std::string& message) {
    // Called from inside the library, which lets nothing escape: a line that cannot be kept
    // for want of memory is lost rather than thrown through it.
    try {
        // Stamped before the lock, as a logcat line is, with the local time of its writing.
        const std::string line = LocalTimeText(NowMicroseconds()) + ' ' + LetterOf(prio) + '/' +
                                 tag + ": " + message + '\n';
        base::MutexLocker lock(m_mutex);
        std::string ignored;
        if (!m_file.Write(line.data(), line.size(), ignored)) {
            m_failed = true;
        }
        ++m_lines;
        if (!m_keptTag.empty() && tag == m_keptTag && prio >= m_keptPriority) {
            m_kept.push_back(message);
        }
    } catch (...) {
        m_lost.store(true);
    }
}

void LibraryLog::Keep(const std::string& tag, int minPriority) {
    base::MutexLocker lock(m_mutex);
    m_keptTag = tag;
    m_keptPriority = minPriority;
    m_kept.clear();
}

std::vector<std::string> LibraryLog::TakeKept() {
    base::MutexLocker lock(m_mutex);
    m_keptTag.clear();
    std::vector<std::string> kept;
    kept.swap(m_kept);
    return kept;
}

uint64_t LibraryLog::LineCount() const {
    base::MutexLocker lock(m_mutex);
    return m_lines;
}

bool LibraryLog::Good() {
    base::MutexLocker lock(m_mutex);
    return !m_failed && !m_lost.load();
}

}  // namespace cambuf
