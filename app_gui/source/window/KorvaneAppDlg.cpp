/*
 * Builds the main window from a table of control descriptions and acts as the view through which
 * the core reads and changes controls by numeric id. A user action goes from a widget's signal to
 * Fire, which runs the handler stored for that id; handlers call the core's models, which answer
 * through the setters here. Changes made by the program must not fire handlers again, so Connect
 * picks signals of user actions where Qt has them, and the tree is muted with m_treeByProgram. The
 * core is created after the widgets and torn down before them.
 */
#include "window/KorvaneAppDlg.h"

#include "app_tracedebug/source/TraceListTabCtrl.h"
#include "core/ContextHelp.h"
#include "core/SystemInfo.h"
#include "devices/Backdoor.h"
#include "devices/SerialPanelModel.h"
#include "devices/SimUsbCable.h"
#include "panel/ModelFile.h"
#include "platform/clock/Clock.h"
#include "platform/ui/QtDialogs.h"
#include "window/AboutDlg.h"
#include "window/AppIcons.h"
#include "window/PartitionTableDialog.h"
#include "window/QtTargetSettingsDialogs.h"
#include "window/UsbViewerDlg.h"
#include "window/WaitDlg.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <QWhatsThis>

namespace {

// Holds the TreeItem id inside the Qt item, so an item handed back by the tree can be turned into
// the id callers use.
constexpr int kItemIdRole = Qt::UserRole + 1;
// Holds the highlight state as a flag of its own, apart from the brushes that show it.
constexpr int kHighlightRole = Qt::UserRole + 2;

QString Name(int id) {
    return QStringLiteral("c%1").arg(id);
}

QColor FromColorRef(uint32_t colour) {
    // Red sits in the lowest byte: 0x0000FF is pure red and 0xFF0000 pure blue, the reverse of the
    // usual RGB notation.
    return QColor(static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                  static_cast<int>((colour >> 16) & 0xFF));
}

// The sorted list orders as the platform's sorted combo box does: ASCII letters without regard to case.
int CompareNoCase(const QString& a, const QString& b) {
    return QString::compare(a, b, Qt::CaseInsensitive);
}

} // namespace

// The order of steps matters. Build makes the controls the core will act on, then the services are
// gathered and the core is created from them, and only then can handlers be set, since they hold
// references to objects inside the core.
CKorvaneAppDlg::CKorvaneAppDlg(Options options, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
    setObjectName(Name(102));
    setWindowTitle(QStringLiteral("Ostrel"));
    setWindowIcon(AppIcon());
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(12);
    setFont(font);
    Build();

    // Kept as given, null included, because ConnectPanel hands it to the settings dialogs, which
    // can then tell a supplied object from the fallback made just below.
    m_givenDialogs = options.dialogs;
    platform::ui::IDialogs* dialogs = options.dialogs;
    if (dialogs == nullptr) {
        m_ownDialogs = std::make_unique<platform::ui::CQtDialogs>(this);
        dialogs = m_ownDialogs.get();
    }
    const ISystemInfo* system = options.system;
    if (system == nullptr) {
        m_ownSystem = std::make_unique<CPosixSystemInfo>();
        system = m_ownSystem.get();
    }
    m_waitDlg = new CWaitDlg(this);

    AppCoreServices services;
    services.view = this;
    services.dialogs = dialogs;
    services.waitBox = m_waitDlg;
    services.system = system;
    services.sequencers = std::move(options.sequencers);
    services.workDir = std::move(options.workDir);
    // The job is queued to this object's thread, so a worker may post it and it still runs on the
    // GUI thread, after the current event is finished. Jobs still waiting when the window is
    // destroyed are dropped with it.
    services.postToGui = [this](std::function<void()> job) {
        QMetaObject::invokeMethod(this, std::move(job), Qt::QueuedConnection);
    };
    services.editorParent = static_cast<QWidget*>(this);
    // Waits without freezing the window by handling events in rounds of up to 50 ms. The condition
    // is tested before the time limit, so with a timeout of 0 a condition that already holds still
    // gives true. Other handlers can run during the wait, so a caller must not assume that its
    // state is unchanged afterwards.
    services.runUntil = [](const std::function<bool()>& done, uint32_t timeoutMs) {
        const uint32_t start = platform::TickMs();
        while (!done()) {
            if (platform::TickMs() - start >= timeoutMs) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return true;
    };
    services.reconnectMs = options.reconnectMs;
    services.holdRunner = std::move(options.holdRunner);
    m_core = std::make_unique<CKorvaneAppCore>(std::move(services), std::move(options.flashDb));

    // The handlers keep this reference after the constructor returns, so none of them may run once
    // m_core is gone.
    CRunEngine& runs = m_core->Runs();
    SetHandler(mainctl::Start, [&runs] { runs.OnButtonStart(); });
    SetHandler(mainctl::TraceTabs, [&runs] { runs.OnDeviceTabClick(); });
    SetHandler(mainctl::MainSelected, [&runs] { runs.OnTableBoxClicked(); });
    SetHandler(mainctl::TolvoSelected, [&runs] { runs.OnTableBoxClicked(); });
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { m_core->Tick(); });
    timer->start(kTickMs);
    // The open USB list names the slot of each phone; no bus event comes when a slot frees its phone.
    runs.SetHoldingListener([this] {
        if (m_usbViewer && m_usbViewer->isVisible()) {
            // Queued, so the list is refreshed from the event loop and not in the middle of the
            // engine's own notification. The call goes by name, so renaming Refresh breaks it at
            // run time, not at compile time.
            QMetaObject::invokeMethod(m_usbViewer.data(), "Refresh", Qt::QueuedConnection);
        }
    });

    ConnectPanel();
    ConnectDevices();

    SetHandler(mainctl::FlashDbViewer, [this] { m_core->OnFlashDatabaseViewer(); });
    SetHandler(mainctl::UsbViewer, [this] { OnUsbViewer(); });
    SetHandler(mainctl::Help, [this] { OnContextHelpButton(); });
}

