#define LOG_TAG "CameraBufferLoader"

#include "CameraBufferLoader.h"

#include <dlfcn.h>

#include <mutex>

#include "CameraLog.h"
#include "NoThrowShared.h"

namespace PelkCamera {

namespace {

constexpr const char* kPlatformLibName = "libplatform_device.so";
constexpr const char* kPlatformEntryName = "GetPlatformIonDevice";

std::mutex g_loaderMutex;  // serialises creation of g_loader
// Read without the mutex through std::atomic_load; published once with std::atomic_store.
std::shared_ptr<CameraBufferLoader> g_loader;

// Owns a dlopen handle until it is handed to the published loader.
struct LibCloser {
    void operator()(void* libHandle) const { CameraBufferLoader::UnloadLib(libHandle); }
};
using LibHandle = std::unique_ptr<void, LibCloser>;

}  // namespace

std::shared_ptr<CameraBufferLoader> CameraBufferLoader::Instance() {
    if (auto loader = std::atomic_load(&g_loader)) {
        return loader;
    }
    std::lock_guard<std::mutex> lock(g_loaderMutex);
    if (auto loader = std::atomic_load(&g_loader)) {
        return loader;
    }
    LibHandle lib(dlopen(kPlatformLibName, RTLD_NOW));
    if (!lib) {
        CB_LOGE("%s, dlopen %s error", __func__, kPlatformLibName);
        return nullptr;
    }
    auto entry = reinterpret_cast<GetPlatformIonDeviceFn>(dlsym(lib.get(), kPlatformEntryName));
    if (entry == nullptr) {
        CB_LOGE("%s, dlsym %s error", __func__, kPlatformEntryName);
        return nullptr;
    }
    PlatformIonDevice* device = entry();
    if (device == nullptr) {
        CB_LOGE("%s, get %s error", __func__, kPlatformEntryName);
        return nullptr;
    }
    auto loader = AdoptShared(new (std::nothrow) CameraBufferLoader());
    if (!loader) {
        return nullptr;
    }
    loader->m_device = device;
    loader->m_libHandle = lib.release();
    std::atomic_store(&g_loader, loader);
    return loader;
}

CameraBufferLoader::~CameraBufferLoader() {
    UnloadLib(m_libHandle);
}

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
