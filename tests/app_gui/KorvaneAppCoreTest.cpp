// The main window's start-up and shutdown without widgets: what the operator sees at each step, what a
// start-up that stops early leaves usable, and what closing writes.

#include "AppCoreRig.h"
#include "BadFiles.h"
#include "IniText.h"

#include "core/AppVersion.h"
#include "devices/SerialPanelModel.h"
#include "platform/profile/Profile.h"
#include "platform/serial/SerialPortMap.h"
#include "run/SlotDisplay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <thread>

using platform::ui::CScriptedDialogs;
using platform::ui::MessageIcon;
using ::testing::ElementsAre;
using testsupport::FakeMainView;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

constexpr char kQuestion[] =
    "Flash Database CSV file not found or not compatible\n OK to reinitialize database and create default "
    "kvrdb.csv file ?";
constexpr char kQuitWarning[] = "Warning: Make sure all boards are disconnected before continue";

using Line = FakeMainView::Line;

// The window's controls that a window that cannot run keeps disabled.
bool LockedAsForAFailedLog(const FakeMainView& view) {
    // One enabled control is enough for false, so a window that is locked in part does not pass as
    // locked.
    for (int id : kLockedControls) {
        if (view.IsEnabled(id)) {
            return false;
        }
    }
    return !view.IsEnabled(mainctl::Start) && !view.IsEnabled(mainctl::FlashDbViewer) &&
           !view.IsEnabled(mainctl::UsbViewer) && !view.IsEnabled(mainctl::DeviceCount);
}

// A korvane.ini of this version with the built-in targets and a flash_database setting.
std::string CurrentIni(const std::filesystem::path& file, int targets = 16, const std::string& flashDb = "") {
    // Goes through the settings store itself, so the file has the current version and format
    // whatever they are. The text is returned for callers that want to compare it later.
    CSettingsStore store(file);
    store.SetDefault();
    store.m_strFlashDbPath = flashDb;
    store.m_nTargets = targets;
    // The count written is the caller's, while the list is cut to it at most: 0 empties the list,
    // and a count above 16 leaves the 16 built-in targets without adding entries that describe no
    // target.
    store.m_targets.resize(static_cast<std::size_t>(std::min(targets, 16)));
    store.Save({});
    return ReadFile(file);
}

} // namespace

TEST(KorvaneAppCore, FirstStartCreatesTheSettingsAndOnOkTheDatabase) {
    AppCoreRig rig;
    // The answer has to be in place before OnInitDialog, which asks the question while it runs and
    // does not return until it has one.
    rig.dialogs.AnswerOkCancel(true);
    CKorvaneAppCore& core = rig.Make();
    ASSERT_TRUE(core.OnInitDialog());

    EXPECT_EQ(core.UartVersion(), "UART_KVR_1.0.0");
    EXPECT_EQ(core.UsbVersion(), "USB_QVRM_2.5.2");
    EXPECT_EQ(core.FlashDbVersion(), "1.0.2");
    EXPECT_EQ(rig.view.Title(), "Ostrel 7.5.3 Tolvo v0.4 Lite - Dll USB_QVRM_2.5.2");
    // The page is compared whole and in order, so an extra line or a repeated one fails as a
    // missing one does.
    EXPECT_EQ(rig.view.PageLines(0),
              std::vector<Line>({{"Ini file not found default will be used", 4},
                                 {"Flash database path not defined, default database will be created", 4}}));
    ASSERT_EQ(rig.dialogs.History().size(), 1u);
    EXPECT_EQ(rig.dialogs.History()[0], (CScriptedDialogs::Shown{CScriptedDialogs::Kind::Question, kAppName,
                                                                 kQuestion, MessageIcon::Error}));
    EXPECT_TRUE(std::filesystem::exists(rig.dir / "kvrdb.csv"));
    EXPECT_EQ(ReadFile(rig.Ini()), ""); // created empty, written at shutdown
    EXPECT_TRUE(core.InitDone());
    EXPECT_TRUE(core.Os64());
    EXPECT_TRUE(core.FlashDbLoaded());
    EXPECT_FALSE(core.Locked());
    EXPECT_EQ(core.GetCurrentTarget()->GetTargetName(), "Velbo-1");

    // The window: tab 0 with its page, START focused and usable, one device.
    EXPECT_TRUE(rig.view.IsVisible(mainctl::TraceTabs));
    EXPECT_EQ(rig.view.TabTexts(), std::vector<std::string>({"    Device 1    "}));
    EXPECT_EQ(rig.view.PageInitCount(0), 1);
    EXPECT_EQ(rig.view.FocusedControl(), mainctl::Start);
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::Start));
    EXPECT_EQ(rig.view.Text(mainctl::DeviceCount), "1");

    const std::string log = ReadFile(core.Log().Path());
    EXPECT_THAT(log, ::testing::StartsWith("STARTING TO TRACE \n"));
    // Both the call and its end are looked for: the second shows that start-up ran through to its
    // last step with the log still open.
    EXPECT_THAT(log, ::testing::HasSubstr(",-1,MMI,CALL,2,CKorvaneAppDlg::Init()\n"));
    EXPECT_THAT(log, ::testing::HasSubstr(",-1,MMI,END CALL,2,CKorvaneAppDlg::Init()\n"));

    // Drops the start-up question, so that the messages checked next come from Quit alone.
    rig.dialogs.Clear();
    const std::size_t shownBefore = rig.wait.History().size(); // the panel's table update at start-up
    core.Quit();
    EXPECT_EQ(rig.dialogs.Messages(), std::vector<std::string>({kQuitWarning}));
    // The wait box's history cannot be assumed empty here, so the part before `shownBefore` is cut
    // off and the rest must be exactly what Quit shows.
    EXPECT_EQ(std::vector<std::string>(rig.wait.History().begin() + static_cast<std::ptrdiff_t>(shownBefore),
                                       rig.wait.History().end()),
              std::vector<std::string>(
                  {"show Wait...", "Save configuration .ini file...", "Clean memory...", "close"}));
    const std::string ini = ReadFile(rig.Ini());
    EXPECT_EQ(ValueOf(ini, "version"), kOstrelVersion);
    EXPECT_EQ(ValueOf(ini, "number_of_target"), "16");
    // An index counted from 0 into the 16 targets, and the one the defaults choose, as the
    // operator changed nothing in this run.
    EXPECT_EQ(ValueOf(ini, "current_target"), "13");
    EXPECT_EQ(ValueOf(ini, "flash_database"), (rig.dir / "kvrdb.csv").string());
    EXPECT_NE(ini.find("[target#15]"), std::string::npos);
    // Either state will do: a library no longer bound, or one still bound without a database.
    // IsBound comes first, so HasDatabase is not asked of an unbound library.
    EXPECT_FALSE(rig.core->FlashDb().IsBound() && rig.core->FlashDb().HasDatabase());
    // The log must outlive the saving of the settings, or the end of that step could not be
    // recorded.
    EXPECT_THAT(ReadFile(core.Log().Path()),
                ::testing::HasSubstr(",-1,MMI,END CALL,2,CKorvaneAppDlg::SaveFileConfig()\n"));
}

