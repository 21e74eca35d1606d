#pragma once

// The JPEG of a capture: the NV21 image encoded, with EXIF that carries the required tags and
// the memory-information block as the maker note.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "Nv21Image.h"

namespace cambuf {

// "YYYY:MM:DD HH:MM:SS" of `when` in local time, as EXIF dates read.
std::string ExifDateTime(std::time_t when);

bool EncodeCaptureJpeg(const uint8_t* data, size_t size, const Nv21Layout& layout, int quality,
                       const std::vector<uint8_t>& block, const std::string& dateTime,
                       std::vector<uint8_t>& jpeg, std::string& error);

}  // namespace cambuf
