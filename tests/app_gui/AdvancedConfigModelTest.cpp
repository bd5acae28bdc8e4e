// The advanced settings dialog without a window: its location list, the "Burn OTP with Loader" rule,
// the debug options, OK's checks and what is stored when, the Browse buttons and the OTP files.

#include "TestSupport.h"
#include "TestTargets.h"

#include "panel/AdvancedConfigModel.h"
#include "platform/ui/ScriptedDialogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

using platform::ui::CScriptedDialogs;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// The command type under which these tests expect the dialog to treat the run as burning OTP.
constexpr int kBurn = CMD_TYPE_BURN_OTP;

// One dialog model with all it works on. The model is given the dialogs, the buffer and the
// target, so it is declared last: it is built after them and destroyed before them.
struct Rig {
    // `idle` is the answer to the model's question whether a run may be interrupted by the dialog;
    // false stands for an active run. It is captured by value because the parameter ends with the
    // constructor, while the callback that captures `this` ties the rig to its address.
    Rig(int targetId, const std::vector<std::pair<std::string, std::string>>& keys, int cmdType,
        bool idle = true)
        : target(MakeTarget(targetId, keys, cmdType)),
          model(*target, {&dialogs, buffer, [this] { ++cleared; }, [idle] { return idle; }}) {}

    std::unique_ptr<CTargetConfig> target;
    CScriptedDialogs dialogs;
    // Three ints for each OTP word, then the lock word. The 64 words of a 2048-bit OTP take 192
    // entries and the lock word is entry 192, so 500 leaves room to check that nothing beyond it
    // is written.
    std::array<int, 500> buffer{};
    int cleared = 0;
    CAdvancedConfigModel model;
};

// Keeps the list's order, so the comparisons check the order of the locations as well as their
// names.
std::vector<std::string> Names(const CAdvancedConfigModel& model) {
    std::vector<std::string> names;
    for (const CAdvancedConfigModel::Location& l : model.Locations()) {
        names.push_back(l.name);
    }
    return names;
}

// Refusal must come before anything is read from the target: the target asks for an external
// loader, yet the loader choice keeps its -1.
TEST(AdvancedConfigModel, DoesNotOpenWhileARunIsActive) {
    Rig rig(kVelbo1, {{"ext_loader", "1"}}, kBurn, false);
    EXPECT_FALSE(rig.model.OnInitDialog());
    EXPECT_EQ(rig.model.m_nLoaderChoice, -1) << "nothing was read";
    EXPECT_THAT(rig.model.Locations(), IsEmpty());

    auto target = MakeTarget(kVelbo1, {}, 0);
    std::array<int, 500> buffer{};
    // Null dialogs and empty callbacks: the model must cope with a missing idle question by
    // refusing to open.
    CAdvancedConfigModel noRunControl(*target, {nullptr, buffer, {}, {}});
    EXPECT_FALSE(noRunControl.OnInitDialog()) << "without a way to ask, the dialog stays closed";
}

// The two availability settings add their locations independently. Internal RAM is offered in each
// case, and the chip selects stand before the S/D-DRAM entry.
TEST(AdvancedConfigModel, OffersTheLocationsThatCanTakeAnExternalLoader) {
    struct Case {
        const char* sdi;
        const char* ebi;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"0", "0", {"Internal RAM"}},
        {"1", "0", {"Internal RAM", "S/D-DRAM Interface"}},
        {"0", "1", {"Internal RAM", "ExtBus_CS0", "ExtBus_CS1", "ExtBus_CS2", "ExtBus_CS3"}},
        {"1",
         "1",
         {"Internal RAM", "ExtBus_CS0", "ExtBus_CS1", "ExtBus_CS2", "ExtBus_CS3", "S/D-DRAM Interface"}},
    };
    for (const Case& c : cases) {
        Rig rig(kVelbo1, {{"sdi_available", c.sdi}, {"ebi_available", c.ebi}, {"loader_memory", "7"}}, 0);
        ASSERT_TRUE(rig.model.OnInitDialog());
        EXPECT_EQ(Names(rig.model), c.names) << c.sdi << c.ebi;
        // m_nLocation is a position in the offered list, not a memory index, so it is translated
        // through Locations(). With both interfaces available the list has six entries, and the
        // selected one must carry index 7; without S/D-DRAM nothing is selected.
        const int selected = rig.model.m_nLocation;
        EXPECT_EQ(selected >= 0 ? rig.model.Locations()[static_cast<std::size_t>(selected)].index : -1,
                  c.sdi[0] == '1' ? 7 : -1)
            << "the loader's location is selected when offered";
    }
}

