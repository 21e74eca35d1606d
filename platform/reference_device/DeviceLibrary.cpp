// The entry points of libplatform_device.so: the one device of the process, made on first use.

#include "ReferenceDevice.h"

#define REFDEVICE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

refdevice::ReferenceDevice& TheDevice() {
    // Deliberately never destroyed: callers may still release buffers while the process exits.
    static refdevice::ReferenceDevice* const device = new refdevice::ReferenceDevice();
    return *device;
}

}  // namespace

REFDEVICE_EXPORT PelkCamera::PlatformIonDevice* GetPlatformIonDevice() {
    return &TheDevice();
}

REFDEVICE_EXPORT refdevice::ReferenceDeviceControl* GetReferenceDeviceControl() {
    return &TheDevice();
}