TEST(KorvaneAppCore, TheNextStartLoadsTheDatabaseItSaved) {
    AppCoreRig rig;
    rig.dialogs.AnswerOkCancel(true);
    rig.Make().OnInitDialog();
    rig.core->Quit();
    // The first window goes while the rig keeps its folder, and with it korvane.ini and kvrdb.csv.
    // The view and the dialogs are replaced after the window that uses them is gone, and what they
    // record from here on belongs to the second start.
    rig.core.reset();
    rig.view = FakeMainView();
    rig.dialogs = CScriptedDialogs();

    ASSERT_TRUE(rig.Make().OnInitDialog());
    EXPECT_EQ(rig.view.PageLines(0), std::vector<Line>({{"Flash Database loaded", 1}}));
    // No answer is scripted for this start: with the saved path and file in place the question
    // must not come up at all.
    EXPECT_TRUE(rig.dialogs.History().empty());
}

// One cause of an early stop and what the operator sees of it. `arrange` and `library` bring the
// cause about, `page0` and `boxes` are compared whole, so leaving them empty demands that nothing
// is shown.
struct EarlyStop {
    const char* name;
    std::function<void(AppCoreRig&)> arrange;         // before the window is made
    std::function<void(CKorvaneAppCore&)> beforeInit; // after
    std::string library = CFlashDbBinding::kLibraryName;
    std::vector<Line> page0;
    std::vector<std::string> boxes; // messages shown during start-up
};

class KorvaneAppEarlyStop : public ::testing::TestWithParam<EarlyStop> {};

TEST_P(KorvaneAppEarlyStop, ShowsWhyLocksTheWindowAndQuitRuinsNothing) {
    const EarlyStop& c = GetParam();
    AppCoreRig rig;
    c.arrange(rig);
    // Looked at after `arrange`, so the files a case puts there count as the state before the
    // start, and before the core exists, so nothing it creates is taken for the operator's.
    const bool hadIni = std::filesystem::exists(rig.Ini());
    const std::string before = hadIni ? ReadFile(rig.Ini()) : std::string();
    const bool hadDb = std::filesystem::exists(rig.dir / "kvrdb.csv");
    CKorvaneAppCore& core = rig.Make(c.library);
    // A case may give nullptr here, which makes an empty std::function; calling one throws.
    if (c.beforeInit) {
        c.beforeInit(core);
    }
    EXPECT_FALSE(core.OnInitDialog());
    EXPECT_EQ(rig.view.PageLines(0), c.page0);
    EXPECT_EQ(rig.dialogs.Messages(), c.boxes);
    // The core's own flag and the controls of the window are checked apart, since one could change
    // without the other.
    EXPECT_TRUE(core.Locked());
    EXPECT_TRUE(LockedAsForAFailedLog(rig.view));

    // Pressing what stays enabled shows only messages; closing works.
    rig.dialogs.Clear();
    core.Quit();
    EXPECT_EQ(rig.dialogs.Messages(), std::vector<std::string>({kQuitWarning}));
    // korvane.ini is as it was before the start.
    EXPECT_EQ(std::filesystem::exists(rig.Ini()), hadIni);
    if (hadIni) {
        EXPECT_EQ(ReadFile(rig.Ini()), before);
    }
    // A start that stops must neither create the default database nor remove one, and the same
    // holds for the Quit that follows it.
    EXPECT_EQ(std::filesystem::exists(rig.dir / "kvrdb.csv"), hadDb);
    core.Teardown();
}