// Each row gives who can burn, the command and the stored choice, then what the box shows and what
// OK leaves in the target.
TEST(AdvancedConfigModel, BurnOtpWithLoaderBoxFollowsHowTheTargetBurns) {
    struct Case {
        const char* bootrom;
        const char* loader;
        int cmd;
        const char* stored;
        bool enabled;
        int checked;
        int storedAfterOk;
    };
    // In the first row the box starts checked, the test flips it to 0 and OK stores 0. In the
    // fourth the box shows 1 because the loader alone can burn, but the stored 0 must stay.
    const Case cases[] = {
        {"1", "1", kBurn, "1", true, 1, 0},  // the operator unchecks it
        {"1", "1", kBurn, "0", true, 0, 1},  // ... or checks it
        {"1", "1", 0, "1", false, 1, 1},     // not burning: disabled, the stored choice shown and kept
        {"0", "1", kBurn, "0", false, 1, 0}, // loader only: checked, never stored
        {"1", "0", kBurn, "1", false, 0, 1}, // boot ROM only
    };
    for (const Case& c : cases) {
        Rig rig(kVelbo1,
                {{"bootrom_burn_otp", c.bootrom},
                 {"loader_burn_otp", c.loader},
                 {"check_burn_otp_with_loader", c.stored}},
                c.cmd);
        ASSERT_TRUE(rig.model.OnInitDialog());
        // Labels a failure with the row's inputs: the boot ROM setting, the loader setting, the
        // command number and the stored choice.
        const std::string name = std::string(c.bootrom) + c.loader + std::to_string(c.cmd) + c.stored;
        EXPECT_EQ(rig.model.IsEnabled(advctl::BurnOtpWithLoader), c.enabled) << name;
        EXPECT_EQ(rig.model.m_bBurnOtpWithLoader, c.checked) << name;
        // A disabled box cannot be clicked, so it is left alone. For an enabled one the value
        // changes first and the handler runs after it, and the OTP file control must then follow
        // the new value.
        if (c.enabled) {
            rig.model.m_bBurnOtpWithLoader = 1 - rig.model.m_bBurnOtpWithLoader;
            rig.model.OnBurnOtpWithLoader();
            EXPECT_EQ(rig.model.IsEnabled(advctl::OtpFile), rig.model.m_bBurnOtpWithLoader == 1) << name;
        }
        EXPECT_TRUE(rig.model.OnOK());
        EXPECT_EQ(rig.target->GetCheckBurnOtpWithLoader(), c.storedAfterOk) << name;
    }

    // The OTP file: the first type, or burning with the loader.
    Rig dunaro(kDunaro3, {}, kBurn);
    // No burn setting is given here, so the burn command alone must enable the OTP file button for
    // this target type; without that command it stays disabled.
    ASSERT_TRUE(dunaro.model.OnInitDialog());
    EXPECT_TRUE(dunaro.model.IsEnabled(advctl::BrowseOtpFile));
    Rig notBurning(kDunaro3, {}, 0);
    ASSERT_TRUE(notBurning.model.OnInitDialog());
    EXPECT_FALSE(notBurning.model.IsEnabled(advctl::BrowseOtpFile));
}