CKorvaneAppDlg::~CKorvaneAppDlg() {
    // Workers, device events, targets, database and library go while every widget still exists.
    if (m_usbViewer) {
        // Goes before the core, because the viewer's slot lookup holds a raw pointer to it.
        delete m_usbViewer.data();
    }
    m_core->Teardown();
    // From here on eventFilter finds a null core and merely passes events on.
    m_core.reset();
}

bool CKorvaneAppDlg::OnInitDialog() {
    return m_core->OnInitDialog();
}

void CKorvaneAppDlg::Build() {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    // The window takes the size its layout asks for, which is the fixed client area plus the menu
    // bar, and the user cannot resize it.
    page->setSizeConstraint(QLayout::SetFixedSize);
    // Needs the layout created above, since the menu bar is attached to it.
    BuildMenu();
    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    client->setFixedSize(kMainWidth, kMainHeight);
    page->addWidget(client);
    for (const MainControl& c : MainControls()) {
        QWidget* widget = MakeControl(client, c);
        // Positions are absolute within the client area; no layout manages these widgets.
        widget->setGeometry(c.x, c.y, c.width, c.height);
        if (c.kind == MainControlKind::Group) {
            // Group boxes are siblings of the controls they frame, not their parents. Unless
            // lowered, a box created later would lie over those controls and take their clicks.
            widget->lower();
        }
        if ((c.flags & kHidden) != 0) {
            widget->hide();
        }
        if ((c.flags & kDisabled) != 0) {
            widget->setEnabled(false);
        }
        // An id of 0 marks a control nobody addresses: it gets no name, no handler and no context
        // help, and Control cannot find it.
        if (c.id != 0) {
            m_controls[c.id] = widget;
            widget->setObjectName(Name(c.id));
            // Events start to reach eventFilter here, before the core exists, which is why the
            // filter tests m_core first.
            widget->installEventFilter(this);
            Connect(c.id, widget);
        }
    }
}

// Creates the widget for one table row; position, visibility and enabling are left to Build. The
// tree and the tab control are also stored in their own members, which Connect compares against,
// so this has to run before Connect does.
QWidget* CKorvaneAppDlg::MakeControl(QWidget* client, const MainControl& c) {
    const QString text = QString::fromLatin1(c.text);
    switch (c.kind) {
    case MainControlKind::Group:
        return new QGroupBox(text, client);
    case MainControlKind::Label:
        return new QLabel(text, client);
    case MainControlKind::Button: {
        auto* button = new QPushButton(text, client);
        button->setAutoDefault(false); // Enter presses no button: START is pressed on purpose only
        if ((c.flags & kLarge) != 0) {
            QFont big = button->font();
            big.setBold(true);
            big.setPixelSize(18);
            button->setFont(big);
        }
        if (c.id == mainctl::Help) {
            button->setIcon(HelpIcon());
            // The icon takes the place of the table's text, which would otherwise stand beside it.
            button->setText(QString());
            button->setToolTip(QStringLiteral("Context help"));
        }
        return button;
    }
    case MainControlKind::Check: {
        auto* check = new QCheckBox(text, client);
        check->setChecked((c.flags & kChecked) != 0);
        return check;
    }
    case MainControlKind::Radio: {
        auto* radio = new QRadioButton(text, client);
        radio->setAutoExclusive(false); // the window sets and clears each radio button itself
        return radio;
    }
    case MainControlKind::List: {
        auto* list = new QComboBox(client);
        list->setEditable(false);
        return list;
    }
    case MainControlKind::Edit: {
        auto* edit = new QLineEdit(client);
        // A length of 0 in the table leaves Qt's own limit in force.
        if (c.maxLength > 0) {
            edit->setMaxLength(c.maxLength);
        }
        edit->setReadOnly((c.flags & kReadOnly) != 0);
        return edit;
    }
    case MainControlKind::Tree: {
        m_tree = new QTreeWidget(client);
        m_tree->setHeaderHidden(true);
        m_tree->setColumnCount(1);
        m_tree->setSelectionMode(QAbstractItemView::SingleSelection);
        return m_tree;
    }
    case MainControlKind::Tabs:
        m_tabs = new CTraceListTabCtrl(client);
        return m_tabs;
    case MainControlKind::Progress: {
        auto* bar = new QProgressBar(client);
        bar->setRange(0, 100);
        bar->setValue(0);
        bar->setTextVisible(false);
        return bar;
    }
    case MainControlKind::Lamp: {
        auto* lamp = new QLabel(client);
        lamp->setFrameShape(QFrame::Panel);
        lamp->setFrameShadow(QFrame::Sunken);
        // Without this the label would not paint its background, and the palette colour set by
        // SetLampColour would not show.
        lamp->setAutoFillBackground(true);
        return lamp;
    }
    }
    // Reached only by a kind with no case above; a plain widget spares Build a null pointer.
    return new QWidget(client);
}

