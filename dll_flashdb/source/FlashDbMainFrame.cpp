/*
 * Builds the editor's window and routes its menu clicks to the command object. A static table
 * describes the menus, and each enabled action runs its entry through Session::Run, which holds
 * the session, counts the running command and logs a std::exception instead of letting it escape.
 * The session owns the tree model, the editor and what they talk to, so it can outlive the window
 * while a command waits in a dialog. Destroying the window detaches the editor first, and the link
 * to the window then turns null.
 */
#include "dll_flashdb/source/FlashDbMainFrame.h"

#include "dll_flashdb/source/EditorIcons.h"
#include "dll_flashdb/source/FlashDbEditorAboutDlg.h"
#include "dll_flashdb/source/FlashDlg.h"
#include "platform/ui/QtDialogs.h"

#include <QCloseEvent>
#include <QMenuBar>

#include <functional>
#include <iostream>
#include <vector>

namespace {

using EditorCommand = std::function<void(CFlashDbEditor&)>;

struct MenuItem {
    int id; // 0: a separator
    const char* text;
    EditorCommand command; // none: shown disabled
};

struct Popup {
    const char* title;
    std::vector<MenuItem> items;
};

// Binds the mode, since a menu command receives nothing but the editor; the three manufacturer
// items share one method this way.
EditorCommand Manufacturer(FlashDlgMode mode) {
    return [mode](CFlashDbEditor& e) { e.AddManufacturerFolder(mode); };
}

const std::vector<Popup>& Menus() {
    static const std::vector<Popup> menus = {
        {"&File",
         {
             {57600, "&New\tCtrl+N", nullptr},
             {57601, "&Open...\tCtrl+O", nullptr},
             {57603, "&Save\tCtrl+S", &CFlashDbEditor::OnSave},
             {57604, "Save &As...", &CFlashDbEditor::OnSaveAs},
             {0, nullptr, nullptr},
             {57665, "E&xit", &CFlashDbEditor::OnAppExit},
         }},
        {"&Edit",
         {
             {57634, "&Copy Flash parameters\tCtrl+C", &CFlashDbEditor::OnCopyFlash},
             {57637, "&Paste Flash parameters as new\tCtrl+V", &CFlashDbEditor::OnPasteFlash},
             {0, nullptr, nullptr},
             {32785, "&Display Flash parameters", &CFlashDbEditor::OnDisplayFlash},
             {32786, "&Edit Flash parameters", &CFlashDbEditor::OnEditFlash},
             {0, nullptr, nullptr},
             {32776, "Add N&OR Manufacturer", Manufacturer(FLASHDLG_ADD_MANUF_NOR)},
             {32775, "Add N&AND Manufacturer", Manufacturer(FLASHDLG_ADD_MANUF_NAND)},
             {32777, "Add P&ELLIX Manufacturer", Manufacturer(FLASHDLG_ADD_MANUF_PELLIX)},
             {0, nullptr, nullptr},
             {32794, "Add New Flash device here..", &CFlashDbEditor::OnAddFlash},
         }},
        {"&Properties", {{32778, "Set Database as &Default", &CFlashDbEditor::OnSetDefault}}},
        {"&About", {{57664, "&About FlashDBEditor...", &CFlashDbEditor::OnAbout}}},
    };
    return menus;
}

// Must match an id in Menus(): BuildMenus looks it up with operator[], which would yield a null
// action for an unknown id.
constexpr int kSetDefaultCommand = 32778;

// Reaches the frame while it exists.
class FrameLink : public IFlashDbEditorFrame {
public:
    explicit FrameLink(QMainWindow* frame) : m_frame(frame) {}
    void RunAbout(const std::string& versionLine, const std::string& notice) override {
        if (m_frame) {
            platform::ui::RunOwned(new CFlashDbEditorAboutDlg(m_frame.data(), versionLine, notice),
                                   [](int, CFlashDbEditorAboutDlg&) {});
        }
    }
    void Close() override {
        if (m_frame) {
            m_frame->close();
        }
    }

private:
    // Turns null when the window is destroyed, so a command that outlives it can still call
    // RunAbout or Close, and they do nothing.
    QPointer<QMainWindow> m_frame;
};

} // namespace

// Members are initialised in declaration order, and the later ones take references to the earlier:
// dialogs needs ownDialogs, runner needs dialogs, and editor needs tree, dialogs, runner and link.
// Reordering them would hand out references to objects not yet built.
struct CFlashDbMainFrame::Session {
    Session(CFlashDbMainFrame* frame, CFlashDatabase& db, platform::ui::IDialogs* given)
        : ownDialogs(given != nullptr ? nullptr : std::make_unique<platform::ui::CQtDialogs>(frame)),
          dialogs(given != nullptr ? *given : *ownDialogs), runner(frame, dialogs), link(frame),
          editor(&db, *tree, dialogs, runner, link) {}

