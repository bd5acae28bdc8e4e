// Runs in the main window offscreen: START clicked on eight simulated phones, the lamps read from the
// screen, the button's caption and state through START, STOP and idle, closing during a run, and
// screenshots mid-run and at the end.

#include "FakeSystemInfo.h"
#include "LoaderRoad.h"
#include "QtTestSupport.h"
#include "RunFakes.h"
#include "RunPump.h"
#include "SequencerHost.h"
#include "TestSupport.h"

#include "core/SettingsStore.h"
#include "phonesim/core/PhoneHandler.h"
#include "phonesim/usb/SimBus.h"
#include "platform/clock/Clock.h"
#include "platform/ui/ScriptedDialogs.h"
#include "run/SlotWorkersOf.h"
#include "window/KorvaneAppDlg.h"
#include "window/UsbViewerDlg.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::Contains;

namespace {

// Drives the real main window offscreen against simulated phones. The suite makes one
// QApplication; each test then gets a new window built on a settings file in a temporary folder, a
// test clock, a simulated bus and sequencers scripted beforehand. A test clicks START, plugs
// phones and turns the event loop through a pump until a condition holds, then compares what a
// user would see (captions, enabled controls, lamp pixels, table cells) with the engine's slot
// states and the main log. Teardown closes the runs before the window goes, while the fakes it
// uses still exist.
std::unique_ptr<QApplication> g_app;

using Slots = CSlotWorkersOf<seqtest::CTestSequencer>;

class RunWindowGui : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Qt allows one application object per process and needs it before a font is set or a
        // widget made, so the suite shares it. The font size is in pixels, not points, which keeps
        // text from growing with the screen's DPI.
        g_app = testsupport::MakeTestApplication("test_app_gui_run_window");
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(12);
        QApplication::setFont(font);
        phonesim::RegisterPhoneHandler();
    }
    static void TearDownTestSuite() { g_app.reset(); }

    void SetUp() override {
        // The settings are saved before the window is made, in the folder it later gets as its
        // workDir. Indexes count from 0, so target 13 is the last of the fourteen.
        CSettingsStore store(dir / "korvane.ini");
        store.SetDefault();
        store.m_targets.resize(14);
        store.m_nTargets = 14;
        store.m_nCurrentTarget = 13;
        store.m_targets[13]->GetScenario()->SetCmdType(CMD_TYPE_WRITE);
        store.m_targets[13]->SetCurMemory(MEMORY_DEVICE_SCRAM);
        store.Save({});

        auto owned = std::make_unique<Slots>(seqtest::SimLoaderResources());
        // The roads are scripted while `owned` still has the sequencers; they move into the
        // options below. The lambda reads `window`, which is null until the window is constructed,
        // so it must not be called before then.
        for (int slot = 0; slot < 8; ++slot) {
            runfakes::ScriptLoaderRoad(owned->Port(slot).Sequencer(),
                                       [this] { return window->Core().GetCurrentTarget(); });
        }
        dialogs.AnswerOkCancel(true);
        CKorvaneAppDlg::Options options;
        options.flashDb.Load();
        options.sequencers = std::move(owned);
        options.workDir = dir.path();
        options.dialogs = &dialogs;
        options.system = &system;
        // The runner looks up the fixture's holdRunner at each call, so a test may set it after
        // SetUp but before its click. Left empty, the hold simply runs with the progress it was
        // given.
        options.holdRunner = [this](const HoldWork& hold, const HoldProgress& progress) {
            return holdRunner ? holdRunner(hold, progress) : hold(progress);
        };
        window = std::make_unique<CKorvaneAppDlg>(std::move(options));
        window->OnInitDialog();
        panel.haveTables = false;
        panel.windowTarget = [this] { return window->Core().GetCurrentTarget(); };
        window->Core().SetRunPanel(panel);
        window->SetChecked(mainctl::Write, true);
        window->SetChecked(mainctl::Usb, true);
        window->show();
        QCoreApplication::processEvents();
    }

    // The window is null if SetUp stopped early. Runs are closed while the window still exists.
    // Objects left to deleteLater() need the explicit DeferredDelete pass, since processEvents()
    // outside a running event loop does not delete them.
    void TearDown() override {
        if (window) {
            window->Core().Runs().Close();
        }
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    CRunEngine& Runs() { return window->Core().Runs(); }
    QPushButton* Start() { return qobject_cast<QPushButton*>(window->Control(mainctl::Start)); }
    // A click on START/STOP, the window's loop run until the press ended (a START holds its release
    // on a thread of its own).
    void ClickStart() {
        // The same click is START or STOP, depending on the caption at that moment. A failed
        // ASSERT here leaves only this helper: the test is marked failed but goes on after the
        // call.
        QTest::mouseClick(Start(), Qt::LeftButton);
        ASSERT_TRUE(testsupport::RunPump(Runs(), *clock, *bus, testsupport::ProcessEventsTurn)
                        .Until([this] { return !Runs().PressInFlight(); }, 20000));
    }

    // The window's loop (its own timer ticks the engine) until `done`.
    bool Until(const std::function<bool()>& done, int realMs = 30000) {
        // The limit must not be negative: the cast would turn -1 into 4294967295 ms.
        return testsupport::RunPump(Runs(), *clock, *bus, testsupport::ProcessEventsTurn)
            .Until(done, static_cast<uint32_t>(realMs));
    }
    // Looks at slots 0 to n-1 alone: AllIn(7, FINISH) says nothing of slot 7. With n = 0 it is
    // true.
    bool AllIn(int n, MmiState state) {
        for (int slot = 0; slot < n; ++slot) {
            if (Runs().GetMmiState(slot) != state) {
                return false;
            }
        }
        return true;
    }
    // The colour the lamp shows on the screen, sampled in its middle.
    QColor LampPixel(int slot) {
        // grab() has the widget paint itself into a pixmap, so this tests the lamp's own drawing
        // rather than a stored colour. The middle is taken from the image's size, not the
        // widget's, so it stays the middle if the pixmap is scaled.
        QWidget* lamp = window->Control(mainctl::kLamps[static_cast<std::size_t>(slot)]);
        const QImage image = lamp->grab().toImage();
        return image.pixelColor(image.width() / 2, image.height() / 2);
    }
    // An empty string from PlugUsbPhone means success. A function that returns a value cannot use
    // ASSERT, so after a failed plug the test goes on with whatever the phone then holds. Keep the
    // result where the test must unplug the phone by name.
    seqtest::UsbPhone Plug(const std::string& keys) {
        seqtest::UsbPhone phone;
        EXPECT_EQ(seqtest::PlugUsbPhone(*bus, keys, phone), "");
        return phone;
    }
    void Save(const char* file) {
        const std::filesystem::path path = testsupport::OutputDir() / file;
        EXPECT_TRUE(window->grab().save(QString::fromStdString(path.string()))) << path;
    }

    // The order of these members matters: scopedBus takes the bus declared before it, and the
    // window, declared last, is destroyed first, ahead of the dialogs and system it was given
    // pointers to.
    testsupport::TempDir dir;
    platform::ScopedTestClock clock{1000};
    std::shared_ptr<phonesim::SimBus> bus = std::make_shared<phonesim::SimBus>();
    platform::usb::ScopedProcessBus scopedBus{bus};
    platform::ui::CScriptedDialogs dialogs;
    FakeSystemInfo system;
    runfakes::FakePanel panel;
    HoldRunner holdRunner; // START's hold when set, on the hold's thread
    std::unique_ptr<CKorvaneAppDlg> window;
};

