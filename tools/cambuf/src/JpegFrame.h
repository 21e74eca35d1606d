#pragma once

// The frame of a JPEG file: whether its markers and segments run whole from the start-of-image
// to the end-of-image marker, so that a capture cut short in transfer is not taken for whole.

#include <cstddef>
#include <cstdint>
#include <string>

namespace cambuf {

// True when `data` starts with FF D8 (start of image).
bool LooksLikeJpeg(const uint8_t* data, size_t size);

// Walks the segments of `data` and the entropy-coded data after each start-of-scan up to the
// end-of-image marker. False with `error` ("truncated JPEG: N bytes of at least M") when the
// file ends before it, or names the offset of a byte that is no marker where one must be.
bool CheckJpegFrame(const uint8_t* data, size_t size, std::string& error);

}  // namespace cambuf