// Each case but TooManyTargets writes its settings with CurrentIni, so a single thing is wrong at
// a time. MissingExport and NoTargets expect an empty page 0: those stops are not explained there,
// and a new line on it would fail them.
INSTANTIATE_TEST_SUITE_P(
    Stops, KorvaneAppEarlyStop,
    ::testing::Values(EarlyStop{"MissingExport",
                                [](AppCoreRig& rig) { CurrentIni(rig.Ini()); },
                                nullptr,
                                "libkvrdb_noviewer.so",
                                {},
                                {}},
                      EarlyStop{"NoTempFolder",
                                [](AppCoreRig& rig) {
                                    CurrentIni(rig.Ini());
                                    // A regular file under the folder's name makes the creation
                                    // fail for every user, where taken-away write permission would
                                    // not stop root.
                                    WriteFile(rig.dir / "temp", "a file where the folder goes");
                                },
                                nullptr,
                                CFlashDbBinding::kLibraryName,
                                {{"Error while creating .\\temp\\ directory", 2}},
                                {}},
                      EarlyStop{"NoTargets",
                                [](AppCoreRig& rig) { CurrentIni(rig.Ini(), 0); },
                                nullptr,
                                CFlashDbBinding::kLibraryName,
                                {},
                                {}},
                      EarlyStop{"TooManyTargets",
                                [](AppCoreRig& rig) {
                                    // The version has to be the current one, because a file of
                                    // another version gives way to the defaults and its count
                                    // would not matter. The count of 300 is over the limit of 256,
                                    // and the file needs no target sections for the refusal.
                                    WriteFile(rig.Ini(),
                                              "[ostrel_config]\r\nversion=7.5.3 Tolvo v0.4 Lite\r\n"
                                              "number_of_target=300\r\ncurrent_target=2\r\n");
                                },
                                nullptr,
                                CFlashDbBinding::kLibraryName,
                                {{"Wrong number_of_target 300 in ini file (at most 256)", 2}},
                                {}},
                      EarlyStop{"DatabaseRefused",
                                [](AppCoreRig& rig) {
                                    CurrentIni(rig.Ini());
                                    // With neither a default file nor a path in the settings the
                                    // question is the last resort, and Cancel leaves no database
                                    // to go on with.
                                    rig.dialogs.AnswerOkCancel(false);
                                },
                                nullptr,
                                CFlashDbBinding::kLibraryName,
                                {{"Flash database path not defined, default database will be created", 4},
                                 {"Flash database not initialized !", 2}},
                                {}}),
    [](const auto& c) { return std::string(c.param.name); });

// A start that stops after the settings were read keeps the serial ports they name: Quit writes back
// what it read, as after a normal start.
TEST(KorvaneAppCore, StoredSerialPortsSurviveAStartThatStopsEarly) {
    struct Case {
        const char* what;
        bool databaseOk;
        bool logFails;
        bool locked;
    };
    // The two failures differ in how far they get: Cancel leaves no database, while a missing main
    // log locks the window with the database loaded. The ports must outlast both.
    const Case cases[] = {
        {"normal start", true, false, false},
        {"database question answered Cancel", false, false, true},
        {"main log not created", true, true, true},
    };
    // Registers the two ports for as long as the object lives. The map is shared by the whole
    // process, so the destructor takes them out again on every way out of the test, and later
    // tests do not find them. Declared outside the loop, it outlives each rig.
    struct Ports {
        Ports() {
            platform::serial::AddSerialPort(3, "/dev/ttyTEST3");
            platform::serial::AddSerialPort(5, "/dev/ttyTEST5");
        }
        ~Ports() {
            platform::serial::RemoveSerialPort(3);
            platform::serial::RemoveSerialPort(5);
        }
    } ports;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppCoreRig rig;
        CSettingsStore stored(rig.Ini());
        stored.SetDefault();
        // The entries go by position: the first is written as uart_1, the second as uart_2. An
        // empty string stands for a slot without a port.
        stored.Save({"COM3", "COM5", "", ""});
        rig.dialogs.AnswerOkCancel(c.databaseOk);
        CKorvaneAppCore& core = rig.Make();
        if (c.logFails) {
            // The file is created during OnInitDialog, so replacing the function between Make and
            // OnInitDialog is in time. It fails the way open() does, with -1 and the reason in
            // errno.
            core.Log().SetCreateFile([](const std::filesystem::path&) {
                errno = EACCES;
                return -1;
            });
        }
        EXPECT_EQ(core.OnInitDialog(), !c.locked);
        EXPECT_EQ(core.Locked(), c.locked);
        core.Quit();
        const std::string ini = ReadFile(rig.Ini());
        EXPECT_EQ(ValueOf(ini, "uart_1"), "COM3");
        EXPECT_EQ(ValueOf(ini, "uart_2"), "COM5");
        // ValueOf reads a missing key as empty too, so this accepts both a blank entry and none;
        // it rules out a port that slipped into a third slot.
        EXPECT_EQ(ValueOf(ini, "uart_3"), "");
    }
}

// Unlike the other stops, this one does not end start-up: OnInitDialog goes on through the
// settings and the database and still returns false at the end.
TEST(KorvaneAppCore, ALogThatCannotBeCreatedLocksTheWindowButStartUpGoesOn) {
    AppCoreRig rig;
    rig.dialogs.AnswerOkCancel(true);
    CKorvaneAppCore& core = rig.Make();
    core.Log().SetCreateFile([](const std::filesystem::path&) {
        errno = EACCES; // a read-only folder, which root would not notice
        return -1;
    });
    EXPECT_FALSE(core.OnInitDialog());
    const std::string path = core.Log().Path().string();
    EXPECT_EQ(
        rig.dialogs.Messages(),
        std::vector<std::string>({"Cannot open LOG file in write access (already opened or read-only)\n " +
                                  path + "\n  -> You need to restart the application"}));
    // The text of the box comes again as three lines, one for each part. After them stand the same
    // two lines as in an ordinary first start, which shows that the later steps were run.
    EXPECT_EQ(rig.view.PageLines(0),
              std::vector<Line>({{"Cannot open LOG file in write access (already opened or read-only)", 2},
                                 {path, 2},
                                 {"-> You need to restart the application", 2},
                                 {"Ini file not found default will be used", 4},
                                 {"Flash database path not defined, default database will be created", 4}}));
    EXPECT_TRUE(LockedAsForAFailedLog(rig.view));
    // A normal start gives START the focus; here it is disabled and must not have it.
    EXPECT_NE(rig.view.FocusedControl(), mainctl::Start);
    // The settings and the database were still read.
    EXPECT_TRUE(core.FlashDbLoaded());
    EXPECT_TRUE(std::filesystem::exists(rig.dir / "kvrdb.csv"));
    // Locked does not mean unsaved: the settings were read and the database was created, so Quit
    // writes the new path. A start that stopped before the settings were read would leave the file
    // alone.
    core.Quit();
    EXPECT_EQ(ValueOf(ReadFile(rig.Ini()), "flash_database"), (rig.dir / "kvrdb.csv").string());
}

