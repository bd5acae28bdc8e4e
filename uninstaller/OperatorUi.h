#pragma once

#include "uninstaller/UninstallerUi.h"

#include <iosfwd>

namespace winsim {
class Machine;
}

// Answers the questions without a window: from the machine's [operator] Answers, one word a question
// (OK, Cancel, Retry, Yes, No for boxes; Uninstall, Cancel, Close, Escape for the dialog, where Escape
// does nothing and the next word is taken). A box with OK alone takes no word. A word that is no button
// of the box, or no word left, counts as Cancel (No for Yes/No). Without a machine every question is
// answered so, and what would have been shown is written to `log`.
class COperatorUi : public IUninstallerUi {
public:
    COperatorUi(winsim::Machine* machine, std::ostream* log);

    platform::ui::BoxAnswer MessageBox(const std::string& caption, const std::string& text,
                                       platform::ui::MessageIcon icon,
                                       platform::ui::BoxButtons buttons) override;
    int RunUninstallDialog(const UninstallDialogTexts& texts, const std::function<int()>& uninstall) override;

private:
    std::string NextWord(const std::string& what);

    winsim::Machine* m_machine;
    std::ostream* m_log;
};
