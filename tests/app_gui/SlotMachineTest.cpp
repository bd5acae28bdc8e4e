// The slots' state machine without a window or threads: transitions by event, state, link and RAM case;
// STOP in every state; the roads of a download on a fake worker; the re-enumeration bound on the test
// clock.

#include "run/SlotMachine.h"
#include "app_sequencer/source/SequencerMessages.h"
#include "core/MainView.h"
#include "platform/clock/Clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

namespace {

constexpr uint32_t kNone = 0;
constexpr uint32_t kNoLamp = 0xFFFFFFFFu;

struct Line {
    int slot;
    std::string text;
    int level;
    bool operator==(const Line&) const = default;
};

// What the machine did, and what it is told of the world.
class FakeEffects : public ISlotEffects {
public:
    std::vector<std::pair<int, uint32_t>> posts;
    std::array<uint32_t, 8> lamps{};
    std::vector<uint32_t> lampHistory; // slot 0
    std::array<int, 8> bars{};
    std::vector<Line> lines;
    std::vector<std::string> log;
    std::vector<int> starts, releases, allIdle, holdings;
    std::vector<std::pair<int, int>> aborts;
    std::vector<int> abortDialogs;
    int portChecks = 0;
    bool portPresent = true;
    std::string refusal; // what the bus says of a device it will not open
    std::vector<std::string> refusalAsked;
    bool ramCase = false;
    bool stopPoint = false;
    std::array<bool, 8> idle{true, true, true, true, true, true, true, true};
    CSlotMachine* machine = nullptr;

    void Post(int slot, uint32_t message) override { posts.emplace_back(slot, message); }
    void SetLamp(int slot, uint32_t colour) override {
        lamps[static_cast<std::size_t>(slot)] = colour;
        if (slot == 0) {
            lampHistory.push_back(colour);
        }
    }
    void SetBar(int slot, int position) override { bars[static_cast<std::size_t>(slot)] = position; }
    void AddLine(int slot, const std::string& text, int level) override {
        lines.push_back({slot, text, level});
    }
    void Trace(const std::string& tag, const std::string& text) override { log.push_back(tag + "|" + text); }
    void TraceInfo(const std::string& text) override { log.push_back("INFO|" + text); }
    bool StartSequencer(int slot) override {
        starts.push_back(slot);
        return true;
    }
    void ReleaseMemory(int slot) override { releases.push_back(slot); }
    void SetAbort(int slot, int flag) override { aborts.emplace_back(slot, flag); }
    void AbortDialog(int slot) override { abortDialogs.push_back(slot); }
    bool ComPortPresent(int) override {
        ++portChecks;
        return portPresent;
    }
    std::string UsbOpenRefusal(const std::string& name) override {
        refusalAsked.push_back(name);
        return refusal;
    }
    int PortNumber(int) override { return 3; }
    bool RamCase(int) override { return ramCase; }
    bool StopPointSet() override { return stopPoint; }
    bool WorkerIdle(int slot) override { return idle[static_cast<std::size_t>(slot)]; }
    void OnAllIdle(int slot) override { allIdle.push_back(slot); }
    void HoldingChanged(int slot) override { holdings.push_back(slot); }

    void Clear() {
        posts.clear();
        lampHistory.clear();
        lines.clear();
        log.clear();
        starts.clear();
        releases.clear();
        allIdle.clear();
        holdings.clear();
        aborts.clear();
        abortDialogs.clear();
        lamps.fill(0);
    }
    std::vector<std::string> Texts(int slot) const {
        std::vector<std::string> out;
        for (const Line& l : lines) {
            if (l.slot == slot) {
                out.push_back(l.text);
            }
        }
        return out;
    }
    std::vector<uint32_t> Posted(int slot) const {
        std::vector<uint32_t> out;
        for (const auto& [s, m] : posts) {
            if (s == slot) {
                out.push_back(m);
            }
        }
        return out;
    }
    bool Logged(const std::string& entry) const {
        for (const std::string& l : log) {
            if (l == entry) {
                return true;
            }
        }
        return false;
    }
};

class SlotMachineTest : public testing::Test {
protected:
    void SetUp() override { fx.machine = &machine; }
    void Use(bool uart, bool backdoorExec = false, int maxDevices = 1) {
        machine.BeginRun({uart, maxDevices, backdoorExec});
    }
    // The slot put into a state directly (FINISH runs its end of run), the record cleared.
    void Put(int slot, MmiState state) {
        machine.SetMmiState(slot, state);
        fx.Clear();
    }
    void Event(int slot, int event) { machine.OnSequencerEvent(slot, event); }

