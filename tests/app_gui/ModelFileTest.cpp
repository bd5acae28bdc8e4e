// Model files without a window: the reader and its limits, the parser's quirks, the command
// characters, and the settings applied onto the real target panel over a fake view (the serial panel
// model as its link choice, so the device-count checks are the real ones).
#include "LinkSlotsFake.h"
#include "PanelRig.h"
#include "TestSupport.h"

#include "app_target/source/Scenario.h"
#include "core/MainLog.h"
#include "devices/SerialPanelModel.h"
#include "panel/ModelFile.h"
#include "panel/ModelPanel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using Setting = CModelFile::Setting;
using testing::ElementsAre;
using testing::IsEmpty;

// ---- the text

TEST(ModelFileParse, KeysAndValuesAreCutAroundTheFirstColon) {
    // Each row gives a whole file text and the settings expected from it, in file order, with a
    // repeated key kept as often as it occurs. One character is dropped on each side of the colon,
    // whatever it is, so "x:y" would have an empty key and yields nothing. An empty value, as
    // after "Location : ", is still a setting.
    struct Case {
        const char* text;
        std::vector<Setting> settings;
    } cases[] = {
        {"BaseBand : Velbo-1\n", {{"BaseBand", "Velbo-1"}}},
        {"Key:Value\n", {{"Ke", "alue"}}}, // written without blanks: a letter lost on each side
        {"Time : 12:30\n", {{"Time", "12:30"}}},
        {"MaxNb : 3\r\nCommand : 00000011\r\n", {{"MaxNb", "3"}, {"Command", "00000011"}}},
        {"MaxNb : 3", {{"MaxNb", "3"}}}, // no line end at the end of the file
        {"Location : \n", {{"Location", ""}}},
        {"// BaseBand : Velbo-1\nMaxNb : 2\n", {{"MaxNb", "2"}}},
        {"no colon here\n:\nx:y\n\n", {}},
        {"MaxNb : 2\n[Model_end]\nMaxNb : 5\n", {{"MaxNb", "2"}}},
        {"MaxNb : 2\r\n[Model_end]\r\nMaxNb : 5\r\n", {{"MaxNb", "2"}}},
        // Not the end marker: blanks after it, or another case.
        {"[Model_end] \nMaxNb : 5\n", {{"MaxNb", "5"}}},
        {"[model_end]\nMaxNb : 5\n", {{"MaxNb", "5"}}},
        {"MaxNb : 2\nCommand : 11000000\nMaxNb : 4\n",
         {{"MaxNb", "2"}, {"Command", "11000000"}, {"MaxNb", "4"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CModelFile::Parse(c.text), c.settings) << c.text;
    }
}

TEST(ModelFileParse, EachCommandCharacterIsOneCommandMostSignificantFirst) {
    // The array index is the character's position in the value: position 0, the leftmost, must
    // give CMD_TYPE_CRC and position 7 CMD_TYPE_ERASE. Reading OTP has no character of its own.
    const int bits[] = {CMD_TYPE_CRC,    CMD_TYPE_BURN_OTP, CMD_TYPE_VERIFY, CMD_TYPE_CALCSIG,
                        CMD_TYPE_UPLOAD, CMD_TYPE_EXEC,     CMD_TYPE_WRITE,  CMD_TYPE_ERASE};
    for (int position = 0; position < 8; ++position) {
        std::string value(8, '0');
        value[static_cast<std::size_t>(position)] = '1';
        EXPECT_EQ(CModelFile::CommandMask(value), bits[position]) << value;
    }
    // Only '1' sets a bit, and any other character counts as '0': "0000001x" keeps position 6 and
    // gives 0x02. Fewer than eight characters give no mask at all rather than 0, so a caller can
    // tell a refused value from one that selects no command.
    struct Case {
        const char* value;
        std::optional<int> mask;
    } cases[] = {
        {"00000011", 0x03},     {"11111111", 0xFF},        {"0000001x", 0x02},
        {"2222222Y", 0x00},     {"000000111", 0x03}, // what follows the eighth character is not read
        {"0011", std::nullopt}, {"0000001", std::nullopt}, {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CModelFile::CommandMask(c.value), c.mask) << c.value;
    }
}

TEST(ModelFileRead, AFileIsReadWholeOrNotAtAll) {
    testsupport::TempDir dir;
    // The contents are a std::string because one row holds a NUL. Its length of 12 counts ten
    // characters up to the first line end, the NUL and the last line end; built from the bare
    // literal, it would stop at the NUL and be an ordinary text file. The limit is inclusive:
    // exactly kMaxBytes is read, one byte more is refused.
    struct Case {
        const char* name;
        std::string contents;
        const char* error; // after the path; "" when it reads
    } cases[] = {
        {"plain.mdl", "BaseBand : Velbo-1\r\n", ""},
        {"full.mdl", std::string(CModelFile::kMaxBytes, 'x'), ""},
        {"large.mdl", std::string(CModelFile::kMaxBytes + 1, 'x'), " is larger than 1 MiB: it is not read"},
        {"binary.mdl", std::string("MaxNb : 2\n\0\n", 12), " is not a text file"},
    };
    for (const Case& c : cases) {
        testsupport::WriteFile(dir / c.name, c.contents);
        std::string error;
        const std::optional<std::string> text = CModelFile::Read(dir / c.name, error);
        if (*c.error == '\0') {
            EXPECT_EQ(text, c.contents) << c.name;
        } else {
            EXPECT_FALSE(text) << c.name;
            EXPECT_EQ(error, "Cannot set the model: " + (dir / c.name).string() + c.error);
        }
    }
    std::string error;
    EXPECT_FALSE(CModelFile::Read(dir / "missing.mdl", error));
    EXPECT_EQ(error, "Cannot set the model: " + (dir / "missing.mdl").string() + " does not exist");
    // A FIFO is refused at once, never waited on.
    ASSERT_EQ(::mkfifo((dir / "pipe.mdl").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here,
    // so a reader that opened it that way would hang the test instead of failing it.
    EXPECT_FALSE(CModelFile::Read(dir / "pipe.mdl", error));
    EXPECT_EQ(error, "Cannot set the model: " + (dir / "pipe.mdl").string() + " is not a regular file");
}

// ---- applied onto the panel

class ModelOnPanel : public testing::Test {
protected:
    // Every test starts from the same state: sixteen targets, the serial model as link choice, a
    // device count of "1" and Velbo-1 current. A test that loads MaxNb therefore uses a number
    // other than 1, or expects "1" when the load is refused.
    ModelOnPanel() {
        log.Create(rig.dir.path());
        for (int id = 1; id <= 16; ++id) {
            rig.Add(id);
        }
        rig.panel.SetLinkChoice(&serial);
        rig.view.SetText(mainctl::DeviceCount, "1");
        rig.Start(13); // Velbo-1
    }

    // Runs one load as the operator would, through the chooser. The answer has to be queued before
    // LoadModelFile, since a chooser without an answer counts as cancelled. The same file is
    // overwritten on each call, while the panel keeps its state, so successive loads in one test
    // build on each other.
    void Load(const std::string& text) {
        testsupport::WriteFile(rig.dir / "phone.mdl", text);
        rig.dialogs.AnswerOpenFile((rig.dir / "phone.mdl").string());
        model.LoadModelFile();
    }
    // Finds a target by name whether or not it is current. It throws when there is none, so a
    // misspelt name ends the test with a message instead of a null dereference.
    CTargetConfig& Target(const std::string& name) {
        for (auto& t : rig.settings.m_targets) {
            if (t->GetTargetName() == name) {
                return *t;
            }
        }
        throw std::runtime_error("no target " + name);
    }
    std::string Current() { return rig.Current().GetTargetName(); }
    // Lists the ticked boxes in the order of the table below, not in the order they were ticked.
    // The ElementsAre checks rely on that order.
    std::vector<std::string> Checked() const {
        std::vector<std::string> out;
        const std::pair<int, const char*> boxes[] = {
            {mainctl::Erase, "Erase"},        {mainctl::Write, "Write"},   {mainctl::Exec, "Exec"},
            {mainctl::Upload, "Upload"},      {mainctl::CalcSign, "Sign"}, {mainctl::Verify, "Verify"},
            {mainctl::BurnOtp, "Burn"},       {mainctl::ReadOtp, "Read"},  {mainctl::CheckCrc, "Crc"},
            {mainctl::SkipLoaderDwl, "Skip"},
        };
        for (const auto& [id, name] : boxes) {
            if (rig.view.IsChecked(id)) {
                out.push_back(name);
            }
        }
        return out;
    }
    // The declaration order matters: members are built from top to bottom, and serial, panel and
    // model are each given references to members above them. They are destroyed in reverse, so
    // nothing outlives what it refers to.
    panelrig::PanelRig rig;
    CMainLog log;
    linkfakes::FakeLinkSlots slots;
    // The current target is passed as a function rather than a pointer, so each call yields the
    // target current at that moment, also after a BaseBand line has changed it.
    CSerialPanelModel serial{linkfakes::SerialServices(rig.view, rig.dialogs, log, slots,
                                                       [this] { return rig.panel.GetCurrentTarget(); })};
    CModelPanel panel{rig.panel, rig.view, rig.settings};
    bool running = false;
    // The run state is read through the lambda at the time of the call, so a test can set running
    // after the fixture is built.
    CModelFile model{panel, rig.dialogs, [this] { return running; }};
};

TEST_F(ModelOnPanel, TheChooserOffersModelFilesAndACancelChangesNothing) {
    const int before = rig.Current().GetScenario()->GetCmdType();
    // No answer is queued, so the chooser returns as cancelled. The request is still recorded,
    // which lets the filters be checked.
    model.LoadModelFile();
    ASSERT_EQ(rig.dialogs.FileRequests().size(), 1u);
    EXPECT_EQ(rig.dialogs.FileRequests()[0].filters,
              (std::vector<platform::ui::FileFilter>{{"Binary Files (*.mdl)", "*.mdl"},
                                                     {"All Files (*.*)", "*.*"}}));
    EXPECT_THAT(rig.dialogs.Messages(), IsEmpty());
    EXPECT_EQ(rig.Current().GetScenario()->GetCmdType(), before);
}

TEST_F(ModelOnPanel, ACommandValueSetsTheMaskAndEveryBoxFollowsIt) {
    // A Command value has no character for these two boxes. Ticking them first shows that the
    // value replaces the whole mask instead of being merged into it: afterwards the mask is
    // exactly 0x03 and both boxes are clear.
    rig.view.SetChecked(mainctl::ReadOtp, true);
    rig.view.SetChecked(mainctl::SkipLoaderDwl, true);
    rig.panel.UpdateCommandMask();
    Load("Command : 00000011\n");
    EXPECT_EQ(rig.Current().GetScenario()->GetCmdType(), 0x03);
    EXPECT_THAT(Checked(), ElementsAre("Erase", "Write"));
    EXPECT_THAT(rig.dialogs.Messages(), IsEmpty());
}

TEST_F(ModelOnPanel, AShortCommandIsRefusedAndChangesNothing) {
    // A first valid load leaves 0x03, so that a refusal which reset the mask to zero or to its
    // starting value would be noticed.
    Load("Command : 00000011\n");
    Load("Command : 0011\nMaxNb : 3\n");
    EXPECT_THAT(rig.dialogs.Messages(), ElementsAre("Fail to set the Command"));
    EXPECT_EQ(rig.Current().GetScenario()->GetCmdType(), 0x03);
    EXPECT_THAT(Checked(), ElementsAre("Erase", "Write"));
    EXPECT_EQ(rig.view.Text(mainctl::DeviceCount), "3"); // the lines after it still apply
}

TEST_F(ModelOnPanel, ABaseBandMakesItsTargetCurrentAndMarksOnlyVelboLeaves) {
    const TreeItem dunaro = rig.Find("Dunaro-1");
    // Dunaro-1 is marked by hand, and neither load below may clear it, because marks are only
    // renewed outside the first root.
    rig.view.SetItemHighlighted(dunaro, true);
    Load("BaseBand : Velbo-2_Linux\n");
    EXPECT_EQ(Current(), "Velbo-2_Linux");
    EXPECT_TRUE(rig.view.IsItemHighlighted(rig.Find("Velbo-2_Linux")));
    EXPECT_FALSE(rig.view.IsItemHighlighted(rig.Find("Velbo-1")));

    // Merow-1 becomes current without a mark of its own, yet the mark of Velbo-2_Linux goes: the
    // old mark is cleared even when no new one is set.
    Load("BaseBand : Merow-1\n");
    EXPECT_EQ(Current(), "Merow-1");
    EXPECT_FALSE(rig.view.IsItemHighlighted(rig.Find("Merow-1")));
    EXPECT_FALSE(rig.view.IsItemHighlighted(rig.Find("Velbo-2_Linux")));
    // The first root's leaves keep what they had.
    EXPECT_TRUE(rig.view.IsItemHighlighted(dunaro));
    EXPECT_THAT(rig.dialogs.Messages(), IsEmpty());
    // The panel was enabled and refreshed for the new target, the USB list's button too.
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::BrowseApp));
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::UsbViewer));
}

