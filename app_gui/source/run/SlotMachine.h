#pragma once

#include "run/PhoneName.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The state of a device slot.
enum MmiState : int {
    FREE = 0,
    STARTED = 1,
    WAIT_INIT_DONE = 2, // never entered
    WAIT_PATH_BR = 3,   // never entered; treated as a waiting state
    BR_CONNECTED = 4,
    WAIT_PATH_LD = 5,
    LD_CONNECTED = 6,
    LD_DWL_MAIN_LOADER = 7,
    WAIT_PATH_DWL_MAIN_LOADER = 8,
    WAIT_PATH_SGBR = 9,
    BR_SIGNATURE = 10,
    WAIT_PATH_SGLD = 11,
    LD_SIGNATURE = 12,
    FINISH = 13,
    SEQ_ERROR = 14,
    SEQ_ABORT = 15,
    WAIT_STOP_AFTER_BACKDOOR = 16,
};

// How a slot's run ended.
enum TerminationState : int {
    TERMINATION_NORMAL = 1,
    TERMINATION_UNPLUGGED = 2,
    TERMINATION_ABORT = 3,
    TERMINATION_ERROR = 4,
};

// Device events of a slot (the phase results use their message values as events).
inline constexpr int MMI_EVENT_DEVICE_ARRIVAL = 1967;
inline constexpr int MMI_EVENT_DEVICE_REMOVAL = 1968;

// The instance name of a slot that holds no device.
inline constexpr char kNoInstance[] = "THREAD NOT INITIALISED";

// What the slot machine does to the world.
class ISlotEffects {
public:
    virtual ~ISlotEffects() = default;
    // A thread message to the slot's worker.
    virtual void Post(int slot, uint32_t message) = 0;
    virtual void SetLamp(int slot, uint32_t colour) = 0;
    virtual void SetBar(int slot, int position) = 0;
    // A line on the slot's trace page (1 information, 2 error, 3 status, 4 warning).
    virtual void AddLine(int slot, const std::string& text, int level) = 0;
    // Window lines of the main log: tagged, and information lines.
    virtual void Trace(const std::string& tag, const std::string& text) = 0;
    virtual void TraceInfo(const std::string& text) = 0;
    // The slot's hand-over and START message; false when START could not be posted.
    virtual bool StartSequencer(int slot) = 0;
    // The slot's run is over: the buffers of its download go (only while the slot is in FINISH).
    virtual void ReleaseMemory(int slot) = 0;
    // The bound link library's set-abort and abort functions.
    virtual void SetAbort(int slot, int flag) = 0;
    virtual void AbortDialog(int slot) = 0;
    // Refreshes the list of serial ports; whether the port is still there.
    virtual bool ComPortPresent(int port) = 0;
    // Why the bus will not open the USB device of that interface name, with where the operator finds it;
    // empty when the bus opens it or has no such device.
    virtual std::string UsbOpenRefusal(const std::string& name) = 0;
    // The port number the slot's worker opened.
    virtual int PortNumber(int slot) = 0;
    // The location is the internal RAM, or the slot's worker detected RAM.
    virtual bool RamCase(int slot) = 0;
    // The current target's stop point is set.
    virtual bool StopPointSet() = 0;
    // The slot's worker has no message in hand and none queued.
    virtual bool WorkerIdle(int slot) = 0;
    // Every slot of the run is idle (asked for by `slot`'s end or STOP).
    virtual void OnAllIdle(int slot) = 0;
    // The slot took a phone or let its phone go: the interface name it holds changed.
    virtual void HoldingChanged(int slot) = 0;
};

// The state machine of the eight device slots, without a window or threads: device events, the
// workers' phase results and errors, STOP and a timer tick move it; it acts through ISlotEffects.
class CSlotMachine {
public:
    static constexpr int kSlots = 8;
    // Longest a slot waits for its phone to come back: above the longest jump delay (25.5 s).
    static constexpr uint32_t kDefaultReconnectMs = 40000;

    struct Run {
        bool uart = false;         // serial link (else USB)
        int maxDevices = 1;        // slots of the run
        bool backdoorExec = false; // Sw backdoor and Exec both on
    };

    explicit CSlotMachine(ISlotEffects& effects, uint32_t reconnectMs = kDefaultReconnectMs);

    // START: the link and slots of the run. The ports given up on in an earlier run are not held
    // against the phones plugged there now.
    void BeginRun(const Run& run);
    const Run& CurrentRun() const { return m_run; }

