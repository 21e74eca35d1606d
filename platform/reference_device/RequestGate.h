#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ThreadAnnotations.h"

namespace refdevice {

// Where requests hit by a holding fault plan wait until the controller lets them go. A request
// waits here before it takes the device lock, so others are served meanwhile. Thread-safe.
class RequestGate {
public:
    // Blocks the calling request until the next Open after it arrived.
    void Hold() REFDEVICE_EXCLUDES(m_mutex);
    // Lets every request held now go on.
    void Open() REFDEVICE_EXCLUDES(m_mutex);
    uint32_t HeldCount() const REFDEVICE_EXCLUDES(m_mutex);
    // Waits until at least `count` requests are held; false when `timeout` passed first.
    bool WaitForHeld(uint32_t count, std::chrono::milliseconds timeout) const
        REFDEVICE_EXCLUDES(m_mutex);

private:
    mutable std::mutex m_mutex;  // guards m_held and m_openings
    // Waits on m_mutex itself, held through a lock_guard, so the analysis sees the lock for the
    // whole wait (it cannot follow a unique_lock).
    mutable std::condition_variable_any m_changed;
    uint32_t m_held REFDEVICE_GUARDED_BY(m_mutex) = 0;
    // Open calls so far: a held request waits for this to change.
    uint64_t m_openings REFDEVICE_GUARDED_BY(m_mutex) = 0;
};

}  // namespace refdevice
