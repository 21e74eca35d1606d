// PLACEHOLDER until the reference device lands: no device.
#include "PlatformIonDevice.h"

extern "C" __attribute__((visibility("default"))) PelkCamera::PlatformIonDevice* GetPlatformIonDevice() {
    return nullptr;
}
