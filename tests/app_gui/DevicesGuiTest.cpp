// The communication settings and SET Model offscreen in the real main window: three serial phones on
// pseudo-terminals listed in the COM lists after a click on RS232C, and the panel a model file sets up.
// Screenshots go to test-output.
#include "MainWindowFixture.h"

#include "app_target/source/LinkConfig.h"
#include "core/SettingsStore.h"
#include "devices/SerialPanelModel.h"
#include "phonesim/core/PhoneHandler.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// QWidgets need a live QApplication, so this one is held at file scope and spans every test of the
// suite, while each test opens its own window.
std::unique_ptr<QApplication> g_app;

class DevicesGui : public testsupport::MainWindowFixture {
protected:
    // Qt allows only one application object at a time, hence one per suite rather than one per
    // test; the teardown destroys it before static destruction begins.
    static void SetUpTestSuite() { g_app = MakeApplication("test_app_gui_devices_window"); }
    static void TearDownTestSuite() { g_app.reset(); }

    // Runs before a test calls Open(), so the window starts from the settings written here.
    void SetUp() override {
        // Three targets (a full set takes seconds to write key by key): TavixQ-1, Velbo-1 (current) and
        // Velbo-2_Linux.
        CSettingsStore store(dir / "korvane.ini");
        store.SetDefault();
        std::vector<std::unique_ptr<CTargetConfig>> kept;
        // Positions in the default set. The kept order matters: 13 lands at position 1, which is
        // the index stored as current below.
        for (int index : {0, 13, 15}) {
            kept.push_back(std::move(store.m_targets[static_cast<std::size_t>(index)]));
        }
        // The moves left null pointers in the old vector; replacing it whole drops them before
        // Save runs over the targets.
        store.m_targets = std::move(kept);
        // The count is stored apart from the vector and has to match its new size.
        store.m_nTargets = 3;
        store.m_nCurrentTarget = 1;
        store.m_strUart[0] = "COM4";
        store.Save({"COM4", "", "", ""});
    }

    std::vector<std::string> Entries(int id) {
        std::vector<std::string> out;
        auto* list = Get<QComboBox>(id);
        for (int i = 0; i < list->count(); ++i) {
            out.push_back(list->itemText(i).toStdString());
        }
        return out;
    }
    // Selecting the old text first makes the typed keys replace it; otherwise they would be
    // inserted beside it. Real key events are sent, so the window reacts as it does to an
    // operator.
    void Type(int id, const QString& text) {
        auto* edit = Get<QLineEdit>(id);
        edit->selectAll();
        QTest::keyClicks(edit, text);
    }
};

} // namespace

