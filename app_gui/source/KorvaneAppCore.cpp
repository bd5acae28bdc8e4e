/*
 * Runs the main window's logic behind the view and dialog interfaces, from start-up to shutdown.
 * The constructor only wires the services and the run engine together; OnInitDialog then reads the
 * link versions, runs Init and subscribes to device and port events, which are posted to the GUI
 * thread. A start-up failure that rules out a run locks the window, and START stays off from then
 * on. Quit stops the runs, saves the settings and frees targets and database; the destructor frees
 * them again, without saving.
 */
#include "app_gui/source/KorvaneAppCore.h"

#include "app_gui/source/AppVersion.h"
#include "app_gui/source/ContextHelp.h"
#include "app_gui/source/FlashDbStartup.h"
#include "app_gui/source/LogHeader.h"
#include "app_gui/source/MainView.h"
#include "app_gui/source/SlotDisplay.h"
#include "app_gui/source/SystemInfo.h"
#include "app_gui/source/WaitBox.h"
#include "platform/clock/Clock.h"
#include "platform/serial/SerialPortMap.h"
#include "platform/ui/Dialogs.h"

#include <array>
#include <iostream>

namespace {

constexpr int kInfo = 1;
constexpr int kError = 2;
constexpr int kWarning = 4;

} // namespace

// The panel as the window has it until the target panel gives its own: the current target and the
// file edits; no table is chosen, so START asks for one.
class CKorvaneAppCore::CWindowRunPanel final : public IRunPanel {
public:
    explicit CWindowRunPanel(CKorvaneAppCore& core) : m_core(core) {}
    CTargetConfig* CurrentTarget() override { return m_core.GetCurrentTarget(); }
    TreeItem CurrentTargetItem() const override { return kTreeRoot; }
    bool MainTableValid() const override { return false; }
    bool TolvoTableChosen() const override { return false; }
    bool CrcComputed() const override { return m_bCrcComputed; }
    void SetCrcComputed() override { m_bCrcComputed = true; }
    ITableSource* MainTable() override { return nullptr; }
    ITableSource* TolvoTable() override { return nullptr; }
    std::string AppFile() const override { return m_core.m_view.Text(mainctl::AppFile); }
    std::string AppFolder() const override { return Folder(AppFile()); }
    std::string TolvoFile() const override { return m_core.m_view.Text(mainctl::TolvoFile); }
    std::string TolvoFolder() const override { return Folder(TolvoFile()); }
    void EnableControls() override {}

private:
    static std::string Folder(const std::string& file) {
        // A bare file name has no parent path: "app.bin" gives an empty folder.
        return std::filesystem::path(file).parent_path().string();
    }
    CKorvaneAppCore& m_core;
    // Goes from false to true once and is not cleared again, so it holds for the panel's lifetime.
    bool m_bCrcComputed = false;
};

// The serial ports from the machine's map until the port lists give theirs: serial slot i takes the
// port chosen in its COM list, else the i-th port of the map.
class CKorvaneAppCore::CWindowSerialPorts final : public ISerialPorts {
public:
    explicit CWindowSerialPorts(CKorvaneAppCore& core) : m_core(core) {}
    // IsPortPresent and ConfigureUartSlots work on the map taken here. Before the first refresh it
    // is empty, and a port plugged in later counts only after the next one.
    int RefreshComPortList() override {
        m_ports = platform::serial::ListSerialPorts();
        return static_cast<int>(m_ports.size());
    }
    bool IsPortPresent(int port) override {
        for (const auto& entry : m_ports) {
            if (entry.com == port) {
                return true;
            }
        }
        return false;
    }
    // With two devices, no choice in either COM list and a map of ports 3 and 7, slot 0 gets 3 and
    // slot 1 gets 7. A slot with no choice and no map entry gets port 0. Slots beyond the COM
    // lists are left as they are.
    void ConfigureUartSlots(int maxDevices) override {
        for (int slot = 0; slot < maxDevices && slot < static_cast<int>(mainctl::kComPorts.size()); ++slot) {
            const int combo = mainctl::kComPorts[static_cast<std::size_t>(slot)];
            const int selected = m_core.m_view.CurSel(combo);
            int port = selected >= 0 ? m_core.m_view.EntryData(combo, selected) : 0;
            if (selected < 0 && slot < static_cast<int>(m_ports.size())) {
                port = m_ports[static_cast<std::size_t>(slot)].com;
            }
            ISequencerPort& seq = m_core.m_sequencers->Slot(slot);
            seq.SetPortNumber(std::to_string(port));
            seq.BindUartLink();
        }
    }

private:
    CKorvaneAppCore& m_core;
    std::vector<platform::serial::SerialPortEntry> m_ports;
};