TEST_F(ModelOnPanel, TheSecondOfTwoBaseBandsWins) {
    // Settings are applied one after another in file order, so the first target is replaced by the
    // later one.
    Load("BaseBand : Merow-1\nBaseBand : Selka-1\n");
    EXPECT_EQ(Current(), "Selka-1");
}

TEST_F(ModelOnPanel, AnUnknownBaseBandIsReportedDisablesThePanelAndTheLaterLinesStillApply) {
    Load("BaseBand : Velbo-9\nMaxNb : 2\n");
    EXPECT_THAT(rig.dialogs.Messages(), ElementsAre("Fail to set the BaseBand"));
    EXPECT_EQ(Current(), "Velbo-1");
    for (int id : CModelPanel::kTargetControls) {
        EXPECT_FALSE(rig.view.IsEnabled(id)) << id;
    }
    EXPECT_EQ(rig.view.Text(mainctl::DeviceCount), "2");

    // The earlier target stays current after the failure, so the command lands in the scenario of
    // Velbo-1 although the panel's target controls are disabled.
    Load("BaseBand : Velbo-9\nCommand : 00000001\n");
    EXPECT_EQ(rig.Current().GetScenario()->GetCmdType(), CMD_TYPE_ERASE);
}

TEST_F(ModelOnPanel, ATargetWithoutUsbTurnsTheLinkToRs232c) {
    rig.Add(5,
            {{"", "target_name", "Uart-only"}, {"", "target_usb", "0"}, {"", "target_usb_is_in_use", "0"}});
    // USB is ticked beforehand so that the change to RS232C must come from the load. The serial
    // model is asked as well, because the radio buttons alone would not show that the link itself
    // followed.
    rig.view.SetChecked(mainctl::Usb, true);
    Load("BaseBand : Uart-only\n");
    EXPECT_EQ(Current(), "Uart-only");
    EXPECT_FALSE(rig.view.IsChecked(mainctl::Usb));
    EXPECT_TRUE(rig.view.IsChecked(mainctl::Rs232c));
    EXPECT_TRUE(serial.IsUartLink());
}

