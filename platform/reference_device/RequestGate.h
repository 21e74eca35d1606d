#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace refdevice {

// Where requests hit by a holding fault plan wait until the controller lets them go. A request
// waits here before it takes the device lock, so others are served meanwhile. Thread-safe.
class RequestGate {
public:
    // Blocks the calling request until the next Open after it arrived.
    void Hold();
    // Lets every request held now go on.
    void Open();
    uint32_t HeldCount() const;
    // Waits until at least `count` requests are held; false when `timeout` passed first.
    bool WaitForHeld(uint32_t count, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex m_mutex;  // guards m_held and m_openings
    mutable std::condition_variable m_changed;
    uint32_t m_held = 0;
    uint64_t m_openings = 0;  // Open calls so far: a held request waits for this to change
};

}  // namespace refdevice