void CKorvaneAppDlg::BuildMenu() {
    auto* bar = new QMenuBar(this);
    bar->setObjectName(QStringLiteral("m134"));
    // Stores each action under its id for MenuCommand and names it "m<id>", so menu names cannot
    // clash with the "c<id>" names of controls.
    auto add = [this](QMenu* menu, int id, const char* text, void (CKorvaneAppDlg::*slot)()) {
        QAction* action = menu->addAction(QString::fromLatin1(text));
        action->setObjectName(QStringLiteral("m%1").arg(id));
        connect(action, &QAction::triggered, this, slot);
        m_menu[id] = action;
    };
    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    add(file, kMenuQuit, "&Quit", &CKorvaneAppDlg::OnMenuQuit);
    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    add(help, kMenuUserManual, "User Manual", &CKorvaneAppDlg::OnMenuUserManual);
    add(help, kMenuAbout, "&About", &CKorvaneAppDlg::OnMenuAbout);
    layout()->setMenuBar(bar);
}

// Chooses for each widget type a signal that a user's action sends. The order of the casts
// matters: a radio button is also a QAbstractButton and would otherwise miss OnRadioClicked.
// Labels, bars, lamps and group boxes match no branch and stay unconnected.
void CKorvaneAppDlg::Connect(int id, QWidget* widget) {
    if (auto* radio = qobject_cast<QRadioButton*>(widget)) {
        connect(radio, &QRadioButton::clicked, this, [this, id] { OnRadioClicked(id); });
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        connect(button, &QAbstractButton::clicked, this, [this, id] { Fire(id); });
    } else if (auto* list = qobject_cast<QComboBox*>(widget)) {
        // This signal also comes when the user picks the entry that is already selected, so a
        // list's handler can run without any change of value.
        connect(list, &QComboBox::activated, this, [this, id] { Fire(id); });
    } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        connect(edit, &QLineEdit::textEdited, this, [this, id] { Fire(id); });
    } else if (widget == m_tree) {
        connect(m_tree, &QTreeWidget::currentItemChanged, this, [this, id] {
            // The tree sends this signal for changes made by code as well, so the flag is what
            // tells the two apart.
            if (!m_treeByProgram) {
                Fire(id);
            }
        });
    } else if (widget == m_tabs) {
        // After the click has made its tab current.
        connect(
            m_tabs, &QTabWidget::tabBarClicked, this, [this, id] { Fire(id); }, Qt::QueuedConnection);
    }
}

void CKorvaneAppDlg::OnRadioClicked(int id) {
    // A click chooses its button of the group, as an automatic radio button does.
    for (int other : {mainctl::Usb, mainctl::Rs232c}) {
        if (auto* radio = As<QRadioButton>(other)) {
            // With automatic exclusion off, clicking a button that is already on turns it off;
            // this turns it on again. A click on Usb thus ends with Usb set and Rs232c clear,
            // whatever the state was before. setChecked does not emit clicked, so there is no
            // recursion.
            radio->setChecked(other == id);
        }
    }
    Fire(id);
}

