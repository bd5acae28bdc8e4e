#pragma once

#include <QDialog>

#include <string>

// "About FlashDBEditor": the editor's icon, its version line and a notice, and OK.
class CFlashDbEditorAboutDlg : public QDialog {
    Q_OBJECT
public:
    CFlashDbEditorAboutDlg(QWidget* parent, const std::string& versionLine, const std::string& notice);
};
