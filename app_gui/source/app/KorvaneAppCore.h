#pragma once

#include "core/FlashDbBinding.h"
#include "core/MainLog.h"
#include "core/SettingsStore.h"
#include "panel/AdvancedConfigModel.h"
#include "panel/PanelModel.h"
#include "panel/SecurityConfigModel.h"
#include "platform/serial/SerialPortWatcher.h"
#include "platform/usb/UsbBus.h"
#include "run/RunEngine.h"
#include "run/SlotWorkers.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CBackdoor;
class CDeviceArrival;
class CEngineSlotWorkerLinks;
class CModelFile;
class CModelPanel;
class CSerialPanelModel;
class IMainView;
class ISystemInfo;
class IWaitBox;

namespace platform::ui {
class IDialogs;
}

// What the main window's logic works through.
struct AppCoreServices {
    IMainView* view = nullptr;
    platform::ui::IDialogs* dialogs = nullptr;
    IWaitBox* waitBox = nullptr;
    const ISystemInfo* system = nullptr;
    std::unique_ptr<ISlotWorkers> sequencers;
    // The working directory: korvane.ini, kvrdb.csv, the temp folder and the user manual are found there.
    std::filesystem::path workDir;
    // Runs a job on the GUI thread's loop, later (device events arrive on any thread).
    std::function<void(std::function<void()>)> postToGui;
    // The window that owns the flash database editor (a QWidget*), null without one.
    void* editorParent = nullptr;
    // Runs the GUI thread's events until `done` holds or `timeoutMs` of the platform clock passed; true
    // when done (closing waits so for the workers).
    std::function<bool(const std::function<bool()>& done, uint32_t timeoutMs)> runUntil;
    // How long a slot waits for its phone to come back.
    uint32_t reconnectMs = CSlotMachine::kDefaultReconnectMs;
    // Runs START's hold on its thread; empty: the hold itself (see RunControlServices).
    HoldRunner holdRunner;
};

// The main window without Qt: its start-up (OnInitDialog, Init) in order with every failure, its shutdown
// (Quit, then the teardown every way of closing runs), the flash database and its editor, the main log,
// the settings and the context help. The dialog forwards the operator's actions to it.
class CKorvaneAppCore {
public:
    static constexpr int kWindowPage = 0; // start-up messages go to slot 0's page

    // `flashDb`: the library as the program loaded it (bound, or why not).
    CKorvaneAppCore(AppCoreServices services, CFlashDbBinding flashDb);
    ~CKorvaneAppCore();
    CKorvaneAppCore(const CKorvaneAppCore&) = delete;
    CKorvaneAppCore& operator=(const CKorvaneAppCore&) = delete;

    // The window's initialisation after its widgets exist: the library's functions, the link versions,
    // Init, the title, device events, focus and device count. False when it stopped early; the window
    // is then locked and can only be read and closed.
    bool OnInitDialog();
    // The second half (log, settings, database); false when it stopped early.
    bool Init();
    // Shutdown by the File menu or the close box: slots of a run stopped (their workers given up to
    // 10 s), settings saved, targets, database and library released.
    void Quit();
    // What every way of closing runs last (Escape too): workers stopped, device events off, targets,
    // database and library released. Idempotent.
    void Teardown();

    // The window's timer: slots that wait too long for their phone are stopped, idle tests
    // waiting for a worker are made, and a new phone that waits for a slot's worker to end is taken.
    void Tick();

    // Button mainctl::FlashDbViewer.
    void OnFlashDatabaseViewer();
    // Registered with the library: the editor window closed.
    static void OnFlashDatabaseClosed(void* context, int state);
    bool IsEditorOpen() const { return m_bEditorOpen; }

    // F1 on a control, or a click on it in context-help mode.
    void ShowContextHelp(int controlId);

    // Whether START (mainctl::Start) may be pressed as far as the run is concerned; the open editor blocks
    // the button while it reads "&START" (it never blocks STOP). Call UpdateStartButton after changing the
    // caption.
    void SetStartAllowed(bool allowed);
    void UpdateStartButton();
    // Disables the panel, START, the viewers and the device count: a window that cannot run.
    void LockWindow();

    // Device arrivals and removals, delivered on the GUI thread while the window lives.
    void SetDeviceEventHandler(std::function<void(const platform::usb::UsbEvent&)> handler) {
        m_deviceHandler = std::move(handler);
    }

    // Serial ports that come and go (the port broadcasts), delivered on the GUI thread in order.
    void SetPortEventHandler(std::function<void(const platform::serial::SerialPortEvent&)> handler) {
        m_portHandler = std::move(handler);
    }

    // The slot that serves a device (by interface name), for the USB list; none when no slot holds it.
    std::optional<int> SlotHolding(const std::string& interfaceName) const;

    // A line on trace page 0.
    void AddTrace(const std::string& text, int level);

