// The advanced and security settings dialogs offscreen on a first-type and a Velbo target: their
// controls, the OTP pages as the operator edits them, context help on F1, opening and closing, and
// screenshots.

#include "QtTestSupport.h"
#include "TestSupport.h"
#include "TestTargets.h"

#include "platform/ui/ScriptedDialogs.h"
#include "window/AdvancedConfigDlg.h"
#include "window/OtpDlg.h"
#include "window/SecurityConfigDlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

using platform::ui::CScriptedDialogs;
using testing::ElementsAre;

namespace {

// Runs the advanced and security settings dialogs as real Qt widgets, with keys and clicks, on
// targets from MakeTarget. A test builds a dialog, calls Init and show, finds controls by numeric
// id, acts on them and checks the widgets, the shared OTP buffer, the recorded dialogs or the
// target. Run is the blocking way to open a dialog and needs a click armed beforehand. The
// application object held here lasts for the whole suite, because Qt widgets cannot exist without
// it.
std::unique_ptr<QApplication> g_app;

// The pictures are not compared with anything; the check fails when the file cannot be written.
void Save(QWidget* widget, const std::string& file) {
    const std::filesystem::path path = testsupport::OutputDir() / file;
    EXPECT_TRUE(widget->grab().save(QString::fromStdString(path.string()))) << path;
}

// Controls are named c plus their id, so 1008 is looked up as c1008. The search includes nested
// widgets and the OTP pages share ids such as 1032, so a control on a page needs that page as
// parent. A missing id does not stop the test, yet callers use the pointer at once, so id and type
// W must match the dialog.
template <class W>
W* Child(QWidget* parent, int id) {
    W* w = parent->findChild<W*>(QStringLiteral("c%1").arg(id));
    EXPECT_NE(w, nullptr) << id;
    return w;
}

QStringList TabTexts(const QTabWidget* tabs) {
    QStringList texts;
    for (int i = 0; i < tabs->count(); ++i) {
        texts << tabs->tabText(i);
    }
    return texts;
}

QStringList Items(const QComboBox* combo) {
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) {
        items << combo->itemText(i);
    }
    return items;
}

class SettingsDialogsGui : public testing::Test {
protected:
    // One application serves all the tests, as Qt allows a single instance per process. A font
    // size in pixels keeps the screenshots independent of the screen's resolution setting.
    static void SetUpTestSuite() {
        g_app = testsupport::MakeTestApplication("test_app_gui_settings_dialogs");
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(12);
        QApplication::setFont(font);
    }
    static void TearDownTestSuite() { g_app.reset(); }

    // The values are given by position and must follow the order of the struct's fields. The
    // dialog works on the fixture's buffer itself, so tests can read edits back from it.
    AdvancedConfigServices Advanced(bool idle = true) {
        return {&dialogs, buffer, [] {}, [idle] { return idle; }};
    }
    SecurityConfigServices Security(bool idle = true) {
        return {&dialogs, {}, [idle] { return idle; }};
    }

    CScriptedDialogs dialogs;
    // Each OTP data word takes three ints with its value in the third: word 1 at index 5, word 16
    // at index 50. On the first target type the lock bits are at index 192.
    std::array<int, 500> buffer{};
    testsupport::TempDir dir;
};

