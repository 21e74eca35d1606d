#pragma once

// What the memory monitor reads from a meminfo file, in one pass over it.

#include <cstdint>
#include <string>

namespace PelkCamera {

// The figures of one reading. Each holds the first line that converts under its pattern, or its
// default when the file could not be read or has no such line.
struct MeminfoFigures {
    int32_t totalKb = 0;       // "MemTotal: %d"
    int freeKb = -1;           // "MemFree: %d KB"
    uint32_t availableKb = 0;  // "MemAvailable: %u"

    uint32_t AvailableMb() const;
    // Rounded down, so a figure that could not be read stays -1.
    int FreeMb() const;
};

// Reads the file at `path` (lines of at most 255 bytes) until every figure is found or the file
// ends. A file that cannot be opened is logged and gives the defaults.
MeminfoFigures ReadMeminfo(const std::string& path);

}  // namespace PelkCamera
