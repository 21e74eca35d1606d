#pragma once

// Host stand-in for the Android clock helpers.

#include <stdint.h>

typedef int64_t nsecs_t;

enum {
    SYSTEM_TIME_REALTIME = 0,
    SYSTEM_TIME_MONOTONIC = 1,
};

#ifdef __cplusplus
extern "C" {
#endif
// Nanoseconds of the given clock; monotonic unless asked otherwise.
nsecs_t systemTime(int clock);
#ifdef __cplusplus
}
inline nsecs_t systemTime() {
    return systemTime(SYSTEM_TIME_MONOTONIC);
}
#endif