// A record of the main log that cannot be written is a warning on page 0, once until one is written
// again; one lost on another thread is told on the window's.
TEST(KorvaneAppCore, AMainLogThatLosesRecordsIsToldOnPageZero) {
    AppCoreRig rig;
    CKorvaneAppCore& core = rig.Started();
    const std::filesystem::path folder = core.Log().Path().parent_path();
    const Line warning{"Main log line not written to " + core.Log().Path().string() +
                           ": No such file or directory. Its lines are lost until it can be written again: "
                           "free room on its disk, or make its folder again.",
                       4};
    // Start-up has put lines on the page already. Their number marks where the new ones begin.
    const std::size_t before = rig.view.PageLines(0).size();
    // Reads the page anew at each call and returns what was added since `before`.
    const auto told = [&] {
        const std::vector<Line> lines = rig.view.PageLines(0);
        return std::vector<Line>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    };
    ::testing::internal::CaptureStdout();
    // With its folder gone the log cannot be opened or created again, and the warning quotes the
    // system's text for that error.
    std::filesystem::remove_all(folder);
    core.Log().Trace("CALL", "CKorvaneAppDlg::OnButtonStart()\n");
    core.Log().WorkerInfo(0, "Process done");
    // Two records were lost, one by Trace and one by WorkerInfo, and one warning stands for both:
    // the state is shared by the kinds of record.
    EXPECT_EQ(told(), std::vector<Line>{warning});

    std::filesystem::create_directory(folder);
    // One record that gets through ends the run of losses, so the next loss is told again. Without
    // it the warning expected below would be held back as a repeat.
    core.Log().WorkerInfo(0, "Process done");
    std::filesystem::remove_all(folder);
    // The join makes sure that the record is lost before the page is looked at, so an unchanged
    // page means a queued warning and not a late one.
    std::thread([&] { core.Log().WorkerInfo(1, "Process done"); }).join();
    EXPECT_EQ(told().size(), 1u) << "the page is touched on the window's thread only";
    rig.gui.ProcessPending();
    // The second warning equals the first word for word, whichever thread lost the record.
    EXPECT_EQ(told(), (std::vector<Line>{warning, warning}));
    ::testing::internal::GetCapturedStdout();
}

TEST(KorvaneAppCore, AWrongVersionFileIsReplacedByTheDefaults) {
    AppCoreRig rig;
    // The version differs from the current one and there is no target section, so the 16 targets
    // found below can come only from the defaults.
    WriteFile(rig.Ini(), "[ostrel_config]\r\nversion=7.5.2\r\nflash_database=/old/kvrdb.csv\r\n");
    rig.dialogs.AnswerOkCancel(true);
    ASSERT_TRUE(rig.Make().OnInitDialog());
    EXPECT_EQ(rig.view.PageLines(0).front(),
              (Line{"Wrong or not up to date ini file: default will be used", 4}));
    EXPECT_EQ(rig.core->Settings().m_targets.size(), 16u);
}

TEST(KorvaneAppCore, ASettingsFileThatIsNoFileIsNamedAndLeftAsItIs) {
    for (const testsupport::BadFile kind : testsupport::kBadFiles) {
        SCOPED_TRACE(testsupport::Name(kind));
        AppCoreRig rig;
        testsupport::PlaceBadFile(kind, rig.Ini(), platform::profile::kFileLimit);
        struct stat before {};
        // lstat describes a link itself, where stat would follow it. A link that was replaced by a
        // file would otherwise go unnoticed.
        ASSERT_EQ(::lstat(rig.Ini().c_str(), &before), 0);
        rig.dialogs.AnswerOkCancel(true);
        bool started = false;
        // Opening a fifo that nobody writes to can block for good, so the start runs inside a
        // helper that reports whether it ended. What OnInitDialog returned comes out through
        // `started`.
        EXPECT_TRUE(
            testsupport::EndsWithoutWaiting({rig.Ini()}, [&] { started = rig.Make().OnInitDialog(); }));
        EXPECT_TRUE(started) << "the built-in targets serve";
        const std::string refusal = testsupport::RefusalText(kind, rig.Ini(), "16 MiB");
        const std::vector<Line> lines = rig.view.PageLines(0);
        // Stops the test when lines are missing, as the two checks that follow index into the
        // vector.
        ASSERT_GE(lines.size(), 2u);
        // The refusal is an error of level 2 and names the file; the fallback to the defaults
        // follows as a line of level 4.
        EXPECT_EQ(lines[0], (Line{refusal, 2}));
        EXPECT_EQ(lines[1], (Line{"Ini file not read: default will be used", 4}));
        EXPECT_EQ(rig.core->Settings().m_targets.size(), 16u);

        rig.dialogs.Clear();
        EXPECT_TRUE(testsupport::EndsWithoutWaiting({rig.Ini()}, [&] { rig.core->Quit(); }));
        // Quit meets the same obstacle when it saves and must give the same reason, after its
        // usual warning and in a box, since the page is about to go.
        EXPECT_EQ(rig.dialogs.Messages(),
                  std::vector<std::string>({kQuitWarning, "Cannot save the configuration file " +
                                                              rig.Ini().string() + ": " + refusal}));
        // Nothing created in its place, nothing written over it, no temporary left.
        struct stat after {};
        ASSERT_EQ(::lstat(rig.Ini().c_str(), &after), 0);
        // A new file moved over the old one would have another inode, and one written in place
        // would as a rule have another size, so the three values together catch both ways of
        // saving.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        for (const auto& entry : std::filesystem::directory_iterator(rig.dir.path())) {
            // rfind with position 0 matches at the start of the name only, so this finds files
            // whose names begin with the prefix and passes over korvane.ini itself.
            EXPECT_EQ(entry.path().filename().string().rfind(".korvane.ini.", 0), std::string::npos)
                << entry.path();
        }
        rig.core->Teardown();
    }
}