void CKorvaneAppDlg::ConnectPanel() {
    // The panel is given a bare pointer to this object, while the window keeps the ownership.
    m_tableDialogs = std::make_unique<CQtTableDialogs>(this);
    CPanelModel& panel = m_core->Panel();
    panel.SetTableDialogs(m_tableDialogs.get());
    TargetSettingsServices settings;
    // Passed as a function, so the core is asked for the services at the time of the call and not
    // once here. The same holds for the security services.
    settings.advanced = [core = m_core.get()] { return core->AdvancedSettingsServices(); };
    settings.security = [core = m_core.get()] { return core->SecuritySettingsServices(); };
    settings.workDir = m_core->WorkDir().string();
    m_settingsDialogs = std::make_unique<CQtTargetSettingsDialogs>(this, std::move(settings), m_givenDialogs);
    panel.SetTargetSettingsDialogs(m_settingsDialogs.get());
    // The handlers that read tables or rebuild the whole panel show the wait cursor while they run.
    const auto waiting = [&panel](void (CPanelModel::*handler)()) {
        // The stored handler outlives this function. That works because the captured reference
        // leads to the panel inside the core, not to a local, and the method pointer is copied.
        return [&panel, handler] {
            // Override cursors form a stack, so each set needs exactly one restore; nested waits
            // then unwind correctly.
            QApplication::setOverrideCursor(Qt::WaitCursor);
            (panel.*handler)();
            QApplication::restoreOverrideCursor();
        };
    };
    const auto plain = [&panel](void (CPanelModel::*handler)()) {
        return [&panel, handler] { (panel.*handler)(); };
    };
    // This handler takes an argument, which the helper above cannot pass, so the cursor calls are
    // written out.
    SetHandler(mainctl::Tree, [&panel] {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        panel.OnTargetTreeSelChanged(true);
        QApplication::restoreOverrideCursor();
    });
    SetHandler(mainctl::Location, waiting(&CPanelModel::OnLocationChange));
    SetHandler(mainctl::SpecificLocationType, waiting(&CPanelModel::OnSpecificLocationTypeChange));
    SetHandler(mainctl::PageSize, waiting(&CPanelModel::OnPageSizeChange));
    SetHandler(mainctl::EraseOption, plain(&CPanelModel::OnEraseOptionChange));
    SetHandler(mainctl::UploadMode, plain(&CPanelModel::OnUploadModeChange));
    SetHandler(mainctl::Address, plain(&CPanelModel::OnAddressChange));
    SetHandler(mainctl::Offset, plain(&CPanelModel::OnOffsetChange));
    SetHandler(mainctl::Length, plain(&CPanelModel::OnLengthChange));
    SetHandler(mainctl::Erase, plain(&CPanelModel::OnEraseClicked));
    SetHandler(mainctl::Upload, plain(&CPanelModel::OnUploadClicked));
    SetHandler(mainctl::ReadOtp, plain(&CPanelModel::OnReadOtpClicked));
    // These boxes share one handler that is not told which of them was clicked, so it cannot
    // depend on that.
    for (int box : {mainctl::Write, mainctl::Exec, mainctl::CalcSign, mainctl::Verify, mainctl::BurnOtp,
                    mainctl::CheckCrc, mainctl::FileExplorer}) {
        SetHandler(box, plain(&CPanelModel::UpdateCommandMask));
    }
    SetHandler(mainctl::BrowseApp, plain(&CPanelModel::OnBrowseApplication));
    SetHandler(mainctl::RemoveApp, plain(&CPanelModel::OnRemoveApplication));
    SetHandler(mainctl::Advanced, plain(&CPanelModel::OnAdvanced));
    SetHandler(mainctl::Security, plain(&CPanelModel::OnSecurity));
    SetHandler(mainctl::DeviceCount, plain(&CPanelModel::OnDeviceCountChange));
    SetHandler(mainctl::MainTable, plain(&CPanelModel::OnMainPartitionTable));
    SetHandler(mainctl::TolvoTable, plain(&CPanelModel::OnTolvoPartitionTable));
    SetHandler(mainctl::BrowseTolvo, plain(&CPanelModel::OnBrowseTolvo));
}

void CKorvaneAppDlg::ConnectDevices() {
    CSerialPanelModel& serial = m_core->SerialPanel();
    SetHandler(mainctl::Usb, [&serial] { serial.OnRadioUsb(); });
    SetHandler(mainctl::Rs232c, [&serial] { serial.OnRadioRs232c(); });
    // The position in kComPorts is the device number handed to the serial panel. It is captured by
    // value, because the loop variable changes before any handler runs.
    for (int device = 0; device < static_cast<int>(mainctl::kComPorts.size()); ++device) {
        SetHandler(mainctl::kComPorts[static_cast<std::size_t>(device)],
                   [&serial, device] { serial.OnSelchangeComPort(device); });
    }
    SetHandler(mainctl::Speed, [&serial] { serial.OnSelchangeSpeed(); });
    // Qt toggles a check box before it emits clicked, so the value read here is the new state.
    SetHandler(mainctl::SwBackdoor,
               [this] { m_core->Backdoor().OnSwBackdoorClicked(IsChecked(mainctl::SwBackdoor)); });
    SetHandler(mainctl::SkipLoaderDwl, [this] { m_core->Panel().OnSkipLoaderDwlClicked(); });
    SetHandler(mainctl::SetModel, [this] {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        m_core->ModelFile().LoadModelFile();
        QApplication::restoreOverrideCursor();
    });
}

void CKorvaneAppDlg::SetHandler(int id, std::function<void()> handler) {
    // A second call for the same id replaces the earlier handler. The id is not checked against
    // the controls.
    m_handlers[id] = std::move(handler);
}

