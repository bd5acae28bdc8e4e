#pragma once

#include "platform/ui/Dialogs.h"
#include "uninstaller/Context.h"

#include <functional>
#include <string>
#include <string_view>

// What the operator sees: message boxes and the confirmation dialog. The window build shows them
// (QtUninstallerUi), tests answer from a script, and a machine with operator answers answers them itself.
struct UninstallDialogTexts {
    std::string caption;
    std::string text;
    std::string uninstall;
    std::string cancel;
    std::string progress; // shown while the package is removed
};

// The dialog's end codes.
inline constexpr int kDialogCancelled = 5;

class IUninstallerUi {
public:
    virtual ~IUninstallerUi() = default;
    virtual platform::ui::BoxAnswer MessageBox(const std::string& caption, const std::string& text,
                                               platform::ui::MessageIcon icon,
                                               platform::ui::BoxButtons buttons) = 0;
    // Shows the dialog modally. Uninstall shows the progress text, hides the buttons and ends the dialog
    // with what `uninstall` returns; Cancel or closing the window end it with 5; Escape does nothing.
    virtual int RunUninstallDialog(const UninstallDialogTexts& texts,
                                   const std::function<int()>& uninstall) = 0;
};

// Boxes through a dialogs service, the confirmation dialog through a function (tests: scripted).
class CDialogsUi : public IUninstallerUi {
public:
    using DialogRunner = std::function<int(const UninstallDialogTexts&, const std::function<int()>&)>;
    CDialogsUi(platform::ui::IDialogs& dialogs, DialogRunner dialog)
        : m_dialogs(dialogs), m_dialog(std::move(dialog)) {}

    platform::ui::BoxAnswer MessageBox(const std::string& caption, const std::string& text,
                                       platform::ui::MessageIcon icon,
                                       platform::ui::BoxButtons buttons) override {
        return m_dialogs.MessageBox(caption, text, icon, buttons);
    }
    int RunUninstallDialog(const UninstallDialogTexts& texts,
                           const std::function<int()>& uninstall) override {
        return m_dialog(texts, uninstall);
    }

private:
    platform::ui::IDialogs& m_dialogs;
    DialogRunner m_dialog;
};

// A box of this run: shown, and recorded in the machine's events with the answer.
platform::ui::BoxAnswer ShowBox(UninstallContext& ctx, std::string_view caption, std::string_view text,
                                platform::ui::MessageIcon icon, platform::ui::BoxButtons buttons);
// The restart question (Yes/No).
platform::ui::BoxAnswer ShowPrompt(UninstallContext& ctx, std::string_view text);

const char* AnswerName(platform::ui::BoxAnswer answer);
