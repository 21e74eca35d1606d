#pragma once

// JPEG encoding of an NV21 image with libjpeg-turbo, with an EXIF APP1 segment of the caller's
// making as the file's first segment.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Nv21Image.h"

namespace cambuf {

// Encodes the NV21 image of `layout` inside `data[0, size)` at `quality` (1 to 100). `exifApp1`
// is the APP1 payload (from BuildExifApp1); empty writes none. Never reads outside the layout.
bool EncodeNv21Jpeg(const uint8_t* data, size_t size, const Nv21Layout& layout, int quality,
                    const std::vector<uint8_t>& exifApp1, std::vector<uint8_t>& jpeg,
                    std::string& error);

}  // namespace cambuf
