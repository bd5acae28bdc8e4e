// korvane.ini as the window reads and writes it: the version gate, the target list, saving only what
// changed.

#include "core/SettingsStore.h"
#include "app_target/source/BuiltinTargets.h"
#include "core/AppVersion.h"

#include "IniText.h"
#include "SaveTemporaries.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// One empty string for each of the keys uart_1 to uart_4. Saved over a file without those keys it
// adds nothing, so tests that are not about ports can pass it without disturbing a byte
// comparison.
const std::array<std::string, 4> kNoPorts{};

// A file of this program's version with the built-in targets.
std::string CurrentFile(const TempDir& dir) {
    // The store is never read here, so SetDefault must come before Save: a store that has neither
    // read a file nor taken the defaults leaves the file alone. The file stays in dir, and the
    // returned text is its exact bytes, which callers edit or compare.
    CSettingsStore first(dir / "korvane.ini");
    first.SetDefault();
    first.Save(kNoPorts);
    return ReadFile(dir / "korvane.ini");
}

} // namespace

struct VersionCase {
    // Becomes the suffix of the generated test name, so it must be unique and made of letters,
    // digits or underscores.
    const char* name;
    // Null leaves the whole line out, while "version=" gives the key with an empty value. Both
    // must be refused.
    const char* versionLine; // null: no version key
    bool accepted;
};

class SettingsVersion : public ::testing::TestWithParam<VersionCase> {};

// Only the version line differs between the cases. The rest of the file is valid, so a refusal can
// come from nothing but the version.
TEST_P(SettingsVersion, OnlyThisProgramsExactVersionIsRead) {
    const VersionCase& c = GetParam();
    TempDir dir;
    std::string text = "[ostrel_config]\r\n";
    if (c.versionLine != nullptr) {
        text += std::string(c.versionLine) + "\r\n";
    }
    // Each value checked below is non-empty here, so one taken over in spite of a refused version
    // would show up in the else branch.
    text += "number_of_target=1\r\ncurrent_target=0\r\nflash_database=/data/db.csv\r\nuart_1=COM3\r\n"
            "[target#00]\r\ntarget_name=Only\r\n";
    WriteFile(dir / "korvane.ini", text);

    CSettingsStore store(dir / "korvane.ini");
    std::string why;
    // Check does not judge the version: a file that Read will refuse still counts as Readable.
    ASSERT_EQ(store.Check(why), CSettingsStore::FileState::Readable);
    const CSettingsStore::ReadResult result = store.Read();
    if (c.accepted) {
        EXPECT_EQ(result, CSettingsStore::ReadResult::Ok);
        // An assertion that stops the test, because the next line indexes the list.
        ASSERT_EQ(store.m_targets.size(), 1u);
        EXPECT_EQ(store.m_targets[0]->GetTargetName(), "Only");
        EXPECT_EQ(store.m_strFlashDbPath, "/data/db.csv");
        EXPECT_EQ(store.m_strUart[0], "COM3");
        EXPECT_TRUE(store.Loaded());
    } else {
        EXPECT_EQ(result, CSettingsStore::ReadResult::WrongVersion);
        // Nothing after the version is taken from such a file.
        EXPECT_TRUE(store.m_targets.empty());
        EXPECT_EQ(store.m_strFlashDbPath, "");
        EXPECT_EQ(store.m_strUart[0], "");
        EXPECT_FALSE(store.Loaded());
    }
}

// The "case" entry differs from the accepted text only in two small letters, which pins the
// comparison as case-sensitive. "older" shows that a lower number is not accepted either.
INSTANTIATE_TEST_SUITE_P(Versions, SettingsVersion,
                         ::testing::Values(VersionCase{"missing", nullptr, false},
                                           VersionCase{"empty", "version=", false},
                                           VersionCase{"case", "version=7.5.3 tolvo v0.4 lite", false},
                                           VersionCase{"older", "version=7.5.2", false},
                                           VersionCase{"exact", "version=7.5.3 Tolvo v0.4 Lite", true}),
                         [](const auto& c) { return std::string(c.param.name); });

// The empty settings file is made only as a regular file: a device put at the name after it was found
// missing is left as it is and the creation fails.
TEST(SettingsStore, AnEmptyFileIsCreatedOnlyAsARegularFile) {
    TempDir dir;
    // The link's target exists and can be opened for writing, so a creation that followed the link
    // would appear to succeed. is_symlink looks at the name itself and shows that the link was not
    // replaced by a file.
    std::filesystem::create_symlink("/dev/null", dir / "korvane.ini");
    EXPECT_FALSE(CSettingsStore(dir / "korvane.ini").CreateEmpty());
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "korvane.ini"));
}

