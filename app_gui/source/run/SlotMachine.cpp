#include "run/SlotMachine.h"

#include "app_sequencer/source/SequencerMessages.h"
#include "core/MainView.h"
#include "platform/clock/Clock.h"
#include "platform/text/Format.h"
#include "run/SlotDisplay.h"

#include <algorithm>
#include <utility>

using platform::text::Format;

namespace {

constexpr int kInfo = 1;
constexpr int kError = 2;
constexpr int kWarning = 4;

// A worker's report of a phone the link library could not open (its "no device"), at the first open or
// at the open of a later stage ("... (in LD_InitializeDialog)"), where a phone shows other ids.
constexpr std::string_view kNoDeviceAtOpen = "Err 108 - Error during Communication initialization";

// Said under the error of a download whose phone left the bus while its worker worked on it: the error
// names only the transfer that broke.
constexpr char kUnpluggedDuringDownload[] = "The board was unplugged during the download";

const char* StateLine(MmiState state) {
    switch (state) {
    case FREE:
        return "FREE,SequencerId:%d\n";
    case STARTED:
        return "STARTED,SequencerId:%d\n";
    case WAIT_INIT_DONE:
        return "WAIT_INIT_DONE,SequencerId:%d\n";
    case WAIT_PATH_BR:
        return "WAIT_PATH_BR,SequencerId:%d\n";
    case BR_CONNECTED:
        return "BR_CONNECTED,SequencerId:%d\n";
    case WAIT_PATH_LD:
        return "WAIT_PATH_LD,SequencerId:%d\n";
    case LD_CONNECTED:
        return "LD_CONNECTED,SequencerId:%d\n";
    case LD_DWL_MAIN_LOADER:
        return "LD_DWL_MAIN_LOADER,SequencerId:%d\n";
    case WAIT_PATH_SGBR:
        return "WAIT_PATH_SGBR,SequencerId:%d\n";
    case BR_SIGNATURE:
        return "BR_SIGNATURE,SequencerId:%d\n";
    case WAIT_PATH_SGLD:
        return "WAIT_PATH_SGLD,SequencerId:%d\n";
    case LD_SIGNATURE:
        return "LD_SIGNATURE,SequencerId:%d\n";
    case FINISH:
        return "FINISH,SequencerId:%d\n";
    case SEQ_ERROR:
        return "SEQ_ERROR,SequencerId:%d\n";
    case SEQ_ABORT:
        return "SEQ_ABORT,SequencerId:%d\n";
    default:
        return nullptr; // 8, 16 and any other value have no name
    }
}

const PhoneName& NoPhone() {
    static const PhoneName none{kNoInstance};
    return none;
}

bool IsWaiting(MmiState state) {
    return state == WAIT_PATH_BR || state == WAIT_PATH_LD || state == WAIT_PATH_DWL_MAIN_LOADER ||
           state == WAIT_PATH_SGBR || state == WAIT_PATH_SGLD;
}

// States in which the worker works on the phone that the next waiting state waits for.
bool PrecedesWaiting(MmiState state) {
    return state == BR_CONNECTED || state == LD_CONNECTED || state == LD_DWL_MAIN_LOADER ||
           state == BR_SIGNATURE;
}

// States in which the worker works on the phone: the states above and the last step's.
bool Working(MmiState state) {
    return PrecedesWaiting(state) || state == LD_SIGNATURE;
}

} // namespace

CSlotMachine::CSlotMachine(ISlotEffects& effects, uint32_t reconnectMs)
    : m_fx(effects), m_reconnectMs(reconnectMs) {}

void CSlotMachine::BeginRun(const Run& run) {
    m_run = run;
    // A name is the port's: held on, it would blame every later phone's failure at that port on the phone
    // given up on.
    m_givenUp.clear();
}

MmiState CSlotMachine::GetMmiState(int slot) const {
    return Valid(slot) ? m_slots[static_cast<std::size_t>(slot)].state : FREE;
}

void CSlotMachine::SetMmiState(int slot, MmiState state) {
    if (!Valid(slot)) {
        return;
    }
    Slot& s = m_slots[static_cast<std::size_t>(slot)];
    const MmiState previous = s.state;
    s.state = state;
    if (const char* line = StateLine(state)) {
        m_fx.Trace("MMI FSM STATE", Format(line, slot));
    } else {
        m_fx.TraceInfo("Unknown state treated!!!\n");
    }
    if (state == FINISH) {
        OnRunFinished(slot, previous);
    }
}

