#pragma once

// Fakes for the run engine without threads: sequencer ports that record what the window asks of them,
// a target panel, partition tables and serial ports a test sets, and a rig that wires them with a fake
// view, scripted dialogs and a main log in a scratch folder.

#include "FakeMainView.h"
#include "HeldCopies.h"
#include "RunEngineProbe.h"
#include "TestSupport.h"

#include "app_sequencer/source/SequencerMessages.h"
#include "app_target/source/TargetConfig.h"
#include "core/MainLog.h"
#include "panel/TableSource.h"
#include "platform/thread/EventQueue.h"
#include "platform/ui/ScriptedDialogs.h"
#include "run/RunEngine.h"
#include "run/SlotDisplay.h"
#include "run/SlotWorkers.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace runfakes {

// A slot's sequencer that records the calls, the job and the posted messages, without a thread.
class FakePort : public ISlotWorker {
public:
    std::vector<std::string> calls;
    std::vector<uint32_t> posts;
    bool initSeqOk = true;
    bool thread = false;
    bool idle = true;
    int memoryType = 0xFF;
    int port = 0;
    std::vector<int> aborts;       // SetAbort flags
    std::vector<int> abortDialogs; // AbortDialog slots
    bool usb = true;
    // The job taken last, as which slot, and how many were taken.
    SlotJob job;
    int jobSlot = -1;
    int jobs = 0;
    // Called as a message is posted (on the poster's thread).
    std::function<void(uint32_t)> onPost;

    bool Bind(bool isUsb) override { return Call(isUsb ? "BindUsbLink" : "BindUartLink"), true; }
    LinkBinding Binding() const override { return {"USB_QVRM_2.5.2", {}}; }
    void SetLinkSelected(bool isUsb) override {
        usb = isUsb;
        Call(std::string("SetLinkSelected ") + (isUsb ? "usb" : "uart"));
    }
    void SetAbort(int flag) override {
        aborts.push_back(flag);
        Call("SetAbort " + std::to_string(flag));
    }
    void AbortDialog(int slot) override {
        abortDialogs.push_back(slot);
        Call("AbortDialog");
    }
    void SetDevicePath(const std::string& path) override { Call("SetDevicePath " + path); }
    void SetPortNumber(const std::string& text) override { Call("SetPortNumber " + text); }
    bool TakeJob(int slot, const SlotJob& taken) override {
        job = taken;
        jobSlot = slot;
        usb = taken.usb;
        ++jobs;
        if (!thread) {
            thread = true;
            Call("CreateThread");
            return true;
        }
        Call("InitInstance");
        return false;
    }
    bool InitSeq(CTargetConfig* target, const std::string&, const std::string&,
                 SharedRunImages& shared) override {
        Call("SetTarget");
        images.reset();
        if (target == nullptr) {
            return false;
        }
        Call("InitSeq");
        // As a sequencer does: the run's images when a slot read them, else a read of its own to share.
        if (initSeqOk) {
            if (!shared) {
                shared = std::make_shared<const RunImages>();
            }
            images = shared;
        }
        return initSeqOk;
    }
    bool Post(uint32_t message, int) override {
        posts.push_back(message);
        if (onPost) {
            onPost(message);
        }
        const char* name =
            message == KORVANEAPP_MMITOTHREAD_RELEASE_MEMORY ? "RELEASE_MEMORY" : ThreadMessageName(message);
        Call("Post " + std::string(name != nullptr ? name : "?"));
        return true;
    }
    WorkerState State() const override { return {thread, idle, memoryType, port}; }
    void ReleaseMemory() override { Call("ReleaseMemory"); }
    // As a sequencer does: the images go, and the job's tables keep their records, not their files.
    void DropLastRun() override {
        ++runDrops;
        images.reset();
        for (SlotJobTable* table : {job.main ? static_cast<SlotJobTable*>(&*job.main) : nullptr,
                                    job.tolvo ? &*job.tolvo : nullptr}) {
            if (table != nullptr) {
                table->release.reset();
            }
        }
    }
    SharedRunImages images; // the run's images the slot holds
    int runDrops = 0;
    std::span<int> OtpBuffer() override { return otpBuffer; }
    void ClearOtpBufferFilled() override { Call("ClearOtpBufferFilled"); }
    std::array<int, 500> otpBuffer{};