    platform::ScopedTestClock clock{1000};
    FakeEffects fx;
    CSlotMachine machine{fx};
};

// ---- Transitions

struct TransitionCase {
    const char* name;
    MmiState state;
    int event;
    bool uart;
    bool ram;
    uint32_t post;  // posted to the slot's worker, or kNone
    MmiState after; // the slot's state afterwards
    uint32_t lamp;  // the last lamp colour, or kNoLamp for none
};

constexpr int A = MMI_EVENT_DEVICE_ARRIVAL;
constexpr int R = MMI_EVENT_DEVICE_REMOVAL;

const TransitionCase kTransitions[] = {
    {"ArrivalFree", FREE, A, false, false, KORVANEAPP_MMITOTHREAD_EXEC_BR_CMD, BR_CONNECTED, kLampYellow},
    {"ArrivalWaitPathBr", WAIT_PATH_BR, A, false, false, KORVANEAPP_MMITOTHREAD_EXEC_BR_CMD, BR_CONNECTED,
     kLampYellow},
    {"ArrivalWaitPathLd", WAIT_PATH_LD, A, false, false, KORVANEAPP_MMITOTHREAD_EXEC_LD_CMD, LD_CONNECTED,
     kNoLamp},
    {"ArrivalWaitMainLoader", WAIT_PATH_DWL_MAIN_LOADER, A, false, false,
     KORVANEAPP_MMITOTHREAD_DWL_MAIN_LOADER, LD_DWL_MAIN_LOADER, kNoLamp},
    {"ArrivalWaitSgbr", WAIT_PATH_SGBR, A, false, false, KORVANEAPP_MMITOTHREAD_GET_SIGNATURE, BR_SIGNATURE,
     kNoLamp},
    {"ArrivalWaitSgld", WAIT_PATH_SGLD, A, false, false, KORVANEAPP_MMITOTHREAD_WRITE_SIGNATURE, LD_SIGNATURE,
     kNoLamp},
    {"ArrivalActive", BR_CONNECTED, A, false, false, kNone, BR_CONNECTED, kNoLamp},
    {"ArrivalFinish", FINISH, A, false, false, kNone, FINISH, kNoLamp},
    {"ArrivalBackdoor", WAIT_STOP_AFTER_BACKDOOR, A, false, false, kNone, WAIT_STOP_AFTER_BACKDOOR, kNoLamp},
    {"RemovalActive", LD_CONNECTED, R, false, false, kNone, LD_CONNECTED, kNoLamp},
    {"RemovalWaiting", WAIT_PATH_LD, R, false, false, kNone, WAIT_PATH_LD, kNoLamp},
    {"RemovalBackdoor", WAIT_STOP_AFTER_BACKDOOR, R, false, false, kNone, WAIT_STOP_AFTER_BACKDOOR, kNoLamp},
    {"RemovalFinish", FINISH, R, false, false, kNone, FREE, kLampBlue},
    {"RemovalFree", FREE, R, false, false, kNone, FREE, kLampAzure},
    {"RemovalStarted", STARTED, R, false, false, kNone, FREE, kLampAzure},
    {"RemovalWaitPathBr", WAIT_PATH_BR, R, false, false, kNone, FREE, kLampAzure},
    {"RemovalError", SEQ_ERROR, R, false, false, kNone, FREE, kLampAzure},
    {"RemovalAbortWaitsForTheWorker", SEQ_ABORT, R, false, false, kNone, SEQ_ABORT, kLampRed},
    {"InitDoneSerial", STARTED, KORVANEAPP_THREADTOMMI_INIT_DONE, true, false,
     KORVANEAPP_MMITOTHREAD_EXEC_BR_CMD, BR_CONNECTED, kLampYellow},
    {"InitDoneUsb", STARTED, KORVANEAPP_THREADTOMMI_INIT_DONE, false, false, kNone, STARTED, kNoLamp},
    {"MainLoaderDoneSerial", BR_CONNECTED, KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE, true, false,
     KORVANEAPP_MMITOTHREAD_EXEC_LD_CMD, LD_CONNECTED, kNoLamp},
    {"MainLoaderDoneUsb", BR_CONNECTED, KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE, false, false, kNone,
     WAIT_PATH_LD, kNoLamp},
    {"MainLoaderDoneAfterTwoStep", LD_DWL_MAIN_LOADER, KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE, false,
     false, kNone, WAIT_PATH_LD, kNoLamp},
    {"MainLoaderDoneElsewhere", LD_CONNECTED, KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE, false, false,
     kNone, LD_CONNECTED, kNoLamp},
    {"LoaderOfMainLoaderSerial", BR_CONNECTED, KORVANEAPP_THREADTOMMI_DWL_LOADER_OF_MAIN_LOADER_DONE, true,
     false, KORVANEAPP_MMITOTHREAD_DWL_MAIN_LOADER, LD_DWL_MAIN_LOADER, kNoLamp},
    {"LoaderOfMainLoaderUsb", LD_CONNECTED, KORVANEAPP_THREADTOMMI_DWL_LOADER_OF_MAIN_LOADER_DONE, false,
     false, kNone, WAIT_PATH_DWL_MAIN_LOADER, kNoLamp},
    {"SignatureAtBootRomRam", BR_CONNECTED, KORVANEAPP_THREADTOMMI_SIGNATURE_REQUESTED, false, true,
     KORVANEAPP_MMITOTHREAD_GET_SIGNATURE, BR_SIGNATURE, kNoLamp},
    {"SignatureAtBootRomFlash", BR_CONNECTED, KORVANEAPP_THREADTOMMI_SIGNATURE_REQUESTED, false, false, kNone,
     BR_CONNECTED, kNoLamp},
    {"SignatureAtLoaderSerial", LD_CONNECTED, KORVANEAPP_THREADTOMMI_SIGNATURE_REQUESTED, true, false,
     KORVANEAPP_MMITOTHREAD_GET_SIGNATURE, BR_SIGNATURE, kNoLamp},
    {"SignatureAtLoaderUsb", LD_CONNECTED, KORVANEAPP_THREADTOMMI_SIGNATURE_REQUESTED, false, false, kNone,
     WAIT_PATH_SGBR, kNoLamp},
    {"SignatureReceivedSerial", BR_SIGNATURE, KORVANEAPP_THREADTOMMI_SIGNATURE_RECEIVED, true, false,
     KORVANEAPP_MMITOTHREAD_WRITE_SIGNATURE, LD_SIGNATURE, kNoLamp},
    {"SignatureReceivedUsbRam", BR_SIGNATURE, KORVANEAPP_THREADTOMMI_SIGNATURE_RECEIVED, false, true,
     KORVANEAPP_MMITOTHREAD_WRITE_SIGNATURE, LD_SIGNATURE, kNoLamp},
    {"SignatureReceivedUsbFlash", BR_SIGNATURE, KORVANEAPP_THREADTOMMI_SIGNATURE_RECEIVED, false, false,
     kNone, WAIT_PATH_SGLD, kNoLamp},
    {"FinishFromBootRom", BR_CONNECTED, KORVANEAPP_THREADTOMMI_FINISH, false, false, kNone, FINISH, kNoLamp},
    {"FinishFromLoader", LD_CONNECTED, KORVANEAPP_THREADTOMMI_FINISH, false, false, kNone, FINISH, kNoLamp},
    {"FinishFromSignature", LD_SIGNATURE, KORVANEAPP_THREADTOMMI_FINISH, false, false, kNone, FINISH,
     kNoLamp},
    {"FinishWhileWaiting", WAIT_PATH_LD, KORVANEAPP_THREADTOMMI_FINISH, false, false, kNone, WAIT_PATH_LD,
     kNoLamp},
    {"PhaseWhileStoppingAsksAgain", SEQ_ABORT, KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE, false, false,
     KORVANEAPP_MMITOTHREAD_STOP, SEQ_ABORT, kNoLamp},
    {"FinishWhileStoppingAsksAgain", SEQ_ABORT, KORVANEAPP_THREADTOMMI_FINISH, true, false,
     KORVANEAPP_MMITOTHREAD_STOP, SEQ_ABORT, kNoLamp},
};

class Transitions : public SlotMachineTest, public testing::WithParamInterface<TransitionCase> {};

TEST_P(Transitions, PostStateAndLamp) {
    const TransitionCase& c = GetParam();
    Use(c.uart);
    fx.ramCase = c.ram;
    Put(0, c.state);
    Event(0, c.event);
    EXPECT_EQ(fx.Posted(0), c.post == kNone ? std::vector<uint32_t>{} : std::vector<uint32_t>{c.post});
    EXPECT_EQ(machine.GetMmiState(0), c.after);
    if (c.lamp == kNoLamp) {
        EXPECT_THAT(fx.lampHistory, IsEmpty());
    } else {
        ASSERT_THAT(fx.lampHistory, Not(IsEmpty()));
        EXPECT_EQ(fx.lampHistory.back(), c.lamp);
    }
}

INSTANTIATE_TEST_SUITE_P(SlotMachine, Transitions, testing::ValuesIn(kTransitions),
                         [](const testing::TestParamInfo<TransitionCase>& c) {
                             return std::string(c.param.name);
                         });

TEST_F(SlotMachineTest, AnArrivalInFreeStartsTheSlotFirst) {
    Use(false);
    Event(0, A);
    EXPECT_THAT(fx.starts, ElementsAre(0));
    EXPECT_TRUE(fx.Logged("MMI FSM STATE|STARTED,SequencerId:0\n"));
    EXPECT_TRUE(fx.Logged("MMI FSM STATE|BR_CONNECTED,SequencerId:0\n"));
}

TEST_F(SlotMachineTest, StatesWithoutANameLogTheUnknownLine) {
    Put(0, WAIT_PATH_LD);
    machine.SetMmiState(0, WAIT_PATH_DWL_MAIN_LOADER);
    machine.SetMmiState(0, static_cast<MmiState>(42));
    EXPECT_THAT(fx.log, ElementsAre("INFO|Unknown state treated!!!\n", "INFO|Unknown state treated!!!\n"));
    EXPECT_EQ(static_cast<int>(machine.GetMmiState(0)), 42);
}

TEST_F(SlotMachineTest, TheStopPointKeepsAnUnpluggedSlot) {
    fx.stopPoint = true;
    for (MmiState state : {FREE, STARTED, WAIT_PATH_BR, SEQ_ERROR, SEQ_ABORT}) {
        Put(0, state);
        Event(0, R);
        EXPECT_EQ(machine.GetMmiState(0), state);
        EXPECT_THAT(fx.lampHistory, IsEmpty());
    }
}

// ---- STOP in every state

struct StopCase {
    MmiState state;
    bool uart;
    bool posts;  // STOP posted
    bool aborts; // set-abort called with 1
    MmiState after;
    const char* line; // the slot page's line, or nullptr
};

constexpr bool kUsb = false;
constexpr bool kSerial = true;
constexpr const char* kIdleStop = "STOP on a idle thread; thread ready for next run";
constexpr const char* kUsbStop = "STOP detected, device(s) should be disconnected before new run";
constexpr const char* kSerialStop = "STOP detected, waiting for current task to end";

// Idle slots are freed; a slot waiting for its phone gets STOP posted; any other is aborted.
const StopCase kStopCases[] = {
    {FREE, kUsb, false, false, FREE, kIdleStop},
    {STARTED, kUsb, false, true, SEQ_ABORT, kUsbStop},
    {WAIT_INIT_DONE, kUsb, false, true, SEQ_ABORT, kUsbStop},
    {WAIT_PATH_BR, kUsb, true, false, SEQ_ABORT, nullptr},
    {BR_CONNECTED, kUsb, false, true, SEQ_ABORT, kUsbStop},
    {WAIT_PATH_LD, kUsb, true, false, SEQ_ABORT, nullptr},
    {LD_CONNECTED, kUsb, false, true, SEQ_ABORT, kUsbStop},
    {LD_DWL_MAIN_LOADER, kUsb, false, true, SEQ_ABORT, kUsbStop},
    {WAIT_PATH_DWL_MAIN_LOADER, kUsb, true, false, SEQ_ABORT, nullptr},
    {WAIT_PATH_SGBR, kUsb, true, false, SEQ_ABORT, nullptr},
    {BR_SIGNATURE, kUsb, false, true, SEQ_ABORT, kUsbStop},
    {WAIT_PATH_SGLD, kUsb, true, false, SEQ_ABORT, nullptr},
    {LD_SIGNATURE, kUsb, false, true, SEQ_ABORT, kUsbStop},
    {FINISH, kUsb, false, false, FREE, kIdleStop},
    {SEQ_ERROR, kUsb, false, true, SEQ_ABORT, kUsbStop},
    {SEQ_ABORT, kUsb, false, true, SEQ_ABORT, kUsbStop},
    {WAIT_STOP_AFTER_BACKDOOR, kUsb, true, false, SEQ_ABORT, nullptr},
    {FREE, kSerial, false, false, FREE, kIdleStop},
    {STARTED, kSerial, false, true, SEQ_ABORT, kSerialStop},
    {WAIT_INIT_DONE, kSerial, false, true, SEQ_ABORT, kSerialStop},
    {WAIT_PATH_BR, kSerial, true, false, SEQ_ABORT, nullptr},
    {BR_CONNECTED, kSerial, false, true, SEQ_ABORT, kSerialStop},
    {WAIT_PATH_LD, kSerial, true, false, SEQ_ABORT, nullptr},
    {LD_CONNECTED, kSerial, false, true, SEQ_ABORT, kSerialStop},
    {LD_DWL_MAIN_LOADER, kSerial, false, true, SEQ_ABORT, kSerialStop},
    {WAIT_PATH_DWL_MAIN_LOADER, kSerial, true, false, SEQ_ABORT, nullptr},
    {WAIT_PATH_SGBR, kSerial, true, false, SEQ_ABORT, nullptr},
    {BR_SIGNATURE, kSerial, false, true, SEQ_ABORT, kSerialStop},
    {WAIT_PATH_SGLD, kSerial, true, false, SEQ_ABORT, nullptr},
    {LD_SIGNATURE, kSerial, false, true, SEQ_ABORT, kSerialStop},
    {FINISH, kSerial, false, false, FREE, kIdleStop},
    {SEQ_ERROR, kSerial, false, true, SEQ_ABORT, kSerialStop},
    {SEQ_ABORT, kSerial, false, true, SEQ_ABORT, kSerialStop},
    {WAIT_STOP_AFTER_BACKDOOR, kSerial, true, false, SEQ_ABORT, nullptr},
};

class Stops : public SlotMachineTest, public testing::WithParamInterface<StopCase> {};

TEST_P(Stops, EachStateAsItAllows) {
    const StopCase& c = GetParam();
    Use(c.uart);
    Put(0, c.state);
    machine.StopSequencer(0);
    EXPECT_EQ(machine.GetMmiState(0), c.after);
    EXPECT_EQ(fx.Posted(0),
              c.posts ? std::vector<uint32_t>{KORVANEAPP_MMITOTHREAD_STOP} : std::vector<uint32_t>{});
    using Aborts = std::vector<std::pair<int, int>>;
    const Aborts expected = c.aborts ? Aborts{{0, 1}} : Aborts{};
    EXPECT_EQ(fx.aborts, expected);
    // Only the worker closes its link: serial STOP breaks the transfer off, nothing more.
    EXPECT_EQ(fx.abortDialogs, c.aborts && c.uart ? std::vector<int>{0} : std::vector<int>{});
    if (c.line != nullptr) {
        EXPECT_THAT(fx.Texts(0), Contains(c.line));
    }
    EXPECT_EQ(fx.log.front(), "CALL|CKorvaneAppDlg::StopSequencer (threadID=0)\n");
    EXPECT_EQ(fx.log.back(), "END CALL|CKorvaneAppDlg::StopSequencer (threadID=0)\n");
}

INSTANTIATE_TEST_SUITE_P(SlotMachine, Stops, testing::ValuesIn(kStopCases),
                         [](const testing::TestParamInfo<StopCase>& c) {
                             return std::string(c.param.uart ? "Serial" : "Usb") + "State" +
                                    std::to_string(static_cast<int>(c.param.state));
                         });

TEST_F(SlotMachineTest, AStartedSerialSlotStoppedEndsOnItsWorkersAnswer) {
    Use(true);
    machine.SetMmiState(0, STARTED);
    machine.StopSequencer(0);
    EXPECT_EQ(machine.GetMmiState(0), SEQ_ABORT);
    EXPECT_THAT(fx.Texts(0), ElementsAre("STOP detected, waiting for current task to end"));
    EXPECT_THAT(fx.Posted(0), IsEmpty());
    // Its START ends with INIT_DONE: the worker gets STOP in place of the boot-ROM command, and answers
    // with its error, having closed its link itself.
    Event(0, KORVANEAPP_THREADTOMMI_INIT_DONE);
    EXPECT_THAT(fx.Posted(0), ElementsAre(KORVANEAPP_MMITOTHREAD_STOP));
    EXPECT_EQ(machine.GetMmiState(0), SEQ_ABORT);
    machine.OnWorkerError(0, "Err 300 - Current process to be interrupted due to a STOP");
    EXPECT_EQ(machine.GetMmiState(0), FREE);
    EXPECT_THAT(fx.Texts(0), Contains("Slot freed for new download (after ABORT)"));
    EXPECT_THAT(fx.Texts(0), Not(Contains("Err 300 - Current process to be interrupted due to a STOP")));
}

TEST_F(SlotMachineTest, StopOfAFinishedSlotFreesItForTheNextRun) {
    Use(false);
    Put(0, FINISH);
    machine.SetInstance(
        0, PhoneName("\\\\?\\USB#VID_1111&PID_2222#LOC&1-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"));
    machine.StopSequencer(0);
    EXPECT_EQ(machine.GetMmiState(0), FREE);
    EXPECT_EQ(machine.GetInstance(0).Text(), kNoInstance);
    EXPECT_THAT(fx.Texts(0), ElementsAre("Slot freed for new download",
                                         "STOP on a idle thread; thread ready for next run"));
    EXPECT_EQ(fx.lamps[0], kLampBlue);
    EXPECT_THAT(fx.allIdle, ElementsAre(0));
}

// ---- Roads on a fake worker

TEST_F(SlotMachineTest, UsbRoadWaitsForTheBoardResetAndFreesOnUnplug) {
    Use(false);
    Event(0, A);
    EXPECT_EQ(fx.lamps[0], kLampYellow);
    Event(0, KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE);
    EXPECT_EQ(machine.GetMmiState(0), WAIT_PATH_LD);
    Event(0, R); // the phone re-enumerates
    Event(0, A);
    Event(0, KORVANEAPP_THREADTOMMI_FINISH);
    EXPECT_EQ(machine.GetMmiState(0), FINISH);
    EXPECT_EQ(fx.lamps[0], kLampYellow);
    EXPECT_THAT(fx.Texts(0), ElementsAre("Waiting for board reset"));
    EXPECT_THAT(fx.allIdle, ElementsAre(0)); // the run's one slot is idle (the window decides)
    Event(0, R);
    EXPECT_THAT(fx.Texts(0), ElementsAre("Waiting for board reset", "Slot freed for new download"));
    EXPECT_EQ(fx.lamps[0], kLampBlue);
    EXPECT_EQ(machine.GetMmiState(0), FREE);
    EXPECT_THAT(fx.Posted(0),
                ElementsAre(KORVANEAPP_MMITOTHREAD_EXEC_BR_CMD, KORVANEAPP_MMITOTHREAD_EXEC_LD_CMD));
    EXPECT_THAT(fx.releases, ElementsAre(0));
    EXPECT_TRUE(fx.Logged("CALL|CKorvaneAppDlg::FreeThread (threadID=0; terminationState=1)\n"));
    EXPECT_TRUE(fx.Logged("END CALL|CKorvaneAppDlg::FreeThread (threadId=0; terminationState=1)\n"));
}

TEST_F(SlotMachineTest, TwoStepAndSignatureRoadsPostInOrder) {
    Use(false);
    Event(0, A);
    for (int e : {static_cast<int>(KORVANEAPP_THREADTOMMI_DWL_LOADER_OF_MAIN_LOADER_DONE), A,
                  static_cast<int>(KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE), A,
                  static_cast<int>(KORVANEAPP_THREADTOMMI_SIGNATURE_REQUESTED), A,
                  static_cast<int>(KORVANEAPP_THREADTOMMI_SIGNATURE_RECEIVED), A,
                  static_cast<int>(KORVANEAPP_THREADTOMMI_FINISH)}) {
        Event(0, e);
    }
    EXPECT_EQ(machine.GetMmiState(0), FINISH);
    EXPECT_THAT(fx.Posted(0),
                ElementsAre(KORVANEAPP_MMITOTHREAD_EXEC_BR_CMD, KORVANEAPP_MMITOTHREAD_DWL_MAIN_LOADER,
                            KORVANEAPP_MMITOTHREAD_EXEC_LD_CMD, KORVANEAPP_MMITOTHREAD_GET_SIGNATURE,
                            KORVANEAPP_MMITOTHREAD_WRITE_SIGNATURE));
}

TEST_F(SlotMachineTest, RamSignaturePostsWithoutWaitingForThePhone) {
    Use(false);
    fx.ramCase = true;
    Event(0, A);
    Event(0, KORVANEAPP_THREADTOMMI_SIGNATURE_REQUESTED);
    Event(0, KORVANEAPP_THREADTOMMI_SIGNATURE_RECEIVED);
    Event(0, KORVANEAPP_THREADTOMMI_FINISH);
    EXPECT_EQ(machine.GetMmiState(0), FINISH);
    EXPECT_THAT(fx.Posted(0),
                ElementsAre(KORVANEAPP_MMITOTHREAD_EXEC_BR_CMD, KORVANEAPP_MMITOTHREAD_GET_SIGNATURE,
                            KORVANEAPP_MMITOTHREAD_WRITE_SIGNATURE));
}

TEST_F(SlotMachineTest, SerialRoadIsFreedAtItsEnd) {
    Use(true);
    machine.SetMmiState(0, STARTED);
    Event(0, KORVANEAPP_THREADTOMMI_INIT_DONE);
    Event(0, KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE);
    Event(0, KORVANEAPP_THREADTOMMI_FINISH);
    EXPECT_EQ(machine.GetMmiState(0), FREE);
    EXPECT_THAT(fx.Posted(0),
                ElementsAre(KORVANEAPP_MMITOTHREAD_EXEC_BR_CMD, KORVANEAPP_MMITOTHREAD_EXEC_LD_CMD));
    EXPECT_THAT(fx.Texts(0), ElementsAre("After UART download, thread waiting for STOP/START to restart",
                                         "Slot freed for new download"));
    EXPECT_EQ(fx.lamps[0], kLampBlue);
    EXPECT_THAT(fx.abortDialogs, IsEmpty()); // the worker closes its own link
}

TEST_F(SlotMachineTest, BackdoorEndWaitsForStopOnly) {
    Use(false, true);
    Event(0, A);
    Event(0, KORVANEAPP_THREADTOMMI_FINISH);
    EXPECT_EQ(machine.GetMmiState(0), WAIT_STOP_AFTER_BACKDOOR);
    EXPECT_TRUE(fx.Logged("INFO|Unknown state treated!!!\n"));
    EXPECT_THAT(fx.Texts(0),
                Contains("After exec with SW backdoor, thread waiting for STOP/START to restart"));
    Event(0, R);
    Event(0, A);
    EXPECT_EQ(machine.GetMmiState(0), WAIT_STOP_AFTER_BACKDOOR);
    machine.StopSequencer(0);
    EXPECT_EQ(fx.Posted(0).back(), KORVANEAPP_MMITOTHREAD_STOP);
    machine.OnWorkerError(0, "Err 300 - Current process to be interrupted due to a STOP");
    EXPECT_EQ(machine.GetMmiState(0), FREE);
    EXPECT_EQ(fx.Texts(0).back(), "Slot freed for new download (after ABORT)");
}

TEST_F(SlotMachineTest, AnErrorWhileStoppingIsNotShownAndEndsAsAnAbort) {
    Use(false);
    Put(0, WAIT_PATH_LD);
    machine.StopSequencer(0);
    fx.Clear();
    machine.OnWorkerError(0, "Err 300 - Current process to be interrupted due to a STOP");
    EXPECT_THAT(fx.Texts(0), ElementsAre("Slot freed for new download (after ABORT)"));
    EXPECT_TRUE(fx.Logged("INFO|ABORT message received from sequencer\n"));
    EXPECT_EQ(fx.lamps[0], kLampAzure);
    EXPECT_EQ(machine.GetMmiState(0), FREE);
}

TEST_F(SlotMachineTest, AWorkerErrorIsShownThenTheSlotIsFreed) {
    Use(false);
    Put(0, LD_CONNECTED);
    machine.OnWorkerError(0, "Err 305 - Error during USB communication");
    EXPECT_EQ(fx.lines.front(), (Line{0, "Err 305 - Error during USB communication", 2}));
    EXPECT_THAT(fx.lampHistory, ElementsAre(kLampRed, kLampAzure));
    EXPECT_THAT(fx.Texts(0), ElementsAre("Err 305 - Error during USB communication",
                                         "Slot freed for new download", "Waiting for board reset"));
    EXPECT_TRUE(fx.Logged("INFO|ERROR message received from sequencer\n"));
    EXPECT_EQ(machine.GetMmiState(0), FREE);
    EXPECT_EQ(fx.portChecks, 0);
}

// A USB phone the link library could not open: the bus's reason follows the error on the page and goes
// to the main log; other errors, and serial runs, do not ask the bus.
TEST_F(SlotMachineTest, AUsbOpenErrorIsFollowedByTheBussReason) {
    const std::string why = "Device /dev/bus/usb/001/004 cannot be opened: busy";
    struct Case {
        const char* name;
        bool uart;
        const char* error;
        bool asked;
    };
    for (const Case& c :
         {Case{"usb open", false, "Err 108 - Error during Communication initialization", true},
          Case{"usb open of the loader", false,
               "Err 108 - Error during Communication initialization (in LD_InitializeDialog)", true},
          Case{"usb transfer", false, "Err 305 - Error during USB communication", false},
          Case{"serial open", true, "Err 108 - Error during Communication initialization", false}}) {
        SCOPED_TRACE(c.name);
        Use(c.uart);
        Put(0, BR_CONNECTED);
        fx.refusal = why;
        fx.refusalAsked.clear();
        machine.OnWorkerError(0, c.error);
        EXPECT_EQ(fx.refusalAsked.size(), c.asked ? 1u : 0u);
        const std::vector<std::string> texts = fx.Texts(0);
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts[0], c.error);
        if (c.asked) {
            ASSERT_GE(texts.size(), 2u);
            EXPECT_EQ(fx.lines[1], (Line{0, why, 4}));
            EXPECT_TRUE(fx.Logged("INFO|" + why + "\n"));
        } else {
            EXPECT_THAT(texts, testing::Not(Contains(why)));
        }
        // Without a reason from the bus no line is added.
        Put(0, BR_CONNECTED);
        fx.refusal.clear();
        machine.OnWorkerError(0, c.error);
        EXPECT_THAT(fx.Texts(0), testing::Not(Contains("")));
    }
}

