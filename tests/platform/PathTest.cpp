/*
 * Checks path handling for names written with either slash, as text first and then against real
 * folders. The text tests split, join and convert names and decide which ones stay inside their
 * folder, with no file needed. The lookup tests build a temporary tree and expect stored names to
 * match it in any case, while a name given on this machine is first tried exactly as written.
 */
#include "platform/path/Path.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace pp = platform::path;

TEST(Path, Texts) {
    struct Case {
        const char *path, *base, *folder, *stem, *ext;
    } cases[] = {
        {"C:\\korvane\\temp\\ostrel.log.csv", "ostrel.log.csv", "C:\\korvane\\temp", "ostrel.log", ".csv"},
        {"run/images/app.bin", "app.bin", "run/images", "app", ".bin"},
        {"mixed\\dir/file", "file", "mixed\\dir", "file", ""},
        {"table.ptt", "table.ptt", "", "table", ".ptt"},
        {".hidden", ".hidden", "", ".hidden", ""},
        {"dir\\", "", "dir", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pp::BaseName(c.path), c.base) << c.path;
        EXPECT_EQ(pp::Folder(c.path), c.folder) << c.path;
        EXPECT_EQ(pp::Stem(c.path), c.stem) << c.path;
        EXPECT_EQ(pp::Extension(c.path), c.ext) << c.path;
    }
    EXPECT_EQ(pp::Join("run", "sim.ini"), "run/sim.ini");
    // Separators on both sides of the joint become one, and the backslash already there is kept
    // rather than turned into a slash.
    EXPECT_EQ(pp::Join("C:\\work\\", "\\temp"), "C:\\work\\temp");
    EXPECT_EQ(pp::Join("", "a"), "a");
    EXPECT_EQ(pp::ToNative(".\\loader\\X.BIN"), "./loader/X.BIN");
}

TEST(Path, NamesThatLeaveTheirFolderAreNotContained) {
    struct Case {
        const char* name;
        bool contained;
    };
    // Two dots count only as a whole component, so a..b.bin stays inside. img\..\..\x goes one
    // folder down and two up, which leaves it. A drive letter is refused even without a slash, as
    // in c:x.
    for (const Case& c : {Case{"boot.bin", true}, Case{"img\\modem.bin", true}, Case{"img/modem.bin", true},
                          Case{"a..b.bin", true}, Case{"", false}, Case{"../x", false}, Case{"..\\x", false},
                          Case{"img\\..\\..\\x", false}, Case{"/tmp/x", false}, Case{"\\x", false},
                          Case{"C:\\x", false}, Case{"c:x", false}, Case{"..", false}}) {
        EXPECT_EQ(pp::IsContainedName(c.name), c.contained) << c.name;
    }
}

TEST(Path, ResolvesStoredNamesCaseInsensitively) {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir / "Images" / "Boot");
    testsupport::WriteFile(dir / "Images" / "Boot" / "Loader.BIN", "x");
    testsupport::WriteFile(dir / "exact.bin", "y");

    EXPECT_EQ(pp::Resolve(dir.path(), "exact.bin"), dir / "exact.bin");
    EXPECT_EQ(pp::Resolve(dir.path(), "images\\boot\\loader.bin"),
              dir.path() / "Images" / "Boot" / "Loader.BIN");
    EXPECT_EQ(pp::Resolve(dir.path(), ".\\IMAGES/BOOT/LOADER.bin"),
              dir.path() / "Images" / "Boot" / "Loader.BIN");
    const auto abs = (dir.path() / "Images" / "Boot" / "Loader.BIN").string();
    // An absolute name is taken alone, so the folder passed with it need not exist.
    EXPECT_EQ(pp::Resolve("/nowhere", abs), abs);
    // Not found: the exact path, so the caller's message names what was asked for.
    EXPECT_EQ(pp::Resolve(dir.path(), "images\\none.bin"), dir.path() / "images/none.bin");
}

// A name given on this machine is taken as it is when it names a file, a backslash in a folder's name
// included; one stored in Windows form still resolves.
TEST(Path, GivenNamesAreTakenAsTheyAreBeforeAsStoredOnes) {
    testsupport::TempDir dir;
    // A backslash is an ordinary character in a file name here, so this makes one folder called
    // sw\tables. The nested Sw/Tables below is what the same text means in Windows form, and both
    // must exist to show which reading wins.
    std::filesystem::create_directories(dir / "sw\\tables");
    testsupport::WriteFile(dir / "sw\\tables" / "main.ptt", "[partition_table_config_start]");
    std::filesystem::create_directories(dir / "Sw" / "Tables");
    testsupport::WriteFile(dir / "Sw" / "Tables" / "Main.ptt", "stored");
    const auto own = (dir / "sw\\tables" / "main.ptt").string();
    struct Case {
        const char* what;
        std::filesystem::path folder;
        std::string name;
        std::filesystem::path found;
    };
    const Case cases[] = {
        {"absolute, a backslash in a folder's name", "/nowhere", own, own},
        {"relative, a backslash in a folder's name", dir.path(), "sw\\tables/main.ptt", own},
        {"stored in Windows form", dir.path(), "SW\\TABLES\\MAIN.PTT",
         dir.path() / "Sw" / "Tables" / "Main.ptt"},
        {"found nowhere: the stored reading", dir.path(), "sw\\none.ptt", dir.path() / "sw/none.ptt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pp::ResolveGiven(c.folder, c.name), c.found) << c.what;
    }
}
