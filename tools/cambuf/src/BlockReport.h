#pragma once

// The memory-information block as JSON (keys are the library's field names) and as text.

#include <string>

#include <nlohmann/json.hpp>

#include "MemoryBlockReader.h"

namespace cambuf {

nlohmann::ordered_json BlockToJson(const MemoryBlock& block);

std::string BlockToText(const MemoryBlock& block);

}  // namespace cambuf
