#pragma once

// The memory-information block as JSON (keys are the library's field names) and as text.

#include <string>

#include <nlohmann/json.hpp>

#include "CameraBufferTypes.h"

namespace cambuf {

nlohmann::ordered_json BlockToJson(const PelkCamera::_camera_memory_info& block);

std::string BlockToText(const PelkCamera::_camera_memory_info& block);

}  // namespace cambuf
