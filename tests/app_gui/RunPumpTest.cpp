// The whole-run tests' loop: the test clock moves only while every slot waits for its phone, never under
// a worker at work, whose simulated time-outs would otherwise come sooner on a slow machine.

#include "RunPump.h"
#include "RunFakes.h"

#include "phonesim/usb/SimBus.h"
#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

TEST(RunPump, TheClockMovesOnlyWhileEverySlotWaitsForItsPhone) {
    struct Case {
        const char* name;
        std::vector<std::pair<MmiState, bool>> slots; // from slot 0: its state, its worker idle
        bool moves;
    };
    const Case cases[] = {
        {"every slot free", {}, true},
        {"a phone coming back with its loader", {{WAIT_PATH_LD, true}}, true},
        {"one finished, one coming back signed", {{FINISH, true}, {WAIT_PATH_SGLD, true}}, true},
        {"a worker at its phone", {{BR_CONNECTED, false}}, false},
        {"a slot started", {{STARTED, true}}, false},
        {"one coming back, one at its phone", {{WAIT_PATH_LD, true}, {LD_CONNECTED, false}}, false},
        {"a free slot whose worker still ends", {{FREE, false}}, false},
        {"a finished slot whose worker still closes", {{FINISH, false}}, false},
    };
    constexpr uint32_t kStart = 1000;
    constexpr int kTurns = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ScopedTestClock clock{kStart};
        phonesim::SimBus bus;
        runfakes::RunRig rig;
        for (std::size_t slot = 0; slot < c.slots.size(); ++slot) {
            rig.Machine().SetMmiState(static_cast<int>(slot), c.slots[slot].first);
            rig.ports[static_cast<int>(slot)].idle = c.slots[slot].second;
        }
        int turns = 0;
        testsupport::RunPump pump(*rig.engine, *clock, bus, [&](const std::function<bool()>& done) {
            ++turns;
            return done();
        });
        ASSERT_TRUE(pump.Until([&] { return turns > kTurns; }, 60000));
        EXPECT_EQ(clock->TickMs(), c.moves ? kStart + kTurns * pump.stepMs : kStart);
    }
}

} // namespace
