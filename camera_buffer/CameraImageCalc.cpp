// PLACEHOLDER until the geometry calculator lands: every computation fails.
#define LOG_TAG "CameraBufferImageCalc"

#include "CameraImageCalc.h"

namespace PelkCamera {

std::shared_ptr<CameraImageCalc> CameraImageCalc::Instance() {
    static auto instance = std::make_shared<CameraImageCalc>();
    return instance;
}
int CameraImageCalc::GetImageAttr(CameraHandle&) const { return static_cast<int>(0x80010F02U); }

}  // namespace PelkCamera
