/*
 * Wires the parts of a run together and carries calls between them. A press goes to the run
 * control, which works with the slot machine; the machine reaches the workers, the view, the log,
 * the set-up and the serial ports through the ISlotEffects overrides here. Reports travel back
 * over the window channel, whose handler passes them to the message part, built on the same
 * machine. The parts hold references to one another, so their order of construction matters, and
 * Close ends a press before it closes the channel that press posts to.
 */
#include "run/RunEngine.h"

#include "app_sequencer/source/SequencerTypes.h"
#include "app_target/source/TargetConfig.h"
#include "core/MainLog.h"
#include "platform/text/Format.h"
#include "platform/thread/WindowChannel.h"
#include "platform/usb/UsbBus.h"
#include "run/SlotDisplay.h"
#include "run/SlotWorkers.h"

namespace {

// Copying the engine's services into the base type keeps just the run control's share, as a
// separate copy. An empty setStartAllowed becomes a call that does nothing, so the control can
// call it without a test.
RunControlServices ControlServices(const RunEngineServices& s, CSlotMachine& machine, CSlotSetup& setup,
                                   std::function<void(std::function<void()>)> postToWindow) {
    RunControlServices c = s;
    c.machine = &machine;
    c.setup = &setup;
    c.postToWindow = std::move(postToWindow);
    if (!c.setStartAllowed) {
        c.setStartAllowed = [](bool) {};
    }
    return c;
}

} // namespace

// Members are built in the order the header declares them: services, machine, set-up, messages,
// control. Each may use those before it, so moving a declaration could let one part read another
// not yet built. The machine receives *this while the engine is still under construction, and the
// control's lambda uses m_channel, which is created only in the body; neither may be called before
// that.
CRunEngine::CRunEngine(RunEngineServices services)
    : m_s(std::move(services)), m_machine(*this, m_s.reconnectMs),
      m_setup(*m_s.sequencers, *m_s.log, *m_s.view, m_machine, m_s.flashDb),
      m_messages(*m_s.view, *m_s.log, m_machine),
      m_control(ControlServices(m_s, m_machine, m_setup,
                                [this](std::function<void()> call) { PostToWindow(std::move(call)); })) {
    m_channel = std::make_unique<platform::WindowChannel>(
        [this](uint32_t message, uintptr_t wParam, const std::string& text) {
            return m_messages.Handle(message, wParam, text);
        },
        m_s.postToGui);
    // The set-up was built before the channel existed, so it gets the pointer here; ownership
    // stays with the engine.
    m_setup.SetReportWindow(m_channel.get());
}

CRunEngine::~CRunEngine() {
    Close();
}

void CRunEngine::Close() {
    // The hold's thread posts to the channel: it ends first.
    m_control.CancelPress();
    if (m_channel) {
        // Closed but not reset: the set-up was given this pointer, and PostToWindow dereferences
        // it without a test.
        m_channel->Close();
    }
}

void CRunEngine::PostToWindow(std::function<void()> call) {
    m_channel->Post(std::move(call));
}

// The control has its own copy of the services, so both must change together: StopPointSet reads
// the engine's pointer, while a press reads the control's.
void CRunEngine::SetPanel(IRunPanel& panel) {
    m_s.panel = &panel;
    m_control.SetPanel(panel);
}

void CRunEngine::SetSerialPorts(ISerialPorts& serial) {
    m_s.serial = &serial;
    m_control.SetSerialPorts(serial);
}

void CRunEngine::OnDeviceTabClick() {
    const int tab = m_s.view->CurrentTab();
    if (tab >= 0 && tab < CSlotMachine::kSlots) {
        SelectSequencer(tab);
    }
}

void CRunEngine::SelectSequencer(int slot) {
    if (slot >= 0 && slot < CSlotMachine::kSlots) {
        m_nCurSequencer = slot;
    }
}

ISlotWorker& CRunEngine::Sequencer(int slot) {
    return m_s.sequencers->Slot(slot);
}