// Two options depend on the debug switch alone, and three also need a suitable current memory.
TEST(AdvancedConfigModel, DebugFeaturesOfferTheMemoryOptionsOnNandAndPellixOnly) {
    struct Case {
        const char* name;
        const char* location;
        bool memoryOptions;
    };
    const Case cases[] = {
        {"NAND interface", "6", true}, {"Pellix chip select", "2", true}, {"internal RAM", "0", false}};
    for (const Case& c : cases) {
        Rig rig(kVelbo1, {{"cur_memory", c.location}}, 0);
        // Device 2 gets the Pellix type in all three cases, but it is the current memory just in
        // the second. The internal RAM case thus shows that the current memory decides, not the
        // mere presence of such a device.
        rig.target->GetMemoryDevice(2)->SetSpecificLocationType(LOCATION_TYPE_PELLIX_FLASH);
        ASSERT_TRUE(rig.model.OnInitDialog());
        EXPECT_EQ(rig.model.Text(advctl::DebugToggle), "Enable Debug Features");
        // Before the toggle the debug controls are disabled whatever the current memory is.
        for (int id : {1059, 1062, 1063, 1064, 1065}) {
            EXPECT_FALSE(rig.model.IsEnabled(id)) << c.name << " " << id;
        }
        // Set before the features are switched on, so that the check after OK can show the value
        // surviving both toggles.
        rig.model.m_bSkipReadErrors = 1;
        rig.model.OnToggleDebugFeatures();
        EXPECT_EQ(rig.model.Text(advctl::DebugToggle), "Disable Debug Features");
        EXPECT_TRUE(rig.model.IsEnabled(advctl::ForceInternalRam)) << c.name;
        EXPECT_TRUE(rig.model.IsEnabled(advctl::SkipReadErrors)) << c.name;
        for (int id : {advctl::FormatBbm, advctl::DisableBbm, advctl::DisableEcc}) {
            EXPECT_EQ(rig.model.IsEnabled(id), c.memoryOptions) << c.name << " " << id;
        }
        // The second toggle switches the features off again: the control is disabled, and OK must
        // store 0 for the features but still 1 for the option.
        rig.model.OnToggleDebugFeatures();
        EXPECT_FALSE(rig.model.IsEnabled(advctl::SkipReadErrors)) << c.name;
        EXPECT_TRUE(rig.model.OnOK());
        EXPECT_EQ(rig.target->GetSkipReadErrors(), 1) << "kept and stored while disabled";
        EXPECT_EQ(rig.target->GetDebugFeaturesEnabled(), 0);
    }
}

// The checks for file and location run after the values are stored, so a refused OK still leaves
// its mark on the target.
TEST(AdvancedConfigModel, OkStoresEverythingBeforeItChecksTheExternalLoader) {
    // Starts with a stored location that the list does not offer and with an empty loader file, so
    // both checks of an external loader can fail in turn.
    Rig rig(kVelbo1, {{"loader_memory", "1"}, {"loader_file", ""}}, 0);
    ASSERT_TRUE(rig.model.OnInitDialog());
    ASSERT_EQ(rig.model.m_nLocation, -1) << "User Defined is never offered";
    rig.model.OnExternalLoader();
    EXPECT_TRUE(rig.model.IsEnabled(advctl::Location));
    rig.model.m_bStopPoint = 1;
    // The first OK fails for the missing file. With a file set, the second fails for the missing
    // location, which gives the two messages in this order.
    EXPECT_FALSE(rig.model.OnOK());
    rig.model.m_strLoaderFile = "/loaders/mine.bin";
    EXPECT_FALSE(rig.model.OnOK());
    EXPECT_EQ(rig.dialogs.Messages(),
              (std::vector<std::string>{"Select an external loader file or an internal one   ",
                                        "Select an external loader location   "}));
    // Both attempts were refused, yet the loader choice, file and stop point are stored. The
    // loader memory stays 1 because no location was selected to replace it.
    EXPECT_EQ(rig.target->GetExtLoader(), 1);
    EXPECT_EQ(rig.target->GetLoaderFile(), "/loaders/mine.bin");
    EXPECT_EQ(rig.target->GetStopPoint(), 1);
    EXPECT_EQ(rig.target->GetLoaderMemory(), 1);

    // Position 0 is Internal RAM, whose index 0 replaces the stored 1.
    rig.model.m_nLocation = 0;
    EXPECT_TRUE(rig.model.OnOK());
    EXPECT_EQ(rig.target->GetLoaderMemory(), 0);
    // Going back to the internal loader disables its Browse button, and OK now stores 0 for the
    // external loader.
    rig.model.OnInternalLoader();
    EXPECT_FALSE(rig.model.IsEnabled(advctl::BrowseLoader));
    EXPECT_TRUE(rig.model.OnOK());
    EXPECT_EQ(rig.target->GetExtLoader(), 0);
}

