// The main window offscreen, on the real libraries and simulated phones: its controls, the three ways
// of closing, title and About, the flash database editor, context help and the USB list.

#include "IniText.h"
#include "MainWindowFixture.h"
#include "QtTestSupport.h"
#include "TestSupport.h"

#include "app_tracedebug/source/TraceListTabCtrl.h"
#include "core/SettingsStore.h"
#include "phonesim/core/PhoneHandler.h"
#include "phonesim/usb/SimBus.h"
#include "platform/clock/Clock.h"
#include "platform/ui/QtDialogs.h"
#include "platform/ui/ScriptedDialogs.h"
#include "platform/usb/UsbTypes.h"
#include "window/AboutDlg.h"
#include "window/KorvaneAppDlg.h"
#include "window/UsbViewerDlg.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QWhatsThis>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <utility>

using platform::ui::CScriptedDialogs;
using platform::ui::MessageIcon;
using testsupport::ReadFile;

namespace {

std::unique_ptr<QApplication> g_app;

constexpr char kQuitWarning[] = "Warning: Make sure all boards are disconnected before continue";

// The three phones of the demo folder.
constexpr char kDemoPhones[] = "[nand-phone-1]\nLocation=1-1\nTarget=14\nMemory=nand\nBadBlocks=5, 77\n"
                               "[nand-phone-2]\nLocation=1-2\nTarget=14\nMemory=nand\nInjectedBadBlocks=40\n"
                               "[nand-phone-3]\nLocation=1-3\nTarget=14\nMemory=nand\n";

void Save(QWidget* widget, const char* file) {
    const std::filesystem::path path = testsupport::OutputDir() / file;
    EXPECT_TRUE(widget->grab().save(QString::fromStdString(path.string()))) << path;
}

// The demo's working folder and phones, and the window on them.
class MainWindowGui : public testsupport::MainWindowFixture {
protected:
    static void SetUpTestSuite() {
        g_app = MakeApplication("test_app_gui_window");
        phonesim::RegisterPhoneHandler();
    }
    static void TearDownTestSuite() { g_app.reset(); }

    void SetUp() override {
        // Settings of three targets (a full set takes seconds to write key by key).
        CSettingsStore store(dir / "korvane.ini");
        store.SetDefault();
        store.m_targets.resize(3);
        store.m_nTargets = 3;
        store.m_nCurrentTarget = 0;
        store.Save({});
        const phonesim::SimLoadResult loaded = phonesim::LoadSimText(kDemoPhones, dir.path(), "demo", *bus);
        ASSERT_TRUE(loaded.errors.empty()) << ::testing::PrintToString(loaded.errors);
        ASSERT_EQ(loaded.phones.size(), 3u);
    }
};

} // namespace

TEST_F(MainWindowGui, OpensWithEveryControlOfTheTemplate) {
    CKorvaneAppDlg& w = Open();
    for (const MainControl& c : MainControls()) {
        if (c.id == 0) {
            continue;
        }
        QWidget* widget = w.Control(c.id);
        ASSERT_NE(widget, nullptr) << c.id;
        EXPECT_EQ(widget->objectName(), QStringLiteral("c%1").arg(c.id));
        EXPECT_EQ(widget->size(), QSize(c.width, c.height)) << c.id;
    }
    // The slots' bars stand left to right in slot order, each lamp right above its bar; both hidden,
    // the lamps disabled.
    for (int slot = 0; slot < mainctl::kSlotCount; ++slot) {
        QWidget* bar = w.Control(mainctl::kProgressBars[static_cast<std::size_t>(slot)]);
        QWidget* lamp = w.Control(mainctl::kLamps[static_cast<std::size_t>(slot)]);
        EXPECT_TRUE(bar->isHidden());
        EXPECT_TRUE(lamp->isHidden());
        EXPECT_FALSE(lamp->isEnabled());
        EXPECT_EQ(lamp->x(), bar->x());
        EXPECT_EQ(lamp->geometry().bottom() + 3, bar->y());
        if (slot > 0) {
            EXPECT_GT(bar->x(), w.Control(mainctl::kProgressBars[static_cast<std::size_t>(slot - 1)])->x());
        }
    }
    EXPECT_EQ(w.Text(mainctl::Start), "&START");
    EXPECT_TRUE(w.IsEnabled(mainctl::Start));
    EXPECT_FALSE(w.IsEnabled(mainctl::BurnOtp));
    EXPECT_EQ(w.TraceTabs()->count(), 1);
    EXPECT_EQ(w.TraceTabs()->tabText(0), "    Device 1    ");
    EXPECT_EQ(w.Text(mainctl::DeviceCount), "1");

    // A lamp shows its COLORREF (0x00BBGGRR).
    w.SetVisible(mainctl::kLamps[0], true);
    w.SetLampColour(mainctl::kLamps[0], kLampAzure);
    EXPECT_EQ(w.Control(mainctl::kLamps[0])->palette().color(QPalette::Window), QColor(0, 128, 255));
    EXPECT_EQ(w.LampColour(mainctl::kLamps[0]), kLampAzure);
    w.SetVisible(mainctl::kLamps[0], false);

    Save(&w, "main_window_start.png");
}