// Ids without a handler are ignored. This lets Build connect its controls before any handler is
// set, and lets a control go without one.
void CKorvaneAppDlg::Fire(int id) {
    const auto it = m_handlers.find(id);
    if (it != m_handlers.end() && it->second) {
        const std::function<void()> handler = it->second; // the handler may replace itself
        handler();
    }
}

QWidget* CKorvaneAppDlg::Control(int id) const {
    const auto it = m_controls.find(id);
    return it != m_controls.end() ? it->second : nullptr;
}

// Reverse lookup by a linear walk, run for every event of a watched control. Build never stores id
// 0, so 0 can mean "not one of ours".
int CKorvaneAppDlg::ControlId(const QObject* widget) const {
    for (const auto& [id, w] : m_controls) {
        if (w == widget) {
            return id;
        }
    }
    return 0;
}

CUsbViewerDlg* CKorvaneAppDlg::UsbViewer() const {
    return m_usbViewer.data();
}

QAction* CKorvaneAppDlg::MenuCommand(int id) const {
    const auto it = m_menu.find(id);
    return it != m_menu.end() ? it->second : nullptr;
}

// Gives null both for an unknown id and for a control of another type. The view methods below rely
// on this to ignore a mismatched call or answer it with a default.
template <class W>
W* CKorvaneAppDlg::As(int id) const {
    return qobject_cast<W*>(Control(id));
}

// ---- closing

void CKorvaneAppDlg::OnMenuQuit() {
    // Has to be called here, because the close event that accept may cause is let through by
    // closeEvent without calling Quit.
    m_core->Quit();
    accept();
}

void CKorvaneAppDlg::closeEvent(QCloseEvent* event) {
    if (m_inDone) {
        event->accept(); // the dialog is ending already
        return;
    }
    m_core->Quit();
    // The base class ends the dialog through reject, and so through done.
    QDialog::closeEvent(event);
}

void CKorvaneAppDlg::keyPressEvent(QKeyEvent* event) {
    // Escape ends the window without saving; while the wait box is up it is the box's, as the operator
    // means it: it cancels what the box shows when that can be cancelled, and never ends the window.
    if (event->matches(QKeySequence::Cancel) && m_waitDlg->isVisible()) {
        m_waitDlg->reject();
        return;
    }
    QDialog::keyPressEvent(event);
}

// Ending a dialog can itself send a close event. The flag lets closeEvent recognise it, so that
// Quit does not run a second time after the menu command, and does not run at all when Escape ends
// the window.
void CKorvaneAppDlg::done(int result) {
    m_inDone = true;
    QDialog::done(result);
    m_inDone = false;
}

// ---- menu and buttons

void CKorvaneAppDlg::OnMenuAbout() {
    // The callback is empty because nothing is read back from the box.
    platform::ui::RunOwned(new CAboutDlg(this, m_core->AboutText()), [](int, CAboutDlg&) {});
}

void CKorvaneAppDlg::OnMenuUserManual() {
    const std::filesystem::path manual = m_core->UserManualPath();
    std::error_code ec;
    // If the manual is not there, the command does nothing. The error code overload keeps a failed
    // lookup from throwing.
    if (std::filesystem::is_regular_file(manual, ec)) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(manual.string())));
    }
}

void CKorvaneAppDlg::OnUsbViewer() {
    // The viewer is created on first use and kept, so later clicks show the same window again.
    if (!m_usbViewer) {
        CKorvaneAppCore* core = m_core.get();
        m_usbViewer = new CUsbViewerDlg(this, platform::usb::ProcessBus(), MakeSimUsbCable(),
                                        [core](const std::string& name) { return core->SlotHolding(name); });
    } else {
        // Closed, it did not follow the slots.
        m_usbViewer->Refresh();
    }
    // The viewer is a window of its own, so the areas to keep clear are given in screen
    // coordinates. The id must belong to an existing control, because the pointer is used
    // untested.
    auto onScreen = [this](int id) {
        const QWidget* w = Control(id);
        return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
    };
    QRect lamps; // with the bars under them
    for (int slot = 0; slot < mainctl::kSlotCount; ++slot) {
        // Uniting with the initial null rectangle yields the other one, so the first slot needs no
        // special case. The result is a bounding box and takes in the gaps: x ranges 0 to 9 and 20
        // to 29 become 0 to 29.
        lamps |= onScreen(mainctl::kLamps[slot]) | onScreen(mainctl::kProgressBars[slot]);
    }
    m_usbViewer->ShowClearOf(onScreen(mainctl::Start), lamps, onScreen(mainctl::TraceTabs));
}

void CKorvaneAppDlg::OnContextHelpButton() {
    QWhatsThis::enterWhatsThisMode();
}

