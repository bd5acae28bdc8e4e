// The target panel and the partition-table dialog offscreen, in the real main window: what the operator
// clicks and types reaches the target record, and the dialog's pages show and take the table.
#include "MainWindowFixture.h"
#include "TableFiles.h"

#include "core/SettingsStore.h"
#include "window/AdvancedConfigDlg.h"
#include "window/OtpDlg.h"
#include "window/PartitionTableDialog.h"
#include "window/SecurityConfigDlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The static suite hooks below create and destroy this object, so it can't be a fixture member. Qt
// permits one application object at a time and no widget without it; one instance therefore serves
// every test of the suite and goes before static destruction starts.
std::unique_ptr<QApplication> g_app;

// Each test gets a settings file written in SetUp and its own copy of the table files, and only
// then calls Open. The order matters: the window shows the targets that were saved before it
// opened.
class PanelGui : public testsupport::MainWindowFixture {
protected:
    static void SetUpTestSuite() { g_app = MakeApplication("test_app_gui_panel_window"); }
    static void TearDownTestSuite() { g_app.reset(); }

    void SetUp() override {
        set = tablefiles::CopyNandSet(dir / "tables");
        // Two targets (a full set takes seconds to write key by key): TavixQ-1 and Velbo-1, current, on its
        // NAND location with the demo table.
        CSettingsStore store(dir / "korvane.ini");
        // The defaults must be loaded first, since the two records are moved out of them by
        // position, index 0 and index 13. Moving hands over ownership; the remaining defaults die
        // when the shorter vector replaces the list.
        store.SetDefault();
        std::vector<std::unique_ptr<CTargetConfig>> kept;
        kept.push_back(std::move(store.m_targets[0]));
        kept.push_back(std::move(store.m_targets[13]));
        store.m_targets = std::move(kept);
        store.m_nTargets = 2;
        store.m_nCurrentTarget = 1;
        CMemoryDevice& nand = *store.m_targets[1]->GetMemoryDevice(MEMORY_DEVICE_NAND);
        nand.SetAppFile((set / "main.ptt").string());
        nand.SetAppPath(set.string() + "/");
        store.m_targets[1]->SetAppType(1);
        store.Save({});
    }

    // Looks the record up again at each call, so after a selection in the tree it gives the newly
    // current one. It dereferences without a check: the window must be open and a target current.
    CTargetConfig& Target() { return *window->Core().Panel().GetCurrentTarget(); }

    fs::path set;
};

} // namespace