// Something other than a file at kvrdb.csv is a default file that cannot be opened: named as a warning
// and never waited on. The flash_database setting's file serves then, or else the built-in table on the
// question's OK, which the library does not save over it: nothing takes its place, and the setting stays.
TEST(KorvaneAppCore, ADefaultDatabaseThatIsNoFileIsNamedAndLeftAsItIs) {
    using testsupport::BadFile;
    enum class Setting { Good, Empty, Missing };
    struct Case {
        const char* what;
        Setting setting;
        bool ok;
        // Kept apart from `ok`: after OK the built-in table is loaded, but it cannot be saved over
        // the obstacle, and the start counts as failed although a database is there.
        bool started;
        std::vector<Line> then; // on trace page 0 after the warning
    };
    const Line notDefined{"Flash database path not defined, default database will be created", 4};
    const Line notSaved{"Error while saving flash database to file", 2};
    const Line notInitialised{"Flash database not initialized !", 2};
    // A missing setting's file differs from an empty setting by one line: the "path not defined"
    // text belongs to the empty setting, and a path that leads nowhere does not bring it up.
    const Case cases[] = {
        {"the setting's file", Setting::Good, true, true, {{"Flash Database loaded", 1}}},
        {"no setting, OK", Setting::Empty, true, false, {notDefined, notSaved}},
        {"no setting, Cancel", Setting::Empty, false, false, {notDefined, notInitialised}},
        {"a missing setting's file, OK", Setting::Missing, true, false, {notSaved}},
        {"a missing setting's file, Cancel", Setting::Missing, false, false, {notInitialised}},
    };
    for (const BadFile kind : {BadFile::Fifo, BadFile::DevZeroLink, BadFile::Folder}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(testsupport::Name(kind)) + ", " + c.what);
            AppCoreRig rig;
            const std::filesystem::path good = rig.dir / "elsewhere.csv";
            WriteGoodCsv(good);
            const std::string setting = c.setting == Setting::Good      ? good.string()
                                        : c.setting == Setting::Missing ? (rig.dir / "missing.csv").string()
                                                                        : std::string();
            CurrentIni(rig.Ini(), 16, setting);
            const std::filesystem::path csv = rig.dir / "kvrdb.csv";
            testsupport::PlaceBadFile(kind, csv, 0);
            struct stat before {};
            ASSERT_EQ(::lstat(csv.c_str(), &before), 0);
            rig.dialogs.AnswerOkCancel(c.ok);
            // Begins as the opposite of what is expected, so a start that did not get to its end
            // cannot pass the check by chance.
            bool started = !c.started;
            EXPECT_TRUE(testsupport::EndsWithoutWaiting({csv}, [&] { started = rig.Make().OnInitDialog(); }));
            EXPECT_EQ(started, c.started);
            std::vector<Line> lines{{"Flash database file is not a regular file: " + csv.string(), 4}};
            lines.insert(lines.end(), c.then.begin(), c.then.end());
            EXPECT_EQ(rig.view.PageLines(0), lines);
            EXPECT_EQ(rig.dialogs.History().size(), c.setting == Setting::Good ? 0u : 1u) << "the question";
            // `ok` stands for "loaded" in the setting's case too. No question is asked there, and
            // its `ok` is true so that this one check fits all five cases.
            EXPECT_EQ(rig.core->FlashDbLoaded(), c.ok);
            EXPECT_EQ(LockedAsForAFailedLog(rig.view), !c.started);

            EXPECT_TRUE(testsupport::EndsWithoutWaiting({csv}, [&] { rig.core->Quit(); }));
            struct stat after {};
            ASSERT_EQ(::lstat(csv.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            // The setting is left alone for two reasons: a good one is the path that was loaded,
            // and for the others nothing was saved at the default path that could be recorded.
            EXPECT_EQ(ValueOf(ReadFile(rig.Ini()), "flash_database"), setting);
            rig.core->Teardown();
        }
    }
}