// Members are initialised in the order the class declares them, not in the order of this list.
// m_settings needs m_workDir, and m_panel needs m_settings, so their declarations must keep that
// order.
CKorvaneAppCore::CKorvaneAppCore(AppCoreServices services, CFlashDbBinding flashDb)
    : m_view(*services.view), m_dialogs(*services.dialogs), m_waitBox(*services.waitBox),
      m_system(*services.system), m_sequencers(std::move(services.sequencers)),
      m_workDir(std::move(services.workDir)), m_postToGui(std::move(services.postToGui)),
      m_editorParent(services.editorParent), m_flashDb(std::move(flashDb)),
      m_settings(m_workDir / "korvane.ini"), m_panel(m_view, m_dialogs, m_waitBox, m_settings),
      m_runUntil(std::move(services.runUntil)),
      m_windowPanel(std::make_unique<CWindowRunPanel>(*this)),
      m_windowSerial(std::make_unique<CWindowSerialPorts>(*this)) {
    m_panel.SetLog([this](const std::string& line) { m_log.TraceInfo(line); });
    // The engine gets plain pointers into this object and lambdas that capture it, so it must not
    // use them once the object goes. Teardown closes it while all of them still exist.
    RunEngineServices runs;
    runs.view = &m_view;
    runs.dialogs = &m_dialogs;
    runs.wait = &m_waitBox;
    runs.log = &m_log;
    runs.sequencers = m_sequencers.get();
    runs.panel = m_windowPanel.get();
    runs.serial = m_windowSerial.get();
    // Copied, not moved: OnInitDialog hands the same function to the event subscriptions.
    runs.postToGui = m_postToGui;
    runs.writeHeader = [this] { WriteLogHeader(); };
    runs.setStartAllowed = [this](bool allowed) { SetStartAllowed(allowed); };
    runs.flashDb = [this] { return FlashDbForRuns(); };
    runs.initDone = [this] { return m_bInitDone; };
    runs.workDir = m_workDir.string();
    runs.reconnectMs = services.reconnectMs;
    m_runs = std::make_unique<CRunEngine>(std::move(runs));
    m_slotLookup = [this](const std::string& name) -> std::optional<int> {
        const int slot = m_runs->SlotHolding(name);
        // A negative slot from the engine means that no slot holds the name; callers of the lookup
        // see that as nullopt.
        return slot >= 0 ? std::optional<int>(slot) : std::nullopt;
    };
}

// The engine calls this through writeHeader. File name and device count are read from the view at
// that moment, while the library versions are those kept since start-up. Without a current target
// the target's values keep their defaults.
void CKorvaneAppCore::WriteLogHeader() {
    LogHeaderValues values;
    values.os64 = m_bOs64 ? 1 : 0;
    values.deviceCount = m_view.Text(mainctl::DeviceCount);
    values.uartDllVersion = m_strUartVersion;
    values.usbDllVersion = m_strUsbVersion;
    values.activeDllVersion = m_strLinkDllVersion;
    values.flashDbDllVersion = m_strFlashDbVersion;
    values.appFile = m_view.Text(mainctl::AppFile);
    if (const CTargetConfig* target = GetCurrentTarget()) {
        values.SetTarget(*target);
    }
    WriteSystemInformation(m_log, values, m_system);
}

