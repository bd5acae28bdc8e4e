/*
 * Ties the main window's parts together: settings, log, flash database, target panel, serial
 * ports, device events and the run engine. The constructor only wires them; OnInitDialog then
 * binds the libraries, loads the settings and the database through Init, and subscribes to the
 * device events. A failed start does not end the program but locks the window, and m_bLocked keeps
 * START off from then on. Events from other threads are queued to the GUI thread and dropped once
 * m_alive is gone. Quit stops the runs, saves and frees; the destructor frees what is left without
 * saving.
 */
#include "app/KorvaneAppCore.h"

#include "core/AppVersion.h"
#include "core/ContextHelp.h"
#include "core/FlashDbStartup.h"
#include "core/LogHeader.h"
#include "core/MainView.h"
#include "core/SystemInfo.h"
#include "core/WaitBox.h"
#include "devices/Backdoor.h"
#include "devices/DeviceArrival.h"
#include "devices/SerialPanelModel.h"
#include "panel/ModelFile.h"
#include "panel/ModelPanel.h"
#include "platform/clock/Clock.h"
#include "platform/ui/Dialogs.h"
#include "run/EngineSlotWorkerLinks.h"
#include "run/SlotDisplay.h"

#include <array>
#include <iostream>
#include <thread>

namespace {

// Trace levels, passed on to the view by AddTrace.
constexpr int kError = 2;
constexpr int kWarning = 4;

// A listener that queues each event for `handler` on the GUI thread's loop, in order; nothing runs once
// the window is gone.
template <class Event>
std::function<void(const Event&)> QueuedForGui(std::function<void(std::function<void()>)> post,
                                               std::weak_ptr<bool> alive,
                                               const std::function<void(const Event&)>* handler) {
    return [post = std::move(post), alive = std::move(alive), handler](const Event& event) {
        if (!post) {
            return;
        }
        // The event is copied, since the listener's reference may not last until the GUI thread
        // gets to it. The handler is kept as a pointer into the core.
        post([alive, handler, event] {
            // The alive test must come first: the handler is a member of the core, and its pointer
            // may be read only while the core exists.
            if (alive.lock() && *handler) {
                (*handler)(event);
            }
        });
    };
}

} // namespace

// The target panel as a run reads it.
class CKorvaneAppCore::CPanelRunPanel final : public IRunPanel {
public:
    // Keeps a reference and reads the panel at each call, so a run sees the panel as it is at that
    // moment, not as it was at START.
    explicit CPanelRunPanel(CPanelModel& panel) : m_panel(panel) {}
    CTargetConfig* CurrentTarget() override { return m_panel.GetCurrentTarget(); }
    TreeItem CurrentTargetItem() const override { return m_panel.CurrentTargetItem(); }
    bool MainTableValid() const override { return m_panel.m_bMainTableValid; }
    bool TolvoTableChosen() const override { return m_panel.m_bTolvoTableChosen; }
    ITableSource* MainTable() override { return &m_panel.MainTable(); }
    ITableSource* TolvoTable() override { return &m_panel.TolvoTable(); }
    std::string AppFile() const override { return m_panel.m_strAppFile; }
    std::string AppFolder() const override { return m_panel.m_strAppFolder; }
    std::string TolvoFile() const override { return m_panel.m_strTolvoAppFile; }
    std::string TolvoFolder() const override { return m_panel.m_strTolvoFolder; }
    void EnableControls() override { m_panel.EnableControls(true); }
    bool IsPartitionTableMode() override { return m_panel.IsPartitionTableMode(); }

private:
    CPanelModel& m_panel;
};

