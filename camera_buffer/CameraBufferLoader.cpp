// Opens the platform device library at run time, asks its entry point for the memory device and
// keeps both in one shared loader. Instance() goes through g_loader, which is given Load() to make
// the loader. A LibHandle owns the dlopen handle until the loader takes it over, and the loader's
// destructor then closes it.
#define LOG_TAG "CameraBufferLoader"

#include "CameraBufferLoader.h"

#include <dlfcn.h>

#include "CameraLog.h"
#include "NoThrowShared.h"
#include "SingletonSlot.h"

namespace PelkCamera {

namespace {

constexpr const char* kPlatformLibName = "libplatform_device.so";
constexpr const char* kPlatformEntryName = "GetPlatformIonDevice";
// Loading is what Instance() does; its messages say so.
constexpr const char* kInstance = "Instance";

SingletonSlot<CameraBufferLoader> g_loader;

// Owns a dlopen handle until it is handed to the published loader.
struct LibCloser {
    void operator()(void* libHandle) const { CameraBufferLoader::UnloadLib(libHandle); }
};
using LibHandle = std::unique_ptr<void, LibCloser>;

}  // namespace

std::shared_ptr<CameraBufferLoader> CameraBufferLoader::Instance() {
    return g_loader.GetOrCreate([] { return Load(); });
}

std::shared_ptr<CameraBufferLoader> CameraBufferLoader::Load() {
    // RTLD_NOW resolves undefined symbols here, so a missing one fails this call, not a later one.
    LibHandle lib(dlopen(kPlatformLibName, RTLD_NOW));
    if (!lib) {
        CB_LOG_AS(LOG_PRIO_ERROR, kInstance, "%s, dlopen %s error", kInstance, kPlatformLibName);
        return nullptr;
    }
    auto entry = reinterpret_cast<GetPlatformIonDeviceFn>(dlsym(lib.get(), kPlatformEntryName));
    if (entry == nullptr) {
        CB_LOG_AS(LOG_PRIO_ERROR, kInstance, "%s, dlsym %s error", kInstance, kPlatformEntryName);
        return nullptr;
    }
    PlatformIonDevice* device = entry();
    if (device == nullptr) {
        CB_LOG_AS(LOG_PRIO_ERROR, kInstance, "%s, get %s error", kInstance, kPlatformEntryName);
        return nullptr;
    }
    auto loader = AdoptShared(new (std::nothrow) CameraBufferLoader());
    if (!loader) {
        return nullptr;
    }
    loader->m_device = device;
    // Ownership moves after the last step that can fail: the returns above let `lib` close the
    // library.
    loader->m_libHandle = lib.release();
    return loader;
}

CameraBufferLoader::~CameraBufferLoader() {
    UnloadLib(m_libHandle);
}

// The loader's handle keeps the library open, so hold the loader while using the device.
PlatformIonDevice* CameraBufferLoader::GetCameraIonDevice() const {
    return m_device;
}

void CameraBufferLoader::UnloadLib(void* libHandle) {
    if (libHandle != nullptr) {
        CB_LOGD("%s, close handle", __func__);
        dlclose(libHandle);
    }
}

}  // namespace PelkCamera
