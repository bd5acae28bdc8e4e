// USB device arrival and removal without a window: the run engine over recording sequencer ports, the
// present devices on a simulated bus (download devices without a phone behind them), device-change
// events given as the window's hop gives them.
#include "LinkSlotsFake.h"
#include "LogLines.h"
#include "RunFakes.h"

#include "devices/Backdoor.h"
#include "devices/DeviceArrival.h"
#include "devices/SerialPanelModel.h"
#include "phonesim/usb/DfuDevice.h"
#include "phonesim/usb/SimBus.h"
#include "platform/clock/Clock.h"
#include "platform/serial/SerialPortMap.h"
#include "platform/usb/UsbBus.h"
#include "run/EngineSlotWorkerLinks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace devicechange;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

// The lines of `expected` appear in `lines` in this order (others may come between).
testing::AssertionResult InOrder(const std::vector<std::string>& lines,
                                 const std::vector<std::string>& expected) {
    std::size_t at = 0;
    for (const std::string& e : expected) {
        while (at < lines.size() && lines[at] != e) {
            ++at;
        }
        if (at == lines.size()) {
            return testing::AssertionFailure() << "missing or out of order: \"" << e << "\"";
        }
        ++at;
    }
    return testing::AssertionSuccess();
}

// The window's device handling over a run engine on USB, a simulated bus and the map's own ports.
struct ArrivalRig {
    ArrivalRig() {
        platform::serial::SetScanDevices(false);
        serial.OnRadioUsb();
        for (int slot = 0; slot < 8; ++slot) {
            run.ports[slot].Clear();
        }
    }
    ~ArrivalRig() { platform::serial::SetScanDevices(true); }

    // A download device at `location`; its interface name.
    std::string Plug(const std::string& location) {
        return bus->Plug(std::make_shared<phonesim::DfuDevice>(), location);
    }
    platform::usb::UsbDeviceInfo Info(const std::string& name) { return *bus->Find(name); }
    int Arrive(const std::string& name) {
        const DeviceBroadcast b{DBT_DEVTYP_DEVICEINTERFACE, name};
        return arrival.OnMemoryDeviceChange(DBT_DEVICEARRIVAL, &b);
    }
    int Leave(const std::string& name) {
        const DeviceBroadcast b{DBT_DEVTYP_DEVICEINTERFACE, name};
        return arrival.OnMemoryDeviceChange(DBT_DEVICEREMOVECOMPLETE, &b);
    }
    // A USB run of `count` slots.
    void Start(int count) {
        run.Press(std::to_string(count));
        ASSERT_TRUE(run.engine->IsRunning());
        Mark();
    }
    void Mark() { m_mark = loglines::Records(run.log.Path()).size(); }
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        const std::vector<std::string> all = loglines::Records(run.log.Path());
        for (std::size_t i = m_mark; i < all.size(); ++i) {
            out.push_back(all[i]);
        }
        return out;
    }
    std::vector<std::string> Texts() const { return loglines::Texts(run.log.Path(), m_mark); }
    static std::string Upper(std::string s) {
        for (char& c : s) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return s;
    }
    static std::string Lower(std::string s) {
        for (char& c : s) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return s;
    }
    std::vector<std::string> Handed(int slot) {
        std::vector<std::string> out;
        for (const std::string& c : run.ports[slot].calls) {
            if (c.rfind("SetDevicePath", 0) == 0 || c.rfind("SetPortNumber", 0) == 0 || c == "BindUsbLink") {
                out.push_back(c);
            }
        }
        return out;
    }
    std::shared_ptr<phonesim::SimBus> bus = std::make_shared<phonesim::SimBus>();
    platform::usb::ScopedProcessBus scope{bus};
    runfakes::RunRig run;
    CEngineSlotWorkerLinks slots{*run.engine};
    CSerialPanelModel serial{linkfakes::SerialServices(run.view, run.dialogs, run.log, slots,
                                                       [this] { return run.panel.target.get(); })};
    CBackdoor backdoor{run.log};
    CDeviceArrival arrival{run.log, *run.engine, slots, serial, backdoor};

private:
    std::size_t m_mark = 0;
};

