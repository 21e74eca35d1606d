/*
 * Gives nanoseconds from the monotonic clock unless SYSTEM_TIME_REALTIME is asked for.
 */
#include <utils/Timers.h>

#include <ctime>

extern "C" nsecs_t systemTime(int clock) {
    timespec now{};
    clock_gettime(clock == SYSTEM_TIME_REALTIME ? CLOCK_REALTIME : CLOCK_MONOTONIC, &now);
    return static_cast<nsecs_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}