TEST_F(ModelOnPanel, ALocationPicksAnEntryOfTheListAsItShows) {
    ASSERT_GE(rig.view.EntryCount(mainctl::Location), 2);
    // A Location value is a zero-based index into the list, while the target stores the data of
    // that entry. Entry 1 is used because a value of 0 could not be told from a default selection.
    const int expected = rig.view.EntryData(mainctl::Location, 1);
    const int count = rig.view.EntryCount(mainctl::Location);
    // Before any BaseBand: the target current when the file was opened.
    Load("Location : 1\n");
    EXPECT_EQ(Target("Velbo-1").GetCurMemory(), expected);
    EXPECT_EQ(rig.view.CurSel(mainctl::Location), 1);
    // The count is the first index past the end: with four entries, 0 to 3 are valid and 4 is not.
    // Such values are dropped without a message, and the memory chosen before stays.
    for (const std::string& outside : {std::to_string(count), std::string("-1"), std::string("99")}) {
        Load("Location : " + outside + "\n");
        EXPECT_EQ(Target("Velbo-1").GetCurMemory(), expected) << outside;
    }
    EXPECT_THAT(rig.dialogs.Messages(), IsEmpty());
}

// Another target or location from a model file asks for the main table again, as the tree and the list
// do: the table held was read (and its CRCs computed) for the earlier one, and START would run its
// partitions from the new location's folder after checking the earlier table's list.
TEST_F(ModelOnPanel, AnotherTargetOrLocationAsksForTheMainTableAgain) {
    // Looks for the first entry whose memory differs from the current one, because choosing the
    // current one again would not ask for the table. If all entries were equal, other would reach
    // the count and the assertion below would stop the test.
    int other = 0;
    while (other < rig.view.EntryCount(mainctl::Location) &&
           rig.view.EntryData(mainctl::Location, other) == rig.Current().GetCurMemory()) {
        ++other;
    }
    ASSERT_LT(other, rig.view.EntryCount(mainctl::Location));
    const std::string location = "Location : " + std::to_string(other) + "\n";
    struct Case {
        const char* name;
        std::string text;
        bool again;
    };
    const Case cases[] = {
        {"another location", location, true},
        {"the current location", location, false},
        {"another target", "BaseBand : Merow-1\n", true},
        {"the current target", "BaseBand : Merow-1\n", false},
    };
    // The rows share one panel and their order counts: each "current" row repeats the load of the
    // row before it, which is what makes its target or location the current one. Only the table's
    // two marks are set again for each row.
    for (const Case& c : cases) {
        rig.panel.m_bMainTableValid = true;
        rig.panel.MainTable().SetLoaded(1);
        Load(c.text);
        EXPECT_EQ(rig.panel.m_bMainTableValid, !c.again) << c.name;
        if (c.text.starts_with("BaseBand")) {
            // The table object reads the new target's table anew.
            EXPECT_EQ(rig.panel.MainTable().IsLoaded(), c.again ? 0 : 1) << c.name;
        }
    }
}

