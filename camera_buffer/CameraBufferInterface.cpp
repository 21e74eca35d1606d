// PLACEHOLDER until the facade lands.
#define LOG_TAG "CameraBufferInterface"

#include "CameraBufferInterface.h"