TEST_F(PanelGui, NandTargetPanel) {
    CKorvaneAppDlg& w = Open();
    auto* tree = Get<QTreeWidget>(mainctl::Tree);
    ASSERT_NE(tree->currentItem(), nullptr);
    EXPECT_EQ(tree->currentItem()->text(0), "Velbo-1");
    EXPECT_EQ(Get<QComboBox>(mainctl::Location)->currentText(), "NAND Interface");
    EXPECT_EQ(Get<QLineEdit>(mainctl::AppFile)->text().toStdString(), (set / "main.ptt").string());
    EXPECT_EQ(Get<QLineEdit>(mainctl::Address)->text(), "0xC1300000");
    EXPECT_FALSE(Get<QLineEdit>(mainctl::Address)->isEnabled());
    EXPECT_TRUE(Get<QPushButton>(mainctl::MainTable)->isEnabled());
    EXPECT_FALSE(Get<QPushButton>(mainctl::Advanced)->isEnabled());
    EXPECT_FALSE(Get<QComboBox>(mainctl::PageSize)->isEnabled());
    EXPECT_EQ(Get<QComboBox>(mainctl::PageSize)->count(), 0);
    EXPECT_TRUE(Get<QCheckBox>(mainctl::Erase)->isChecked());
    EXPECT_TRUE(Get<QCheckBox>(mainctl::Write)->isChecked());
    EXPECT_TRUE(Get<QCheckBox>(mainctl::Exec)->isEnabled());
    testsupport::SaveScreenshot(&w, "panel_nand_target.png");

    // Exec is the one command box the operator can use.
    auto* exec = Get<QCheckBox>(mainctl::Exec);
    QTest::mouseClick(exec, Qt::LeftButton, {},
                      QPoint(8, exec->height() / 2)); // on its box, not past its text
    // Erase and Write were already set, 0x01 | 0x02 = 0x03; the click adds 0x04 and must leave the
    // other two alone, giving 0x07.
    EXPECT_EQ(Target().GetScenario()->GetCmdType(), CMD_TYPE_ERASE | CMD_TYPE_WRITE | CMD_TYPE_EXEC);

    // User Defined takes a typed address; the panel's own texts never come back as an edit.
    Pick(mainctl::Location, QStringLiteral("User Defined"));
    EXPECT_EQ(Target().GetCurMemory(), MEMORY_DEVICE_USER);
    auto* address = Get<QLineEdit>(mainctl::Address);
    // Fatal, because a disabled edit ignores keys. The text is then selected so that the first key
    // replaces the address shown instead of adding digits to it.
    ASSERT_TRUE(address->isEnabled());
    address->selectAll();
    QTest::keyClicks(address, QStringLiteral("1F000"));
    // Text without a prefix is read as hexadecimal: 1F000 is 126976.
    EXPECT_EQ(Target().GetMemoryDevice(MEMORY_DEVICE_USER)->GetBaseAddress(), 0x1F000u);
    // The record is changed behind the edit's back, and the refresh then writes N/A into the edit.
    // Were that text change handled like typing, it would be parsed as a number and overwrite the
    // absent mark just set.
    Target().GetMemoryDevice(MEMORY_DEVICE_USER)->SetBaseAddress(kLocationAbsent);
    w.Core().Panel().RefreshPanel();
    EXPECT_EQ(address->text(), "N/A");
    EXPECT_EQ(Target().GetMemoryDevice(MEMORY_DEVICE_USER)->GetBaseAddress(), kLocationAbsent);

    // A family node disables the panel and keeps the target.
    tree->setCurrentItem(tree->findItems(QStringLiteral("Velbo Family"), Qt::MatchRecursive).value(0));
    EXPECT_FALSE(Get<QPushButton>(mainctl::BrowseApp)->isEnabled());
    EXPECT_EQ(Target().GetTargetName(), "Velbo-1");
    // The search must be recursive, since targets hang under a family. value(0) gives a null item
    // when nothing matches, where indexing an empty list would be undefined.
    tree->setCurrentItem(tree->findItems(QStringLiteral("TavixQ-1"), Qt::MatchRecursive).value(0));
    EXPECT_EQ(Target().GetTargetName(), "TavixQ-1");
    EXPECT_TRUE(Get<QPushButton>(mainctl::BrowseApp)->isEnabled());
}

