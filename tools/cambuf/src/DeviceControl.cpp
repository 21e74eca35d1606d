#include "DeviceControl.h"

#include <dlfcn.h>

#include "PlatformIonDevice.h"

namespace cambuf {

namespace {

constexpr const char* kDeviceLibrary = "libplatform_device.so";
constexpr const char* kControlEntry = "GetReferenceDeviceControl";
// How long the helper waits for the request in one go before it looks whether to give up.
constexpr uint32_t kHeldPollMs = 20;

}  // namespace

DeviceControl::~DeviceControl() {
    if (m_control != nullptr) {
        m_control->SetStrict(m_wasStrict);
    }
    if (m_library != nullptr) {
        dlclose(m_library);
    }
}

bool DeviceControl::Open(std::string& error) {
    if (m_library != nullptr) {
        return true;
    }
    // A library already loaded under this name is the one answered, so the camera buffer
    // library's own dlopen, before or after this one, gets the same device.
    m_library = dlopen(kDeviceLibrary, RTLD_NOW);
    if (m_library == nullptr) {
        const char* reason = dlerror();
        error = std::string("cannot load the platform device ") + kDeviceLibrary + ": " +
                (reason != nullptr ? reason : "unknown reason") +
                " (under a sanitizer, name its folder in LD_LIBRARY_PATH)";
        return false;
    }
    auto entry =
        reinterpret_cast<refdevice::GetReferenceDeviceControlFn>(dlsym(m_library, kControlEntry));
    m_control = entry != nullptr ? entry() : nullptr;
    if (m_control == nullptr) {
        error = std::string(kDeviceLibrary) + " is not the reference device: it has no " +
                kControlEntry;
        dlclose(m_library);
        m_library = nullptr;
        return false;
    }
    // The generous mode gives back what a caller left behind, so a session that leaks would
    // still end with nothing outstanding; the strict one keeps it, as a real device would.
    m_wasStrict = m_control->IsStrict();
    m_control->SetStrict(true);
    return true;
}

HeldAllocation::HeldAllocation(refdevice::ReferenceDeviceControl& control,
                               std::chrono::milliseconds delay)
    : m_control(control), m_delay(delay) {
    // The thread comes first: if it cannot be made, no plan is left behind to hold a later
    // allocation forever.
    m_releaser = std::thread([this] { Release(); });
    refdevice::FaultPlan plan;
    plan.kind = refdevice::FaultKind::kServe;
    plan.times = 1;
    plan.hold = true;
    m_control.InjectFault(PelkCamera::ION_REQ_ALLOC, plan);
}

HeldAllocation::~HeldAllocation() {
    m_stop.store(true);
    m_releaser.join();
    // Withdraws the plan when no request came, and lets go of anything still held.
    m_control.ClearFaults();
}

void HeldAllocation::Release() {
    while (!m_stop.load()) {
        if (m_control.WaitForHeld(1, kHeldPollMs)) {
            m_held.store(true);
            std::this_thread::sleep_for(m_delay);
            m_control.ReleaseHeld();
            return;
        }
    }
}

}  // namespace cambuf
