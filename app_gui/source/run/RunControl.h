#pragma once

#include "core/MainView.h"
#include "run/RunPanel.h"
#include "run/SerialPorts.h"
#include "run/SlotSetup.h"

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
};

// The START/STOP button (mainctl::Start): a START press checks the operator's choices and sets the slots of a
// run up; a STOP press stops every slot of the run. The panel stays locked from an accepted START until
// every slot of the run is idle again, and the button gives START again then.
class CRunControl {
public:
    static constexpr int kMaxUsbDevices = 8;
    static constexpr int kMaxUartDevices = 4;

    explicit CRunControl(RunControlServices services);

    void SetPanel(IRunPanel& panel) { m_s.panel = &panel; }
    void SetSerialPorts(ISerialPorts& serial) { m_s.serial = &serial; }

    void OnButtonStart();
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

    // START's hold of the release in its three steps (HoldRelease runs them in order). First, on the
    // window's thread, what the hold needs of the run's tables (the Tolvo table's when it is selected),
    // summed as START's checks and, with a page size, its CRCs need them; the copies lie in the files'
    // own folders, else in the working folder.
    ReleaseToHold TakeReleaseToHold(std::optional<int> crcPageSize, bool check) const;
    // Then HoldWholeRelease (HeldRelease.h), on any thread. Last, on the window's thread, its result
    // given to the tables: empty when held; else what the operator reads, and nothing stays held.
    std::string GiveHeldRelease(ReleaseHold hold);

private:
    void StartPress();
    void StopPress();
    void StartRun(CTargetConfig& target);
    // Holds the files of the run's tables (the Tolvo table's when it is selected) in their own folders,
    // or else in the working folder, summed as START's checks and, with a page size, its CRCs need them.
    // Empty when held; else why not, and nothing stays held.
    std::string HoldRelease(std::optional<int> crcPageSize, bool check);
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
    // This START's check read the main resp. the Tolvo table's images.
    bool m_bMainChecked = false;
    bool m_bTolvoChecked = false;
    bool m_bControlsLocked = false;
};
