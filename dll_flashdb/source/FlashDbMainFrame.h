#pragma once

#include "dll_flashdb/source/FlashDbEditor.h"
#include "dll_flashdb/source/FlashDbTreeCtrl.h"
#include "platform/ui/Dialogs.h"

#include <QMainWindow>

#include <map>
#include <memory>

class CFlashDatabase;

// The editor's frame: a top-level window of its own (owned by the host's window when one is given)
// with the menu of the editor's commands over the tree. It deletes itself when closed.
//
// The commands run in CFlashDbEditor, which lives in a session the frame shares with the command
// that is running: a command waiting in a modal dialog survives the frame's destruction and then
// ends without touching anything.
class CFlashDbMainFrame : public QMainWindow {
    Q_OBJECT
public:
    // `dialogs`: where messages and questions go; null for real dialogs over this window.
    CFlashDbMainFrame(QWidget* owner, CFlashDatabase& db, platform::ui::IDialogs* dialogs);
    ~CFlashDbMainFrame() override;

    CFlashDbTreeCtrl* Tree() const { return m_tree; }
    const CFlashDbTree& TreeModel() const;
    const CFlashDbEditor& Editor() const;
    // A menu command by its number; its object name is "m" and the number.
    QAction* Command(int id) const;

    // Ends the window without reporting its closing, for a database about to be deleted; a command
    // waiting in a dialog is cancelled first.
    void Discard();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct Session;
    void BuildMenus();

    std::shared_ptr<Session> m_session;
    CFlashDbTreeCtrl* m_tree = nullptr;
    std::map<int, QAction*> m_commands;
};