bool CKorvaneAppDlg::eventFilter(QObject* watched, QEvent* event) {
    // The core is null while Build runs and after the destructor has reset it; events then go
    // straight to the base class.
    const int id = m_core ? ControlId(watched) : 0;
    if (id != 0) {
        switch (event->type()) {
        case QEvent::QueryWhatsThis:
            // Whether a control has help can depend on the Erase and Upload boxes, so their state
            // is read afresh for each query.
            event->setAccepted(
                ContextHelpText(id, IsChecked(mainctl::Erase), IsChecked(mainctl::Upload)).has_value());
            return true;
        case QEvent::WhatsThis:
            QWhatsThis::leaveWhatsThisMode(); // the help shows in a box of its own, not in a bubble
            m_core->ShowContextHelp(id);
            return true;
        case QEvent::KeyPress:
            // Only F1 is consumed. Other keys leave the switch and reach the control as usual.
            if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_F1) {
                m_core->ShowContextHelp(id);
                return true;
            }
            break;
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// ---- IMainView: every control

void CKorvaneAppDlg::SetEnabled(int id, bool enabled) {
    // An id without a control is ignored, not treated as an error; IsEnabled then reports false.
    if (QWidget* w = Control(id)) {
        w->setEnabled(enabled);
    }
}

bool CKorvaneAppDlg::IsEnabled(int id) const {
    const QWidget* w = Control(id);
    return w != nullptr && w->isEnabled();
}

void CKorvaneAppDlg::SetVisible(int id, bool visible) {
    if (QWidget* w = Control(id)) {
        w->setVisible(visible);
    }
}

bool CKorvaneAppDlg::IsVisible(int id) const {
    const QWidget* w = Control(id);
    // Tests the control's own hidden flag, not isVisible, which would be false for all controls as
    // long as the window itself is not shown.
    return w != nullptr && !w->isHidden();
}

void CKorvaneAppDlg::SetFocus(int id) {
    if (QWidget* w = Control(id)) {
        w->setFocus(Qt::OtherFocusReason);
    }
}

void CKorvaneAppDlg::SetText(int id, const std::string& text) {
    const QString value = QString::fromStdString(text);
    QWidget* w = Control(id);
    // The blocker accepts null, so an unknown id simply matches none of the casts below.
    const QSignalBlocker block(w);
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        button->setText(value);
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        edit->setText(value);
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
        label->setText(value);
    }
}

std::string CKorvaneAppDlg::Text(int id) const {
    const QWidget* w = Control(id);
    if (const auto* button = qobject_cast<const QAbstractButton*>(w)) {
        return button->text().toStdString();
    }
    if (const auto* edit = qobject_cast<const QLineEdit*>(w)) {
        return edit->text().toStdString();
    }
    // Lists can be read here although SetText has no branch for them; their shown text follows the
    // selection made with SetCurSel.
    if (const auto* list = qobject_cast<const QComboBox*>(w)) {
        return list->currentText().toStdString();
    }
    if (const auto* label = qobject_cast<const QLabel*>(w)) {
        return label->text().toStdString();
    }
    return {};
}

void CKorvaneAppDlg::SetChecked(int id, bool checked) {
    if (auto* button = As<QAbstractButton>(id); button != nullptr && button->isCheckable()) {
        const QSignalBlocker block(button);
        // Setting one radio button does not clear the other, as automatic exclusion is off; the
        // caller has to clear it.
        button->setChecked(checked);
    }
}

bool CKorvaneAppDlg::IsChecked(int id) const {
    const auto* button = As<QAbstractButton>(id);
    return button != nullptr && button->isChecked();
}

void CKorvaneAppDlg::SetReadOnly(int id, bool readOnly) {
    if (auto* edit = As<QLineEdit>(id)) {
        edit->setReadOnly(readOnly);
    }
}

bool CKorvaneAppDlg::IsReadOnly(int id) const {
    const auto* edit = As<QLineEdit>(id);
    return edit != nullptr && edit->isReadOnly();
}

// ---- lists

void CKorvaneAppDlg::ResetContent(int id) {
    if (auto* list = As<QComboBox>(id)) {
        const QSignalBlocker block(list);
        list->clear();
    }
}

// Returns the position where the entry landed, which in a sorted list need not be the end, or -1
// when the id is not a list.
int CKorvaneAppDlg::AddEntry(int id, const std::string& text, int itemData) {
    auto* list = As<QComboBox>(id);
    if (list == nullptr) {
        return -1;
    }
    const QSignalBlocker block(list);
    const QString value = QString::fromStdString(text);
    int index = list->count();
    if (mainctl::IsSortedList(id)) {
        index = 0;
        // Finds the first entry that sorts after the new one, assuming the list is already in
        // order. With "COM1" and "com3" present, "COM2" goes to index 1. An equal text goes behind
        // those already there.
        while (index < list->count() && CompareNoCase(list->itemText(index), value) <= 0) {
            ++index;
        }
    }
    // Remembered because a combo box selects its first item by itself when it was empty.
    const int selected = list->currentIndex();
    list->insertItem(index, value, itemData);
    // Adding entries never selects one: the window selects.
    list->setCurrentIndex(selected >= index ? selected + 1 : selected);
    return index;
}

int CKorvaneAppDlg::EntryCount(int id) const {
    const auto* list = As<QComboBox>(id);
    return list != nullptr ? list->count() : 0;
}

std::string CKorvaneAppDlg::EntryText(int id, int index) const {
    const auto* list = As<QComboBox>(id);
    return list != nullptr && index >= 0 && index < list->count() ? list->itemText(index).toStdString()
                                                                  : std::string();
}

int CKorvaneAppDlg::EntryData(int id, int index) const {
    const auto* list = As<QComboBox>(id);
    // An index outside the list gives 0, which a caller cannot tell from an entry whose stored
    // value is 0.
    return list != nullptr && index >= 0 && index < list->count() ? list->itemData(index).toInt() : 0;
}

void CKorvaneAppDlg::SetCurSel(int id, int index) {
    if (auto* list = As<QComboBox>(id)) {
        const QSignalBlocker block(list);
        // An index outside the list clears the selection, just as -1 does.
        list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
    }
}

int CKorvaneAppDlg::CurSel(int id) const {
    const auto* list = As<QComboBox>(id);
    return list != nullptr ? list->currentIndex() : -1;
}

// ---- bars and lamps

void CKorvaneAppDlg::SetBarRange(int id, int low, int high) {
    if (auto* bar = As<QProgressBar>(id)) {
        bar->setRange(low, high);
    }
}

void CKorvaneAppDlg::SetBarPos(int id, int pos) {
    if (auto* bar = As<QProgressBar>(id)) {
        // QProgressBar ignores a value outside its range, so a new range has to be set before a
        // position that only fits the new one.
        bar->setValue(pos);
    }
}

int CKorvaneAppDlg::BarPos(int id) const {
    const auto* bar = As<QProgressBar>(id);
    return bar != nullptr ? bar->value() : 0;
}

void CKorvaneAppDlg::SetLampColour(int id, uint32_t colour) {
    QWidget* lamp = Control(id);
    const MainControl* c = FindMainControl(id);
    // The table's kind is tested because a lamp and a text label are both QLabel, and a cast could
    // not tell them apart.
    if (lamp == nullptr || c == nullptr || c->kind != MainControlKind::Lamp) {
        return;
    }
    // Keeps the value exactly as passed, so LampColour can return it without converting back from
    // the palette.
    m_lampColours[id] = colour;
    QPalette palette = lamp->palette();
    // The lamp keeps its colour whether it is enabled or not.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, FromColorRef(colour));
    }
    lamp->setPalette(palette);
}