TEST_F(PanelGui, MainTableDialog) {
    CKorvaneAppDlg& w = Open();
    std::vector<std::string> tabs;
    // Registered before the click, since the click on the table button doesn't return until the
    // dialog is closed; the lambda runs in between. Capturing locals by reference works for the
    // same reason. An ASSERT in it leaves just the lambda, so what it collects is judged after the
    // click.
    testsupport::WhenModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<CPartitionTableDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->objectName(), "c162");
        EXPECT_EQ(dialog->windowTitle(), "OstrelPartitionTable");
        EXPECT_EQ(dialog->findChild<QLineEdit*>(QStringLiteral("c1066"))->text().toStdString(),
                  (set / "main.ptt").string());
        QTabWidget* pages = dialog->Pages();
        for (int i = 0; i < pages->count(); ++i) {
            tabs.push_back(pages->tabText(i).toStdString());
        }
        QWidget* first = pages->widget(0);
        EXPECT_EQ(first->findChild<QLineEdit*>(QStringLiteral("c1063"))->text(), "LOADER");
        EXPECT_EQ(first->findChild<QLineEdit*>(QStringLiteral("c1068"))->text(), "KERNEL");
        EXPECT_EQ(first->findChild<QLineEdit*>(QStringLiteral("c1070"))->text(), "0x00040000");
        EXPECT_EQ(first->findChild<QLineEdit*>(QStringLiteral("c1071"))->text(), "0x00001388");
        EXPECT_FALSE(first->findChild<QCheckBox*>(QStringLiteral("c1061"))->isChecked()) << "critical";
        // A page holds four slots, so the demo table's fifth partition is the first slot here.
        // c1060 and c1068 belong to a page's second slot, here partition 4 + 2 = 6, which the
        // table doesn't have: its box is disabled and its name empty.
        QWidget* second = pages->widget(1);
        EXPECT_EQ(second->findChild<QLineEdit*>(QStringLiteral("c1063"))->text(), "TOLVO");
        EXPECT_FALSE(second->findChild<QCheckBox*>(QStringLiteral("c1060"))->isEnabled());
        EXPECT_EQ(second->findChild<QLineEdit*>(QStringLiteral("c1068"))->text(), "");
        // On the first page the same box stands for partition 2, KERNEL. Its click and then c1
        // make the choice that is looked up under number 2 further down; partition numbers count
        // from 1.
        auto* kernel = first->findChild<QCheckBox*>(QStringLiteral("c1060"));
        QTest::mouseClick(kernel, Qt::LeftButton, {}, QPoint(8, kernel->height() / 2));
        testsupport::SaveScreenshot(dialog, "partition_table_dialog.png");
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("c1")), Qt::LeftButton);
    });
    QTest::mouseClick(Get<QPushButton>(mainctl::MainTable), Qt::LeftButton);
    EXPECT_THAT(tabs, ::testing::ElementsAre("Partitions 1-4", "Partitions 5-8", "Partitions 9-12",
                                             "Partitions 13-16", "Partitions 17-20"));
    CPanelModel& panel = w.Core().Panel();
    EXPECT_TRUE(panel.m_bMainTableValid);
    EXPECT_EQ(panel.MainTable().GetPartition(2).selected, 0);

    // Reopened, it shows the choice; Escape puts back the table of the moment it opened.
    bool shownUnchecked = false;
    testsupport::WhenModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<CPartitionTableDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        auto* box = dialog->Pages()->widget(0)->findChild<QCheckBox*>(QStringLiteral("c1060"));
        shownUnchecked = !box->isChecked();
        // Checks the box again, so that Escape has something to undo: if the edit survived,
        // selected would be 1 below.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
        QTest::keyClick(dialog, Qt::Key_Escape);
    });
    QTest::mouseClick(Get<QPushButton>(mainctl::MainTable), Qt::LeftButton);
    // The flag starts false, so this also fails when the lambda never ran.
    EXPECT_TRUE(shownUnchecked);
    EXPECT_EQ(panel.MainTable().GetPartition(2).selected, 0);
}

// A file picked as a table that holds none, or a path that is no file, is named in the dialog with why.
TEST_F(PanelGui, TheTableDialogNamesAFileThatHoldsNoTable) {
    Open();
    std::string random(3000, '\0');
    for (std::size_t i = 0; i < random.size(); ++i) {
        random[i] = static_cast<char>((i * 7919 + 13) % 251);
    }
    testsupport::WriteFile(set / "random.ptt", random);
    const fs::path missing = set / "typed.ptt";
    struct Shown {
        bool visible;
        std::string text;
    };
    std::vector<Shown> shown;
    testsupport::WhenModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<CPartitionTableDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        auto* problem = dialog->findChild<QLabel*>(QStringLiteral("problem"));
        ASSERT_NE(problem, nullptr);
        auto* browse = dialog->findChild<QPushButton*>(QStringLiteral("c1067"));
        auto look = [&] { shown.push_back({problem->isVisible(), problem->text().toStdString()}); };
        look(); // the demo table
        dialogs.AnswerOpenFile((set / "random.ptt").string());
        QTest::mouseClick(browse, Qt::LeftButton);
        look();
        testsupport::SaveScreenshot(dialog, "partition_table_no_table.png");
        dialogs.AnswerOpenFile(missing.string());
        QTest::mouseClick(browse, Qt::LeftButton);
        look();
        QTest::keyClick(dialog, Qt::Key_Escape);
        look(); // the table of the moment it opened is back, and says nothing
    });
    QTest::mouseClick(Get<QPushButton>(mainctl::MainTable), Qt::LeftButton);
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_FALSE(shown[0].visible);
    EXPECT_TRUE(shown[1].visible);
    EXPECT_EQ(shown[1].text, (set / "random.ptt").string() + " holds no partition");
    EXPECT_TRUE(shown[2].visible);
    EXPECT_EQ(shown[2].text, missing.string() + " does not exist");
    // Only the text is compared for the last look. After Escape the dialog is hidden, and a child
    // of a hidden window reports itself invisible whatever it holds.
    EXPECT_EQ(shown[3].text, "");
    EXPECT_TRUE(window->Core().Panel().m_bMainTableValid);
}

