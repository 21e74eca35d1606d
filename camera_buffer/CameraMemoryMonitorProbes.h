#pragma once

// What the memory monitor reads from a meminfo file, in one pass over it.

#include <cstdint>
#include <string>

#include "UniqueFd.h"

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

// How often the caller reads: a descriptor is worth keeping only for readings that recur
// without end. Holding one is otherwise avoided, so that an occasional reading leaves the
// process's descriptors as it found them.
enum class MeminfoReading { kOccasional, kRecurring };

// Reads meminfo files in lines of at most 255 bytes, until every figure is found or the file
// ends. A file that cannot be opened or read is logged and gives the defaults.
//
// Opening the file costs about as much as the kernel's formatting of it, so for recurring
// readings a file that /proc writes afresh at every read is kept open and read again from its
// start: the one descriptor sees each new state, and any reading uses it while it is kept. Any
// other file is opened for each reading, since another file may have taken its place at the
// path. Not thread-safe: its owner serialises the readings.
class MeminfoReader {
public:
    MeminfoReader() = default;
    MeminfoReader(const MeminfoReader&) = delete;
    MeminfoReader& operator=(const MeminfoReader&) = delete;

    // One reading of the file at `path`; a descriptor kept for another path is given back first.
    MeminfoFigures Read(const std::string& path, MeminfoReading reading);

private:
    std::string m_keptPath;
    base::UniqueFd m_kept;  // of m_keptPath, a file of /proc
};

// One reading of the file at `path`, through a reader of its own.
MeminfoFigures ReadMeminfo(const std::string& path);

}  // namespace PelkCamera
