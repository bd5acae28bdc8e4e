// Where the files a partition table names are looked for, and why a name is looked for nowhere.

#include "app_target/source/TableFile.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Each stored name goes through three functions that must agree: one gives the path a name stands
// for, one gives it only if a file is there, and one gives the reason a name is refused, empty if
// it is usable.
TEST(TableFile, NamesAreFoundUnderTheFolderAndNeverOutsideIt) {
    testsupport::TempDir dir;
    // The folder is this machine's name: its backslash is no separator.
    const fs::path folder = dir / "tables\\v1";
    fs::create_directories(folder / "IMG");
    // A folder resolves to a path, as a missing file does, but doesn't count as found.
    fs::create_directories(folder / "Dir");
    testsupport::WriteFile(folder / "IMG" / "Modem.bin", "m");
    struct Case {
        const char* stored;
        std::optional<fs::path> path; // under the folder
        bool found;
        const char* unusable;
    };
    // Letter case follows the disk, so img\\modem.bin comes back as IMG/Modem.bin.
    // IMG\\..\\..\\x.bin goes one level down and two up, which ends above the folder.
    const Case cases[] = {
        {"img\\modem.bin", fs::path("IMG") / "Modem.bin", true, ""},
        {"IMG/Modem.bin", fs::path("IMG") / "Modem.bin", true, ""},
        {"missing.bin", fs::path("missing.bin"), false, ""},
        {"dir", fs::path("Dir"), false, ""},
        {"", std::nullopt, false, "no file named in the table"},
        {"..\\v1\\IMG\\Modem.bin", std::nullopt, false, "leads out of the table's folder"},
        {"IMG\\..\\..\\x.bin", std::nullopt, false, "leads out of the table's folder"},
        {"/etc/hostname", std::nullopt, false, "leads out of the table's folder"},
        {"C:\\IMG\\Modem.bin", std::nullopt, false, "leads out of the table's folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        const std::string base = folder.string() + "/";
        const std::optional<fs::path> expected =
            c.path ? std::optional<fs::path>(folder / *c.path) : std::optional<fs::path>();
        EXPECT_EQ(TableFilePath(base, c.stored), expected);
        // A usable name with no file behind it gives nullopt here, although its path is known.
        EXPECT_EQ(FindTableFile(base, c.stored), c.found ? expected : std::nullopt);
        EXPECT_EQ(UnusableTableName(c.stored), c.unusable);
    }
}

} // namespace
