#pragma once

#include "run/RunFacts.h"
#include "run/StartPress.h"

class CTargetConfig;

// The START/STOP button (mainctl::Start): a START press (CStartPress) checks the operator's choices and
// sets the slots of a run up; a STOP press stops every slot of the run. The panel stays locked from an
// accepted START until every slot of the run is idle again, and the button gives START again then.
class CRunControl {
public:
    static constexpr int kMaxUsbDevices = CStartPress::kMaxUsbDevices;
    static constexpr int kMaxUartDevices = CStartPress::kMaxUartDevices;

    explicit CRunControl(RunControlServices services);
    CRunControl(const CRunControl&) = delete;
    CRunControl& operator=(const CRunControl&) = delete;

    void SetPanel(IRunPanel& panel) { m_s.panel = &panel; }
    void SetSerialPorts(ISerialPorts& serial) { m_s.serial = &serial; }

    // A press while a START press is still in flight is not taken.
    void OnButtonStart();
    // From a START press to its end (its hold and what follows it).
    bool PressInFlight() const { return m_press.InFlight(); }
    // The window closes: a START press in flight ends here, its hold stopped and waited for, nothing of
    // its release left held. Nothing else of the press is done.
    void CancelPress() { m_press.Cancel(); }
    // Every slot of the run is idle: after a STOP press the button and the panel are given back.
    void OnAllIdle(int slot);
    // The boxes "Main" (mainctl::MainSelected) and "Tolvo" (mainctl::TolvoSelected) between runs.
    void OnTableBoxClicked();

    bool IsNandLocation() const { return ::IsNandLocation(*m_s.view); }
    bool IsInternalRamLocation() const { return ::IsInternalRamLocation(*m_s.view); }

    bool IsRunning() const { return m_run.running; }
    int MaxDevices() const { return m_run.maxDevices; }
    int PrevDevices() const { return m_run.prevDevices; }
    bool MainSelected() const { return m_run.mainSelected; }
    bool TolvoSelected() const { return m_run.tolvoSelected; }
    bool MainTableForced() const { return m_run.mainTableForced; }
    bool ControlsLocked() const { return m_run.controlsLocked; }

private:
    // The tests' look at the press as the run control wires it.
    friend class RunEngineProbe;

    void StopPress();

    RunControlServices m_s;
    RunFacts m_run;
    CStartPress m_press;
};
