/*
 * Lays out a fixed-size confirmation dialog and runs the removal function it was given once the
 * operator agrees. Each way out goes through done(), whose code is the dialog's result: the
 * function's return value after Uninstall, kDialogCancelled after Cancel or a closed window.
 * reject() is emptied, so no ending may rely on it.
 */
#include "uninstaller/UninstallDlg.h"

#include <QCloseEvent>
#include <QFont>
#include <QLabel>
#include <QPushButton>

namespace {

// The resource's dialog units in pixels (MS Sans Serif 8: 6 x 13 base units).
QRect Units(int x, int y, int w, int h) {
    // Integer division drops the fraction: the 230 x 58 unit dialog becomes 345 x 94 pixels, the
    // height cut from 94.25.
    auto px = [](int u) { return u * 6 / 4; };
    auto py = [](int u) { return u * 13 / 8; };
    return QRect(px(x), py(y), px(w), py(h));
}

} // namespace

CUninstallDlg::CUninstallDlg(const UninstallDialogTexts& texts, std::function<int()> uninstall,
                             QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), m_texts(texts),
      m_uninstall(std::move(uninstall)), m_text(new QLabel(this)), m_uninstallButton(new QPushButton(this)),
      m_cancelButton(new QPushButton(this)) {
    setObjectName(QStringLiteral("dialog102"));
    setWindowTitle(QString::fromStdString(texts.caption));
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    setFixedSize(Units(0, 0, 230, 58).size());

    m_text->setObjectName(QStringLiteral("c1002"));
    m_text->setGeometry(Units(7, 7, 216, 24));
    m_text->setWordWrap(true);
    m_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_text->setText(QString::fromStdString(texts.text));

    m_uninstallButton->setObjectName(QStringLiteral("c1003"));
    m_uninstallButton->setGeometry(Units(117, 37, 50, 14));
    m_uninstallButton->setText(QString::fromStdString(texts.uninstall));
    m_uninstallButton->setDefault(true);

    m_cancelButton->setObjectName(QStringLiteral("c1004"));
    m_cancelButton->setGeometry(Units(173, 37, 50, 14));
    m_cancelButton->setText(QString::fromStdString(texts.cancel));

    connect(m_uninstallButton, &QPushButton::clicked, this, &CUninstallDlg::OnUninstall);
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { done(kDialogCancelled); });
}

void CUninstallDlg::reject() {
    // Escape: the dialog stays.
}

// QDialog's own handler goes through reject(), which does nothing here, so the dialog has to be
// ended with done() directly.
void CUninstallDlg::closeEvent(QCloseEvent* event) {
    event->accept();
    done(kDialogCancelled);
}

void CUninstallDlg::OnUninstall() {
    m_text->setText(QString::fromStdString(m_texts.progress));
    m_uninstallButton->hide();
    m_cancelButton->hide();
    // Paints at once. An update() would wait for the event loop, which gets no turn before the
    // removal ends.
    repaint();
    // Removal runs here, on the dialog's own thread, as the system does: the dialog shows the
    // progress text and does not repaint until it ends.
    done(m_uninstall());
}