TEST_F(SettingsDialogsGui, AdvancedDialogOnTheFirstTargetType) {
    auto target = MakeTarget(kDunaro3, {}, CMD_TYPE_BURN_OTP | CMD_TYPE_WRITE);
    buffer[3 * 1 + 2] = 0x1234;
    buffer[192] = 0xC1;
    CAdvancedConfigDlg dlg(nullptr, *target, Advanced());
    ASSERT_TRUE(dlg.Init());
    dlg.show();
    EXPECT_EQ(dlg.windowTitle(), "Ostrel Advanced Configuration");
    QTabWidget* tabs = dlg.OtpTabs();
    EXPECT_EQ(tabs->objectName(), "c1061");
    EXPECT_EQ(TabTexts(tabs),
              (QStringList{"OTP Data 0", "OTP Data 1", "OTP Data 2", "OTP Data 3", "OTP Lock bits"}));

    COtpDlg* page0 = dlg.OtpPage(0);
    QLineEdit* word1 = Child<QLineEdit>(page0, 1008);
    EXPECT_EQ(word1->maxLength(), 10);
    EXPECT_EQ(word1->text(), "00001234");
    EXPECT_EQ(page0->Label(1)->text(), "@101  0x");
    EXPECT_TRUE(Child<QCheckBox>(page0, 1136)->isVisibleTo(page0));
    EXPECT_TRUE(Child<QCheckBox>(page0, 1136)->isEnabled()) << "burning OTP";
    EXPECT_FALSE(Child<QCheckBox>(page0, 1127)->isVisibleTo(page0));
    EXPECT_FALSE(Child<QCheckBox>(&dlg, advctl::BurnOtpWithLoader)->isEnabled()) << "loader only";
    EXPECT_TRUE(Child<QCheckBox>(&dlg, advctl::BurnOtpWithLoader)->isChecked());
    EXPECT_TRUE(Child<QPushButton>(&dlg, advctl::BrowseOtpFile)->isEnabled());
    Save(&dlg, "advanced_dunaro.png");

    // The operator's edit, kept in the buffer across tab changes while burning OTP.
    word1->clear();
    // The field takes ten characters, so the eleventh is dropped. What remains, 1234567890 read as
    // hex, does not fit into 32 bits and is stored as FFFFFFFF when the page is left.
    QTest::keyClicks(word1, "12345678901");
    EXPECT_EQ(word1->text(), "1234567890") << "ten characters";
    tabs->setCurrentIndex(4);
    COtpDlg* lock = dlg.OtpPage(4);
    std::vector<std::string> lockTexts;
    std::vector<bool> lockChecked;
    for (int i = 0; i < otpctl::kLockBits; ++i) {
        lockTexts.push_back(lock->LockCheck(i)->text().toStdString());
        lockChecked.push_back(lock->LockCheck(i)->isChecked());
    }
    EXPECT_THAT(lockTexts, ElementsAre("OTP LOCK", "RTC ANTI ROLLBACK", "TRIM LOCK", "CHARGER LOCK",
                                       "RTC LOCK", "SEC BOOT LOCK", "ARM JTAG LOCK", "SEC KEYS LOCK"));
    // The position of a box is not its bit number. 0xC1 has bits 0, 6 and 7 set and ticks boxes 0,
    // 5 and 7; clicking box 1 below sets bit 4, turning 0xC1 into 0xD1.
    EXPECT_THAT(lockChecked, ElementsAre(true, false, false, false, false, true, false, true));
    EXPECT_FALSE(Child<QLineEdit>(lock, 1032)->isVisibleTo(lock));
    Save(&dlg, "advanced_dunaro_locks.png");
    EXPECT_EQ(static_cast<uint32_t>(buffer[3 * 1 + 2]), 0xFFFFFFFFu) << "saturated";
    lock->LockCheck(1)->click(); // RTC ANTI ROLLBACK
    // Changing tabs stores the lock page and loads page 0 again, so its field shows the saturated
    // word and not the typed characters.
    tabs->setCurrentIndex(0);
    EXPECT_EQ(buffer[192], 0xD1);
    EXPECT_EQ(word1->text(), "FFFFFFFF");

    // F1 on Format BBM once the debug features are on.
    Child<QPushButton>(&dlg, advctl::DebugToggle)->click();
    EXPECT_EQ(Child<QPushButton>(&dlg, advctl::DebugToggle)->text(), "Disable Debug Features");
    QCheckBox* formatBbm = Child<QCheckBox>(&dlg, advctl::FormatBbm);
    ASSERT_TRUE(formatBbm->isEnabled()) << "the target's location is the NAND interface";
    QTest::keyClick(formatBbm, Qt::Key_F1);
    ASSERT_EQ(dialogs.History().size(), 1u);
    EXPECT_EQ(dialogs.History()[0].text, CAdvancedConfigModel::HelpText(1059));

    // Button c1 accepts a dialog and c2 rejects it. Accepting also carries the lock value from the
    // buffer to the target's scenario.
    Child<QPushButton>(&dlg, 1)->click();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(target->GetScenario()->GetOtpValue(192, 2048 * 3 + 32), 0xD1);
    EXPECT_EQ(target->GetDebugFeaturesEnabled(), 1);
}

