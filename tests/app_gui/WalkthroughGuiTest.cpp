// What `make run` shows, offscreen on the real libraries: the demo folder and its simulated phones, a
// first start, the demo tables chosen through their dialogs, START, the phones replugged in the USB
// list, each slot through "Process done" to free, and each phone's flash holding the images.

#include "FlashImages.h"
#include "MainWindowFixture.h"

#include "app_gui/source/PartitionTableDialog.h"
#include "app_gui/source/PartitionTableDlg.h"
#include "app_gui/source/UsbViewerDlg.h"
#include "app_tracedebug/source/TraceDlg.h"
#include "app_tracedebug/source/TraceListTabCtrl.h"
#include "phonesim/core/PhoneHandler.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>

namespace {

std::unique_ptr<QApplication> g_app;

class Walkthrough : public testsupport::MainWindowFixture {
protected:
    static void SetUpTestSuite() {
        g_app = MakeApplication("test_app_gui_walkthrough");
        phonesim::RegisterPhoneHandler();
    }
    static void TearDownTestSuite() { g_app.reset(); }

    void SetUp() override {
        const std::string setup = "sh '" + testsupport::Fixture("../../scripts/demo-setup").string() + "' '" +
                                  dir.path().string() + "' . >/dev/null";
        ASSERT_EQ(std::system(setup.c_str()), 0);
        // The demo phones at once: a test cannot wait for the times of real phones.
        std::string sim = testsupport::ReadFile(dir / "sim.ini");
        for (std::size_t at = sim.find("Timing=usb2\n"); at != std::string::npos;
             at = sim.find("Timing=usb2\n")) {
            sim.erase(at, std::string("Timing=usb2\n").size());
        }
        phones = phonesim::PlugPhones(sim, *bus, dir.path());
        ASSERT_THAT(phones.errors, ::testing::IsEmpty());
    }
    void TearDown() override {
        if (window) {
            window->Core().Runs().Close();
        }
        MainWindowFixture::TearDown();
    }

    // The table dialog a button opens: Browse picks `file` in the demo folder, then OK.
    void ChooseTable(int button, const char* file) {
        dialogs.AnswerOpenFile((dir / "tables" / file).string());
        bool shown = false;
        testsupport::WhenModal([&](QWidget* modal) {
            auto* dialog = qobject_cast<CPartitionTableDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            shown = true;
            QTest::mouseClick(
                dialog->findChild<QPushButton*>(QStringLiteral("c%1").arg(CPartitionTableDlg::kBrowseButton)),
                Qt::LeftButton);
            QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("c1")), Qt::LeftButton);
        });
        QTest::mouseClick(Get<QPushButton>(button), Qt::LeftButton);
        EXPECT_TRUE(shown) << file;
    }
    // Runs the window's loop while the test clock moves (the cable's replug delay) until `done`.
    bool Until(const std::function<bool()>& done, int realMs = 60000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            clock->Advance(10);
            bus->RunDue();
        }
        return true;
    }
    // The slot's trace page shows the line (after its time).
    bool PageShows(int slot, const QString& text) {
        CTraceDlg* page = window->TraceTabs()->Page(slot);
        QListWidget* list = page != nullptr ? page->List() : nullptr;
        for (int i = 0; list != nullptr && i < list->count(); ++i) {
            if (list->item(i)->text().endsWith(text)) {
                return true;
            }
        }
        return false;
    }

    phonesim::PluggedPhones phones;
};

TEST_F(Walkthrough, DemoTablesStartReplugAndTheFlashHoldsTheImages) {
    CKorvaneAppDlg& w = Open();
    ChooseTable(mainctl::MainTable, "main.ptt");
    ChooseTable(mainctl::TolvoTable, "tolvo.ptt");
    CPanelModel& panel = w.Core().Panel();
    ASSERT_TRUE(panel.m_bMainTableValid);
    ASSERT_TRUE(panel.m_bTolvoTableChosen);

    auto* count = Get<QLineEdit>(mainctl::DeviceCount);
    count->selectAll();
    QTest::keyClicks(count, "3");
    QTest::mouseClick(Get<QPushButton>(mainctl::Start), Qt::LeftButton);
    ASSERT_EQ(Get<QPushButton>(mainctl::Start)->text(), "STOP") << testing::PrintToString(dialogs.Messages());

    QTest::mouseClick(Get<QPushButton>(mainctl::UsbViewer), Qt::LeftButton);
    CUsbViewerDlg* list = w.UsbViewer();
    ASSERT_NE(list, nullptr);
    QTableWidget* table = list->Table();
    ASSERT_EQ(table->rowCount(), 3);
    std::vector<QPushButton*> replugs;
    for (int row = 0; row < 3; ++row) {
        QWidget* cell = table->cellWidget(row, CUsbViewerDlg::ColCable);
        ASSERT_NE(cell, nullptr);
        replugs.push_back(cell->findChild<QPushButton*>(QStringLiteral("replug")));
        ASSERT_NE(replugs.back(), nullptr);
    }
    for (QPushButton* replug : replugs) {
        replug->click();
    }
    const auto freed = [&](int slot) {
        return PageShows(slot, QStringLiteral("Slot freed for new download")) &&
               w.Core().Runs().GetMmiState(slot) == FREE;
    };
    const bool finished = Until([&] { return freed(0) && freed(1) && freed(2); });
    testsupport::SaveScreenshot(&w, "walkthrough_done.png");
    for (int slot = 0; slot < 3 && !finished; ++slot) {
        CTraceDlg* page = w.TraceTabs()->Page(slot);
        for (int i = 0; page != nullptr && i < page->List()->count(); ++i) {
            std::cerr << slot << ": " << page->List()->item(i)->text().toStdString() << "\n";
        }
    }
    ASSERT_TRUE(finished);
    std::map<std::string, int> slotOf;
    for (int slot = 0; slot < 3; ++slot) {
        CTraceDlg* page = w.TraceTabs()->Page(slot);
        ASSERT_NE(page, nullptr);
        for (int i = 0; i < page->List()->count(); ++i) {
            const std::string text = page->List()->item(i)->text().toStdString();
            if (text.find("Device connected to port: ") != std::string::npos) {
                slotOf[text.substr(text.size() - 1)] = slot; // the port is the location's last digit
            }
        }
    }
    ASSERT_EQ(slotOf.size(), 3u);
    for (const char* port : {"1", "2", "3"}) {
        const std::string section = std::string("nand-phone-") + port;
        phonesim::PhoneHandler* phone = phones.Usb(section);
        ASSERT_NE(phone, nullptr) << section;
        flashimages::ExpectOnFlash(phone->Core(), section, panel.MainTable(), &panel.TolvoTable(),
                                   dir / "tables" / "images");
        EXPECT_TRUE(PageShows(slotOf[port], QStringLiteral("Process done"))) << section;
        // Block 0 keeps the SW boot code: no partition of the demo tables lies over it.
        const std::string boot = testsupport::ReadFile(dir / "tables" / "boot.bin").substr(0, 240);
        const phonesim::Bytes head = flashimages::FlashAt(phone->Core(), 0, boot.size());
        EXPECT_EQ(std::string(head.begin(), head.end()), boot) << section;
    }
    EXPECT_EQ(Get<QPushButton>(mainctl::Start)->text(), "STOP") << "the run goes on until STOP";
}

} // namespace
