// The window's device handling on the whole stack: the window's logic over a fake view, its own
// subscriptions to the simulated bus and the serial-port map, the run engine, sequencer workers through
// libkvrusb.so, simulated phones (one that runs its application behind a modem port). The workers run
// the loader road of the run tests (boot image started, the loader's version read); partition downloads
// come with the partition sequencer.

#include "AppCoreRig.h"
#include "LoaderRoad.h"
#include "LogLines.h"
#include "RunFakes.h"
#include "SequencerHost.h"

#include "devices/Backdoor.h"
#include "devices/DeviceArrival.h"
#include "devices/UsbDeviceList.h"
#include "phonesim/core/PhoneHandler.h"
#include "platform/usb/UsbBus.h"
#include "run/SlotWorkersOf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

namespace {

using Slots = CSlotWorkersOf<seqtest::CTestSequencer>;

// The window started on a USB target with the loader road in every slot's worker.
class WindowOnBus {
public:
    explicit WindowOnBus(std::shared_ptr<platform::usb::UsbBus> otherBus = nullptr) {
        if (otherBus) {
            m_otherBus = std::make_unique<platform::usb::ScopedProcessBus>(std::move(otherBus));
        }
        auto owned = std::make_unique<Slots>(seqtest::SimLoaderResources());
        slots = owned.get();
        for (int slot = 0; slot < 8; ++slot) {
            runfakes::ScriptLoaderRoad(owned->Port(slot).Sequencer(),
                                       [this] { return rig.core->GetCurrentTarget(); });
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
    }

    CKorvaneAppCore& Core() { return *rig.core; }
    CRunEngine& Runs() { return rig.core->Runs(); }
    void Press(const std::string& count) { rig.Press(count); }
    bool Pump(const std::function<bool()>& done, int realMs = 30000) {
        return rig.Pump(*clock, done, realMs);
    }
    seqtest::UsbPhone Plug(const std::string& keys) {
        seqtest::UsbPhone phone;
        EXPECT_EQ(seqtest::PlugUsbPhone(*rig.bus, keys, phone), "");
        return phone;
    }
    std::vector<std::string> Log() const { return loglines::Texts(rig.core->Log().Path()); }
    std::vector<std::string> Page(int slot) const { return rig.view.PageTexts(slot); }

    platform::ScopedTestClock clock{100000};
    runfakes::FakePanel panel; // outlives the window that reads it
    AppCoreRig rig;
    Slots* slots = nullptr; // the window's

private:
    std::unique_ptr<platform::usb::ScopedProcessBus> m_otherBus;
};

class PhoneRoad : public testing::TestWithParam<int> {};

TEST_P(PhoneRoad, APhonePluggedInARunIsBoundComesBackUnderItsNameFinishesAndItsUnplugFreesTheSlot) {
    WindowOnBus w;
    w.Press("2");
    ASSERT_TRUE(w.Runs().IsRunning());
    seqtest::UsbPhone phone = w.Plug("Target=14\nReenumerateDelay=" + std::to_string(GetParam()) + "\n");
    ASSERT_TRUE(w.Pump([&] { return w.Runs().GetMmiState(0) == FINISH; }));
    EXPECT_EQ(w.Core().SlotHolding(phone.name), std::optional<int>(0));
    EXPECT_EQ(w.Page(0).back(), "Waiting for board reset");
    EXPECT_EQ(w.Runs().BoundCount(), 1);
    EXPECT_EQ(w.Runs().GetMmiState(1), FREE);
    // Bound once, then recognised by its name when it came back with the loader.
    const std::vector<std::string> log = w.Log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.starts_with("  Port Nb: "); }),
              1);
    EXPECT_THAT(log, Contains("  Instance identified in CKorvaneAppDlg::IsANewDevice"));

    w.rig.bus->Unplug(phone.name);
    ASSERT_TRUE(w.Pump([&] { return w.Runs().GetMmiState(0) == FREE; }));
    EXPECT_EQ(w.Runs().BoundCount(), 0);
    EXPECT_EQ(w.Core().SlotHolding(phone.name), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Delays, PhoneRoad, testing::Values(50, 0), [](const testing::TestParamInfo<int>& c) {
    return "Reenumerate" + std::to_string(c.param);
});

