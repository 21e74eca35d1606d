#pragma once

#include <memory>

#include "CameraBufferAllocator.h"
#include "CameraHandleMonitor.h"
#include "CameraImageCalc.h"
#include "PlatformIonDevice.h"

namespace PelkCamera {

// Makes allocators over a device of the test's choosing.
class CameraBufferAllocatorTestPeer {
public:
    // An allocator over `device` with the library's calculator and handle monitor. It is not the
    // published allocator, so a handle's destructor does not reach it: a test gives back what the
    // handles hold with ReleaseResource itself.
    static std::shared_ptr<CameraBufferAllocator> Over(PlatformIonDevice& device) {
        std::shared_ptr<CameraBufferAllocator> allocator(new CameraBufferAllocator());
        allocator->m_imageCalc = CameraImageCalc::Instance();
        allocator->m_monitor = CameraHandleMonitor::Instance();
        allocator->m_device = &device;
        return allocator;
    }
};

}  // namespace PelkCamera