    std::string AboutText() const;
    std::filesystem::path UserManualPath() const { return m_workDir / "pl-feature_boot-ostrel_um.pdf"; }

    CMainLog& Log() { return m_log; }
    CSettingsStore& Settings() { return m_settings; }
    // The target panel and the partition tables.
    CPanelModel& Panel() { return m_panel; }
    CFlashDbBinding& FlashDb() { return m_flashDb; }
    ISlotWorkers& Sequencers() { return *m_sequencers; }
    // The run engine: START/STOP, the slots, the workers' reports.
    CRunEngine& Runs() { return *m_runs; }
    // The target panel and the serial ports the runs read (the window's own until others are given).
    void SetRunPanel(IRunPanel& panel) { m_runs->SetPanel(panel); }
    void SetSerialPorts(ISerialPorts& serial) { m_runs->SetSerialPorts(serial); }
    // The link choice and the serial ports (mainctl::Usb, Rs232c, ComPort1 to ComPort4, Speed).
    CSerialPanelModel& SerialPanel() { return *m_serialPanel; }
    // The software backdoor (mainctl::SwBackdoor) and the device changes it is part of.
    CBackdoor& Backdoor() { return *m_backdoor; }
    CDeviceArrival& DeviceArrival() { return *m_arrival; }
    // "SET Model" (mainctl::SetModel).
    CModelFile& ModelFile() { return *m_modelFile; }
    const std::filesystem::path& WorkDir() const { return m_workDir; }
    // The target at m_nCurrentTarget, or null.
    CTargetConfig* GetCurrentTarget();

    // No run is active, no START press is under way and every slot is idle: the settings dialogs may
    // open.
    bool RunIdle() const;
    // What the advanced and security settings dialogs work with: the window's dialogs, the current
    // slot's OTP buffer, RunIdle.
    AdvancedConfigServices AdvancedSettingsServices();
    SecurityConfigServices SecuritySettingsServices();

    // The version texts read at start-up ("not loaded" for a library that did not bind).
    const std::string& FlashDbVersion() const { return m_strFlashDbVersion; }
    const std::string& UartVersion() const { return m_strUartVersion; }
    const std::string& UsbVersion() const { return m_strUsbVersion; }
    // The link library of the chosen link type.
    void SetLinkDllVersion(const std::string& version);

    bool InitDone() const { return m_bInitDone; }
    bool Os64() const { return m_bOs64; }
    bool FlashDbLoaded() const { return m_bFlashDbLoaded; }
    bool Locked() const { return m_bLocked; }

    // Most a close waits for the slots' workers to answer STOP.
    static constexpr uint32_t kCloseWaitMs = 10000;

private:
    class CPanelRunPanel;

    bool StopInit();
    void WriteLogHeader();
    FlashDbHandOver FlashDbForRuns();
    // Stops every slot and gives the workers up to kCloseWaitMs; then no report reaches the window.
    void StopRuns();
    void SaveFileConfig();
    std::string BindVersion(bool uart);

    IMainView& m_view;
    platform::ui::IDialogs& m_dialogs;
    IWaitBox& m_waitBox;
    const ISystemInfo& m_system;
    std::unique_ptr<ISlotWorkers> m_sequencers;
    std::filesystem::path m_workDir;
    void* m_editorParent;

    CFlashDbBinding m_flashDb;
    CSettingsStore m_settings;
    CMainLog m_log;
    CPanelModel m_panel;

    std::string m_strFlashDbVersion;
    std::string m_strUartVersion;
    std::string m_strUsbVersion;
    std::string m_strLinkDllVersion;
    std::vector<std::string> m_linesBeforePage; // errors of the link binding, shown on page 0

    bool m_bInitDone = false;
    bool m_bOs64 = false;
    bool m_bFlashDbLoaded = false;
    bool m_bEditorOpen = false;
    bool m_bStartAllowed = true;
    bool m_bLocked = false;

    std::function<void(const platform::usb::UsbEvent&)> m_deviceHandler;
    std::function<bool(const std::function<bool()>&, uint32_t)> m_runUntil;
    std::unique_ptr<IRunPanel> m_runPanel;
    // After the sequencers: it goes first, and its channel closes before the workers stop.
    std::unique_ptr<CRunEngine> m_runs;
    std::unique_ptr<CEngineSlotWorkerLinks> m_linkSlots;
    std::unique_ptr<CSerialPanelModel> m_serialPanel;
    std::unique_ptr<CBackdoor> m_backdoor;
    std::unique_ptr<CDeviceArrival> m_arrival;
    std::unique_ptr<CModelPanel> m_modelPanel;
    std::unique_ptr<CModelFile> m_modelFile;
    platform::usb::Subscription m_deviceEvents;
    std::function<void(const platform::serial::SerialPortEvent&)> m_portHandler;
    std::unique_ptr<platform::serial::SerialPortWatcher> m_portWatcher;
    platform::Subscription m_portEvents;
    // Jobs queued for the GUI thread run only while the window lives.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