uint32_t CKorvaneAppDlg::LampColour(int id) const {
    const auto it = m_lampColours.find(id);
    // A lamp that was never coloured gives 0, the same value as black.
    return it != m_lampColours.end() ? it->second : 0;
}

// ---- tabs and pages

void CKorvaneAppDlg::CreatePage(int page) {
    // The tab methods use m_tabs without a null test, so the control table must contain a Tabs
    // row. The tree methods depend on a Tree row in the same way.
    m_tabs->PreparePage(page);
    m_tabs->CreatePage(page);
}

void CKorvaneAppDlg::RemovePage(int page) {
    m_tabs->RemovePage(page);
}

void CKorvaneAppDlg::InitPageList(int page) {
    m_tabs->InitPageList(page);
}

void CKorvaneAppDlg::ShowCurrentPage() {
    m_tabs->ShowCurrentPage();
}

void CKorvaneAppDlg::InsertTab(int index, const std::string& text) {
    m_tabs->InsertTab(index, text);
}

void CKorvaneAppDlg::DeleteTab(int index) {
    m_tabs->DeleteTab(index);
}

void CKorvaneAppDlg::DeleteAllTabs() {
    m_tabs->DeleteAllTabs();
}

int CKorvaneAppDlg::TabCount() const {
    return m_tabs->count();
}

int CKorvaneAppDlg::CurrentTab() const {
    return m_tabs->currentIndex();
}

void CKorvaneAppDlg::AddTrace(int page, const std::string& text, int level) {
    m_tabs->AddTrace(page, text, level);
}

// ---- tree

QTreeWidgetItem* CKorvaneAppDlg::Item(TreeItem item) const {
    // Callers hold ids, not Qt pointers, so an id whose item has been deleted yields null here and
    // no dangling pointer.
    const auto it = m_items.find(item);
    return it != m_items.end() ? it->second : nullptr;
}

void CKorvaneAppDlg::DeleteAllItems() {
    // Clearing the tree can change the current item; the flag keeps that from firing the tree
    // handler.
    m_treeByProgram = true;
    m_tree->clear();
    m_treeByProgram = false;
    // The map must be emptied along with the tree, whose items are now deleted. m_nextItem is not
    // reset, so an old id does not come to name a new item.
    m_items.clear();
}

