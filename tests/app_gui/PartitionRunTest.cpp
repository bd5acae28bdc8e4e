// Partition downloads through the run engine: the demo folder's tables on eight NAND phones plugged
// after START, each phone's flash holding the selected images byte for byte.

#include <gtest/gtest.h>

#include "FlashImages.h"
#include "RunFakes.h"
#include "SequencerHost.h"
#include "WindowDevices.h"

#include "app_sequencer/source/MultipleFileSequencer.h"
#include "app_target/source/MemoryDevice.h"
#include "core/FlashDbBinding.h"
#include "panel/PartitionTableModel.h"
#include "platform/clock/Clock.h"
#include "run/SlotWorkersOf.h"

#include <algorithm>
#include <iostream>

namespace {

// The engine is started while the bus is still empty, then the phones arrive and the test polls
// until all eight slots settle. Only then is flash content compared, against the same table models
// the run was given.
TEST(PartitionRuns, EightNandPhonesPluggedAfterStartHoldTheImagesByteForByte) {
    platform::ScopedTestClock clock{100000};
    auto bus = std::make_shared<phonesim::SimBus>();
    platform::usb::ScopedProcessBus scope{bus};
    testsupport::TempDir demo;
    ASSERT_EQ(testsupport::DemoSetup(demo.path()), 0);
    const std::filesystem::path tables = demo / "tables";

    platform::ui::CScriptedDialogs tableDialogs;
    CPartitionTableModel main(tableDialogs);
    CPartitionTableModel tolvo(tableDialogs);
    tolvo.SetTolvoTable(1);
    // Path and folder are set before loading, and the Tolvo mode is already on for the second
    // table. A result of 1 counts as loaded; anything else ends the test with the file name.
    for (auto [table, file] : {std::pair{&main, "main.ptt"}, std::pair{&tolvo, "tolvo.ptt"}}) {
        table->SetTablePath((tables / file).string());
        table->SetTableFolder(tables.string());
        ASSERT_EQ(table->LoadPartitionTable(), 1) << file;
    }

    CFlashDbBinding db;
    ASSERT_EQ(db.Load(), CFlashDbBinding::LoadResult::Bound);
    // The cell must be allocated first, since both database calls and the rig's database entry
    // below work through db.Cell().
    db.AllocateCell();
    db.Functions().CreateDatabase(db.Cell());
    db.Functions().InitDefaultDatabase(db.Cell());

    CSlotWorkersOf<CMultipleFileSequencer> slots(seqtest::SimLoaderResources());
    runfakes::RunRig rig(&slots);
    rig.panel.target->SetCurMemory(MEMORY_DEVICE_NAND);
    rig.panel.mainSource = &main;
    rig.panel.tolvoSource = &tolvo;
    rig.panel.appFile = (tables / "main.ptt").string();
    rig.panel.appFolder = tables.string();
    rig.panel.tolvoFile = (tables / "tolvo.ptt").string();
    rig.panel.tolvoFolder = tables.string();
    rig.view.AddEntry(mainctl::Location, "NAND Interface", MEMORY_DEVICE_NAND);
    rig.view.SetCurSel(mainctl::Location, 0);
    rig.database = {db.Functions().GetFlashType, db.Functions().GetFlashName,
                    db.Functions().SetEmbeddedFlashParameter, reinterpret_cast<void**>(db.Cell())};
    // The target is looked up through the rig at each call, not captured once as a pointer.
    runfakes::WindowDevices devices(*rig.engine, rig.log, rig.view, rig.dialogs,
                                    [&] { return rig.panel.target.get(); });
    rig.Press("8");
    ASSERT_TRUE(rig.engine->IsRunning());
    // Sized once before plugging, so no later growth moves a phone that has already been handed to
    // PlugUsbPhone by reference.
    std::vector<seqtest::UsbPhone> phones(8);
    for (auto& phone : phones) {
        ASSERT_EQ(seqtest::PlugUsbPhone(*bus, "Target=14\nMemory=nand\nReenumerateDelay=0\n", phone), "");
    }
    const bool finished = rig.gui.RunUntil(
        [&] {
            // One tick per poll moves the engine on before any slot is judged, even when the first
            // slot ends the check early.
            rig.engine->Tick();
            // Each phone stays on the bus once its loader is done, its slot waiting for the board's reset.
            for (int slot = 0; slot < 8; ++slot) {
                const auto lines = rig.view.PageLines(slot);
                const bool done = std::any_of(lines.begin(), lines.end(),
                                              [](const auto& line) { return line.text == "Process done"; });
                // "Process done" may sit anywhere on the page because more lines follow it,
                // whereas the waiting text must be the last one. Testing done first also keeps
                // back() from being called on an empty page.
                if (!done || rig.engine->GetMmiState(slot) != FINISH ||
                    lines.back().text != "Waiting for board reset") {
                    return false;
                }
            }
            return true;
        },
        120000);
    // A run that does not end shows where each slot stopped.
    for (int slot = 0; slot < 8 && !finished; ++slot) {
        std::cerr << "slot " << slot << " in state " << rig.engine->GetMmiState(slot) << ":\n";
        for (const auto& line : rig.view.PageLines(slot)) {
            std::cerr << "  " << line.text << "\n";
        }
    }
    ASSERT_TRUE(finished);
    for (auto& phone : phones) {
        flashimages::ExpectOnFlash(phone.Core(), phone.name, main, &tolvo, tables / "images");
    }
    slots.Shutdown();
}

} // namespace