// Walks a first start: Missing, then CreateEmpty, then a zero-byte file that counts as Readable,
// then the defaults and the first save.
TEST(SettingsStore, DefaultsAreTheBuiltInTargetsWithTheFourteenthCurrent) {
    TempDir dir;
    CSettingsStore store(dir / "korvane.ini");
    std::string why;
    EXPECT_EQ(store.Check(why), CSettingsStore::FileState::Missing);
    ASSERT_TRUE(store.CreateEmpty());
    EXPECT_EQ(store.Check(why), CSettingsStore::FileState::Readable);
    EXPECT_EQ(ReadFile(dir / "korvane.ini"), "");
    // Set before SetDefault to show that the defaults replace the target list but keep the
    // database path, which is then saved with them.
    store.m_strFlashDbPath = "/kept.csv";
    store.SetDefault();
    ASSERT_EQ(store.m_targets.size(), 16u);
    EXPECT_EQ(store.m_nTargets, 16);
    // The index counts from zero, so 13 is the fourteenth target.
    EXPECT_EQ(store.m_nCurrentTarget, 13);
    for (std::size_t i = 0; i < 16; ++i) {
        // Ids count from one while positions count from zero: the target at index 13 has id 14.
        EXPECT_EQ(store.m_targets[i]->GetTargetId(), static_cast<int>(i) + 1);
    }
    EXPECT_EQ(store.m_targets[13]->GetTargetName(), "Velbo-1");
    EXPECT_EQ(store.m_bEnableTraceDebug, 0);
    EXPECT_EQ(store.m_bEnableTraceTime, 1);
    EXPECT_EQ(store.m_strFlashDbPath, "/kept.csv");

    store.Save(kNoPorts);
    const std::string text = ReadFile(dir / "korvane.ini");
    EXPECT_EQ(ValueOf(text, "version"), kOstrelVersion);
    EXPECT_EQ(ValueOf(text, "number_of_target"), "16");
    EXPECT_EQ(ValueOf(text, "current_target"), "13");
    EXPECT_EQ(ValueOf(text, "enable_trace_time"), "1");
    EXPECT_EQ(ValueOf(text, "flash_database"), "/kept.csv");
    // Section numbers follow the index, so sixteen targets end at [target#15].
    EXPECT_NE(text.find("[target#15]"), std::string::npos);
    EXPECT_EQ(text.find("[target#16]"), std::string::npos);
}

// Pins that a value is compared by what it means before it is written, so a user's own spelling of
// a number survives a save.
TEST(SettingsStore, SavingWhatWasReadChangesNoByte) {
    TempDir dir;
    std::string text = CurrentFile(dir);
    const std::size_t at = text.find("current_target=13");
    ASSERT_NE(at, std::string::npos);
    // The 17 characters of "current_target=13" become 18. Read as a number this is still 13, so
    // Save sees no change and must not rewrite it as "13".
    text.replace(at, 17, "current_target=013"); // read as 13: the same number, kept as written
    WriteFile(dir / "korvane.ini", text);

    CSettingsStore store(dir / "korvane.ini");
    ASSERT_EQ(store.Read(), CSettingsStore::ReadResult::Ok);
    EXPECT_EQ(store.m_nCurrentTarget, 13);
    store.Save(kNoPorts);
    EXPECT_EQ(ReadFile(dir / "korvane.ini"), text);
    // A second save from the same store must find nothing to write either.
    store.Save(kNoPorts);
    EXPECT_EQ(ReadFile(dir / "korvane.ini"), text);

    // A change writes that key only.
    store.m_nCurrentTarget = 2;
    store.Save(kNoPorts);
    std::string expected = text;
    // The expected text is the edited file with those 18 characters swapped for the new setting.
    // Comparing the whole text proves that no other key moved or changed.
    expected.replace(expected.find("current_target=013"), 18, "current_target=2");
    EXPECT_EQ(ReadFile(dir / "korvane.ini"), expected);
}

