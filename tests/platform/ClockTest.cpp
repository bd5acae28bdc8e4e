#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

TEST(Clock, RealClockMovesForward) {
    const uint32_t a = platform::TickMs();
    platform::SleepMs(5);
    const uint32_t b = platform::TickMs();
    EXPECT_GE(static_cast<uint32_t>(b - a), 4u);
}

TEST(Clock, TestClockAdvancesWithoutSleeping) {
    platform::ScopedTestClock clock(0xFFFFFFF0u);
    EXPECT_EQ(platform::TickMs(), 0xFFFFFFF0u);
    platform::SleepMs(60000); // would take a minute on the real clock
    EXPECT_EQ(platform::TickMs(), static_cast<uint32_t>(0xFFFFFFF0u + 60000u));
    clock->Advance(16);
    EXPECT_EQ(platform::TickMs(), static_cast<uint32_t>(0xFFFFFFF0u + 60016u));
    EXPECT_EQ(clock->SleptMs(), 60000u);
}