TEST_F(SlotMachineTest, ASerialErrorNamesAVanishedPortAndLeavesTheLinkToTheWorker) {
    Use(true);
    fx.portPresent = false;
    Put(0, BR_CONNECTED);
    machine.OnWorkerError(0, "Err 306 - Reception timeout");
    EXPECT_THAT(fx.Texts(0), Contains("COM port does not exist any more"));
    EXPECT_EQ(fx.portChecks, 1);
    EXPECT_THAT(fx.aborts, IsEmpty());
    EXPECT_THAT(fx.abortDialogs, IsEmpty());
    EXPECT_EQ(machine.GetMmiState(0), FREE);
}

TEST_F(SlotMachineTest, AnErrorAfterTheEndRunsTheEndAgainAsNormal) {
    Use(false);
    Put(0, FINISH);
    machine.OnWorkerError(0, "Err 000 - late");
    EXPECT_EQ(machine.GetMmiState(0), FINISH);
    EXPECT_THAT(fx.Texts(0), ElementsAre("Waiting for board reset"));
}

TEST_F(SlotMachineTest, AReportForAFreeSlotIsLoggedAndIgnored) {
    Use(false);
    machine.OnWorkerError(0, "Err 300 - late answer");
    EXPECT_EQ(machine.GetMmiState(0), FREE);
    EXPECT_THAT(fx.lines, IsEmpty());
    EXPECT_TRUE(fx.Logged("INFO|Error report for free slot 0 ignored: Err 300 - late answer\n"));
    // A set-up failure reaches the machine directly and is handled.
    machine.OnSetupError(0, "Error while reading Loader binary or Application file");
    EXPECT_EQ(fx.lines.front(), (Line{0, "Error while reading Loader binary or Application file", 2}));
    EXPECT_EQ(machine.GetMmiState(0), FREE);
}

