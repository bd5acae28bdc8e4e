#pragma once

#include "core/MainView.h"
#include "run/RunPanel.h"
#include "run/SerialPorts.h"
#include "run/StartHold.h"

#include <functional>
#include <string>

class CMainLog;
class CSlotMachine;
class CSlotSetup;
class IWaitBox;

namespace platform::ui {
class IDialogs;
}

struct RunControlServices {
    IMainView* view = nullptr;
    platform::ui::IDialogs* dialogs = nullptr;
    IWaitBox* wait = nullptr;
    CMainLog* log = nullptr;
    IRunPanel* panel = nullptr;
    ISerialPorts* serial = nullptr;
    CSlotMachine* machine = nullptr;
    CSlotSetup* setup = nullptr;
    std::string workDir;
    // The settings header of the main log.
    std::function<void()> writeHeader;
    // Whether START (mainctl::Start) may be pressed as far as the run is concerned.
    std::function<void(bool)> setStartAllowed;
    // Puts a call on the window's thread among its jobs, from any thread; dropped once the window
    // closes. START's hold tells its progress and its answer so.
    std::function<void(std::function<void()>)> postToWindow;
    // Runs START's hold on its thread; empty: the hold itself (a test's stand-in slows it or tells its
    // own progress).
    HoldRunner holdRunner;
};

// What the START press, STOP and the run's end share of the run: the window's own members.
struct RunFacts {
    bool running = false;
    bool uart = false;
    int maxDevices = 1;
    int prevDevices = 0;
    bool mainSelected = true;
    bool tolvoSelected = true;
    bool mainTableForced = false;
    bool controlsLocked = false;
};

// The panel of a run locked, and given back as the current target allows.
void LockControls(const RunControlServices& s, RunFacts& run);
void UnlockControls(const RunControlServices& s, RunFacts& run);
// The boxes "Main" (mainctl::MainSelected) and "Tolvo" (mainctl::TolvoSelected) show the tables' choice.
void ShowTableBoxes(IMainView& view, const RunFacts& run);

// The location list (mainctl::Location) shows the NAND interface, or the specific location (mainctl::
// SpecificLocationType) the Pellix flash; the internal RAM. False while the list has no selection.
bool IsNandLocation(const IMainView& view);
bool IsInternalRamLocation(const IMainView& view);
