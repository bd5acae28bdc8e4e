// The window's logic with a run going on: closing stops every slot and lets its worker answer before
// the targets and the database go; the settings header opens a run; the USB list finds a slot's phone.

#include "AppCoreRig.h"
#include "RunEngineProbe.h"
#include "RunFakes.h"
#include "SequencerHost.h"

#include "app_sequencer/source/SequencerMessages.h"
#include "run/SlotWorkersOf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using testing::HasSubstr;
using testsupport::ReadFile;

namespace {

class CoreRun : public testing::Test {
protected:
    CoreRun() {
        auto owned = std::make_unique<CSlotWorkersOf<seqtest::CTestSequencer>>(seqtest::SimLoaderResources());
        slots = owned.get();
        // The boot ROM step ends with the phone handed back; the slot then waits for it.
        for (int slot = 0; slot < 8; ++slot) {
            seqtest::CTestSequencer& seq = slots->Port(slot).Sequencer();
            seq.brInitializeDialog = [] { return 1; };
            seq.processBootRomCmd = [&seq] {
                seq.CloseLinkNow();
                seq.Step() = 9;
                return 1;
            };
        }
        rig.dialogs.AnswerOkCancel(true);
        rig.Make(CFlashDbBinding::kLibraryName, {}, std::move(owned)).OnInitDialog();
        rig.dialogs.Clear();
        panel.haveTables = false;
        panel.windowTarget = [this] { return rig.core->GetCurrentTarget(); };
        rig.core->SetRunPanel(panel);
        CTargetConfig& target = *rig.core->GetCurrentTarget();
        target.GetScenario()->SetCmdType(CMD_TYPE_WRITE);
        target.SetCurMemory(MEMORY_DEVICE_SCRAM);
        rig.view.SetChecked(mainctl::Write, true);
        rig.view.SetChecked(mainctl::Usb, true);
    }

    bool Pump(const std::function<bool()>& done) { return rig.Pump(*clock, done, 30000); }

