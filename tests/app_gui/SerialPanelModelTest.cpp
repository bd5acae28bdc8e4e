// The serial ports and the link-type choice without a window: the COM lists over the machine's
// serial-port map (explicit entries only), the radio buttons over recording slots, the speed list, the
// device-count limits and the hand-over of ports at START.
#include "FakeMainView.h"
#include "LinkSlotsFake.h"
#include "LogLines.h"
#include "TestSupport.h"

#include "app_target/source/LinkConfig.h"
#include "app_target/source/TargetConfig.h"
#include "core/MainLog.h"
#include "devices/SerialPanelModel.h"
#include "link/UartLine.h"
#include "platform/serial/SerialPortMap.h"
#include "platform/ui/ScriptedDialogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <initializer_list>

namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

// Drives the serial panel model through a fake view, scripted dialogs and recording link slots,
// then checks what reached those fakes, the target and the model's port numbers. A typical test
// adds ports to the process-wide serial map, calls Start to read the map and fill the lists, acts
// as the operator and compares. The map outlives a test, so the fixture takes its entries out
// again. In the port array, -1 marks a device without a port.
class SerialPanel : public testing::Test {
protected:
    // Scanning goes off first, so the results do not depend on the ports of the machine. The
    // target gets its defaults after the model is built, which works because the model asks for
    // the target through a callback.
    SerialPanel() {
        platform::serial::SetScanDevices(false);
        log.Create(dir.path());
        target.SetDefault(14);
        view.SetText(mainctl::DeviceCount, "1");
    }
    // Entries left in the map would show up in the next test. A number may be removed here a
    // second time, after Unlist or because a loop added it twice.
    ~SerialPanel() override {
        for (int com : m_added) {
            platform::serial::RemoveSerialPort(com);
        }
        platform::serial::SetScanDevices(true);
    }

    // Adds to what is already listed, so cases with different ports in one test must unlist the
    // old ones first.
    void Ports(std::initializer_list<int> coms) {
        for (int com : coms) {
            platform::serial::AddSerialPort(com, "/dev/ttyTEST" + std::to_string(com));
            m_added.push_back(com);
        }
    }
    // Changes the map but not the view, so a list can still offer a port that the machine has
    // lost.
    void Unlist(int com) { platform::serial::RemoveSerialPort(com); }

    // Start-up: the map read, the saved ports chosen.
    void Start(std::array<std::string, 4> saved = {}) {
        model.RefreshComPortList();
        model.InitComPortCombos(saved);
    }
    std::vector<std::string> Entries(int id) const {
        std::vector<std::string> out;
        for (int i = 0; i < view.EntryCount(id); ++i) {
            out.push_back(view.EntryText(id, i) + "=" + std::to_string(view.EntryData(id, i)));
        }
        return out;
    }
    // The chosen entry of each COM list ("" for none).
    std::array<std::string, 4> Chosen() const {
        std::array<std::string, 4> out;
        for (std::size_t k = 0; k < out.size(); ++k) {
            const int sel = view.CurSel(mainctl::kComPorts[k]);
            out[k] = sel >= 0 ? view.EntryText(mainctl::kComPorts[k], sel) : "";
        }
        return out;
    }
    // The operator picks `text` in the list of serial device `device`.
    void Choose(int device, const std::string& text) {
        const int id = mainctl::kComPorts[static_cast<std::size_t>(device)];
        for (int i = 0; i < view.EntryCount(id); ++i) {
            if (view.EntryText(id, i) == text) {
                // The selection is set before the handler runs, because the handler is given the
                // device number and must find the new choice in the view.
                view.SetCurSel(id, i);
                model.OnSelchangeComPort(device);
                return;
            }
        }
        ADD_FAILURE() << "no " << text << " in list " << id;
    }
    void ChooseSpeed(const std::string& text) {
        for (int i = 0; i < view.EntryCount(mainctl::Speed); ++i) {
            if (view.EntryText(mainctl::Speed, i) == text) {
                view.SetCurSel(mainctl::Speed, i);
                model.OnSelchangeSpeed();
                return;
            }
        }
        ADD_FAILURE() << "no speed " << text;
    }
    // Gives the index into the speed list that the link record stores, not the rate itself: 7
    // stands for 921600.
    int Baud(int link) { return target.GetLinkConfig(link)->GetLinkRecord()->baudrate; }
    std::array<bool, 4> ListsEnabled() const {
        return {view.IsEnabled(mainctl::ComPort1), view.IsEnabled(mainctl::ComPort2),
                view.IsEnabled(mainctl::ComPort3), view.IsEnabled(mainctl::ComPort4)};
    }

