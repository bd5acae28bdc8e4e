#pragma once

// Whole downloads through the window's logic, as the operator runs them: the demo folder's tables chosen
// in the panel of a type-14 target's NAND location, START, simulated phones bound by the window's own
// device handling, the partition sequencer in every slot, each phone's flash compared with the images.

#include "AppCoreRig.h"
#include "DemoRunSettings.h"
#include "FlashImages.h"
#include "PanelRig.h"
#include "RunEngineProbe.h"
#include "SequencerHost.h"

#include "app_target/source/MemoryDevice.h"
#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace windowrun {

namespace fs = std::filesystem;

// The window started on the NAND location of a type-14 target with the demo folder's main and Tolvo
// tables read through their buttons.
class WindowRun : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(testsupport::DemoSetup(rig.dir.path()), 0);
        tables = rig.dir / "tables";
        Seed([](CTargetConfig&) {});
    }

    // korvane.ini with one target, current, its NAND location on the demo tables; `adjust` changes the
    // record before it is saved.
    void Seed(const std::function<void(CTargetConfig&)>& adjust) {
        demorun::SaveSettings(rig.Ini(), tables, adjust);
    }

    // Erase, write and the CRC check on the NAND location, its page size given by `pageSizeCode`.
    void SeedCrcRun(int pageSizeCode) {
        Seed([pageSizeCode](CTargetConfig& target) {
            target.GetMemoryDevice(MEMORY_DEVICE_NAND)->SetPageSize(pageSizeCode);
            target.GetScenario()->SetCmdType(CMD_TYPE_ERASE | CMD_TYPE_WRITE | CMD_TYPE_CRC);
        });
    }

    // A copy of the demo tables in a folder of its own, its image `image` holding another phone's bytes.
    fs::path OtherTables(const std::string& image, const std::string& bytes) {
        const fs::path other = rig.dir / "other";
        fs::copy(tables, other, fs::copy_options::recursive);
        testsupport::WriteFile(other / "images" / image, bytes);
        return other;
    }

    // The window as the operator finds it, the Tolvo table chosen by its Browse, both tables read
    // through their dialogs (a new Tolvo file asks for the main table again); `act` acts in the main table's
    // dialog before its OK.
    void Start(std::function<bool(CPartitionTableModel&)> act = nullptr) {
        rig.Started();
        Panel().SetTableDialogs(&tableDialogs);
        rig.dialogs.AnswerOpenFile((tables / "tolvo.ptt").string());
        Panel().OnBrowseTolvo();
        tableDialogs.act = std::move(act);
        Panel().OnMainPartitionTable();
        tableDialogs.act = nullptr;
        Panel().OnTolvoPartitionTable();
        ASSERT_TRUE(Panel().m_bMainTableValid);
        ASSERT_TRUE(Panel().m_bTolvoTableChosen);
    }

    CPanelModel& Panel() { return rig.core->Panel(); }
    CRunEngine& Runs() { return rig.core->Runs(); }
    CTargetConfig& Target() { return *rig.core->GetCurrentTarget(); }
    void Press(const std::string& count) { rig.Press(count); }
    // START on one phone is refused with `message` among the dialogs it showed.
    testing::AssertionResult StartRefusedWith(const std::string& message) {
        rig.dialogs.Clear();
        Press("1");
        if (Runs().IsRunning()) {
            return testing::AssertionFailure() << "START ran";
        }
        const std::vector<std::string> messages = rig.dialogs.Messages();
        if (std::find(messages.begin(), messages.end(), message) == messages.end()) {
            return testing::AssertionFailure()
                   << "no \"" << message << "\" in " << testing::PrintToString(messages);
        }
        return testing::AssertionSuccess();
    }
    bool Pump(const std::function<bool()>& done, int realMs = 60000, uint32_t stepMs = 10) {
        return rig.Pump(*clock, done, realMs, stepMs);
    }
    // The lines slot `slot`'s page gained since it held `from` lines.
    std::vector<std::string> PageSince(int slot, std::size_t from) const {
        const std::vector<std::string> all = rig.view.PageTexts(slot);
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
    // The run's phones unplugged until every slot let its phone go, then STOP until every slot is idle.
    void UnplugAndStop(const std::vector<std::string>& phones) {
        for (const std::string& name : phones) {
            rig.bus->Unplug(name);
        }
        ASSERT_TRUE(Pump([&] { return Runs().BoundCount() == 0; }));
        Runs().OnButtonStart(); // STOP
        ASSERT_TRUE(Pump([&] { return rig.core->RunIdle(); }));
    }
    bool ProcessDone(int slot) const {
        const std::vector<std::string> page = rig.view.PageTexts(slot);
        return std::find(page.begin(), page.end(), "Process done") != page.end();
    }
    // Every slot of the run through its download: on USB waiting for its board until it is unplugged, on
    // a serial link freed at once. A run that does not end shows where each slot stopped.
    bool AllDone(int slots) {
        const bool done = Pump([&] {
            for (int slot = 0; slot < slots; ++slot) {
                const std::vector<std::string> page = rig.view.PageTexts(slot);
                const bool ended =
                    RunEngineProbe::Machine(Runs()).CurrentRun().uart
                        ? Runs().GetMmiState(slot) == FREE
                        : Runs().GetMmiState(slot) == FINISH && page.back() == "Waiting for board reset";
                // Its worker is through with the phone too (the link's close after the FINISH report).
                if (!ProcessDone(slot) || !ended || !rig.core->Sequencers().Slot(slot).State().idle) {
                    return false;
                }
            }
            return true;
        });
        for (int slot = 0; slot < slots && !done; ++slot) {
            std::cerr << "slot " << slot << " in state " << Runs().GetMmiState(slot) << ":\n";
            for (const std::string& line : rig.view.PageTexts(slot)) {
                std::cerr << "  " << line << "\n";
            }
        }
        return done;
    }
    seqtest::UsbPhone Plug(const std::string& keys) {
        seqtest::UsbPhone phone;
        EXPECT_EQ(seqtest::PlugUsbPhone(*rig.bus, keys, phone), "");
        return phone;
    }

    static phonesim::Bytes Flash(phonesim::PhoneCore& phone, uint64_t offset, uint64_t length) {
        return flashimages::FlashAt(phone, offset, length);
    }
    // Each selected partition of both tables holds its image byte for byte.
    void ExpectImagesOnFlash(phonesim::PhoneCore& phone, const std::string& name) {
        flashimages::ExpectOnFlash(phone, name, Panel().MainTable(), &Panel().TolvoTable(),
                                   tables / "images");
    }

    platform::ScopedTestClock clock{100000};
    testsupport::TempDir modemDir; // the modem ports' pseudo-terminals, the phones' public keys
    AppCoreRig rig;
    panelrig::FakeTableDialogs tableDialogs;
    fs::path tables;
};

} // namespace windowrun