TEST_F(SlotMachineTest, AnUnplugWhileStoppingWaitsForTheWorkerThenEndsAsUnplugged) {
    Use(false);
    Put(0, LD_CONNECTED);
    machine.StopSequencer(0);
    Event(0, R);
    EXPECT_EQ(machine.GetMmiState(0), SEQ_ABORT); // its worker still runs
    EXPECT_THAT(fx.releases, IsEmpty());
    machine.OnWorkerError(0, "Err 300 - stopped");
    EXPECT_EQ(machine.GetMmiState(0), FREE);
    EXPECT_THAT(fx.Texts(0), testing::IsSupersetOf({"Process interrupted, board unplugged / connection lost?",
                                                    "Slot freed for new download"}));
    EXPECT_TRUE(fx.Logged("INFO|Board unplugged/Connection lost before completion\n"));
    EXPECT_EQ(fx.lamps[0], kLampAzure);
    // Its late answer in a later run finds the slot free and changes nothing.
    machine.OnWorkerError(0, "Err 300 - stopped");
    EXPECT_EQ(machine.GetMmiState(0), FREE);
}

TEST_F(SlotMachineTest, ThePhoneBackBeforeTheWorkersResultIsTakenOnEnteringTheWait) {
    Use(false);
    Event(0, A);
    Event(0, R);
    Event(0, A); // ReenumerateDelay=0: back while the worker still reports
    EXPECT_EQ(machine.GetMmiState(0), BR_CONNECTED);
    Event(0, KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE);
    EXPECT_EQ(machine.GetMmiState(0), LD_CONNECTED);
    EXPECT_THAT(fx.Posted(0),
                ElementsAre(KORVANEAPP_MMITOTHREAD_EXEC_BR_CMD, KORVANEAPP_MMITOTHREAD_EXEC_LD_CMD));
}