    // Runs in the initializer of model, so it may use just the members declared before that one.
    // The version callback writes into the fixture, where a test can read the text.
    static CSerialPanelModel::Services Services(SerialPanel& t) {
        CSerialPanelModel::Services s =
            linkfakes::SerialServices(t.view, t.dialogs, t.log, t.slots, [&t] { return &t.target; });
        s.setLinkDllVersion = [&t](const std::string& v) { t.version = v; };
        return s;
    }

    testsupport::TempDir dir;
    testsupport::FakeMainView view;
    platform::ui::CScriptedDialogs dialogs;
    CMainLog log;
    linkfakes::FakeLinkSlots slots;
    CTargetConfig target;
    std::string version;
    // Must stay below the members its services refer to: members are built in order of declaration
    // and destroyed in reverse, so the model goes first.
    CSerialPanelModel model{Services(*this)};

private:
    std::vector<int> m_added;
};

// ---- the lists at start-up

TEST_F(SerialPanel, StartUpListsThePortsOfTheMapAndChoosesTheSavedOne) {
    // The ports go in as 4, 1, 3 and are expected in rising order, whatever the order of adding.
    Ports({4, 1, 3});
    Start({"COM3", "", "", ""});

    for (int id : mainctl::kComPorts) {
        EXPECT_THAT(Entries(id), ElementsAre("COM1=1", "COM3=3", "COM4=4")) << id;
    }
    EXPECT_EQ(Chosen()[0], "COM3");
    EXPECT_EQ(model.UartPorts()[0], 3);
    EXPECT_THAT(
        loglines::Texts(log.Path()),
        testing::IsSupersetOf({"COM port found: COM1", "COM port found: COM3", "COM port found: COM4"}));
    EXPECT_TRUE(dialogs.History().empty());
}

TEST_F(SerialPanel, NothingSavedTakesTheListedPortsInOrderAsFarAsTheyGo) {
    Ports({1, 3, 4});
    Start();
    EXPECT_EQ(Chosen(), (std::array<std::string, 4>{"COM1", "COM3", "COM4", ""}));
    EXPECT_EQ(model.UartPorts(), (std::array<int, 4>{1, 3, 4, -1}));
}

// Unlike a start with nothing saved, the free lists are not topped up here: with COM4 as the one
// usable saved port, the other lists stay empty although COM1 and COM3 exist. Choices close ranks
// instead, so COM3 saved in list 3 moves to list 1.
TEST_F(SerialPanel, SavedPortsWithGapsMoveUpIntoTheEarlierLists) {
    struct Case {
        std::array<std::string, 4> saved;
        std::array<std::string, 4> chosen;
    } cases[] = {
        {{"COM1", "", "COM4", ""}, {"COM1", "COM4", "", ""}},
        {{"COM1", "", "", "COM3"}, {"COM1", "COM3", "", ""}},
        {{"COM1", "COM3", "", "COM4"}, {"COM1", "COM3", "COM4", ""}},
        {{"COM1", "", "COM3", "COM4"}, {"COM1", "COM3", "COM4", ""}},
        {{"COM4", "COM9", "", ""}, {"COM4", "", "", ""}}, // COM9 is not on this machine
    };
    for (const Case& c : cases) {
        testsupport::FakeMainView fresh;
        // Assigned into the existing object, because the model's services were set up with that
        // one. This drops the entries and choices of the previous case.
        view = fresh;
        Ports({1, 3, 4});
        Start(c.saved);
        EXPECT_EQ(Chosen(), c.chosen)
            << c.saved[0] << "," << c.saved[1] << "," << c.saved[2] << "," << c.saved[3];
    }
}