TEST(SettingsStore, AFileOfAnotherVersionIsReplacedKeyByKey) {
    TempDir dir;
    WriteFile(dir / "korvane.ini",
              "[ostrel_config]\r\nversion=7.5.2\r\nnumber_of_target=17\r\nmy_setting=mine\r\n"
              "[target#03]\r\ntarget_name=Old name\r\nmy_key=kept\r\n"
              "[target#16]\r\ntarget_name=Extra\r\n");
    CSettingsStore store(dir / "korvane.ini");
    // A refused file leaves the store unloaded. SetDefault then fills it, and that is what allows
    // the Save below to write over the old version.
    ASSERT_EQ(store.Read(), CSettingsStore::ReadResult::WrongVersion);
    store.SetDefault();
    store.Save(kNoPorts);

    CSettingsStore again(dir / "korvane.ini");
    ASSERT_EQ(again.Read(), CSettingsStore::ReadResult::Ok);
    ASSERT_EQ(again.m_targets.size(), 16u);
    // Index 3 holds id 4, hence the lookup by 4. The old name in [target#03] has been overwritten
    // by the built-in one.
    EXPECT_EQ(again.m_targets[3]->GetTargetName(), FindBuiltinTarget(4)->target_name);
    const std::string text = ReadFile(dir / "korvane.ini");
    EXPECT_EQ(ValueOf(text, "my_setting"), "mine");
    EXPECT_EQ(ValueOf(text, "my_key"), "kept");
    // The count falls from 17 to 16, so this section no longer belongs to the list, yet its text
    // stays as it was. Save does not delete sections or keys it does not write.
    EXPECT_NE(text.find("[target#16]\r\ntarget_name=Extra\r\n"), std::string::npos);
    EXPECT_EQ(ValueOf(text, "number_of_target"), "16");
}

// The uart keys are written from the array given to Save.
TEST(SettingsStore, ComPortKeysComeFromTheListsAnEmptyOneWritesAnEmptyValue) {
    TempDir dir;
    std::string text = CurrentFile(dir);
    WriteFile(dir / "korvane.ini", text);
    CSettingsStore store(dir / "korvane.ini");
    store.SetDefault();
    store.Save({"COM3", "COM4", "", ""});
    text = ReadFile(dir / "korvane.ini");
    EXPECT_EQ(ValueOf(text, "uart_1"), "COM3");
    EXPECT_EQ(ValueOf(text, "uart_2"), "COM4");
    EXPECT_FALSE(IniValue(text, "uart_3")); // empty over nothing: nothing to write

    // uart_1 now holds COM3, so an empty string is a change and is written as an empty value. The
    // same empty string for the absent uart_3 is no change.
    store.Save({"", "COM4", "", ""});
    text = ReadFile(dir / "korvane.ini");
    EXPECT_EQ(ValueOf(text, "uart_1"), "");
    EXPECT_EQ(ValueOf(text, "uart_2"), "COM4");
}

// The length of the list comes from number_of_target, not from the sections present: a count of 3
// with one section gives three records, the last two with an empty name and id 0.
TEST(SettingsStore, MoreTargetsThanSectionsReadAsEmptyRecords) {
    TempDir dir;
    WriteFile(dir / "korvane.ini",
              "[ostrel_config]\r\nversion=7.5.3 Tolvo v0.4 Lite\r\nnumber_of_target=3\r\n"
              "[target#00]\r\ntarget_name=First\r\ntarget_id=5\r\n");
    CSettingsStore store(dir / "korvane.ini");
    ASSERT_EQ(store.Read(), CSettingsStore::ReadResult::Ok);
    ASSERT_EQ(store.m_targets.size(), 3u);
    EXPECT_EQ(store.m_targets[0]->GetTargetName(), "First");
    EXPECT_EQ(store.m_targets[0]->GetTargetId(), 5);
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(store.m_targets[i]->GetTargetName(), "");
        EXPECT_EQ(store.m_targets[i]->GetTargetId(), 0);
    }
}

TEST(SettingsStore, ACountAboveTheBoundIsRefusedAndNothingIsSaved) {
    TempDir dir;
    const std::string text = "[ostrel_config]\r\nversion=7.5.3 Tolvo v0.4 Lite\r\nnumber_of_target=300\r\n";
    WriteFile(dir / "korvane.ini", text);
    CSettingsStore store(dir / "korvane.ini");
    EXPECT_EQ(store.Read(), CSettingsStore::ReadResult::TooManyTargets);
    // The refused count stays readable in m_nTargets while the list is empty, so after
    // TooManyTargets it must not be used as a bound for indexing m_targets.
    EXPECT_EQ(store.m_nTargets, 300);
    EXPECT_TRUE(store.m_targets.empty());
    EXPECT_FALSE(store.Loaded());
    // A non-empty port is passed so that any write would alter the file. The store is not loaded,
    // so nothing is written.
    store.Save({"COM1", "", "", ""});
    EXPECT_EQ(ReadFile(dir / "korvane.ini"), text);

    // The bound itself is allowed: 256 is read in full, with an empty record for each missing
    // section.
    WriteFile(dir / "korvane.ini",
              "[ostrel_config]\r\nversion=7.5.3 Tolvo v0.4 Lite\r\nnumber_of_target=256\r\n");
    CSettingsStore largest(dir / "korvane.ini");
    EXPECT_EQ(largest.Read(), CSettingsStore::ReadResult::Ok);
    EXPECT_EQ(largest.m_targets.size(), 256u);
}

