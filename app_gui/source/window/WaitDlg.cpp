#include "window/WaitDlg.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

CWaitDlg::CWaitDlg(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("c241"));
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
    if (QWidget* owner = parentWidget()) {
        move(owner->frameGeometry().center() - rect().center());
    }
    show();
    if (!m_cursor) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        m_cursor = true;
    }
}

void CWaitDlg::SetText(const std::string& text) {
    m_text->setText(QString::fromStdString(text));
    m_text->repaint();
}

void CWaitDlg::Close() {
    hide();
    if (m_cursor) {
        QApplication::restoreOverrideCursor();
        m_cursor = false;
    }
}
