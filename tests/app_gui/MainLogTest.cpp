// The main log: its name and creation, one new file per run, and the records of the window's writers.

#include "core/MainLog.h"
#include "platform/clock/Clock.h"

#include "BadFiles.h"
#include "TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <unistd.h>

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Takes calendar numbers, while std::tm counts years from 1900 and months from 0: March 2011 is
// stored as 111 and 2.
std::tm When(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

class MainLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed local time makes the file name known beforehand. It is separate from the test
        // clock, which gives the ticks that records are timed by.
        log.SetLocalTime([] { return When(2011, 3, 3, 14, 5, 9); });
    }

    TempDir dir;
    platform::ScopedTestClock clock{40000};
    // Declared last, so it is destroyed before the clock and the folder it works with.
    CMainLog log;
};

} // namespace

TEST_F(MainLogTest, IsNamedFromTheLocalTimeOfCreation) {
    EXPECT_EQ(CMainLog::FileName(When(2011, 3, 3, 14, 5, 9)), "ostrel.log.2011-03-03_14.05.09.csv");
    // The second argument is the suffix for a name already taken; 0 stands for the plain name
    // without one.
    EXPECT_EQ(CMainLog::FileName(When(1999, 12, 31, 0, 0, 0), 7), "ostrel.log.1999-12-31_00.00.00_7.csv");

    ASSERT_EQ(log.Create(dir.path()), CMainLog::Created::Ok);
    // The log goes into a "temp" folder below the given one, and Create() makes that folder when
    // it is not there.
    EXPECT_EQ(log.Path(), dir / "temp" / "ostrel.log.2011-03-03_14.05.09.csv");
    EXPECT_TRUE(log.IsOpened());
    EXPECT_EQ(log.StartTick(), 40000u);
    EXPECT_EQ(ReadFile(log.Path()), "STARTING TO TRACE \n");
}

TEST_F(MainLogTest, ASecondStartInTheSameSecondGetsAFileOfItsOwn) {
    std::filesystem::create_directory(dir / "temp");
    WriteFile(dir / "temp" / "ostrel.log.2011-03-03_14.05.09.csv", "first run\n");
    WriteFile(dir / "temp" / "ostrel.log.2011-03-03_14.05.09_1.csv", "second run\n");
    ASSERT_EQ(log.Create(dir.path()), CMainLog::Created::Ok);
    // The plain name and _1 are taken, so the first free one is _2.
    EXPECT_EQ(log.Path().filename(), "ostrel.log.2011-03-03_14.05.09_2.csv");
    EXPECT_EQ(ReadFile(dir / "temp" / "ostrel.log.2011-03-03_14.05.09.csv"), "first run\n");
    EXPECT_EQ(ReadFile(dir / "temp" / "ostrel.log.2011-03-03_14.05.09_1.csv"), "second run\n");

    // With every name of that second taken, no log is created and none is emptied.
    for (int n = 0; n <= CMainLog::kMaxSuffix; ++n) {
        WriteFile(dir / "temp" / CMainLog::FileName(When(2011, 3, 3, 14, 5, 9), n), "taken\n");
    }
    // A second log is needed, as the fixture's one has its file already. It must be given the same
    // local time, or it would look for names of another second.
    CMainLog full;
    full.SetLocalTime([] { return When(2011, 3, 3, 14, 5, 9); });
    EXPECT_EQ(full.Create(dir.path()), CMainLog::Created::FileFailed);
    EXPECT_FALSE(full.IsOpened());
    EXPECT_EQ(ReadFile(dir / "temp" / "ostrel.log.2011-03-03_14.05.09.csv"), "taken\n");
}

TEST_F(MainLogTest, CreationFailures) {
    // The folder cannot be made (a file holds its name).
    WriteFile(dir / "temp", "");
    // Ends at the folder, before a file is tried, and is told apart from FileFailed.
    EXPECT_EQ(log.Create(dir.path()), CMainLog::Created::FolderFailed);
    EXPECT_FALSE(log.IsOpened());
    // Frees the name, so that the next Create() gets past the folder and reaches the file.
    std::filesystem::remove(dir / "temp");

    // The file cannot be created (as for a read-only folder, which root would not see).
    log.SetCreateFile([](const std::filesystem::path&) {
        errno = EACCES;
        return -1;
    });
    EXPECT_EQ(log.Create(dir.path()), CMainLog::Created::FileFailed);
    EXPECT_FALSE(log.IsOpened());
    // The path is kept although the creation failed, so it still tells which file was tried.
    EXPECT_EQ(log.Path(), dir / "temp" / "ostrel.log.2011-03-03_14.05.09.csv");
    // A record after a failed creation must not bring the file into being.
    log.Trace("CALL", "lost\n");
    EXPECT_FALSE(std::filesystem::exists(log.Path()));
}

struct WriterCase {
    // Becomes part of the test's name, where GoogleTest takes no blanks or punctuation.
    const char* name;
    std::function<void(CMainLog&)> write;
    std::string record;
};

class MainLogWriters : public MainLogTest, public ::testing::WithParamInterface<WriterCase> {};

