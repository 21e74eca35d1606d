#pragma once

// What the fuzz targets share: a quiet log, the reference device loaded as the library will find
// it, and a way to stop at the first broken invariant so that libFuzzer keeps the input.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Descriptors.h"
#include "OutstandingText.h"
#include "PlatformIonDevice.h"
#include "ReferenceDeviceControl.h"
#include "host/HostPlatform.h"

namespace fuzzsupport {

// A broken invariant: said once, then the process aborts and libFuzzer saves the input.
[[noreturn]] inline void Broken(const std::string& what) {
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::abort();
}

inline void Require(bool holds, const std::string& what) {
    if (!holds) {
        Broken(what);
    }
}

// Every input is refused or served with log lines; printing them would cost more than the
// work they describe.
inline void QuietLog() {
    host::SetLogFilter("*:s");
}

// The reference device of this build, loaded by its path before the library looks for it by
// name; stays loaded for the life of the process, as the library keeps it too.
struct Device {
    PelkCamera::PlatformIonDevice* device = nullptr;
    refdevice::ReferenceDeviceControl* control = nullptr;
};

inline Device LoadDevice() {
    void* library = dlopen(REFERENCE_DEVICE_PATH, RTLD_NOW);
    if (library == nullptr) {
        Broken(std::string("cannot load the reference device: ") + dlerror());
    }
    auto control = reinterpret_cast<refdevice::GetReferenceDeviceControlFn>(
        dlsym(library, "GetReferenceDeviceControl"));
    auto device = reinterpret_cast<PelkCamera::GetPlatformIonDeviceFn>(
        dlsym(library, "GetPlatformIonDevice"));
    Require(control != nullptr && device != nullptr, "the loaded library is not the device");
    return {device(), control()};
}

inline bool SameCounts(const refdevice::Outstanding& a, const refdevice::Outstanding& b) {
    if (a.buffers != b.buffers || a.allocDescriptors != b.allocDescriptors ||
        a.imports != b.imports || a.cpuMappings != b.cpuMappings ||
        a.secureMappings != b.secureMappings) {
        return false;
    }
    for (uint32_t index = 0; index < refdevice::kDevTypeCount; ++index) {
        if (a.deviceMappings[index] != b.deviceMappings[index]) {
            return false;
        }
    }
    return true;
}

using testsupport::Describe;
using testsupport::OpenDescriptorCount;

}  // namespace fuzzsupport
