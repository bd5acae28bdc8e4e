#pragma once

#include "run/RunControl.h"
#include "run/SlotMachine.h"
#include "run/SlotSetup.h"
#include "run/SlotWorker.h"
#include "run/WorkerMessages.h"

#include <functional>
#include <memory>
#include <string>

class CMainLog;
class ISlotWorkers;
class IWaitBox;

namespace platform {
class WindowChannel;
}
namespace platform::ui {
class IDialogs;
}

// What the run engine works through: the run control's services (its slot machine and set-up are the
// engine's own), the sequencers, and the GUI thread's loop.
struct RunEngineServices : RunControlServices {
    ISlotWorkers* sequencers = nullptr;
    // The flash database the workers look devices up in.
    std::function<FlashDbHandOver()> flashDb;
    // Puts a call on the GUI thread's loop (the workers' reports travel by it).
    std::function<void(std::function<void()>)> postToGui;
    uint32_t reconnectMs = CSlotMachine::kDefaultReconnectMs;
};

// The run engine of the main window: the START/STOP press, the slots' state machine, the workers'
// report channel and the slots' set-up, wired to each other, to the view and to the sequencers. Built
// and used on the GUI thread.
class CRunEngine : private ISlotEffects {
public:
    explicit CRunEngine(RunEngineServices services);
    ~CRunEngine() override;
    CRunEngine(const CRunEngine&) = delete;
    CRunEngine& operator=(const CRunEngine&) = delete;

    // ---- The operator
    void OnButtonStart() { m_control.OnButtonStart(); }
    // A START press is under way (its hold runs, or its steps after it).
    bool PressInFlight() const { return m_control.PressInFlight(); }
    // Ends a START press in flight as the window closes (see CRunControl::CancelPress).
    void CancelPress() { m_control.CancelPress(); }
    // A click on the tab control mainctl::TraceTabs: the current tab's slot becomes the window's current
    // sequencer.
    void OnDeviceTabClick();
    void OnTableBoxClicked() { m_control.OnTableBoxClicked(); }
    // The window's timer: slots that wait too long for their phone, idle tests waiting for a worker.
    void Tick() { m_machine.Tick(); }

    // ---- Device arrival and removal
    // A device event of a slot (MMI_EVENT_DEVICE_ARRIVAL, MMI_EVENT_DEVICE_REMOVAL); returns 1.
    int OnDeviceEvent(int slot, int event) { return m_machine.OnSequencerEvent(slot, event); }
    // Slots that hold a device.
    int BoundCount() const { return m_machine.BoundCount(); }
    // FREE or WAIT_PATH_BR, with the slot's worker idle: it may take a new phone.
    bool IsSlotAvailable(int slot) const { return m_machine.IsAvailable(slot); }
    void SelectSequencer(int slot);
    int CurrentSequencer() const { return m_nCurSequencer; }
    ISlotWorker& Sequencer(int slot);
    MmiState GetMmiState(int slot) const { return m_machine.GetMmiState(slot); }
    void SetInstance(int slot, const PhoneName& name) { m_machine.SetInstance(slot, name); }
    const PhoneName& GetInstance(int slot) const { return m_machine.GetInstance(slot); }
    // A phone back on the bus whose slot's run ended: a new phone now (see CSlotMachine).
    std::optional<PhoneName> TakePhoneBack() { return m_machine.TakePhoneBack(); }
    // A device that left the bus starts over (see CSlotMachine).
    void DeviceLeft(const PhoneName& name) { m_machine.DeviceLeft(name); }
    // Called whenever a slot takes a phone or lets its phone go (the USB list shows who holds which).
    void SetHoldingListener(std::function<void()> listener) { m_holdingListener = std::move(listener); }
    // The slot holding that interface name, or -1.
    int SlotHolding(const PhoneName& name) const { return m_machine.SlotHolding(name); }
    bool IsRunning() const { return m_control.IsRunning(); }
    int MaxDevices() const { return m_control.MaxDevices(); }

    // A call for the GUI thread in its place among the workers' reports (see WindowChannel::Post): the
    // window's device events go this way, so that no report sent after an event is handled before it.
    void PostToWindow(std::function<void()> call);

    // ---- Closing
    // STOP for every slot that is not free; false when none was busy.
    bool StopAll();
    // Every slot free and every worker idle.
    bool Quiet() const { return !m_machine.AnyBusy(); }
    // Closes the report channel: workers' reports return at once from now on. A START press in flight
    // ends first: its hold is stopped and waited for, and nothing of its release stays held. Idempotent.
    void Close();

    void SetPanel(IRunPanel& panel);
    void SetSerialPorts(ISerialPorts& serial);

private:
    // The tests' look at the parts as the engine wires them.
    friend class RunEngineProbe;

    // ISlotEffects
    void Post(int slot, uint32_t message) override;
    void SetLamp(int slot, uint32_t colour) override;
    void SetBar(int slot, int position) override;
    void AddLine(int slot, const std::string& text, int level) override;
    void Trace(const std::string& tag, const std::string& text) override;
    void TraceInfo(const std::string& text) override;
    bool StartSequencer(int slot) override;
    void ReleaseMemory(int slot) override;
    void SetAbort(int slot, int flag) override;
    void AbortDialog(int slot) override;
    bool ComPortPresent(int port) override;
    std::string UsbOpenRefusal(const std::string& name) override;
    int PortNumber(int slot) override;
    bool RamCase(int slot) override;
    bool StopPointSet() override;
    bool WorkerIdle(int slot) override;
    void OnAllIdle(int slot) override;
    void HoldingChanged(int slot) override;

    RunEngineServices m_s;
    CSlotMachine m_machine;
    CSlotSetup m_setup;
    CWorkerMessages m_messages;
    CRunControl m_control;
    std::unique_ptr<platform::WindowChannel> m_channel;
    int m_nCurSequencer = 0;
    std::function<void()> m_holdingListener;
};