    // The calls from `from` on whose text starts with `prefix`.
    std::vector<std::string> CallsStarting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& c : calls) {
            if (c.rfind(prefix, 0) == 0) {
                out.push_back(c);
            }
        }
        return out;
    }
    void Clear() {
        calls.clear();
        posts.clear();
        aborts.clear();
        abortDialogs.clear();
    }

private:
    void Call(const std::string& text) { calls.push_back(text); }
};

class FakePorts : public ISlotWorkers {
public:
    std::array<FakePort, kSlots> ports;
    ISlotWorker& Slot(int slot) override { return ports.at(static_cast<std::size_t>(slot)); }
    void Shutdown() override {}
    FakePort& operator[](int slot) { return ports.at(static_cast<std::size_t>(slot)); }
};

// A partition table a test sets.
class FakeTable : public ITableSource {
public:
    std::array<CPartition, kPartitionSlots> partitions{};
    std::string path = "/tables/main.ptt", folder = "/tables", bootFile = "Boot.bin";
    int major = 3, minor = 2;
    int md5Result = 0;
    std::string md5Problem; // the list that could not be read, when md5Result is -1
    int holds = 0, drops = 0, md5Calls = 0, deselects = 0, restores = 0;
    TableHold hold; // the last TakeHold's, less its release
    SharedHeldTable held;

    int GetPartitionCount() const override { return 3; }
    CPartition GetPartition(int index) const override {
        return index >= 0 && index < kPartitionSlots ? partitions[static_cast<std::size_t>(index)]
                                                     : CPartition{};
    }
    std::string GetTablePath() const override { return path; }
    std::string GetTableFolder() const override { return folder; }
    std::string GetBootFileName() const override { return bootFile; }
    int GetBootMajorVersion() const override { return major; }
    int GetBootMinorVersion() const override { return minor; }
    void TakeHold(TableHold h) override {
        ++holds;
        held = std::move(h.release);
        hold = std::move(h);
    }
    SharedHeldTable HeldRelease() const override { return held; }
    void DropRelease() override {
        ++drops;
        held.reset();
    }
    int CheckMd5List(int) override {
        ++md5Calls;
        return md5Result;
    }
    std::string Md5ListProblem() const override { return md5Problem; }
    void DeselectAllPartitions() override { ++deselects; }
    void RestorePartitionSelection() override { ++restores; }
};

class FakePanel : public IRunPanel {
public:
    std::unique_ptr<CTargetConfig> target;
    // When set, the current target is the window's, not `target`.
    std::function<CTargetConfig*()> windowTarget;
    TreeItem item = kTreeRoot;
    bool mainValid = true, tolvoChosen = true;
    FakeTable main, tolvo;
    bool haveTables = true;
    // Real tables in place of the fakes, when set.
    ITableSource* mainSource = nullptr;
    ITableSource* tolvoSource = nullptr;
    std::string appFile = "/tables/main.ptt", tolvoFile = "/tables/tolvo.ptt";
    std::string appFolder = "/tables", tolvoFolder = "/tables";
    int enables = 0;
    int partitionModeAsked = 0;