CKorvaneAppCore::CKorvaneAppCore(AppCoreServices services, CFlashDbBinding flashDb)
    : m_view(*services.view), m_dialogs(*services.dialogs), m_waitBox(*services.waitBox),
      m_system(*services.system), m_sequencers(std::move(services.sequencers)),
      m_workDir(std::move(services.workDir)), m_editorParent(services.editorParent),
      m_flashDb(std::move(flashDb)), m_settings(m_workDir / "korvane.ini"),
      m_panel(m_view, m_dialogs, m_waitBox, m_settings), m_runUntil(std::move(services.runUntil)),
      m_runPanel(std::make_unique<CPanelRunPanel>(m_panel)) {
    m_panel.SetLog([this](const std::string& line) { m_log.TraceInfo(line); });
    // Page 0 is the window's: a record lost off its thread is told there through the window's queue.
    m_log.SetLostRecords([this, gui = std::this_thread::get_id()](const std::string& warning) {
        // The thread that runs the constructor is taken as the GUI thread. On it the warning is
        // shown at once; from another it is posted, with a weak m_alive so that a late call does
        // nothing.
        if (std::this_thread::get_id() == gui) {
            AddTrace(warning, kWarning);
            return;
        }
        m_runs->PostToWindow([this, alive = std::weak_ptr<bool>(m_alive), warning] {
            if (alive.lock()) {
                AddTrace(warning, kWarning);
            }
        });
    });
    // The engine borrows the view, dialogs, log, sequencers and panel as plain pointers, so they
    // must stay valid until it is closed.
    RunEngineServices runs;
    runs.view = &m_view;
    runs.dialogs = &m_dialogs;
    runs.wait = &m_waitBox;
    runs.log = &m_log;
    runs.sequencers = m_sequencers.get();
    runs.panel = m_runPanel.get();
    runs.postToGui = std::move(services.postToGui);
    runs.writeHeader = [this] { WriteLogHeader(); };
    runs.setStartAllowed = [this](bool allowed) { SetStartAllowed(allowed); };
    runs.flashDb = [this] { return FlashDbForRuns(); };
    runs.workDir = m_workDir.string();
    runs.reconnectMs = services.reconnectMs;
    runs.holdRunner = std::move(services.holdRunner);
    // Made before the parts below, which take a reference to the engine or to something built on
    // it.
    m_runs = std::make_unique<CRunEngine>(std::move(runs));

    m_linkSlots = std::make_unique<CEngineSlotWorkerLinks>(*m_runs);
    CSerialPanelModel::Services serial;
    serial.view = &m_view;
    serial.dialogs = &m_dialogs;
    serial.log = &m_log;
    serial.linkSlots = m_linkSlots.get();
    serial.currentTarget = [this] { return GetCurrentTarget(); };
    serial.setLinkDllVersion = [this](const std::string& version) { SetLinkDllVersion(version); };
    m_serialPanel = std::make_unique<CSerialPanelModel>(std::move(serial));
    m_panel.SetLinkChoice(m_serialPanel.get());
    // The serial panel needs the link slots, which need the engine, while the engine needs the
    // serial panel. The circle is closed here, once both exist.
    m_runs->SetSerialPorts(*m_serialPanel);
    m_backdoor = std::make_unique<CBackdoor>(m_log);
    m_arrival = std::make_unique<CDeviceArrival>(m_log, *m_runs, *m_linkSlots, *m_serialPanel, *m_backdoor);
    // Stored as members because QueuedForGui keeps their addresses; a local function would be gone
    // when the first event arrives.
    m_deviceHandler = [this](const platform::usb::UsbEvent& event) { m_arrival->OnUsbEvent(event); };
    m_portHandler = [this](const platform::serial::SerialPortEvent& event) { m_arrival->OnPortEvent(event); };
    m_modelPanel = std::make_unique<CModelPanel>(m_panel, m_view, m_settings);
    // Nothing of the panel changes under a run's workers.
    m_modelFile = std::make_unique<CModelFile>(*m_modelPanel, m_dialogs, [this] { return !RunIdle(); });
}

// Turns the engine's negative "no slot" into nullopt; slot 0 is a valid answer.
std::optional<int> CKorvaneAppCore::SlotHolding(const std::string& interfaceName) const {
    const int slot = m_runs->SlotHolding(PhoneName(interfaceName));
    return slot >= 0 ? std::optional<int>(slot) : std::nullopt;
}

void CKorvaneAppCore::Tick() {
    m_runs->Tick();
    m_arrival->Tick();
}

// Control texts are read from the view when the header is written, so it shows what the window
// displays at that time. Without a current target, the target's values keep their defaults.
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

