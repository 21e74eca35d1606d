#include "TestPattern.h"

#include <algorithm>
#include <cmath>

namespace cambuf {

namespace {

struct Rgb {
    double r;
    double g;
    double b;
};

// White, yellow, cyan, green, magenta, red, blue, black: the classic bars, each channel full on
// or off so any mix-up of the chroma samples shows as a wrong hue.
constexpr Rgb kBars[] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                         {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
constexpr uint32_t kBarCount = sizeof(kBars) / sizeof(kBars[0]);

uint8_t Clamp(double value) {
    return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

// Full-range BT.601, the YCbCr of JPEG (JFIF), so that a decoder gives back the bar colours.
void ToYCbCr(const Rgb& c, uint8_t& y, uint8_t& cb, uint8_t& cr) {
    y = Clamp(0.299 * c.r + 0.587 * c.g + 0.114 * c.b);
    cb = Clamp(128.0 - 0.168736 * c.r - 0.331264 * c.g + 0.5 * c.b);
    cr = Clamp(128.0 + 0.5 * c.r - 0.418688 * c.g - 0.081312 * c.b);
}

Rgb PatternAt(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    const uint64_t barsEnd = uint64_t{height} * 3 / 4;
    if (y < barsEnd || barsEnd == 0) {
        return kBars[uint64_t{x} * kBarCount / width];
    }
    const double level = width > 1 ? 255.0 * x / (width - 1) : 0.0;
    return {level, level, level};
}

}  // namespace

bool WriteTestPattern(uint8_t* data, size_t size, const Nv21Layout& layout, std::string& error) {
    if (data == nullptr || !Nv21Fits(layout, size, error)) {
        if (data == nullptr) {
            error = "no buffer to write into";
        }
        return false;
    }
    uint8_t cb = 0;
    uint8_t cr = 0;
    for (uint32_t y = 0; y < layout.height; ++y) {
        uint8_t* row = data + layout.yOffset + uint64_t{y} * layout.yStride;
        for (uint32_t x = 0; x < layout.width; ++x) {
            ToYCbCr(PatternAt(x, y, layout.width, layout.height), row[x], cb, cr);
        }
    }
    // One VU pair per 2 x 2 pixels, the chroma of the block's top-left pixel.
    uint8_t luma = 0;
    for (uint32_t y = 0; y < layout.height; y += 2) {
        uint8_t* row = data + layout.vuOffset + uint64_t{y / 2} * layout.vuStride;
        for (uint32_t x = 0; x < layout.width; x += 2) {
            ToYCbCr(PatternAt(x, y, layout.width, layout.height), luma, cb, cr);
            row[x] = cr;
            row[x + 1] = cb;
        }
    }
    return true;
}

}  // namespace cambuf