TEST_F(SerialPanel, PortsAboveCom32CountButAreNotListed) {
    Ports({1, 3, 4, 33});
    Start();
    // COM33 is in the count of four and present for IsPortPresent, but missing from the lists and
    // unknown to ComPresent.
    EXPECT_EQ(model.ComPortsPresent(), 4);
    EXPECT_THAT(Entries(mainctl::ComPort1), ElementsAre("COM1=1", "COM3=3", "COM4=4"));
    EXPECT_TRUE(model.IsPortPresent(33));
    EXPECT_FALSE(model.ComPresent(33));
    // The index of a port looks at the list's own entries only, not at the four ports the map counts.
    EXPECT_EQ(model.FindComboIndexByPort(4), 2);
    // Neither 0 nor -1 is a port, so a device without one yields no list position.
    EXPECT_EQ(model.FindComboIndexByPort(0), -1);
    EXPECT_EQ(model.FindComboIndexByPort(-1), -1);
}

TEST_F(SerialPanel, RefillKeepsTheChosenPortsAndFallsBackToTheFirstForAPortThatWent) {
    Ports({1, 3, 4});
    Start({"COM3", "COM4", "COM1", ""});
    // COM4 was the choice of list 1. The refill keeps COM3 in list 0 and gives list 1 the first
    // remaining entry, COM1.
    Unlist(4);
    model.RefillComPortCombos();
    EXPECT_THAT(Entries(mainctl::ComPort2), ElementsAre("COM1=1", "COM3=3"));
    EXPECT_EQ(Chosen(), (std::array<std::string, 4>{"COM3", "COM1", "", ""}));
    // Compared apart from the view, since the two differ here: list 2 shows no choice, yet the
    // model still holds port 1 for it.
    EXPECT_EQ(model.UartPorts(), (std::array<int, 4>{3, 1, 1, -1}));
}

TEST_F(SerialPanel, NoPortAtAllLeavesEmptyListsWithoutChoice) {
    Start();
    model.RefillComPortCombos();
    EXPECT_EQ(model.ComPortsPresent(), 0);
    EXPECT_EQ(view.EntryCount(mainctl::ComPort1), 0);
    EXPECT_EQ(model.UartPorts(), (std::array<int, 4>{-1, -1, -1, -1}));
}

// ---- choosing ports

TEST_F(SerialPanel, APortChosenTwiceAmongTheDevicesInUseIsRefused) {
    struct Case {
        const char* devices;
        bool refused;
    } cases[] = {{"2", true}, {"1", false}};
    for (const Case& c : cases) {
        Ports({1, 3, 4});
        Start();
        dialogs.Clear();
        view.SetText(mainctl::DeviceCount, c.devices);
        Choose(1, "COM1");
        if (c.refused) {
            EXPECT_THAT(dialogs.Messages(),
                        ElementsAre("Same port selected twice, please enter another port"));
            EXPECT_EQ(Chosen()[1], "COM3");
            EXPECT_EQ(model.UartPorts()[1], 3);
        } else {
            EXPECT_THAT(dialogs.Messages(), IsEmpty());
            EXPECT_EQ(model.UartPorts()[1], 1);
        }
    }
}

TEST_F(SerialPanel, APortThatLeftTheMapIsRefusedAndThePreviousChoiceComesBack) {
    Ports({1, 3, 4});
    Start();
    view.SetText(mainctl::DeviceCount, "2");
    // The port leaves after the lists were filled, so COM4 can still be picked. The refusal thus
    // depends on the map at the moment of choosing, not on the list's contents.
    Unlist(4);
    Choose(1, "COM4");
    EXPECT_THAT(dialogs.Messages(), ElementsAre("Com Port 4 not available on the system"));
    EXPECT_EQ(Chosen()[1], "COM3");
    EXPECT_EQ(model.UartPorts()[1], 3);
}