TEST(DeviceRoads, APhoneBackOnAnotherPortIsANewDevice) {
    WindowOnBus w;
    w.Press("2");
    seqtest::UsbPhone first = w.Plug("Target=14\nLocation=1-3\nReenumerateDelay=600000\n");
    ASSERT_TRUE(w.Pump([&] { return w.Runs().GetMmiState(0) == WAIT_PATH_LD; }));
    // The phone went to start its loader; it shows up at another port instead.
    seqtest::UsbPhone moved = w.Plug("Target=14\nLocation=1-7\nReenumerateDelay=0\n");
    ASSERT_TRUE(w.Pump([&] { return w.Runs().GetMmiState(1) == FINISH; }));
    EXPECT_EQ(w.Core().SlotHolding(moved.name), std::optional<int>(1));
    EXPECT_EQ(w.Runs().GetMmiState(0), WAIT_PATH_LD);
    EXPECT_EQ(w.Core().SlotHolding(first.name), std::optional<int>(0));
}

TEST(DeviceRoads, APhoneRepluggedDuringItsDownloadIsFlashedAgainOnceItsSlotIsFree) {
    WindowOnBus w;
    // The first boot ROM step of slot 0: the hand pulls the cable and puts it back while the boot image
    // goes down; once the window has seen the phone back, the rest of the image finds it restarted.
    seqtest::CTestSequencer& seq = w.slots->Port(0).Sequencer();
    std::atomic<int> bootRomSteps{0};
    std::atomic<bool> seenBack{false};
    seq.processBootRomCmd = [&w, &seq, &bootRomSteps, &seenBack, road = seq.processBootRomCmd] {
        if (bootRomSteps++ > 0) {
            return road();
        }
        const std::string name(LinkRecordDevicePath(seq.Record()));
        w.rig.bus->Replug(name, IUsbCable::kReplugDelayMs);
        // The pump holds the clock while a slot works: the hand's own time passes here.
        w.clock->Advance(IUsbCable::kReplugDelayMs);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!seenBack.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        uint32_t offset = 0;
        const uint32_t base =
            w.Core().GetCurrentTarget()->GetMemoryDevice(MEMORY_DEVICE_SCRAM)->GetBaseAddress();
        return seq.DownloadViaBootRom(base, *seq.BootImage(), 0, offset);
    };
    const auto boundLines = [&w] {
        const std::vector<std::string> log = w.Log();
        return std::count_if(log.begin(), log.end(),
                             [](const std::string& l) { return l.starts_with("  Port Nb: "); });
    };
    w.Press("2");
    seqtest::UsbPhone phone = w.Plug("Target=14\nReenumerateDelay=50\n");
    ASSERT_TRUE(w.Pump([&] {
        const std::vector<std::string> log = w.Log();
        seenBack = std::find(log.begin(), log.end(),
                             "  Instance identified in CKorvaneAppDlg::IsANewDevice") != log.end();
        return seenBack.load();
    }));
    // The broken run ends with the worker's error; the phone on the bus is then a new one, for slot 0
    // again, or for slot 1 when slot 0's worker still ended its step at the timer's turn.
    std::optional<int> taker;
    ASSERT_TRUE(w.Pump(
        [&] {
            taker = w.Core().SlotHolding(phone.name);
            return boundLines() == 2 && taker.has_value() && w.Runs().GetMmiState(*taker) == FINISH;
        },
        10000));
    EXPECT_EQ(w.Runs().BoundCount(), 1);
    EXPECT_EQ(bootRomSteps.load(), *taker == 0 ? 2 : 1);
    const std::vector<std::string> page = w.Page(0);
    EXPECT_THAT(page, Contains("Slot freed for new download"));
    // Slot 0 asks for a board reset only when the board is its own again.
    const auto back =
        std::find(page.begin(), page.end(), "Board came back: it waits for a slot as a new device");
    ASSERT_NE(back, page.end());
    EXPECT_EQ(std::find(back, page.end(), "Waiting for board reset") != page.end(), *taker == 0) << *taker;
    EXPECT_EQ(w.Page(*taker).back(), "Waiting for board reset");
    EXPECT_THAT(w.Log(),
                Contains("  Device came back during the broken run; it waits for a slot as a new device"));
}