class Arrival : public testing::Test, protected ArrivalRig {};

TEST_F(Arrival, OnUsbNothingHappensOutsideARun) {
    const std::string name = Plug("1-3");
    Mark();
    EXPECT_EQ(Arrive(name), 0);
    EXPECT_EQ(Leave(name), 0);
    EXPECT_THAT(Lines(), IsEmpty());
    EXPECT_EQ(run.engine->BoundCount(), 0);
}

TEST_F(Arrival, ANewPhoneIsBoundToTheFirstFreeSlotWithItsPathAndPortNumber) {
    const std::string name = Plug("1-3");
    Start(2);
    EXPECT_EQ(Arrive(name), 1);

    const std::string id = Info(name).instanceId;
    std::string inPath = id;
    inPath[3] = inPath[21] = '#';
    EXPECT_TRUE(InOrder(
        Lines(), {"CALL|CKorvaneAppDlg::OnMemoryDeviceChange ( DBT_DEVICEARRIVAL )",
                  "MESSAGE FROM WINDOWS|WM_DEVICE_CHANGE(DBT_DEVICEARRIVAL), DBCC_NAME:" + name,
                  "INFO|  DBCC_NAME: " + name, "CALL|CKorvaneAppDlg::DetectDeviceAndIncrDeviceCount()",
                  "CALL|CKorvaneAppDlg::IsANewDevice (threadID=-1)",
                  "END CALL|CKorvaneAppDlg::IsANewDevice (threadId=-1), Result=1",
                  "CALL|CKorvaneAppDlg::IsNewDeviceCorrect()", "INFO|    INSTANCE_ID\t: " + Upper(inPath),
                  "INFO|    dbcc_name\t: " + inPath, "INFO|  PROPERTIES:", "INFO|    SPDRP_CLASS \tUSB",
                  "INFO|    SPDRP_HARDWAREID \t" + id.substr(0, 21),
                  "INFO|    SPDRP_CLASSGUID \t{DD4962EF-06EE-4705-8833-00A5B71D3B0D}",
                  "INFO|    SPDRP_LOCATION_INFORMATION \t1-3", "INFO|  END PROPERTIES", "INFO|  Port Nb: 3",
                  "END CALL|CKorvaneAppDlg::IsNewDeviceCorrect(), Result=1 ",
                  "END CALL|CKorvaneAppDlg::DetectDeviceAndIncrDeviceCount(), Result=1",
                  "END CALL|CKorvaneAppDlg::OnMemoryDeviceChange, Result=1"}));
    EXPECT_EQ(run.engine->GetInstance(0).Text(), Upper(name));
    EXPECT_THAT(Handed(0), ElementsAre("SetDevicePath " + Upper(name), "SetPortNumber 3", "BindUsbLink"));
    EXPECT_EQ(run.engine->GetMmiState(0), BR_CONNECTED);
    EXPECT_EQ(run.engine->CurrentSequencer(), 0);
    EXPECT_EQ(run.engine->BoundCount(), 1);
}

TEST(ArrivalSlots, TheLowestSlotThatMayTakeAPhoneGetsIt) {
    struct Case {
        std::vector<MmiState> states; // of slots 0.. (the rest FREE)
        int slot;
    } cases[] = {
        {{}, 0},
        {{BR_CONNECTED}, 1},
        {{LD_CONNECTED, FINISH, FREE}, 2},
        {{FINISH, WAIT_PATH_BR}, 1},
        {{WAIT_PATH_LD, SEQ_ERROR, WAIT_STOP_AFTER_BACKDOOR}, 3},
    };
    for (const Case& c : cases) {
        ArrivalRig r;
        const std::string name = r.Plug("2-1");
        r.Start(4);
        for (std::size_t i = 0; i < c.states.size(); ++i) {
            r.run.Machine().SetMmiState(static_cast<int>(i), c.states[i]);
        }
        r.Arrive(name);
        EXPECT_EQ(r.run.engine->SlotHolding(PhoneName(name)), c.slot);
        EXPECT_EQ(r.run.engine->GetMmiState(c.slot), BR_CONNECTED) << c.slot;
        EXPECT_THAT(r.Handed(c.slot), Contains("BindUsbLink")) << c.slot;
    }
}

