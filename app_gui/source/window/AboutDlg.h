#pragma once

#include <QDialog>

#include <string>

// The About box (dialog 100): the program's version and the versions of the three libraries.
class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kVersionsId = 1047;
    static constexpr int kNoticeId = 1048;

    CAboutDlg(QWidget* parent, const std::string& versions);
};