TEST_F(SlotMachineTest, APhoneGoneButNotBackLeavesTheSlotWaiting) {
    Use(false);
    Event(0, A);
    Event(0, A); // an arrival without a removal is no return
    Event(0, R);
    Event(0, KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE);
    EXPECT_EQ(machine.GetMmiState(0), WAIT_PATH_LD);
    Event(0, A);
    EXPECT_EQ(machine.GetMmiState(0), LD_CONNECTED);
}

// The phone leaves (and maybe comes back) while the worker works its last step, before its FINISH.
struct LastStepCase {
    const char* name;
    std::vector<int> before; // events after the arrival, up to the last step
    std::vector<int> around; // device events before FINISH
    bool ram;
    bool backdoorExec;
    MmiState after;    // once FINISH is taken
    bool back = false; // the phone on the bus is left to the run as a new one
};

const LastStepCase kLastSteps[] = {
    {"GoneFromTheLoader", {KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE, A}, {R}, false, false, FREE},
    {"GoneFromTheSignatureWrite",
     {KORVANEAPP_THREADTOMMI_SIGNATURE_REQUESTED, KORVANEAPP_THREADTOMMI_SIGNATURE_RECEIVED},
     {R},
     true,
     false,
     FREE},
    {"GoneFromTheBootRom", {}, {R}, true, false, FREE},
    {"GoneAfterAnEarlierReturn",
     {R, A, KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE},
     {R},
     false,
     false,
     FREE},
    // Put back (or another phone put at that port): in its boot ROM, it is flashed as a new phone.
    {"BackFromTheLoader", {KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE, A}, {R, A}, false, false, FREE, true},
    {"BackFromTheSignatureWrite",
     {KORVANEAPP_THREADTOMMI_SIGNATURE_REQUESTED, KORVANEAPP_THREADTOMMI_SIGNATURE_RECEIVED},
     {R, A},
     true,
     false,
     FREE,
     true},
    // A re-enumeration taken in the waiting state is no unplug.
    {"ReenumeratedWhileWaiting",
     {KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE, R, A},
     {},
     false,
     false,
     FINISH},
    {"GoneWithTheBackdoorWaitsForStop",
     {KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE, A},
     {R},
     false,
     true,
     WAIT_STOP_AFTER_BACKDOOR},
};

