// PLACEHOLDER until the buffer object lands.
#define LOG_TAG "CameraBuffer"

#include "CameraBuffer.h"

namespace PelkCamera {

ICameraBuffer::~ICameraBuffer() = default;

}  // namespace PelkCamera