// Counts the paints a widget gets.
class PaintCount : public QObject {
public:
    int count = 0;

protected:
    // Returning false passes the event on, so the widget still paints itself while it is being
    // counted.
    bool eventFilter(QObject*, QEvent* event) override {
        count += event->type() == QEvent::Paint ? 1 : 0;
        return false;
    }
};

// While START holds, the wait box is up over the window, modeless, and drawn: its line says how far the
// hold is and is painted again as it moves. START and the device count take no change meanwhile, and
// the run starts once.
TEST_F(RunWindowGui, TheWaitBoxIsDrawnOverTheWindowAndSaysHowFarStartIs) {
    runfakes::SteppedHold stepped;
    holdRunner = stepped.Runner();
    window->SetText(mainctl::DeviceCount, "1");
    // A bare click, not ClickStart(): that would wait for the press to end, and the press cannot
    // end before the test steps the hold on.
    QTest::mouseClick(Start(), Qt::LeftButton);
    auto* box = window->findChild<QDialog*>(QStringLiteral("c241"));
    ASSERT_NE(box, nullptr);
    auto* line = box->findChild<QLabel*>(QStringLiteral("c1120"));
    ASSERT_NE(line, nullptr);
    PaintCount paints;
    line->installEventFilter(&paints);
    // Text and paint are both awaited, as a label can have its new text before it is redrawn.
    ASSERT_TRUE(
        Until([&] { return line->text() == "Holding kernel.bin: 64 of 1536 MiB" && paints.count > 0; }));
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowModality(), Qt::NonModal);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_FALSE(Start()->isEnabled());
    EXPECT_TRUE(qobject_cast<QLineEdit*>(window->Control(mainctl::DeviceCount))->isReadOnly());
    EXPECT_FALSE(window->Control(mainctl::Location)->isEnabled());
    // The count so far is kept so that the next wait needs a paint newer than this one.
    const int painted = paints.count;
    // This click lands on the disabled button and must do nothing; the count of log lines below
    // would show a second press.
    QTest::mouseClick(Start(), Qt::LeftButton);
    stepped.Next();
    ASSERT_TRUE(Until(
        [&] { return line->text() == "Holding kernel.bin: 640 of 1536 MiB" && paints.count > painted; }));
    // The caption changes only when the press is over, not while the hold moves on.
    EXPECT_EQ(Start()->text(), "&START");
    stepped.Next();
    ASSERT_TRUE(Until([&] { return !Runs().PressInFlight(); }));
    EXPECT_EQ(Start()->text(), "STOP");
    EXPECT_TRUE(Start()->isEnabled());
    EXPECT_FALSE(box->isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    const std::string log = testsupport::ReadFile(window->Core().Log().Path());
    std::size_t presses = 0;
    // Searching again from at + 1 finds each further occurrence, and a log without the words
    // leaves the count at 0.
    for (std::size_t at = log.find("CKorvaneAppDlg::OnButtonStart()"); at != std::string::npos;
         at = log.find("CKorvaneAppDlg::OnButtonStart()", at + 1)) {
        ++presses;
    }
    EXPECT_EQ(presses, 2u) << "one press, its call and its end";
    EXPECT_FALSE(stepped.Stopped());
}