class LastSteps : public SlotMachineTest, public testing::WithParamInterface<LastStepCase> {};

TEST_P(LastSteps, AnUnplugSeenBeforeTheFinishFreesTheSlot) {
    const LastStepCase& c = GetParam();
    Use(false, c.backdoorExec);
    fx.ramCase = c.ram;
    const PhoneName name("\\\\?\\USB#VID_1111&PID_2222#LOC&1-1#{X}");
    Event(0, A);
    machine.SetInstance(0, name);
    for (int e : c.before) {
        Event(0, e);
    }
    for (int e : c.around) {
        Event(0, e);
    }
    fx.Clear();
    Event(0, KORVANEAPP_THREADTOMMI_FINISH);
    EXPECT_EQ(machine.GetMmiState(0), c.after);
    EXPECT_EQ(machine.TakePhoneBack(), c.back ? std::optional<PhoneName>(name) : std::nullopt);
    EXPECT_EQ(fx.Logged("INFO|  Device came back before the end of the run; it waits for a slot as a new "
                        "device\n"),
              c.back);
    if (c.back) {
        // Written once, and no reset asked for: the phone on the bus is not the one that finished.
        EXPECT_THAT(fx.Texts(0), ElementsAre("Slot freed for new download",
                                             "Board came back: it waits for a slot as a new device"));
    } else if (c.after == FREE) {
        // As after an unplug in FINISH: the next phone on that port is a new one.
        EXPECT_THAT(fx.Texts(0), ElementsAre("Slot freed for new download"));
        EXPECT_EQ(fx.lamps[0], kLampBlue);
        EXPECT_THAT(fx.releases, ElementsAre(0));
        EXPECT_EQ(machine.GetInstance(0).Text(), kNoInstance);
    } else {
        EXPECT_THAT(fx.releases, IsEmpty());
        EXPECT_NE(machine.GetInstance(0).Text(), kNoInstance);
    }
}

INSTANTIATE_TEST_SUITE_P(SlotMachine, LastSteps, testing::ValuesIn(kLastSteps),
                         [](const testing::TestParamInfo<LastStepCase>& c) {
                             return std::string(c.param.name);
                         });

// A phone pulled and put back while the worker works on it comes back in its boot ROM: when the step
// then fails, the phone on the bus is left to be taken as a new one, and its old page does not ask for a
// reset. A run that STOP broke off takes no phone. A step that fails after its phone was pulled says so
// under its error, which names only the transfer that broke.
enum class RunEnd { Error, Finish, Stop };

struct BrokenRunCase {
    const char* name;
    std::vector<int> events; // after the arrival
    RunEnd end;
    bool left;      // the phone is given as a new one
    bool unplugged; // the error is followed by the line that the board was unplugged
};

const BrokenRunCase kBrokenRuns[] = {
    {"BackThenTheStepFails", {R, A}, RunEnd::Error, true, true},
    {"BackOnTheLoaderThenItsStepFails",
     {KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE, A, R, A},
     RunEnd::Error,
     true,
     true},
    {"GoneNotBackThenTheStepFails", {R}, RunEnd::Error, false, true},
    {"GoneFromTheLoaderThenItsStepFails",
     {KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE, A, R},
     RunEnd::Error,
     false,
     true},
    {"BackAndGoneAgain", {R, A, R}, RunEnd::Error, false, true},
    // Taken by the wait that followed: the failure is the phone's own, it waits for the board reset.
    {"BackTakenByTheWaitThenTheNextStepFails",
     {R, A, KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE},
     RunEnd::Error,
     false,
     false},
    {"NothingLostThenTheStepFails", {}, RunEnd::Error, false, false},
    {"BackDuringTheLastStepThatFinishes",
     {KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE, A, R, A},
     RunEnd::Finish,
     true,
     false},
    {"BackThenStopped", {R, A}, RunEnd::Stop, false, false},
    {"BackOnTheLoaderThenStopped",
     {KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE, A, R, A},
     RunEnd::Stop,
     false,
     false},
};

class BrokenRuns : public SlotMachineTest, public testing::WithParamInterface<BrokenRunCase> {};

TEST_P(BrokenRuns, APhoneBackWhileItsRunBrokeOffIsLeftAsANewPhone) {
    const BrokenRunCase& c = GetParam();
    const std::string name = "\\\\?\\USB#VID_1111&PID_2222#LOC&1-1#{X}";
    const std::string leftLine =
        c.end == RunEnd::Finish
            ? "INFO|  Device came back before the end of the run; it waits for a slot as a new device\n"
            : "INFO|  Device came back during the broken run; it waits for a slot as a new device\n";
    const std::string unplugged = "The board was unplugged during the download";
    Use(false);
    Event(0, A);
    machine.SetInstance(0, PhoneName(name));
    for (int e : c.events) {
        Event(0, e);
    }
    switch (c.end) {
    case RunEnd::Error:
        fx.Clear();
        machine.OnWorkerError(0, "Err 305 - Error during USB communication : STALL packet received");
        EXPECT_EQ(machine.GetMmiState(0), FREE);
        if (c.unplugged) {
            // As the system's lines go, with this one under the error.
            const std::vector<std::string> page = fx.Texts(0);
            ASSERT_GE(page.size(), 3u);
            EXPECT_EQ(page[0], "Err 305 - Error during USB communication : STALL packet received");
            EXPECT_EQ(fx.lines[1], (Line{0, unplugged, 4}));
            EXPECT_EQ(page[2], "Slot freed for new download");
            EXPECT_EQ(page.back(), c.left ? "Board came back: it waits for a slot as a new device"
                                          : "Waiting for board reset");
        }
        break;
    case RunEnd::Stop:
        machine.StopSequencer(0);
        machine.OnWorkerError(0, "Err 300 - stopped");
        EXPECT_EQ(machine.GetMmiState(0), FREE);
        break;
    case RunEnd::Finish:
        Event(0, KORVANEAPP_THREADTOMMI_FINISH);
        break;
    }
    EXPECT_EQ(machine.GetMmiState(0), FREE);
    if (c.left) {
        EXPECT_EQ(machine.TakePhoneBack(), PhoneName(name));
        EXPECT_TRUE(fx.Logged(leftLine));
        EXPECT_EQ(fx.Texts(0).back(), "Board came back: it waits for a slot as a new device");
        EXPECT_THAT(fx.Texts(0), Not(Contains("Waiting for board reset")))
            << "another slot may be flashing that board by now";
    } else {
        EXPECT_FALSE(fx.Logged(leftLine));
    }
    EXPECT_EQ(machine.TakePhoneBack(), std::nullopt);
    EXPECT_EQ(std::count(fx.lines.begin(), fx.lines.end(), Line{0, unplugged, 4}), c.unplugged ? 1 : 0);
    EXPECT_EQ(fx.Logged("INFO|" + unplugged + "\n"), c.unplugged);
}

INSTANTIATE_TEST_SUITE_P(SlotMachine, BrokenRuns, testing::ValuesIn(kBrokenRuns),
                         [](const testing::TestParamInfo<BrokenRunCase>& c) {
                             return std::string(c.param.name);
                         });

