#pragma once

#include "core/MainView.h"
#include "run/RunPanel.h"
#include "run/SerialPorts.h"
#include "run/SlotSetup.h"
#include "run/StartHold.h"

#include "app_target/source/HeldRelease.h"

#include <functional>
#include <optional>
#include <string>

class CMainLog;
class CSlotMachine;
class CTargetConfig;
class ITableSource;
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

// The START/STOP button (mainctl::Start): a START press checks the operator's choices and sets the slots of a
// run up; a STOP press stops every slot of the run. The panel stays locked from an accepted START until
// every slot of the run is idle again, and the button gives START again then.
//
// A START press holds its release on a thread of its own (CStartHold) while the window goes on drawing
// and answering: the press's steps before the hold run at the press, the rest once the hold answered,
// both on the window's thread. Meanwhile START and the panel are disabled and take no press.
class CRunControl {
public:
    static constexpr int kMaxUsbDevices = 8;
    static constexpr int kMaxUartDevices = 4;

    explicit CRunControl(RunControlServices services);
    ~CRunControl();
    CRunControl(const CRunControl&) = delete;
    CRunControl& operator=(const CRunControl&) = delete;

    void SetPanel(IRunPanel& panel) { m_s.panel = &panel; }
    void SetSerialPorts(ISerialPorts& serial) { m_s.serial = &serial; }

    // A press while a START press is still in flight is not taken.
    void OnButtonStart();
    // From a START press to its end (its hold and what follows it).
    bool PressInFlight() const { return m_bPressInFlight; }
    // The window closes: a START press in flight ends here, its hold stopped and waited for, nothing of
    // its release left held. Nothing else of the press is done.
    void CancelPress();
    // Every slot of the run is idle: after a STOP press the button and the panel are given back.
    void OnAllIdle(int slot);
    // The boxes "Main" (mainctl::MainSelected) and "Tolvo" (mainctl::TolvoSelected) between runs.
    void OnTableBoxClicked();

    bool IsNandLocation() const;
    bool IsInternalRamLocation() const;
    // The application file, the upload file and the location address allow a run.
    bool CheckMmiParameters(CTargetConfig& target);

    bool IsRunning() const { return m_bRunning; }
    int MaxDevices() const { return m_nMaxDevices; }
    int PrevDevices() const { return m_nPrevDevices; }
    bool MainSelected() const { return m_bMainSelected; }
    bool TolvoSelected() const { return m_bTolvoSelected; }
    bool MainTableForced() const { return m_bMainTableForced; }
    bool ControlsLocked() const { return m_bControlsLocked; }

    // START's hold of the release in its three steps. First, on the window's thread, what the hold needs
    // of the run's tables (the Tolvo table's when it is selected), summed as START's checks and, with a
    // page size, its CRCs need them; the copies lie in the files' own folders, else in the working folder.
    ReleaseToHold TakeReleaseToHold(std::optional<int> crcPageSize, bool check) const;
    // Then HoldWholeRelease (HeldRelease.h), on the hold's own thread (CStartHold). Last, on the window's
    // thread, its result given to the tables: empty when held; else what the operator reads, and nothing
    // stays held.
    std::string GiveHeldRelease(ReleaseHold hold);

private:
    void StartPress();
    // The steps after the hold: its refusal, the MD5 check, block 0, the log check, the device count
    // and the run.
    void AfterHold(const std::string& refusal);
    // START and the panel disabled for the hold, and given back as the press ends: locked for the run
    // when it started, free when it was refused.
    void LockForHold();
    void EndPress();
    // The press ends with a message box and no closing line.
    void EndPressWith(const std::string& message);
    void StopPress();
    void StartRun(CTargetConfig& target);
    void DropReleases();
    // The main log names each held file (once, when both tables hold it) that no MD5 check of this START
    // compared with a list line that agreed.
    void LogUncheckedFiles();
    // A Write run sends every selected image of its selected tables: one START could not hold refuses
    // the run now, in a box and in the main log, and nothing stays held. The refusal, or empty.
    std::string RefuseUnheldImages(bool write);
    // A message box, the press marked failed (the press goes on).
    void Refuse(const std::string& message);
    // The number of devices (edit mainctl::DeviceCount) within the link's bounds; false with the message
    // shown.
    bool TakeDeviceCount();
    void RefuseCount(const std::string& message);
    void LockControls();
    void UnlockControls();
    void ShowTableBoxes();

    RunControlServices m_s;
    bool m_bRunning = false;
    bool m_bFailed = false;
    bool m_bUartRun = false;
    int m_nMaxDevices = 1;
    int m_nPrevDevices = 0;
    bool m_bMainSelected = true;
    bool m_bTolvoSelected = true;
    bool m_bMainTableForced = false;
    bool m_bControlsLocked = false;

    // What a START press took before its hold, for the steps after it.
    struct Press {
        bool erase = false;
        bool write = false;
        bool locked = false;       // LockForHold disabled START and the panel
        bool boxesEnabled = false; // "Main" and "Tolvo" as the press found them
        bool logChecked = false;   // the log check ran: the boxes stay disabled until STOP
    };
    Press m_press;
    bool m_bPressInFlight = false;
    CStartHold m_hold;
};
