/*
 * Builds a small About box of fixed size: the program icon beside the version text handed in by
 * the caller, a notice below it, and an OK button that closes the dialog.
 */
#include "window/AboutDlg.h"

#include "window/AppIcons.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

CAboutDlg::CAboutDlg(QWidget* parent, const std::string& versions) : QDialog(parent) {
    setObjectName(QStringLiteral("c100"));
    setWindowTitle(QStringLiteral("About Ostrel"));

    auto* icon = new QLabel(this);
    icon->setPixmap(AppIcon().pixmap(32, 32));
    icon->setAlignment(Qt::AlignTop);

    auto* text = new QLabel(QString::fromStdString(versions), this);
    text->setObjectName(QStringLiteral("c%1").arg(kVersionsId));
    // Without this Qt guesses the format, and a version text that looks like markup would be
    // rendered instead of shown as written.
    text->setTextFormat(Qt::PlainText);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* notice = new QLabel(QStringLiteral("Korvane download tool. All rights reserved."), this);
    notice->setObjectName(QStringLiteral("c%1").arg(kNoticeId));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("c1"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* texts = new QVBoxLayout;
    texts->addWidget(text);
    texts->addSpacing(8);
    texts->addWidget(notice);
    auto* row = new QHBoxLayout;
    row->addWidget(icon);
    row->addLayout(texts, 1);
    auto* page = new QVBoxLayout(this);
    page->addLayout(row);
    page->addWidget(buttons);
    // The dialog keeps to its size hint: it is as large as the version text needs, and the user
    // cannot resize it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}