// The operator of a phone the system will not open learns from its page, and from the main log, why and
// where; the result stays the open's.
TEST(DeviceRoads, APhoneThatCannotBeOpenedSaysWhyAndWhereUnderItsError) {
    WindowOnBus w;
    w.Press("1");
    seqtest::UsbPhone phone = w.Plug("Target=14\nAccessDenied=1\nLocation=1-5\n");
    ASSERT_TRUE(w.Pump([&] { return w.Runs().GetMmiState(0) == FREE && w.slots->Slot(0).State().idle; }));
    const std::string why = "Device USB 4b56:0001 at port 1-5 cannot be opened: access denied (this user may "
                            "not read and write it)";
    const std::vector<std::string> page = w.Page(0);
    const auto error =
        std::find(page.begin(), page.end(), "Err 108 - Error during Communication initialization");
    ASSERT_NE(error, page.end());
    ASSERT_NE(error + 1, page.end());
    EXPECT_EQ(*(error + 1), why);
    EXPECT_THAT(loglines::Records(w.rig.core->Log().Path()), Contains("INFO|" + why));
    w.rig.bus->Unplug(phone.name);
}

TEST(DeviceRoads, EventsOfOtherThreadsAreHandledInTheOrderTheyHappened) {
    WindowOnBus w;
    std::mutex mutex;
    std::vector<std::string> happened; // as the bus delivered them, on the threads that caused them
    platform::usb::Subscription watch = w.rig.bus->Subscribe([&](const platform::usb::UsbEvent& e) {
        std::lock_guard lock(mutex);
        happened.push_back("  DBCC_NAME: " + e.device.interfaceName);
    });
    w.Press("8");
    std::vector<seqtest::UsbPhone> phones(6);
    std::atomic<bool> done{false};
    std::thread operatorHand([&] {
        for (std::size_t i = 0; i < phones.size(); ++i) {
            EXPECT_EQ(seqtest::PlugUsbPhone(*w.rig.bus, "Target=14\nReenumerateDelay=600000\n", phones[i]),
                      "");
            if (i % 2 == 1) {
                w.rig.bus->Unplug(phones[i - 1].name);
            }
        }
        done = true;
    });
    const bool settled = w.Pump([&] { return done.load() && w.Runs().BoundCount() >= 3; });
    operatorHand.join();
    ASSERT_TRUE(settled);
    w.Pump([] { return false; }, 200); // what is still queued
    watch.Reset();

    std::vector<std::string> handled;
    for (const std::string& line : w.Log()) {
        if (line.rfind("  DBCC_NAME: ", 0) == 0) {
            handled.push_back(line);
        }
    }
    std::lock_guard lock(mutex);
    ASSERT_FALSE(happened.empty());
    // The window upper-cases a name it checks against the bus; the order is what counts.
    ASSERT_EQ(handled.size(), happened.size());
    for (std::size_t i = 0; i < handled.size(); ++i) {
        EXPECT_TRUE(platform::usb::SameName(handled[i], happened[i])) << i << ": " << handled[i];
    }
}

TEST(DeviceRoads, OnTheLibusbBusNoDeviceIsPresentAndNothingFails) {
    std::shared_ptr<platform::usb::UsbBus> libusb = platform::usb::CreateBus("libusb");
    ASSERT_NE(libusb, nullptr);
    WindowOnBus w(libusb);
    EXPECT_TRUE(platform::usb::ProcessBus()->Devices().empty());
    EXPECT_THAT(w.rig.view.PageLines(0),
                Not(Contains(testing::Field(&testsupport::FakeMainView::Line::level, 2))));
    w.Press("1");
    ASSERT_TRUE(w.Runs().IsRunning());
    w.Core().DeviceArrival().OnUsbEvent(
        {platform::usb::UsbEvent::Kind::Arrival, platform::usb::MakeDeviceInfo(0x4B56, 0x0001, 1, {2})});
    EXPECT_THAT(w.Log(), Contains("Error in CKorvaneAppDlg::IsNewDeviceCorrect"));
    EXPECT_EQ(w.Runs().BoundCount(), 0);
    w.Runs().OnButtonStart(); // STOP
    EXPECT_FALSE(w.Runs().IsRunning());
}