// The engine gets this as a function and not as a ready value, because Init allocates the cell
// only after the constructor has built the engine. The cell itself is handed over, not a copy of
// what it holds.
FlashDbHandOver CKorvaneAppCore::FlashDbForRuns() {
    const KvrDbFunctions& fn = m_flashDb.Functions();
    FlashDbHandOver db;
    db.getType = fn.GetFlashType;
    db.getName = fn.GetFlashName;
    db.setParameter = fn.SetEmbeddedFlashParameter;
    db.database = reinterpret_cast<void**>(m_flashDb.Cell());
    return db;
}

// When StopAll returns true and a runUntil service was given, the engine is ticked until it is
// quiet or kCloseWaitMs has passed. Close follows in either case, so a run that does not end in
// time cannot hold up the exit for longer than that wait.
void CKorvaneAppCore::StopRuns() {
    if (m_runs->StopAll() && m_runUntil) {
        const uint32_t start = platform::TickMs();
        m_runUntil(
            [this, start] {
                m_runs->Tick();
                return m_runs->Quiet() || platform::TickMs() - start >= kCloseWaitMs;
            },
            kCloseWaitMs);
    }
    m_runs->Close();
}

CKorvaneAppCore::~CKorvaneAppCore() {
    // Goes first, so that an event already queued for the GUI thread finds its weak_ptr expired
    // and leaves the destroyed object alone.
    m_alive.reset();
    Teardown();
}

void CKorvaneAppCore::AddTrace(const std::string& text, int level) {
    m_view.AddTrace(kWindowPage, text, level);
}

CTargetConfig* CKorvaneAppCore::GetCurrentTarget() {
    return m_panel.GetCurrentTarget();
}

// Binds slot 0 to one of the link libraries and asks for its version. A failure does not stop the
// start-up: it gives kNotLoadedVersion and a line kept for later. The binding stays after the
// call, so the last call decides which library slot 0 holds.
std::string CKorvaneAppCore::BindVersion(bool uart) {
    ISequencerPort& slot = m_sequencers->Slot(0);
    const bool bound = uart ? slot.BindUartLink() : slot.BindUsbLink();
    const std::optional<std::string> version = slot.LinkVersion();
    if (!bound || !version) {
        // Page 0 exists from Init on: the line waits for it.
        m_linesBeforePage.push_back("Cannot load " + slot.BindFailure());
        return kNotLoadedVersion;
    }
    return *version;
}

bool CKorvaneAppCore::OnInitDialog() {
    // Without the flash database library nothing further is started: no log, settings or event
    // subscriptions. The reasons go to stderr, since the page for trace lines is only added in
    // Init.
    if (!m_flashDb.IsBound()) {
        if (m_flashDb.Result() == CFlashDbBinding::LoadResult::MissingExports) {
            for (const std::string& name : m_flashDb.Missing()) {
                std::cerr << m_flashDb.FileName() << ": missing function " << name << std::endl;
            }
        } else {
            std::cerr << "Cannot load " << m_flashDb.FileName() << ": " << m_flashDb.Error() << std::endl;
        }
        LockWindow();
        return false;
    }

    // The slots' sequencers read the link libraries' versions through slot 0: UART, then USB.
    m_strUartVersion = BindVersion(true);
    m_strUsbVersion = BindVersion(false);
    m_strLinkDllVersion = m_strUsbVersion; // slot 0 holds the USB library until a link type is chosen
    m_strFlashDbVersion = m_flashDb.Version();

    // The result is not looked at here. m_bInitDone becomes true even when Init stopped early; a
    // failed start-up shows in m_bLocked, which also decides what this method returns.
    Init();
    m_bInitDone = true;
    m_panel.SetInitDone(true);
    m_view.SetTitle(MainWindowTitle(m_strLinkDllVersion));

    // Device events come on any thread (a worker's transfer, the bus's own thread): they are only
    // queued here for the GUI thread.
    std::weak_ptr<bool> alive = m_alive;
    m_deviceEvents = platform::usb::ProcessBus()->Subscribe(
        [this, alive, post = m_postToGui](const platform::usb::UsbEvent& event) {
            if (!post) {
                return;
            }
            // Runs later on the GUI thread. Both checks are made then and not when the event came:
            // the object may have gone in between, and a handler set in the meantime still gets
            // the event.
            post([this, alive, event] {
                if (alive.lock() && m_deviceHandler) {
                    m_deviceHandler(event);
                }
            });
        });
    // Port broadcasts: the serial-port map looked at by its watcher, whose thread reports what changed.
    m_portWatcher = std::make_unique<platform::serial::SerialPortWatcher>();
    m_portEvents = m_portWatcher->Subscribe(
        [this, alive, post = m_postToGui](const platform::serial::SerialPortEvent& event) {
            if (!post) {
                return;
            }
            post([this, alive, event] {
                if (alive.lock() && m_portHandler) {
                    m_portHandler(event);
                }
            });
        });

    if (m_log.IsOpened() && !m_bLocked) {
        m_view.SetFocus(mainctl::Start);
    }
    m_view.SetText(mainctl::DeviceCount, "1");
    return !m_bLocked;
}

