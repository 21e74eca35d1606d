#pragma once

#include <chrono>
#include <cstdint>

#include "Mutex.h"

namespace refdevice {

// Where requests hit by a holding fault plan wait until the controller lets them go. A request
// waits here before it takes the device lock, so others are served meanwhile. Thread-safe.
class RequestGate {
public:
    // Blocks the calling request until the next Open after it arrived.
    void Hold() EXCLUDES(m_mutex);
    // Lets every request held now go on.
    void Open() EXCLUDES(m_mutex);
    uint32_t HeldCount() const EXCLUDES(m_mutex);
    // Waits until at least `count` requests are held; false when `timeout` passed first.
    bool WaitForHeld(uint32_t count, std::chrono::milliseconds timeout) const EXCLUDES(m_mutex);

private:
    mutable base::Mutex m_mutex;  // guards m_held and m_openings
    mutable base::ConditionVariable m_changed;
    uint32_t m_held GUARDED_BY(m_mutex) = 0;
    // Open calls so far: a held request waits for this to change.
    uint64_t m_openings GUARDED_BY(m_mutex) = 0;
};

}  // namespace refdevice