TEST_F(DevicesGui, SerialPanelWithThreePtyPhones) {
    // The phones are plugged before the window opens, and the object is held to the end of the
    // test. Their port numbers have a gap, so a list position cannot pass for a port number:
    // position 2 is COM6.
    const phonesim::PluggedPhones phones = phonesim::PlugPhones(
        "[p3]\nLink=serial\nPort=COM3\n[p4]\nLink=serial\nPort=COM4\n[p6]\nLink=serial\nPort=COM6\n", *bus,
        dir.path());
    ASSERT_THAT(phones.errors, testing::IsEmpty());
    CKorvaneAppDlg& w = Open();
    EXPECT_FALSE(Get<QComboBox>(mainctl::ComPort1)->isEnabled()) << "USB is the target's link";

    QTest::mouseClick(Get<QRadioButton>(mainctl::Rs232c), Qt::LeftButton);
    EXPECT_TRUE(Get<QRadioButton>(mainctl::Rs232c)->isChecked());
    EXPECT_FALSE(Get<QRadioButton>(mainctl::Usb)->isChecked());
    EXPECT_THAT(w.windowTitle().toStdString(),
                testing::StartsWith("Ostrel 7.5.3 Tolvo v0.4 Lite - Dll UART"));
    for (int id : mainctl::kComPorts) {
        EXPECT_THAT(Entries(id), testing::ElementsAre("COM3", "COM4", "COM6")) << id;
    }
    EXPECT_EQ(Get<QComboBox>(mainctl::ComPort1)->currentText(), "COM4") << "the saved port";

    // A count of 3 opens the first three lists and leaves the fourth disabled.
    Type(mainctl::DeviceCount, QStringLiteral("3"));
    EXPECT_TRUE(Get<QComboBox>(mainctl::ComPort3)->isEnabled());
    EXPECT_FALSE(Get<QComboBox>(mainctl::ComPort4)->isEnabled());
    Pick(mainctl::ComPort2, QStringLiteral("COM3"));
    Pick(mainctl::ComPort3, QStringLiteral("COM6"));
    // Port numbers in list order: COM4 stayed from the settings, COM3 and COM6 were picked, and
    // the unused fourth place reads -1.
    EXPECT_EQ(w.Core().SerialPanel().UartPorts(), (std::array<int, 4>{4, 3, 6, -1}));
    EXPECT_THAT(dialogs.Messages(), testing::IsEmpty());
    Pick(mainctl::Speed, QStringLiteral("921600"));
    CTargetConfig& target = *w.Core().GetCurrentTarget();
    // The record keeps a small code instead of the rate, and the single pick of 921600 gives the
    // two links different codes, 7 and 6.
    EXPECT_EQ(target.GetLinkConfig(LINK_LD_USER)->GetLinkRecord()->baudrate, 7);
    EXPECT_EQ(target.GetLinkConfig(LINK_BR_USER)->GetLinkRecord()->baudrate, 6);
    testsupport::SaveScreenshot(&w, "serial_panel_three_phones.png");

    // The same port twice among the three devices is refused.
    Pick(mainctl::ComPort3, QStringLiteral("COM3"));
    // No message had been shown up to the check above, so this one comes from the duplicate pick;
    // the list then falls back to its earlier port.
    EXPECT_THAT(dialogs.Messages(),
                testing::ElementsAre("Same port selected twice, please enter another port"));
    EXPECT_EQ(Get<QComboBox>(mainctl::ComPort3)->currentText(), "COM6");

    QTest::mouseClick(Get<QRadioButton>(mainctl::Usb), Qt::LeftButton);
    EXPECT_FALSE(Get<QComboBox>(mainctl::ComPort1)->isEnabled());
    EXPECT_FALSE(Get<QComboBox>(mainctl::Speed)->isEnabled());
    EXPECT_THAT(w.windowTitle().toStdString(), testing::StartsWith("Ostrel 7.5.3 Tolvo v0.4 Lite - Dll USB"));
}

TEST_F(DevicesGui, PanelAfterAModelFile) {
    // The second MaxNb stands after the end mark and must not count: the device count checked
    // below is 3, not 7.
    const std::filesystem::path model = dir / "velbo2.mdl";
    testsupport::WriteFile(model, "// Velbo-2 phones on the line\r\n"
                                  "BaseBand : Velbo-2_Linux\r\n"
                                  "MaxNb : 3\r\n"
                                  "Communication : USB\r\n"
                                  "Command : 00000011\r\n"
                                  "[Model_end]\r\n"
                                  "MaxNb : 7\r\n");
    CKorvaneAppDlg& w = Open();
    // The answer is set before the click, because the click runs the handler that asks for the
    // file before it returns.
    dialogs.AnswerOpenFile(model.string());
    QTest::mouseClick(Get<QPushButton>(mainctl::SetModel), Qt::LeftButton);

    EXPECT_THAT(dialogs.Messages(), testing::IsEmpty());
    EXPECT_EQ(w.Core().GetCurrentTarget()->GetTargetName(), "Velbo-2_Linux");
    EXPECT_EQ(Get<QLineEdit>(mainctl::DeviceCount)->text(), "3");
    EXPECT_TRUE(Get<QCheckBox>(mainctl::Erase)->isChecked());
    EXPECT_TRUE(Get<QCheckBox>(mainctl::Write)->isChecked());
    EXPECT_FALSE(Get<QCheckBox>(mainctl::Exec)->isChecked());
    EXPECT_FALSE(Get<QCheckBox>(mainctl::ReadOtp)->isChecked());
    // The command text is read as binary: 00000011 gives 0x03, two set bits for the two checked
    // boxes, Erase and Write.
    EXPECT_EQ(w.Core().GetCurrentTarget()->GetScenario()->GetCmdType(), 0x03);
    EXPECT_TRUE(Get<QPushButton>(mainctl::UsbViewer)->isEnabled());
    testsupport::SaveScreenshot(&w, "panel_after_model_file.png");
}
