#pragma once

// The test pattern the session captures: eight colour bars over the top three quarters and a
// grey ramp from black to white below them, so that a decoded image shows at a glance whether
// luma, chroma and their order came through.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Nv21Image.h"

namespace cambuf {

// Writes the pattern into the NV21 image of `layout` inside `data[0, size)`. Bytes outside the
// image's rows are left as they were. Refuses a layout that does not fit.
bool WriteTestPattern(uint8_t* data, size_t size, const Nv21Layout& layout, std::string& error);

}  // namespace cambuf