TEST_F(Arrival, ThePhoneOfASlotComingBackInAnyCaseIsThatSlotsArrival) {
    const std::string name = Plug("1-2");
    Start(2);
    Arrive(name);
    run.Machine().SetMmiState(0, WAIT_PATH_LD);
    run.ports[0].Clear();
    Mark();
    EXPECT_EQ(Arrive(Lower(name)), 0);
    EXPECT_TRUE(InOrder(Lines(), {"END CALL|CKorvaneAppDlg::IsANewDevice (threadId=0), Result=0",
                                  "END CALL|CKorvaneAppDlg::DetectDeviceAndIncrDeviceCount(), Result=0"}));
    EXPECT_THAT(Texts(), Contains("  Instance identified in CKorvaneAppDlg::IsANewDevice"));
    EXPECT_THAT(Texts(), Contains("    Instance : " + Upper(name)));
    EXPECT_EQ(run.engine->GetMmiState(0), LD_CONNECTED);
    EXPECT_THAT(Handed(0), IsEmpty());
    EXPECT_EQ(run.engine->BoundCount(), 1);
}

TEST_F(Arrival, NoPhoneBeyondTheNumberOfDevicesAndNoneWithoutAFreeSlot) {
    const std::string a = Plug("1-1"), b = Plug("1-2"), c = Plug("1-3");
    Start(2);
    Arrive(a);
    Arrive(b);
    Mark();
    Arrive(c);
    EXPECT_THAT(Texts(), Contains("  WARNING: Max number of devices reached (no more slots available)"));
    EXPECT_THAT(Texts(), Not(Contains("CKorvaneAppDlg::IsNewDeviceCorrect()")));
    EXPECT_EQ(run.engine->SlotHolding(PhoneName(c)), -1);

    // A slot whose worker still finishes its last phone takes no new one yet: it takes it on the timer
    // once the worker is idle, so the phone need not be plugged again.
    run.Machine().SetMmiState(1, FREE);
    run.engine->SetInstance(1, PhoneName(kNoInstance));
    run.ports[1].idle = false;
    Mark();
    Arrive(c);
    EXPECT_EQ(run.engine->SlotHolding(PhoneName(c)), -1);
    arrival.Tick();
    EXPECT_EQ(run.engine->SlotHolding(PhoneName(c)), -1);
    run.ports[1].idle = true;
    arrival.Tick();
    EXPECT_EQ(run.engine->SlotHolding(PhoneName(c)), 1);
    EXPECT_EQ(run.engine->GetMmiState(1), BR_CONNECTED);
    EXPECT_THAT(Handed(1), Contains("BindUsbLink"));
    EXPECT_THAT(Texts(), Not(Contains("ERROR 0 in CKorvaneAppDlg::DetectDeviceAndIncrDeviceCount")));
    // The system sent one arrival: a log read for arrivals shows one, and that the phone waited.
    const std::vector<std::string> lines = Lines();
    const auto count = [&lines](const std::string& start) {
        return std::count_if(lines.begin(), lines.end(),
                             [&start](const std::string& l) { return l.starts_with(start); });
    };
    EXPECT_EQ(count("CALL|CKorvaneAppDlg::OnMemoryDeviceChange ( DBT_DEVICEARRIVAL )"), 1);
    EXPECT_EQ(count("MESSAGE FROM WINDOWS|WM_DEVICE_CHANGE(DBT_DEVICEARRIVAL), DBCC_NAME:"), 1);
    EXPECT_EQ(count("INFO|  DBCC_NAME: "), 1);
    EXPECT_EQ(count("INFO|  Device waits for a slot whose thread ends its last step"), 1);

    // Unplugged while it waits: nothing is bound later.
    const std::string d = Plug("1-4");
    run.Machine().SetMmiState(1, FREE);
    run.engine->SetInstance(1, PhoneName(kNoInstance));
    run.ports[1].idle = false;
    Arrive(d);
    ASSERT_TRUE(bus->Unplug(d));
    Leave(d);
    run.ports[1].idle = true;
    arrival.Tick();
    EXPECT_EQ(run.engine->SlotHolding(PhoneName(d)), -1);
    EXPECT_EQ(run.engine->GetMmiState(1), FREE);
}

