#pragma once

#include "core/WaitBox.h"

#include <QDialog>

#include <functional>

class QLabel;

// Dialog 241: a small modeless box over the main window with one line (control 1120) saying what runs.
// Text given while the window's thread is busy shows at its next turn. Escape and its close button
// cancel the step when it can be cancelled, and never hide a step that goes on.
class CWaitDlg : public QDialog, public IWaitBox {
    Q_OBJECT
public:
    explicit CWaitDlg(QWidget* owner);
    ~CWaitDlg() override;

    void Show(const std::string& caption) override;
    void SetText(const std::string& text) override;
    void SetCancel(std::function<void()> cancel) override;
    void Close() override;

public slots:
    // Escape and the close request end here: the step's cancel, else nothing.
    void reject() override;

private:
    void Centre();

    QLabel* m_text;
    bool m_cursor = false;
    std::function<void()> m_cancel;
};