    // Runs one command; the session is kept for its duration.
    static void Run(const std::shared_ptr<Session>& session, const EditorCommand& command) {
        // The reference may be the window's own m_session, which disappears if the command leads
        // to the window's deletion; this copy keeps the editor alive until the command returns.
        const std::shared_ptr<Session> keep = session;
        // A counter rather than a flag, because commands nest: Exit runs at 1, closing the frame
        // enters closeEvent and raises it to 2, and it falls back to 0 as both return.
        ++keep->busy;
        try {
            command(keep->editor);
        } catch (const std::exception& e) {
            std::cerr << "flash database editor: " << e.what() << std::endl; // never into Qt's loop
        }
        --keep->busy;
    }

    std::shared_ptr<CFlashDbTree> tree = std::make_shared<CFlashDbTree>();
    std::unique_ptr<platform::ui::CQtDialogs> ownDialogs;
    platform::ui::IDialogs& dialogs;
    CFlashDlgRunner runner;
    FrameLink link;
    CFlashDbEditor editor;
    int busy = 0;
};

CFlashDbMainFrame::CFlashDbMainFrame(QWidget* owner, CFlashDatabase& db, platform::ui::IDialogs* dialogs)
    : QMainWindow(owner, Qt::Window), m_session(std::make_shared<Session>(this, db, dialogs)) {
    setObjectName(QStringLiteral("FlashDbEditor"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromStdString(EditorTitle()));
    setWindowIcon(ChipIcon());
    setGeometry(150, 150, 850, 350);
    BuildMenus();
    m_tree = new CFlashDbTreeCtrl(m_session->tree, this);
    setCentralWidget(m_tree);
    // Going through Run means a std::exception while the rows are filled is logged and the window
    // still opens.
    Session::Run(m_session, [](CFlashDbEditor& e) { e.OnInitialUpdate(); });
}

CFlashDbMainFrame::~CFlashDbMainFrame() {
    // A command still on the stack may hold the session after this, so the editor has to learn
    // that its database is out of reach.
    m_session->editor.Detach();
}

void CFlashDbMainFrame::BuildMenus() {
    for (const Popup& popup : Menus()) {
        QMenu* menu = menuBar()->addMenu(QString::fromLatin1(popup.title));
        for (const MenuItem& item : popup.items) {
            if (item.id == 0) {
                menu->addSeparator();
                continue;
            }
            QAction* action = menu->addAction(QString::fromLatin1(item.text));
            action->setObjectName(QStringLiteral("m%1").arg(item.id));
            m_commands[item.id] = action;
            if (!item.command) {
                action->setEnabled(false); // no handler
                continue;
            }
            // The lambda owns its copies of session and command, and the connection ends with the
            // window, its context object.
            connect(action, &QAction::triggered, this,
                    [session = m_session, command = item.command] { Session::Run(session, command); });
        }
    }
    // The current database is always shown as the default one.
    QAction* setDefault = m_commands[kSetDefaultCommand];
    setDefault->setCheckable(true);
    setDefault->setChecked(true);
    // A click unchecks the action, which emits toggled and lands here to check it again; that
    // emits toggled once more, but the second setChecked changes nothing, so the recursion stops.
    connect(setDefault, &QAction::toggled, setDefault, [setDefault] { setDefault->setChecked(true); });
}

const CFlashDbTree& CFlashDbMainFrame::TreeModel() const {
    return *m_session->tree;
}

const CFlashDbEditor& CFlashDbMainFrame::Editor() const {
    return m_session->editor;
}

QAction* CFlashDbMainFrame::Command(int id) const {
    const auto it = m_commands.find(id);
    return it != m_commands.end() ? it->second : nullptr;
}

// Closing cannot be refused: the event is accepted whatever the command did, and WA_DeleteOnClose
// then deletes the window.
void CFlashDbMainFrame::closeEvent(QCloseEvent* event) {
    Session::Run(m_session, [](CFlashDbEditor& e) { e.OnFrameClose(); });
    event->accept();
}

// Detaching comes before the dialogs are rejected, so a command that resumes from one finds no
// database. Hiding instead of closing keeps closeEvent, and with it OnFrameClose, from running.
// The window must be on the heap, and callers must not use it afterwards.
void CFlashDbMainFrame::Discard() {
    m_session->editor.Detach();
    for (QDialog* dialog : findChildren<QDialog*>()) {
        dialog->reject();
    }
    hide();
    if (m_session->busy > 0) {
        deleteLater(); // a command is still on the stack: it unwinds first
    } else {
        delete this;
    }
}