TEST_F(MainWindowGui, TitleAndAboutShowTheVersions) {
    CKorvaneAppDlg& w = Open();
    EXPECT_EQ(w.windowTitle(), "Ostrel 7.5.3 Tolvo v0.4 Lite - Dll USB_QVRM_2.5.2");
    QString caption;
    QString text;
    testsupport::WhenModal([&](QWidget* modal) {
        auto* about = qobject_cast<CAboutDlg*>(modal);
        ASSERT_NE(about, nullptr);
        caption = about->windowTitle();
        text = about->findChild<QLabel*>(QStringLiteral("c1047"))->text();
        Save(about, "about.png");
        about->accept();
    });
    w.MenuCommand(CKorvaneAppDlg::kMenuAbout)->trigger();
    EXPECT_EQ(caption, "About Ostrel");
    EXPECT_EQ(text.toStdString(), w.Core().AboutText());
    EXPECT_THAT(text.toStdString(), ::testing::HasSubstr("COM USB DLL Version        \tUSB_QVRM_2.5.2"));
    EXPECT_THAT(text.toStdString(), ::testing::HasSubstr("Flash Database DLL Version \t1.0.2"));
}

enum class CloseBy { Menu, CloseBox, Escape };

struct CloseCase {
    const char* name;
    CloseBy by;
    bool saves;
    int result;
};

