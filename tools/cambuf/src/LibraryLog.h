#pragma once

// The library's log during a session. Its lines go to a file of the session rather than to
// stderr, where they would break the one line per step; the lines of one tag can be collected on
// their own for a while, as the registry dumps are.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "Mutex.h"

namespace cambuf {

class LibraryLog {
public:
    LibraryLog() = default;
    // Gives stderr and the filter of the environment back to the log.
    ~LibraryLog();
    LibraryLog(const LibraryLog&) = delete;
    LibraryLog& operator=(const LibraryLog&) = delete;

    // Takes every line of debug priority and above into `path` from now on.
    bool Open(const std::string& path, std::string& error);

    // Lines of `tag` at `minPriority` or above logged from now on are also kept, without their
    // priority and tag, until TakeKept.
    void Keep(const std::string& tag, int minPriority = 0);
    std::vector<std::string> TakeKept();

    uint64_t LineCount() const;
    // Whether every line reached the file.
    bool Good();

private:
    void Write(int prio, const std::string& tag, const std::string& message);

    bool m_hooked = false;
    std::atomic<bool> m_lost{false};
    mutable base::Mutex m_mutex;  // guards everything below; lines come from any thread
    OutputFile m_file GUARDED_BY(m_mutex);
    bool m_failed GUARDED_BY(m_mutex) = false;  // a line did not reach the file
    uint64_t m_lines GUARDED_BY(m_mutex) = 0;
    std::string m_keptTag GUARDED_BY(m_mutex);
    int m_keptPriority GUARDED_BY(m_mutex) = 0;
    std::vector<std::string> m_kept GUARDED_BY(m_mutex);
};

}  // namespace cambuf