TEST_P(MainLogWriters, WriteOneRecordInTheSharedLayout) {
    ASSERT_EQ(log.Create(dir.path()), CMainLog::Created::Ok);
    // 61250 ms after the start tick is 1 minute, 1 second and 250 ms, which a record shows as
    // 01'01"250.
    clock->Advance(61250);
    GetParam().write(log);
    // The whole file is compared, so a second record or a missing line end fails as well.
    EXPECT_EQ(ReadFile(log.Path()), "STARTING TO TRACE \n" + GetParam().record);
}

// The fields are time, slot, component, tag, level and text. The window's writers put -1 for the
// slot and level 2, the workers' writers their slot number and level 1. Trace and TraceInfo add no
// line end, so their callers give it; the workers' writers add one. A comma in the text is written
// as it is, which leaves the text as the last field.
INSTANTIATE_TEST_SUITE_P(
    Writers, MainLogWriters,
    ::testing::Values(WriterCase{"Trace", [](CMainLog& l) { l.Trace("CALL", "CKorvaneAppDlg::Init()\n"); },
                                 "01'01\"250,-1,MMI,CALL,2,CKorvaneAppDlg::Init()\n"},
                      WriterCase{"TraceKeepsTheTextAsItIs", [](CMainLog& l) { l.Trace("HEADER", "a,b"); },
                                 "01'01\"250,-1,MMI,HEADER,2,a,b"},
                      WriterCase{"TraceInfo", [](CMainLog& l) { l.TraceInfo("COM port found: COM3\n"); },
                                 "01'01\"250,-1,MMI,INFO,2,COM port found: COM3\n"},
                      WriterCase{"WorkerInfo", [](CMainLog& l) { l.WorkerInfo(3, "Process done"); },
                                 "01'01\"250,3,MMI,INFO,1,Process done\n"},
                      WriterCase{"WorkerWarning",
                                 [](CMainLog& l) { l.WorkerWarning(7, "Waiting for board reset"); },
                                 "01'01\"250,7,MMI,WARNING,1,Waiting for board reset\n"}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(MainLogTest, TimesCountFromTheLastStartTick) {
    ASSERT_EQ(log.Create(dir.path()), CMainLog::Created::Ok);
    // 100 minutes and 1 ms: the minutes are not carried into hours but grow to a third digit,
    // 100'00"001.
    clock->Advance(100u * 60000u + 1);
    log.TraceInfo("a\n");
    // Moves the zero of the record times, so 5 ms later the record reads 00'00"005 and not the
    // time since Create().
    log.TakeStartTick(); // STOP
    clock->Advance(5);
    log.TraceInfo("b\n");
    EXPECT_THAT(ReadFile(log.Path()),
                ::testing::EndsWith("100'00\"001,-1,MMI,INFO,2,a\n00'00\"005,-1,MMI,INFO,2,b\n"));
}

// The window's record that cannot be written is lost, and the standard output says so, where and why;
// a worker's line is dropped without a word.
TEST_F(MainLogTest, ARecordThatCannotBeWrittenIsReportedOnStandardOutput) {
    struct Case {
        const char* what;
        // Puts the obstacle where the log file was. The path must be free by then, as a FIFO or a
        // link cannot be made over an existing file.
        std::function<void(const std::filesystem::path&)> place; // at the log's path, removed first
        const char* why;
    };
    const Case cases[] = {
        {"its folder gone", [](const std::filesystem::path& f) { std::filesystem::remove(f.parent_path()); },
         "No such file or directory"},
        {"a FIFO",
         [](const std::filesystem::path& f) { testsupport::PlaceBadFile(testsupport::BadFile::Fifo, f, 0); },
         "not a regular file"},
        {"a folder",
         [](const std::filesystem::path& f) {
             testsupport::PlaceBadFile(testsupport::BadFile::Folder, f, 0);
         },
         "not a regular file"},
        {"a link to /dev/null",
         [](const std::filesystem::path& f) { std::filesystem::create_symlink("/dev/null", f); },
         "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        CMainLog one;
        ASSERT_EQ(one.Create(work.path()), CMainLog::Created::Ok);
        // Also empties the "temp" folder, which the first case needs: remove() takes away a folder
        // only when nothing is in it.
        std::filesystem::remove(one.Path());
        c.place(one.Path());
        ::testing::internal::CaptureStdout();
        // Opening a FIFO for writing can block until a reader comes. The writes therefore run
        // under EndsWithoutWaiting(), and this flag shows that both calls returned.
        bool ended = false;
        EXPECT_TRUE(testsupport::EndsWithoutWaiting({one.Path()}, [&] {
            one.Trace("CALL", "lost\n");
            one.WorkerInfo(0, "lost too");
            ended = true;
        }));
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ended);
        // An exact match: one line for the lost Trace() and nothing for the worker's record.
        EXPECT_EQ(out, "Main log line not written to " + one.Path().string() + ": " + c.why + "\n");
    }
}

namespace {

// A log whose records cannot be written, and how it is mended: its folder removed and made again, or its
// file system full and room freed.
struct LossCase {
    const char* name;
    bool smallFileSystem; // the work folder a small tmpfs of its own
    // Run twice in a test, with the mending between, so both functions must work again on what the
    // other left behind.
    std::function<void(const std::filesystem::path& log)> lose;
    std::function<void(const std::filesystem::path& log)> mend;
    const char* why;
};

// Page-aligned, the log takes a page of its own for its next byte, which the full file system lacks.
void FillAfter(const std::filesystem::path& log) {
    const auto size = std::filesystem::file_size(log);
    const auto page = static_cast<std::uintmax_t>(::sysconf(_SC_PAGESIZE));
    // Without this check a size already on a page boundary would get a whole page more. With pages
    // of 4096 bytes, a log of 19 bytes gets 4077 blanks.
    if (size % page != 0) {
        std::ofstream(log, std::ios::app) << std::string(page - size % page, ' ');
    }
    // A fatal assertion only leaves this function; the test that called it goes on.
    ASSERT_TRUE(testsupport::SmallDisk::Fill(log.parent_path() / "filler"));
}

} // namespace

class MainLogLosses : public ::testing::TestWithParam<LossCase> {};

TEST_P(MainLogLosses, TellTheOperatorOnceUntilARecordIsWrittenAgain) {
    TempDir dir;
    const LossCase& c = GetParam();
    // Declared after the folder it lies in, so it is destroyed first.
    std::optional<testsupport::SmallDisk> small;
    if (c.smallFileSystem) {
        // Mounting needs rights that not every machine gives, so the case is skipped with the
        // reason and does not fail.
        if (const std::string why = testsupport::SmallDisk::CannotMount(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        small.emplace(dir / "work", 64 * 1024);
        if (!small->Mounted()) {
            GTEST_SKIP() << "no tmpfs mounted: " << std::strerror(small->Error());
        }
    }
    // Makes the folder for the case without a file system of its own; for the other it is there
    // already and the call changes nothing.
    std::filesystem::create_directories(dir / "work");
    CMainLog log;
    std::vector<std::string> told;
    log.SetLostRecords([&](const std::string& warning) { told.push_back(warning); });
    ASSERT_EQ(log.Create(dir / "work"), CMainLog::Created::Ok);
    // The text of the standard output's line without its line end, followed by what the operator
    // can do.
    const std::string warning = "Main log line not written to " + log.Path().string() + ": " + c.why +
                                ". Its lines are lost until it can be written again: free room on its "
                                "disk, or make its folder again.";
    ::testing::internal::CaptureStdout();
    c.lose(log.Path());
    log.Trace("CALL", "lost\n");
    log.WorkerInfo(0, "Process done");
    log.TraceInfo("lost too\n");
    // Three records are lost in a row, from the window and from a worker, and only the first one
    // warns.
    EXPECT_EQ(told, std::vector<std::string>{warning});

    c.mend(log.Path());
    // The first record that gets through ends the loss. In the folder's case the log file is gone
    // with the old folder, so this write also has to create it again.
    log.WorkerInfo(0, "Process done");
    EXPECT_EQ(told.size(), 1u) << "a record written says nothing";
    // Only the end is compared, because the full file system's case has padded the log with
    // blanks.
    EXPECT_THAT(ReadFile(log.Path()), ::testing::EndsWith(",0,MMI,INFO,1,Process done\n"));

    c.lose(log.Path());
    // This time a worker's record is the first one lost, and it warns just as the window's does.
    log.WorkerWarning(1, "Waiting for board reset");
    log.Trace("CALL", "lost\n");
    // The same warning a second time: the record written in between made the log ready to warn
    // again.
    EXPECT_EQ(told, (std::vector<std::string>{warning, warning}));
    ::testing::internal::GetCapturedStdout();
}

INSTANTIATE_TEST_SUITE_P(
    Losses, MainLogLosses,
    ::testing::Values(
        LossCase{"FolderRemoved", false,
                 [](const std::filesystem::path& f) { std::filesystem::remove_all(f.parent_path()); },
                 [](const std::filesystem::path& f) { std::filesystem::create_directory(f.parent_path()); },
                 "No such file or directory"},
        LossCase{"FullFileSystem", true, FillAfter,
                 [](const std::filesystem::path& f) { std::filesystem::remove(f.parent_path() / "filler"); },
                 "No space left on device"}),
    [](const auto& c) { return std::string(c.param.name); });

// A log that was never created was told at start-up: the lines of workers it loses say nothing more.
TEST_F(MainLogTest, ALogNeverCreatedTellsNoLoss) {
    std::vector<std::string> told;
    // Set before Create(), so a warning given during the failed creation would be caught too.
    log.SetLostRecords([&](const std::string& warning) { told.push_back(warning); });
    log.SetCreateFile([](const std::filesystem::path&) {
        errno = EACCES;
        return -1;
    });
    ASSERT_EQ(log.Create(dir.path()), CMainLog::Created::FileFailed);
    log.WorkerInfo(0, "Process done");
    log.Trace("CALL", "lost\n");
    EXPECT_TRUE(told.empty());
}