TEST_F(SerialPanel, AChosenPortAppliesTheChosenSpeedToTheTarget) {
    Ports({1, 3});
    Start();
    model.FillSpeedCombo();
    // The speed handler is not called, so what reaches the target comes from the port choice.
    // Index 7 goes to the loader link unchanged, while the boot ROM link stops at 6, which is
    // 460800.
    view.SetCurSel(mainctl::Speed, 7);
    Choose(0, "COM3");
    EXPECT_EQ(Baud(LINK_LD_USER), 7);
    EXPECT_EQ(Baud(LINK_BR_USER), 6);
}

// ---- the speed list

TEST_F(SerialPanel, TheElevenSpeedsAreTheSerialLinksRates) {
    const char* const texts[] = {"9600",   "19200",  "38400",   "57600",   "115200", "230400",
                                 "460800", "921600", "1152000", "1498000", "2996000"};
    target.GetLinkConfig(LINK_LD_USER)->GetLinkRecord()->baudrate = 5;
    model.FillSpeedCombo();
    ASSERT_EQ(view.EntryCount(mainctl::Speed), 11);
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(view.EntryText(mainctl::Speed, i), texts[i]);
        EXPECT_EQ(view.EntryData(mainctl::Speed, i), i);
        // Ties the text shown to the rate of the same index; if the two tables drifted apart, the
        // operator would pick one rate and get another.
        EXPECT_EQ(view.EntryText(mainctl::Speed, i), std::to_string(*BaudRateOfIndex(i)));
    }
    EXPECT_EQ(view.CurSel(mainctl::Speed), 5);
}

TEST_F(SerialPanel, TheBootRomStageIsGivenAtMost460800) {
    // The boot ROM index is the smaller of the chosen index and 6: 2996000, index 10, gives 6 and
    // 10, while 115200 gives 4 for both links. Low speeds follow high ones, so a limit that stuck
    // would be noticed.
    struct Case {
        const char* speed;
        int bootRom, loader;
    } cases[] = {{"921600", 6, 7}, {"9600", 0, 0}, {"460800", 6, 6}, {"2996000", 6, 10}, {"115200", 4, 4}};
    model.FillSpeedCombo();
    for (const Case& c : cases) {
        ChooseSpeed(c.speed);
        EXPECT_EQ(Baud(LINK_BR_USER), c.bootRom) << c.speed;
        EXPECT_EQ(Baud(LINK_LD_USER), c.loader) << c.speed;
    }
    // An untouched target with the same defaults is the reference: choosing speeds may change the
    // user records but not the default ones.
    CTargetConfig builtin;
    builtin.SetDefault(14);
    EXPECT_EQ(Baud(LINK_BR_DFLT), builtin.GetLinkConfig(LINK_BR_DFLT)->GetLinkRecord()->baudrate);
    EXPECT_EQ(Baud(LINK_LD_DFLT), builtin.GetLinkConfig(LINK_LD_DFLT)->GetLinkRecord()->baudrate);
}

// ---- device counts

TEST_F(SerialPanel, SerialDeviceCountsBeyondTheLimitsAreResetToOne) {
    // The limit of four comes before the number of ports: with three ports, 5 reports the limit
    // and 4 reports the shortage. Either way the count goes back to 1, not to the highest value
    // allowed.
    struct Case {
        std::initializer_list<int> ports;
        const char* typed;
        const char* message; // "" for none
        const char* after;
    } cases[] = {
        {{1, 3, 4}, "5", "Number of UART devices to flash limited to 4\n", "1"},
        {{1, 3, 4}, "4", "4 wrong value, only 3 ports available on the PC\n", "1"},
        {{1, 3, 4}, "3", "", "3"},
        {{1, 3, 4, 5}, "4", "", "4"},
        // No port listed: the limit of four still holds, the slots of a run are counted by it.
        {{}, "20", "Number of UART devices to flash limited to 4\n", "1"},
        {{}, "3", "", "3"},
    };
    for (const Case& c : cases) {
        for (int com : {1, 3, 4, 5}) {
            Unlist(com);
        }
        Ports(c.ports);
        dialogs.Clear();
        view.SetText(mainctl::DeviceCount, c.typed);
        // Start is not called in this test, so the check has to look at the map itself and cannot
        // rely on an earlier refresh.
        model.CheckUartDeviceCount();
        if (*c.message != '\0') {
            EXPECT_THAT(dialogs.Messages(), ElementsAre(c.message)) << c.typed;
        } else {
            EXPECT_THAT(dialogs.Messages(), IsEmpty()) << c.typed;
        }
        EXPECT_EQ(view.Text(mainctl::DeviceCount), c.after) << c.typed;
    }
}