TEST_F(Arrival, ADeviceNotOnTheBusIsNotBound) {
    Plug("1-5");
    Start(1);
    const std::string gone = "\\\\?\\USB#VID_4B56&PID_0001#LOC&1-9#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    Arrive(gone);
    EXPECT_THAT(Texts(), Contains("Error in CKorvaneAppDlg::IsNewDeviceCorrect"));
    EXPECT_THAT(Lines(), Contains("END CALL|CKorvaneAppDlg::IsNewDeviceCorrect(), Result=0 "));
    EXPECT_EQ(run.engine->BoundCount(), 0);
}

TEST(ArrivalNames, ThePhoneOnPort1IsNotFoundInTheNameOfThePhoneOnPort12) {
    struct Case {
        std::vector<std::string> present;
        int arrivingPort;
        const char* port; // "" when nothing is bound
    } cases[] = {
        {{"1-1", "1-12"}, 12, "2"},
        {{"1-1", "1-12"}, 1, "1"},
        {{"1-12"}, 1, ""},
        {{"1-1"}, 12, ""},
    };
    for (const Case& c : cases) {
        ArrivalRig r;
        for (const std::string& where : c.present) {
            r.Plug(where);
        }
        r.Start(1);
        const auto arriving =
            platform::usb::MakeDeviceInfo(0x4B56, 0x0001, 1, {static_cast<uint8_t>(c.arrivingPort)});
        r.Arrive(arriving.interfaceName);
        std::vector<std::string> locations;
        for (const std::string& t : r.Texts()) {
            if (t.rfind("    SPDRP_LOCATION_INFORMATION", 0) == 0) {
                locations.push_back(t);
            }
        }
        if (*c.port == '\0') {
            EXPECT_EQ(r.run.engine->BoundCount(), 0) << c.arrivingPort;
            EXPECT_THAT(locations, IsEmpty());
        } else {
            EXPECT_THAT(r.Handed(0), Contains(std::string("SetPortNumber ") + c.port)) << c.arrivingPort;
            EXPECT_THAT(locations,
                        ElementsAre("    SPDRP_LOCATION_INFORMATION \t1-" + std::to_string(c.arrivingPort)));
        }
    }
}

TEST_F(Arrival, RemovalsGoToTheSlotHoldingTheName) {
    const std::string name = Plug("1-4");
    Start(1);
    Arrive(name);
    run.Machine().SetMmiState(0, FINISH);
    Mark();
    EXPECT_EQ(Leave(Lower(name)), 0);
    EXPECT_TRUE(
        InOrder(Lines(), {"CALL|CKorvaneAppDlg::OnMemoryDeviceChange ( DBT_DEVICEREMOVECOMPLETE )",
                          "INFO|  DBCC_NAME: " + Lower(name),
                          "MESSAGE FROM WINDOWS|WM_DEVICE_CHANGE(DBT_DEVICEREMOVECOMPLETE), SequencerId:0",
                          "INFO|Thread being analysed: 0",
                          "END CALL|CKorvaneAppDlg::OnMemoryDeviceChange, Result=0"}));
    EXPECT_EQ(run.engine->GetMmiState(0), FREE); // a finished phone unplugged frees its slot

    Mark();
    Leave(name);
    EXPECT_TRUE(
        InOrder(Lines(), {"MESSAGE FROM WINDOWS|WM_DEVICE_CHANGE(DBT_DEVICEREMOVECOMPLETE), SequencerId:-1",
                          "INFO|    ThreadID == -1 in CKorvaneAppDlg::OnMemoryDeviceChange"}));
}

// The phone is pulled during the last step, before the worker's FINISH reaches the window. The next phone
// at that port is plugged after that FINISH, or before it (then under the name the slot still holds, and
// the timer takes it once the slot is free): either way it is a new phone, in its boot ROM.
class LastStepsPort : public testing::TestWithParam<bool>, protected ArrivalRig {};

