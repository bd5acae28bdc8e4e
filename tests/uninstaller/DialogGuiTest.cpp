// The confirmation dialog and the boxes of the windowed build, offscreen. Screenshots go to the
// test-output folder.

#include "QtTestSupport.h"
#include "UninstallerFixture.h"

#include "uninstaller/QtUninstallerUi.h"
#include "uninstaller/UninstallDlg.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

// Drives the real Qt dialog and message boxes with simulated clicks and keys, and checks their
// texts, flags and results. Showing a modal window blocks the test until it closes, so the input
// has to be arranged beforehand: a zero timer for CUninstallDlg, a BoxDriver for the boxes that
// RunUninstaller opens. The windows share the one application object, which lives from the suite's
// set-up to its tear-down.
std::unique_ptr<QApplication> g_app;
int g_argc = 0; // the application exists already: the windows use it

void Screenshot(QWidget& widget, const char* name) {
    const std::filesystem::path file = testsupport::OutputDir() / name;
    EXPECT_TRUE(widget.grab().save(QString::fromStdString(file.string()))) << file;
}

// Answers the modal boxes as they come up, one handler a box, from the box's own event loop.
class BoxDriver {
public:
    using Handler = std::function<void(QMessageBox&)>;
    // Waiting for the first box starts here, so the driver must be built before the call that
    // opens it.
    explicit BoxDriver(std::vector<Handler> handlers) : m_state(std::make_shared<State>()) {
        m_state->handlers = std::move(handlers);
        AnswerNext(m_state);
    }
    // Counts the handlers that were started. Tests compare it with the expected number, as a box
    // that did not come up would otherwise go unnoticed.
    std::size_t Handled() const { return m_state->next; }

private:
    // Held through a shared pointer by the driver and by the waiting callback alike, so a callback
    // that outlives the driver still finds valid state.
    struct State {
        std::vector<Handler> handlers;
        std::size_t next = 0;
    };
    static void AnswerNext(const std::shared_ptr<State>& state) {
        // Once the handlers are used up no further box is waited for.
        if (state->next >= state->handlers.size()) {
            return;
        }
        testsupport::WhenModal([state](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr) << "not a message box";
            // The index moves on before the handler runs. The next wait is set up while the
            // current box's loop is still running, hence before the code under test can open
            // another box.
            state->handlers[state->next++](*box);
            AnswerNext(state);
        });
    }

    std::shared_ptr<State> m_state;
};

class DialogGui : public UninstallerTest {
protected:
    // Qt needs an application object before the first widget and allows one at a time, so it is
    // made per suite and not per test.
    static void SetUpTestSuite() { g_app = testsupport::MakeTestApplication("test_uninstaller_gui"); }
    static void TearDownTestSuite() { g_app.reset(); }

    static UninstallDialogTexts Texts() {
        return {"Uninstall Driver", "Ready to uninstall ORLAVI Mobile USB Download Driver Software",
                "Uninstall", "Cancel", "Uninstalling..."};
    }
};

TEST_F(DialogGui, TheDialogBeforeAndDuringRemoval) {
    bool removed = false;
    // The callback refers to the dialog being constructed. That works because it runs on the click
    // on Uninstall, long after the constructor has returned. It sees the dialog in its removing
    // state, with both buttons hidden, and its return value becomes the result of exec().
    CUninstallDlg dialog(Texts(), [&] {
        auto* text = dialog.findChild<QLabel*>("c1002");
        EXPECT_EQ(text->text(), "Uninstalling...");
        EXPECT_FALSE(dialog.findChild<QPushButton*>("c1003")->isVisible());
        EXPECT_FALSE(dialog.findChild<QPushButton*>("c1004")->isVisible());
        Screenshot(dialog, "uninstaller-dialog-removing.png");
        removed = true;
        return 0;
    });
    EXPECT_EQ(dialog.windowTitle(), "Uninstall Driver");
    EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::WindowSystemMenuHint));
    auto* uninstall = dialog.findChild<QPushButton*>("c1003");
    auto* cancel = dialog.findChild<QPushButton*>("c1004");
    auto* text = dialog.findChild<QLabel*>("c1002");
    ASSERT_NE(uninstall, nullptr);
    ASSERT_NE(cancel, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(uninstall->isDefault());
    EXPECT_EQ(uninstall->text(), "Uninstall");
    EXPECT_EQ(cancel->text(), "Cancel");
    EXPECT_EQ(text->text(), "Ready to uninstall ORLAVI Mobile USB Download Driver Software");
    // Fires as soon as exec() runs its event loop, when the dialog is on screen. Clicking before
    // exec() would not test the modal dialog.
    QTimer::singleShot(0, &dialog, [&] {
        Screenshot(dialog, "uninstaller-dialog.png");
        QTest::mouseClick(uninstall, Qt::LeftButton);
    });
    EXPECT_EQ(dialog.exec(), 0);
    EXPECT_TRUE(removed);
}