    MmiState GetMmiState(int slot) const;
    // Stores the state and logs it; FINISH ends the slot's run.
    void SetMmiState(int slot, MmiState state);
    // Starts the slot's worker (ISlotEffects::StartSequencer) and enters STARTED; false when START could
    // not be posted.
    bool Start(int slot);
    // The transition function: device events (MMI_EVENT_DEVICE_*) and phase results (their message).
    int OnSequencerEvent(int slot, int event);
    // A worker's error report; one for a FREE slot is logged and ignored.
    void OnWorkerError(int slot, const std::string& text);
    // An error of the slot's set-up (the images did not read), handled as a worker's error.
    void OnSetupError(int slot, const std::string& text);
    // STOP for one slot, as its state allows.
    void StopSequencer(int slot);
    // The timer: slots waiting too long for their phone are stopped; a pending idle test is made.
    void Tick();

    // The interface name of the slot's device.
    void SetInstance(int slot, const PhoneName& name);
    const PhoneName& GetInstance(int slot) const;
    // The slot that holds this device, or -1.
    int SlotHolding(const PhoneName& name) const;
    // Slots bound to a device (not FREE).
    int BoundCount() const;
    // The slot may take a new phone: FREE or WAIT_PATH_BR, with its worker idle.
    bool IsAvailable(int slot) const;
    // Every slot of the run idle (USB: FREE or FINISH; serial: FREE, STARTED or FINISH) with its
    // worker idle.
    bool AllIdle() const;
    // Any slot, of the run or not, not FREE.
    bool AnyBusy() const;
    // A phone that came back under its slot's name while the slot still ended a run (the slot freed since,
    // the phone never taken by it): a new phone now, to be taken once a slot may take it. The first one
    // waiting, given once; none once STOP ended the run.
    std::optional<PhoneName> TakePhoneBack();
    // The name is the port of a phone its slot gave up waiting for in this run, and no device left that
    // port since. A phone there now is either one plugged there since, or that phone back running what it
    // went to start: the name cannot tell which. It is taken as a new phone; when its run fails, its page
    // says it may be the phone given up on.
    bool GaveUpOn(const PhoneName& name) const;
    // The device left the bus: plugged again, it starts over in its boot ROM.
    void DeviceLeft(const PhoneName& name);

private:
    // What a slot learnt of its phone during one download: a new phone starts with none.
    struct Marks {
        bool removedActive = false;   // its phone left while the worker worked
        bool returnedEarly = false;   // ... and came back before the worker's result
        bool unplugged = false;       // removed (or not back) while stopping: ends as unplugged
        bool gaveUp = false;          // stopped for not coming back: ends with that reason
        bool backAfterGiveUp = false; // a phone came to its port while it stopped after giving up
    };
    struct Slot {
        MmiState state = FREE;
        PhoneName instance{kNoInstance};
        uint32_t waitSince = 0; // when the slot began to wait for its phone
        Marks marks;
    };

    static bool Valid(int slot) { return slot >= 0 && slot < kSlots; }
    void OnThreadError(int slot, const std::string& text);
    // The lines a USB slot's error is followed by: why the phone could not be opened, that it left the bus
    // during the download, that it may run the loader a slot gave up on.
    void TellWhyUsbFailed(int slot, const std::string& text);
    void OnRunFinished(int slot, MmiState previous);
    void FreeThread(int slot, int termination);
    void ResetSlot(int slot);
    void Arrival(int slot);
    void Removal(int slot);
    void Phase(int slot, int event);
    // Posts `message` and enters `state` (a command state).
    void Command(int slot, uint32_t message, MmiState state);
    // Enters a state that waits for the phone; acts at once on a phone already back.
    void Wait(int slot, MmiState state);
    void IdleTest(int slot);
    // The state counts as idle for the run's link (its worker aside).
    bool IdleState(MmiState state) const;
    bool Idle(int slot) const;
    void Abort(int slot);
    // The slot that gave up waiting for this phone, or -1.
    int GivenUpSlot(const PhoneName& name) const;
    // The slot's phone came back while its run ended: the slot is freed and the phone left to the run
    // as a new one.
    void PassOn(int slot, int termination, const char* logLine);
    // STOP: the phones back to this slot are not taken; the operator is told.
    void DropPhonesBack(int slot);
    // The give-up's reason, on the page and in the log.
    std::string GiveUpLine() const;

    ISlotEffects& m_fx;
    uint32_t m_reconnectMs;
    Run m_run;
    std::array<Slot, kSlots> m_slots{};
    int m_idlePendingFor = -1; // the slot whose idle test waits for its workers
    // Phones back (see TakePhoneBack), with the slot they came back to.
    std::vector<std::pair<PhoneName, int>> m_phonesBack;
    // Phones their slot gave up waiting for in this run, with the slot, until they leave the bus.
    std::vector<std::pair<PhoneName, int>> m_givenUp;
};
