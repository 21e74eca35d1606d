#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cambuf {

// Reads the whole file. Refuses (false, with `error` set) a file that cannot be opened or read,
// or that holds more than `maxBytes`.
bool ReadFileBytes(const std::string& path, size_t maxBytes, std::vector<uint8_t>& bytes,
                   std::string& error);

// Writes `bytes` as the whole file, replacing what was there.
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);

}  // namespace cambuf
