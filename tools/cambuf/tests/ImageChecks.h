#pragma once

// What a capture JPEG must look like to the other side: the test pattern when decoded, and
// exiftool's validation with nothing to say but the maker note it does not know.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "JpegDecode.h"

namespace cambuf_test {

// The bars at their centres halfway down (white, yellow, cyan, green, magenta, red, blue,
// black), and the ramp below them from black on the left to white on the right.
inline void ExpectTestPattern(const DecodedImage& image) {
    const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    ASSERT_EQ(image.rgb.size(), size_t{image.width} * image.height * 3);
    const uint32_t y = image.height * 3 / 8;
    for (uint32_t bar = 0; bar < 8; ++bar) {
        const uint32_t x = (2 * bar + 1) * image.width / 16;
        const uint8_t* pixel = &image.rgb[(size_t{y} * image.width + x) * 3];
        for (int channel = 0; channel < 3; ++channel) {
            EXPECT_NEAR(pixel[channel], bars[bar][channel], 24)
                << "bar " << bar << " channel " << channel;
        }
    }
    const uint32_t rampRow = image.height * 7 / 8;
    const uint8_t* left = &image.rgb[(size_t{rampRow} * image.width + 2) * 3];
    const uint8_t* right = &image.rgb[(size_t{rampRow} * image.width + image.width - 3) * 3];
    EXPECT_LT(left[1], 24);
    EXPECT_GT(right[1], 231);
}

// The output of `exiftool -validate -warning -error -a -G1 FILE`: its "Validate" line with the
// count of findings, and one line per finding.
struct ExiftoolValidation {
    std::string validate;
    std::vector<std::string> findings;
};

inline ExiftoolValidation ParseValidation(const std::string& out) {
    ExiftoolValidation result;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        start = end == std::string::npos ? out.size() : end + 1;
        if (line.find("Validate") != std::string::npos) {
            result.validate = line;
        } else if (!line.empty()) {
            result.findings.push_back(line);
        }
    }
    return result;
}

// No error and no warning but the unrecognised maker note.
inline void ExpectOnlyTheUnknownMakerNote(const std::string& exiftoolOutput) {
    const ExiftoolValidation validation = ParseValidation(exiftoolOutput);
    EXPECT_NE(validation.validate.find("1 Warning"), std::string::npos) << exiftoolOutput;
    ASSERT_EQ(validation.findings.size(), 1u) << exiftoolOutput;
    EXPECT_NE(validation.findings[0].find("Unrecognized MakerNotes"), std::string::npos)
        << exiftoolOutput;
}

}  // namespace cambuf_test
