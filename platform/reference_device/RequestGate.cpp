#include "RequestGate.h"

namespace refdevice {

void RequestGate::Hold() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t arrivedAt = m_openings;
    ++m_held;
    m_changed.notify_all();
    m_changed.wait(m_mutex, [&]() REFDEVICE_REQUIRES(m_mutex) { return m_openings != arrivedAt; });
    --m_held;
}

void RequestGate::Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_openings;
    m_changed.notify_all();
}

uint32_t RequestGate::HeldCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held;
}

bool RequestGate::WaitForHeld(uint32_t count, std::chrono::milliseconds timeout) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_changed.wait_for(m_mutex, timeout,
                              [&]() REFDEVICE_REQUIRES(m_mutex) { return m_held >= count; });
}

}  // namespace refdevice