TEST_F(SerialPanel, TheCountEnablesTheListsOfTheDevicesInUse) {
    Ports({1, 3, 4});
    Start();
    for (int n = 1; n <= 3; ++n) {
        view.SetText(mainctl::DeviceCount, std::to_string(n));
        model.CheckUartDeviceCount();
        EXPECT_EQ(ListsEnabled(), (std::array<bool, 4>{true, n > 1, n > 2, false})) << n;
    }
}

TEST_F(SerialPanel, ADeviceOnAnEarlierDevicesPortMovesToAPortNoDeviceOfTheRunHolds) {
    Ports({1, 3});
    Start();
    // List 3 (beyond the one device entered) took COM3, then list 2 COM1: devices 0 and 1 share COM1.
    Choose(2, "COM3");
    Choose(1, "COM1");
    // This clash can be set up because the count is still 1. The rest of the test relies on it, so
    // a different state stops the test here.
    ASSERT_EQ(model.UartPorts(), (std::array<int, 4>{1, 1, 3, -1}));
    view.SetText(mainctl::DeviceCount, "2");
    model.CheckUartDeviceCount();
    // Device 2's old choice is not in the run: COM3 is free for device 1.
    EXPECT_EQ(Chosen()[1], "COM3");
    EXPECT_EQ(model.UartPorts()[1], 3);
}

TEST_F(SerialPanel, UsbDeviceCountsAboveEightAreResetToOne) {
    struct Case {
        const char* typed;
        bool refused;
    } cases[] = {{"12", true}, {"9", true}, {"8", false}, {"1", false}, {"", false}};
    for (const Case& c : cases) {
        dialogs.Clear();
        // Set again for each case, so that a refused count is seen to unlock the field and not
        // just to leave it open.
        view.SetReadOnly(mainctl::DeviceCount, true);
        view.SetText(mainctl::DeviceCount, c.typed);
        model.CheckUsbDeviceCount();
        if (c.refused) {
            EXPECT_THAT(dialogs.Messages(), ElementsAre("Number of USB devices to flash limited to 8\n"))
                << c.typed;
            EXPECT_EQ(view.Text(mainctl::DeviceCount), "1");
            EXPECT_FALSE(view.IsReadOnly(mainctl::DeviceCount));
        } else {
            EXPECT_THAT(dialogs.Messages(), IsEmpty()) << c.typed;
            EXPECT_EQ(view.Text(mainctl::DeviceCount), c.typed);
        }
    }
}

// ---- the link type

TEST_F(SerialPanel, Rs232cBindsTheSerialLibraryIntoEverySlotAndLowersTheCountToFour) {
    Ports({1, 3, 4});
    Start();
    // Six fits the USB limit of eight but not the serial limit of four. The switch lowers it to 4
    // without a message, whereas CheckUartDeviceCount reports too high a count and resets it to 1.
    view.SetText(mainctl::DeviceCount, "6");
    view.SetReadOnly(mainctl::DeviceCount, true);
    target.SetTargetUsbIsInUse(1);
    model.OnRadioRs232c();

    EXPECT_EQ(view.Text(mainctl::DeviceCount), "4");
    EXPECT_FALSE(view.IsReadOnly(mainctl::DeviceCount));
    EXPECT_THAT(dialogs.Messages(), IsEmpty());
    EXPECT_TRUE(model.IsUartLink());
    EXPECT_FALSE(model.IsUsbLink());
    EXPECT_TRUE(view.IsChecked(mainctl::Rs232c));
    EXPECT_FALSE(view.IsChecked(mainctl::Usb));
    for (int slot = 0; slot < 8; ++slot) {
        // A superset is asked for because slot 0 gets a further select at the end; this matcher
        // does not check the order of calls.
        EXPECT_THAT(slots.Of(slot), testing::IsSupersetOf({"select", "link uart", "bind uart"})) << slot;
    }
    EXPECT_EQ(slots.calls.back(), "0 select"); // the current tab's slot stays selected
    EXPECT_EQ(target.GetTargetUsbIsInUse(), 0);
    EXPECT_EQ(ListsEnabled(), (std::array<bool, 4>{true, true, true, true}));
    EXPECT_TRUE(view.IsEnabled(mainctl::Speed));
    EXPECT_EQ(version, "UART_QVRM_1.3.0");
}