TEST_P(LastStepsPort, APhoneUnpluggedBeforeItsFinishLeavesTheSlotToTheNextPhoneOnThatPort) {
    const bool nextBeforeFinish = GetParam();
    const std::string name = Plug("1-4");
    Start(1);
    Arrive(name);
    run.engine->OnDeviceEvent(0, KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE);
    Arrive(name);
    ASSERT_EQ(run.engine->GetMmiState(0), LD_CONNECTED);
    ASSERT_TRUE(bus->Unplug(name));
    Leave(name);
    std::string next;
    if (nextBeforeFinish) {
        next = Plug("1-4");
        EXPECT_EQ(Arrive(next), 0); // its name is the slot's
    }
    run.engine->OnDeviceEvent(0, KORVANEAPP_THREADTOMMI_FINISH);
    EXPECT_EQ(run.engine->GetMmiState(0), FREE);

    run.ports[0].Clear();
    if (nextBeforeFinish) {
        arrival.Tick();
    } else {
        next = Plug("1-4");
        EXPECT_EQ(Arrive(next), 1); // a new phone, not the old one back
    }
    ASSERT_EQ(Upper(next), Upper(name));
    EXPECT_EQ(run.engine->GetMmiState(0), BR_CONNECTED);
    EXPECT_EQ(run.engine->SlotHolding(PhoneName(next)), 0);
    EXPECT_THAT(Handed(0), Contains("BindUsbLink"));
    EXPECT_THAT(run.ports[0].posts,
                ElementsAre(KORVANEAPP_MMITOTHREAD_START, KORVANEAPP_MMITOTHREAD_EXEC_BR_CMD));
}

INSTANTIATE_TEST_SUITE_P(Arrival, LastStepsPort, testing::Bool(), [](const testing::TestParamInfo<bool>& c) {
    return std::string(c.param ? "NextPluggedBeforeTheFinish" : "NextPluggedAfterTheFinish");
});

TEST_F(Arrival, APhoneBackDuringARunThatBrokeOffIsTakenAsANewOneOnTheTickUnlessItLeft) {
    const std::string name = Plug("1-4");
    Start(1);
    const auto breakRun = [&] {
        Arrive(name);
        ASSERT_EQ(run.engine->GetMmiState(0), BR_CONNECTED);
        // Pulled and put back while the worker worked on it; the worker's step then fails.
        Leave(name);
        Arrive(name);
        run.Machine().OnWorkerError(0, "Err 305 - Error during set address");
        ASSERT_EQ(run.engine->GetMmiState(0), FREE);
        run.ports[0].Clear();
        Mark();
    };
    breakRun();
    arrival.Tick();
    EXPECT_EQ(run.engine->SlotHolding(PhoneName(name)), 0);
    EXPECT_EQ(run.engine->GetMmiState(0), BR_CONNECTED);
    EXPECT_THAT(Handed(0), Contains("BindUsbLink"));
    EXPECT_THAT(Lines(), Not(Contains("CALL|CKorvaneAppDlg::OnMemoryDeviceChange ( DBT_DEVICEARRIVAL )")));

    breakRun();
    ASSERT_TRUE(bus->Unplug(name));
    Leave(name);
    arrival.Tick();
    EXPECT_EQ(run.engine->SlotHolding(PhoneName(name)), -1);
    EXPECT_EQ(run.engine->GetMmiState(0), FREE);
    EXPECT_THAT(Texts(), Not(Contains("CKorvaneAppDlg::DetectDeviceAndIncrDeviceCount()")));
}

// The slot that gave up waiting for its phone cannot tell the phone at that port from a fresh one put
// there: every phone there is taken as new, at once when it is new to the slots, or once the slot that
// gave up has ended when that slot still holds the name. The operator's first act after a give-up, a
// fresh phone on that port, is thus flashed also while the old slot holds another phone.
enum class AtPort {
    Back,      // a phone plugged at the port
    Gone,      // the phone at the port unplugged
    Answer,    // the worker's answer to the give-up's STOP
    TakeOther, // a phone at another port, taken by the lowest free slot
    Tick,      // the window's timer
};

