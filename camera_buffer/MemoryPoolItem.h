#pragma once

#include "CameraBufferTypes.h"
#include "CameraHandleMonitor.h"

namespace PelkCamera {

// Describes one registered handle as an item of the library's own memory pool. Sets every
// field but `sysFreeMem` and `camRelatedProcMemInfo`, which stay as the caller left them.
void ConvertHandleToItem(const CameraHandleMonitor::CameraHandleInfo& info,
                         CameraMemoryItemInfo& item);

}  // namespace PelkCamera