TEST_F(SerialPanel, UsbDisablesTheSerialControlsAndRs232cEnablesThemAsTheCountAsks) {
    Ports({1, 3, 4});
    Start();
    view.SetText(mainctl::DeviceCount, "2");
    model.OnRadioUsb();
    EXPECT_TRUE(model.IsUsbLink());
    EXPECT_TRUE(view.IsChecked(mainctl::Usb));
    EXPECT_EQ(ListsEnabled(), (std::array<bool, 4>{false, false, false, false}));
    EXPECT_FALSE(view.IsEnabled(mainctl::Speed));
    EXPECT_EQ(target.GetTargetUsbIsInUse(), 1);
    EXPECT_THAT(slots.Of(7), ElementsAre("select", "link usb", "bind usb"));
    EXPECT_EQ(version, "USB_QVRM_2.5.2");

    // The count of 2 outlasts the time on USB, so two lists open again and not four.
    model.OnRadioRs232c();
    EXPECT_EQ(ListsEnabled(), (std::array<bool, 4>{true, true, false, false}));
    EXPECT_EQ(view.Text(mainctl::DeviceCount), "2");
}

TEST_F(SerialPanel, ALibraryThatDoesNotBindIsNamedNotLoadedAndSaysWhy) {
    view.CreatePage(0);
    slots.bindOk = false;
    model.OnRadioRs232c();
    EXPECT_EQ(version, "not loaded");
    EXPECT_THAT(view.PageTexts(0), ElementsAre("Cannot load libkvruart.so: missing KORVANE_ComOpen"));
    // Chosen again, the page says it once; a failure after a binding that went through is named anew.
    model.OnRadioRs232c();
    EXPECT_THAT(view.PageTexts(0), ElementsAre("Cannot load libkvruart.so: missing KORVANE_ComOpen"));
    slots.bindOk = true;
    model.OnRadioRs232c();
    slots.bindOk = false;
    model.OnRadioRs232c();
    EXPECT_THAT(view.PageTexts(0), ElementsAre("Cannot load libkvruart.so: missing KORVANE_ComOpen",
                                               "Cannot load libkvruart.so: missing KORVANE_ComOpen"));
}

// ---- START on a serial link

TEST_F(SerialPanel, EachSerialSlotOfTheRunIsGivenItsListsPort) {
    Ports({1, 3, 4, 5});
    // The ports are saved out of rising order, so a slot filled from the sorted map and not from
    // its own list would be noticed.
    Start({"COM4", "COM1", "COM5", "COM3"});
    model.ConfigureUartSlots(3);
    // The order is checked too: the slot is selected, given its port, then bound. Slot 3 lies
    // outside a run of three and must see no call.
    EXPECT_THAT(slots.Of(0), ElementsAre("select", "port 4", "bind uart"));
    EXPECT_THAT(slots.Of(1), ElementsAre("select", "port 1", "bind uart"));
    EXPECT_THAT(slots.Of(2), ElementsAre("select", "port 5", "bind uart"));
    EXPECT_THAT(slots.Of(3), IsEmpty());
    slots.calls.clear();
    model.ConfigureUartSlots(4);
    EXPECT_THAT(slots.Of(3), ElementsAre("select", "port 3", "bind uart"));
}

} // namespace
