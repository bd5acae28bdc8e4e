#include "QtTestSupport.h"

#include <QDialog>
#include <QTimer>

#include <gtest/gtest.h>

namespace testsupport {

std::unique_ptr<QApplication> MakeTestApplication(const char* name) {
    static int argc = 1;
    static std::string program;
    static char* argv[] = {nullptr, nullptr};
    program = name;
    argv[0] = program.data();
    return std::make_unique<QApplication>(argc, argv);
}

void WhenModal(std::function<void(QWidget*)> act) {
    auto* poll = new QTimer(qApp); // the application owns it until it is done
    auto tries = std::make_shared<int>(500);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, tries, act = std::move(act)] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr && --*tries > 0) {
            return;
        }
        poll->stop();
        poll->deleteLater();
        if (modal == nullptr) {
            ADD_FAILURE() << "no modal window opened";
            return;
        }
        act(modal);
        if (QApplication::activeModalWidget() == modal) {
            if (auto* dialog = qobject_cast<QDialog*>(modal)) {
                ADD_FAILURE() << "modal window left open";
                dialog->reject();
            }
        }
    });
    poll->start(10);
}

} // namespace testsupport
