#pragma once

#include "app_sequencer/source/SequencerTypes.h"

#include <cassert>
#include <cstddef>
#include <span>

// A phase of the run as a list of steps, walked from the first row down.
// A step runs when its `when` holds for the scenario's commands; one that does not run is passed over.
// A failure ends the walk. A row with nothing to run is an end: the walk in order passes it over, a
// `then` that leads to it ends the walk there.
template <class Sequencer>
struct PhaseStep {
    int id; // kept in m_nStep while the step is in hand
    bool (*when)(const Sequencer&, int cmd);
    int (*run)(Sequencer&, int cmd);
    int then = 0; // after it ran, the walk goes on at this later step (0: the next row)
    // A step whose outcome decides the way on: after it ran, the later step this names, in place of
    // `then` (0: the next row).
    int (*next)(const Sequencer&) = nullptr;
};

// A step's `when` for the steps the scenario asks for by one command flag.
template <class Sequencer, int Flag>
bool Asks(const Sequencer&, int cmd) {
    return (cmd & Flag) != 0;
}

// A step's `when` for a step that runs whenever the walk reaches it.
template <class Sequencer>
bool Always(const Sequencer&, int) {
    return true;
}

// The row of `steps` after row `from` whose id is `id`. A `then` that names no later row is a fault of
// the table: walked on, it would run the steps it was to pass over, so without the check (NDEBUG) the
// walk ends there.
template <class Sequencer>
std::size_t LaterRow(std::span<const PhaseStep<Sequencer>> steps, std::size_t from, int id) {
    std::size_t row = from + 1;
    while (row < steps.size() && steps[row].id != id) {
        ++row;
    }
    assert(row < steps.size() && "a step's then names no later step of its table");
    return row;
}

// Walks `steps` for the commands `cmd`, with `step` the step in hand. The result of the last step that
// ran (1 when none did); `step` ends kStepDone, the end row a `then` led to, or kStepFailed at the first
// result other than 1.
template <class Sequencer>
int WalkPhase(Sequencer& self, std::span<const PhaseStep<Sequencer>> steps, int cmd, int& step) {
    int result = 1;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const PhaseStep<Sequencer>& s = steps[i];
        step = s.id;
        if (s.run == nullptr || !s.when(self, cmd)) {
            continue;
        }
        result = s.run(self, cmd);
        if (result != 1) {
            step = kStepFailed;
            return result;
        }
        const int then = s.next != nullptr ? s.next(self) : s.then;
        if (then == 0) {
            continue;
        }
        const std::size_t next = LaterRow(steps, i, then);
        if (next < steps.size() && steps[next].run == nullptr) {
            step = steps[next].id;
            return result;
        }
        i = next - 1;
    }
    step = kStepDone;
    return result;
}
