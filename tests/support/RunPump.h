#pragma once

// The loop of the whole-run tests: the GUI thread's loop, the window's timer and the simulated bus, over a
// test clock that moves only while nothing but time moves the run on.

#include <cstdint>
#include <functional>

class CRunEngine;
namespace phonesim {
class SimBus;
}
namespace platform {
class TestClock;
}

namespace testsupport {

// Turns the loop until `done` or a real deadline. A turn runs the GUI loop for a slice, the window's
// timer and the bus's due arrivals; the test clock moves a step only while every slot waits for its phone
// (free or finished with its worker idle, or waiting for the phone to come back). A worker that works
// never sees the clock move under it, so a slow machine brings no simulated time-out sooner.
class RunPump {
public:
    // Runs the GUI loop for a slice, or until `done` holds; returns done().
    using Turn = std::function<bool(const std::function<bool()>& done)>;

    RunPump(CRunEngine& engine, platform::TestClock& clock, phonesim::SimBus& bus, Turn turn);

    bool Until(const std::function<bool()>& done, uint32_t realTimeoutMs);

    // Every slot waits for its phone.
    static bool EverySlotWaits(CRunEngine& engine);

    // The window's timer, every turn (none where the window's own timer runs).
    std::function<void()> tick;
    uint32_t stepMs = 10;

private:
    CRunEngine& m_engine;
    platform::TestClock& m_clock;
    phonesim::SimBus& m_bus;
    Turn m_turn;
};

} // namespace testsupport