TEST_F(ModelOnPanel, MaxNbGoesThroughTheLinksLimit) {
    // The limit belongs to the chosen link, so USB is selected first. A count of 12 is refused as
    // a whole: the field keeps "1" and is not cut down to 8. Exactly 8 is accepted.
    serial.OnRadioUsb();
    Load("MaxNb : 12\n");
    EXPECT_THAT(rig.dialogs.Messages(), ElementsAre("Number of USB devices to flash limited to 8\n"));
    EXPECT_EQ(rig.view.Text(mainctl::DeviceCount), "1");
    Load("MaxNb : 8\n");
    EXPECT_EQ(rig.view.Text(mainctl::DeviceCount), "8");
}

TEST_F(ModelOnPanel, IgnoredKeysAndCommentsChangeNothing) {
    const int before = rig.Current().GetScenario()->GetCmdType();
    // Unknown keys are passed over without a message, unlike a BaseBand whose value is unknown.
    Load("// Command : 11111111\nErase_OP : 1\nCommunication : USB\nColour : blue\n");
    EXPECT_EQ(rig.Current().GetScenario()->GetCmdType(), before);
    EXPECT_EQ(Current(), "Velbo-1");
    EXPECT_THAT(rig.dialogs.Messages(), IsEmpty());
}

TEST_F(ModelOnPanel, NothingIsAppliedFromAFileThatCannotBeReadOrDuringARun) {
    const int before = rig.Current().GetScenario()->GetCmdType();
    // The length of 20 counts the 19 characters of the line with its line end, plus the NUL.
    // Without it the NUL would be lost and the command would apply.
    Load(std::string("Command : 11000000\n\0", 20));
    Load("Command : 11000000\n" + std::string(CModelFile::kMaxBytes, '/'));
    running = true;
    // Removes the messages and chooser requests of the two loads above, so the checks below see
    // only what the attempt during a run produces. That attempt must end before the chooser opens,
    // even though an answer is waiting.
    rig.dialogs.Clear();
    testsupport::WriteFile(rig.dir / "ok.mdl", "Command : 11000000\n");
    rig.dialogs.AnswerOpenFile((rig.dir / "ok.mdl").string());
    model.LoadModelFile();
    EXPECT_THAT(rig.dialogs.Messages(),
                ElementsAre("A model cannot be set during a run: stop it and wait until every slot is free"));
    EXPECT_THAT(rig.dialogs.FileRequests(), IsEmpty());
    EXPECT_EQ(rig.Current().GetScenario()->GetCmdType(), before);
}

} // namespace
