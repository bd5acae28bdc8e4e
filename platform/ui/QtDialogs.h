#pragma once

#include "platform/ui/Dialogs.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>

namespace platform::ui {

// Runs a dialog created on the heap as its owner's child and deletes it afterwards. The owner may be
// destroyed while the dialog's own event loop runs (taking the dialog with it): `read`(result,
// dialog) then is not called, and nothing of the dialog is touched.
template <class Dialog, class Read>
void RunOwned(Dialog* dialog, Read&& read) {
    QPointer<Dialog> guard(dialog);
    const int end = dialog->exec();
    if (!guard.isNull()) {
        read(end, *dialog);
        delete guard.data();
    }
}

// Real dialogs: modal to `owner` when one is given (the dialog is its child, so it never outlives
// it), application-modal otherwise. Once a given owner is gone nothing is shown any more: a question
// is answered Cancel.
class CQtDialogs : public IDialogs {
public:
    explicit CQtDialogs(QWidget* owner = nullptr);

    void ShowMessage(const std::string& text, MessageIcon icon = MessageIcon::None) override;
    bool AskOkCancel(const std::string& caption, const std::string& text,
                     MessageIcon icon = MessageIcon::None) override;
    bool AskYesNo(const std::string& caption, const std::string& text,
                  MessageIcon icon = MessageIcon::None) override;
    std::optional<std::string> ChooseSaveFile(const std::vector<FileFilter>& filters) override;
    std::optional<std::string> ChooseOpenFile(const std::vector<FileFilter>& filters,
                                              const std::string& startFolder) override;
    BoxAnswer MessageBox(const std::string& caption, const std::string& text, MessageIcon icon,
                         BoxButtons buttons) override;

private:
    std::optional<std::string> Choose(const std::vector<FileFilter>& filters, const std::string& startFolder,
                                      bool save);
    bool Ask(const std::string& caption, const std::string& text, MessageIcon icon, bool yesNo);
    bool OwnerGone() const { return m_hasOwner && m_owner.isNull(); }

    QPointer<QWidget> m_owner;
    bool m_hasOwner;
};

} // namespace platform::ui