TEST_F(RunWindowGui, ClosingWhileStartHoldsStopsTheHold) {
    runfakes::SteppedHold stepped;
    holdRunner = stepped.Runner();
    window->SetText(mainctl::DeviceCount, "1");
    QTest::mouseClick(Start(), Qt::LeftButton);
    auto* line = window->findChild<QLabel*>(QStringLiteral("c1120"));
    ASSERT_NE(line, nullptr);
    // Waits for the first progress words, so that the close comes while the hold is under way.
    ASSERT_TRUE(Until([&] { return line->text().startsWith(QStringLiteral("Holding kernel.bin")); }));
    // No event loop is turned between close() and the checks, so the hold must have stopped by the
    // time close() returns. The window object itself lives on in the fixture, which is why it can
    // still be asked.
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(stepped.Stopped()) << "closing waits for the hold's thread";
    EXPECT_FALSE(Runs().PressInFlight());
    EXPECT_FALSE(Runs().IsRunning());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(RunWindowGui, EightPhonesByClickingStartWithLampsAndCaptionThroughTheRun) {
    window->SetText(mainctl::DeviceCount, "8");
    ASSERT_EQ(Start()->text(), "&START");
    ClickStart();
    ASSERT_EQ(Start()->text(), "STOP");
    EXPECT_TRUE(Start()->isEnabled());
    EXPECT_FALSE(window->Control(mainctl::Location)->isEnabled());
    EXPECT_FALSE(window->Control(mainctl::SetModel)->isEnabled());
    for (int slot = 0; slot < 8; ++slot) {
        EXPECT_EQ(LampPixel(slot), QColor(0, 0, 255)) << slot; // blue: waiting for a board
    }
    std::vector<seqtest::UsbPhone> phones;
    for (int i = 0; i < 7; ++i) {
        phones.push_back(Plug("Target=14\nReenumerateDelay=0\n"));
    }
    // One phone with a fault among seven that finish: its slot must end alone, without disturbing
    // the others.
    phones.push_back(Plug("Target=14\nFault1=fail GETSTATUS at=3 times=all\n"));
    ASSERT_TRUE(Until([&] { return Runs().GetMmiState(0) == FINISH; }));
    Save("run_mid.png");
    ASSERT_TRUE(Until([&] { return AllIn(7, FINISH) && Runs().GetMmiState(7) == FREE; }));
    for (int slot = 0; slot < 7; ++slot) {
        EXPECT_EQ(LampPixel(slot), QColor(255, 255, 0))
            << slot; // yellow: boot ROM reached, waiting for reset
    }
    // The value has red in its low byte: 0xFF8000 is blue 0xFF = 255, green 0x80 = 128, red 0.
    // Slot state FREE is not enough to tell this case, because a free slot waiting for a board has
    // the same state and a plain blue lamp.
    EXPECT_EQ(LampPixel(7), QColor(0, 128, 255)); // 0xFF8000: freed after its error
    for (int i = 0; i < 7; ++i) {
        // The eighth phone stays plugged in; its slot is already free.
        bus->Unplug(phones[static_cast<std::size_t>(i)].name);
    }
    ASSERT_TRUE(Until([&] { return AllIn(8, FREE); }));
    EXPECT_EQ(LampPixel(3), QColor(0, 0, 255));
    EXPECT_EQ(Start()->text(), "STOP"); // the run goes on until STOP

    // The button reads STOP here, so this click ends the run. The caption is back at once, but the
    // button may be enabled later, hence the wait.
    ClickStart();
    EXPECT_EQ(Start()->text(), "&START");
    ASSERT_TRUE(Until([&] { return Start()->isEnabled(); }));
    EXPECT_TRUE(window->Control(mainctl::SetModel)->isEnabled());
    Save("run_end.png");
}

// The long ReenumerateDelay keeps the phone away after its first stage, so slot 0 is still in
// WAIT_PATH_LD when STOP is clicked. That leaves a moment in which the press is over but a slot is
// still ending. The lamp then shows the same colour as after an error.
TEST_F(RunWindowGui, StopLeavesStartDisabledUntilEverySlotIsIdle) {
    window->SetText(mainctl::DeviceCount, "2");
    ClickStart();
    Plug("Target=14\nReenumerateDelay=600000\n");
    ASSERT_TRUE(Until([&] { return Runs().GetMmiState(0) == WAIT_PATH_LD; }));
    ClickStart();
    EXPECT_EQ(Start()->text(), "&START");
    EXPECT_FALSE(Start()->isEnabled());
    EXPECT_FALSE(window->Control(mainctl::Location)->isEnabled());
    ASSERT_TRUE(Until([&] { return Start()->isEnabled(); }));
    EXPECT_EQ(Runs().GetMmiState(0), FREE);
    EXPECT_EQ(LampPixel(0), QColor(0, 128, 255));
}

TEST_F(RunWindowGui, TheUsbViewersSlotColumnFollowsTheSlotsThatFreeTheirPhones) {
    window->SetText(mainctl::DeviceCount, "1");
    auto* viewerButton = qobject_cast<QPushButton*>(window->Control(mainctl::UsbViewer));
    QTest::mouseClick(viewerButton, Qt::LeftButton);
    CUsbViewerDlg* viewer = window->UsbViewer();
    ASSERT_NE(viewer, nullptr);
    // Finds the row by the phone's interface name and reads the cell at the same index, so the
    // viewer's rows and its table must be in the same order. "(no row)" keeps a phone absent from
    // the list apart from one listed with an empty slot cell.
    const auto slotColumn = [viewer](const std::string& name) {
        for (std::size_t r = 0; r < viewer->Rows().size(); ++r) {
            if (viewer->Rows()[r].interfaceName == name) {
                return viewer->Table()
                    ->item(static_cast<int>(r), CUsbViewerDlg::ColSlot)
                    ->text()
                    .toStdString();
            }
        }
        return std::string("(no row)");
    };
    ClickStart();

    // Its run ends in an error: the slot lets the phone go while it stays on the bus.
    const seqtest::UsbPhone failing = Plug("Target=14\nFault1=fail GETSTATUS at=3 times=all\n");
    const std::filesystem::path log = window->Core().Log().Path();
    // FREE alone would not prove that the error was handled, so the wait also needs the sequencer
    // idle and the error in the log.
    ASSERT_TRUE(Until([&] {
        return Runs().GetMmiState(0) == FREE && Runs().Sequencer(0).State().idle &&
               testsupport::ReadFile(log).find("ERROR message received from sequencer") != std::string::npos;
    }));
    // One more turn of the loop lets the viewer take up what is still queued before its cell is
    // read.
    QCoreApplication::processEvents();
    EXPECT_EQ(slotColumn(failing.name), "");
    bus->Unplug(failing.name);

    // A phone that finished, its slot freed by STOP while the list is closed: opened again, it is current.
    const seqtest::UsbPhone done = Plug("Target=14\nReenumerateDelay=0\n");
    ASSERT_TRUE(Until([&] { return Runs().GetMmiState(0) == FINISH; }));
    QCoreApplication::processEvents();
    // The column counts from 1: slot 0 is "Device 1".
    EXPECT_EQ(slotColumn(done.name), "Device 1");
    viewer->close();
    ClickStart(); // STOP
    ASSERT_TRUE(Until([&] { return Runs().GetMmiState(0) == FREE && Start()->isEnabled(); }));
    QTest::mouseClick(viewerButton, Qt::LeftButton);
    EXPECT_TRUE(viewer->isVisible());
    // The phone was never unplugged, so its row must still be there with an empty cell; "(no row)"
    // would fail.
    EXPECT_EQ(slotColumn(done.name), "");
}

TEST_F(RunWindowGui, ClosingDuringARunStopsTheSlotsFirst) {
    window->SetText(mainctl::DeviceCount, "1");
    ClickStart();
    Plug("Target=14\nReenumerateDelay=600000\n");
    ASSERT_TRUE(Until([&] { return Runs().GetMmiState(0) == WAIT_PATH_LD; }));
    // The path is taken before the close and the log read after it, so the text includes what
    // closing wrote.
    const std::filesystem::path log = window->Core().Log().Path();
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_THAT(dialogs.Messages(),
                Contains("Warning: Make sure all boards are disconnected before continue"));
    EXPECT_EQ(Runs().GetMmiState(0), FREE);
    const std::string text = testsupport::ReadFile(log);
    // The phone left for its next stage: whether its removal reaches the window before the worker's
    // answer to STOP is the bus's timing, so the slot ends either way, but before Quit.
    const std::size_t ended = std::min(text.find("ABORT message received from sequencer"),
                                       text.find("Board unplugged/Connection lost before completion"));
    // find() gives npos, the largest size_t, for words that are absent, so the smaller of the two
    // is the ending that did occur. If neither did, `ended` is npos and the comparison cannot
    // hold.
    EXPECT_LT(ended, text.find("CKorvaneAppDlg::Quit()")) << text;
}

} // namespace