TEST(KorvaneAppCore, MissingLinkLibrariesAreNamedAndReadNotLoaded) {
    AppCoreRig rig;
    rig.dialogs.AnswerOkCancel(true);
    CKorvaneAppCore& core =
        rig.Make(CFlashDbBinding::kLibraryName, {"libnothere_uart.so", "libnothere_usb.so"});
    // The link libraries are no condition for starting: both can be missing and OnInitDialog still
    // returns true.
    ASSERT_TRUE(core.OnInitDialog());
    EXPECT_EQ(core.UartVersion(), "not loaded");
    EXPECT_EQ(core.UsbVersion(), "not loaded");
    EXPECT_EQ(rig.view.Title(), "Ostrel 7.5.3 Tolvo v0.4 Lite - Dll not loaded");
    const std::vector<Line> lines = rig.view.PageLines(0);
    ASSERT_GE(lines.size(), 2u);
    // Compared up to the colon; the reason after it is the loader's wording, which differs between
    // systems.
    EXPECT_THAT(lines[0].text, ::testing::StartsWith("Cannot load libnothere_uart.so: "));
    EXPECT_THAT(lines[1].text, ::testing::StartsWith("Cannot load libnothere_usb.so: "));
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_THAT(core.AboutText(), ::testing::HasSubstr("COM UART DLL Version       \tnot loaded"));
}

// Start-up, the link choice and the target's panel each bind the libraries again: page 0 names each
// library that does not load once, whichever link the target takes, and no other.
TEST(KorvaneAppCore, PageZeroNamesEachLinkLibraryThatDoesNotLoadOnce) {
    struct Case {
        LinkLibraryNames names;
        std::vector<std::string> named;
    };
    for (const Case& c :
         {Case{{"libnothere_uart.so", "libkvrusb.so"}, {"libnothere_uart.so"}},
          Case{{"libkvruart.so", "libnothere_usb.so"}, {"libnothere_usb.so"}},
          Case{{"libnothere_uart.so", "libnothere_usb.so"}, {"libnothere_uart.so", "libnothere_usb.so"}}}) {
        for (const bool serialTarget : {false, true}) {
            SCOPED_TRACE(c.names.uart + " " + c.names.usb + (serialTarget ? ", serial target" : ""));
            AppCoreRig rig;
            rig.dialogs.AnswerOkCancel(true);
            if (serialTarget) {
                CSettingsStore store(rig.Ini());
                store.SetDefault();
                // The current target is changed because it is the one whose link start-up takes.
                // The check of the Rs232c button below confirms that the setting arrived.
                store.m_targets[static_cast<std::size_t>(store.m_nCurrentTarget)]->SetTargetUsbIsInUse(0);
                store.Save({});
            }
            CKorvaneAppCore& core = rig.Make(CFlashDbBinding::kLibraryName, c.names);
            ASSERT_TRUE(core.OnInitDialog());
            EXPECT_EQ(rig.view.IsChecked(mainctl::Rs232c), serialTarget);
            // The operator's choices both ways, and the target's panel again.
            core.SerialPanel().OnRadioRs232c();
            core.SerialPanel().OnRadioUsb();
            core.Panel().RefreshPanel();
            std::vector<std::string> named;
            for (const Line& line : rig.view.PageLines(0)) {
                if (line.text.starts_with("Cannot load ")) {
                    // "Cannot load " has 12 characters, so the name runs from there to the first
                    // colon. For libnothere_usb.so the colon is at 29, and 29 - 12 gives its 17
                    // characters.
                    named.push_back(line.text.substr(12, line.text.find(':') - 12));
                    EXPECT_EQ(line.level, 2);
                }
            }
            // Compared as a list and not as a set: a library named again by one of the later
            // bindings would make it longer, and the serial library has to come before the USB
            // one.
            EXPECT_EQ(named, c.named);
        }
    }
}

TEST(KorvaneAppCore, LinkLibraryWithoutAFunctionIsRefused) {
    // The flash database library has none of the link functions.
    AppCoreRig rig;
    rig.dialogs.AnswerOkCancel(true);
    CKorvaneAppCore& core = rig.Make(CFlashDbBinding::kLibraryName, {"libkvrdb.so", "libkvrusb.so"});
    // A library that can be loaded but lacks the exports is treated like one that is not there:
    // start-up goes on without it.
    ASSERT_TRUE(core.OnInitDialog());
    EXPECT_EQ(core.UartVersion(), "not loaded");
    EXPECT_THAT(rig.view.PageLines(0)[0].text,
                ::testing::StartsWith("Cannot load libkvrdb.so: missing KORVANE_ComSendCmd, "));
    // Each library is judged for itself, so the refused serial one does not take the USB one with
    // it.
    EXPECT_EQ(core.UsbVersion(), "USB_QVRM_2.5.2");
}

// Page 0 names every export a binding of that kind requires, in the table's order: the progress
// registration over USB only, the file send by a judged length never.
TEST(KorvaneAppCore, ALinkLibraryWithoutAFunctionIsToldWhatItsKindRequires) {
    // The part of the list that both kinds share. The USB case appends one more name at the end,
    // so the same wrong library gives two different lines.
    const std::string common =
        "Cannot load libkvrdb.so: missing KORVANE_ComSendCmd, KORVANE_ComConfigInitDialog, "
        "KORVANE_ComAbortDialog, KORVANE_ComChangeConfig, KORVANE_ComCloseDialog, "
        "KORVANE_GetDllVersion, KORVANE_ComSetAbort";
    struct Case {
        LinkLibraryNames names;
        std::string line;
    };
    for (const Case& c :
         {Case{{"libkvrdb.so", "libkvrusb.so"}, common},
          Case{{"libkvruart.so", "libkvrdb.so"}, common + ", KORVANE_ComRegisterProgressCallback"}}) {
        SCOPED_TRACE(c.names.usb);
        AppCoreRig rig;
        rig.dialogs.AnswerOkCancel(true);
        CKorvaneAppCore& core = rig.Make(CFlashDbBinding::kLibraryName, c.names);
        ASSERT_TRUE(core.OnInitDialog());
        std::vector<std::string> refused;
        for (const Line& line : rig.view.PageLines(0)) {
            if (line.text.starts_with("Cannot load")) {
                refused.push_back(line.text);
            }
        }
        // Each holds for an empty list as well, so without this check a start that names no
        // library would pass.
        ASSERT_FALSE(refused.empty());
        EXPECT_THAT(refused, ::testing::Each(c.line));
    }
}