bool CKorvaneAppCore::StopInit() {
    LockWindow();
    return false;
}

// The order of the steps matters. Page 0 comes first, so that trace lines have a place to go; the
// settings come before the database, whose path they hold; the tree is built last. StopInit ends
// the sequence at a step the rest cannot do without, and the steps after it are then not run.
bool CKorvaneAppCore::Init() {
    m_flashDb.AllocateCell();
    AddDeviceTab(m_view, 0);
    for (const std::string& line : m_linesBeforePage) {
        AddTrace(line, kError);
    }
    m_linesBeforePage.clear();
    m_bOs64 = m_system.Is64BitMachine();

    switch (m_log.Create(m_workDir)) {
    case CMainLog::Created::FolderFailed:
        AddTrace("Error while creating .\\temp\\ directory", kError);
        return StopInit();
    case CMainLog::Created::FileFailed: {
        const std::string path = m_log.Path().string();
        m_dialogs.ShowMessage("Cannot open LOG file in write access (already opened or read-only)\n " + path +
                              "\n  -> You need to restart the application");
        AddTrace("Cannot open LOG file in write access (already opened or read-only)", kError);
        AddTrace(path, kError);
        AddTrace("-> You need to restart the application", kError);
        // Goes on without a log file, so that settings, database and tree are still loaded; the
        // IsOpened check near the end of Init then locks the window.
        break;
    }
    case CMainLog::Created::Ok:
        break;
    }
    m_log.Trace("CALL", "CKorvaneAppDlg::Init()\n");

    if (!m_settings.Exists()) {
        AddTrace("Ini file not found default will be used", kWarning);
        if (!m_settings.CreateEmpty()) {
            AddTrace("Cannot create ini file", kError);
            return StopInit();
        }
        m_settings.SetDefault();
    } else {
        switch (m_settings.Read()) {
        case CSettingsStore::ReadResult::Ok:
            break;
        case CSettingsStore::ReadResult::WrongVersion:
            AddTrace("Wrong or not up to date ini file: default will be used", kWarning);
            m_settings.SetDefault();
            break;
        case CSettingsStore::ReadResult::TooManyTargets:
            AddTrace("Wrong number_of_target " + std::to_string(m_settings.m_nTargets) +
                         " in ini file (at most " + std::to_string(CSettingsStore::kMaxTargets) + ")",
                     kError);
            // Unlike a wrong version, too many targets do not fall back to the defaults: the
            // window is locked.
            return StopInit();
        }
    }
    if (m_settings.m_targets.empty()) {
        return StopInit();
    }

    FlashDbStartup startup;
    startup.addLine = [this](const std::string& text, int level) { AddTrace(text, level); };
    startup.dialogs = &m_dialogs;
    startup.workDir = m_workDir;
    // `this` is the context that OnFlashDatabaseClosed casts back to the core, so the object must
    // outlive the database. Teardown releases the database before the members go.
    const FlashDbStartup::Result db =
        startup.Run(m_flashDb, m_settings.m_strFlashDbPath, this, &CKorvaneAppCore::OnFlashDatabaseClosed);
    // Recorded before the check of db.ok, because Quit reads it however the start-up ended.
    m_bFlashDbLoaded = db.loaded;
    if (!db.ok) {
        return StopInit();
    }

    m_panel.BuildTree();
    m_panel.EnableControls(true);

    if (!m_log.IsOpened()) {
        LockWindow();
    }
    m_log.Trace("END CALL", "CKorvaneAppDlg::Init()\n");
    return true;
}

