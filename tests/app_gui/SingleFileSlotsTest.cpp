// The slot set-up by sequencer kind: the window's slots run the partition sequencer; a test (or a
// later setting) chooses the single-binary one.

#include "app_sequencer/source/MultipleFileSequencer.h"
#include "app_sequencer/source/SingleFileSequencer.h"
#include "run/SlotWorkersOf.h"
#include "window/ProgramLoaders.h"

#include <gtest/gtest.h>

namespace {

TEST(SlotSequencers, TheSetUpBuildsTheSequencersOfItsKind) {
    const auto single = MakeSlotWorkers(ProgramLoaderResources(), {}, SEQUENCER_KIND_SINGLE_FILE);
    const auto partition = MakeSlotWorkers(ProgramLoaderResources());
    for (int slot = 0; slot < ISlotWorkers::kSlots; ++slot) {
        auto* one = dynamic_cast<CSlotWorkerOf<CSingleFileSequencer>*>(&single->Slot(slot));
        ASSERT_NE(one, nullptr);
        EXPECT_EQ(one->Sequencer().Kind(), SEQUENCER_KIND_SINGLE_FILE);
        auto* other = dynamic_cast<CSlotWorkerOf<CMultipleFileSequencer>*>(&partition->Slot(slot));
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(other->Sequencer().Kind(), SEQUENCER_KIND_MULTIPLE_FILE);
    }
    single->Shutdown();
    partition->Shutdown();
}

} // namespace
