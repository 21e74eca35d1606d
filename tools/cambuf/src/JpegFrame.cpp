#include "JpegFrame.h"

namespace cambuf {

namespace {

constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint8_t kStartOfImage = 0xD8;
constexpr uint8_t kEndOfImage = 0xD9;
constexpr uint8_t kStartOfScan = 0xDA;

// Markers that stand alone, without a length: restarts and TEM.
bool IsStandalone(uint8_t marker) {
    return (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01;
}

std::string Truncated(size_t size, size_t needed) {
    return "truncated JPEG: " + std::to_string(size) + " bytes of at least " +
           std::to_string(needed);
}

// The offset of the marker that ends the entropy-coded data starting at `pos`, or `size` when
// the data runs to the end. Stuffed zeros (FF 00) and restart markers belong to the data.
size_t SkipEntropyCoded(const uint8_t* data, size_t size, size_t pos) {
    for (; pos + 1 < size; ++pos) {
        if (data[pos] == kMarkerPrefix && data[pos + 1] != 0x00 && !IsStandalone(data[pos + 1]) &&
            data[pos + 1] != kMarkerPrefix) {
            return pos;
        }
    }
    return size;
}

}  // namespace

bool LooksLikeJpeg(const uint8_t* data, size_t size) {
    return size >= 2 && data[0] == kMarkerPrefix && data[1] == kStartOfImage;
}

bool CheckJpegFrame(const uint8_t* data, size_t size, std::string& error) {
    if (!LooksLikeJpeg(data, size)) {
        error = "not a JPEG (no FF D8 at its start)";
        return false;
    }
    size_t pos = 2;
    for (;;) {
        if (pos + 2 > size) {
            error = Truncated(size, pos + 2);
            return false;
        }
        if (data[pos] != kMarkerPrefix) {
            error = "damaged JPEG: no marker at offset " + std::to_string(pos);
            return false;
        }
        const uint8_t marker = data[pos + 1];
        if (marker == kMarkerPrefix) {
            ++pos;  // fill byte before a marker
            continue;
        }
        if (marker == kEndOfImage) {
            return true;
        }
        if (IsStandalone(marker)) {
            pos += 2;
            continue;
        }
        if (pos + 4 > size) {
            error = Truncated(size, pos + 4);
            return false;
        }
        const size_t length = (size_t{data[pos + 2]} << 8) | data[pos + 3];
        const size_t segmentEnd = pos + 2 + length;
        if (length < 2 || segmentEnd > size) {
            error = length < 2 ? "damaged JPEG: segment length " + std::to_string(length) +
                                     " at offset " + std::to_string(pos + 2)
                               : Truncated(size, segmentEnd);
            return false;
        }
        pos = segmentEnd;
        if (marker == kStartOfScan) {
            pos = SkipEntropyCoded(data, size, pos);
            if (pos == size) {
                // The image data runs to the end: at least its end-of-image marker is missing.
                error = Truncated(size, size + 2);
                return false;
            }
        }
    }
}

}  // namespace cambuf
