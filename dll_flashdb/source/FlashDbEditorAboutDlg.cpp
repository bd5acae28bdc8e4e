/*
 * Builds the About box from the two texts the caller passes in, with an icon beside them and an OK
 * button whose click accepts the dialog.
 */
#include "dll_flashdb/source/FlashDbEditorAboutDlg.h"

#include "dll_flashdb/source/EditorIcons.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

CFlashDbEditorAboutDlg::CFlashDbEditorAboutDlg(QWidget* parent, const std::string& versionLine,
                                               const std::string& notice)
    : QDialog(parent) {
    setObjectName(QStringLiteral("c19022"));
    setWindowTitle(QStringLiteral("About FlashDBEditor"));
    auto* icon = new QLabel(this);
    icon->setPixmap(ChipIcon().pixmap(32, 32));
    auto* version = new QLabel(QString::fromStdString(versionLine), this);
    version->setObjectName(QStringLiteral("c19062"));
    auto* note = new QLabel(QString::fromStdString(notice), this);
    note->setObjectName(QStringLiteral("c19063"));
    auto* ok = new QPushButton(tr("OK"), this);
    ok->setObjectName(QStringLiteral("c1"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* grid = new QGridLayout(this);
    // The icon spans both rows, so the version line in row 0 and the notice in row 1 stack beside
    // it.
    grid->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
    grid->addWidget(version, 0, 1);
    grid->addWidget(note, 1, 1);
    grid->addWidget(ok, 0, 2, Qt::AlignTop);
    // Spare width goes to column 1 alone, so the texts widen and the button stays at the right
    // edge.
    grid->setColumnStretch(1, 1);
}
