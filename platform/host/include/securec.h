#pragma once

// Host stand-in for the bounds-checked memory and string functions. Each returns 0 on success;
// snprintf_s returns the length written, or a negative value when the text was cut.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Refuses a null destination or source, count > destMax and overlapping ranges (non-zero).
int memcpy_s(void* dest, size_t destMax, const void* src, size_t count);
// Refuses a null destination and count > destMax (non-zero).
int memset_s(void* dest, size_t destMax, int c, size_t count);
// Writes at most min(count, destMax - 1) characters and always terminates the text (for
// destMax > 0). Negative when the text did not fit or the arguments are invalid.
int snprintf_s(char* dest, size_t destMax, size_t count, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Like sscanf; returns the number of converted values, or -1 on invalid input.
int sscanf_s(const char* buffer, const char* format, ...);

#ifdef __cplusplus
}
#endif