// STOP ends the run before a slot took the phone back: the line that said it waits is followed by one
// that says it was not taken.
TEST_F(SlotMachineTest, APhoneBackThatStopLeavesUntakenIsToldSo) {
    const PhoneName name("\\\\?\\USB#VID_1111&PID_2222#LOC&1-1#{X}");
    Use(false, false, 2);
    Event(0, A);
    machine.SetInstance(0, name);
    Event(0, R);
    Event(0, A);
    machine.OnWorkerError(0, "Err 305 - Error during set address");
    ASSERT_EQ(machine.GetMmiState(0), FREE);
    fx.Clear();
    machine.StopSequencer(1); // another slot's STOP leaves it waiting
    EXPECT_FALSE(fx.Logged("INFO|  Device that came back was not taken: STOP ended the run\n"));
    machine.StopSequencer(0);
    EXPECT_EQ(machine.TakePhoneBack(), std::nullopt);
    EXPECT_TRUE(fx.Logged("INFO|  Device that came back was not taken: STOP ended the run\n"));
    EXPECT_THAT(
        fx.Texts(0),
        ElementsAre("The board that came back was not taken: unplug it and plug it back for the next run",
                    "STOP on a idle thread; thread ready for next run"));
}

// A phone whose slot gave up waiting for it may come back running its loader; a phone plugged at that
// port since has the same name. Either is taken as a new phone: a phone at the port while the slot still
// stops is passed on at its end (a STOP of the operator's takes none), and a boot-ROM dialogue that then
// fails with a phone that has been on the bus since says, on that phone's own page, what it may be.
enum class Step {
    Back,        // a phone at the port (the slot that gave up still holds the name while it stops)
    Gone,        // the device at the port leaves the bus
    Answer,      // the worker's answer to the give-up
    Stop,        // the operator's STOP for the slot
    TakeOther,   // the slot that gave up takes a phone at another port
    NextRun,     // START of a new run
    BindFresh,   // the phone at the port is bound to the lowest free slot and started
    BindPassed,  // the phone passed on is taken from the machine and bound likewise
    Reenumerate, // the bound phone's boot-ROM stage ends and it leaves the bus for its loader
};

struct GivenUpCase {
    const char* name;
    bool leftBefore;         // the phone left the bus (for its loader) before the slot gave up
    std::vector<Step> steps; // after the give-up
    int bound;               // the slot the phone at the port is bound to last, or -1
    bool passedOn;           // the slot that gave up passed the phone at its port on
    bool told;               // the bound slot's error is followed by the line
};

const GivenUpCase kGivenUp[] = {
    {"AFreshPhoneWhileTheSlotHoldsAnother",
     true,
     {Step::Answer, Step::TakeOther, Step::Back, Step::BindFresh},
     1,
     false,
     true},
    {"TheLatePhoneAfterTheSlotIsFree", true, {Step::Answer, Step::Back, Step::BindFresh}, 0, false, true},
    {"TheLatePhoneWhileTheSlotEnds", true, {Step::Back, Step::Answer, Step::BindPassed}, 0, true, true},
    // The removal forgets the port given up on; the phone put back is in its boot ROM.
    {"PulledAndPutBackWhileTheSlotEnds",
     false,
     {Step::Gone, Step::Back, Step::Answer, Step::BindPassed},
     0,
     true,
     false},
    {"BackAndGoneWhileTheSlotEnds",
     true,
     {Step::Back, Step::Gone, Step::Answer, Step::BindPassed},
     -1,
     false,
     false},
    {"BackWhileTheSlotEndsThenStopped",
     true,
     {Step::Back, Step::Stop, Step::Answer, Step::BindPassed},
     -1,
     false,
     false},
    {"AFreshPhoneThatLeftForItsLoader",
     true,
     {Step::Answer, Step::Back, Step::BindFresh, Step::Reenumerate},
     0,
     false,
     false},
    {"AFreshPhoneAfterThePortWasLeft",
     false,
     {Step::Answer, Step::Gone, Step::Back, Step::BindFresh},
     0,
     false,
     false},
    {"AFreshPhoneInTheNextRun",
     true,
     {Step::Answer, Step::NextRun, Step::Back, Step::BindFresh},
     0,
     false,
     false},
};

class GivenUp : public SlotMachineTest, public testing::WithParamInterface<GivenUpCase> {};

TEST_P(GivenUp, APhoneAtThePortOfOneGivenUpOnIsTakenAsNew) {
    const GivenUpCase& c = GetParam();
    const PhoneName name("\\\\?\\USB#VID_1111&PID_2222#LOC&1-1#{X}");
    const PhoneName lower("\\\\?\\usb#vid_1111&pid_2222#loc&1-1#{x}");
    const PhoneName other("\\\\?\\USB#VID_1111&PID_2222#LOC&1-2#{X}");
    Use(false, false, 2);
    Event(0, A);
    machine.SetInstance(0, name);
    Event(0, KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE);
    if (c.leftBefore) {
        // It re-enumerates: it leaves the bus before the slot gives up, so no removal follows the give-up.
        Event(0, R);
        machine.DeviceLeft(name);
    }
    EXPECT_FALSE(machine.GaveUpOn(name)) << "still waited for";
    clock->Advance(CSlotMachine::kDefaultReconnectMs);
    machine.Tick();
    ASSERT_EQ(machine.GetMmiState(0), SEQ_ABORT);
    int bound = -1;
    // As the window binds a new phone: the lowest slot that may take it.
    const auto bind = [&](const PhoneName& phone) {
        bound = -1;
        for (int slot = 0; slot < 2 && bound < 0; ++slot) {
            bound = machine.IsAvailable(slot) ? slot : -1;
        }
        ASSERT_GE(bound, 0);
        fx.starts.clear();
        machine.SetInstance(bound, phone);
        Event(bound, A);
        EXPECT_THAT(fx.starts, ElementsAre(bound));
        EXPECT_EQ(machine.GetMmiState(bound), BR_CONNECTED);
    };
    for (Step step : c.steps) {
        const int holder = machine.SlotHolding(lower);
        switch (step) {
        case Step::Back:
            if (holder >= 0) {
                Event(holder, A);
            }
            break;
        case Step::Gone:
            if (holder >= 0) {
                Event(holder, R);
            }
            machine.DeviceLeft(lower);
            break;
        case Step::Answer:
            machine.OnWorkerError(0, "Err 300 - stopped");
            ASSERT_EQ(machine.GetMmiState(0), FREE);
            break;
        case Step::Stop:
            machine.StopSequencer(0);
            break;
        case Step::TakeOther:
            machine.SetInstance(0, other);
            Event(0, A);
            break;
        case Step::NextRun:
            Use(false, false, 2);
            break;
        case Step::BindFresh:
            bind(lower);
            break;
        case Step::BindPassed:
            if (const std::optional<PhoneName> back = machine.TakePhoneBack()) {
                EXPECT_EQ(*back, name);
                bind(*back);
            }
            break;
        case Step::Reenumerate:
            Event(bound, KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE);
            Event(bound, R);
            machine.DeviceLeft(lower);
            Event(bound, A);
            break;
        }
    }
    EXPECT_EQ(bound, c.bound);
    EXPECT_EQ(
        fx.Logged("INFO|  Device came at the port of a device its slot gave up on; it waits for a slot as a "
                  "new device\n"),
        c.passedOn);
    // The give-up's reason, once on the page of the slot that gave up.
    const std::vector<std::string> gaveUpPage = fx.Texts(0);
    EXPECT_EQ(std::count(gaveUpPage.begin(), gaveUpPage.end(), "Board did not reconnect within 40 s"), 1);
    if (bound < 0) {
        return;
    }
    // Its dialogue fails: a phone that runs its loader answers no boot-ROM command.
    fx.Clear();
    machine.OnWorkerError(bound, "Err 305 - Error during set timeout");
    const std::string told =
        bound == 0 ? "A board came back at the port of a board this slot gave up on and may still run its "
                     "loader: unplug it and plug it back"
                   : "A board came back at the port of a board Device 1 gave up on and may still run its "
                     "loader: unplug it and plug it back";
    if (c.told) {
        EXPECT_THAT(fx.Texts(bound), ElementsAre("Err 305 - Error during set timeout", told,
                                                 "Slot freed for new download", "Waiting for board reset"));
        EXPECT_TRUE(
            fx.Logged("INFO|  Device came back at the port of a device Device 1 gave up on and may still "
                      "run its loader; unplug it and plug it back\n"))
            << "the log names the slot as its page does";
    } else {
        EXPECT_THAT(fx.Texts(bound), Not(Contains(told)));
    }
    EXPECT_THAT(fx.Texts(1 - bound), IsEmpty()) << "the other slot shows only its own phone";
}

