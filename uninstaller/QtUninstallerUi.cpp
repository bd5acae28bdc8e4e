/*
 * Shows the uninstaller's message boxes and its dialog through Qt. Both window methods go through
 * EnsureApplication first, because Qt widgets need an application object before they are built.
 */
#include "uninstaller/QtUninstallerUi.h"

#include "platform/ui/QtDialogs.h"
#include "uninstaller/UninstallDlg.h"

#include <QApplication>

#include <cstdlib>

CQtUninstallerUi::CQtUninstallerUi(int& argc, char** argv) : m_argc(argc), m_argv(argv) {}

// Defined here, where QApplication is a complete type: the header only forward declares it, and
// unique_ptr needs the full type to delete it.
CQtUninstallerUi::~CQtUninstallerUi() = default;

bool CQtUninstallerUi::CanShowWindows() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            return true;
        }
    }
    return false;
}

void CQtUninstallerUi::EnsureApplication() {
    // Qt allows one application object per process, so one made elsewhere is used but not owned.
    if (m_app == nullptr && QApplication::instance() == nullptr) {
        m_app = std::make_unique<QApplication>(m_argc, m_argv);
    }
}

platform::ui::BoxAnswer CQtUninstallerUi::MessageBox(const std::string& caption, const std::string& text,
                                                     platform::ui::MessageIcon icon,
                                                     platform::ui::BoxButtons buttons) {
    EnsureApplication();
    platform::ui::CQtDialogs dialogs;
    return dialogs.MessageBox(caption, text, icon, buttons);
}

int CQtUninstallerUi::RunUninstallDialog(const UninstallDialogTexts& texts,
                                         const std::function<int()>& uninstall) {
    EnsureApplication();
    CUninstallDlg dialog(texts, uninstall);
    return dialog.exec();
}
