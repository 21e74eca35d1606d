#pragma once

#include <cstdint>
#include <string>

namespace cambuf {

// Reads a whole decimal or 0x-prefixed hexadecimal number no larger than `max`. Signs, blanks,
// trailing characters and values past `max` are refused.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& out);

// "0x" and lower-case hexadecimal digits.
std::string Hex(uint64_t value);

// Microseconds since the epoch as local ISO 8601 time with its offset from UTC,
// "2026-12-25T10:41:56.025442+00:00"; empty for a time the system cannot convert.
std::string LocalTimeText(uint64_t microsecondsSinceEpoch);

}  // namespace cambuf