TEST_F(SettingsDialogsGui, AdvancedDialogOnVelboSwitchesPageSets) {
    auto target = MakeTarget(kVelbo1, {{"check_burn_otp_with_loader", "0"}}, CMD_TYPE_BURN_OTP);
    buffer[3 * 16 + 2] = 0x16;
    CAdvancedConfigDlg dlg(nullptr, *target, Advanced());
    ASSERT_TRUE(dlg.Init());
    dlg.show();
    QTabWidget* tabs = dlg.OtpTabs();
    EXPECT_EQ(TabTexts(tabs), (QStringList{"OTP Data 0 .. 15", "OTP Data 16 .. 31"}));
    COtpDlg* page0 = dlg.OtpPage(0);
    EXPECT_EQ(page0->Label(0)->text(), "Data 0    0x");
    EXPECT_FALSE(Child<QCheckBox>(page0, 1152)->isVisibleTo(page0)) << "set A: values only";
    QCheckBox* withLoader = Child<QCheckBox>(&dlg, advctl::BurnOtpWithLoader);
    ASSERT_TRUE(withLoader->isEnabled());
    EXPECT_FALSE(Child<QPushButton>(&dlg, advctl::BrowseOtpFile)->isEnabled());
    Save(&dlg, "advanced_velbo_set_a.png");

    // The pointer page0 was fetched before this switch and is used after it, so the page must
    // change in place and not be replaced.
    withLoader->click();
    EXPECT_TRUE(Child<QCheckBox>(page0, 1152)->isVisibleTo(page0)) << "set B: values and burn flags";
    EXPECT_EQ(page0->Label(0)->text(), "Data   0  0x");
    EXPECT_TRUE(Child<QPushButton>(&dlg, advctl::BrowseOtpFile)->isEnabled());
    tabs->setCurrentIndex(1);
    EXPECT_EQ(Child<QLineEdit>(dlg.OtpPage(1), 1032)->text(), "00000016");
    Save(&dlg, "advanced_velbo_set_b.png");

    QComboBox* location = Child<QComboBox>(&dlg, advctl::Location);
    EXPECT_FALSE(location->isEnabled()) << "internal loader";
    Child<QRadioButton>(&dlg, advctl::External)->click();
    EXPECT_TRUE(location->isEnabled());
    EXPECT_THAT(Items(location), testing::Contains("Internal RAM"));
    // No external loader file has been chosen, so OK is refused. The burn option has reached the
    // target by then, so a refusal does not mean an unchanged target.
    Child<QPushButton>(&dlg, 1)->click();
    EXPECT_THAT(dialogs.Messages(), ElementsAre("Select an external loader file or an internal one   "));
    EXPECT_TRUE(dlg.isVisible()) << "the dialog stays open";
    EXPECT_EQ(target->GetCheckBurnOtpWithLoader(), 1) << "stored already";
    Child<QPushButton>(&dlg, 2)->click();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
}

TEST_F(SettingsDialogsGui, AdvancedDialogOpensOnlyWhenIdleAndRefreshesThePanelOnOk) {
    auto target = MakeTarget(kVelbo1, {}, 0);
    int refreshed = 0;
    EXPECT_FALSE(CAdvancedConfigDlg::Run(nullptr, *target, Advanced(false), [&] { ++refreshed; }));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // Must be armed before Run, which blocks until the dialog closes; without the click the test
    // would hang.
    testsupport::WhenModal([](QWidget* w) { w->findChild<QPushButton*>(QStringLiteral("c2"))->click(); });
    EXPECT_FALSE(CAdvancedConfigDlg::Run(nullptr, *target, Advanced(), [&] { ++refreshed; }));
    EXPECT_EQ(refreshed, 0);
    testsupport::WhenModal([](QWidget* w) {
        EXPECT_EQ(w->windowTitle(), "Ostrel Advanced Configuration");
        w->findChild<QPushButton*>(QStringLiteral("c1"))->click();
    });
    EXPECT_TRUE(CAdvancedConfigDlg::Run(nullptr, *target, Advanced(), [&] { ++refreshed; }));
    // One call in total: neither the busy refusal nor the cancelled dialog refreshed the panel.
    EXPECT_EQ(refreshed, 1);
}