int CSlotMachine::OnSequencerEvent(int slot, int event) {
    if (!Valid(slot)) {
        return 1;
    }
    switch (event) {
    case MMI_EVENT_DEVICE_ARRIVAL:
        Arrival(slot);
        break;
    case MMI_EVENT_DEVICE_REMOVAL:
        Removal(slot);
        break;
    default:
        Phase(slot, event);
        break;
    }
    return 1;
}

bool CSlotMachine::Start(int slot) {
    const bool posted = m_fx.StartSequencer(slot);
    SetMmiState(slot, STARTED);
    return posted;
}

void CSlotMachine::Command(int slot, uint32_t message, MmiState state) {
    m_fx.Post(slot, message);
    SetMmiState(slot, state);
}

void CSlotMachine::Wait(int slot, MmiState state) {
    Slot& s = m_slots[static_cast<std::size_t>(slot)];
    SetMmiState(slot, state);
    s.waitSince = platform::TickMs();
    const bool back = s.marks.returnedEarly;
    s.marks.removedActive = false;
    s.marks.returnedEarly = false;
    // The phone came back before its worker reported: its arrival is taken now.
    if (back) {
        Arrival(slot);
    }
}

void CSlotMachine::Arrival(int slot) {
    Slot& s = m_slots[static_cast<std::size_t>(slot)];
    switch (s.state) {
    case FREE:
        s.marks = {};
        Start(slot);
        [[fallthrough]];
    case WAIT_PATH_BR:
        Command(slot, KORVANEAPP_MMITOTHREAD_EXEC_BR_CMD, BR_CONNECTED);
        m_fx.SetLamp(slot, kLampYellow);
        break;
    case WAIT_PATH_LD:
        Command(slot, KORVANEAPP_MMITOTHREAD_EXEC_LD_CMD, LD_CONNECTED);
        break;
    case WAIT_PATH_DWL_MAIN_LOADER:
        Command(slot, KORVANEAPP_MMITOTHREAD_DWL_MAIN_LOADER, LD_DWL_MAIN_LOADER);
        break;
    case WAIT_PATH_SGBR:
        Command(slot, KORVANEAPP_MMITOTHREAD_GET_SIGNATURE, BR_SIGNATURE);
        break;
    case WAIT_PATH_SGLD:
        Command(slot, KORVANEAPP_MMITOTHREAD_WRITE_SIGNATURE, LD_SIGNATURE);
        break;
    default:
        if (Working(s.state) && s.marks.removedActive) {
            s.marks.returnedEarly = true;
        } else if (s.state == SEQ_ABORT && s.marks.gaveUp) {
            // Its own phone back late, or another put on that port: either way one on the bus that the run
            // must take once the slot has ended.
            s.marks.backAfterGiveUp = true;
        }
        break;
    }
}

void CSlotMachine::Removal(int slot) {
    Slot& s = m_slots[static_cast<std::size_t>(slot)];
    const MmiState state = s.state;
    if ((state >= BR_CONNECTED && state <= LD_SIGNATURE) || state == WAIT_STOP_AFTER_BACKDOOR) {
        // The slot waits for its worker's own report; the removal is kept for it.
        if (Working(state)) {
            s.marks.removedActive = true;
            s.marks.returnedEarly = false;
        }
        return;
    }
    if (state == FINISH) {
        FreeThread(slot, TERMINATION_NORMAL);
        return;
    }
    if (m_fx.StopPointSet()) {
        return;
    }
    m_fx.SetLamp(slot, kLampRed);
    if (state == SEQ_ABORT) {
        // Its worker still runs: the slot is freed on the worker's answer.
        s.marks.unplugged = true;
        s.marks.backAfterGiveUp = false;
        return;
    }
    FreeThread(slot, TERMINATION_UNPLUGGED);
}

