#pragma once

#include "uninstaller/UninstallerUi.h"

#include <memory>

class QApplication;

// Real windows: the application object is made only when the first window is shown.
class CQtUninstallerUi : public IUninstallerUi {
public:
    CQtUninstallerUi(int& argc, char** argv);
    ~CQtUninstallerUi() override;

    platform::ui::BoxAnswer MessageBox(const std::string& caption, const std::string& text,
                                       platform::ui::MessageIcon icon,
                                       platform::ui::BoxButtons buttons) override;
    int RunUninstallDialog(const UninstallDialogTexts& texts, const std::function<int()>& uninstall) override;

    // Whether this process can show windows at all (a display, or a Qt platform chosen).
    static bool CanShowWindows();

private:
    void EnsureApplication();

    int& m_argc;
    char** m_argv;
    std::unique_ptr<QApplication> m_app;
};