struct GivenUpPortCase {
    const char* name;
    bool leftBefore; // the phone left the bus for its loader before the slot gave up
    std::vector<AtPort> steps;
    int bound; // the slot that holds the phone at the port last, or -1
};

const GivenUpPortCase kGivenUpPorts[] = {
    {"AFreshPhoneWhileTheSlotHoldsAnother", true, {AtPort::Answer, AtPort::TakeOther, AtPort::Back}, 1},
    {"AFreshPhoneOnceTheSlotIsFree", true, {AtPort::Answer, AtPort::Back}, 0},
    {"ThePhoneBackWhileTheSlotEnds", true, {AtPort::Back, AtPort::Answer, AtPort::Tick}, 0},
    {"PulledAndPutBackWhileTheSlotEnds",
     false,
     {AtPort::Gone, AtPort::Back, AtPort::Answer, AtPort::Tick},
     0},
    {"BackAndGoneWhileTheSlotEnds", true, {AtPort::Back, AtPort::Gone, AtPort::Answer, AtPort::Tick}, -1},
};

class GivenUpPort : public testing::TestWithParam<GivenUpPortCase>, protected ArrivalRig {
protected:
    platform::ScopedTestClock clock{1000};
};

TEST_P(GivenUpPort, APhoneAtThePortOfOneGivenUpOnIsBoundAndStarted) {
    const GivenUpPortCase& c = GetParam();
    std::string name = Plug("1-1");
    Start(2);
    Arrive(name);
    run.engine->OnDeviceEvent(0, KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE);
    ASSERT_EQ(run.engine->GetMmiState(0), WAIT_PATH_LD);
    if (c.leftBefore) {
        ASSERT_TRUE(bus->Unplug(name));
        Leave(name);
    }
    clock->Advance(CSlotMachine::kDefaultReconnectMs);
    run.engine->Tick();
    ASSERT_EQ(run.engine->GetMmiState(0), SEQ_ABORT);
    for (int slot = 0; slot < 2; ++slot) {
        run.ports[slot].Clear();
    }
    for (AtPort step : c.steps) {
        switch (step) {
        case AtPort::Back:
            name = Plug("1-1");
            Arrive(name);
            break;
        case AtPort::Gone:
            ASSERT_TRUE(bus->Unplug(name));
            Leave(name);
            break;
        case AtPort::Answer:
            run.Machine().OnWorkerError(0, "Err 300 - Current process to be interrupted due to a STOP");
            ASSERT_EQ(run.engine->GetMmiState(0), FREE);
            run.ports[0].Clear();
            break;
        case AtPort::TakeOther:
            Arrive(Plug("1-2"));
            ASSERT_EQ(run.engine->GetMmiState(0), BR_CONNECTED);
            break;
        case AtPort::Tick:
            arrival.Tick();
            break;
        }
    }
    EXPECT_EQ(run.engine->SlotHolding(PhoneName(name)), c.bound);
    if (c.bound >= 0) {
        EXPECT_EQ(run.engine->GetMmiState(c.bound), BR_CONNECTED);
        EXPECT_THAT(Handed(c.bound), Contains("BindUsbLink"));
        EXPECT_THAT(run.ports[c.bound].posts,
                    ElementsAre(KORVANEAPP_MMITOTHREAD_START, KORVANEAPP_MMITOTHREAD_EXEC_BR_CMD));
    }
}

INSTANTIATE_TEST_SUITE_P(Arrival, GivenUpPort, testing::ValuesIn(kGivenUpPorts),
                         [](const testing::TestParamInfo<GivenUpPortCase>& c) {
                             return std::string(c.param.name);
                         });