void CSlotMachine::Phase(int slot, int event) {
    const MmiState state = GetMmiState(slot);
    const bool uart = m_run.uart;
    if (state == SEQ_ABORT) {
        // The worker ended its step before the abort reached it: STOP makes it answer.
        m_fx.Post(slot, KORVANEAPP_MMITOTHREAD_STOP);
        return;
    }
    switch (event) {
    case KORVANEAPP_THREADTOMMI_INIT_DONE:
        if (state == STARTED && uart) {
            Command(slot, KORVANEAPP_MMITOTHREAD_EXEC_BR_CMD, BR_CONNECTED);
            m_fx.SetLamp(slot, kLampYellow);
        }
        break;
    case KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE:
        if (state == BR_CONNECTED || state == LD_DWL_MAIN_LOADER) {
            if (uart) {
                Command(slot, KORVANEAPP_MMITOTHREAD_EXEC_LD_CMD, LD_CONNECTED);
            } else {
                Wait(slot, WAIT_PATH_LD);
            }
        }
        break;
    case KORVANEAPP_THREADTOMMI_DWL_LOADER_OF_MAIN_LOADER_DONE:
        if (state == BR_CONNECTED || state == LD_CONNECTED) {
            if (uart) {
                Command(slot, KORVANEAPP_MMITOTHREAD_DWL_MAIN_LOADER, LD_DWL_MAIN_LOADER);
            } else {
                Wait(slot, WAIT_PATH_DWL_MAIN_LOADER);
            }
        }
        break;
    case KORVANEAPP_THREADTOMMI_SIGNATURE_REQUESTED:
        if (state == BR_CONNECTED) {
            if (m_fx.RamCase(slot)) {
                Command(slot, KORVANEAPP_MMITOTHREAD_GET_SIGNATURE, BR_SIGNATURE);
            }
        } else if (state == LD_CONNECTED) {
            if (uart) {
                Command(slot, KORVANEAPP_MMITOTHREAD_GET_SIGNATURE, BR_SIGNATURE);
            } else {
                Wait(slot, WAIT_PATH_SGBR);
            }
        }
        break;
    case KORVANEAPP_THREADTOMMI_SIGNATURE_RECEIVED:
        if (state == BR_SIGNATURE) {
            if (uart || m_fx.RamCase(slot)) {
                Command(slot, KORVANEAPP_MMITOTHREAD_WRITE_SIGNATURE, LD_SIGNATURE);
            } else {
                Wait(slot, WAIT_PATH_SGLD);
            }
        }
        break;
    case KORVANEAPP_THREADTOMMI_FINISH:
        if (state == BR_CONNECTED || state == LD_CONNECTED || state == LD_SIGNATURE) {
            SetMmiState(slot, FINISH);
        }
        break;
    default:
        break;
    }
}

void CSlotMachine::OnWorkerError(int slot, const std::string& text) {
    if (!Valid(slot)) {
        return;
    }
    if (GetMmiState(slot) == FREE) {
        // A late report of a run already ended must not end the slot's next run.
        m_fx.TraceInfo(Format("Error report for free slot %d ignored: %s\n", slot, text.c_str()));
        return;
    }
    OnThreadError(slot, text);
}

void CSlotMachine::OnSetupError(int slot, const std::string& text) {
    if (Valid(slot)) {
        OnThreadError(slot, text);
    }
}

void CSlotMachine::OnThreadError(int slot, const std::string& text) {
    const MmiState state = GetMmiState(slot);
    if (state != SEQ_ABORT && state != FINISH) {
        m_fx.AddLine(slot, text, kError);
        SetMmiState(slot, SEQ_ERROR);
        if (m_run.uart && !m_fx.ComPortPresent(m_fx.PortNumber(slot))) {
            m_fx.AddLine(slot, "COM port does not exist any more", kWarning);
        }
        if (!m_run.uart) {
            TellWhyUsbFailed(slot, text);
        }
        m_fx.SetLamp(slot, kLampRed);
    }
    SetMmiState(slot, FINISH);
}

void CSlotMachine::TellWhyUsbFailed(int slot, const std::string& text) {
    const Slot& s = m_slots[static_cast<std::size_t>(slot)];
    // What the operator must mend or know that the worker's error cannot say: each on the page after it,
    // and in the main log.
    const auto tell = [this, slot](const std::string& line) {
        m_fx.AddLine(slot, line, kWarning);
        m_fx.TraceInfo(line + "\n");
    };
    if (text.starts_with(kNoDeviceAtOpen)) {
        // The link library says only "no device": the rights on the device node, another program holding
        // the phone.
        if (const std::string why = m_fx.UsbOpenRefusal(s.instance.Text()); !why.empty()) {
            tell(why);
        }
    }
    if (s.marks.removedActive) {
        tell(kUnpluggedDuringDownload);
    }
    if (const int gaveUp = GivenUpSlot(s.instance); gaveUp >= 0) {
        // It has been on the bus since a slot gave up on the phone at its port: maybe that phone, running
        // its loader, which no boot-ROM dialogue reaches. Off the bus and on again, it is in its boot ROM.
        const std::string whose = gaveUp == slot ? std::string("this slot") : DeviceName(gaveUp);
        m_fx.AddLine(slot,
                     "A board came back at the port of a board " + whose +
                         " gave up on and may still run its loader: unplug it and plug it back",
                     kWarning);
        // The log's lines of the window carry no slot: it names the device always, as its tab does.
        m_fx.TraceInfo("  Device came back at the port of a device " + DeviceName(gaveUp) +
                       " gave up on and may still run its loader; unplug it and plug it back\n");
    }
}

