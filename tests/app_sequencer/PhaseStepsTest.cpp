// The walk of a phase's step list: which steps run, in what order, and where it stops.

#include "app_sequencer/source/PhaseSteps.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

// A phase whose steps record that they ran; `refused` steps answer 302.
struct Phase {
    std::set<int> refused;
    std::vector<int> ran;

    int Run(int id) {
        ran.push_back(id);
        return refused.count(id) != 0 ? 302 : 1;
    }
};

constexpr int kRead = 1;
constexpr int kUpload = 2;
constexpr int kErase = 3;
constexpr int kWrite = 4;
constexpr int kReadOtp = 5;
constexpr int kUploadCmd = 0x10;
constexpr int kEraseCmd = 0x01;
constexpr int kWriteCmd = 0x02;

// Read always; an upload goes on at the OTP read, past erase and write.
constexpr PhaseStep<Phase> kSteps[] = {
    {kRead, [](const Phase&, int) { return true; }, [](Phase& p, int) { return p.Run(kRead); }},
    {kUpload, [](const Phase&, int cmd) { return (cmd & kUploadCmd) != 0; },
     [](Phase& p, int) { return p.Run(kUpload); }, kReadOtp},
    {kErase, [](const Phase&, int cmd) { return (cmd & kEraseCmd) != 0; },
     [](Phase& p, int) { return p.Run(kErase); }},
    {kWrite, [](const Phase&, int cmd) { return (cmd & kWriteCmd) != 0; },
     [](Phase& p, int) { return p.Run(kWrite); }},
    {kReadOtp, [](const Phase&, int) { return true; }, [](Phase& p, int) { return p.Run(kReadOtp); }},
};

TEST(PhaseSteps, TheWalkRunsTheStepsThatApplyInOrderAndStopsAtTheFirstFailure) {
    struct Case {
        const char* what;
        int cmd;
        std::set<int> refused;
        std::vector<int> ran;
        int result;
        int step;
    };
    const Case cases[] = {
        {"erase and write", kEraseCmd | kWriteCmd, {}, {kRead, kErase, kWrite, kReadOtp}, 1, kStepDone},
        {"write alone: erase passed over", kWriteCmd, {}, {kRead, kWrite, kReadOtp}, 1, kStepDone},
        {"upload jumps past erase and write",
         kUploadCmd | kEraseCmd | kWriteCmd,
         {},
         {kRead, kUpload, kReadOtp},
         1,
         kStepDone},
        {"a refused erase ends the walk", kEraseCmd | kWriteCmd, {kErase}, {kRead, kErase}, 302, kStepFailed},
        {"a refused last step", kWriteCmd, {kReadOtp}, {kRead, kWrite, kReadOtp}, 302, kStepFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Phase phase;
        phase.refused = c.refused;
        int step = 0;
        EXPECT_EQ(WalkPhase<Phase>(phase, kSteps, c.cmd, step), c.result);
        EXPECT_EQ(phase.ran, c.ran);
        EXPECT_EQ(step, c.step);
    }
}

TEST(PhaseSteps, AWalkWhereNoStepAppliesSucceeds) {
    constexpr PhaseStep<Phase> kNone[] = {
        {kErase, [](const Phase&, int) { return false; }, [](Phase& p, int) { return p.Run(kErase); }},
    };
    Phase phase;
    int step = 0;
    EXPECT_EQ(WalkPhase<Phase>(phase, kNone, 0, step), 1);
    EXPECT_TRUE(phase.ran.empty());
    EXPECT_EQ(step, kStepDone);
}

constexpr int kLoaderRunning = 6;

// A download goes on at an end row: the walk stops there, past the steps after the download.
constexpr PhaseStep<Phase> kToAnEnd[] = {
    {kUpload, [](const Phase&, int cmd) { return (cmd & kUploadCmd) != 0; },
     [](Phase& p, int) { return p.Run(kUpload); }, kLoaderRunning},
    {kWrite, [](const Phase&, int) { return true; }, [](Phase& p, int) { return p.Run(kWrite); }},
    {kLoaderRunning, nullptr, nullptr},
};

TEST(PhaseSteps, AThenToAnEndRowStopsTheWalkThereAndTheWalkInOrderPassesItOver) {
    struct Case {
        const char* what;
        int cmd;
        std::vector<int> ran;
        int step;
    };
    const Case cases[] = {
        {"led there", kUploadCmd, {kUpload}, kLoaderRunning},
        {"reached in order", 0, {kWrite}, kStepDone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Phase phase;
        int step = 0;
        EXPECT_EQ(WalkPhase<Phase>(phase, kToAnEnd, c.cmd, step), 1);
        EXPECT_EQ(phase.ran, c.ran);
        EXPECT_EQ(step, c.step);
    }
}

// A step whose outcome decides where the walk goes: the write leads past the launch, to an end row, or
// on to the next row.
struct Chosen : Phase {
    int after = 0; // what the write's outcome names
};
constexpr int kLaunch = 7;
constexpr PhaseStep<Chosen> kChosen[] = {
    {kWrite, [](const Chosen&, int) { return true; }, [](Chosen& p, int) { return p.Run(kWrite); }, kReadOtp,
     [](const Chosen& p) { return p.after; }},
    {kLaunch, [](const Chosen&, int) { return true; }, [](Chosen& p, int) { return p.Run(kLaunch); }},
    {kReadOtp, [](const Chosen&, int) { return true; }, [](Chosen& p, int) { return p.Run(kReadOtp); }},
    {kLoaderRunning, nullptr, nullptr},
};

TEST(PhaseSteps, AStepsOutcomeChoosesTheWayOnInPlaceOfItsThen) {
    struct Case {
        const char* what;
        int after;
        std::vector<int> ran;
        int step;
    };
    const Case cases[] = {
        {"the next row", 0, {kWrite, kLaunch, kReadOtp}, kStepDone},
        {"past the launch", kReadOtp, {kWrite, kReadOtp}, kStepDone},
        {"an end row", kLoaderRunning, {kWrite}, kLoaderRunning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Chosen phase;
        phase.after = c.after;
        int step = 0;
        EXPECT_EQ(WalkPhase<Chosen>(phase, kChosen, 0, step), 1);
        EXPECT_EQ(phase.ran, c.ran);
        EXPECT_EQ(step, c.step);
    }
}

// A `then` must name a step after its own: one that names none, or one above it, is a fault of the
// table, not a way on to the next row.
TEST(PhaseStepsDeathTest, AThenThatNamesNoLaterStepIsRefused) {
    static constexpr PhaseStep<Phase> kUnknown[] = {
        {kUpload, [](const Phase&, int) { return true; }, [](Phase& p, int) { return p.Run(kUpload); }, 99},
        {kWrite, [](const Phase&, int) { return true; }, [](Phase& p, int) { return p.Run(kWrite); }},
    };
    static constexpr PhaseStep<Phase> kAbove[] = {
        {kRead, [](const Phase&, int) { return true; }, [](Phase& p, int) { return p.Run(kRead); }},
        {kUpload, [](const Phase&, int) { return true; }, [](Phase& p, int) { return p.Run(kUpload); },
         kRead},
        {kWrite, [](const Phase&, int) { return true; }, [](Phase& p, int) { return p.Run(kWrite); }},
    };
    for (const std::span<const PhaseStep<Phase>> steps :
         {std::span<const PhaseStep<Phase>>(kUnknown), std::span<const PhaseStep<Phase>>(kAbove)}) {
        Phase phase;
        int step = 0;
        EXPECT_DEBUG_DEATH(WalkPhase<Phase>(phase, steps, 0, step), "names no later step");
    }
}

} // namespace