// Both flags are needed besides the disabled controls. UpdateStartButton looks only at
// m_bStartAllowed, and SetStartAllowed looks at m_bLocked, so a later permission from the engine
// cannot turn START on again.
void CKorvaneAppCore::LockWindow() {
    DisableLockedControls(m_view);
    m_bLocked = true;
    m_bStartAllowed = false;
    m_view.SetEnabled(mainctl::Start, false);
    m_view.SetEnabled(mainctl::FlashDbViewer, false);
    m_view.SetEnabled(mainctl::UsbViewer, false);
    m_view.SetEnabled(mainctl::DeviceCount, false);
}

void CKorvaneAppCore::SaveFileConfig() {
    m_log.Trace("CALL", "CKorvaneAppDlg::SaveFileConfig()\n");
    std::array<std::string, CSettingsStore::kComPortKeys> ports;
    // The keys of the ini file and the COM lists share one index, so kComPorts must have at least
    // kComPortKeys entries. A list without a choice is saved as an empty string.
    for (std::size_t k = 0; k < ports.size(); ++k) {
        const int id = mainctl::kComPorts[k];
        const int selected = m_view.CurSel(id);
        ports[k] = selected >= 0 ? m_view.EntryText(id, selected) : std::string();
    }
    std::string error;
    if (!m_settings.Save(ports, &error)) {
        m_log.TraceInfo("Cannot save " + m_settings.File().string() + ": " + error + "\n");
        m_dialogs.ShowMessage("Cannot save the configuration file " + m_settings.File().string() + ": " +
                              error);
    }
    m_log.Trace("END CALL", "CKorvaneAppDlg::SaveFileConfig()\n");
}

// The order matters: the database path is read while the database still exists, and the settings
// are saved while the targets still exist. Only then are both freed. A failed save is reported and
// the exit goes on.
void CKorvaneAppCore::Quit() {
    m_dialogs.ShowMessage("Warning: Make sure all boards are disconnected before continue");
    // Targets and database go below: no worker may still read them.
    StopRuns();
    m_sequencers->Shutdown();
    m_log.Trace("CALL", "CKorvaneAppDlg::Quit()\n");
    m_waitBox.Show("Wait...");
    m_waitBox.SetText("Save configuration .ini file...");
    // Only a database that was loaded has a path worth recording; otherwise the setting stays as read.
    if (m_bFlashDbLoaded && m_flashDb.HasDatabase()) {
        m_settings.m_strFlashDbPath = m_flashDb.DefaultPath();
    }
    SaveFileConfig();
    m_waitBox.SetText("Clean memory...");
    m_settings.DeleteTargets();
    // Deleting the database closes an open editor without a callback.
    m_flashDb.Release();
    m_bFlashDbLoaded = false;
    m_bEditorOpen = false;
    m_log.Trace("END CALL", "CKorvaneAppDlg::Quit()\n");
    m_waitBox.Close();
}

