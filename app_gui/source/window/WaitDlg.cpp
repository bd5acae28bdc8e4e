#include "window/WaitDlg.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

CWaitDlg::CWaitDlg(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("c241"));
    // Over the main window, which takes no click while the box is up. The box is drawn whenever the
    // window's thread turns its loop (START's long steps run off it).
    setWindowModality(Qt::WindowModal);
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

void CWaitDlg::Close() {
    hide();
    if (m_cursor) {
        QApplication::restoreOverrideCursor();
        m_cursor = false;
    }
}
