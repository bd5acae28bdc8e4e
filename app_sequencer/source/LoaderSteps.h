#pragma once

#include "app_sequencer/source/SequencerTypes.h"

#include <cstddef>
#include <span>

// A loader phase as a list of steps, walked from the first row down. A step runs when its `when`
// holds for the scenario's commands; one that does not run is passed over. A failure ends the walk.
template <class Sequencer>
struct LoaderStep {
    int id; // kept in m_nStep while the step is in hand
    bool (*when)(const Sequencer&, int cmd);
    int (*run)(Sequencer&, int cmd);
    int then = 0; // after it ran, the walk goes on at this step (0: the next row)
};

// A step's `when` for the steps the scenario asks for by one command flag.
template <class Sequencer, int Flag>
bool Asks(const Sequencer&, int cmd) {
    return (cmd & Flag) != 0;
}

// Walks `steps` for the commands `cmd`, with `step` the step in hand. The result of the last step that
// ran (1 when none did); `step` ends kStepDone, or kStepFailed at the first result other than 1.
template <class Sequencer>
int WalkLoaderSteps(Sequencer& self, std::span<const LoaderStep<Sequencer>> steps, int cmd, int& step) {
    int result = 1;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const LoaderStep<Sequencer>& s = steps[i];
        step = s.id;
        if (!s.when(self, cmd)) {
            continue;
        }
        result = s.run(self, cmd);
        if (result != 1) {
            step = kStepFailed;
            return result;
        }
        if (s.then != 0) {
            for (std::size_t j = i + 1; j < steps.size(); ++j) {
                if (steps[j].id == s.then) {
                    i = j - 1;
                    break;
                }
            }
        }
    }
    step = kStepDone;
    return result;
}
