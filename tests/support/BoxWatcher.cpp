/*
 * A repeating timer looks for an active modal message box, stores its text and clicks a button, so
 * code blocked in the box's own event loop can go on.
 */
#include "BoxWatcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace testsupport {

BoxWatcher::BoxWatcher(int pollMs) {
    connect(&m_timer, &QTimer::timeout, this, &BoxWatcher::Poll);
    m_timer.start(pollMs);
}

void BoxWatcher::Poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || box->property("testsupport.answered").toBool()) {
        return;
    }
    // Marked before the click, so a later tick that finds the same box does not answer it twice.
    box->setProperty("testsupport.answered", true);
    m_texts.push_back(box->text().toStdString());
    QAbstractButton* button = box->defaultButton();
    if (button == nullptr && !box->buttons().isEmpty()) {
        button = box->buttons().first();
    }
    if (button != nullptr) {
        button->click();
    } else {
        box->accept();
    }
}

} // namespace testsupport
