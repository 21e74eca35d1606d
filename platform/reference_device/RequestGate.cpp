/*
 * Blocks threads on one condition variable that serves both sides: arrivals wake WaitForHeld,
 * openings wake Hold.
 */
#include "RequestGate.h"

namespace refdevice {

void RequestGate::Hold() {
    base::MutexLocker lock(m_mutex);
    const uint64_t arrivedAt = m_openings;
    ++m_held;
    m_changed.notify_all();
    // A request arriving at m_openings 4 leaves once it reads 5, so wakes caused by other
    // arrivals, or an Open before it came, don't release it.
    m_changed.wait(lock, [&]() REQUIRES(m_mutex) { return m_openings != arrivedAt; });
    --m_held;
}

void RequestGate::Open() {
    base::MutexLocker lock(m_mutex);
    ++m_openings;
    m_changed.notify_all();
}

uint32_t RequestGate::HeldCount() const {
    base::MutexLocker lock(m_mutex);
    return m_held;
}

bool RequestGate::WaitForHeld(uint32_t count, std::chrono::milliseconds timeout) const {
    base::MutexLocker lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&]() REQUIRES(m_mutex) { return m_held >= count; });
}

}  // namespace refdevice
