/*
 * Checks that real ticks advance across a sleep, and that under a scoped test clock a sleep moves
 * the tick count at once.
 */
#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

TEST(Clock, RealClockMovesForward) {
    const uint32_t a = platform::TickMs();
    platform::SleepMs(5);
    const uint32_t b = platform::TickMs();
    // The unsigned difference stays right even if the tick count wraps between the two reads.
    EXPECT_GE(static_cast<uint32_t>(b - a), 4u);
}

TEST(Clock, TestClockAdvancesWithoutSleeping) {
    // Starting 16 ms below the 32-bit wrap makes the sleep cross it: the tick count becomes 59984,
    // then 60000 after Advance(16), which SleptMs leaves out.
    platform::ScopedTestClock clock(0xFFFFFFF0u);
    EXPECT_EQ(platform::TickMs(), 0xFFFFFFF0u);
    platform::SleepMs(60000); // would take a minute on the real clock
    EXPECT_EQ(platform::TickMs(), static_cast<uint32_t>(0xFFFFFFF0u + 60000u));
    clock->Advance(16);
    EXPECT_EQ(platform::TickMs(), static_cast<uint32_t>(0xFFFFFFF0u + 60016u));
    EXPECT_EQ(clock->SleptMs(), 60000u);
}

TEST(Clock, ASleepHookActsBeforeTheTestClockMovesOn) {
    platform::ScopedTestClock clock(1000);
    std::vector<std::pair<uint32_t, uint32_t>> seen; // asked, the time then
    clock->OnSleep([&](uint32_t ms) { seen.emplace_back(ms, platform::TickMs()); });
    platform::SleepMs(250);
    platform::SleepMs(5);
    // With the hook cleared, the 7 ms sleep goes unrecorded but still counts: 1000 + 250 + 5 + 7 =
    // 1262.
    clock->OnSleep(nullptr);
    platform::SleepMs(7);
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{{250, 1000}, {5, 1250}}));
    EXPECT_EQ(platform::TickMs(), 1262u);
}