void CSlotMachine::OnRunFinished(int slot, MmiState previous) {
    Slot& s = m_slots[static_cast<std::size_t>(slot)];
    int termination = previous == SEQ_ERROR   ? TERMINATION_ERROR
                      : previous == SEQ_ABORT ? TERMINATION_ABORT
                                              : TERMINATION_NORMAL;
    if (termination == TERMINATION_ABORT && s.marks.unplugged) {
        termination = TERMINATION_UNPLUGGED;
    }
    IdleTest(slot);
    const bool ended = previous == SEQ_ABORT || previous == SEQ_ERROR;
    if (!m_run.uart) {
        if (ended) {
            // Pulled and put back during the step, it restarted in its boot ROM: the run takes it as a new
            // phone, unless STOP broke the run off (a stopped run takes none). It needs no reset then.
            if (s.marks.returnedEarly && previous == SEQ_ERROR) {
                PassOn(slot, termination,
                       "  Device came back during the broken run; it waits for a slot as a new device\n");
                return;
            }
            // The give-up is the slot's, not the operator's: the phone at its port is the run's to take.
            if (s.marks.backAfterGiveUp && previous == SEQ_ABORT) {
                PassOn(
                    slot, termination,
                    "  Device came at the port of a device its slot gave up on; it waits for a slot as a new "
                    "device\n");
                return;
            }
            FreeThread(slot, termination);
            if (previous == SEQ_ERROR) {
                m_fx.AddLine(slot, "Waiting for board reset", kWarning);
            }
        } else if (m_run.backdoorExec) {
            SetMmiState(slot, WAIT_STOP_AFTER_BACKDOOR);
            m_fx.AddLine(slot, "After exec with SW backdoor, thread waiting for STOP/START to restart",
                         kWarning);
        } else if (s.marks.removedActive && !s.marks.returnedEarly) {
            // The board left during the last step: the unplug it would wait for is already over.
            FreeThread(slot, TERMINATION_NORMAL);
        } else if (s.marks.removedActive) {
            // A phone put on that port before the end is in its boot ROM, whichever phone it is: no reset
            // of it would ever come, so it is flashed as a new one.
            PassOn(slot, TERMINATION_NORMAL,
                   "  Device came back before the end of the run; it waits for a slot as a new device\n");
        } else {
            m_fx.AddLine(slot, "Waiting for board reset", kWarning);
        }
        return;
    }
    // The worker closes its serial link itself after its run.
    if (previous == SEQ_ABORT) {
        m_fx.AddLine(slot, "Note: if a virtual COM port is used, first unplug the board and plug it again",
                     kWarning);
    } else {
        m_fx.AddLine(slot, "After UART download, thread waiting for STOP/START to restart", kWarning);
    }
    FreeThread(slot, termination);
}

void CSlotMachine::PassOn(int slot, int termination, const char* logLine) {
    m_fx.TraceInfo(logLine);
    m_phonesBack.emplace_back(GetInstance(slot), slot);
    FreeThread(slot, termination);
    // Its page asks for no reset: another slot may be flashing that board by then.
    m_fx.AddLine(slot, "Board came back: it waits for a slot as a new device", kWarning);
}

