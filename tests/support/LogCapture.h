#pragma once

// Collects the log lines of the host stand-in while alive, for tests to inspect.

#include <string>
#include <vector>

#include "Mutex.h"
#include "host/HostPlatform.h"

namespace testsupport {

struct LogLine {
    int prio;
    std::string tag;
    std::string msg;
};

class LogCapture {
public:
    LogCapture() {
        host::SetLogHook([this](int prio, const std::string& tag, const std::string& msg) {
            base::MutexLocker lock(m_mutex);
            m_lines.push_back({prio, tag, msg});
        });
    }
    ~LogCapture() { host::SetLogHook(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> Lines() const {
        base::MutexLocker lock(m_mutex);
        return m_lines;
    }

    void Clear() {
        base::MutexLocker lock(m_mutex);
        m_lines.clear();
    }

    // Lines of `tag` (any tag when empty) whose message contains `text`.
    std::vector<LogLine> Matching(const std::string& text, const std::string& tag = "") const {
        std::vector<LogLine> found;
        for (const LogLine& line : Lines()) {
            if ((tag.empty() || line.tag == tag) && line.msg.find(text) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    size_t Count(const std::string& text, const std::string& tag = "") const {
        return Matching(text, tag).size();
    }

    // Whole text of every line, one per line, for failure messages.
    std::string Dump() const {
        std::string all;
        for (const LogLine& line : Lines()) {
            all += std::to_string(line.prio) + "/" + line.tag + ": " + line.msg + "\n";
        }
        return all;
    }

private:
    mutable base::Mutex m_mutex;  // guards m_lines
    std::vector<LogLine> m_lines GUARDED_BY(m_mutex);
};

}  // namespace testsupport
