// START's hold on its own thread: the wait box's line for its progress, the progress shown a few times a
// second however often the hold tells it, the answer after the last progress, and a cancel that stops the
// hold and leaves no call for the window.

#include "run/StartHold.h"
#include "platform/thread/EventQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using testing::ElementsAre;

namespace {

constexpr std::uint64_t kOneMiB = 1024 * 1024;

TEST(StartHold, TheLineNamesTheFileByItsBaseNameAndCountsWholeMiB) {
    struct Case {
        StartHoldProgress progress;
        const char* text;
    };
    const Case cases[] = {
        {{"/station/release/images/kernel.bin", 640 * kOneMiB, 1536 * kOneMiB},
         "Holding kernel.bin: 640 of 1536 MiB"},
        {{"kernel.bin", 640 * kOneMiB + kOneMiB / 2, 1536 * kOneMiB}, "Holding kernel.bin: 640 of 1536 MiB"},
        // A small release reads "of 1", and its figures meet at its end only.
        {{"boot/Boot.bin", 5000, 10000}, "Holding Boot.bin: 0 of 1 MiB"},
        {{"a.bin", kOneMiB + kOneMiB / 2 - 1, kOneMiB + kOneMiB / 2}, "Holding a.bin: 1 of 2 MiB"},
        {{"a.bin", kOneMiB + kOneMiB / 2, kOneMiB + kOneMiB / 2}, "Holding a.bin: 2 of 2 MiB"},
        {{"empty.bin", 0, 0}, "Holding empty.bin: 0 of 0 MiB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HoldText(c.progress), c.text);
    }
}

struct HoldRig {
    platform::EventQueue gui;
    CStartHold hold{[this](std::function<void()> call) { gui.Post(std::move(call)); }};
    std::vector<std::string> events; // what the window's thread got, in order
    bool answered = false;

    void Start(HoldWork work) {
        hold.Start(
            std::move(work), nullptr,
            [this](const StartHoldProgress& p) { events.push_back(std::to_string(p.done)); },
            [this](ReleaseHold result) {
                events.push_back("result " + result.file);
                answered = true;
            },
            [this](const std::string& what) {
                events.push_back("failed " + what);
                answered = true;
            });
    }
};

TEST(StartHold, AHoldThatTellsItsProgressOftenIsShownAFewTimesAndAnswersLast) {
    HoldRig rig;
    constexpr int kCalls = 20000;
    rig.Start([](const HoldProgress& progress) {
        for (int i = 1; i <= kCalls; ++i) {
            progress("kernel.bin", static_cast<std::uint64_t>(i), kCalls);
        }
        ReleaseHold result;
        result.end = ReleaseHold::End::NoRoom;
        result.file = "kernel.bin";
        return result;
    });
    EXPECT_TRUE(rig.hold.Running());
    ASSERT_TRUE(rig.gui.RunUntil([&] { return rig.answered; }, 20000));
    EXPECT_FALSE(rig.hold.Running());
    ASSERT_GE(rig.events.size(), 2u);
    EXPECT_LT(rig.events.size(), 50u) << "each progress went to the window";
    EXPECT_EQ(rig.events.back(), "result kernel.bin");
    // A second hold runs once the first answered.
    rig.answered = false;
    rig.events.clear();
    rig.Start([](const HoldProgress&) { return ReleaseHold{}; });
    ASSERT_TRUE(rig.gui.RunUntil([&] { return rig.answered; }, 20000));
    EXPECT_THAT(rig.events, ElementsAre("result "));
}

// A hold that throws answers what failed, once and after its last progress, and the thread ends: the
// next hold runs.
TEST(StartHold, AHoldThatThrowsAnswersWhatFailed) {
    HoldRig rig;
    rig.Start([](const HoldProgress& progress) -> ReleaseHold {
        progress("kernel.bin", 1, 2);
        throw std::runtime_error("read error");
    });
    ASSERT_TRUE(rig.gui.RunUntil([&] { return rig.answered; }, 20000));
    EXPECT_THAT(rig.events, ElementsAre("1", "failed read error"));
    EXPECT_FALSE(rig.hold.Running());
    rig.answered = false;
    rig.events.clear();
    rig.Start([](const HoldProgress&) { return ReleaseHold{}; });
    ASSERT_TRUE(rig.gui.RunUntil([&] { return rig.answered; }, 20000));
    EXPECT_THAT(rig.events, ElementsAre("result "));
}

TEST(StartHold, ACancelStopsTheHoldAndLeavesNothingForTheWindow) {
    HoldRig rig;
    std::atomic<bool> told{false};
    std::atomic<bool> stopped{false};
    rig.Start([&](const HoldProgress& progress) {
        // As a hold reading a large release: it goes on until told to stop.
        while (progress("kernel.bin", 1, 2)) {
            told = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stopped = true;
        ReleaseHold result;
        result.end = ReleaseHold::End::Cancelled;
        return result;
    });
    ASSERT_TRUE(rig.gui.RunUntil([&] { return told.load() && !rig.events.empty(); }, 20000));
    rig.events.clear();
    rig.hold.Cancel();
    EXPECT_TRUE(stopped) << "Cancel waits for the hold's thread";
    EXPECT_FALSE(rig.hold.Running());
    rig.gui.ProcessPending();
    EXPECT_TRUE(rig.events.empty()) << testing::PrintToString(rig.events);
    EXPECT_FALSE(rig.answered);
}

} // namespace
