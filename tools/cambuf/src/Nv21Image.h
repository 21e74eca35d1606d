#pragma once

// An NV21 image as it lies in a buffer: a plane of luma rows, then a plane of interleaved V and U
// samples (V first), one pair per 2 x 2 pixels, each plane at its own byte stride and offset.

#include <cstddef>
#include <cstdint>
#include <string>

namespace cambuf {

struct Nv21Layout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t yStride = 0;  // bytes from one luma row to the next
    uint64_t yOffset = 0;
    uint32_t vuStride = 0;  // bytes from one row of VU pairs to the next
    uint64_t vuOffset = 0;
};

// Whether every sample of `layout` lies inside `size` bytes (with no sum that wraps) and the
// rows are wide enough for the pixels; `error` says what does not fit.
bool Nv21Fits(const Nv21Layout& layout, size_t size, std::string& error);

}  // namespace cambuf
