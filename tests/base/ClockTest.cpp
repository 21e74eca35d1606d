/*
 * Checks that the clock follows system time, answers a replacement while one is set, and returns
 * to system time when given nullptr.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "ReplaceableClock.h"

namespace {

using std::chrono::system_clock;

TEST(ReplaceableClockTest, AnswersTheReplacementUntilItIsTakenBack) {
    base::ReplaceableClock clock;
    // This lies far in the past, so a current reading cannot equal it.
    const system_clock::time_point fixed(std::chrono::seconds(1234));

    const system_clock::time_point before = system_clock::now();
    EXPECT_GE(clock.Now(), before);

    clock.Replace([fixed] { return fixed; });
    EXPECT_EQ(clock.Now(), fixed);
    EXPECT_EQ(clock.Now(), fixed);

    clock.Replace(nullptr);
    EXPECT_GE(clock.Now(), before);
    EXPECT_NE(clock.Now(), fixed);
}

}  // namespace
