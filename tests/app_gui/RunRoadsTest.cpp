// Whole runs of the run engine without a window: real sequencer workers, libkvrusb.so and libkvruart.so
// loaded by name, simulated phones on the simulated bus and on pseudo-terminals, the GUI loop an
// EventQueue, the platform clock a test clock. The workers run the loader road of the sequencer tests
// (boot image into internal RAM and started, the loader's version read); partition downloads come with
// the partition sequencer.

#include "LoaderRoad.h"
#include "LogLines.h"
#include "RunFakes.h"
#include "RunPump.h"
#include "SequencerHost.h"
#include "WindowDevices.h"

#include "app_target/source/MemoryDevice.h"
#include "link/LinkCommands.h"
#include "platform/clock/Clock.h"
#include "platform/serial/SerialPortMap.h"
#include "run/SlotWorkersOf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using runfakes::FakePanel;
using runfakes::WindowDevices;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace {

using Slots = CSlotWorkersOf<seqtest::CTestSequencer>;

constexpr uint32_t kStartTick = 100000;

// The serial ports of the map: serial slot i takes the i-th port.
class MapSerialPorts : public ISerialPorts {
public:
    explicit MapSerialPorts(ISlotWorkers& slots) : m_slots(slots) {}
    int RefreshComPortList() override {
        m_ports = platform::serial::ListSerialPorts();
        return static_cast<int>(m_ports.size());
    }
    bool IsPortPresent(int port) override {
        for (const auto& e : m_ports) {
            if (e.com == port) {
                return true;
            }
        }
        return false;
    }
    void ConfigureUartSlots(int maxDevices) override {
        for (int slot = 0; slot < maxDevices && slot < static_cast<int>(m_ports.size()); ++slot) {
            ISlotWorker& port = m_slots.Slot(slot);
            port.SetPortNumber(std::to_string(m_ports[static_cast<std::size_t>(slot)].com));
            port.Bind(false);
        }
    }

private:
    ISlotWorkers& m_slots;
    std::vector<platform::serial::SerialPortEntry> m_ports;
};

class RunRoads : public testing::Test {
protected:
    RunRoads() {
        platform::serial::SetScanDevices(false);
        panel.target = std::make_unique<CTargetConfig>();
        panel.target->SetDefault(1);
        panel.target->GetScenario()->SetCmdType(CMD_TYPE_WRITE);
        panel.haveTables = false;
        view.SetChecked(mainctl::Erase, false);
        for (int slot = 0; slot < 8; ++slot) {
            runfakes::ScriptLoaderRoad(
                slots.Port(slot).Sequencer(), [this] { return panel.target.get(); }, &racing);
        }
        rig.engine->SetSerialPorts(serial);
        engine = rig.engine.get();
        devices = std::make_unique<WindowDevices>(*engine, log, view, rig.dialogs,
                                                  [this] { return panel.target.get(); });
    }
    ~RunRoads() override {
        devices.reset();
        engine->Close();
        slots.Shutdown();
        platform::serial::SetScanDevices(true);
    }

    // Runs the GUI loop and the engine's timer until `done`; the test clock moves while every slot waits
    // for its phone (re-enumeration delays, the reconnect bound).
    bool Pump(const std::function<bool()>& done, uint32_t realTimeoutMs = 60000) {
        testsupport::RunPump pump(*engine, *clock, *bus, [this](const std::function<bool()>& until) {
            return gui.RunUntil(until, 5);
        });
        pump.tick = [this] { engine->Tick(); };
        pump.stepMs = advanceMs;
        return pump.Until(done, realTimeoutMs);
    }
    bool AllIn(int n, MmiState state) const {
        for (int slot = 0; slot < n; ++slot) {
            if (engine->GetMmiState(slot) != state) {
                return false;
            }
        }
        return true;
    }
    bool WorkersIdle() const {
        for (int slot = 0; slot < 8; ++slot) {
            if (!engine->Sequencer(slot).State().idle) {
                return false;
            }
        }
        return true;
    }
    seqtest::UsbPhone Plug(const std::string& keys) {
        seqtest::UsbPhone phone;
        EXPECT_EQ(seqtest::PlugUsbPhone(*bus, keys, phone), "");
        return phone;
    }
    void Press(const std::string& count) { rig.Press(count); }
    std::vector<std::string> Page(int slot) const { return view.PageTexts(slot); }
    uint32_t Lamp(int slot) const { return view.LampColour(mainctl::kLamps[static_cast<std::size_t>(slot)]); }
    std::string Tag(seqtest::UsbPhone& phone) {
        phonesim::Bytes out;
        phone.Core().GetChip().InternalRam().Read(64, 4, false, out);
        return std::string(out.begin(), out.end());
    }

    platform::ScopedTestClock clock{kStartTick};
    std::shared_ptr<phonesim::SimBus> bus = std::make_shared<phonesim::SimBus>();
    platform::usb::ScopedProcessBus scope{bus};
    Slots slots{seqtest::SimLoaderResources()};
    runfakes::RunRig rig{&slots};
    testsupport::FakeMainView& view = rig.view;
    CMainLog& log = rig.log;
    FakePanel& panel = rig.panel;
    platform::EventQueue& gui = rig.gui;
    MapSerialPorts serial{slots};
    CRunEngine* engine = nullptr;
    std::unique_ptr<WindowDevices> devices;
    uint32_t advanceMs = 10;         // of the test clock per turn of the loop while the slots wait
    std::atomic<bool> racing{false}; // the boot ROM step waits for its phone to be back before it reports
};

TEST_F(RunRoads, EightPhonesPluggedAfterStartAllFinishAndAreFreedByTheirUnplug) {
    Press("8");
    ASSERT_TRUE(engine->IsRunning());
    std::vector<seqtest::UsbPhone> phones;
    for (int i = 0; i < 8; ++i) {
        phones.push_back(Plug("Target=1\n"));
    }
    ASSERT_TRUE(Pump([&] { return AllIn(8, FINISH); }));
    for (int slot = 0; slot < 8; ++slot) {
        EXPECT_EQ(Page(slot).back(), "Waiting for board reset") << slot;
        EXPECT_EQ(Lamp(slot), kLampYellow);
        EXPECT_EQ(Tag(phones[static_cast<std::size_t>(slot)]), "USBH");
    }
    EXPECT_THAT(loglines::Texts(log.Path()), Not(Contains(HasSubstr("Max number of devices reached"))));
    EXPECT_EQ(engine->BoundCount(), 8);
    for (auto& phone : phones) {
        bus->Unplug(phone.name);
    }
    ASSERT_TRUE(Pump([&] { return AllIn(8, FREE); }));
    for (int slot = 0; slot < 8; ++slot) {
        EXPECT_EQ(Page(slot).back(), "Slot freed for new download");
        EXPECT_EQ(Lamp(slot), kLampBlue);
    }
    EXPECT_EQ(engine->BoundCount(), 0);
    // The run goes on until STOP; then START is there again.
    EXPECT_EQ(view.Text(mainctl::Start), "STOP");
    engine->OnButtonStart();
    ASSERT_TRUE(Pump([&] { return view.IsEnabled(mainctl::Start); }));
    EXPECT_EQ(view.Text(mainctl::Start), "&START");
}

TEST_F(RunRoads, APhoneLostMidRunEndsWithAnErrorWhileTheOtherSevenFinish) {
    Press("8");
    for (int i = 0; i < 8; ++i) {
        Plug(i == 5 ? "Target=1\nUnplugAtCommand=4\n" : "Target=1\n");
    }
    ASSERT_TRUE(Pump([&] {
        for (int slot = 0; slot < 8; ++slot) {
            if (engine->GetMmiState(slot) != (slot == 5 ? FREE : FINISH)) {
                return false;
            }
        }
        return true;
    }));
    EXPECT_THAT(view.PageLines(5), Contains(testing::Field(&testsupport::FakeMainView::Line::level, 2)));
    EXPECT_THAT(Page(5), Contains("Slot freed for new download"));
    EXPECT_EQ(Lamp(5), kLampAzure);
    EXPECT_EQ(engine->BoundCount(), 7);
}

TEST_F(RunRoads, ASilentPhoneEndsWithAnErrorNotASuccess) {
    Press("1");
    Plug("Target=1\nFault1=fail GETSTATUS at=3 times=all\n");
    ASSERT_TRUE(Pump([&] { return engine->GetMmiState(0) == FREE && WorkersIdle(); }));
    EXPECT_THAT(view.PageLines(0), Contains(testing::Field(&testsupport::FakeMainView::Line::level, 2)));
    EXPECT_EQ(Lamp(0), kLampAzure);
    EXPECT_THAT(testsupport::ReadFile(log.Path()), HasSubstr("ERROR message received from sequencer"));
}

TEST_F(RunRoads, APhoneThatDoesNotComeBackHitsTheReconnectBound) {
    Press("1");
    seqtest::UsbPhone phone = Plug("Target=1\nReenumerateDelay=500\n");
    // It leaves for its loader and is taken off the bus before it returns.
    ASSERT_TRUE(Pump([&] { return engine->GetMmiState(0) == WAIT_PATH_LD; }));
    bus->Unplug(phone.name);
    advanceMs = 1000;
    const uint32_t waitStart = platform::TickMs();
    ASSERT_TRUE(Pump([&] { return engine->GetMmiState(0) == FREE; }));
    EXPECT_GE(platform::TickMs() - waitStart, CSlotMachine::kDefaultReconnectMs);
    EXPECT_THAT(view.PageLines(0),
                Contains(testsupport::FakeMainView::Line{"Board did not reconnect within 40 s", 2}));
    // The slot cannot tell a phone pulled off from one slow to come back: its page ends with its reason.
    const std::vector<std::string> page = Page(0);
    ASSERT_GE(page.size(), 2u);
    EXPECT_EQ(page[page.size() - 2], "Board did not reconnect within 40 s");
    EXPECT_EQ(page.back(), "Slot freed for new download");
    EXPECT_THAT(page, Not(Contains("Process interrupted, board unplugged / connection lost?")));
    EXPECT_EQ(Lamp(0), kLampAzure);
    // The main log tells it as the page does: the reason, and neither a STOP nor an unplug.
    const std::string text = testsupport::ReadFile(log.Path());
    const std::size_t reason = text.find(",MMI,ERROR,2,Board did not reconnect within 40 s,SequencerId:0\n");
    ASSERT_NE(reason, std::string::npos);
    EXPECT_NE(text.find("ManageError(), ErrorId=0, Msg=Board did not reconnect", reason), std::string::npos);
    EXPECT_EQ(text.find("due to a STOP"), std::string::npos);
    EXPECT_EQ(text.find("Board unplugged/Connection lost before completion"), std::string::npos);
}

// Its loader comes up later than the slot waits: back on the bus it is taken as a new phone, whose boot-ROM
// dialogue fails in bounded time (it runs its loader); its page then tells the operator to plug it again,
// and plugged again it is flashed.
TEST_F(RunRoads, APhoneBackAfterItsSlotGaveUpFailsItsNewRunAndItsPageTellsIt) {
    const std::string told =
        "A board came back at the port of a board this slot gave up on and may still run "
        "its loader: unplug it and plug it back";
    const std::string logged =
        "  Device came back at the port of a device Device 1 gave up on and may still run "
        "its loader; unplug it and plug it back";
    Press("2");
    seqtest::UsbPhone phone = Plug("Target=1\nReenumerateDelay=60000\n");
    advanceMs = 1000;
    ASSERT_TRUE(Pump([&] {
        const std::vector<std::string> lines = loglines::Texts(log.Path());
        return std::find(lines.begin(), lines.end(), logged) != lines.end() && AllIn(2, FREE) &&
               WorkersIdle();
    }));
    const std::vector<testsupport::FakeMainView::Line> page = view.PageLines(0);
    const auto gaveUp = std::find(page.begin(), page.end(),
                                  testsupport::FakeMainView::Line{"Board did not reconnect within 40 s", 2});
    ASSERT_NE(gaveUp, page.end());
    // The next run on that page: its error, the line under it, the slot freed.
    const auto line = std::find(gaveUp, page.end(), testsupport::FakeMainView::Line{told, 4});
    ASSERT_NE(line, page.end());
    EXPECT_EQ((line - 1)->level, 2) << "under the new run's error";
    EXPECT_THAT(std::vector<testsupport::FakeMainView::Line>(line, page.end()),
                Contains(testsupport::FakeMainView::Line{"Slot freed for new download", 1}));
    EXPECT_EQ(engine->BoundCount(), 0);

    // Plugged again, it is a new phone in its boot ROM: the boot image goes down and the slot waits for
    // the loader (slow as before).
    advanceMs = 10;
    const std::size_t before = view.PageLines(0).size();
    ASSERT_TRUE(bus->Replug(phone.name, 50));
    ASSERT_TRUE(Pump([&] { return engine->GetMmiState(0) == WAIT_PATH_LD; }));
    EXPECT_EQ(engine->BoundCount(), 1);
    const std::vector<testsupport::FakeMainView::Line> lines = view.PageLines(0);
    EXPECT_TRUE(std::none_of(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                             [](const testsupport::FakeMainView::Line& l) { return l.level == 2; }));
}

TEST_F(RunRoads, APhoneBackAtOnceIsNotMissed) {
    Press("2");
    Plug("Target=1\nReenumerateDelay=0\n");
    ASSERT_TRUE(Pump([&] { return engine->GetMmiState(0) == FINISH; }));
    // Back before its worker's report: the slot takes the arrival when it begins to wait.
    racing.store(true);
    Plug("Target=1\nReenumerateDelay=0\n");
    ASSERT_TRUE(Pump([&] { return engine->GetMmiState(1) == FINISH; }, 10000));
}

TEST_F(RunRoads, AFreedSlotTakesTheRunsNextPhone) {
    Press("1");
    seqtest::UsbPhone first = Plug("Target=1\nReenumerateDelay=0\n");
    ASSERT_TRUE(Pump([&] { return engine->GetMmiState(0) == FINISH; }));
    bus->Unplug(first.name);
    ASSERT_TRUE(Pump([&] { return engine->GetMmiState(0) == FREE && WorkersIdle(); }));
    seqtest::UsbPhone second = Plug("Target=1\nReenumerateDelay=0\n");
    ASSERT_TRUE(Pump([&] { return engine->GetMmiState(0) == FINISH; }));
    EXPECT_EQ(Tag(second), "USBH");
    EXPECT_EQ(engine->SlotHolding(PhoneName(second.name)), 0) << "the window keeps names upper-cased";
}

TEST_F(RunRoads, StopInMixedStatesEndsEverySlot) {
    Press("3");
    seqtest::UsbPhone done = Plug("Target=1\nReenumerateDelay=0\n");
    ASSERT_TRUE(Pump([&] { return engine->GetMmiState(0) == FINISH; }));
    seqtest::UsbPhone away = Plug("Target=1\nReenumerateDelay=100000\n");
    ASSERT_TRUE(Pump([&] { return engine->GetMmiState(1) == WAIT_PATH_LD; }));
    engine->OnButtonStart(); // slot 2 has no phone yet
    ASSERT_TRUE(Pump([&] { return AllIn(3, FREE) && view.IsEnabled(mainctl::Start); }));
    EXPECT_THAT(Page(0), Contains("STOP on a idle thread; thread ready for next run"));
    EXPECT_THAT(Page(1), Contains("Slot freed for new download (after ABORT)"));
    EXPECT_EQ(Page(1).back(), "START available now");
    EXPECT_EQ(panel.enables, 1);
    EXPECT_TRUE(view.IsEnabled(mainctl::SetModel));
    // A phone plugged now belongs to no run.
    Plug("Target=1\n");
    EXPECT_TRUE(Pump([&] { return WorkersIdle(); }));
    EXPECT_EQ(engine->BoundCount(), 0);
}

TEST_F(RunRoads, SerialRoadWithTwoPtyPhones) {
    std::unique_ptr<phonesim::SerialPhone> a;
    std::unique_ptr<phonesim::SerialPhone> b;
    ASSERT_EQ(seqtest::StartSerialPhone("Target=1\n", 41, a), "");
    ASSERT_EQ(seqtest::StartSerialPhone("Target=1\n", 42, b), "");
    view.SetChecked(mainctl::Usb, false);
    view.SetChecked(mainctl::Rs232c, true);
    Press("2");
    ASSERT_TRUE(engine->IsRunning());
    ASSERT_TRUE(Pump([&] {
        return AllIn(2, FREE) && Page(1).size() > 2 && Page(1).back() == "Slot freed for new download";
    }));
    for (int slot = 0; slot < 2; ++slot) {
        EXPECT_THAT(Page(slot), Contains("After UART download, thread waiting for STOP/START to restart"))
            << slot;
        EXPECT_EQ(Lamp(slot), kLampBlue);
    }
    EXPECT_EQ(engine->Sequencer(0).State().portNumber, 41);
    EXPECT_EQ(engine->Sequencer(1).State().portNumber, 42);
}

} // namespace
