// What `make run` shows, offscreen on the real libraries: the demo folder and its simulated phones as
// `make run` prepares them (the window opens without a first start's question), the demo tables chosen
// through their dialogs, START, the phones replugged in the USB list, each slot through "Process done"
// to "Waiting for board reset" with its lamp yellow until its phone is unplugged, each phone's flash
// holding the images; and a phone that failed, put back on the cable, flashed.

#include "FlashImages.h"
#include "MainWindowFixture.h"
#include "RunPump.h"

#include "app_tracedebug/source/TraceDlg.h"
#include "app_tracedebug/source/TraceListTabCtrl.h"
#include "core/MainView.h"
#include "panel/PartitionTableModel.h"
#include "phonesim/core/PhoneHandler.h"
#include "window/PartitionTableDialog.h"
#include "window/UsbViewerDlg.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>

namespace {

std::unique_ptr<QApplication> g_app;

const QColor kYellow(255, 255, 0);
const QColor kBlue(0, 0, 255);
const QColor kAzure(0, 128, 255);

class Walkthrough : public testsupport::MainWindowFixture {
protected:
    static void SetUpTestSuite() {
        g_app = MakeApplication("test_app_gui_walkthrough");
        phonesim::RegisterPhoneHandler();
    }
    static void TearDownTestSuite() { g_app.reset(); }

    void SetUp() override { ASSERT_EQ(testsupport::DemoSetup(dir.path()), 0); }
    void TearDown() override {
        if (window) {
            window->Core().Runs().Close();
        }
        MainWindowFixture::TearDown();
    }

    // The demo phones at once (a test cannot wait for the times of real phones), `keys` added to the
    // first one.
    void PlugDemoPhones(const std::string& keys = {}) {
        std::string sim = testsupport::ReadFile(dir / "sim.ini");
        for (std::size_t at = sim.find("Timing=usb2\n"); at != std::string::npos;
             at = sim.find("Timing=usb2\n")) {
            sim.erase(at, std::string("Timing=usb2\n").size());
        }
        const std::string first = "[nand-phone-1]\n";
        sim.insert(sim.find(first) + first.size(), keys);
        phones = phonesim::PlugPhones(sim, *bus, dir.path());
        ASSERT_THAT(phones.errors, ::testing::IsEmpty());
    }

    // Opens the window on the demo folder, chooses both tables, enters `devices` and presses START.
    CKorvaneAppDlg& StartDemoRun(const char* devices) {
        CKorvaneAppDlg& w = Open();
        ChooseTable(mainctl::MainTable, "main.ptt");
        ChooseTable(mainctl::TolvoTable, "tolvo.ptt");
        EXPECT_TRUE(w.Core().Panel().m_bMainTableValid);
        EXPECT_TRUE(w.Core().Panel().m_bTolvoTableChosen);
        auto* count = Get<QLineEdit>(mainctl::DeviceCount);
        count->selectAll();
        QTest::keyClicks(count, devices);
        QTest::mouseClick(Get<QPushButton>(mainctl::Start), Qt::LeftButton);
        EXPECT_TRUE(Until([&] { return !w.Core().Runs().PressInFlight(); }));
        EXPECT_EQ(Get<QPushButton>(mainctl::Start)->text(), "STOP")
            << testing::PrintToString(dialogs.Messages());
        return w;
    }