// A new phone that waits for a slot whose worker ends its last step is not taken once STOP ended the
// run: the log, which said it waits, says so.
TEST_F(Arrival, ANewPhoneWaitingForASlotWhenStopEndsTheRunIsToldNotTaken) {
    const std::string a = Plug("1-1"), b = Plug("1-2");
    Start(1);
    Arrive(a);
    run.Machine().SetMmiState(0, FREE);
    run.engine->SetInstance(0, PhoneName(kNoInstance));
    run.ports[0].idle = false;
    Arrive(b);
    ASSERT_THAT(Texts(), Contains("  Device waits for a slot whose thread ends its last step"));
    run.engine->OnButtonStart(); // STOP
    ASSERT_FALSE(run.engine->IsRunning());
    Mark();
    run.ports[0].idle = true;
    arrival.Tick();
    EXPECT_THAT(Texts(), ElementsAre("  Device " + Upper(b) +
                                     " that waited for a slot was not taken: STOP ended the run"));
    Mark();
    arrival.Tick();
    EXPECT_THAT(Texts(), IsEmpty()) << "told once";
    // The next run starts without it.
    Start(1);
    arrival.Tick();
    EXPECT_EQ(run.engine->SlotHolding(PhoneName(b)), -1);
}

// What comes while START's press is in flight goes to the run it starts, in the order it came: the
// phones plugged meanwhile take the slots in that order, one unplugged again meanwhile none, and a phone
// plugged once the run is on comes after them, even before the window's timer gave them. A press that
// starts no run names in the main log each phone plugged meanwhile that is still there.
TEST(ArrivalDuringPress, GoesToTheRunItStartsInTheOrderItCame) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the press starts no run" : "the press starts the run");
        ArrivalRig r;
        const std::string a = r.Plug("1-1"), b = r.Plug("1-2"), c = r.Plug("1-3"), d = r.Plug("1-4");
        runfakes::SteppedHold stepped;
        r.run.holdRunner = stepped.Runner();
        r.run.view.SetText(mainctl::DeviceCount, "3");
        if (refused) {
            r.run.panel.main.md5Result = 1; // the MD5 check after the hold refuses it
        }
        r.run.engine->OnButtonStart();
        ASSERT_TRUE(r.run.engine->PressInFlight());
        r.Mark();
        r.Arrive(b);
        r.Arrive(c);
        r.Arrive(a);
        if (refused) {
            r.Arrive(b); // told twice by the system: still one phone to plug again
        }
        r.bus->Unplug(c);
        r.Leave(c);
        r.arrival.Tick();
        EXPECT_THAT(r.Lines(), IsEmpty()) << "nothing is said while START works";
        stepped.Next();
        stepped.Next();
        ASSERT_TRUE(r.run.EndOfPress());
        ASSERT_EQ(r.run.engine->IsRunning(), !refused);
        if (refused) {
            r.Mark();
            r.arrival.Tick();
            EXPECT_THAT(
                r.Texts(),
                ElementsAre("  Device " + b + " plugged during START was not taken: START started no run",
                            "  Device " + a + " plugged during START was not taken: START started no run"));
            r.Mark();
            r.arrival.Tick();
            EXPECT_THAT(r.Texts(), IsEmpty()) << "told once";
            EXPECT_EQ(r.run.engine->BoundCount(), 0);
            continue;
        }
        r.Arrive(d);
        EXPECT_EQ(r.run.engine->SlotHolding(PhoneName(b)), 0);
        EXPECT_EQ(r.run.engine->SlotHolding(PhoneName(a)), 1);
        EXPECT_EQ(r.run.engine->SlotHolding(PhoneName(d)), 2);
        EXPECT_EQ(r.run.engine->SlotHolding(PhoneName(c)), -1);
        r.arrival.Tick();
        EXPECT_EQ(r.run.engine->BoundCount(), 3);
    }
}

