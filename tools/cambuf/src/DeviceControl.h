#pragma once

// The session's own view of the reference platform device: what the device holds for the
// session right now, and allocations kept waiting inside the device so the library times them
// as slow. Everything the session does to buffers goes through the library; this only reads the
// device's control and plans the wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "ReferenceDeviceControl.h"

namespace cambuf {

class DeviceControl {
public:
    DeviceControl() = default;
    ~DeviceControl();
    DeviceControl(const DeviceControl&) = delete;
    DeviceControl& operator=(const DeviceControl&) = delete;

    // Loads the device library by the name the camera buffer library loads it by, so both reach
    // the same device, and puts the device in its strict mode until this control goes; false
    // with `error` when it is not there or is not the reference device.
    bool Open(std::string& error);

    refdevice::Outstanding Outstanding() const { return m_control->GetOutstanding(); }
    uint64_t HeldBytes() const { return m_control->HeldBytes(); }
    refdevice::ReferenceDeviceControl& Control() const { return *m_control; }
    bool Strict() const { return m_control->IsStrict(); }

private:
    void* m_library = nullptr;
    refdevice::ReferenceDeviceControl* m_control = nullptr;
    bool m_wasStrict = false;
};

// While alive, the next allocation request is held inside the device for `delay` and then
// served. The allocation itself is the caller's, on its own thread; a helper thread waits for
// the request to arrive and lets it go. When no request arrives, nothing is held and the plan is
// withdrawn at the end.
class HeldAllocation {
public:
    HeldAllocation(refdevice::ReferenceDeviceControl& control, std::chrono::milliseconds delay);
    ~HeldAllocation();
    HeldAllocation(const HeldAllocation&) = delete;
    HeldAllocation& operator=(const HeldAllocation&) = delete;

    // Whether a request was held; final once the allocation has returned.
    bool WasHeld() const { return m_held.load(); }

private:
    void Release();

    refdevice::ReferenceDeviceControl& m_control;
    std::chrono::milliseconds m_delay;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_held{false};
    std::thread m_releaser;
};

}  // namespace cambuf