    // The table dialog a button opens: Browse picks `file` in the demo folder, then OK.
    void ChooseTable(int button, const char* file) {
        dialogs.AnswerOpenFile((dir / "tables" / file).string());
        bool shown = false;
        testsupport::WhenModal([&](QWidget* modal) {
            auto* dialog = qobject_cast<CPartitionTableDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            shown = true;
            QTest::mouseClick(dialog->findChild<QPushButton*>(
                                  QStringLiteral("c%1").arg(CPartitionTableModel::kBrowseButton)),
                              Qt::LeftButton);
            QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("c1")), Qt::LeftButton);
        });
        QTest::mouseClick(Get<QPushButton>(button), Qt::LeftButton);
        EXPECT_TRUE(shown) << file;
    }
    // The USB list, opened by its button.
    QTableWidget* UsbList() {
        QTest::mouseClick(Get<QPushButton>(mainctl::UsbViewer), Qt::LeftButton);
        CUsbViewerDlg* list = window->UsbViewer();
        return list != nullptr ? list->Table() : nullptr;
    }
    // A cable button of a row of the USB list, as it is now.
    static QPushButton* Cable(QTableWidget* table, int row, const char* name) {
        QWidget* cell = table->cellWidget(row, CUsbViewerDlg::ColCable);
        return cell != nullptr ? cell->findChild<QPushButton*>(QString::fromLatin1(name)) : nullptr;
    }
    // Runs the window's loop while the test clock moves (the cable's replug delay) until `done`.
    bool Until(const std::function<bool()>& done, int realMs = 60000) {
        return testsupport::RunPump(window->Core().Runs(), *clock, *bus, testsupport::ProcessEventsTurn)
            .Until(done, static_cast<uint32_t>(realMs));
    }
    void FlashedOnceTheCableIsBack(const std::vector<const char*>& buttons);

    // The slot's trace page shows the line (after its time), or a line that holds the text.
    bool PageShows(int slot, const QString& text) const { return PageCount(slot, text) > 0; }
    bool PageHas(int slot, const QString& text) const {
        CTraceDlg* page = window->TraceTabs()->Page(slot);
        QListWidget* list = page != nullptr ? page->List() : nullptr;
        for (int i = 0; list != nullptr && i < list->count(); ++i) {
            if (list->item(i)->text().contains(text)) {
                return true;
            }
        }
        return false;
    }
    int PageCount(int slot, const QString& text) const {
        CTraceDlg* page = window->TraceTabs()->Page(slot);
        QListWidget* list = page != nullptr ? page->List() : nullptr;
        int n = 0;
        for (int i = 0; list != nullptr && i < list->count(); ++i) {
            n += list->item(i)->text().endsWith(text) ? 1 : 0;
        }
        return n;
    }
    QString LastLine(int slot) const {
        CTraceDlg* page = window->TraceTabs()->Page(slot);
        QListWidget* list = page != nullptr ? page->List() : nullptr;
        return list != nullptr && list->count() > 0 ? list->item(list->count() - 1)->text() : QString();
    }
    void DumpPages(int count) const {
        for (int slot = 0; slot < count; ++slot) {
            CTraceDlg* page = window->TraceTabs()->Page(slot);
            for (int i = 0; page != nullptr && i < page->List()->count(); ++i) {
                std::cerr << slot << ": " << page->List()->item(i)->text().toStdString() << "\n";
            }
        }
    }
    // A pass: "Process done", then the slot waits in FINISH for its board, its worker through with the
    // phone.
    bool Passed(int slot) {
        return PageShows(slot, QStringLiteral("Process done")) &&
               window->Core().Runs().GetMmiState(slot) == FINISH &&
               LastLine(slot).endsWith(QStringLiteral("Waiting for board reset")) &&
               window->Core().Sequencers().Slot(slot).State().idle;
    }
    // The colour the lamp shows on the screen, sampled in its middle.
    QColor LampPixel(int slot) const {
        QWidget* lamp = window->Control(mainctl::kLamps[static_cast<std::size_t>(slot)]);
        const QImage image = lamp->grab().toImage();
        return image.pixelColor(image.width() / 2, image.height() / 2);
    }
    // The slot each demo phone was served by, from the port its page names (the location's last digit).
    std::map<std::string, int> SlotsByPort(int count) const {
        std::map<std::string, int> slotOf;
        for (int slot = 0; slot < count; ++slot) {
            CTraceDlg* page = window->TraceTabs()->Page(slot);
            for (int i = 0; page != nullptr && i < page->List()->count(); ++i) {
                const std::string text = page->List()->item(i)->text().toStdString();
                if (text.find("Device connected to port: ") != std::string::npos) {
                    slotOf[text.substr(text.size() - 1)] = slot;
                }
            }
        }
        return slotOf;
    }
    void ExpectFlashed(const char* port) {
        const std::string section = std::string("nand-phone-") + port;
        phonesim::PhoneHandler* phone = phones.Usb(section);
        ASSERT_NE(phone, nullptr) << section;
        CPanelModel& panel = window->Core().Panel();
        flashimages::ExpectOnFlash(phone->Core(), section, panel.MainTable(), &panel.TolvoTable(),
                                   dir / "tables" / "images");
        // Block 0 keeps the SW boot code: no partition of the demo tables lies over it.
        const std::string boot = testsupport::ReadFile(dir / "tables" / "boot.bin").substr(0, 240);
        const phonesim::Bytes head = flashimages::FlashAt(phone->Core(), 0, boot.size());
        EXPECT_EQ(std::string(head.begin(), head.end()), boot) << section;
    }

    phonesim::PluggedPhones phones;
};