// Upload with a custom range takes a complete path and allows browsing, while a partition upload
// takes part of a name that is typed in. The erase command uses neither.
TEST(AdvancedConfigModel, UploadFileIsEditedAndStoredOnlyWithTheUploadCommand) {
    struct Case {
        int cmd;
        int option;
        bool edit;
        bool browse;
        const char* label;
        const char* stored;
    };
    const Case cases[] = {
        {CMD_TYPE_UPLOAD, ERASE_UPLOAD_CUSTOM, true, true, "Complete path   ", "new"},
        {CMD_TYPE_UPLOAD, ERASE_UPLOAD_PARTITION, true, false, "Part of filename", "new"},
        {CMD_TYPE_ERASE, ERASE_UPLOAD_CUSTOM, false, false, "", "old"},
    };
    for (const Case& c : cases) {
        Rig rig(kVelbo1, {{"upload_file", "old"}}, c.cmd);
        rig.target->GetScenario()->SetEraseUploadOption(c.option);
        ASSERT_TRUE(rig.model.OnInitDialog());
        // The stored name is shown under all three settings, also where it cannot be edited.
        EXPECT_EQ(rig.model.m_strUploadFile, "old");
        EXPECT_EQ(rig.model.IsEnabled(advctl::UploadFile), c.edit);
        EXPECT_EQ(rig.model.IsEnabled(advctl::BrowseUpload), c.browse);
        EXPECT_EQ(rig.model.Text(advctl::UploadLabel), c.label);
        // The field is changed even where the control is disabled. The erase row thus proves that
        // OK leaves the stored name alone unless the command is upload.
        rig.model.m_strUploadFile = "new";
        EXPECT_TRUE(rig.model.OnOK());
        EXPECT_EQ(rig.target->GetUploadFile(), c.stored);
    }
}

// Tells apart what a Browse button stores in the target at once and what waits for OK, which this
// test does not call.
TEST(AdvancedConfigModel, BrowseButtonsStoreTheirPathsAtOnce) {
    testsupport::TempDir dir;
    Rig rig(kVelbo1, {{"upload_path", dir.path().string()}, {"extloader_path", (dir / "old.bin").string()}},
            CMD_TYPE_UPLOAD);
    rig.target->GetScenario()->SetEraseUploadOption(ERASE_UPLOAD_CUSTOM);
    ASSERT_TRUE(rig.model.OnInitDialog());
    // Answers are prepared before the buttons are pressed. The two open answers are used in order:
    // the first goes to the loader button, and the second, without a value, cancels the OTP file
    // dialog.
    rig.dialogs.AnswerSaveFile("/uploads/run 2/flash.bin");
    rig.dialogs.AnswerOpenFile("/loaders/mine.bin");
    rig.dialogs.AnswerOpenFile(std::nullopt);
    rig.model.OnBrowseUpload();
    rig.model.OnBrowseLoader();
    rig.model.OnBrowseOtpFile();

    using Request = CScriptedDialogs::FileRequest;
    using Kind = CScriptedDialogs::Kind;
    const std::vector<platform::ui::FileFilter> bin = {{"Binary Files (*.bin)", "*.bin"},
                                                       {"All Files (*.*)", "*.*"}};
    const std::vector<platform::ui::FileFilter> cfg = {{"Binary Files (*.cfg)", "*.cfg"},
                                                       {"All Files (*.*)", "*.*"}};
    // The start folders come from the stored paths. The loader's stored path names a file, so its
    // folder is expected; with no OTP file stored the start folder is empty.
    EXPECT_THAT(rig.dialogs.FileRequests(), ElementsAre(Request{Kind::SaveFile, bin, dir.path().string()},
                                                        Request{Kind::OpenFile, bin, dir.path().string()},
                                                        Request{Kind::OpenFile, cfg, ""}));
    EXPECT_EQ(rig.model.m_strUploadFile, "/uploads/run 2/flash.bin");
    EXPECT_EQ(rig.model.m_strLoaderFile, "/loaders/mine.bin");
    EXPECT_EQ(rig.model.m_nLoaderChoice, 1);
    EXPECT_TRUE(rig.model.IsEnabled(advctl::Location)) << "a chosen file makes the loader external";
    // Cancel now: what Browse stored stays, the rest waits for OK.
    EXPECT_EQ(rig.target->GetUploadPath(), "/uploads/run 2/");
    // The upload path is stored as the folder with its closing slash, but the loader path as the
    // complete file name. The two file settings themselves are still empty, since those are left
    // to OK.
    EXPECT_EQ(rig.target->GetExtLoaderPath(), "/loaders/mine.bin");
    EXPECT_EQ(rig.target->GetLoaderFile(), "");
    EXPECT_EQ(rig.target->GetUploadFile(), "");
}

