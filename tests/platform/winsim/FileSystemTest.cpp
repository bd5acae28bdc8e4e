// The disks of the simulated machine: which names reach them, Find, deletion, short names, the
// removals left for the next start and profile sections.

#include "WinsimFixture.h"

#include <algorithm>

using namespace winsim;

namespace {

class Files : public WinsimTest {
protected:
    // Collects the names a pattern finds, in the order the machine gives them. When the search
    // does not start, the result is empty and the last error goes to `error`, if given; otherwise
    // `error` is left as it was.
    std::vector<std::string> Find(const std::string& pattern, DWORD* error = nullptr) {
        std::vector<std::string> names;
        WIN32_FIND_DATA data;
        const HANDLE find = M().FindFirstFile(pattern, &data);
        if (find == INVALID_HANDLE_VALUE) {
            if (error != nullptr) {
                *error = M().GetLastError();
            }
            return names;
        }
        do {
            names.push_back(data.cFileName);
        } while (M().FindNextFile(find, &data) != FALSE);
        // Checked before FindClose, so that the error is the one FindNextFile left: the search
        // must end because the names ran out, not through a failure.
        EXPECT_EQ(M().GetLastError(), ERROR_NO_MORE_FILES);
        M().FindClose(find);
        return names;
    }
};

TEST_F(Files, OnlyFullPathsOfTheMachineReachItsDisks) {
    Seed("os win7-x64\nfile C:\\Windows\\win.ini\ndir C:\\Outside\n");
    std::error_code ec;
    std::filesystem::create_directories(m_dir.path() / "host", ec);
    // Lies beside the machine's root, not under it, so it can be reached only through the link
    // made next.
    testsupport::WriteFile(m_dir.path() / "host" / "secret.txt", "x");
    std::filesystem::create_directory_symlink(m_dir.path() / "host", Root() / "fs/C/Outside/link", ec);
    ASSERT_FALSE(ec);
    std::filesystem::create_directory_symlink(Root() / "fs/C/Windows", Root() / "fs/C/Outside/win", ec);

    // A name that is not a full path on a drive, or whose link leads off the disks, is invalid.
    // For a valid name, a missing last part gives ERROR_FILE_NOT_FOUND, while a missing folder or
    // drive gives ERROR_PATH_NOT_FOUND.
    const struct {
        const char* path;
        DWORD attributes; // or the error when INVALID_FILE_ATTRIBUTES is expected
        DWORD error;
    } cases[] = {
        {"C:\\Windows\\win.ini", FILE_ATTRIBUTE_NORMAL, 0},
        {"c:/WINDOWS/WIN.INI", FILE_ATTRIBUTE_NORMAL, 0},
        {"C:\\Windows\\..\\..\\..\\Windows\\win.ini", FILE_ATTRIBUTE_NORMAL, 0}, // clamped at the root
        {"C:\\..\\..\\Windows", FILE_ATTRIBUTE_DIRECTORY, 0},
        {"C:\\Outside\\win\\win.ini", FILE_ATTRIBUTE_NORMAL, 0}, // a link that stays on the disks
        {"C:\\Outside\\link\\secret.txt", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
        {"C:\\Outside\\link", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
        {"\\\\server\\share\\x", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
        {"\\\\?\\C:\\Windows\\win.ini", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
        {"Windows\\win.ini", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
        {"C:Windows", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
        {"C:\\a|b", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
        {"C:\\Windows\\missing.ini", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
        {"C:\\Missing\\missing.ini", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
        {"D:\\x", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so that an error left by the case before cannot satisfy the
        // check.
        M().SetLastError(0);
        EXPECT_EQ(M().GetFileAttributes(c.path), c.attributes) << c.path;
        if (c.attributes == INVALID_FILE_ATTRIBUTES) {
            EXPECT_EQ(M().GetLastError(), c.error) << c.path;
        }
    }
    // Changing calls must refuse the link as well as looking ones: the host file has to survive
    // and the attempt has to appear in the event log.
    EXPECT_FALSE(M().DeleteFile("C:\\Outside\\link\\secret.txt"));
    EXPECT_TRUE(std::filesystem::exists(m_dir.path() / "host" / "secret.txt"));
    EXPECT_NE(Events().find("DeleteFile refused: C:\\Outside\\link\\secret.txt"), std::string::npos);
}

TEST_F(Files, FindListsDotEntriesAndMatchesWithoutCase) {
    Seed("os win7-x64\nfile C:\\D\\b.txt\nfile C:\\D\\A.inf\nfile C:\\D\\Quenbydfu.inf\nfile C:\\D\\quenbyX\n"
         "dir C:\\D\\Sub\nfile C:\\top.txt\n");
    // The pattern *.* also matches names without a dot, such as quenbyX and Sub. The order ignores
    // case; by byte values, b.txt would come after Quenbydfu.inf.
    EXPECT_EQ(Find("C:\\D\\*.*"),
              (std::vector<std::string>{".", "..", "A.inf", "b.txt", "Quenbydfu.inf", "quenbyX", "Sub"}));
    EXPECT_EQ(Find("C:\\d\\QUENBY*.*"), (std::vector<std::string>{"Quenbydfu.inf", "quenbyX"}));
    EXPECT_EQ(Find("C:\\D\\*.inf"), (std::vector<std::string>{"A.inf", "Quenbydfu.inf"}));
    EXPECT_EQ(Find("C:\\D\\quenby*"), (std::vector<std::string>{"Quenbydfu.inf", "quenbyX"}));
    EXPECT_EQ(Find("C:\\D\\?.txt"), (std::vector<std::string>{"b.txt"}));
    // No dot entries at a drive root.
    const std::vector<std::string> root = Find("C:\\*.*");
    EXPECT_EQ(std::count(root.begin(), root.end(), "."), 0);
    DWORD error = 0;
    // An existing folder without a match and a missing folder both give an empty list, so only the
    // error tells them apart.
    EXPECT_TRUE(Find("C:\\D\\*.sys", &error).empty());
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(Find("C:\\Missing\\*.*", &error).empty());
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
}

TEST_F(Files, DeletionAsWindowsRefusesIt) {
    Seed("os win7-x64\nprogram C:\\P\\QuenbyUninstall.exe\nfile C:\\P\\ro.txt readonly\nfile C:\\P\\Sub\\x\n"
         "dir C:\\P\\Empty\n");
    // DeleteFile gives the same error for a running program, a read-only file and a directory, so
    // callers cannot tell the reason from the error alone.
    const struct {
        const char* path;
        DWORD error;
    } refused[] = {
        {"C:\\P\\QuenbyUninstall.exe", ERROR_ACCESS_DENIED}, // in use
        {"C:\\P\\ro.txt", ERROR_ACCESS_DENIED},
        {"C:\\P\\Sub", ERROR_ACCESS_DENIED},
        {"C:\\P\\none", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(M().DeleteFile(c.path)) << c.path;
        EXPECT_EQ(M().GetLastError(), c.error) << c.path;
    }
    // The refused deletion left the file and its attribute in place; once the attribute is
    // cleared, the same call succeeds.
    EXPECT_EQ(M().GetFileAttributes("C:\\P\\ro.txt"), FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(M().SetFileAttributes("C:\\P\\ro.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(M().DeleteFile("C:\\P\\ro.txt"));
    EXPECT_FALSE(M().RemoveDirectory("C:\\P\\Sub"));
    EXPECT_EQ(M().GetLastError(), ERROR_DIR_NOT_EMPTY);
    EXPECT_TRUE(M().RemoveDirectory("C:\\P\\Empty"));
    EXPECT_FALSE(M().RemoveDirectory("C:\\"));
    // Once the program no longer counts as running, its file can be deleted like any other.
    M().SetProgramRunning(false);
    EXPECT_TRUE(M().DeleteFile("C:\\P\\QuenbyUninstall.exe"));
}

TEST_F(Files, ShortNamesAreGivenAndFound) {
    Seed("os winme\nfile \"C:\\Program Files\\ORLAVI\\ORLAVI Mobile USB Download "
         "Driver\\QuenbyUninstall.exe\"\n"
         "dir \"C:\\Program Files (x86)\"\nfile C:\\DOS\\a.txt\n");
    // A long name becomes its first six characters, a tilde and a number, so QuenbyUninstall.exe
    // gives QUENBY~1.EXE. The two folders that both shorten to PROGRA are told apart as ~1 and ~2.
    // Names that are already short enough keep their stored spelling, whatever case was asked for.
    const struct {
        const char* path;
        const char* shortPath;
    } cases[] = {
        {"C:\\Program Files\\ORLAVI\\ORLAVI Mobile USB Download Driver\\QuenbyUninstall.exe",
         "C:\\PROGRA~1\\ORLAVI\\ORLAVI~1\\QUENBY~1.EXE"},
        {"C:\\Program Files (x86)", "C:\\PROGRA~2"},
        {"c:\\dos\\A.TXT", "C:\\DOS\\a.txt"},
    };
    for (const auto& c : cases) {
        std::string shortPath;
        // On success the result is the length without the terminating null.
        EXPECT_EQ(M().GetShortPathName(c.path, &shortPath, MAX_PATH), std::string(c.shortPath).size())
            << c.path;
        EXPECT_EQ(shortPath, c.shortPath);
        // The short form must also work as a path, leading back to an existing file or folder.
        EXPECT_NE(M().GetFileAttributes(shortPath), INVALID_FILE_ATTRIBUTES) << shortPath;
    }
    std::string shortPath;
    // When the buffer is too small, the result is the size needed, this time with the terminating
    // null: 12 characters plus 1 gives 13 for a buffer of 5.
    EXPECT_EQ(M().GetShortPathName("C:\\DOS\\a.txt", &shortPath, 5),
              std::string("C:\\DOS\\a.txt").size() + 1);
    EXPECT_EQ(M().GetShortPathName("C:\\none", &shortPath, MAX_PATH), 0u);
}

TEST_F(Files, RemovalsAtTheNextStartGoToPendingFileRenameOperationsInOrder) {
    Seed("os win7-x64\nfile C:\\P\\a.txt\n");
    // A null target asks for removal instead of a move.
    ASSERT_TRUE(M().MoveFileEx("C:\\P\\a.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    // The path is stored in resolved form, so this one is recorded as C:\P.
    ASSERT_TRUE(M().MoveFileEx("c:\\p\\..\\P", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_FALSE(M().MoveFileEx("\\\\server\\x", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_EQ(M().GetLastError(), ERROR_INVALID_NAME);
    const std::string dump = DumpMachine(Root());
    EXPECT_NE(
        dump.find("\"PendingFileRenameOperations\"=multi:\"\\??\\C:\\P\\a.txt\",\"\",\"\\??\\C:\\P\",\"\"\n"),
        std::string::npos)
        << dump;
}

TEST_F(Files, ThePendingRemovalsAreTheAdministratorsToAskFor) {
    Seed("os win7-x64\nadmin no\nfile C:\\P\\a.txt\n");
    // The list is kept in the machine's part of the registry, which a user who is not an
    // administrator may not change.
    EXPECT_FALSE(M().MoveFileEx("C:\\P\\a.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_EQ(M().GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(Files, AProfileSectionIsWrittenWholeWithEveryLineOfOneKey) {
    Seed("os winme\nfile C:\\WINDOWS\\wininit.ini <<END\n; kept\n[other]\nx=1\nEND\n");
    const std::string file = "C:\\WINDOWS\\wininit.ini";
    ASSERT_TRUE(M().WritePrivateProfileSection("rename", {"C:\\JUNK0=A", "NUL=C:\\JUNK0"}, file));
    // Replaces the whole section, so more lines are added by reading it, appending and writing
    // everything back. Writing key by key would not do, since NUL occurs once for every file to
    // remove and each of those lines has to stay.
    std::vector<std::string> lines;
    M().GetPrivateProfileSection("rename", &lines, "wininit.ini"); // a bare name is in the Windows folder
    lines.insert(lines.end(), {"C:\\JUNK1=B", "NUL=C:\\JUNK1"});
    ASSERT_TRUE(M().WritePrivateProfileSection("rename", lines, file));
    // The comment and the other section survive both writes, the new section goes to the end, and
    // lines end in CR LF.
    EXPECT_EQ(testsupport::ReadFile(Root() / "fs/C/WINDOWS/wininit.ini"),
              "; "
              "kept\r\n[other]\r\nx=1\r\n[rename]\r\nC:\\JUNK0=A\r\nNUL=C:\\JUNK0\r\nC:\\JUNK1=B\r\nNUL=C:"
              "\\JUNK1\r\n");
    // A line break inside an entry would turn it into two lines of the file, so the write is
    // refused.
    EXPECT_FALSE(M().WritePrivateProfileSection("rename", {"a\nb"}, file));
}

// A section that would make the file larger than it is read at is refused, as a failed write: the file
// stays as it was, readable and writable. One that makes it exactly that large is stored.
TEST_F(Files, AProfileSectionPastTheReadLimitIsRefusedAndTheFileKept) {
    Seed("os winme\nfile C:\\WINDOWS\\wininit.ini <<END\n[other]\nx=1\nEND\n");
    const std::string file = "C:\\WINDOWS\\wininit.ini";
    const std::filesystem::path host = Root() / "fs/C/WINDOWS/wininit.ini";
    // Written through the machine first, so that the size measured next already includes the
    // section header and the line ends as it stores them.
    ASSERT_TRUE(M().WritePrivateProfileSection("rename", {"k=v"}, file));
    const std::string seeded = testsupport::ReadFile(host);
    // A value of `fills` bytes in place of "v" makes the file as large as it is read at.
    const std::size_t fills = kIniFileLimit - (seeded.size() - 1);
    // The "v" already in the file is one byte, so everything else takes size minus 1 and `fills`
    // is what remains up to the limit. The same value in a new section is too much, because the
    // old section stays and a second header is added.
    const struct {
        const char* what;
        const char* section;
        std::size_t value;
        bool stored;
    } cases[] = {
        {"a value that makes the file one byte too large", "rename", fills + 1, false},
        {"a new section past the limit", "new", fills, false},
        {"a value that fills the file to the limit", "rename", fills, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from the same bytes, since the sizes were worked out from them.
        testsupport::WriteFile(host, seeded);
        const std::string line = "k=" + std::string(c.value, 'v');
        std::vector<std::string> lines;
        if (c.stored) {
            EXPECT_TRUE(M().WritePrivateProfileSection(c.section, {line}, file));
            EXPECT_EQ(std::filesystem::file_size(host), kIniFileLimit);
            // The count includes a terminator for each line, hence the 1; below, "k=v" counts as 4
            // in the same way.
            EXPECT_EQ(M().GetPrivateProfileSection(c.section, &lines, file), line.size() + 1);
            // Compared inside EXPECT_TRUE, so that a mismatch does not print a line of many
            // megabytes.
            EXPECT_TRUE(lines == std::vector<std::string>{line});
            continue;
        }
        EXPECT_FALSE(M().WritePrivateProfileSection(c.section, {line}, file));
        EXPECT_EQ(M().GetLastError(), ERROR_FILE_TOO_LARGE);
        EXPECT_TRUE(testsupport::ReadFile(host) == seeded) << "the file changed";
        EXPECT_EQ(M().GetPrivateProfileSection("rename", &lines, file), 4u);
        EXPECT_EQ(lines, std::vector<std::string>{"k=v"});
        // A refused write must not block later ones: a line of the old length still fits and is
        // stored.
        EXPECT_TRUE(M().WritePrivateProfileSection("rename", {"k=w"}, file));
        EXPECT_EQ(M().GetPrivateProfileSection("rename", &lines, file), 4u);
        EXPECT_EQ(lines, std::vector<std::string>{"k=w"});
    }
}

} // namespace