TEST_F(Arrival, OtherEventsWriteTheirOwnLines) {
    Start(1);
    struct Case {
        uint32_t event;
        std::vector<std::string> lines;
    } cases[] = {
        {DBT_DEVICEQUERYREMOVE,
         {"CALL|CKorvaneAppDlg::OnMemoryDeviceChange ( DBT_DEVICEQUERYREMOVE )",
          "END CALL|CKorvaneAppDlg::OnMemoryDeviceChange, Result=0"}},
        {DBT_DEVICEQUERYREMOVEFAILED,
         {"CALL|CKorvaneAppDlg::OnMemoryDeviceChange ( DBT_DEVICEQUERYREMOVEFAILED )",
          "END CALL|CKorvaneAppDlg::OnMemoryDeviceChange, Result=0"}},
        {DBT_DEVICEREMOVEPENDING,
         {"CALL|CKorvaneAppDlg::OnMemoryDeviceChange ( DBT_DEVICEREMOVEPENDING )",
          "END CALL|CKorvaneAppDlg::OnMemoryDeviceChange, Result=0"}},
        {DBT_DEVICETYPESPECIFIC,
         {"CALL|CKorvaneAppDlg::OnMemoryDeviceChange ( DBT_DEVICETYPESPECIFIC )",
          "END CALL|CKorvaneAppDlg::OnMemoryDeviceChange, Result=0"}},
        {DBT_DEVNODES_CHANGED, {}},
        {0x18,
         {"INFO|CKorvaneAppDlg::OnMemoryDeviceChange ( 24 )",
          "END CALL|CKorvaneAppDlg::OnMemoryDeviceChange, Result=0"}},
    };
    for (const Case& c : cases) {
        Mark();
        EXPECT_EQ(arrival.OnMemoryDeviceChange(c.event, nullptr), 0);
        EXPECT_EQ(Lines(), c.lines) << c.event;
    }
    // A broadcast of another kind during a USB run: the opening and closing lines only.
    Mark();
    const DeviceBroadcast volume{2, "E:"};
    arrival.OnMemoryDeviceChange(DBT_DEVICEARRIVAL, &volume);
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{"CALL|CKorvaneAppDlg::OnMemoryDeviceChange ( DBT_DEVICEARRIVAL )",
                                        "END CALL|CKorvaneAppDlg::OnMemoryDeviceChange, Result=0"}));
}

TEST_F(Arrival, OnASerialLinkEveryChangeRefreshesTheComListsAlsoOutsideARun) {
    platform::serial::AddSerialPort(3, "/dev/ttyTEST3");
    serial.OnRadioRs232c();
    ASSERT_EQ(run.view.EntryCount(mainctl::ComPort1), 1);
    platform::serial::AddSerialPort(5, "/dev/ttyTEST5");
    const std::string name = Plug("1-6");
    arrival.OnUsbEvent({platform::usb::UsbEvent::Kind::Arrival, Info(name)});
    EXPECT_EQ(run.view.EntryCount(mainctl::ComPort1), 2);
    platform::serial::RemoveSerialPort(3);
    arrival.OnPortEvent({platform::serial::SerialPortEvent::Kind::Removal, {3, "COM3", "/dev/ttyTEST3", ""}});
    EXPECT_EQ(run.view.EntryCount(mainctl::ComPort1), 1);
    EXPECT_EQ(run.engine->BoundCount(), 0);
    platform::serial::RemoveSerialPort(5);
}

TEST_F(Arrival, PortBroadcastsOfAUsbRunGoToTheBackdoorArrivalsOnlyWhileItsBoxIsChecked) {
    platform::serial::AddSerialPort(7, "/dev/null-modem7", "\\Device\\usbmdm7");
    Start(1);
    const platform::serial::SerialPortEvent come{platform::serial::SerialPortEvent::Kind::Arrival,
                                                 {7, "COM7", "/dev/null-modem7", "\\Device\\usbmdm7"}};
    arrival.OnPortEvent(come);
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{"CALL|CKorvaneAppDlg::OnMemoryDeviceChange ( DBT_DEVICEARRIVAL )",
                                        "END CALL|CKorvaneAppDlg::OnMemoryDeviceChange, Result=0"}));

    backdoor.OnSwBackdoorClicked(true);
    Mark();
    arrival.OnPortEvent(come); // the device does not open as a serial port: the port stays known
    EXPECT_THAT(Texts(), Contains("CKorvaneAppDlg::usbsearch (COM7)"));
    EXPECT_EQ(backdoor.ModemPort(), 7);

    backdoor.OnSwBackdoorClicked(false);
    arrival.OnPortEvent({platform::serial::SerialPortEvent::Kind::Removal, come.port});
    EXPECT_EQ(backdoor.ModemPort(), 0);
    platform::serial::RemoveSerialPort(7);
}

} // namespace