TreeItem CKorvaneAppDlg::InsertItem(TreeItem parent, const std::string& text) {
    QTreeWidgetItem* parentItem = parent == kTreeRoot ? nullptr : Item(parent);
    // An unknown parent inserts nothing. The returned kTreeRoot then means failure, so a caller
    // that uses it unchecked as a parent would add its children at the top level.
    if (parent != kTreeRoot && parentItem == nullptr) {
        return kTreeRoot;
    }
    const TreeItem id = m_nextItem++;
    auto* item = new QTreeWidgetItem(QStringList(QString::fromStdString(text)));
    item->setData(0, kItemIdRole, id);
    m_treeByProgram = true;
    if (parentItem != nullptr) {
        parentItem->addChild(item);
    } else {
        m_tree->addTopLevelItem(item);
    }
    m_treeByProgram = false;
    m_items[id] = item;
    return id;
}

std::vector<TreeItem> CKorvaneAppDlg::ChildItems(TreeItem parent) const {
    std::vector<TreeItem> children;
    // The root has no Qt item of its own, so the top level needs a separate branch. Both branches
    // give the ids in display order, and an unknown parent gives an empty list.
    if (parent == kTreeRoot) {
        for (int i = 0; i < m_tree->topLevelItemCount(); ++i) {
            children.push_back(m_tree->topLevelItem(i)->data(0, kItemIdRole).toInt());
        }
    } else if (const QTreeWidgetItem* item = Item(parent)) {
        for (int i = 0; i < item->childCount(); ++i) {
            children.push_back(item->child(i)->data(0, kItemIdRole).toInt());
        }
    }
    return children;
}

TreeItem CKorvaneAppDlg::ParentItem(TreeItem item) const {
    const QTreeWidgetItem* i = Item(item);
    // Gives kTreeRoot for a top-level item and for an unknown id alike.
    return i != nullptr && i->parent() != nullptr ? i->parent()->data(0, kItemIdRole).toInt() : kTreeRoot;
}

std::string CKorvaneAppDlg::ItemText(TreeItem item) const {
    const QTreeWidgetItem* i = Item(item);
    return i != nullptr ? i->text(0).toStdString() : std::string();
}

void CKorvaneAppDlg::ExpandItem(TreeItem item, bool expand) {
    if (QTreeWidgetItem* i = Item(item)) {
        i->setExpanded(expand);
    }
}

bool CKorvaneAppDlg::IsItemExpanded(TreeItem item) const {
    const QTreeWidgetItem* i = Item(item);
    return i != nullptr && i->isExpanded();
}

void CKorvaneAppDlg::SetItemBold(TreeItem item, bool bold) {
    if (QTreeWidgetItem* i = Item(item)) {
        // Starts from the item's present font, so only its weight changes.
        QFont f = i->font(0);
        f.setBold(bold);
        i->setFont(0, f);
    }
}

bool CKorvaneAppDlg::IsItemBold(TreeItem item) const {
    const QTreeWidgetItem* i = Item(item);
    return i != nullptr && i->font(0).bold();
}

void CKorvaneAppDlg::SetItemHighlighted(TreeItem item, bool highlighted) {
    QTreeWidgetItem* i = Item(item);
    if (i == nullptr) {
        return;
    }
    // IsItemHighlighted reads this flag, so its answer does not depend on the colours of the
    // palette.
    i->setData(0, kHighlightRole, highlighted);
    if (highlighted) {
        // The Active colours are used on purpose of a steady look: the item appears the same when
        // the window loses the focus.
        i->setBackground(0, palette().brush(QPalette::Active, QPalette::Highlight));
        i->setForeground(0, palette().brush(QPalette::Active, QPalette::HighlightedText));
    } else {
        // An invalid value removes the override, so the item returns to the tree's default colours
        // instead of getting fixed ones.
        i->setData(0, Qt::BackgroundRole, QVariant());
        i->setData(0, Qt::ForegroundRole, QVariant());
    }
}

bool CKorvaneAppDlg::IsItemHighlighted(TreeItem item) const {
    const QTreeWidgetItem* i = Item(item);
    return i != nullptr && i->data(0, kHighlightRole).toBool();
}

void CKorvaneAppDlg::SelectItem(TreeItem item) {
    m_treeByProgram = true;
    // An unknown id gives null, which leaves the tree without a current item. As the flag is up,
    // the tree handler does not run, and a caller that needs its effect has to call it itself.
    m_tree->setCurrentItem(Item(item));
    m_treeByProgram = false;
}

TreeItem CKorvaneAppDlg::SelectedItem() const {
    const QTreeWidgetItem* current = m_tree->currentItem();
    // With no current item the result is kTreeRoot, which callers must not take for a selected
    // item.
    return current != nullptr ? current->data(0, kItemIdRole).toInt() : kTreeRoot;
}

void CKorvaneAppDlg::SetTitle(const std::string& title) {
    setWindowTitle(QString::fromStdString(title));
}

std::string CKorvaneAppDlg::Title() const {
    return windowTitle().toStdString();
}
