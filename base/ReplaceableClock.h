#pragma once

// The wall clock of timed records, which a test may replace to make time stand still or jump.
// Until it is replaced it costs one atomic load over the system clock: no lock on that path.

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

#include "Mutex.h"

namespace base {

class ReplaceableClock {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using Function = std::function<TimePoint()>;

    TimePoint Now() EXCLUDES(m_mutex) {
        if (!m_replaced.load(std::memory_order_acquire)) {
            return std::chrono::system_clock::now();
        }
        MutexLocker lock(m_mutex);
        return m_clock ? m_clock() : std::chrono::system_clock::now();
    }

    // Empty puts the system clock back.
    void Replace(Function clock) EXCLUDES(m_mutex) {
        MutexLocker lock(m_mutex);
        m_clock = std::move(clock);
        m_replaced.store(static_cast<bool>(m_clock), std::memory_order_release);
    }

private:
    Mutex m_mutex;                         // guards m_clock
    Function m_clock GUARDED_BY(m_mutex);  // empty: the system clock
    std::atomic<bool> m_replaced{false};   // read first, so the system clock takes no lock
};

}  // namespace base
