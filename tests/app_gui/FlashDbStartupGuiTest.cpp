// The flash database at start-up and shutdown through the real libkvrdb.so, in a process with a window
// system so that the library shows its own message boxes (a watcher answers them): the default file
// (good, corrupt, absent) against the flash_database setting (empty, good, bad) and the operator's
// answer.

#include "AppCoreRig.h"
#include "BoxWatcher.h"
#include "IniText.h"
#include "QtTestSupport.h"

#include <QApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testsupport::FakeMainView;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// Created by the suite's set-up and destroyed by its tear-down, so one application serves all the
// cases and is gone before static destruction begins.
std::unique_ptr<QApplication> g_app;

enum class DefaultFile { Good, Corrupt, Absent };
enum class Setting { Empty, Good, Bad };

struct StartupCase {
    DefaultFile file;
    Setting setting;
    bool ok;
};

// The enum values index the two arrays, so the arrays must keep the order of the declarations:
// Absent (2), Good (1) and ok false give "DefaultAbsentSettingGoodCancel". The text becomes the
// name of a gtest case, which must be unique and free of spaces and punctuation.
std::string Name(const StartupCase& c) {
    const char* files[] = {"DefaultGood", "DefaultCorrupt", "DefaultAbsent"};
    const char* settings[] = {"SettingEmpty", "SettingGood", "SettingBad"};
    return std::string(files[static_cast<int>(c.file)]) + settings[static_cast<int>(c.setting)] +
           (c.ok ? "Ok" : "Cancel");
}

class FlashDbStartupGui : public ::testing::TestWithParam<StartupCase> {
protected:
    static void SetUpTestSuite() { g_app = testsupport::MakeTestApplication("test_app_gui_flashdb"); }
    static void TearDownTestSuite() { g_app.reset(); }
};

} // namespace

TEST_P(FlashDbStartupGui, LoadsOrAsksAndRecordsThePathAtShutdown) {
    const StartupCase& c = GetParam();
    AppCoreRig rig;
    testsupport::BoxWatcher watcher;
    const std::filesystem::path defaultCsv = rig.dir / "kvrdb.csv";
    // Another folder and another name than the default file, so that the path saved at shutdown
    // tells which of the two was loaded.
    const std::filesystem::path goodCsv = rig.dir / "elsewhere" / "db.csv";
    const std::filesystem::path badCsv = rig.dir / "missing.csv";
    std::filesystem::create_directory(rig.dir / "elsewhere");
    WriteGoodCsv(goodCsv);
    if (c.file == DefaultFile::Good) {
        WriteGoodCsv(defaultCsv);
    } else if (c.file == DefaultFile::Corrupt) {
        WriteFile(defaultCsv, "not a flash database\n");
    }
    const std::string setting = c.setting == Setting::Empty  ? ""
                                : c.setting == Setting::Good ? goodCsv.string()
                                                             : badCsv.string();
    {
        // One target is enough here, and writes quickly.
        CSettingsStore store(rig.Ini());
        store.SetDefault();
        // The list, its count and the current index change together: the index that SetDefault
        // chooses would lie past the end of a list of one.
        store.m_targets.resize(1);
        store.m_nTargets = 1;
        store.m_nCurrentTarget = 0;
        store.m_strFlashDbPath = setting;
        store.Save({});
    }
    // Taken before the start, to tell a file left alone from one written anew. An absent file
    // reads as empty text.
    const std::string defaultBefore = std::filesystem::exists(defaultCsv) ? ReadFile(defaultCsv) : "";
    rig.dialogs.AnswerOkCancel(c.ok);

    // What should happen: the default file when it can be opened (even if it does not load), else the
    // setting; the question when nothing loaded.
    const bool fromDefault = c.file == DefaultFile::Good;
    // A corrupt default file is left out even with a good setting: it could be opened, so the
    // setting is not tried and the question follows.
    const bool fromSetting = c.file == DefaultFile::Absent && c.setting == Setting::Good;
    const bool loadedFromFile = fromDefault || fromSetting;
    // An absent file with an empty setting gives the library no path to fail on, so no box of its
    // own is expected there.
    const bool libraryComplains =
        c.file == DefaultFile::Corrupt || (c.file == DefaultFile::Absent && c.setting == Setting::Bad);
    const bool asked = !loadedFromFile;
    const bool started = loadedFromFile || c.ok;

    CKorvaneAppCore& core = rig.Make();
    EXPECT_EQ(core.OnInitDialog(), started);
    std::vector<FakeMainView::Line> lines;
    if (loadedFromFile) {
        lines.push_back({"Flash Database loaded", 1});
    } else if (c.file == DefaultFile::Absent && c.setting == Setting::Empty) {
        lines.push_back({"Flash database path not defined, default database will be created", 4});
    }
    if (asked && !c.ok) {
        lines.push_back({"Flash database not initialized !", 2});
    }
    EXPECT_EQ(rig.view.PageLines(0), lines);
    EXPECT_EQ(rig.dialogs.History().size(), asked ? 1u : 0u);
    EXPECT_EQ(watcher.Texts().empty(), !libraryComplains) << ::testing::PrintToString(watcher.Texts());
    EXPECT_EQ(core.FlashDbLoaded(), started);

    if (asked && c.ok) {
        // The built-in table, saved as the default file.
        ASSERT_TRUE(std::filesystem::exists(defaultCsv));
        // The good file holds the same table as the built-in one, so its text serves as the
        // expected content of the saved default.
        EXPECT_EQ(ReadFile(defaultCsv), ReadFile(goodCsv));
    } else {
        EXPECT_EQ(std::filesystem::exists(defaultCsv) ? ReadFile(defaultCsv) : "", defaultBefore);
    }

    core.Quit();
    const std::string saved = ValueOf(ReadFile(rig.Ini()), "flash_database");
    // Tested before `started`, which is true here as well: this is the one way to start that keeps
    // a path other than the default file's.
    if (fromSetting) {
        EXPECT_EQ(saved, goodCsv.string());
    } else if (started) {
        EXPECT_EQ(saved, defaultCsv.string());
    } else {
        EXPECT_EQ(saved, setting) << "a database that was not loaded leaves the setting as it was";
    }
    // Quit has already released the database, so this must hold before Teardown runs.
    EXPECT_FALSE(core.FlashDb().HasDatabase());
    core.Teardown();
}

// Three files, three settings and two answers give 18 cases. Where a file loads, both answers must
// end alike, because the question is not asked.
std::vector<StartupCase> AllCases() {
    std::vector<StartupCase> cases;
    for (DefaultFile file : {DefaultFile::Good, DefaultFile::Corrupt, DefaultFile::Absent}) {
        for (Setting setting : {Setting::Empty, Setting::Good, Setting::Bad}) {
            for (bool ok : {true, false}) {
                cases.push_back({file, setting, ok});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashDbStartupGui, ::testing::ValuesIn(AllCases()),
                         [](const auto& c) { return Name(c.param); });
