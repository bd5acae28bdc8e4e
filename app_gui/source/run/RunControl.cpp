#include "run/RunControl.h"

#include "app_target/source/TargetConfig.h"
#include "core/MainLog.h"
#include "core/WaitBox.h"
#include "panel/TableSource.h"
#include "run/SlotDisplay.h"
#include "run/SlotMachine.h"
#include "run/SlotSetup.h"

namespace {

constexpr char kPressLine[] = "CKorvaneAppDlg::OnButtonStart()\n";
constexpr char kStartCaption[] = "&START";
constexpr int kInfo = 1;

} // namespace

CRunControl::CRunControl(RunControlServices services) : m_s(std::move(services)), m_press(m_s, m_run) {
    ShowTableBoxes(*m_s.view, m_run);
}

void CRunControl::OnTableBoxClicked() {
    if (m_run.running || m_press.InFlight()) {
        ShowTableBoxes(*m_s.view, m_run);
        return;
    }
    m_run.mainSelected = m_s.view->IsChecked(mainctl::MainSelected);
    m_run.tolvoSelected = m_s.view->IsChecked(mainctl::TolvoSelected);
}

void CRunControl::OnButtonStart() {
    if (m_press.InFlight()) {
        return; // a click queued while START works would else stop the run it starts
    }
    m_s.log->Trace("CALL", kPressLine);
    m_s.wait->Show("Wait...");
    m_s.wait->SetText("Prepare START/STOP...");
    if (m_s.view->Text(mainctl::Start) == kStartCaption) {
        m_press.Begin();
    } else {
        // STOP is never refused: the checks of a START say nothing about stopping.
        StopPress();
        m_s.wait->Close();
        m_s.log->Trace("END CALL", kPressLine);
    }
}

void CRunControl::StopPress() {
    IMainView& view = *m_s.view;
    if (m_run.mainTableForced) {
        m_run.mainTableForced = false;
        m_run.mainSelected = false;
        if (ITableSource* main = m_s.panel->MainTable()) {
            main->RestorePartitionSelection();
        }
        ShowTableBoxes(view, m_run);
    }
    view.SetEnabled(mainctl::MainSelected, true);
    view.SetEnabled(mainctl::TolvoSelected, true);
    m_s.wait->SetText("Manage threads...");
    m_s.log->TakeStartTick();
    m_run.running = false;
    view.SetReadOnly(mainctl::DeviceCount, false);
    const TreeItem item = m_s.panel->CurrentTargetItem();
    if (item != kTreeRoot && view.SelectedItem() == item) {
        view.SetItemBold(item, false);
    }
    view.SetText(mainctl::Start, kStartCaption);
    m_s.setStartAllowed(false);
    for (int slot = 0; slot < m_run.maxDevices; ++slot) {
        m_s.log->TraceInfo("STOP pressed before completion\n");
        SetSlotProgress(view, slot, 0, kLampBlue);
        m_s.machine->StopSequencer(slot);
    }
    m_run.prevDevices = m_run.maxDevices;
    if (CTargetConfig* target = m_s.panel->CurrentTarget();
        target != nullptr && target->GetDebugFeaturesEnabled()) {
        target->SetDebugFeaturesEnabled(0);
    }
    // The panel opens again once every slot is idle (OnAllIdle): workers still read the target.
}

void CRunControl::OnAllIdle(int slot) {
    if (m_s.view->Text(mainctl::Start) != kStartCaption) {
        return; // the run goes on until STOP
    }
    if (m_press.InFlight()) {
        // A slot's set-up failed: the press's end lets the release go and gives START back.
        m_s.view->AddTrace(slot, "START available now", kInfo);
        return;
    }
    m_s.setup->DropLastRun();
    m_s.setStartAllowed(true);
    m_s.view->AddTrace(slot, "START available now", kInfo);
    if (m_run.controlsLocked) {
        UnlockControls(m_s, m_run);
    }
}
