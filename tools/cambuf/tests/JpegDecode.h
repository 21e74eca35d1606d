#pragma once

// Decodes a JPEG to RGB with libjpeg-turbo, for tests to look at what the encoder made.

#include <cstdint>
#include <string>
#include <vector>

namespace cambuf_test {

struct DecodedImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3
};

bool DecodeJpeg(const std::vector<uint8_t>& jpeg, DecodedImage& image, std::string& error);

}  // namespace cambuf_test
