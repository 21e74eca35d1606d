#pragma once

// The memory monitor's units and its texts: the time text of records and reports, the short
// form of requestor names, and numbers read from event texts.

#include <cstdint>
#include <string>

namespace PelkCamera {

// Shifts between byte, KB and MB figures (the monitor's records truncate, as the shift does).
constexpr unsigned kKbShift = 10;
constexpr unsigned kMbShift = 20;

// "YYYYMMDD_hhmmss.mmm" of `timeUs` (microseconds since the epoch; now when 0) in local time;
// the milliseconds come from the monotonic clock. Empty when the time has no calendar date.
std::string GetTimeString(uint64_t timeUs);
// Shortens the usual words of requestor names in place ("MultiCamera" to "Mc", ...).
void AbbreviateString(std::string& text);
// The decimal number at the start of `text` (white space skipped); 0 when there is none.
uint64_t StringToUint64(std::string text);

}  // namespace PelkCamera
