#pragma once

// The geometry calculator's format table: a row for each format of CAMERA_FORMAT_TABLE, with
// everything a computation takes from it, found by the format code.

#include <cstdint>

#include "CameraImageCalcLayouts.h"

namespace PelkCamera {
namespace calc {

struct FormatRow {
    uint32_t code;
    uint32_t bytesPerPixel;  // of the first plane
    FormatLayout layout;
    PixelBytes pixel;  // what the layouts derive from bytesPerPixel
};

// The row of `format`, or null for a format the table does not hold.
const FormatRow* RowOf(uint32_t format);

// The format whose row lays `format` out: its own, or for the codes computed as another format,
// that one.
uint32_t FormatToLayOut(uint32_t format, uint64_t usage);

}  // namespace calc
}  // namespace PelkCamera
