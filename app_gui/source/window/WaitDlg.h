#pragma once

#include "core/WaitBox.h"

#include <QDialog>

class QLabel;

// Dialog 241: a small window-modal box over the main window with one line (control 1120) saying what
// runs. Text given while the window's thread is busy shows at its next turn.
class CWaitDlg : public QDialog, public IWaitBox {
    Q_OBJECT
public:
    explicit CWaitDlg(QWidget* owner);
    ~CWaitDlg() override;

    void Show(const std::string& caption) override;
    void SetText(const std::string& text) override;
    void Close() override;

private:
    void Centre();

    QLabel* m_text;
    bool m_cursor = false;
};