INSTANTIATE_TEST_SUITE_P(SlotMachine, GivenUp, testing::ValuesIn(kGivenUp),
                         [](const testing::TestParamInfo<GivenUpCase>& c) {
                             return std::string(c.param.name);
                         });

TEST_F(SlotMachineTest, ASlotWaitingTooLongIsStoppedAndFreedAsUnplugged) {
    Use(false);
    Event(0, A);
    Event(0, KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE);
    fx.Clear();
    clock->Advance(CSlotMachine::kDefaultReconnectMs - 1);
    machine.Tick();
    EXPECT_EQ(machine.GetMmiState(0), WAIT_PATH_LD);
    clock->Advance(1);
    machine.Tick();
    EXPECT_EQ(fx.lines.front(), (Line{0, "Board did not reconnect within 40 s", 2}));
    EXPECT_THAT(fx.log, Contains("ERROR|Board did not reconnect within 40 s,SequencerId:0\n"))
        << "the log says why";
    EXPECT_EQ(fx.lamps[0], kLampRed);
    EXPECT_EQ(machine.GetMmiState(0), SEQ_ABORT);
    // Nobody pressed STOP: the worker is told it is a give-up.
    EXPECT_THAT(fx.Posted(0), ElementsAre(KORVANEAPP_MMITOTHREAD_GIVE_UP));
    machine.Tick(); // once only
    EXPECT_THAT(fx.Posted(0), ElementsAre(KORVANEAPP_MMITOTHREAD_GIVE_UP));
    fx.Clear();
    machine.OnWorkerError(0, "Err 000 - Board did not reconnect: current process interrupted");
    // Nobody need have unplugged it: the page and the log keep the slot's own reason, given once when it
    // gave up.
    EXPECT_THAT(fx.Texts(0), ElementsAre("Slot freed for new download"));
    EXPECT_FALSE(fx.Logged("INFO|Board unplugged/Connection lost before completion\n"));
    EXPECT_EQ(fx.lamps[0], kLampAzure);
    EXPECT_EQ(machine.GetMmiState(0), FREE);
}

TEST_F(SlotMachineTest, TheBoundCountsFromEachWait) {
    CSlotMachine shortBound(fx, 5000);
    fx.machine = &shortBound;
    shortBound.BeginRun({false, 1, false});
    shortBound.OnSequencerEvent(0, A);
    clock->Advance(4000);
    shortBound.OnSequencerEvent(0, KORVANEAPP_THREADTOMMI_DWL_LOADER_OF_MAIN_LOADER_DONE);
    clock->Advance(4000);
    shortBound.Tick();
    EXPECT_EQ(shortBound.GetMmiState(0), WAIT_PATH_DWL_MAIN_LOADER);
    clock->Advance(1000);
    shortBound.Tick();
    EXPECT_EQ(shortBound.GetMmiState(0), SEQ_ABORT);
    EXPECT_THAT(fx.Texts(0), Contains("Board did not reconnect within 5 s"));
}

TEST_F(SlotMachineTest, ASlotTellsWhenItTakesAPhoneOrLetsItGo) {
    Use(false, false, 2);
    const std::string name = "\\\\?\\USB#VID_1111&PID_2222#LOC&1-2#{X}";
    machine.SetInstance(1, PhoneName(name));
    machine.SetInstance(1, PhoneName(name)); // no change
    EXPECT_THAT(fx.holdings, ElementsAre(1));
    Event(1, A);
    machine.OnWorkerError(1, "Err 305 - Error during set address");
    EXPECT_THAT(fx.holdings, ElementsAre(1, 1));
    // A slot that holds no phone has none to let go.
    Event(0, R);
    EXPECT_EQ(machine.GetMmiState(0), FREE);
    EXPECT_THAT(fx.holdings, ElementsAre(1, 1));
}

TEST_F(SlotMachineTest, BoundDevicesAreCountedFromTheSlots) {
    Use(false, false, 3);
    EXPECT_EQ(machine.BoundCount(), 0);
    Event(0, A);
    Event(1, A);
    EXPECT_EQ(machine.BoundCount(), 2);
    machine.StopSequencer(0);
    machine.StopSequencer(1);
    machine.StopSequencer(2);
    EXPECT_EQ(machine.BoundCount(), 2); // both still stop
    machine.OnWorkerError(0, "Err 300");
    machine.OnWorkerError(1, "Err 300");
    machine.OnWorkerError(1, "Err 300"); // a second answer never counts below zero
    EXPECT_EQ(machine.BoundCount(), 0);
}

TEST_F(SlotMachineTest, IdleIsAnnouncedOnlyOnceTheWorkersAreIdle) {
    Use(false, false, 2);
    Event(0, A);
    Event(1, A);
    machine.StopSequencer(0);
    machine.StopSequencer(1);
    fx.idle[0] = false; // still inside its report
    machine.OnWorkerError(1, "Err 300");
    machine.OnWorkerError(0, "Err 300");
    EXPECT_THAT(fx.allIdle, IsEmpty());
    machine.Tick();
    EXPECT_THAT(fx.allIdle, IsEmpty());
    fx.idle[0] = true;
    machine.Tick();
    EXPECT_THAT(fx.allIdle, ElementsAre(0));
    machine.Tick();
    EXPECT_THAT(fx.allIdle, ElementsAre(0));
}

TEST_F(SlotMachineTest, ANewPhoneNeedsAFreeSlotWithAnIdleWorker) {
    Use(false, false, 2);
    EXPECT_TRUE(machine.IsAvailable(0));
    fx.idle[0] = false;
    EXPECT_FALSE(machine.IsAvailable(0));
    fx.idle[0] = true;
    Event(0, A);
    EXPECT_FALSE(machine.IsAvailable(0));
    EXPECT_FALSE(machine.IsAvailable(8));
    machine.SetInstance(0, PhoneName("\\\\?\\USB#VID_1111&PID_2222#LOC&1-1#{X}"));
    EXPECT_EQ(machine.SlotHolding(PhoneName("\\\\?\\usb#vid_1111&pid_2222#loc&1-1#{x}")), 0);
    EXPECT_EQ(machine.SlotHolding(PhoneName("\\\\?\\USB#VID_1111&PID_2222#LOC&1-12#{X}")), -1);
}

TEST_F(SlotMachineTest, SlotsOutsideTheEightChangeNothing) {
    Event(8, A);
    Event(-1, R);
    machine.StopSequencer(9);
    machine.OnWorkerError(8, "x");
    EXPECT_THAT(fx.posts, IsEmpty());
    EXPECT_THAT(fx.log, IsEmpty());
}

} // namespace