    platform::ScopedTestClock clock{100000};
    runfakes::FakePanel panel; // outlives the window that reads it
    AppCoreRig rig;
    CSlotWorkersOf<seqtest::CTestSequencer>* slots = nullptr;
};

TEST_F(CoreRun, ClosingDuringARunStopsTheSlotsBeforeTargetsAndDatabaseGo) {
    rig.core->Runs().OnButtonStart();
    ASSERT_TRUE(rig.EndOfPress());
    ASSERT_TRUE(rig.core->Runs().IsRunning());
    EXPECT_THAT(ReadFile(rig.core->Log().Path()), HasSubstr(",HEADER,"));
    seqtest::UsbPhone phone;
    ASSERT_EQ(seqtest::PlugUsbPhone(*rig.bus, "Target=14\nReenumerateDelay=100000\n", phone), "");
    ASSERT_TRUE(Pump([&] { return rig.core->Runs().GetMmiState(0) == WAIT_PATH_LD; }));
    EXPECT_EQ(rig.core->SlotHolding(phone.name), std::optional<int>(0));

    rig.core->Quit();
    EXPECT_EQ(rig.core->Runs().GetMmiState(0), FREE);
    EXPECT_FALSE(rig.core->Sequencers().Slot(0).State().thread);
    const std::string log = ReadFile(rig.core->Log().Path());
    const auto answered = log.find("ABORT message received from sequencer");
    ASSERT_NE(answered, std::string::npos);
    EXPECT_LT(answered, log.find("CKorvaneAppDlg::Quit()"));
    EXPECT_TRUE(rig.core->Settings().m_targets.empty());
}

TEST_F(CoreRun, TheWindowsOneTickTakesAPhoneThatWaitedForItsSlotsWorkerAndTimesTheSlot) {
    rig.core->Runs().OnButtonStart();
    ASSERT_TRUE(rig.EndOfPress());
    ASSERT_TRUE(rig.core->Runs().IsRunning());
    // Slot 0 is free, its worker still busy with what it was given.
    std::atomic<bool> release{false};
    const auto busy = slots->Port(0).Sequencer().PostJob([&release] {
        while (!release.load()) {
            std::this_thread::yield();
        }
    });
    seqtest::UsbPhone phone;
    ASSERT_EQ(seqtest::PlugUsbPhone(*rig.bus, "Target=14\nReenumerateDelay=100000\n", phone), "");
    ASSERT_TRUE(rig.gui.RunUntil(
        [&] {
            return ReadFile(rig.core->Log().Path())
                       .find("Device waits for a slot whose thread ends its last step") != std::string::npos;
        },
        30000));
    release.store(true);
    ASSERT_TRUE(rig.gui.RunUntil(
        [&] { return busy->done.load() && rig.core->Sequencers().Slot(0).State().idle; }, 30000));
    EXPECT_EQ(rig.core->SlotHolding(phone.name), std::nullopt);
    rig.core->Tick();
    EXPECT_EQ(rig.core->SlotHolding(phone.name), std::optional<int>(0));

    // The same tick stops a slot that waits too long for its phone.
    ASSERT_TRUE(rig.gui.RunUntil([&] { return rig.core->Runs().GetMmiState(0) == WAIT_PATH_LD; }, 30000));
    clock->Advance(CSlotMachine::kDefaultReconnectMs);
    rig.core->Tick();
    EXPECT_EQ(rig.core->Runs().GetMmiState(0), SEQ_ABORT);
    EXPECT_THAT(rig.view.PageTexts(0), testing::Contains("Board did not reconnect within 40 s"));
}

// A phone pulled while its worker transfers is gone for the window before the worker's error, also when
// the GUI handles the reports of several workers in one turn of its loop: the page says under the error
// that the board was unplugged.
TEST_F(CoreRun, ADeviceEventIsHandledBeforeTheReportsSentAfterIt) {
    seqtest::UsbPhone phone;
    ASSERT_EQ(seqtest::PlugUsbPhone(*rig.bus, "Target=14\n", phone), "");
    rig.core->Runs().OnButtonStart();
    ASSERT_TRUE(rig.EndOfPress());
    ASSERT_TRUE(rig.core->Runs().IsRunning());
    // Slot 0's worker transfers to the phone; slot 1's reports as the error comes.
    CSlotMachine& machine = RunEngineProbe::Machine(rig.core->Runs());
    machine.SetInstance(0, PhoneName(phone.name));
    machine.SetMmiState(0, LD_CONNECTED);
    platform::WindowChannel& channel = RunEngineProbe::Channel(rig.core->Runs());
    // Each send, and the removal, put a call on the GUI loop: their order is then fixed.
    const auto queued = [this, from = rig.posted.load()](int calls) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (rig.posted.load() < from + calls && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        return rig.posted.load() >= from + calls;
    };
    std::atomic<int> answered{0};
    std::thread other([&] {
        channel.Send(KORVANEAPP_THREADTOMMI_INFO, 1, "Download Partition_1 LOADER");
        ++answered;
    });
    ASSERT_TRUE(queued(1));
    rig.bus->Unplug(phone.name); // the cable goes
    ASSERT_TRUE(queued(2));
    const std::string error = "Err 305 - Error during USB communication : STALL packet received";
    std::thread worker([&] {
        channel.Send(KORVANEAPP_THREADTOMMI_ERROR, 0, error);
        ++answered;
    });
    ASSERT_TRUE(queued(3));
    const bool handled = rig.gui.RunUntil([&] { return answered.load() == 2; }, 30000);
    other.join();
    worker.join();
    ASSERT_TRUE(handled);
    const std::vector<std::string> page = rig.view.PageTexts(0);
    const auto at = std::find(page.begin(), page.end(), error);
    ASSERT_NE(at, page.end());
    ASSERT_NE(at + 1, page.end());
    EXPECT_EQ(*(at + 1), "The board was unplugged during the download");
}

TEST_F(CoreRun, ClosingWithoutARunWaitsForNothing) {
    const uint64_t slept = clock->SleptMs();
    rig.core->Quit();
    EXPECT_EQ(clock->SleptMs(), slept);
    EXPECT_FALSE(rig.core->Sequencers().Slot(0).State().thread);
}

} // namespace