// The panel keeps both buttons disabled; code that enables them reaches the dialogs through the window.
TEST_F(PanelGui, SettingsButtonsOpenTheirDialogsOnTheCurrentTarget) {
    CKorvaneAppDlg& w = Open();
    CScenario& scenario = *Target().GetScenario();
    scenario.SetCmdType(scenario.GetCmdType() | CMD_TYPE_BURN_OTP);
    // What the current sequencer's last run read: word 3 of the Velbo's 32.
    std::span<int> buffer = w.Core().Runs().Sequencer(0).OtpBuffer();
    // The span is a view of the sequencer's own buffer, not a copy, so this write is what the
    // dialog's page finds. Each word takes three ints with its value in the third: word 3 is at 3
    // * 3 + 2 = 11.
    buffer[3 * 3 + 2] = 0x5A5A;

    auto* advanced = Get<QPushButton>(mainctl::Advanced);
    ASSERT_FALSE(advanced->isEnabled());
    // Set on the widget itself, as a mouse click on a disabled button does nothing.
    advanced->setEnabled(true);
    std::string shown;
    testsupport::WhenModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<CAdvancedConfigDlg*>(modal);
        ASSERT_NE(dialog, nullptr);
        COtpDlg* page = dialog->OtpPage(0);
        shown =
            page->findChild<QLineEdit*>(QStringLiteral("c%1").arg(otpctl::kEdits[3]))->text().toStdString();
        auto* word0 = page->findChild<QLineEdit*>(QStringLiteral("c%1").arg(otpctl::kEdits[0]));
        word0->clear();
        QTest::keyClicks(word0, "CAFE0001");
        dialog->findChild<QCheckBox*>(QStringLiteral("c%1").arg(advctl::StopPoint))->click();
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("c1")), Qt::LeftButton);
    });
    QTest::mouseClick(advanced, Qt::LeftButton);
    EXPECT_EQ(shown, "00005A5A");
    const int bound = 3 * Target().GetOtpLength() + 32; // the array's bound in bits
    // 0xCAFE0001 is above the largest int and comes back negative, hence the cast. Word 0 has its
    // value at index 2. Word 3 wasn't typed, yet OK stores it too: the value shown from the buffer
    // passes into the scenario.
    EXPECT_EQ(static_cast<uint32_t>(scenario.GetOtpValue(2, bound)), 0xCAFE0001u);
    EXPECT_EQ(scenario.GetOtpValue(3 * 3 + 2, bound), 0x5A5A);
    EXPECT_EQ(Target().GetStopPoint(), 1);

    // The security files land in the window's working folder.
    auto* security = Get<QPushButton>(mainctl::Security);
    ASSERT_FALSE(security->isEnabled());
    security->setEnabled(true);
    bool opened = false;
    testsupport::WhenModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<CSecurityConfigDlg*>(modal);
        ASSERT_NE(dialog, nullptr);
        opened = true;
        dialog->findChild<QPushButton*>(QStringLiteral("c%1").arg(secctl::GenerateOtpFields))->click();
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("c1")), Qt::LeftButton);
    });
    QTest::mouseClick(security, Qt::LeftButton);
    EXPECT_TRUE(opened);
    EXPECT_THAT(testsupport::ReadFile(dir / "OTP_fields_for_PKI_security.txt"),
                ::testing::StartsWith("target_name Velbo-1\r\n"));
}
