#include "QtTestSupport.h"

#include <QDialog>
#include <QPointer>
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

bool ProcessEventsTurn(const std::function<bool()>& done) {
    if (done()) {
        return true;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

namespace {

constexpr int kPollMs = 10;
constexpr int kTries = 500; // a few seconds of polls

// A window the act left open may still close by itself (a queued close): it gets the same few seconds,
// then it fails the test and is rejected.
void RejectIfLeftOpen(QPointer<QWidget> modal) {
    auto* poll = new QTimer(qApp);
    auto tries = std::make_shared<int>(kTries);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, tries, modal] {
        const bool open = !modal.isNull() && QApplication::activeModalWidget() == modal;
        if (open && --*tries > 0) {
            return;
        }
        poll->stop();
        poll->deleteLater();
        if (open) {
            ADD_FAILURE() << "modal window left open";
            if (auto* dialog = qobject_cast<QDialog*>(modal.data())) {
                dialog->reject();
            }
        }
    });
    poll->start(kPollMs);
}

} // namespace

void WhenModal(std::function<void(QWidget*)> act) {
    auto* poll = new QTimer(qApp); // the application owns it until it is done
    auto tries = std::make_shared<int>(kTries);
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
        const QPointer<QWidget> guarded = modal;
        act(modal);
        if (!guarded.isNull() && QApplication::activeModalWidget() == guarded) {
            RejectIfLeftOpen(guarded);
        }
    });
    poll->start(kPollMs);
}

} // namespace testsupport