// Busy here means a slot state other than FREE; a worker still finishing in a FREE slot does not
// count, and Quiet() covers that case. The run is widened to reach the highest busy slot: with
// maxDevices 2 and slot 5 busy it becomes 6, and slots 0 to 5 are stopped, free ones included.
bool CRunEngine::StopAll() {
    bool busy = false;
    CSlotMachine::Run run = m_machine.CurrentRun();
    for (int slot = 0; slot < CSlotMachine::kSlots; ++slot) {
        if (m_machine.GetMmiState(slot) != FREE) {
            busy = true;
            run.maxDevices = std::max(run.maxDevices, slot + 1);
        }
    }
    if (!busy) {
        return false;
    }
    // Slots of an earlier, larger run count too.
    m_machine.BeginRun(run);
    // The widened run must be set before this loop, because the machine's idle test looks just at
    // slots below maxDevices and could otherwise report the run idle while a higher slot is still
    // stopping.
    for (int slot = 0; slot < run.maxDevices; ++slot) {
        m_machine.StopSequencer(slot);
    }
    return true;
}

// ---- ISlotEffects

void CRunEngine::Post(int slot, uint32_t message) {
    m_s.sequencers->Slot(slot).Post(message, slot);
}

void CRunEngine::SetLamp(int slot, uint32_t colour) {
    SetSlotProgress(*m_s.view, slot, kNoPosition, colour);
}

void CRunEngine::SetBar(int slot, int position) {
    SetSlotProgress(*m_s.view, slot, position, kNoColour);
}

void CRunEngine::AddLine(int slot, const std::string& text, int level) {
    m_s.view->AddTrace(slot, text, level);
}

void CRunEngine::Trace(const std::string& tag, const std::string& text) {
    m_s.log->Trace(tag, text);
}

void CRunEngine::TraceInfo(const std::string& text) {
    m_s.log->TraceInfo(text);
}

bool CRunEngine::StartSequencer(int slot) {
    return m_setup.StartSequencer(slot);
}

void CRunEngine::ReleaseMemory(int slot) {
    m_setup.ReleaseMemory(slot);
}

void CRunEngine::SetAbort(int slot, int flag) {
    m_s.sequencers->Slot(slot).SetAbort(flag);
}

void CRunEngine::AbortDialog(int slot) {
    m_s.sequencers->Slot(slot).AbortDialog(slot);
}

// The map is read again first, since IsPortPresent answers from the last refresh and a port pulled
// since then would still seem present.
bool CRunEngine::ComPortPresent(int port) {
    m_s.serial->RefreshComPortList();
    return m_s.serial->IsPortPresent(port);
}

// Asked again, the bus says why it refused the phone: the link library's open gave up on it already, so
// the open here touches nothing a worker holds.
std::string CRunEngine::UsbOpenRefusal(const std::string& name) {
    namespace usb = platform::usb;
    const std::shared_ptr<usb::UsbBus> bus = usb::ProcessBus();
    const std::optional<usb::UsbDeviceInfo> device = bus->Find(name);
    if (!device) {
        return {};
    }
    usb::UsbError error = usb::UsbError::None;
    // An empty answer means there is no refusal to tell: the phone opens now, no error was given,
    // or it left the bus between Find and Open. The machine then adds no line to the slot's page.
    if (bus->Open(name, error) != nullptr || error == usb::UsbError::None ||
        error == usb::UsbError::NotFound) {
        return {};
    }
    return platform::text::Format(
        "Device %s cannot be opened: %s%s", usb::DeviceWhere(*device).c_str(), usb::ErrorName(error),
        error == usb::UsbError::Access ? " (this user may not read and write it)" : "");
}

int CRunEngine::PortNumber(int slot) {
    return m_s.sequencers->Slot(slot).State().portNumber;
}

// Either source is enough: the location shown on the panel or the memory type in the worker's
// state. When true, the machine goes from a received signature straight to writing it, without
// waiting for the phone to reconnect.
bool CRunEngine::RamCase(int slot) {
    return m_control.IsInternalRamLocation() ||
           m_s.sequencers->Slot(slot).State().memoryType == MEMORY_TYPE_RAM;
}

// No current target counts as no stop point. While one is set, the machine leaves a slot alone
// when its phone is removed during a wait, instead of freeing it.
bool CRunEngine::StopPointSet() {
    const CTargetConfig* target = m_s.panel->CurrentTarget();
    return target != nullptr && target->GetStopPoint() != 0;
}

bool CRunEngine::WorkerIdle(int slot) {
    return m_s.sequencers->Slot(slot).State().idle;
}

void CRunEngine::OnAllIdle(int slot) {
    m_control.OnAllIdle(slot);
}

// The machine stores the new name before it calls this, so a listener that asks SlotHolding sees
// the new holder. The slot number is not passed on.
void CRunEngine::HoldingChanged(int) {
    if (m_holdingListener) {
        m_holdingListener();
    }
}
