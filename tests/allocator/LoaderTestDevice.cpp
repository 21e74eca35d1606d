// Device libraries for the loader's cases, one per definition:
//   LOADER_TEST_DEVICE_NO_ENTRY  a libplatform_device.so without the entry point
//   LOADER_TEST_DEVICE_NULL      its entry point answers no device
//   LOADER_TEST_DEVICE_WORKING   its entry point answers a device that refuses every request

#include "PlatformIonDevice.h"

#define LOADER_TEST_EXPORT extern "C" __attribute__((visibility("default")))

#if defined(LOADER_TEST_DEVICE_NO_ENTRY)

// Something to export, so the library is a real one that simply lacks the entry point.
LOADER_TEST_EXPORT int GetSomethingElse() {
    return 0;
}

#elif defined(LOADER_TEST_DEVICE_NULL)

LOADER_TEST_EXPORT PelkCamera::PlatformIonDevice* GetPlatformIonDevice() {
    return nullptr;
}

#elif defined(LOADER_TEST_DEVICE_WORKING)

namespace {

class RefusingDevice : public PelkCamera::PlatformIonDevice {
public:
    int32_t SendRequest(std::shared_ptr<PelkCamera::IonRequest>) override { return -1; }
    uint8_t CanMapApva(uint64_t) override { return 0; }
    uint8_t CanMapIova(uint64_t) override { return 0; }
    uint8_t IsSecureMemUsage(uint64_t) override { return 0; }
    uint8_t CanGetPhyAddr(uint64_t) override { return 0; }
};

}  // namespace

LOADER_TEST_EXPORT PelkCamera::PlatformIonDevice* GetPlatformIonDevice() {
    static RefusingDevice device;
    return &device;
}

#else
#error "choose the kind of loader test device"
#endif
