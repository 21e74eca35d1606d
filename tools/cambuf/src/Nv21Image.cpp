/*
 * Decides whether an NV21 layout can be read from a buffer of a given size. Nv21Fits checks the
 * dimensions and strides first, then has PlaneEnd work out where each plane stops.
 */
#include "Nv21Image.h"

namespace cambuf {

namespace {

// End (one past the last byte) of `rows` rows of `rowBytes` each, `stride` apart, from `offset`.
bool PlaneEnd(uint64_t offset, uint64_t rows, uint64_t stride, uint64_t rowBytes, uint64_t& end) {
    uint64_t lastRow = 0;
    // `rows` must be at least 1 or the subtraction wraps. The last row counts only its `rowBytes`,
    // so no padding is needed after it.
    return !__builtin_mul_overflow(rows - 1, stride, &lastRow) &&
           !__builtin_add_overflow(offset, lastRow, &end) &&
           !__builtin_add_overflow(end, rowBytes, &end);
}

}  // namespace

bool Nv21Fits(const Nv21Layout& layout, size_t size, std::string& error) {
    if (layout.width == 0 || layout.height == 0) {
        error = "the image has no pixels";
        return false;
    }
    // Odd sizes round up: a width of 5 needs 3 pairs, 6 bytes a row.
    const uint64_t pairs = (uint64_t{layout.width} + 1) / 2;
    const uint64_t vuRows = (uint64_t{layout.height} + 1) / 2;
    if (layout.yStride < layout.width || layout.vuStride < 2 * pairs) {
        error = "a stride is narrower than the image's rows";
        return false;
    }
    uint64_t yEnd = 0;
    uint64_t vuEnd = 0;
    if (!PlaneEnd(layout.yOffset, layout.height, layout.yStride, layout.width, yEnd) ||
        !PlaneEnd(layout.vuOffset, vuRows, layout.vuStride, 2 * pairs, vuEnd) || yEnd > size ||
        vuEnd > size) {
        error = "the image's planes run past the " + std::to_string(size) + " bytes of the buffer";
        return false;
    }
    return true;
}

}  // namespace cambuf