// An address-format file for the first target type: every register of the 2048-bit OTP, value
// 0x1000 + word, burn flag on odd words, and two lock bits.
std::string AddressFile(const std::string& name) {
    // Each line holds address, value and burn flag. Word 3, for example, gets the value 0x1003 and
    // flag 1, so a mix-up of words or columns shows in the buffer.
    std::string text = "# OTP settings\ntarget_name " + name + "\n";
    for (int w = 0; w < 64; ++w) {
        char line[64];
        std::snprintf(line, sizeof line, "0x%X 0x%X %d\n", CTargetConfig::GetOtpAddress(w), 0x1000 + w,
                      w % 2);
        text += line;
    }
    // The two lock lines are what the good-file test expects to find as 0x81 in the lock word.
    return text + "otp_lock 1\nsec_keys_lock 1\n";
}

// An index-format file for a 1024-bit target: words 0 to 31.
std::string IndexFile(const std::string& name) {
    // The word number stands in place of an address, and values start at 0x2000 to differ from the
    // address format. There are no lock lines, so the lock word is expected to be 0.
    std::string text = "target_name " + name + "\n";
    for (int w = 0; w < 32; ++w) {
        char line[64];
        std::snprintf(line, sizeof line, "%d 0x%X %d\n", w, 0x2000 + w, w % 2);
        text += line;
    }
    return text;
}

// Runs both file formats through the Browse button and compares the buffer word by word, then
// looks at the pages.
TEST(AdvancedConfigModel, AGoodOtpFileFillsEveryWordAndTheLockWord) {
    struct Case {
        int targetId;
        std::string text;
        OtpPageSet set;
    };
    const Case cases[] = {{kDunaro3, AddressFile("Dunaro-3"), OtpPageSet::Dunaro},
                          {kVelbo1, IndexFile("Velbo-1"), OtpPageSet::B}};
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        testsupport::WriteFile(dir / "otp.cfg", c.text);
        Rig rig(c.targetId, {{"check_burn_otp_with_loader", "1"}}, kBurn);
        // A value other than 0 in all entries shows which ones the load writes, including flags
        // and a lock word that must become 0.
        rig.buffer.fill(0x55); // stale values and flags of an earlier file
        ASSERT_TRUE(rig.model.OnInitDialog());
        rig.dialogs.AnswerOpenFile((dir / "otp.cfg").string());
        rig.model.OnBrowseOtpFile();
        EXPECT_THAT(rig.dialogs.Messages(), IsEmpty());
        EXPECT_EQ(rig.target->GetOtpFile(), (dir / "otp.cfg").string());
        // The OTP length is in bits: 2048 gives 64 words and 1024 gives 32.
        const int words = rig.target->GetOtpLength() / 32;
        const bool first = c.targetId == kDunaro3;
        for (int w = 0; w < words; ++w) {
            // Each word takes three entries: burn flag, address or index, and value. Word 5 starts
            // at entry 15 and holds flag 1, then its address or index, then 0x1005 or 0x2005.
            const auto q = static_cast<std::size_t>(3 * w);
            ASSERT_EQ(rig.buffer[q], w % 2) << w;
            ASSERT_EQ(rig.buffer[q + 1], first ? CTargetConfig::GetOtpAddress(w) : w) << w;
            ASSERT_EQ(rig.buffer[q + 2], first ? 0x1000 + w : 0x2000 + w) << w;
        }
        // The lock word follows the last word's three entries: entry 192 for 64 words and entry 96
        // for 32.
        EXPECT_EQ(rig.buffer[static_cast<std::size_t>(3 * words)], first ? 0x81 : 0) << "the lock word";
        EXPECT_EQ(rig.buffer[static_cast<std::size_t>(3 * words + 1)], 0x55) << "nothing beyond it";
        // The pages show the file: the second page of words 16 to 31.
        rig.model.Pages().SelectTab(1);
        // The second page starts at word 16, so its entry 15 is word 31, or 0x1F: text 0000101F or
        // 0000201F, with burn flag 1 because 31 is odd.
        const COtpPagesModel::Page& shown = *rig.model.Pages().ShownPage();
        EXPECT_EQ(shown.set, c.set);
        EXPECT_EQ(shown.texts[15], first ? "0000101F" : "0000201F");
        EXPECT_EQ(shown.burn[15], 1);
    }
}