    CTargetConfig* CurrentTarget() override { return windowTarget ? windowTarget() : target.get(); }
    TreeItem CurrentTargetItem() const override { return item; }
    bool MainTableValid() const override { return mainValid; }
    bool TolvoTableChosen() const override { return tolvoChosen; }
    ITableSource* MainTable() override {
        return mainSource != nullptr ? mainSource : haveTables ? &main : nullptr;
    }
    ITableSource* TolvoTable() override {
        return tolvoSource != nullptr ? tolvoSource : haveTables ? &tolvo : nullptr;
    }
    std::string AppFile() const override { return appFile; }
    std::string AppFolder() const override { return appFolder; }
    std::string TolvoFile() const override { return tolvoFile; }
    std::string TolvoFolder() const override { return tolvoFolder; }
    // As the panel does, it gives back what a run locked.
    void EnableControls() override {
        ++enables;
        if (view != nullptr) {
            for (int id : kLockedControls) {
                view->SetEnabled(id, true);
            }
        }
    }
    testsupport::FakeMainView* view = nullptr; // the rig's
    bool IsPartitionTableMode() override {
        ++partitionModeAsked;
        return true;
    }
};

class FakeSerial : public ISerialPorts {
public:
    std::vector<int> present = {1, 2};
    int refreshes = 0;
    std::vector<int> configured; // maxDevices of each ConfigureUartSlots

    int RefreshComPortList() override {
        ++refreshes;
        return static_cast<int>(present.size());
    }
    bool IsPortPresent(int port) override {
        for (int p : present) {
            if (p == port) {
                return true;
            }
        }
        return false;
    }
    void ConfigureUartSlots(int maxDevices) override { configured.push_back(maxDevices); }
};

// The run engine over the fakes. The target is built-in target 14 (NAND), writing.
// A hold that takes long, as on a large release, told in steps a test lets go: 64 of 1536 MiB of
// kernel.bin until the first Next, 640 until the second, then the hold itself. It tells its progress
// while it waits, as a hold reading the release does, and stops when told to.
class SteppedHold {
public:
    static constexpr std::uint64_t kMiB = 1024 * 1024;