class MainWindowClose : public MainWindowGui, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(MainWindowClose, OnlyMenuAndCloseBoxSaveAChangedTarget) {
    const CloseCase& c = GetParam();
    CKorvaneAppDlg& w = Open();
    ASSERT_EQ(w.Core().Settings().m_nCurrentTarget, 0);
    w.Core().Settings().m_nCurrentTarget = 2; // the operator chose another target
    dialogs.Clear();
    switch (c.by) {
    case CloseBy::Menu:
        w.MenuCommand(CKorvaneAppDlg::kMenuQuit)->trigger();
        break;
    case CloseBy::CloseBox:
        w.close();
        break;
    case CloseBy::Escape:
        QTest::keyClick(&w, Qt::Key_Escape);
        break;
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(w.result(), c.result);
    const std::vector<std::string> warnings =
        c.saves ? std::vector<std::string>{kQuitWarning} : std::vector<std::string>{};
    EXPECT_EQ(dialogs.Messages(), warnings) << "Quit runs once, or not at all";
    const std::string ini = ReadFile(dir / "korvane.ini");
    EXPECT_EQ(ValueOf(ini, "current_target"), c.saves ? "2" : ""); // 0 was never written
    if (c.saves) {
        EXPECT_EQ(ValueOf(ini, "flash_database"), (dir / "kvrdb.csv").string());
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, MainWindowClose,
                         ::testing::Values(CloseCase{"Menu", CloseBy::Menu, true, QDialog::Accepted},
                                           CloseCase{"CloseBox", CloseBy::CloseBox, true, QDialog::Rejected},
                                           CloseCase{"Escape", CloseBy::Escape, false, QDialog::Rejected}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(MainWindowGui, TheEditorKeepsStartDisabledUntilItCloses) {
    CKorvaneAppDlg& w = Open();
    QPushButton* start = Get<QPushButton>(mainctl::Start);
    QPushButton* viewer = Get<QPushButton>(mainctl::FlashDbViewer);
    dialogs.Clear();
    viewer->click();
    auto* frame = w.findChild<QMainWindow*>();
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->isVisible());
    EXPECT_TRUE(frame->isWindow());
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(dialogs.Messages().empty());

    viewer->click();
    EXPECT_EQ(
        dialogs.Messages(),
        std::vector<std::string>({" Flash Database is already opened, close Flash Database Editor window "}));
    EXPECT_FALSE(start->isEnabled());

    // Exit reports the end twice: START comes back once and stays.
    QAction* exit = frame->findChild<QAction*>(QStringLiteral("m57665"));
    ASSERT_NE(exit, nullptr);
    exit->trigger();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(w.Core().IsEditorOpen());

    // During a run the button reads STOP: the editor never blocks it.
    w.SetText(mainctl::Start, "STOP");
    viewer->click();
    EXPECT_TRUE(start->isEnabled());
    // Back to START while the editor is still open: blocked until it closes.
    w.SetText(mainctl::Start, "&START");
    w.Core().UpdateStartButton();
    EXPECT_FALSE(start->isEnabled());

    // Closing the window with the editor open closes the editor too.
    dialogs.Clear();
    w.MenuCommand(CKorvaneAppDlg::kMenuQuit)->trigger();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(w.findChild<QMainWindow*>(), nullptr);
    EXPECT_FALSE(w.Core().IsEditorOpen());
}

TEST_F(MainWindowGui, WithoutADatabaseTheViewerIsLockedAndExplains) {
    CKorvaneAppDlg& w = Open(false); // Cancel: no database
    EXPECT_FALSE(Get<QPushButton>(mainctl::FlashDbViewer)->isEnabled());
    EXPECT_FALSE(Get<QPushButton>(mainctl::Start)->isEnabled());
    EXPECT_FALSE(Get<QCheckBox>(mainctl::Erase)->isEnabled());
    ASSERT_EQ(w.TraceTabs()->Page(0)->List()->count(), 2);
    EXPECT_EQ(w.TraceTabs()->Page(0)->List()->item(1)->text(),
              "00'00\"000 - Flash database not initialized !");
    dialogs.Clear();
    w.Core().OnFlashDatabaseViewer();
    EXPECT_EQ(dialogs.Messages(),
              std::vector<std::string>({" ERROR : Flash Database is not correctly initialized "}));
    // The window still closes.
    w.MenuCommand(CKorvaneAppDlg::kMenuQuit)->trigger();
    EXPECT_FALSE(w.isVisible());
}

TEST_F(MainWindowGui, ContextHelpOnF1AndInHelpMode) {
    Open();
    dialogs.Clear();
    QCheckBox* erase = Get<QCheckBox>(mainctl::Erase);
    erase->setEnabled(true);
    erase->setFocus();
    QTest::keyClick(erase, Qt::Key_F1);
    ASSERT_EQ(dialogs.History().size(), 1u);
    EXPECT_EQ(dialogs.History()[0].icon, MessageIcon::Information);
    EXPECT_THAT(dialogs.History()[0].text, ::testing::StartsWith("-> Erase command: \n \n     "));

    // F1 on START shows nothing.
    QTest::keyClick(Get<QPushButton>(mainctl::Start), Qt::Key_F1);
    EXPECT_EQ(dialogs.History().size(), 1u);

    // "?" then a click on the label of the page-size list.
    Get<QPushButton>(mainctl::Help)->click();
    EXPECT_TRUE(QWhatsThis::inWhatsThisMode());
    QLabel* label = Get<QLabel>(mainctl::PageSizeLabel);
    QTest::mouseClick(label, Qt::LeftButton, {}, label->rect().center());
    QCoreApplication::processEvents();
    EXPECT_FALSE(QWhatsThis::inWhatsThisMode());
    ASSERT_EQ(dialogs.History().size(), 2u);
    EXPECT_THAT(dialogs.History()[1].text, ::testing::StartsWith("-> Page Size for CRC on Raw Binaries: "));
}

// Eight phones, as many as a USB run takes: at its opening size the list shows every row and button, in
// port order; rows keep their places and columns their widths whatever the phones do, so a click on row n
// acts on the phone of row n.
TEST_F(MainWindowGui, TheUsbListShowsEightPhonesAndEveryRowsButtonsActOnItsPhone) {
    std::string more;
    for (int port = 4; port <= 8; ++port) {
        more += "[phone-" + std::to_string(port) + "]\nLocation=1-" + std::to_string(port) + "\nTarget=14\n";
    }
    ASSERT_TRUE(phonesim::LoadSimText(more, dir.path(), "more", *bus).errors.empty());
    // Arrivals (true) and removals by location; the bus's own thread may bring a phone back.
    std::mutex mutex;
    std::vector<std::pair<bool, std::string>> seen;
    platform::usb::Subscription subscription = bus->Subscribe([&](const platform::usb::UsbEvent& e) {
        std::lock_guard lock(mutex);
        seen.emplace_back(e.kind == platform::usb::UsbEvent::Kind::Arrival,
                          platform::usb::FormatLocation(e.device.bus, e.device.ports));
    });
    auto events = [&] {
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    };

    CKorvaneAppDlg& w = Open();
    events();
    Get<QPushButton>(mainctl::UsbViewer)->click();
    CUsbViewerDlg* list = w.UsbViewer();
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->isVisible());
    EXPECT_FALSE(list->isModal());
    QCoreApplication::processEvents();
    QTableWidget* table = list->Table();
    auto column = [&](int c) {
        QStringList texts;
        for (int r = 0; r < table->rowCount(); ++r) {
            texts << table->item(r, c)->text();
        }
        return texts;
    };
    const QStringList ports = {"1-1", "1-2", "1-3", "1-4", "1-5", "1-6", "1-7", "1-8"};
    auto button = [&](int row, const char* name) {
        QWidget* cell = table->cellWidget(row, CUsbViewerDlg::ColCable);
        return cell != nullptr ? cell->findChild<QPushButton*>(QString::fromLatin1(name)) : nullptr;
    };
    // Every button of every row inside the list's visible area, and nothing to scroll.
    auto allInView = [&] {
        const QRect view = table->viewport()->rect();
        for (int r = 0; r < table->rowCount(); ++r) {
            QWidget* cell = table->cellWidget(r, CUsbViewerDlg::ColCable);
            if (cell == nullptr || !view.contains(table->visualRect(table->model()->index(r, 0)))) {
                return false;
            }
            for (QPushButton* b : cell->findChildren<QPushButton*>()) {
                const QRect at(b->mapTo(table->viewport(), QPoint(0, 0)), b->size());
                if (!b->isVisible() || !view.contains(at)) {
                    return false;
                }
            }
        }
        return table->horizontalScrollBar()->maximum() == 0 && table->verticalScrollBar()->maximum() == 0;
    };
    auto widths = [&] {
        std::vector<int> each;
        for (int c = 0; c < table->columnCount(); ++c) {
            each.push_back(table->columnWidth(c));
        }
        return each;
    };
    ASSERT_EQ(table->rowCount(), 8);
    EXPECT_EQ(column(CUsbViewerDlg::ColLocation), ports);
    EXPECT_EQ(table->item(0, CUsbViewerDlg::ColIds)->text(), "4B56:0001");
    EXPECT_EQ(table->item(0, CUsbViewerDlg::ColInstance)->text(), "USB\\VID_4B56&PID_0001\\LOC&1-1");
    EXPECT_TRUE(table->item(0, CUsbViewerDlg::ColInterface)
                    ->toolTip()
                    .startsWith("\\\\?\\USB#VID_4B56&PID_0001#LOC&1-1#"));
    EXPECT_TRUE(allInView()) << "at the opening size " << list->width() << "x" << list->height();
    Save(list, "usb_list.png");
    const std::vector<int> opened = widths();

    // Unplug on rows 2 and 5: both phones go, both rows stay where they were, with Plug.
    events();
    button(1, "unplug")->click();
    button(4, "unplug")->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(events(), (std::vector<std::pair<bool, std::string>>{{false, "1-2"}, {false, "1-5"}}));
    EXPECT_EQ(column(CUsbViewerDlg::ColLocation), ports);
    EXPECT_EQ(table->item(1, CUsbViewerDlg::ColSlot)->text(), "(unplugged)");
    EXPECT_EQ(table->item(4, CUsbViewerDlg::ColSlot)->text(), "(unplugged)");
    EXPECT_EQ(bus->Devices().size(), 6u);
    ASSERT_NE(button(1, "plug"), nullptr);
    EXPECT_EQ(button(1, "unplug"), nullptr);

    // Replug on row 7: that phone is away for the replug's time, its row in place.
    button(6, "replug")->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(events(), (std::vector<std::pair<bool, std::string>>{{false, "1-7"}}));
    EXPECT_EQ(column(CUsbViewerDlg::ColLocation), ports);
    EXPECT_EQ(table->item(6, CUsbViewerDlg::ColSlot)->text(), "(off the bus)");
    clock->Advance(IUsbCable::kReplugDelayMs);
    bus->RunDue();
    QCoreApplication::processEvents();
    EXPECT_EQ(events(), (std::vector<std::pair<bool, std::string>>{{true, "1-7"}}));
    EXPECT_EQ(table->item(6, CUsbViewerDlg::ColSlot)->text(), "");

    // Plug on row 5 puts back the phone of 1-5, then row 2 that of 1-2.
    button(4, "plug")->click();
    QCoreApplication::processEvents();
    button(1, "plug")->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(events(), (std::vector<std::pair<bool, std::string>>{{true, "1-5"}, {true, "1-2"}}));
    EXPECT_EQ(bus->Devices().size(), 8u);
    EXPECT_EQ(column(CUsbViewerDlg::ColLocation), ports);
    EXPECT_EQ(widths(), opened) << "the columns never moved";
    EXPECT_TRUE(allInView());

    // A phone plugged by anything else takes its place in port order.
    bus->Plug(std::make_shared<phonesim::DfuDevice>(), "1-10");
    QCoreApplication::processEvents();
    EXPECT_EQ(column(CUsbViewerDlg::ColLocation), ports + QStringList{"1-10"});
}

// The list opens where it leaves START/STOP uncovered, so a run can be stopped with the list open, and
// the slots' lamps and pages too; so it does again after the operator moved it over the button and
// closed it.
TEST_F(MainWindowGui, TheUsbListOpensClearOfTheStartButton) {
    CKorvaneAppDlg& w = Open();
    QCoreApplication::processEvents();
    auto onScreen = [&](int id) {
        const QWidget* widget = w.Control(id);
        return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
    };
    const QRect button = onScreen(mainctl::Start);
    const QRect lamps = onScreen(mainctl::kLamps[0]) | onScreen(mainctl::kLamps[mainctl::kSlotCount - 1]);
    const QRect pages = onScreen(mainctl::TraceTabs);
    for (int opening = 1; opening <= 2; ++opening) {
        Get<QPushButton>(mainctl::UsbViewer)->click();
        QCoreApplication::processEvents();
        CUsbViewerDlg* list = w.UsbViewer();
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(list->isVisible());
        const QRect at = list->frameGeometry();
        EXPECT_FALSE(at.intersects(button))
            << "opening " << opening << ": list at " << at.x() << "," << at.y() << " " << at.width() << "x"
            << at.height() << ", START at " << button.x() << "," << button.y();
        EXPECT_FALSE(at.intersects(lamps)) << "opening " << opening;
        EXPECT_FALSE(at.intersects(pages)) << "opening " << opening;
        list->move(button.topLeft());
        list->close();
    }
}

TEST_F(MainWindowGui, ClosingAYesNoQuestionAnswersNo) {
    platform::ui::CQtDialogs questions;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    testsupport::WhenModal([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        icon = box->icon();
        box->close();
    });
    EXPECT_FALSE(questions.AskYesNo("BurnOtp", "Are you sure?", MessageIcon::Warning));
    EXPECT_EQ(icon, QMessageBox::Warning);
    testsupport::WhenModal([](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        box->button(QMessageBox::Yes)->click();
    });
    EXPECT_TRUE(questions.AskYesNo("BurnOtp", "Are you sure?"));
}
