#pragma once

#include "uninstaller/UninstallerUi.h"

#include <QDialog>

#include <functional>

class QLabel;
class QPushButton;

// Dialog 102: the text (1002) and the Uninstall (1003, default) and Cancel (1004) buttons. The title
// bar has no close box; Escape does nothing; closing the window ends it with 5 like Cancel.
class CUninstallDlg : public QDialog {
    Q_OBJECT
public:
    CUninstallDlg(const UninstallDialogTexts& texts, std::function<int()> uninstall,
                  QWidget* parent = nullptr);

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void OnUninstall();

    UninstallDialogTexts m_texts;
    std::function<int()> m_uninstall;
    QLabel* m_text;
    QPushButton* m_uninstallButton;
    QPushButton* m_cancelButton;
};