TEST(SettingsStore, NothingReadNothingSaved) {
    TempDir dir;
    const std::string text = "[ostrel_config]\r\nversion=other\r\n";
    WriteFile(dir / "korvane.ini", text);
    CSettingsStore store(dir / "korvane.ini");
    store.Save(kNoPorts); // before any read: the members hold nothing of the file
    EXPECT_EQ(ReadFile(dir / "korvane.ini"), text);
}

// Two files start with the same bytes. One gets a single Save, the other the separate writes in
// the same order, and the results must match byte for byte, including the place of added keys.
TEST(SettingsStore, TheOneReplacementSaveWritesTheBytesOfTheKeyByKeyWrites) {
    const std::string start = "[ostrel_config]\r\nversion=7.5.2\r\nmy_setting=mine\r\nuart_2=COM9\r\n"
                              "[target#03]\r\ntarget_name=Old name\r\nmy_key=kept\r\n";
    TempDir dir;
    WriteFile(dir / "korvane.ini", start);
    WriteFile(dir / "bykey.ini", start);
    CSettingsStore store(dir / "korvane.ini");
    ASSERT_EQ(store.Read(), CSettingsStore::ReadResult::WrongVersion);
    store.SetDefault();
    store.m_strFlashDbPath = "C:\\db\\kvrdb.csv";
    store.m_targets[5]->SetUploadFile("up.bin");
    // With uart_2=COM9 in the start text these cover each port case: uart_1 and uart_3 are added,
    // uart_2 is emptied, and uart_4 is absent and stays so.
    const std::array<std::string, 4> ports{"COM3", "", "COM4", ""};
    ASSERT_TRUE(store.Save(ports));

    const CIniFile ini((dir / "bykey.ini").string());
    // This list mirrors what Save writes. A key added to Save, or a changed order there, needs the
    // same change here.
    ini.WriteStringIfChanged("ostrel_config", "version", kOstrelVersion);
    ini.WriteStringIfChanged("ostrel_config", "flash_database", store.m_strFlashDbPath);
    ini.WriteStringIfChanged("ostrel_config", "current_appli_path", store.m_strCurrentAppliPath);
    ini.WriteIntIfChanged("ostrel_config", "number_of_target", store.m_nTargets, 10);
    ini.WriteIntIfChanged("ostrel_config", "current_target", store.m_nCurrentTarget, 10);
    ini.WriteBoolIfChanged("ostrel_config", "enable_trace_debug", store.m_bEnableTraceDebug);
    ini.WriteBoolIfChanged("ostrel_config", "enable_trace_time", store.m_bEnableTraceTime);
    for (int i = 0; i < 4; ++i) {
        ini.WriteStringIfChanged("ostrel_config", "uart_" + std::to_string(i + 1),
                                 ports[static_cast<std::size_t>(i)]);
    }
    for (std::size_t i = 0; i < store.m_targets.size(); ++i) {
        store.m_targets[i]->WriteConfig(CSettingsStore::TargetSection(static_cast<int>(i)), ini);
    }
    EXPECT_EQ(ReadFile(dir / "korvane.ini"), ReadFile(dir / "bykey.ini"));
}

TEST(SettingsStore, ASaveThatCannotBeWrittenSaysWhyAndLeavesTheFile) {
    TempDir dir;
    // A directory at the file's name makes the write fail whatever rights the test runs with,
    // which permission bits would not do for root.
    std::filesystem::create_directory(dir / "korvane.ini");
    CSettingsStore store(dir / "korvane.ini");
    store.SetDefault();
    std::string error;
    EXPECT_FALSE(store.Save(kNoPorts, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "korvane.ini"));
}

TEST(SettingsStore, ASaveRemovesWhatKilledSavesLeftAndLeavesARunningOnesTemporary) {
    TempDir dir;
    const std::filesystem::path ini = dir / "korvane.ini";
    // Must run before the temporaries are placed: it saves to the same path, and that save could
    // already clear the killed one.
    CurrentFile(dir);
    testsupport::PlaceKilledSaveTemporary(ini);
    // A named object, so that it lives until the end of the test and its temporary still belongs
    // to a running save when Save cleans up.
    const testsupport::LiveSaveTemporary running(ini);
    CSettingsStore store(ini);
    ASSERT_EQ(store.Read(), CSettingsStore::ReadResult::Ok);
    store.m_nCurrentTarget = 2;
    ASSERT_TRUE(store.Save(kNoPorts));
    EXPECT_EQ(ValueOf(ReadFile(ini), "current_target"), "2");
    // Comparing the whole set shows both halves at once: the killed save's temporary is gone, the
    // running one's is kept, and this save left none of its own.
    EXPECT_EQ(testsupport::TemporariesOf(ini), std::set<std::string>{running.Path().filename().string()});
}