    HoldRunner Runner() {
        return [this](const HoldWork& hold, const HoldProgress& progress) {
            for (const int step : {0, 1}) {
                while (m_step.load() == step) {
                    if (!progress("/release/images/kernel.bin", step == 0 ? 64 * kMiB : 640 * kMiB,
                                  1536 * kMiB)) {
                        m_stopped = true;
                        ReleaseHold cancelled;
                        cancelled.end = ReleaseHold::End::Cancelled;
                        return cancelled;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
            return hold(progress);
        };
    }
    void Next() { ++m_step; }
    // The hold was told to stop.
    bool Stopped() const { return m_stopped; }

private:
    std::atomic<int> m_step{0};
    std::atomic<bool> m_stopped{false};
};

// A hold that holds the release at once and then keeps it in hand, as a long one does, until it is told
// to stop (or let go: the hold's result then). It counts the copies open under `dir` once it held them.
class LongHold {
public:
    explicit LongHold(std::filesystem::path dir) : m_dir(std::move(dir)) {}
    HoldRunner Runner() {
        return [this](const HoldWork& hold, const HoldProgress& progress) {
            ReleaseHold held = hold(progress);
            m_copies = heldcopies::OpenCopiesUnder(m_dir);
            while (!m_let) {
                if (!progress("/release/images/kernel.bin", 64 * SteppedHold::kMiB,
                              1536 * SteppedHold::kMiB)) {
                    m_stopped = true;
                    m_ended = true;
                    ReleaseHold cancelled;
                    cancelled.end = ReleaseHold::End::Cancelled;
                    return cancelled;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            m_ended = true;
            return held;
        };
    }
    // The hold gives its result at once (also before the press).
    void Let() { m_let = true; }
    // For the next press.
    void Reset() {
        m_let = false;
        m_stopped = false;
        m_ended = false;
        m_copies = -1;
    }
    bool Stopped() const { return m_stopped; }
    // The hold's thread left the hold.
    bool Ended() const { return m_ended; }
    // -1 until the release is held.
    int CopiesHeld() const { return m_copies; }

private:
    std::filesystem::path m_dir;
    std::atomic<bool> m_let{false};
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_ended{false};
    std::atomic<int> m_copies{-1};
};

struct RunRig {
    testsupport::TempDir dir;
    testsupport::FakeMainView view;
    platform::ui::CScriptedDialogs dialogs;
    testsupport::FakeWaitBox wait;
    CMainLog log;
    FakePorts ports;
    FakePanel panel;
    FakeSerial serial;
    platform::EventQueue gui;
    int startAllowedCalls = 0;
    bool startAllowed = true;
    int headers = 0;
    // The flash database the workers get (none unless a test sets it before a START).
    FlashDbHandOver database;
    // Runs START's hold when set (on the hold's thread), e.g. slowed by a test's gate.
    HoldRunner holdRunner;
    std::unique_ptr<CRunEngine> engine;

    // Over the fake ports, or over `sequencers` when given.
    explicit RunRig(ISlotWorkers* sequencers = nullptr,
                    uint32_t reconnectMs = CSlotMachine::kDefaultReconnectMs) {
        log.Create(dir.path());
        panel.view = &view;
        AddDeviceTab(view, 0); // as the window's start-up does
        panel.target = std::make_unique<CTargetConfig>();
        panel.target->SetDefault(14);
        panel.target->GetScenario()->SetCmdType(CMD_TYPE_ERASE | CMD_TYPE_WRITE);
        view.SetChecked(mainctl::Erase, true);
        view.SetChecked(mainctl::Write, true);
        view.SetChecked(mainctl::Usb, true);
        view.SetText(mainctl::Start, "&START");
        view.SetText(mainctl::DeviceCount, "1");
        RunEngineServices s;
        s.view = &view;
        s.dialogs = &dialogs;
        s.wait = &wait;
        s.log = &log;
        s.sequencers = sequencers != nullptr ? sequencers : &ports;
        s.panel = &panel;
        s.serial = &serial;
        s.postToGui = [this](std::function<void()> job) { gui.Post(std::move(job)); };
        s.writeHeader = [this] { ++headers; };
        s.setStartAllowed = [this](bool allowed) {
            ++startAllowedCalls;
            startAllowed = allowed;
            view.SetEnabled(mainctl::Start, allowed);
        };
        s.flashDb = [this] { return database; };
        s.holdRunner = [this](const HoldWork& hold, const HoldProgress& progress) {
            return holdRunner ? holdRunner(hold, progress) : hold(progress);
        };
        s.workDir = dir.path().string();
        s.reconnectMs = reconnectMs;
        engine = std::make_unique<CRunEngine>(std::move(s));
    }

    // The engine's parts, for what its public face does not show or set.
    CSlotMachine& Machine() { return RunEngineProbe::Machine(*engine); }
    CRunControl& Control() { return RunEngineProbe::Control(*engine); }
    CStartPress& StartPress() { return RunEngineProbe::Press(*engine); }
    CWorkerMessages& Messages() { return RunEngineProbe::Messages(*engine); }
    platform::WindowChannel& Channel() { return RunEngineProbe::Channel(*engine); }

    // Presses 1017 with `count` devices on USB (or serial), and runs the GUI loop until the press
    // ended (its hold runs on a thread of its own).
    void Press(const std::string& count = "1") {
        view.SetText(mainctl::DeviceCount, count);
        engine->OnButtonStart();
        EndOfPress();
    }
    // The GUI loop until the press in flight ended; false when it did not within 20 s.
    bool EndOfPress() {
        return gui.RunUntil([this] { return !engine->PressInFlight(); }, 20000);
    }
    void UseSerial() {
        view.SetChecked(mainctl::Usb, false);
        view.SetChecked(mainctl::Rs232c, true);
    }
    std::string Caption() const { return view.Text(mainctl::Start); }
    std::string Log() const { return testsupport::ReadFile(log.Path()); }
};

} // namespace runfakes
