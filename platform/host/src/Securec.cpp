/*
 * Wraps copying, filling, formatting and scanning with argument and size checks made before the C
 * library is called. The memory functions return 0 or a positive error code, while the text
 * functions return a count or a negative value.
 */
#include <securec.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {
constexpr int kErrInvalid = 22;  // null or zero-sized destination, invalid source
constexpr int kErrRange = 34;    // count larger than the destination
constexpr int kErrOverlap = 54;  // source and destination overlap

// Compares the distance between the starts with the count: 8 bytes at 100 and 104 overlap (4 < 8),
// at 100 and 108 they do not. Subtracting the smaller address avoids wrapping.
bool Overlaps(const void* a, const void* b, size_t count) {
    auto x = reinterpret_cast<uintptr_t>(a);
    auto y = reinterpret_cast<uintptr_t>(b);
    return x < y ? y - x < count : x - y < count;
}
}  // namespace

extern "C" {

int memcpy_s(void* dest, size_t destMax, const void* src, size_t count) {
    if (dest == nullptr || destMax == 0) {
        return kErrInvalid;
    }
    if (count > destMax) {
        return kErrRange;
    }
    // Tested before the source, so a null source is accepted when there is nothing to copy.
    if (count == 0) {
        return 0;
    }
    if (src == nullptr) {
        // Clears the whole destination, so a caller that ignores the error finds zeros instead of
        // old data.
        std::memset(dest, 0, destMax);
        return kErrInvalid;
    }
    if (Overlaps(dest, src, count)) {
        return kErrOverlap;
    }
    std::memcpy(dest, src, count);
    return 0;
}

int memset_s(void* dest, size_t destMax, int c, size_t count) {
    if (dest == nullptr || destMax == 0) {
        return kErrInvalid;
    }
    if (count > destMax) {
        return kErrRange;
    }
    std::memset(dest, c, count);
    return 0;
}

int snprintf_s(char* dest, size_t destMax, size_t count, const char* format, ...) {
    if (dest == nullptr || destMax == 0 || format == nullptr) {
        return -1;
    }
    // The limit excludes the terminator: destMax 8 with count 20 allows 7 characters, with count 3
    // only 3.
    size_t limit = count < destMax - 1 ? count : destMax - 1;
    va_list args;
    va_start(args, format);
    int needed = std::vsnprintf(dest, limit + 1, format, args);
    va_end(args);
    if (needed < 0) {
        dest[0] = '\0';
        return -1;
    }
    if (static_cast<size_t>(needed) > limit) {
        return -1;  // the cut, terminated text stays in dest
    }
    return needed;
}

int sscanf_s(const char* buffer, const char* format, ...) {
    if (buffer == nullptr || format == nullptr) {
        return -1;
    }
    va_list args;
    va_start(args, format);
    int converted = std::vsscanf(buffer, format, args);
    va_end(args);
    return converted;
}

}  // extern "C"