// A file is taken whole or not at all: after each error the buffer and the shown page must be as
// they were before the load.
TEST(AdvancedConfigModel, ABadOtpFileChangesNothing) {
    testsupport::TempDir dir;
    std::string missingOne = AddressFile("Dunaro-3");
    // Cuts the text from that address to the end, so the registers after it and the lock lines go
    // too. If the address were absent, erase would throw, so the case cannot pass with a complete
    // file by mistake.
    missingOne.erase(missingOne.find("0x227"));
    // In order: a line with too few fields, a file for another target, an incomplete register
    // list, an address that is no register, and a file that is not there.
    const std::pair<std::string, const char*> cases[] = {
        {"target_name Dunaro-3\n0x100\n", "Error: Line format error   "},
        {AddressFile("Dunaro-2"), "Error: Device not found  "},
        {missingOne, "Error: Some registers are missing   "},
        {"target_name Dunaro-3\n0x118 0x1 1\n", "Error: Bad register address   "},
        {"", "Error when opening or reading OTP file   "},
    };
    for (const auto& [text, message] : cases) {
        const auto path = dir / "otp.cfg";
        // The cases share one path, so the last one's file has to go first. For the empty text no
        // file is written, which makes opening it fail.
        std::filesystem::remove(path);
        if (!text.empty()) {
            testsupport::WriteFile(path, text);
        }
        Rig rig(kDunaro3, {}, kBurn);
        rig.buffer.fill(9);
        ASSERT_TRUE(rig.model.OnInitDialog());
        // Taken after the dialog has opened, so that the comparison covers the load alone.
        const auto before = rig.buffer;
        const std::string shown = rig.model.Pages().ShownPage()->texts[0];
        rig.model.LoadOtpFile(path.string());
        EXPECT_THAT(rig.dialogs.Messages(), ElementsAre(message));
        EXPECT_EQ(rig.buffer, before) << message;
        EXPECT_EQ(rig.model.Pages().ShownPage()->texts[0], shown) << message;
    }
    Rig rig(kDunaro3, {}, kBurn);
    ASSERT_TRUE(rig.model.OnInitDialog());
    // An empty path stands for a cancelled choice and must not be reported as a file that cannot
    // be opened.
    rig.model.LoadOtpFile("");
    EXPECT_THAT(rig.dialogs.Messages(), IsEmpty()) << "no file chosen";
}

// Asks for help on four controls and expects three messages: the last identifier has no text and
// must show nothing, not an empty box.
TEST(AdvancedConfigModel, ContextHelpShowsTheControlsText) {
    Rig rig(kVelbo1, {}, 0);
    ASSERT_TRUE(rig.model.OnInitDialog());
    for (int id : {1059, 1175, 1042, 1000}) {
        rig.model.ShowContextHelp(id);
    }
    const auto& shown = rig.dialogs.History();
    ASSERT_EQ(shown.size(), 3u) << "no help for a control without a text";
    EXPECT_EQ(shown[0].icon, platform::ui::MessageIcon::Information);
    EXPECT_TRUE(shown[0].text.starts_with("-> Format BBM: \n \n     \n     Select to trigger formating"));
    // The text holds a literal backslash and the letter n, not a line break, hence the doubled
    // backslash here.
    EXPECT_TRUE(shown[1].text.ends_with("kept but disabled.\\n    \n     \t "))
        << "a backslash and an n, then the tab line";
    // Control 1042 has to show the same help text as control 1035.
    EXPECT_EQ(shown[2].text, CAdvancedConfigModel::HelpText(1035));
}

} // namespace
