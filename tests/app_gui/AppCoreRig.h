#pragma once

// The main window's logic over a FakeMainView, the real libkvrdb.so and link libraries, a simulated bus
// and a scratch working directory.

#include "FakeMainView.h"
#include "FakeSystemInfo.h"
#include "RunPump.h"
#include "TestSupport.h"

#include "app/KorvaneAppCore.h"
#include "panel/TableDialogs.h"
#include "phonesim/usb/SimBus.h"
#include "platform/clock/Clock.h"
#include "platform/serial/SerialPortMap.h"
#include "platform/thread/EventQueue.h"
#include "platform/ui/ScriptedDialogs.h"
#include "window/ProgramLoaders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

struct AppCoreRig {
    // The serial ports a test lists, none of the machine's own.
    struct OwnPortsOnly {
        OwnPortsOnly() { platform::serial::SetScanDevices(false); }
        ~OwnPortsOnly() { platform::serial::SetScanDevices(true); }
    } ownPorts;
    testsupport::TempDir dir;
    testsupport::FakeMainView view;
    platform::ui::CScriptedDialogs dialogs;
    testsupport::FakeWaitBox wait;
    FakeSystemInfo system;
    std::shared_ptr<phonesim::SimBus> bus = std::make_shared<phonesim::SimBus>();
    platform::usb::ScopedProcessBus scopedBus{bus};
    platform::EventQueue gui;
    std::atomic<int> posted{0}; // calls put on the GUI loop so far
    // Runs START's hold when set (on the hold's thread), e.g. slowed by a test's gate.
    HoldRunner holdRunner;
    // Puts the test's own slots around the program's sequencers, when set.
    std::function<std::unique_ptr<ISlotWorkers>(std::unique_ptr<ISlotWorkers>)> wrapSequencers;
    std::unique_ptr<CKorvaneAppCore> core;

    std::filesystem::path Ini() const { return dir / "korvane.ini"; }

    CKorvaneAppCore& Make(const std::string& flashDbLibrary = CFlashDbBinding::kLibraryName,
                          LinkLibraryNames links = {}, std::unique_ptr<ISlotWorkers> sequencers = nullptr) {
        CFlashDbBinding db;
        db.Load(flashDbLibrary);
        AppCoreServices s;
        s.view = &view;
        s.dialogs = &dialogs;
        s.waitBox = &wait;
        s.system = &system;
        s.sequencers =
            sequencers ? std::move(sequencers) : MakeSlotWorkers(ProgramLoaderResources(), std::move(links));
        if (wrapSequencers) {
            s.sequencers = wrapSequencers(std::move(s.sequencers));
        }
        s.workDir = dir.path();
        s.postToGui = [this](std::function<void()> job) {
            gui.Post(std::move(job));
            ++posted;
        };
        s.runUntil = [this](const std::function<bool()>& done, uint32_t timeoutMs) {
            return gui.RunUntil(done, timeoutMs);
        };
        s.holdRunner = [this](const HoldWork& hold, const HoldProgress& progress) {
            return holdRunner ? holdRunner(hold, progress) : hold(progress);
        };
        core = std::make_unique<CKorvaneAppCore>(std::move(s), std::move(db));
        return *core;
    }

    // START pressed with `count` devices, the GUI loop run until the press ended (its hold runs on a
    // thread of its own).
    void Press(const std::string& count) {
        view.SetText(mainctl::DeviceCount, count);
        core->Runs().OnButtonStart();
        EndOfPress();
    }
    // The GUI loop until the press in flight ended; false when it did not within 20 s.
    bool EndOfPress() {
        return gui.RunUntil([this] { return !core->Runs().PressInFlight(); }, 20000);
    }
    // Runs the GUI loop, the engine's timer and the bus's due arrivals until `done`; `clock` moves by
    // `stepMs` a turn while every slot waits for its phone.
    bool Pump(platform::TestClock& clock, const std::function<bool()>& done, int realMs,
              uint32_t stepMs = 10) {
        testsupport::RunPump pump(core->Runs(), clock, *bus, [this](const std::function<bool()>& until) {
            return gui.RunUntil(until, 5);
        });
        pump.tick = [this] { core->Tick(); };
        pump.stepMs = stepMs;
        return pump.Until(done, static_cast<uint32_t>(realMs));
    }

    // A window started as the operator would, answering the database question of a first start with OK,
    // the messages of the start-up cleared.
    CKorvaneAppCore& Started() {
        dialogs.AnswerOkCancel(true);
        Make().OnInitDialog();
        dialogs.Clear();
        return *core;
    }

    // The demo folder's tables chosen as the operator chooses them: the Tolvo table by its Browse, then
    // both read through their dialogs; whether both are valid now.
    bool ChooseDemoTables(const std::filesystem::path& tables, ITableDialogs& tableDialogs) {
        CPanelModel& panel = core->Panel();
        panel.SetTableDialogs(&tableDialogs);
        dialogs.AnswerOpenFile((tables / "tolvo.ptt").string());
        panel.OnBrowseTolvo();
        panel.OnMainPartitionTable();
        panel.OnTolvoPartitionTable();
        return panel.m_bMainTableValid && panel.m_bTolvoTableChosen;
    }
};

// A flash database file as the library writes it: its built-in table.
inline void WriteGoodCsv(const std::filesystem::path& file) {
    CFlashDbBinding db;
    ASSERT_EQ(db.Load(), CFlashDbBinding::LoadResult::Bound);
    db.AllocateCell();
    ASSERT_EQ(db.Functions().CreateDatabase(db.Cell()), 1);
    ASSERT_EQ(db.Functions().InitDefaultDatabase(db.Cell()), 1);
    ASSERT_EQ(db.Functions().SaveDatabaseToCsv(file.c_str(), db.Cell()), 1);
}
