/*
 * Turns the loop of a whole-run test until a condition holds or real time runs out. The caller's
 * GUI slice comes first, then the optional tick, a clock step if all slots are waiting, and the
 * bus last, after the clock has moved.
 */
#include "RunPump.h"

#include "phonesim/usb/SimBus.h"
#include "platform/clock/Clock.h"
#include "run/RunEngine.h"

#include <chrono>

namespace testsupport {

RunPump::RunPump(CRunEngine& engine, platform::TestClock& clock, phonesim::SimBus& bus, Turn turn)
    : m_engine(engine), m_clock(clock), m_bus(bus), m_turn(std::move(turn)) {}

bool RunPump::Until(const std::function<bool()>& done, uint32_t realTimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (m_turn(done)) {
            return true;
        }
        if (tick) {
            tick();
        }
        if (EverySlotWaits(m_engine)) {
            m_clock.Advance(stepMs);
        }
        m_bus.RunDue();
    }
    // The tick or an arrival of the last turn may have met the condition after its slice, so it is
    // asked once more.
    return done();
}

bool RunPump::EverySlotWaits(CRunEngine& engine) {
    for (int slot = 0; slot < CSlotMachine::kSlots; ++slot) {
        switch (engine.GetMmiState(slot)) {
        case WAIT_PATH_BR:
        case WAIT_PATH_LD:
        case WAIT_PATH_DWL_MAIN_LOADER:
        case WAIT_PATH_SGBR:
        case WAIT_PATH_SGLD:
            break;
        case FREE:
        case FINISH:
            // A free or finished slot may still have a busy worker, and the clock must stand still
            // for it.
            if (!engine.Sequencer(slot).State().idle) {
                return false;
            }
            break;
        default:
            return false;
        }
    }
    return true;
}

} // namespace testsupport