// ---- the software backdoor on a phone that runs its application

class BackdoorRoad : public testing::Test {
protected:
    void Run(const std::string& backdoorKey, bool boxChecked) {
        w.rig.view.SetChecked(mainctl::SwBackdoor, boxChecked);
        w.Core().Backdoor().OnSwBackdoorClicked(boxChecked);
        w.Press("1");
        ASSERT_TRUE(w.Runs().IsRunning());
        phones = phonesim::PlugPhones("[app]\nStart=application\nModemPort=COM9\nLocation=1-4\nTarget=14\n"
                                      "ReenumerateDelay=50\nBackdoor=" +
                                          backdoorKey + "\n",
                                      *w.rig.bus, dir.path());
        ASSERT_THAT(phones.errors, IsEmpty());
        app = phones.Usb("app");
        ASSERT_NE(app, nullptr);
    }
    std::vector<std::string> Sent() const {
        std::vector<std::string> out;
        for (const std::string& line : w.Log()) {
            if (line.rfind("AT COMMAND SENT", 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

    testsupport::TempDir dir;
    WindowOnBus w;
    phonesim::PluggedPhones phones;
    phonesim::PhoneHandler* app = nullptr;
};

TEST_F(BackdoorRoad, TheCommandRestartsTheApplicationPhoneIntoADownloadThatFinishes) {
    Run("1", true);
    ASSERT_TRUE(w.Pump([&] { return w.Runs().GetMmiState(0) == FINISH; }));
    EXPECT_EQ(app->Modem()->Received(), CBackdoor::kAtCommand.size()) << "exactly the ten bytes";
    EXPECT_THAT(Sent(), ElementsAre("AT COMMAND SENT TO PORT: COM9", "AT COMMAND SENT TO PORT: COM9"));
    EXPECT_THAT(w.Log(), Contains("Opening comm with device: (\\Device\\usbmdm9)"));
    EXPECT_FALSE(w.Core().Backdoor().PortOpen());
    EXPECT_EQ(w.Core().Backdoor().ModemPort(), 0);
    const std::string name = platform::usb::MakeDeviceInfo(0x4B56, 0x0001, 1, {4}).interfaceName;
    EXPECT_EQ(w.Core().SlotHolding(name), std::optional<int>(0));
    EXPECT_EQ(w.Page(0).back(), "Waiting for board reset");
}

TEST_F(BackdoorRoad, AnApplicationWithoutTheSchemeNeverArrivesAndStopEndsTheRun) {
    Run("0", true);
    ASSERT_TRUE(w.Pump([&] { return app->Modem()->Received() >= CBackdoor::kAtCommand.size(); }));
    w.Pump([] { return false; }, 300);
    EXPECT_TRUE(w.rig.bus->Devices().empty());
    EXPECT_EQ(w.Runs().GetMmiState(0), FREE);
    EXPECT_THAT(Sent(), testing::SizeIs(2)); // it went out; the phone ignored it
    w.Runs().OnButtonStart();                // STOP
    ASSERT_TRUE(w.Pump([&] { return !w.Runs().IsRunning() && w.Runs().Quiet(); }));
    EXPECT_EQ(w.rig.view.Text(mainctl::Start), "&START");
}

TEST_F(BackdoorRoad, WithTheBoxUncheckedTheModemPortIsLeftAlone) {
    Run("1", false);
    w.Pump([] { return false; }, 300);
    EXPECT_EQ(app->Modem()->Received(), 0u);
    EXPECT_THAT(w.Log(), Not(Contains("CKorvaneAppDlg::usbsearch (COM9)")));
    EXPECT_TRUE(w.rig.bus->Devices().empty());
    EXPECT_EQ(w.Runs().BoundCount(), 0);
}

} // namespace
