#include "MemoryPoolItem.h"

namespace PelkCamera {

void ConvertHandleToItem(const CameraHandleMonitor::CameraHandleInfo& info,
                         CameraMemoryItemInfo& item) {
    item.itemName = "none";
    item.userName = info.requestor;
    item.allocTime = info.allocTimeUs;
    item.allocElapsed = info.elapsedAllocFd;
    item.cameraState = info.cameraQivState;
    // Own items report the stride: it is the row length the memory really has.
    item.width = info.stride;
    item.height = info.height;
    item.size = info.size;
    item.useFreq = 1;
    item.beingUsed = true;
}

}  // namespace PelkCamera