// Called by the destructor whether or not Quit ran before, so DeleteTargets, Release and Shutdown
// must bear a second call. The subscriptions end first, the port one before the watcher it came
// from, so that no event arrives during the rest. Unlike Quit it does not wait for the runs: it
// closes the engine and aborts the slots that are not FREE.
void CKorvaneAppCore::Teardown() {
    m_deviceEvents.Reset();
    m_portEvents.Reset();
    m_portWatcher.reset();
    if (m_runs) {
        m_runs->Close();
    }
    if (m_sequencers) {
        for (int slot = 0; slot < ISlotSequencers::kSlots; ++slot) {
            // A transfer in hand ends now instead of at its time-out.
            if (m_runs && m_runs->GetMmiState(slot) != FREE) {
                m_sequencers->Slot(slot).SetAbort(1);
            }
        }
        m_sequencers->Shutdown();
    }
    m_settings.DeleteTargets();
    m_flashDb.Release();
    m_bEditorOpen = false;
}

void CKorvaneAppCore::OnFlashDatabaseViewer() {
    if (!m_bFlashDbLoaded) {
        m_dialogs.ShowMessage(" ERROR : Flash Database is not correctly initialized ");
        return;
    }
    const KvrDbFunctions& fn = m_flashDb.Functions();
    // 1 means that the editor was opened, and START is held back until OnFlashDatabaseClosed
    // reports its end. 2 means that it was open already, so the flag stays as it is.
    switch (fn.CreateViewer(m_editorParent, m_flashDb.Cell())) {
    case 1:
        m_bEditorOpen = true;
        break;
    case 2:
        m_dialogs.ShowMessage(" Flash Database is already opened, close Flash Database Editor window ");
        break;
    default:
        m_dialogs.ShowMessage("Flash Database Editor not available");
        break;
    }
    UpdateStartButton();
}

// Static, so that it can be passed as a plain function pointer; the core comes back through the
// context. Clearing m_bEditorOpen on the first report makes the second one do nothing.
void CKorvaneAppCore::OnFlashDatabaseClosed(void* context, int /*state*/) {
    auto* core = static_cast<CKorvaneAppCore*>(context);
    if (core == nullptr || !core->m_bEditorOpen) {
        return; // Exit reports twice
    }
    core->m_bEditorOpen = false;
    core->UpdateStartButton();
}

void CKorvaneAppCore::SetStartAllowed(bool allowed) {
    // The permission is kept apart from the button's state, so that START can return to it when
    // the editor closes. On a locked window each request is stored as false.
    m_bStartAllowed = allowed && !m_bLocked;
    UpdateStartButton();
}

void CKorvaneAppCore::UpdateStartButton() {
    // The editor holds the button back only while it reads exactly "&START". With the editor open
    // and START allowed, that text gives a disabled button, and any other text leaves it enabled.
    // A new caption must be changed here too.
    const bool editorBlocks = m_bEditorOpen && m_view.Text(mainctl::Start) == "&START";
    m_view.SetEnabled(mainctl::Start, m_bStartAllowed && !editorBlocks);
}

void CKorvaneAppCore::ShowContextHelp(int controlId) {
    // The text depends on the Erase and Upload boxes as they are now, so one control can give
    // different help at different times. A control without a text opens no box.
    const std::optional<std::string> text =
        ContextHelpText(controlId, m_view.IsChecked(mainctl::Erase), m_view.IsChecked(mainctl::Upload));
    if (text) {
        m_dialogs.ShowMessage(*text, platform::ui::MessageIcon::Information);
    }
}

// Changes only the active version, which the title and the next log header show. The UART and USB
// versions read at start-up stay as they are, and AboutText lists those two.
void CKorvaneAppCore::SetLinkDllVersion(const std::string& version) {
    m_strLinkDllVersion = version;
    m_view.SetTitle(MainWindowTitle(version));
}

std::string CKorvaneAppCore::AboutText() const {
    return std::string("\t* Ostrel Version : \t") + kOstrelVersion +
           "\n\n                \t - Flash Database DLL Version \t" + m_strFlashDbVersion +
           "  \n                \t - COM UART DLL Version       \t" + m_strUartVersion +
           "  \n                \t - COM USB DLL Version        \t" + m_strUsbVersion;
}
