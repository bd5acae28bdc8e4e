// The demo folder's partition tables, as scripts/demo-setup writes them: both read, both agree with
// their MD5 lists, so that START in `make run` goes on to the run.

#include "HoldTableModel.h"
#include "IniText.h"
#include "TestSupport.h"

#include "core/AppVersion.h"
#include "core/SettingsStore.h"
#include "panel/PartitionTableModel.h"
#include "platform/ui/ScriptedDialogs.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

void ExpectTablesReadAndPassTheirImageChecks(const std::filesystem::path& tables) {
    platform::ui::CScriptedDialogs dialogs;
    struct Case {
        const char* file;
        int tolvo;
        int partitions;
    };
    for (const Case& c : {Case{"main.ptt", 0, 4}, Case{"tolvo.ptt", 1, 1}}) {
        CPartitionTableModel table(dialogs);
        table.SetTolvoTable(c.tolvo);
        table.SetTablePath((tables / c.file).string());
        table.SetTableFolder(tables.string());
        ASSERT_EQ(table.LoadPartitionTable(), 1) << c.file;
        EXPECT_EQ(table.GetPartitionCount(), c.partitions);
        HoldAsk ask;
        ask.md5 = true;
        ask.crcPageSize = 0;
        EXPECT_EQ(HoldTableAlone(table, ask, c.tolvo == 0), "") << c.file;
        EXPECT_EQ(table.CheckMd5List(c.tolvo), 0) << c.file;
    }
    EXPECT_TRUE(dialogs.Messages().empty());
}

// One folder prepared for the suite, for the tests that only read a prepared folder; the others prepare
// their own.
class DemoTables : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_prepared = std::make_unique<testsupport::TempDir>();
        s_status = testsupport::DemoSetup(s_prepared->path());
    }
    static void TearDownTestSuite() { s_prepared.reset(); }

    static inline std::unique_ptr<testsupport::TempDir> s_prepared;
    static inline int s_status = -1; // of its preparation
};

TEST_F(DemoTables, TheDemoFoldersTablesReadAndPassTheirImageChecks) {
    const testsupport::TempDir& dir = *s_prepared;
    ASSERT_EQ(s_status, 0);
    ExpectTablesReadAndPassTheirImageChecks(dir / "tables");
}

// A preparation that fails halfway (a full disk: the simulated phones' file, or the kernel image, does
// not fit) leaves nothing half-made that the next preparation would keep as done.
TEST_F(DemoTables, APreparationThatFailsHalfwayIsDoneWholeByTheNext) {
    const testsupport::TempDir& whole = *s_prepared;
    ASSERT_EQ(s_status, 0);
    for (const std::size_t limit : {std::size_t{200}, std::size_t{100000}}) {
        SCOPED_TRACE(limit);
        testsupport::TempDir dir;
        int failed = 0;
        testsupport::WithFileSizeLimit(limit, [&] { failed = testsupport::DemoSetup(dir.path()); });
        ASSERT_NE(failed, 0);
        ASSERT_EQ(testsupport::DemoSetup(dir.path()), 0);
        EXPECT_EQ(testsupport::ReadFile(dir / "sim.ini"), testsupport::ReadFile(whole / "sim.ini"));
        ExpectTablesReadAndPassTheirImageChecks(dir / "tables");
    }
}

// A folder whose settings are there but whose database is not: the database is written again and the
// operator's serial ports stay as they were.
TEST_F(DemoTables, APreparedFolderKeepsTheSerialPortsOfItsSettings) {
    testsupport::TempDir dir;
    ASSERT_EQ(testsupport::DemoSetup(dir.path()), 0);
    {
        CSettingsStore settings(dir / "korvane.ini");
        ASSERT_EQ(settings.Read(), CSettingsStore::ReadResult::Ok);
        ASSERT_TRUE(settings.Save({"/dev/ttyUSB0", "", "/dev/ttyS2", ""}));
    }
    std::filesystem::remove(dir / "kvrdb.csv");
    ASSERT_EQ(testsupport::DemoSetup(dir.path()), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "kvrdb.csv"));
    const std::string ini = testsupport::ReadFile(dir / "korvane.ini");
    EXPECT_EQ(ValueOf(ini, "uart_1"), "/dev/ttyUSB0");
    EXPECT_EQ(ValueOf(ini, "uart_3"), "/dev/ttyS2");
}

// A database file of the folder that does not load is the operator's to mend: it is not replaced by the
// built-in table, and the preparation fails.
TEST_F(DemoTables, APreparedFolderKeepsADatabaseThatDoesNotLoad) {
    testsupport::TempDir dir;
    const std::string own = "not a flash database\r\n";
    testsupport::WriteFile(dir / "kvrdb.csv", own);
    EXPECT_NE(testsupport::DemoSetup(dir.path()), 0);
    EXPECT_EQ(testsupport::ReadFile(dir / "kvrdb.csv"), own);
}

// Settings the program's start refuses (no target, more targets than it reads) are the operator's to
// mend: left as they are, and the preparation fails, since the demo would not open on them.
TEST_F(DemoTables, APreparedFolderKeepsSettingsTheStartRefuses) {
    for (const char* targets : {"0", "300"}) {
        SCOPED_TRACE(targets);
        testsupport::TempDir dir;
        const std::string own = std::string("[ostrel_config]\r\nversion=") + kOstrelVersion +
                                "\r\nnumber_of_target=" + targets + "\r\n";
        testsupport::WriteFile(dir / "korvane.ini", own);
        EXPECT_NE(testsupport::DemoSetup(dir.path()), 0);
        EXPECT_EQ(testsupport::ReadFile(dir / "korvane.ini"), own);
    }
}

} // namespace
