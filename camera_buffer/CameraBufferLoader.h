#pragma once

#include <memory>

#include "PlatformIonDevice.h"

namespace PelkCamera {

// Loads the platform device library "libplatform_device.so" and hands out its memory device.
// A failure is not cached: the next Instance() tries again.
class CameraBufferLoader {
public:
    // Empty when the library, its entry point or its device is unavailable (logged).
    static std::shared_ptr<CameraBufferLoader> Instance();

    ~CameraBufferLoader();
    CameraBufferLoader(const CameraBufferLoader&) = delete;
    CameraBufferLoader& operator=(const CameraBufferLoader&) = delete;

    // Never null for a loader that Instance() handed out. The library owns the device.
    PlatformIonDevice* GetCameraIonDevice() const;

    // Closes `libHandle` when it is not null.
    static void UnloadLib(void* libHandle);

private:
    CameraBufferLoader() = default;
    // Opens the library and takes its device; empty (logged) on failure.
    static std::shared_ptr<CameraBufferLoader> Load();

    PlatformIonDevice* m_device = nullptr;  // owned by the device library
    void* m_libHandle = nullptr;            // dlopen handle; closed by the destructor
};

}  // namespace PelkCamera
