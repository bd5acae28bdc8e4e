/*
 * Answers the uninstaller's questions from prepared words instead of windows. MessageBox and
 * RunUninstallDialog take their words through NextWord and compare them without regard to case; a
 * word they do not know falls to the refusing answer. The machine and log pointers are borrowed,
 * may be null and must otherwise outlive the object.
 */
#include "uninstaller/OperatorUi.h"

#include "platform/winsim/Machine.h"
#include "platform/winsim/WinText.h"

#include <ostream>

using platform::ui::BoxAnswer;
using platform::ui::BoxButtons;
using winsim::EqualsNoCase;

COperatorUi::COperatorUi(winsim::Machine* machine, std::ostream* log) : m_machine(machine), m_log(log) {}

std::string COperatorUi::NextWord(const std::string& what) {
    std::optional<std::string> word;
    if (m_machine != nullptr) {
        word = m_machine->TakeOperatorAnswer();
    }
    if (!word && m_log != nullptr) {
        *m_log << "QuenbyUninstall: no window can be shown; answered Cancel: " << what << "\n";
    }
    // An empty string fits no button, so running out of words leads to the refusing choice.
    return word.value_or("");
}

BoxAnswer COperatorUi::MessageBox(const std::string& caption, const std::string& text,
                                  platform::ui::MessageIcon, BoxButtons buttons) {
    if (buttons == BoxButtons::Ok) {
        if (m_machine == nullptr && m_log != nullptr) {
            *m_log << caption << ": " << text << "\n";
        }
        return BoxAnswer::Ok;
    }
    const std::string word = NextWord(caption + ": " + text);
    switch (buttons) {
    case BoxButtons::OkCancel:
        return EqualsNoCase(word, "OK") ? BoxAnswer::Ok : BoxAnswer::Cancel;
    case BoxButtons::RetryCancel:
        return EqualsNoCase(word, "Retry") ? BoxAnswer::Retry : BoxAnswer::Cancel;
    case BoxButtons::YesNo:
        return EqualsNoCase(word, "Yes") ? BoxAnswer::Yes : BoxAnswer::No;
    case BoxButtons::Ok:
        break;
    }
    return BoxAnswer::Ok;
}

int COperatorUi::RunUninstallDialog(const UninstallDialogTexts& texts,
                                    const std::function<int()>& uninstall) {
    while (true) {
        // Each turn takes a fresh word: with "Escape" and then "Uninstall" the callback runs on
        // the second turn. The loop ends when the words run out, since an empty word is not
        // "Escape".
        const std::string word = NextWord(texts.caption + ": " + texts.text);
        if (EqualsNoCase(word, "Escape")) {
            continue; // the dialog ignores Escape
        }
        if (EqualsNoCase(word, "Uninstall")) {
            return uninstall();
        }
        return kDialogCancelled;
    }
}