// Link libraries of another making, with the system's exports alone, load as ours do.
TEST(KorvaneAppCore, LinkLibrariesOfAnotherMakingLoad) {
    AppCoreRig rig;
    rig.dialogs.AnswerOkCancel(true);
    CKorvaneAppCore& core = rig.Make(CFlashDbBinding::kLibraryName, {"libkvrownuart.so", "libkvrownusb.so"});
    ASSERT_TRUE(core.OnInitDialog());
    EXPECT_EQ(core.UartVersion(), "UART_KVR_1.0.0");
    EXPECT_EQ(core.UsbVersion(), "USB_QVRM_2.5.2");
    // Both libraries must be free of complaints, so the whole page is searched and not just its
    // first line.
    for (const Line& line : rig.view.PageLines(0)) {
        EXPECT_THAT(line.text, ::testing::Not(::testing::HasSubstr("Cannot load")));
    }
    EXPECT_THAT(rig.view.Title(), ::testing::Not(::testing::HasSubstr("not loaded")));
}

TEST(KorvaneAppCore, TheAboutTextListsTheFourVersions) {
    AppCoreRig rig;
    rig.Started();
    // Compared whole, with its tabs, line breaks and runs of spaces, because the layout of the
    // text hangs on them.
    EXPECT_EQ(rig.core->AboutText(),
              "\t* Ostrel Version : \t7.5.3 Tolvo v0.4 Lite\n\n                \t - Flash "
              "Database DLL Version \t1.0.2  \n                \t - COM UART DLL Version    "
              "   \tUART_KVR_1.0.0  \n                \t - COM USB DLL Version        "
              "\tUSB_QVRM_2.5.2");
}

TEST(KorvaneAppCore, TheViewerNeedsADatabaseAndAWindowSystem) {
    AppCoreRig rig;
    rig.dialogs.AnswerOkCancel(false);
    CKorvaneAppCore& core = rig.Make();
    core.OnInitDialog();
    rig.dialogs.Clear();
    // The viewer's button is disabled after a refused database. Calling its handler directly shows
    // that the handler checks for a database itself and does not rely on the button.
    core.OnFlashDatabaseViewer();
    EXPECT_EQ(rig.dialogs.Messages(),
              std::vector<std::string>({" ERROR : Flash Database is not correctly initialized "}));

    AppCoreRig loaded;
    loaded.Started();
    loaded.core->OnFlashDatabaseViewer(); // no QApplication in this process: the library has no editor
    EXPECT_EQ(loaded.dialogs.Messages(), std::vector<std::string>({"Flash Database Editor not available"}));
    EXPECT_FALSE(loaded.core->IsEditorOpen());
    // An editor that did not open must not leave START disabled, as no report of its end would
    // come to enable it again.
    EXPECT_TRUE(loaded.view.IsEnabled(mainctl::Start));
}

TEST(KorvaneAppCore, TheEditorsEndLeavesStartAsTheRunWantsIt) {
    AppCoreRig rig;
    CKorvaneAppCore& core = rig.Started();
    // As the library reports the end of the editor, also twice in a row.
    CKorvaneAppCore::OnFlashDatabaseClosed(&core, 0);
    // No editor was open before this report, so there is nothing to undo and START stays as it
    // was.
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::Start));

    core.SetStartAllowed(false); // a run that is stopping
    // The callback is static and gets the window as its first argument, the form in which a
    // library can hand it back. It has to respect the run's wish instead of simply enabling START.
    CKorvaneAppCore::OnFlashDatabaseClosed(&core, 0);
    EXPECT_FALSE(rig.view.IsEnabled(mainctl::Start)) << "the editor's end does not enable START";
    core.SetStartAllowed(true);
    // Allowing START takes effect at once, without another report from the editor.
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::Start));
}

TEST(KorvaneAppCore, ContextHelpShowsTheControlsTextAsInformation) {
    AppCoreRig rig;
    CKorvaneAppCore& core = rig.Started();
    core.ShowContextHelp(mainctl::Start);
    // A control without a help text of its own gives no box, not an empty one.
    EXPECT_TRUE(rig.dialogs.History().empty());
    // The help for the option list depends on the operation chosen in the window. With Erase
    // unchecked and Upload checked, the text must speak of Upload, whatever the target itself is
    // set to.
    rig.view.SetChecked(mainctl::Erase, false); // the panel shows the target's Erase
    rig.view.SetChecked(mainctl::Upload, true);
    core.ShowContextHelp(mainctl::EraseOption);
    ASSERT_EQ(rig.dialogs.History().size(), 1u);
    EXPECT_EQ(rig.dialogs.History()[0].icon, MessageIcon::Information);
    EXPECT_THAT(rig.dialogs.History()[0].text, ::testing::StartsWith("-> Upload option is either one of: "));
}

