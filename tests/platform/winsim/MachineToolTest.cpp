// The winsim tool's work: seeds, dumps and what a restart does, in its order.

#include "WinsimFixture.h"

using namespace winsim;

namespace {

// Checks how seed text becomes a machine folder, how that folder is dumped as text, and what a
// restart does to it. SeedMachine builds the folder or returns an error text; DumpMachine and a
// Machine opened on the same path then show what was stored. The restart tests seed through the
// fixture, call RestartMachine with the machine's root and a folder of programs, and compare the
// event log and the dump with what should have been done. Most expectations are therefore whole
// lines of text, including their order in the log.
TEST(Seed, AStatementThatDoesNotReadIsNamedByItsLine) {
    const struct {
        const char* seed;
        const char* error;
    } cases[] = {
        {"os win7-x64\nbogus x\n", "line 2: unknown statement bogus"},
        {"os winvista9\n", "line 1: unknown system winvista9"},
        {"admin maybe\n", "line 1: admin yes or admin no"},
        {"file relative\\x\n", "line 1: not a full path of a file or folder: relative\\x"},
        {"file C:\\x <<END\nno end\n", "the file ends before END"},
        {"device X Present\n", "line 1: key=value expected: Present"},
        {"# comment\n[HKLM\\K]\n\"a\"=dword:xyz\n", "line 3: dword: takes 1 to 8 hexadecimal digits"},
        {"file C:\\x from missing.txt\n", nullptr},
    };
    for (const auto& c : cases) {
        testsupport::TempDir dir;
        std::string error;
        EXPECT_FALSE(SeedMachine(c.seed, dir.path(), dir.path() / "m", &error)) << c.seed;
        if (c.error != nullptr) {
            EXPECT_EQ(error, c.error) << c.seed;
        }
        // Holds also when earlier statements were good, as in the first row, where the os line
        // reads well before the second line fails.
        EXPECT_FALSE(Machine::Exists(dir.path() / "m")) << "a seed that fails leaves no machine";
    }
}

TEST(Seed, AFolderHoldsOneMachine) {
    testsupport::TempDir dir;
    std::string error;
    ASSERT_TRUE(SeedMachine("os winxp\n", dir.path(), dir.path() / "m", &error)) << error;
    // Even the same seed is refused the second time; a machine is not replaced or added to.
    EXPECT_FALSE(SeedMachine("os winxp\n", dir.path(), dir.path() / "m", &error));
}

TEST(Seed, NamedSystemsGiveTheirVersionValues) {
    testsupport::TempDir dir;
    std::string error;
    // The second statement adds a key to the [os] section that the named system filled, so the
    // version values are all dumped while GetVersionEx itself fails.
    ASSERT_TRUE(SeedMachine("os win98se\nmachine os QueryFails=1\n", dir.path(), dir.path() / "m", &error))
        << error;
    const std::string dump = DumpMachine(dir.path() / "m");
    // Each text ends with its line feed, so that Minor=10 would not be found in a longer number
    // such as Minor=100.
    for (const char* line :
         {"machine [os] Platform=1\n", "machine [os] Minor=10\n", "machine [os] ServicePack=\" A\"\n",
          "machine [os] Architecture=none\n", "machine [os] QueryFails=1\n",
          "machine [os] WindowsDir=C:\\WINDOWS\n", "key HKLM\\System\\CurrentControlSet\\Services\\Class\n",
          "dir C:\\WINDOWS\\System\n"}) {
        EXPECT_NE(dump.find(line), std::string::npos) << line << dump;
    }
    Machine m(dir.path() / "m");
    OSVERSIONINFO info;
    EXPECT_FALSE(m.GetVersionEx(&info));
}

TEST(Seed, RawVersionValuesLayOutTheirFamily) {
    testsupport::TempDir dir;
    std::string error;
    ASSERT_TRUE(
        SeedMachine("os Platform=1 Major=4 Minor=10 Build=2222 \"ServicePack= A\" Architecture=none\n",
                    dir.path(), dir.path() / "m", &error))
        << error;
    Machine m(dir.path() / "m");
    OSVERSIONINFO info;
    ASSERT_TRUE(m.GetVersionEx(&info));
    EXPECT_EQ(info.dwPlatformId, 1u);
    EXPECT_EQ(info.dwBuildNumber, 2222u);
    EXPECT_EQ(info.szCSDVersion, " A");
    // The seed names no folder; the Windows 9x layout follows from the platform value alone.
    EXPECT_NE(DumpMachine(dir.path() / "m").find("dir C:\\WINDOWS\\System\n"), std::string::npos);
}

TEST(Seed, WordsKeepTheirBlanksInsideQuotes) {
    // Quotes are dropped but keep the blanks between them, and several blanks between words
    // separate them just like one.
    EXPECT_EQ(SeedWords("file \"C:\\Program Files\\x\"  from  y"),
              (std::vector<std::string>{"file", "C:\\Program Files\\x", "from", "y"}));
    // Quotes may also begin in the middle of a word: the key and its quoted value come out as one
    // word.
    EXPECT_EQ(SeedWords("netcfg lock Holder=\"Network Connections\""),
              (std::vector<std::string>{"netcfg", "lock", "Holder=Network Connections"}));
}

class Restart : public WinsimTest {};

TEST_F(Restart, PendingOperationsThenWininitThenRunOnceEachDeletedBeforeItRuns) {
    // The steps depend on each other. Inner can go only after a.txt, while P still holds
    // QuenbyUninstall.exe and stays. In wininit.ini a line reads target=source, and the target NUL
    // deletes. C:\LONGFO~1 is the short name of C:\Long Folder, which RMDIR can remove only
    // because wininit has already deleted c.txt in it.
    Seed(R"(os winme
program C:\P\QuenbyUninstall.exe
file C:\P\Inner\a.txt
file C:\Keep\b.txt
file "C:\Long Folder\c.txt"
file C:\WINDOWS\wininit.ini <<END
[rename]
NUL=C:\LONGFO~1\c.txt
C:\moved.txt=C:\Keep\b.txt
END
[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce]
"REVDIR0"="C:\\WINDOWS\\COMMAND.COM /C RMDIR C:\\LONGFO~1"
"Tool"="C:\\WINDOWS\\regedit.exe /s x.reg"
"Self"="C:\\P\\QuenbyUninstall.exe -quiet"
[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Session Manager]
"PendingFileRenameOperations"=hex(7):5c,3f,3f,5c,43,3a,5c,50,5c,49,6e,6e,65,72,5c,61,2e,74,78,74,00,00,\
  5c,3f,3f,5c,43,3a,5c,50,5c,49,6e,6e,65,72,00,00,5c,3f,3f,5c,43,3a,5c,50,00,00,00
)");
    std::string error;
    ASSERT_TRUE(RestartMachine(Root(), m_dir.path() / "no-program-here", &error)) << error;
    // The whole log is compared, so a step that is missing, repeated or out of order fails the
    // test.
    EXPECT_EQ(Events(), "restart\n"
                        "restart: pending deleted C:\\P\\Inner\\a.txt\n"
                        "restart: pending deleted C:\\P\\Inner\n"
                        "restart: pending folder not empty, left: C:\\P\n"
                        "restart: wininit deleted C:\\LONGFO~1\\c.txt\n"
                        "restart: wininit moved C:\\Keep\\b.txt -> C:\\moved.txt\n"
                        "restart: RunOnce RMDIR deleted C:\\LONGFO~1\n"
                        "restart: RunOnce Tool not run: C:\\WINDOWS\\regedit.exe /s x.reg\n"
                        "restart: RunOnce Self not run: no QuenbyUninstall in " +
                            (m_dir.path() / "no-program-here").string() + "\n");
    const std::string dump = DumpMachine(Root());
    EXPECT_EQ(dump.find("PendingFileRenameOperations"), std::string::npos);
    EXPECT_EQ(dump.find("\"REVDIR0\""), std::string::npos);
    // Self was not run, as its program was not found, and yet its entry is gone: an entry is
    // deleted before it is tried, so it is not tried again at the next restart.
    EXPECT_EQ(dump.find("\"Self\""), std::string::npos);
    EXPECT_NE(dump.find("file C:\\moved.txt"), std::string::npos);
    EXPECT_NE(dump.find("file C:\\WINDOWS\\wininit.bak"), std::string::npos);
    // The file used is kept as wininit.bak, so its renames are not done a second time.
    EXPECT_EQ(dump.find("wininit.ini"), std::string::npos);
    EXPECT_NE(dump.find("file C:\\P\\QuenbyUninstall.exe"), std::string::npos);
}

TEST_F(Restart, ASecondRestartHasNothingLeftToDo) {
    Seed("os win7-x64\nfile C:\\P\\a.txt\nmachine power Restart=EWX_REBOOT\n");
    // A null target queues the file for deletion at the restart instead of moving it.
    ASSERT_TRUE(M().MoveFileEx("C:\\P\\a.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    std::string error;
    ASSERT_TRUE(RestartMachine(Root(), m_dir.path(), &error));
    EXPECT_EQ(DumpMachine(Root()).find("machine [power]"), std::string::npos);
    const std::string once = DumpMachine(Root());
    ASSERT_TRUE(RestartMachine(Root(), m_dir.path(), &error));
    // The second restart may add its own event and nothing else; work left queued by the first
    // would show as a further difference.
    EXPECT_EQ(DumpMachine(Root()), once + "event restart\n");
}

} // namespace
