#pragma once

// A partition table of the window held alone, each image in the table's own folder, and the hold given
// to it as START gives it: for the tests and benchmarks of a table's checks without the window's START.

#include "HoldAlone.h"

#include "panel/PartitionTableModel.h"
#include "run/HoldWords.h"

#include <string>

// Empty when held; else the refusal's words.
inline std::string HoldTableAlone(CPartitionTableModel& table, const HoldAsk& ask, bool bootFile) {
    table.DropRelease();
    std::array<CPartition, kPartitionSlots> entries{};
    for (int i = 0; i < kPartitionSlots; ++i) {
        entries[static_cast<std::size_t>(i)] = table.GetPartition(i);
    }
    const std::string boot = table.GetBootFileName();
    ReleaseHold hold =
        HoldWholeRelease(OneTableToHold(table.GetTableFolder(), entries, bootFile ? &boot : nullptr, ask));
    if (!hold.Held()) {
        return HoldRefusalWords(hold);
    }
    table.TakeHold(std::move(hold.main));
    return {};
}