TEST_F(Walkthrough, DemoTablesStartReplugAndTheFlashHoldsTheImages) {
    PlugDemoPhones();
    CKorvaneAppDlg& w = StartDemoRun("3");
    // The demo folder is as a first start left it: no question, no warning of a missing file.
    for (const auto& shown : dialogs.History()) {
        EXPECT_NE(shown.kind, platform::ui::CScriptedDialogs::Kind::Question) << shown.text;
    }
    EXPECT_FALSE(PageShows(0, QStringLiteral("Ini file not found default will be used")));
    EXPECT_FALSE(
        PageShows(0, QStringLiteral("Flash database path not defined, default database will be created")));

    QTableWidget* table = UsbList();
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->rowCount(), 3);
    std::vector<QPushButton*> replugs;
    for (int row = 0; row < 3; ++row) {
        replugs.push_back(Cable(table, row, "replug"));
        ASSERT_NE(replugs.back(), nullptr);
    }
    for (QPushButton* replug : replugs) {
        replug->click();
    }
    const bool finished = Until([&] { return Passed(0) && Passed(1) && Passed(2); });
    testsupport::SaveScreenshot(&w, "walkthrough_done.png");
    if (!finished) {
        DumpPages(3);
    }
    ASSERT_TRUE(finished);
    // A pass holds: yellow, its phone still in the list and served by its slot, until it is unplugged.
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        clock->Advance(10);
        bus->RunDue();
    }
    std::map<std::string, int> slotOf = SlotsByPort(3);
    ASSERT_EQ(slotOf.size(), 3u);
    ASSERT_EQ(table->rowCount(), 3);
    for (int row = 0; row < 3; ++row) {
        const int slot = slotOf[std::to_string(row + 1)];
        EXPECT_TRUE(Passed(slot)) << slot;
        EXPECT_EQ(LampPixel(slot), kYellow) << slot;
        EXPECT_EQ(table->item(row, CUsbViewerDlg::ColSlot)->text(),
                  QStringLiteral("Device %1").arg(slot + 1));
    }
    for (const char* port : {"1", "2", "3"}) {
        ExpectFlashed(port);
    }

    // "Unplug a finished phone": its slot is freed, lamp blue; its row stays, with Plug.
    for (int row = 0; row < 3; ++row) {
        QPushButton* unplug = Cable(table, row, "unplug");
        ASSERT_NE(unplug, nullptr);
        unplug->click();
    }
    const auto freed = [&](int slot) {
        return LastLine(slot).endsWith(QStringLiteral("Slot freed for new download")) &&
               w.Core().Runs().GetMmiState(slot) == FREE;
    };
    ASSERT_TRUE(Until([&] { return freed(0) && freed(1) && freed(2); }));
    for (int slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(LampPixel(slot), kBlue) << slot;
    }
    ASSERT_EQ(table->rowCount(), 3);
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(table->item(row, CUsbViewerDlg::ColSlot)->text(), QStringLiteral("(unplugged)"));
        EXPECT_NE(Cable(table, row, "plug"), nullptr);
    }
    testsupport::SaveScreenshot(w.UsbViewer(), "walkthrough_unplugged.png");
    EXPECT_EQ(Get<QPushButton>(mainctl::Start)->text(), "STOP") << "the run goes on until STOP";
}

// A phone whose run failed (an erase it could not do) is left running its loader. Put back on its
// cable it starts in its boot ROM, and the download that follows ends with the images on its flash.
void Walkthrough::FlashedOnceTheCableIsBack(const std::vector<const char*>& buttons) {
    PlugDemoPhones("Inject1=CMD_LD_ERASE,1,604\n");
    StartDemoRun("1");
    QTableWidget* table = UsbList();
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->rowCount(), 3);
    Cable(table, 0, "replug")->click();
    // The worker too is through with the failed run: a phone that arrives while it still closes its
    // link finds no slot.
    const bool failed = Until([&] {
        return PageShows(0, QStringLiteral("Slot freed for new download")) &&
               window->Core().Runs().GetMmiState(0) == FREE &&
               window->Core().Sequencers().Slot(0).State().idle;
    });
    if (!failed) {
        DumpPages(1);
    }
    ASSERT_TRUE(failed);
    EXPECT_TRUE(PageHas(0, QStringLiteral("Err 604")));
    EXPECT_FALSE(PageShows(0, QStringLiteral("Process done")));
    EXPECT_EQ(LampPixel(0), kAzure);

    for (const char* button : buttons) {
        QCoreApplication::processEvents();
        QPushButton* b = Cable(table, 0, button);
        ASSERT_NE(b, nullptr) << button;
        b->click();
    }
    const bool passed = Until([&] { return Passed(0); });
    if (!passed) {
        DumpPages(1);
    }
    ASSERT_TRUE(passed);
    EXPECT_EQ(PageCount(0, QStringLiteral("Process done")), 1);
    EXPECT_FALSE(PageHas(0, QStringLiteral("OTP31")));
    ExpectFlashed("1");
}

TEST_F(Walkthrough, AFailedPhoneReplugedIsFlashed) {
    FlashedOnceTheCableIsBack({"replug"});
}

TEST_F(Walkthrough, AFailedPhoneUnpluggedAndPluggedIsFlashed) {
    FlashedOnceTheCableIsBack({"unplug", "plug"});
}

} // namespace
