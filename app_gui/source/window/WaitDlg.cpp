#include "window/WaitDlg.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

CWaitDlg::CWaitDlg(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("c241"));
    // Modeless over the main window, which can be closed meanwhile; the box is drawn whenever the
    // window's thread turns its loop (START's long steps run off it).
    setWindowModality(Qt::NonModal);
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("c1120"));
    m_text->setMinimumWidth(260);
    m_text->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_text);
}

CWaitDlg::~CWaitDlg() {
    Close();
}

void CWaitDlg::Show(const std::string& caption) {
    setWindowTitle(QString::fromStdString(caption));
    adjustSize();
    Centre();
    show();
    if (!m_cursor) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        m_cursor = true;
    }
}

void CWaitDlg::SetText(const std::string& text) {
    m_text->setText(QString::fromStdString(text));
    // A longer line widens the box (it never shrinks, so that a moving figure does not make it jump).
    if (sizeHint().width() > width()) {
        resize(sizeHint().width(), height());
        Centre();
    }
    // Drawn now when the box is on the screen, so that a step on the window's thread shows too.
    m_text->repaint();
}

void CWaitDlg::Centre() {
    if (QWidget* owner = parentWidget()) {
        move(owner->frameGeometry().center() - rect().center());
    }
}

void CWaitDlg::SetCancel(std::function<void()> cancel) {
    m_cancel = std::move(cancel);
}

void CWaitDlg::reject() {
    if (m_cancel) {
        // The cancel closes the box, and may set the next step's.
        const std::function<void()> cancel = std::move(m_cancel);
        m_cancel = nullptr;
        cancel();
    }
}

void CWaitDlg::Close() {
    m_cancel = nullptr;
    hide();
    if (m_cursor) {
        QApplication::restoreOverrideCursor();
        m_cursor = false;
    }
}
