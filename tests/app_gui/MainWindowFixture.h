#pragma once

#include "FakeSystemInfo.h"
#include "QtTestSupport.h"
#include "TestSupport.h"

#include "phonesim/usb/SimBus.h"
#include "platform/clock/Clock.h"
#include "platform/serial/SerialPortMap.h"
#include "platform/ui/ScriptedDialogs.h"
#include "run/SlotWorkers.h"
#include "window/KorvaneAppDlg.h"
#include "window/ProgramLoaders.h"

#include <QApplication>
#include <QComboBox>

#include <gtest/gtest.h>

#include <memory>

namespace testsupport {

// A picture of a window for the reviewer, in test-output.
inline void SaveScreenshot(QWidget* widget, const char* file) {
    const std::filesystem::path path = OutputDir() / file;
    EXPECT_TRUE(widget->grab().save(QString::fromStdString(path.string()))) << path;
}

// The main window offscreen on the real libraries, over a working folder of the test's own, a simulated
// bus, scripted dialogs and a fake system. A suite makes its application in SetUpTestSuite.
class MainWindowFixture : public ::testing::Test {
protected:
    static std::unique_ptr<QApplication> MakeApplication(const char* name) {
        std::unique_ptr<QApplication> app = MakeTestApplication(name);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(12);
        QApplication::setFont(font);
        return app;
    }

    void TearDown() override {
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    // A window as the program opens it; `answerOk` answers the database question of a first start.
    CKorvaneAppDlg& Open(bool answerOk = true) {
        dialogs.AnswerOkCancel(answerOk);
        CKorvaneAppDlg::Options options;
        options.flashDb.Load();
        options.sequencers = MakeSlotWorkers(ProgramLoaderResources());
        options.workDir = dir.path();
        options.dialogs = &dialogs;
        options.system = &system;
        window = std::make_unique<CKorvaneAppDlg>(std::move(options));
        window->OnInitDialog();
        window->show();
        QCoreApplication::processEvents();
        return *window;
    }

    template <class W>
    W* Get(int id) {
        return qobject_cast<W*>(window->Control(id));
    }
    // The operator picks an entry of a list.
    void Pick(int id, const QString& text) {
        auto* list = Get<QComboBox>(id);
        const int index = list->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        list->setCurrentIndex(index);
        emit list->activated(index);
    }

    // The serial ports a test lists, none of the machine's own.
    struct OwnPortsOnly {
        OwnPortsOnly() { platform::serial::SetScanDevices(false); }
        ~OwnPortsOnly() { platform::serial::SetScanDevices(true); }
    } ownPorts;
    TempDir dir;
    platform::ScopedTestClock clock{1000};
    std::shared_ptr<phonesim::SimBus> bus = std::make_shared<phonesim::SimBus>();
    platform::usb::ScopedProcessBus scopedBus{bus};
    platform::ui::CScriptedDialogs dialogs;
    FakeSystemInfo system;
    std::unique_ptr<CKorvaneAppDlg> window;
};

} // namespace testsupport