// Lends a run three library functions and the cell that holds the database. Nothing is copied or
// owned, so a run must be over before m_flashDb.Release().
FlashDbHandOver CKorvaneAppCore::FlashDbForRuns() {
    const KvrDbFunctions& fn = m_flashDb.Functions();
    FlashDbHandOver db;
    db.getType = fn.GetFlashType;
    db.getName = fn.GetFlashName;
    db.setParameter = fn.SetEmbeddedFlashParameter;
    db.database = reinterpret_cast<void**>(m_flashDb.Cell());
    return db;
}

// Waits only if StopAll reports something to wait for and a way to wait was supplied. The engine
// is closed in either case, even when the time ran out.
void CKorvaneAppCore::StopRuns() {
    if (m_runs->StopAll() && m_runUntil) {
        const uint32_t start = platform::TickMs();
        m_runUntil(
            [this, start] {
                // The wait has to call Tick itself, so that the engine keeps working while the
                // workers finish. It ends when the engine is quiet or after kCloseWaitMs.
                m_runs->Tick();
                return m_runs->Quiet() || platform::TickMs() - start >= kCloseWaitMs;
            },
            kCloseWaitMs);
    }
    m_runs->Close();
}

CKorvaneAppCore::~CKorvaneAppCore() {
    // Goes first, so that calls still queued find the weak pointer expired and do not touch
    // members being torn down.
    m_alive.reset();
    Teardown();
}

void CKorvaneAppCore::AddTrace(const std::string& text, int level) {
    m_view.AddTrace(kWindowPage, text, level);
}

CTargetConfig* CKorvaneAppCore::GetCurrentTarget() {
    return m_panel.GetCurrentTarget();
}

// Idle needs all three: no run, no START press still being handled, and a quiet engine. A press in
// flight counts as busy because it may be about to start a run.
bool CKorvaneAppCore::RunIdle() const {
    return !m_runs->IsRunning() && !m_runs->PressInFlight() && m_runs->Quiet();
}

AdvancedConfigServices CKorvaneAppCore::AdvancedSettingsServices() {
    // The pages show what the current slot's last run read or burnt; its worker is idle while they do.
    ISlotWorker& sequencer = m_runs->Sequencer(m_runs->CurrentSequencer());
    AdvancedConfigServices services;
    services.dialogs = &m_dialogs;
    // The buffer and the callback that clears its filled mark both come from the slot chosen
    // above, even if another slot becomes current later.
    services.otpBuffer = sequencer.OtpBuffer();
    services.clearOtpBufferFilled = [&sequencer] { sequencer.ClearOtpBufferFilled(); };
    services.runIdle = [this] { return RunIdle(); };
    return services;
}

SecurityConfigServices CKorvaneAppCore::SecuritySettingsServices() {
    SecurityConfigServices services;
    services.dialogs = &m_dialogs;
    services.runIdle = [this] { return RunIdle(); };
    return services;
}

// Binds one link library in slot 0 just to learn its version, and leaves it bound. The second call
// therefore decides which library the slot holds afterwards.
std::string CKorvaneAppCore::BindVersion(bool uart) {
    ISlotWorker& slot = m_sequencers->Slot(0);
    // Bind takes true for USB, hence the negation.
    const bool bound = slot.Bind(!uart);
    const LinkBinding binding = slot.Binding();
    // A library that binds but gives no version is treated like one that fails to bind.
    if (!bound || !binding.version) {
        // Page 0 exists from Init on: the line waits for it. Noted, so that the panel, which binds the
        // target's link again in Init, does not name it twice.
        if (m_serialPanel->NoteBindFailure(!uart, binding.failure)) {
            m_linesBeforePage.push_back("Cannot load " + binding.failure);
        }
        return kNotLoadedVersion;
    }
    return *binding.version;
}

