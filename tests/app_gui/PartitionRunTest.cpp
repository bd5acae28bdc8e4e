// Partition downloads through the run engine: the demo folder's tables on eight NAND phones plugged
// after START, each phone's flash holding the selected images byte for byte. It runs once the
// partition sequencer is part of the build.

#include <gtest/gtest.h>

#if __has_include("app_sequencer/source/MultipleFileSequencer.h")

#include "DeviceBinder.h"
#include "RunFakes.h"
#include "SequencerHost.h"

#include "app_gui/source/FlashDbBinding.h"
#include "app_gui/source/PartitionTableDlg.h"
#include "app_gui/source/SequencerSlots.h"
#include "app_sequencer/source/MultipleFileSequencer.h"
#include "app_target/source/MemoryDevice.h"
#include "platform/clock/Clock.h"

#include <cstdlib>

namespace {

TEST(PartitionRuns, EightNandPhonesPluggedAfterStartHoldTheImagesByteForByte) {
    platform::ScopedTestClock clock{100000};
    auto bus = std::make_shared<phonesim::SimBus>();
    platform::usb::ScopedProcessBus scope{bus};
    testsupport::TempDir demo;
    const std::string setup = "sh '" + testsupport::Fixture("../../scripts/demo-setup").string() + "' '" +
                              demo.path().string() + "' . >/dev/null";
    ASSERT_EQ(std::system(setup.c_str()), 0);
    const std::filesystem::path tables = demo / "tables";

    platform::ui::CScriptedDialogs tableDialogs;
    CPartitionTableDlg main(tableDialogs);
    CPartitionTableDlg tolvo(tableDialogs);
    tolvo.SetTolvoTable(1);
    for (auto [table, file] : {std::pair{&main, "main.ptt"}, std::pair{&tolvo, "tolvo.ptt"}}) {
        table->SetTablePath((tables / file).string());
        table->SetTableFolder(tables.string());
        ASSERT_EQ(table->LoadPartitionTable(), 1) << file;
    }

    CFlashDbBinding db;
    ASSERT_EQ(db.Load(), CFlashDbBinding::LoadResult::Bound);
    db.AllocateCell();
    db.Functions().CreateDatabase(db.Cell());
    db.Functions().InitDefaultDatabase(db.Cell());

    CSequencerSlotsOf<CMultipleFileSequencer> slots(seqtest::SimLoaderResources());
    runfakes::RunRig rig(&slots);
    rig.panel.target->SetCurMemory(MEMORY_DEVICE_NAND);
    rig.panel.mainSource = &main;
    rig.panel.tolvoSource = &tolvo;
    rig.panel.appFile = (tables / "main.ptt").string();
    rig.view.AddEntry(mainctl::Location, "NAND Interface", MEMORY_DEVICE_NAND);
    rig.view.SetCurSel(mainctl::Location, 0);
    rig.database = {db.Functions().GetFlashType, db.Functions().GetFlashName,
                    db.Functions().SetEmbeddedFlashParameter, reinterpret_cast<void**>(db.Cell())};
    runfakes::DeviceBinder binder(*rig.engine,
                                  [&](std::function<void()> job) { rig.gui.Post(std::move(job)); });
    rig.Press("8");
    ASSERT_TRUE(rig.engine->IsRunning());
    std::vector<seqtest::UsbPhone> phones(8);
    for (auto& phone : phones) {
        ASSERT_EQ(seqtest::PlugUsbPhone(*bus, "Target=14\nMemory=nand\nReenumerateDelay=0\n", phone), "");
    }
    const bool finished = rig.gui.RunUntil(
        [&] {
            rig.engine->Tick();
            for (int slot = 0; slot < 8; ++slot) {
                if (rig.engine->GetMmiState(slot) != FINISH) {
                    return false;
                }
            }
            return true;
        },
        120000);
    ASSERT_TRUE(finished);
    for (auto& phone : phones) {
        for (int i = 1; i <= main.GetPartitionCount(); ++i) {
            const CPartition p = main.GetPartition(i);
            if (p.selected == 0) {
                continue;
            }
            const std::string name = p.path.substr(p.path.find_last_of("\\/") + 1); // "images\\loader.bin"
            const auto image = testsupport::ReadBytes(tables / "images" / name);
            phonesim::Bytes flash;
            phone.Core().GetChip().Flash()->Read(static_cast<uint64_t>(p.offset), image.size(), false, flash);
            EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin(), flash.end()))
                << phone.name << p.name;
        }
    }
    slots.Shutdown();
}

} // namespace

#else

TEST(PartitionRuns, EightNandPhonesPluggedAfterStartHoldTheImagesByteForByte) {
    GTEST_SKIP() << "runs once the partition sequencer is part of the build";
}

#endif