void CSlotMachine::FreeThread(int slot, int termination) {
    m_fx.Trace("CALL",
               Format("CKorvaneAppDlg::FreeThread (threadID=%d; terminationState=%d)\n", slot, termination));
    switch (termination) {
    case TERMINATION_NORMAL:
        m_fx.AddLine(slot, "Slot freed for new download", kInfo);
        m_fx.ReleaseMemory(slot);
        m_fx.SetLamp(slot, kLampBlue);
        break;
    case TERMINATION_UNPLUGGED: {
        // A slot that gave up cannot tell an unplugged phone from one slow to come back: its page and the
        // log named its own reason when it gave up.
        const bool gaveUp = m_slots[static_cast<std::size_t>(slot)].marks.gaveUp;
        if (!gaveUp) {
            m_fx.AddLine(slot, "Process interrupted, board unplugged / connection lost?", kInfo);
        }
        m_fx.AddLine(slot, "Slot freed for new download", kInfo);
        if (!gaveUp) {
            m_fx.TraceInfo("Board unplugged/Connection lost before completion\n");
        }
        m_fx.ReleaseMemory(slot);
        m_fx.SetLamp(slot, kLampAzure);
        break;
    }
    case TERMINATION_ABORT:
        m_fx.TraceInfo("ABORT message received from sequencer\n");
        m_fx.AddLine(slot, "Slot freed for new download (after ABORT)", kInfo);
        m_fx.ReleaseMemory(slot);
        m_fx.SetLamp(slot, kLampAzure);
        break;
    case TERMINATION_ERROR:
        m_fx.TraceInfo("ERROR message received from sequencer\n");
        m_fx.AddLine(slot, "Slot freed for new download", kInfo);
        m_fx.ReleaseMemory(slot);
        m_fx.SetLamp(slot, kLampAzure);
        break;
    default:
        m_fx.TraceInfo(Format("WARNING: wrong value for terminationState: %d\n", termination));
        break;
    }
    m_fx.SetBar(slot, 0);
    ResetSlot(slot);
    m_fx.Trace("END CALL",
               Format("CKorvaneAppDlg::FreeThread (threadId=%d; terminationState=%d)\n", slot, termination));
}

void CSlotMachine::ResetSlot(int slot) {
    Slot& s = m_slots[static_cast<std::size_t>(slot)];
    SetMmiState(slot, FREE);
    const bool held = s.instance != NoPhone();
    s.instance = NoPhone();
    s.marks = {};
    if (held) {
        m_fx.HoldingChanged(slot);
    }
}

void CSlotMachine::StopSequencer(int slot) {
    if (!Valid(slot)) {
        return;
    }
    m_fx.Trace("CALL", Format("CKorvaneAppDlg::StopSequencer (threadID=%d)\n", slot));
    DropPhonesBack(slot);
    // A stopped run takes no phone: not the one at the port of a slot that gave up either.
    m_slots[static_cast<std::size_t>(slot)].marks.backAfterGiveUp = false;
    const MmiState state = GetMmiState(slot);
    switch (state) {
    case FINISH:
        // A finished slot waiting for its board would keep its phone's name into the next run.
        FreeThread(slot, TERMINATION_NORMAL);
        [[fallthrough]];
    case FREE:
        m_fx.AddLine(slot, "STOP on a idle thread; thread ready for next run", kWarning);
        IdleTest(slot);
        break;
    case WAIT_PATH_BR:
    case WAIT_PATH_LD:
    case WAIT_PATH_DWL_MAIN_LOADER:
    case WAIT_PATH_SGBR:
    case WAIT_PATH_SGLD:
    case WAIT_STOP_AFTER_BACKDOOR:
        // The worker waits for its next command: STOP is that command, answered with an error.
        SetMmiState(slot, SEQ_ABORT);
        m_fx.Post(slot, KORVANEAPP_MMITOTHREAD_STOP);
        break;
    default:
        Abort(slot);
        break;
    }
    m_fx.Trace("END CALL", Format("CKorvaneAppDlg::StopSequencer (threadID=%d)\n", slot));
}

void CSlotMachine::DropPhonesBack(int slot) {
    const auto dropped =
        std::erase_if(m_phonesBack, [slot](const auto& back) { return back.second == slot; });
    if (dropped == 0) {
        return;
    }
    // The page said it waits: it must say that no slot of this run takes it now.
    m_fx.TraceInfo("  Device that came back was not taken: STOP ended the run\n");
    if (GetInstance(slot) == NoPhone()) {
        m_fx.AddLine(slot,
                     "The board that came back was not taken: unplug it and plug it back for the next run",
                     kWarning);
    }
}

void CSlotMachine::Abort(int slot) {
    m_fx.AddLine(slot,
                 m_run.uart ? "STOP detected, waiting for current task to end"
                            : "STOP detected, device(s) should be disconnected before new run",
                 kWarning);
    SetMmiState(slot, SEQ_ABORT);
    // The transfer in hand fails; the worker answers with its error. Only it closes its link.
    m_fx.SetAbort(slot, 1);
    if (m_run.uart) {
        m_fx.AbortDialog(slot);
    }
}