// Returns true only when the window is usable. Apart from the early exit for an unbound flash
// database, a locked window still gets its title, its events and its port lists.
bool CKorvaneAppCore::OnInitDialog() {
    if (!m_flashDb.IsBound()) {
        // No trace page exists yet, so these lines go to stderr. Missing functions are listed one
        // per line; another failure gives the library's own error.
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

    // The result is not needed: each failing path in Init locks the window, and m_bLocked is what
    // the code below tests.
    Init();
    m_bInitDone = true;
    m_panel.SetInitDone(true);
    m_view.SetTitle(MainWindowTitle(m_strLinkDllVersion));

    // Device events come on any thread (a worker's transfer, the bus's own thread), port broadcasts on
    // the thread that changed the serial-port map or its watcher's own: both are only queued here for
    // the GUI thread, in their place among the workers' reports (a phone pulled during a transfer is gone
    // before the worker's error says the transfer broke).
    const auto toWindow = [runs = m_runs.get()](std::function<void()> call) {
        runs->PostToWindow(std::move(call));
    };
    // Subscribed only after Init, so handlers never meet a half-built panel or an empty target
    // list from before it.
    m_deviceEvents =
        platform::usb::ProcessBus()->Subscribe(QueuedForGui(toWindow, m_alive, &m_deviceHandler));
    m_portWatcher = std::make_unique<platform::serial::SerialPortWatcher>();
    m_portEvents = m_portWatcher->Subscribe(QueuedForGui(toWindow, m_alive, &m_portHandler));

    // A disabled START cannot take the focus, so it is set only where the button may be used.
    if (m_log.IsOpened() && !m_bLocked) {
        m_view.SetFocus(mainctl::Start);
    }
    m_view.SetText(mainctl::DeviceCount, "1");
    // Whatever Init gave: the lists hold the stored ports, which Quit writes back; a locked window
    // keeps them disabled.
    m_serialPanel->RefreshComPortList();
    m_serialPanel->InitComPortCombos(m_settings.m_strUart);
    return !m_bLocked;
}

// Returns false so that Init can lock the window and leave in one statement.
bool CKorvaneAppCore::StopInit() {
    LockWindow();
    return false;
}

// Runs in a fixed order: trace page, log, settings, flash database, tree. Each step reports on the
// page made first, and the tree comes last because it shows what the others loaded. True means the
// steps ran through, not that the window is unlocked.
bool CKorvaneAppCore::Init() {
    m_flashDb.AllocateCell();
    // Must come before the first AddTrace below, which writes to this page.
    AddDeviceTab(m_view, 0);
    // Shows the bind failures that BindVersion noted while there was no page.
    for (const std::string& line : m_linesBeforePage) {
        AddTrace(line, kError);
    }
    m_linesBeforePage.clear();
    m_bOs64 = m_system.Is64BitMachine();

    switch (m_log.Create(m_workDir)) {
    case CMainLog::Created::FolderFailed:
        AddTrace("Error while creating .\\temp\\ directory", kError);
        return StopInit();
    // Unlike a missing folder, this does not stop Init: the settings and the tree are still loaded
    // for viewing, and the window is locked at the end.
    case CMainLog::Created::FileFailed: {
        const std::string path = m_log.Path().string();
        m_dialogs.ShowMessage("Cannot open LOG file in write access (already opened or read-only)\n " + path +
                              "\n  -> You need to restart the application");
        AddTrace("Cannot open LOG file in write access (already opened or read-only)", kError);
        AddTrace(path, kError);
        AddTrace("-> You need to restart the application", kError);
        break;
    }
    case CMainLog::Created::Ok:
        break;
    }
    m_log.Trace("CALL", "CKorvaneAppDlg::Init()\n");

    std::string refused;
    switch (m_settings.Check(refused)) {
    case CSettingsStore::FileState::Missing:
        AddTrace("Ini file not found default will be used", kWarning);
        // The file is created before the defaults are taken, so a folder that cannot be written to
        // is noticed now and not when the program closes.
        if (!m_settings.CreateEmpty()) {
            AddTrace("Cannot create ini file", kError);
            return StopInit();
        }
        m_settings.SetDefault();
        break;
    case CSettingsStore::FileState::Refused:
        // A FIFO, a device or a file above the limit is neither waited on nor replaced by an empty one.
        AddTrace(refused, kError);
        AddTrace("Ini file not read: default will be used", kWarning);
        m_settings.SetDefault();
        break;
    case CSettingsStore::FileState::Readable:
        switch (m_settings.Read()) {
        case CSettingsStore::ReadResult::Ok:
            break;
        // A file of another version is left alone here and only its values are ignored; the
        // defaults take their place.
        case CSettingsStore::ReadResult::WrongVersion:
            AddTrace("Wrong or not up to date ini file: default will be used", kWarning);
            m_settings.SetDefault();
            break;
        // More targets than the store accepts is an error, not a reason for defaults, so the
        // window is locked and the message gives both the count found and the limit.
        case CSettingsStore::ReadResult::TooManyTargets:
            AddTrace("Wrong number_of_target " + std::to_string(m_settings.m_nTargets) +
                         " in ini file (at most " + std::to_string(CSettingsStore::kMaxTargets) + ")",
                     kError);
            return StopInit();
        }
        break;
    }
    // A file can be read without error and still hold no target, for example with number_of_target
    // 0. The panel would then have nothing to show.
    if (m_settings.m_targets.empty()) {
        return StopInit();
    }

    FlashDbStartup startup;
    startup.addLine = [this](const std::string& text, int level) { AddTrace(text, level); };
    startup.dialogs = &m_dialogs;
    startup.workDir = m_workDir;
    // Passes this object as the context that OnFlashDatabaseClosed gets back when the editor
    // closes.
    const FlashDbStartup::Result db =
        startup.Run(m_flashDb, m_settings.m_strFlashDbPath, this, &CKorvaneAppCore::OnFlashDatabaseClosed);
    // Recorded before the result is tested, so Quit and the viewer know about the database even if
    // the start stops here.
    m_bFlashDbLoaded = db.loaded;
    if (!db.ok) {
        return StopInit();
    }

    m_panel.BuildTree();
    m_panel.EnableControls(true);

    // Has to follow EnableControls, which would otherwise enable again what the lock disables.
    if (!m_log.IsOpened()) {
        LockWindow();
    }
    m_log.Trace("END CALL", "CKorvaneAppDlg::Init()\n");
    return true;
}

// Setting m_bLocked is what makes the lock last: SetStartAllowed masks later requests with it. The
// controls outside the shared list are disabled one by one.
void CKorvaneAppCore::LockWindow() {
    DisableLockedControls(m_view);
    m_bLocked = true;
    m_bStartAllowed = false;
    m_view.SetEnabled(mainctl::Start, false);
    m_view.SetEnabled(mainctl::FlashDbViewer, false);
    m_view.SetEnabled(mainctl::UsbViewer, false);
    m_view.SetEnabled(mainctl::DeviceCount, false);
}

// Takes the ports from the combo boxes as they stand now. A combo with nothing selected gives an
// empty string.
void CKorvaneAppCore::SaveFileConfig() {
    m_log.Trace("CALL", "CKorvaneAppDlg::SaveFileConfig()\n");
    std::array<std::string, CSettingsStore::kComPortKeys> ports;
    for (std::size_t k = 0; k < ports.size(); ++k) {
        const int id = mainctl::kComPorts[k];
        const int selected = m_view.CurSel(id);
        ports[k] = selected >= 0 ? m_view.EntryText(id, selected) : std::string();
    }
    std::string error;
    // A failed save is logged and shown but does not stop the caller, so Quit goes on to free its
    // memory.
    if (!m_settings.Save(ports, &error)) {
        m_log.TraceInfo("Cannot save " + m_settings.File().string() + ": " + error + "\n");
        m_dialogs.ShowMessage("Cannot save the configuration file " + m_settings.File().string() + ": " +
                              error);
    }
    m_log.Trace("END CALL", "CKorvaneAppDlg::SaveFileConfig()\n");
}

// The order matters: the runs end first, then the settings are saved, and only then are the
// targets and the database freed, since saving reads both.
void CKorvaneAppCore::Quit() {
    // A START under way would else go on, and start its run, while the window asks and closes.
    m_runs->CancelPress();
    m_dialogs.ShowMessage("Warning: Make sure all boards are disconnected before continue");
    // Targets and database go below: no worker may still read them.
    StopRuns();
    // StopRuns may give up after its time limit, so the workers themselves are stopped here before
    // anything they read is deleted.
    m_sequencers->Shutdown();
    m_log.Trace("CALL", "CKorvaneAppDlg::Quit()\n");
    m_waitBox.Show("Wait...");
    m_waitBox.SetText("Save configuration .ini file...");
    // Only a database that was loaded from or saved to a file has a path worth recording; otherwise the
    // setting stays as read.
    if (m_bFlashDbLoaded && m_flashDb.HasDatabase()) {
        // An empty path would erase the stored one, so it is skipped.
        if (std::string path = m_flashDb.DefaultPath(); !path.empty()) {
            m_settings.m_strFlashDbPath = std::move(path);
        }
    }
    SaveFileConfig();
    m_waitBox.SetText("Clean memory...");
    // Only after SaveFileConfig, which writes the targets to the file.
    m_settings.DeleteTargets();
    // Deleting the database closes an open editor without a callback.
    m_flashDb.Release();
    m_bFlashDbLoaded = false;
    m_bEditorOpen = false;
    m_log.Trace("END CALL", "CKorvaneAppDlg::Quit()\n");
    m_waitBox.Close();
}

// Frees without asking or saving, and may follow Quit, which has already done part of it. Events
// are cut off first so that nothing new is queued while the rest goes.
void CKorvaneAppCore::Teardown() {
    m_deviceEvents.Reset();
    // The subscription ends before the watcher that serves it.
    m_portEvents.Reset();
    m_portWatcher.reset();
    if (m_runs) {
        m_runs->Close();
    }
    if (m_sequencers) {
        // Abort is set on all busy slots before Shutdown, so they wind up side by side rather than
        // one after another.
        for (int slot = 0; slot < ISlotWorkers::kSlots; ++slot) {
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
    // The library answers 1 for an editor now open and 2 for one that already was; other values
    // mean there is none. Only 1 changes m_bEditorOpen.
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

// Static because the library calls it through a plain function pointer; the context brings the
// object back.
void CKorvaneAppCore::OnFlashDatabaseClosed(void* context, int /*state*/) {
    auto* core = static_cast<CKorvaneAppCore*>(context);
    if (core == nullptr || !core->m_bEditorOpen) {
        return; // Exit reports twice
    }
    // Cleared before the button is updated, as UpdateStartButton reads it. It also makes a second
    // report return early.
    core->m_bEditorOpen = false;
    core->UpdateStartButton();
}

// Keeps the engine's permission apart from the button's state, so that closing the editor can
// restore START without asking the engine again. In a locked window the permission stays false.
void CKorvaneAppCore::SetStartAllowed(bool allowed) {
    m_bStartAllowed = allowed && !m_bLocked;
    UpdateStartButton();
}

void CKorvaneAppCore::UpdateStartButton() {
    // The open editor blocks the button only while it reads "&START". With another caption it
    // stays usable if allowed, so an open editor does not disable it then.
    const bool editorBlocks = m_bEditorOpen && m_view.Text(mainctl::Start) == "&START";
    m_view.SetEnabled(mainctl::Start, m_bStartAllowed && !editorBlocks);
}

// The answer can depend on whether Erase and Upload are ticked, so both are read at each request.
// A control without a text opens no box.
void CKorvaneAppCore::ShowContextHelp(int controlId) {
    const std::optional<std::string> text =
        ContextHelpText(controlId, m_view.IsChecked(mainctl::Erase), m_view.IsChecked(mainctl::Upload));
    if (text) {
        m_dialogs.ShowMessage(*text, platform::ui::MessageIcon::Information);
    }
}

// Changes the stored version and the title together, so the log header, which uses the stored one,
// names the same library as the window.
void CKorvaneAppCore::SetLinkDllVersion(const std::string& version) {
    m_strLinkDllVersion = version;
    m_view.SetTitle(MainWindowTitle(version));
}

// Uses the versions found at start; a library that could not be bound appears with
// kNotLoadedVersion.
std::string CKorvaneAppCore::AboutText() const {
    return std::string("\t* Ostrel Version : \t") + kOstrelVersion +
           "\n\n                \t - Flash Database DLL Version \t" + m_strFlashDbVersion +
           "  \n                \t - COM UART DLL Version       \t" + m_strUartVersion +
           "  \n                \t - COM USB DLL Version        \t" + m_strUsbVersion;
}
