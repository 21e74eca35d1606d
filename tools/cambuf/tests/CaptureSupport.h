#pragma once

// Makes capture JPEGs the way the session does: an NV21 buffer laid out by the library's
// calculator, the test pattern in it, the tool's JPEG module around it.

#include <cstdint>
#include <string>
#include <vector>

#include "CameraBufferFormats.h"
#include "CaptureJpeg.h"
#include "Geometry.h"
#include "JpegEncoder.h"
#include "TestPattern.h"

namespace cambuf_test {

struct Capture {
    bool ok = false;
    std::string error;
    cambuf::Nv21Layout layout;
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> jpeg;
};

// `block` empty: a JPEG with no EXIF at all.
inline Capture MakeCapture(uint32_t width, uint32_t height, const std::vector<uint8_t>& block,
                           uint64_t usage = 0) {
    Capture capture;
    const cambuf::GeometryAnswer answer =
        cambuf::ComputeGeometry(width, height, PelkCamera::CAMERA_FORMAT_YUV420_SP_A, usage);
    if (!cambuf::Nv21LayoutOf(answer, capture.layout, capture.error)) {
        return capture;
    }
    capture.buffer.assign(answer.size, 0);
    if (!cambuf::WriteTestPattern(capture.buffer.data(), capture.buffer.size(), capture.layout,
                                  capture.error)) {
        return capture;
    }
    if (block.empty()) {
        capture.ok = cambuf::EncodeNv21Jpeg(capture.buffer.data(), capture.buffer.size(),
                                            capture.layout, 90, {}, capture.jpeg, capture.error);
    } else {
        capture.ok = cambuf::EncodeCaptureJpeg(capture.buffer.data(), capture.buffer.size(),
                                               capture.layout, 90, block, "2024:05:01 10:20:30",
                                               capture.jpeg, capture.error);
    }
    return capture;
}

}  // namespace cambuf_test