TEST(KorvaneAppCore, DeviceEventsReachTheGuiThreadOnlyWhileTheWindowLives) {
    AppCoreRig rig;
    rig.dialogs.AnswerOkCancel(true);
    CKorvaneAppCore& core = rig.Make();
    std::vector<std::string> seen;
    // Set before OnInitDialog, so no event can arrive while there is no handler.
    core.SetDeviceEventHandler([&](const platform::usb::UsbEvent& e) {
        seen.push_back((e.kind == platform::usb::UsbEvent::Kind::Arrival ? "+" : "-") +
                       e.device.interfaceName);
    });
    core.OnInitDialog();
    const std::string name = rig.bus->Plug(std::make_shared<phonesim::DfuDevice>(), "1-4");
    // The name is needed to unplug the device and to build the expected text, so the test ends
    // here if plugging failed.
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(seen.empty()) << "queued, not run on the thread that caused it";
    rig.gui.ProcessPending();
    EXPECT_EQ(seen, std::vector<std::string>({"+" + name}));

    rig.bus->Unplug(name);
    rig.gui.ProcessPending();
    EXPECT_EQ(seen, (std::vector<std::string>{"+" + name, "-" + name}));
    // Queued when the window goes, an event goes with the workers' reports.
    rig.bus->Plug(std::make_shared<phonesim::DfuDevice>(), "1-4");
    // One event is waiting in the queue when Teardown runs and another device is plugged in
    // afterwards. Neither may reach the handler, which leaves `seen` at its two entries.
    core.Teardown();
    rig.gui.ProcessPending();
    rig.bus->Plug(std::make_shared<phonesim::DfuDevice>(), "1-5");
    rig.gui.ProcessPending();
    EXPECT_EQ(seen, (std::vector<std::string>{"+" + name, "-" + name}));
}

TEST(KorvaneAppCore, PortBroadcastsReachTheGuiThreadInOrderWhileTheWindowLives) {
    AppCoreRig rig;
    rig.dialogs.AnswerOkCancel(true);
    CKorvaneAppCore& core = rig.Make();
    std::vector<std::string> seen;
    core.SetPortEventHandler([&](const platform::serial::SerialPortEvent& e) {
        seen.push_back((e.kind == platform::serial::SerialPortEvent::Kind::Arrival ? "+" : "-") +
                       e.port.name + " " + e.port.kernelName);
    });
    core.OnInitDialog();
    platform::serial::AddSerialPort(41, "/dev/ttyMODEM41", "\\Device\\usbmdm41");
    // COM41 is taken already, so this replaces the port: its removal is reported first and then
    // the new arrival. With the first arrival that makes three events, and the order must survive
    // the queue.
    platform::serial::AddSerialPort(41, "/dev/ttyMODEM41b", "\\Device\\usbmdm41");
    EXPECT_TRUE(seen.empty()) << "queued, not run on the thread that caused it";
    rig.gui.ProcessPending();
    EXPECT_EQ(seen, (std::vector<std::string>{"+COM41 \\Device\\usbmdm41", "-COM41 \\Device\\usbmdm41",
                                              "+COM41 \\Device\\usbmdm41"}));

    platform::serial::RemoveSerialPort(41);
    rig.gui.ProcessPending();
    // Three events from before and this removal make four. The number must still be four after
    // Teardown.
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.back(), "-COM41 \\Device\\usbmdm41");
    // Queued when the window goes, a broadcast goes with the workers' reports.
    platform::serial::AddSerialPort(43, "/dev/ttyMODEM43");
    // COM43 is still in the queue at this point and COM42 is added afterwards, which covers both
    // an event dropped on the way and one that is no longer listened to.
    core.Teardown();
    platform::serial::AddSerialPort(42, "/dev/ttyMODEM42");
    rig.gui.ProcessPending();
    EXPECT_EQ(seen.size(), 4u);
    // The port map outlives the window, so the test takes its ports out again for the tests that
    // follow.
    platform::serial::RemoveSerialPort(42);
    platform::serial::RemoveSerialPort(43);
}

TEST(KorvaneAppCore, TooLongADefaultPathCountsAsNotOpenable) {
    AppCoreRig rig;
    std::filesystem::path deep = rig.dir.path();
    // Each pass adds a separator and 34 characters, and the loop ends at 250 or more. "/kvrdb.csv"
    // adds 10, so the default path has at least 260 characters. Many short folders are used
    // because a single file name has a much lower limit than a path.
    while (deep.string().size() < 250) {
        deep /= "folder-of-a-deep-working-directory";
    }
    std::filesystem::create_directories(deep);
    CurrentIni(rig.Ini());
    // The core reads this copy, as its work folder is `deep`. Without it page 0 would begin with
    // the line about a missing settings file.
    std::filesystem::copy_file(rig.Ini(), deep / "korvane.ini");
    rig.dialogs.AnswerOkCancel(true);

    CFlashDbBinding db;
    db.Load();
    // Put together by hand, because the work folder has to be the deep one and not the rig's. The
    // pointers refer to members of the rig, which is declared first and so outlives the core.
    AppCoreServices s;
    s.view = &rig.view;
    s.dialogs = &rig.dialogs;
    s.waitBox = &rig.wait;
    s.system = &rig.system;
    s.sequencers = MakeSlotWorkers(ProgramLoaderResources());
    s.workDir = deep;
    // The library is loaded before it is handed over. After the two moves `s` and `db` are not
    // used again.
    CKorvaneAppCore core(std::move(s), std::move(db));
    // OK brings in the built-in table, but it would have to be saved under the same path that is
    // too long, so the start fails after all.
    EXPECT_FALSE(core.OnInitDialog());
    const std::string csv = (deep / "kvrdb.csv").string();
    EXPECT_EQ(rig.view.PageLines(0),
              std::vector<Line>({{"Flash database path too long: " + csv, 2},
                                 {"Flash database path not defined, default database will "
                                  "be created",
                                  4},
                                 {"Error while saving flash database to file", 2}}));
    EXPECT_FALSE(std::filesystem::exists(csv));
}