TEST_F(SettingsDialogsGui, SecurityDialogOnBothTargetTypes) {
    for (const int id : {kDunaro3, kVelbo1}) {
        auto target = MakeTarget(id, {}, 0);
        // Both rounds share the recorder, and the F1 check below expects exactly one entry.
        dialogs.Clear();
        CSecurityConfigDlg dlg(nullptr, *target, dir.path().string(), Security());
        ASSERT_TRUE(dlg.Init());
        dlg.show();
        EXPECT_EQ(dlg.windowTitle(), "Ostrel Security Configuration");
        QComboBox* dwlChallenge = Child<QComboBox>(&dlg, 1173);
        // The lists differ by target type, yet both start at index 1: Chip SN on Dunaro, Product
        // ID on Velbo.
        EXPECT_EQ(Items(dwlChallenge),
                  id == kDunaro3 ? (QStringList{"Random Nb", "Chip SN", "Device SN LSB", "Device SN MSB"})
                                 : (QStringList{"None", "Product ID", "Magic Number"}));
        EXPECT_EQ(dwlChallenge->currentIndex(), 1);
        EXPECT_EQ(Child<QComboBox>(&dlg, 1162)->currentText(), "2048");
        EXPECT_EQ(Child<QComboBox>(&dlg, 1166)->currentText(), "SHA256");
        EXPECT_FALSE(dwlChallenge->isEnabled());
        QCheckBox* hcm = Child<QCheckBox>(&dlg, 1063);
        EXPECT_EQ(hcm->text(), "Unlock HCM key");
        hcm->click();
        EXPECT_TRUE(Child<QComboBox>(&dlg, 1163)->isEnabled());
        Child<QComboBox>(&dlg, 1163)->setCurrentIndex(0);
        Save(&dlg, id == kDunaro3 ? "security_dunaro.png" : "security_velbo.png");

        QPushButton* generate = Child<QPushButton>(&dlg, secctl::GenerateKeys);
        QTest::keyClick(generate, Qt::Key_F1);
        ASSERT_EQ(dialogs.History().size(), 1u);
        EXPECT_THAT(dialogs.History()[0].text, testing::StartsWith("-> Generate keys in .pem files: \n"));
        Child<QPushButton>(&dlg, secctl::GenerateOtpFields)->click();
        // Both rounds write to the same directory, and the second file must start with the Velbo
        // name, so the old file has to be replaced and not appended to.
        EXPECT_THAT(
            testsupport::ReadFile(dir / "OTP_fields_for_PKI_security.txt"),
            testing::StartsWith(id == kDunaro3 ? "target_name Dunaro-3\r\n" : "target_name Velbo-1\r\n"));
        Child<QPushButton>(&dlg, 1)->click();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
    }
}

TEST_F(SettingsDialogsGui, SecurityDialogWithoutPkiAndWhileARunIsActive) {
    auto noPki = MakeTarget(10, {}, 0);
    CSecurityConfigDlg dlg(nullptr, *noPki, dir.path().string(), Security());
    ASSERT_TRUE(dlg.Init());
    dlg.show();
    // Asking for a plain QWidget lets one loop cover the ids whatever kind of control each one is.
    for (int id : {1062, 1063, 1064, 1065, 1174, 1175, 1161}) {
        EXPECT_FALSE(Child<QWidget>(&dlg, id)->isEnabled()) << id;
    }
    EXPECT_TRUE(Child<QPushButton>(&dlg, 2)->isEnabled());
    Save(&dlg, "security_no_pki.png");
    Child<QPushButton>(&dlg, 2)->click();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);

    auto target = MakeTarget(kVelbo1, {}, 0);
    // A busy service makes Run return false without opening a dialog, so the click is armed just
    // for the second call.
    EXPECT_FALSE(CSecurityConfigDlg::Run(nullptr, *target, dir.path().string(), Security(false)));
    testsupport::WhenModal([](QWidget* w) { w->findChild<QPushButton*>(QStringLiteral("c1"))->click(); });
    EXPECT_TRUE(CSecurityConfigDlg::Run(nullptr, *target, dir.path().string(), Security()));
}

} // namespace