// The removal callbacks return 0, so a result of 5 shows that the value came from cancelling and
// not from a removal.
TEST_F(DialogGui, EscapeDoesNothingCancelAndClosingEndWithFive) {
    {
        CUninstallDlg dialog(Texts(), [] { return 0; });
        QTimer::singleShot(0, &dialog, [&] {
            QTest::keyClick(&dialog, Qt::Key_Escape);
            // Checked before the click on Cancel, as that would close the dialog as well and hide
            // an effect of Escape.
            EXPECT_TRUE(dialog.isVisible()) << "Escape";
            QTest::mouseClick(dialog.findChild<QPushButton*>("c1004"), Qt::LeftButton);
        });
        EXPECT_EQ(dialog.exec(), 5);
    }
    {
        CUninstallDlg dialog(Texts(), [] { return 0; });
        QTimer::singleShot(0, &dialog, [&] { dialog.close(); });
        EXPECT_EQ(dialog.exec(), 5);
    }
}

TEST_F(DialogGui, TheWarningWithoutTheInstallerKeyThenTheCancelledBox) {
    Seed(std::string(kWin7Package) + kInstallerKeyRemoval);
    CQtUninstallerUi ui(g_argc, nullptr);
    // The handlers are used in the order of the boxes: cancelling the warning leads to the box
    // about the cancelled uninstallation, and the run ends with 3.
    BoxDriver driver({[](QMessageBox& box) {
                          EXPECT_EQ(box.windowTitle(), "Uninstall Driver");
                          EXPECT_TRUE(box.text().startsWith("A version of driver was found"));
                          EXPECT_EQ(box.icon(), QMessageBox::Warning);
                          Screenshot(box, "uninstaller-warning.png");
                          QTest::mouseClick(box.button(QMessageBox::Cancel), Qt::LeftButton);
                      },
                      [](QMessageBox& box) {
                          EXPECT_EQ(box.text(), "User cancelled driver uninstallation");
                          QTest::mouseClick(box.button(QMessageBox::Ok), Qt::LeftButton);
                      }});
    EXPECT_EQ(RunUninstaller(QuenbyProfile(), M(), ui, ""), 3);
    EXPECT_EQ(driver.Handled(), 2u);
}

TEST_F(DialogGui, AnUnsupportedSystemShowsItsBoxEvenWhenQuiet) {
    Seed(Replaced(kWin7Package, "os win7-x64", "os win8"));
    CQtUninstallerUi ui(g_argc, nullptr);
    BoxDriver driver({[](QMessageBox& box) {
        EXPECT_EQ(box.windowTitle(), "Uninstall");
        EXPECT_EQ(box.text(), "Software was not uninstalled successfully (9)");
        EXPECT_EQ(box.icon(), QMessageBox::Critical);
        Screenshot(box, "uninstaller-unsupported.png");
        QTest::mouseClick(box.button(QMessageBox::Ok), Qt::LeftButton);
    }});
    // Neither switch suppresses this box or changes the result: the 9 appears in the box's text
    // and is also returned.
    EXPECT_EQ(RunUninstaller(QuenbyProfile(), M(), ui, "-quiet -ignore_all_error"), 9);
    EXPECT_EQ(driver.Handled(), 1u);
}

} // namespace
