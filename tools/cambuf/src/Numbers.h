#pragma once

#include <cstdint>
#include <string>

namespace cambuf {

// Reads a whole decimal or 0x-prefixed hexadecimal number no larger than `max`. Signs, blanks,
// trailing characters and values past `max` are refused.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& out);

// "0x" and lower-case hexadecimal digits.
std::string Hex(uint64_t value);

}  // namespace cambuf