void CSlotMachine::Tick() {
    const uint32_t now = platform::TickMs();
    for (int slot = 0; slot < kSlots; ++slot) {
        Slot& s = m_slots[static_cast<std::size_t>(slot)];
        if (!IsWaiting(s.state) || now - s.waitSince < m_reconnectMs) {
            continue;
        }
        const std::string reason = GiveUpLine();
        m_fx.AddLine(slot, reason, kError);
        // The slot then ends as unplugged: the log says why.
        m_fx.Trace("ERROR", reason + Format(",SequencerId:%d\n", slot));
        m_fx.SetLamp(slot, kLampRed);
        s.marks.unplugged = s.marks.gaveUp = true;
        if (s.instance != NoPhone() && GivenUpSlot(s.instance) < 0) {
            m_givenUp.emplace_back(s.instance, slot);
        }
        SetMmiState(slot, SEQ_ABORT);
        // Its worker ends the run as after STOP, without claiming one.
        m_fx.Post(slot, KORVANEAPP_MMITOTHREAD_GIVE_UP);
    }
    if (m_idlePendingFor >= 0) {
        IdleTest(m_idlePendingFor);
    }
}

bool CSlotMachine::IdleState(MmiState state) const {
    return state == FREE || state == FINISH || (m_run.uart && state == STARTED);
}

bool CSlotMachine::Idle(int slot) const {
    return IdleState(GetMmiState(slot)) && m_fx.WorkerIdle(slot);
}

bool CSlotMachine::AllIdle() const {
    for (int slot = 0; slot < m_run.maxDevices && slot < kSlots; ++slot) {
        if (!Idle(slot)) {
            return false;
        }
    }
    return true;
}

void CSlotMachine::IdleTest(int slot) {
    bool statesIdle = true;
    for (int i = 0; i < m_run.maxDevices && i < kSlots; ++i) {
        statesIdle = statesIdle && IdleState(GetMmiState(i));
    }
    if (!statesIdle) {
        m_idlePendingFor = -1;
        return;
    }
    if (!AllIdle()) {
        // A worker finishes its message (a report it sent, the close after FINISH): the timer asks again.
        m_idlePendingFor = slot;
        return;
    }
    m_idlePendingFor = -1;
    m_fx.OnAllIdle(slot);
}

std::optional<PhoneName> CSlotMachine::TakePhoneBack() {
    if (m_phonesBack.empty()) {
        return std::nullopt;
    }
    PhoneName name = m_phonesBack.front().first;
    m_phonesBack.erase(m_phonesBack.begin());
    return name;
}

std::string CSlotMachine::GiveUpLine() const {
    return Format("Board did not reconnect within %u s", m_reconnectMs / 1000);
}

int CSlotMachine::GivenUpSlot(const PhoneName& name) const {
    const auto given = std::find_if(m_givenUp.begin(), m_givenUp.end(),
                                    [&name](const auto& entry) { return entry.first == name; });
    return given != m_givenUp.end() ? given->second : -1;
}

bool CSlotMachine::GaveUpOn(const PhoneName& name) const {
    return GivenUpSlot(name) >= 0;
}

void CSlotMachine::DeviceLeft(const PhoneName& name) {
    std::erase_if(m_givenUp, [&name](const auto& given) { return given.first == name; });
    std::erase_if(m_phonesBack, [&name](const auto& back) { return back.first == name; });
}

bool CSlotMachine::AnyBusy() const {
    for (int slot = 0; slot < kSlots; ++slot) {
        if (GetMmiState(slot) != FREE || !m_fx.WorkerIdle(slot)) {
            return true;
        }
    }
    return false;
}

void CSlotMachine::SetInstance(int slot, const PhoneName& name) {
    if (!Valid(slot)) {
        return;
    }
    PhoneName& instance = m_slots[static_cast<std::size_t>(slot)].instance;
    const bool changed = instance != name;
    instance = name;
    if (changed) {
        m_fx.HoldingChanged(slot);
    }
}

const PhoneName& CSlotMachine::GetInstance(int slot) const {
    return Valid(slot) ? m_slots[static_cast<std::size_t>(slot)].instance : NoPhone();
}

int CSlotMachine::SlotHolding(const PhoneName& name) const {
    for (int slot = 0; slot < kSlots; ++slot) {
        if (m_slots[static_cast<std::size_t>(slot)].instance == name) {
            return slot;
        }
    }
    return -1;
}

int CSlotMachine::BoundCount() const {
    int bound = 0;
    for (const Slot& s : m_slots) {
        bound += s.state != FREE ? 1 : 0;
    }
    return bound;
}

bool CSlotMachine::IsAvailable(int slot) const {
    const MmiState state = GetMmiState(slot);
    return Valid(slot) && (state == FREE || state == WAIT_PATH_BR) && m_fx.WorkerIdle(slot);
}
