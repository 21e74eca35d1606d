/*
 * Turns numbers into text for people and text into bounded numbers. The conversions share no
 * state; one that can fail says so with an empty string or a false return, and ParseUnsigned
 * leaves `out` as it was when it refuses.
 */
#include "Numbers.h"

#include <cstdio>
#include <ctime>

namespace cambuf {

std::string LocalTimeText(uint64_t microsecondsSinceEpoch) {
    constexpr uint64_t kUsPerSecond = 1000000;
    const auto seconds = static_cast<std::time_t>(microsecondsSinceEpoch / kUsPerSecond);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) {
        return "";
    }
    char date[32] = {};
    char zone[8] = {};
    if (std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &local) == 0 ||
        std::strftime(zone, sizeof(zone), "%z", &local) != 5) {
        return "";
    }
    char text[64] = {};
    // The offset comes as sign and four digits, so "+0530" splits into "+05" and "30" and is
    // written "+05:30". %06u keeps leading zeros: 25442 microseconds print as .025442.
    std::snprintf(text, sizeof(text), "%s.%06u%.3s:%s", date,
                  static_cast<unsigned>(microsecondsSinceEpoch % kUsPerSecond), zone, zone + 3);
    return text;
}

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& out) {
    size_t position = 0;
    uint64_t base = 10;
    // A bare "0x" is too short for this branch; it is read as decimal and refused at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        position = 2;
    }
    if (position == text.size()) {
        return false;
    }
    uint64_t value = 0;
    for (; position < text.size(); ++position) {
        const char c = text[position];
        uint64_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint64_t>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<uint64_t>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<uint64_t>(c - 'A' + 10);
        } else {
            return false;
        }
        // Wrapping is tested before `max`, since a wrapped value could look small enough.
        if (__builtin_mul_overflow(value, base, &value) ||
            __builtin_add_overflow(value, digit, &value) || value > max) {
            return false;
        }
    }
    out = value;
    return true;
}

std::string Hex(uint64_t value) {
    char text[24] = {};
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace cambuf
