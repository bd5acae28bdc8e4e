// The main window under a real X server (Xvfb, started here) while START holds its release for long:
// the operator's Escape and the wait box's close request cancel START and leave the window as before the
// press; the main window's close request and File > Quit stop the hold, let its copies go and close the
// window after the closing question. Keys and close requests come through the server, as a keyboard and
// a window manager send them.

#include "FakeSystemInfo.h"
#include "HeldCopies.h"
#include "QtTestSupport.h"
#include "RunFakes.h"
#include "TestSupport.h"
#include "XServer.h"

#include "core/SettingsStore.h"
#include "phonesim/usb/SimBus.h"
#include "platform/clock/Clock.h"
#include "platform/ui/ScriptedDialogs.h"
#include "run/SlotWorkers.h"
#include "window/KorvaneAppDlg.h"
#include "window/ProgramLoaders.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

using testing::Contains;
using testing::HasSubstr;
using testing::Not;

namespace {

std::unique_ptr<testsupport::XvfbServer> g_server;
std::unique_ptr<QApplication> g_app;

constexpr int kWaitMs = 10000;

// Runs the window's loop until `done`; false when it did not hold within `ms`.
bool Until(const std::function<bool()>& done, int ms = kWaitMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// What the operator does while START holds, and where.
struct Act {
    const char* name;
    bool onBox; // else on the main window
    enum How { Escape, CloseRequest, FileQuit } how;
    bool closes; // the window closes; else START is cancelled and the window stays
};

class WindowUnderX : public testing::TestWithParam<Act> {
protected:
    static void SetUpTestSuite() {
        g_server = std::make_unique<testsupport::XvfbServer>();
        if (g_server->Display().empty()) {
            return;
        }
        ::setenv("DISPLAY", g_server->Display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // No desktop runs on this display: the windows reach no session bus (accessibility, menus), nor
        // does the bus library try to start one for the display.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvane-test-bus", 1);
        g_app = testsupport::MakeTestApplication("test_app_gui_x11");
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(12);
        QApplication::setFont(font);
    }
    static void TearDownTestSuite() {
        g_app.reset();
        g_server.reset();
    }

    void SetUp() override {
        if (!g_app) {
            GTEST_SKIP() << "no X server for the test: " << g_server->Failure();
        }
        input = std::make_unique<testsupport::XInput>(g_server->Display());
        ASSERT_TRUE(input->Connected()) << g_server->Display();
    }

    // The main window as the program opens it, over the test's panel and its long hold.
    void Open() {
        CSettingsStore store(dir / "korvane.ini");
        store.SetDefault();
        store.m_targets.resize(14);
        store.m_nTargets = 14;
        store.m_nCurrentTarget = 13;
        store.m_targets[13]->GetScenario()->SetCmdType(CMD_TYPE_WRITE);
        store.m_targets[13]->SetCurMemory(MEMORY_DEVICE_SCRAM);
        store.Save({});
        dialogs.AnswerOkCancel(true);
        CKorvaneAppDlg::Options options;
        options.flashDb.Load();
        options.sequencers = MakeSlotWorkers(ProgramLoaderResources());
        options.workDir = dir.path();
        options.dialogs = &dialogs;
        options.system = &system;
        options.holdRunner = hold.Runner();
        window = std::make_unique<CKorvaneAppDlg>(std::move(options));
        window->OnInitDialog();
        // One image to hold, in the test's folder.
        testsupport::WriteFile(dir / "a.bin", std::string(64 * 1024, 'a'));
        for (runfakes::FakeTable* table : {&panel.main, &panel.tolvo}) {
            table->folder = dir.path().string();
        }
        panel.main.partitions[1].index = 1;
        panel.main.partitions[1].name = "A";
        panel.main.partitions[1].path = "a.bin";
        panel.main.partitions[1].offset = 0x40000;
        panel.main.partitions[1].size = 0x10000;
        panel.windowTarget = [this] { return window->Core().GetCurrentTarget(); };
        window->Core().SetRunPanel(panel);
        window->SetChecked(mainctl::Write, true);
        window->SetChecked(mainctl::Usb, true);
        window->SetText(mainctl::DeviceCount, "1");
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    void Drop() {
        if (window) {
            window->Core().Runs().Close();
        }
        window.reset();
        if (g_app) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
        hold.Reset();
    }

    void TearDown() override {
        Drop();
        input.reset();
    }

    CRunEngine& Runs() { return window->Core().Runs(); }
    QPushButton* Start() { return qobject_cast<QPushButton*>(window->Control(mainctl::Start)); }
    QDialog* Box() { return window->findChild<QDialog*>(QStringLiteral("c241")); }
    std::string Log() { return testsupport::ReadFile(window->Core().Log().Path()); }

    // START clicked; the box up, saying how far the hold is, the release held.
    void PressStartAndHold() {
        QTest::mouseClick(Start(), Qt::LeftButton);
        ASSERT_NE(Box(), nullptr);
        auto* line = Box()->findChild<QLabel*>(QStringLiteral("c1120"));
        ASSERT_TRUE(Until([&] { return line->text() == "Holding kernel.bin: 64 of 1536 MiB"; }));
        ASSERT_TRUE(Box()->isVisible());
        ASSERT_EQ(hold.CopiesHeld(), 1);
        ASSERT_TRUE(Runs().PressInFlight());
    }
    // A click of the operator's on a point of a widget, through the server.
    void Click(QWidget* widget, QPoint at) {
        QWidget* top = widget->window();
        const QPoint inTop = widget->mapTo(top, at);
        const QPoint onScreen = widget->mapToGlobal(at);
        input->Click(static_cast<std::uint32_t>(top->winId()), inTop.x(), inTop.y(), onScreen.x(),
                     onScreen.y());
    }
    // The window the operator works in, as a click on it makes it.
    bool Activate(QWidget* w) {
        w->activateWindow();
        return Until([&] { return QApplication::activeWindow() == w; });
    }

    testsupport::TempDir dir;
    platform::ScopedTestClock clock{1000};
    std::shared_ptr<phonesim::SimBus> bus = std::make_shared<phonesim::SimBus>();
    platform::usb::ScopedProcessBus scopedBus{bus};
    platform::ui::CScriptedDialogs dialogs;
    FakeSystemInfo system;
    runfakes::FakePanel panel;
    runfakes::LongHold hold{dir.path()};
    std::unique_ptr<testsupport::XInput> input;
    std::unique_ptr<CKorvaneAppDlg> window;
};

// Escape on the box, its close request, and Escape on the main window cancel START at once: nothing
// stays held, no run starts, the box goes with the hold and the window is as before the press (the next
// START runs). The main window's close request and File > Quit stop the hold, let its copies go, and
// close the window after the closing question, as at any time.
TEST_P(WindowUnderX, WhileStartHolds) {
    const Act& act = GetParam();
    Open();
    window->SetText(mainctl::DeviceCount, "2");
    const int enables = panel.enables;
    PressStartAndHold();
    EXPECT_TRUE(qobject_cast<QLineEdit*>(window->Control(mainctl::DeviceCount))->isReadOnly());
    QWidget* target = act.onBox ? static_cast<QWidget*>(Box()) : window.get();
    ASSERT_TRUE(Activate(target));
    const auto id = static_cast<std::uint32_t>(target->winId());
    switch (act.how) {
    case Act::Escape:
        ASSERT_TRUE(input->PressKey(id, testsupport::kKeyEscape));
        break;
    case Act::CloseRequest:
        input->RequestClose(id);
        break;
    case Act::FileQuit: {
        auto* bar = window->findChild<QMenuBar*>(QStringLiteral("m134"));
        ASSERT_NE(bar, nullptr);
        ASSERT_FALSE(bar->actions().isEmpty());
        auto* file = bar->actions().first()->menu<QMenu*>(); // "&File"
        ASSERT_NE(file, nullptr);
        Click(bar, bar->actionGeometry(file->menuAction()).center());
        ASSERT_TRUE(Until([&] { return file->isVisible(); })) << "no File menu";
        Click(file, file->actionGeometry(window->MenuCommand(CKorvaneAppDlg::kMenuQuit)).center());
        break;
    }
    }
    ASSERT_TRUE(Until([&] { return !Runs().PressInFlight(); }))
        << "the hold goes on; the box is " << (Box()->isVisible() ? "up" : "hidden");
    EXPECT_TRUE(hold.Stopped());
    EXPECT_EQ(heldcopies::OpenCopiesUnder(dir.path()), 0);
    EXPECT_FALSE(panel.main.held);
    EXPECT_FALSE(Box()->isVisible());
    EXPECT_FALSE(Runs().IsRunning());
    if (act.closes) {
        ASSERT_TRUE(Until([&] { return !window->isVisible(); })) << "the window stays open";
        EXPECT_THAT(dialogs.Messages(),
                    Contains("Warning: Make sure all boards are disconnected before continue"));
        EXPECT_THAT(Log(), HasSubstr("CKorvaneAppDlg::Quit()"));
        return;
    }
    EXPECT_TRUE(window->isVisible()) << "the window stays";
    EXPECT_TRUE(dialogs.Messages().empty()) << testing::PrintToString(dialogs.Messages());
    EXPECT_THAT(Log(), HasSubstr("START cancelled while it held the release"));
    EXPECT_EQ(Start()->text(), "&START");
    EXPECT_TRUE(Start()->isEnabled());
    EXPECT_EQ(panel.enables, enables + 1) << "the panel given back";
    EXPECT_TRUE(window->Control(mainctl::MainSelected)->isEnabled());
    EXPECT_FALSE(qobject_cast<QLineEdit*>(window->Control(mainctl::DeviceCount))->isReadOnly());
    // Nothing of the cancelled press is left to run; the next START holds and runs.
    hold.Reset();
    hold.Let();
    QTest::mouseClick(Start(), Qt::LeftButton);
    ASSERT_TRUE(Until([&] { return !Runs().PressInFlight(); }));
    EXPECT_EQ(Start()->text(), "STOP");
    EXPECT_EQ(Runs().MaxDevices(), 2);
}

const Act kActs[] = {
    {"EscapeOnTheBox", true, Act::Escape, false},
    {"TheBoxsCloseButton", true, Act::CloseRequest, false},
    {"EscapeOnTheWindow", false, Act::Escape, false},
    {"TheWindowsCloseButton", false, Act::CloseRequest, true},
    {"FileQuit", false, Act::FileQuit, true},
};

INSTANTIATE_TEST_SUITE_P(Operator, WindowUnderX, testing::ValuesIn(kActs),
                         [](const testing::TestParamInfo<Act>& a) { return std::string(a.param.name); });

} // namespace
