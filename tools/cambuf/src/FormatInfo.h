#pragma once

// The library's formats as the tool shows them, from CameraImageCalc's own table.

#include <cstdint>
#include <string>
#include <vector>

namespace cambuf {

struct FormatRow {
    uint32_t code = 0;
    std::string name;
    uint32_t planes = 0;        // memory planes of the layout
    uint32_t bitsPerPixel = 0;  // of the first plane, from the table's bytes per pixel
    uint32_t blockWidth = 1;    // pixels per block: 64 x 16 for the block-compressed layouts
    uint32_t blockHeight = 1;
    std::string calculator;  // the table's calculator for the format
};

// All formats of the table, by ascending code.
std::vector<FormatRow> ListFormats();

// A format given by number (decimal or 0x hexadecimal, any 32-bit value: the calculator judges
// it) or by name (as in the format list, any case, "CAMERA_FORMAT_" optional).
bool ResolveFormat(const std::string& text, uint32_t& code, std::string& error);

// Whether `code` is one of the formats of the table.
bool IsListedFormat(uint32_t code);

// The listed name of `code`, or empty.
std::string FormatName(uint32_t code);

}  // namespace cambuf
