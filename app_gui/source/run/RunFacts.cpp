/*
 * Keeps the run's lock flag in step with the window's controls, and reads the chosen memory
 * location from the texts the view shows.
 */
#include "run/RunFacts.h"

#include "run/SlotDisplay.h"

void LockControls(const RunControlServices& s, RunFacts& run) {
    LockRunControls(*s.view);
    run.controlsLocked = true;
}

// "SET Model" is enabled whatever the target, whereas EnableControls decides by it.
void UnlockControls(const RunControlServices& s, RunFacts& run) {
    s.panel->EnableControls();
    s.view->SetEnabled(mainctl::SetModel, true);
    run.controlsLocked = false;
}

void ShowTableBoxes(IMainView& view, const RunFacts& run) {
    view.SetChecked(mainctl::MainSelected, run.mainSelected);
    view.SetChecked(mainctl::TolvoSelected, run.tolvoSelected);
}

bool IsNandLocation(const IMainView& view) {
    // Without a selection the answer is false even if the specific location reads "Pellix Flash".
    if (view.CurSel(mainctl::Location) < 0) {
        return false;
    }
    return view.Text(mainctl::Location) == "NAND Interface" ||
           view.Text(mainctl::SpecificLocationType) == "Pellix Flash";
}

bool IsInternalRamLocation(const IMainView& view) {
    return view.CurSel(mainctl::Location) >= 0 && view.Text(mainctl::Location) == "Internal RAM";
}
