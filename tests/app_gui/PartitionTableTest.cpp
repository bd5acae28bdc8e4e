// The partition-table object without a window: the .ptt reader and what it derives, the overlap check,
// the image CRCs, the MD5 list, and the selection around a run.
#include "BadFiles.h"
#include "HoldTableModel.h"
#include "TableFiles.h"
#include "TestSupport.h"
#include "app_target/source/Crc.h"
#include "panel/PartitionTableModel.h"
#include "platform/profile/Profile.h"
#include "platform/ui/ScriptedDialogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using platform::ui::CScriptedDialogs;
using tablefiles::Keys;
using tablefiles::PartitionRow;
using testing::ElementsAre;
using testing::IsEmpty;

// The table's folder is handed over with its trailing slash.
std::string Folder(const fs::path& p) {
    return p.string() + "/";
}

// The log callback set in the constructor captures this, so a rig must stay where it was built: a
// copy or move would leave the callback writing to the old object's log.
struct TableRig {
    testsupport::TempDir dir;
    CScriptedDialogs dialogs;
    CPartitionTableModel table{dialogs};
    std::vector<std::string> log;

    TableRig() {
        table.SetLog([this](const std::string& line) { log.push_back(line); });
    }
    // Points the table at `file` in its folder and loads it.
    int Load(const fs::path& file) {
        // Both values must be set before the load, which finds the table by its path and the
        // images through the folder. The result is 1 for a table that was accepted and 0
        // otherwise.
        table.SetTablePath(file.string());
        table.SetTableFolder(Folder(file.parent_path()));
        return table.LoadPartitionTable();
    }
    // The file is t.ptt every time, so a second call on the same rig would replace the first
    // table.
    int LoadRows(const std::vector<PartitionRow>& parts, const Keys& header = {}) {
        return Load(tablefiles::WriteTable(dir / "t.ptt", parts, header));
    }
    // START's hold of the table's files summed for the check, then the check of the list.
    int Check(int skipBootLoaderSearch) {
        // The hold comes first because the check of the list works on what the hold has summed. A
        // refused hold gives -2, which cannot be mistaken for the 0 of a passing list or the -1 of
        // a failing one.
        HoldAsk ask;
        ask.md5 = true;
        const std::string refusal = HoldTableAlone(table, ask, true);
        EXPECT_EQ(refusal, "");
        return refusal.empty() ? table.CheckMd5List(skipBootLoaderSearch) : -2;
    }
    // START's hold with the CRCs for a page size: 1 when held.
    int Crcs(int pageSize) {
        HoldAsk ask;
        // A page size of 0 asks for CRCs over whole images, with no spare bytes left out.
        ask.crcPageSize = pageSize;
        return HoldTableAlone(table, ask, false).empty() ? 1 : 0;
    }
    // Byte i is (i * 131 + seed) & 0xFF, so the content is the same on every run and repeats after
    // 256 bytes. With seed 1 it starts 1, 132, 7. Different seeds give images of one size
    // different content, so mixing them up shows in the CRC.
    void WriteImage(const std::string& name, std::size_t size, uint8_t seed = 1) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>((i * 131 + seed) & 0xFF);
        }
        // Names such as t/in.bin need their folder made first.
        fs::create_directories((dir / name).parent_path());
        testsupport::WriteFile(dir / name, bytes);
    }
};

// ---- the reader

TEST(PartitionTableRead, WindowsTableFindsItsFilesAndDerivesFields) {
    TableRig rig;
    const fs::path set = tablefiles::CopyNandSet(rig.dir / "nand");
    ASSERT_EQ(rig.Load(set / "main.ptt"), 1);
    EXPECT_EQ(rig.table.GetPartitionCount(), 5);
    EXPECT_EQ(rig.table.GetBootFileName(), "boot.bin");
    EXPECT_EQ(rig.table.GetBootMajorVersion(), 3);
    EXPECT_EQ(rig.table.GetBootMinorVersion(), 2);

    // Entry 0 answers with index 0, unlike the unused entries further down, which answer -1.
    EXPECT_EQ(rig.table.GetPartition(0).index, 0);
    const CPartition kernel = rig.table.GetPartition(2);
    EXPECT_EQ(kernel.index, 2);
    EXPECT_EQ(kernel.name, "KERNEL");
    EXPECT_EQ(kernel.image_size, 5000) << "\"Images\\Kernel.BIN\" is images/kernel.bin";
    // The partition is 0x40000 = 262144 bytes, so an image of 5000 leaves 257144.
    EXPECT_EQ(kernel.margin, 0x40000 - 5000);
    // Loading computes no CRC. 0xFFFFFFFF with a length of -1 is the state before one is taken,
    // and also what a missing image keeps.
    EXPECT_EQ(kernel.crc, 0xFFFFFFFFu);
    EXPECT_EQ(kernel.crc_length, -1);
    // Load alone gives 0x0A and exec adds 0x04, making 0x0E. The AttributeFlags test takes the
    // bits one at a time.
    EXPECT_EQ(rig.table.GetPartition(1).attribute_flags, 0x0Eu); // load and exec
    EXPECT_EQ(rig.table.GetPartition(3).attribute_flags, 0x09u); // protected
    EXPECT_EQ(rig.table.GetPartition(4).attribute_flags, 0x120u) << "system and read-only volume";
    // Unused entries and indexes outside the table.
    EXPECT_EQ(rig.table.GetPartition(6).index, -1);
    // Indexes on either side of the table, 21 and -1, return an empty partition instead of reading
    // outside the array.
    EXPECT_EQ(rig.table.GetPartition(21).index, -1);
    EXPECT_EQ(rig.table.GetPartition(-1).name, "");
    EXPECT_THAT(rig.dialogs.History(), IsEmpty());
}

// The table as read, a line a partition: what the window shows and a run is given.
std::string Dump(const CPartitionTableModel& table) {
    std::string text;
    // Bounded by the partition count, so a refused table, whose count is 0, gives an empty text.
    for (int i = 1; i <= table.GetPartitionCount(); ++i) {
        const CPartition p = table.GetPartition(i);
        char line[256];
        // Output is cut to the buffer, so a line over 255 characters would lose its end, newline
        // included. The casts make the arguments fit %X and %lld whatever integer types the fields
        // have.
        std::snprintf(line, sizeof line,
                      "%d %s %s id=0x%X at=0x%X size=0x%X image=%d margin=%d protection=%d flags=0x%X "
                      "critical=%d tolvo=%d crc=%08X/%lld\n",
                      p.index, p.name.c_str(), p.path.c_str(), static_cast<unsigned>(p.id),
                      static_cast<unsigned>(p.offset), static_cast<unsigned>(p.size), p.image_size, p.margin,
                      p.protection, p.attribute_flags, p.critical, p.tolvo, p.crc,
                      static_cast<long long>(p.crc_length));
        text += line;
    }
    return text;
}

TEST(PartitionTableRead, TheNandSetReadsAsItsTextSays) {
    TableRig rig;
    const fs::path set = tablefiles::CopyNandSet(rig.dir / "nand");
    ASSERT_EQ(rig.Load(set / "main.ptt"), 1);
    // Paths are printed as the table spells them, backslashes and capitals included, while the
    // image sizes prove that the files were found. The margins follow from size less image: for
    // LOADER 0x20000 is 131072, less 3000 is 128072.
    EXPECT_EQ(
        Dump(rig.table),
        R"(1 LOADER images\loader.bin id=0x1 at=0x0 size=0x20000 image=3000 margin=128072 protection=0 flags=0xE critical=0 tolvo=0 crc=FFFFFFFF/-1
2 KERNEL Images\Kernel.BIN id=0x10 at=0x20000 size=0x40000 image=5000 margin=257144 protection=0 flags=0x0 critical=0 tolvo=0 crc=FFFFFFFF/-1
3 CALIB images\calib.bin id=0x20 at=0x60000 size=0x20000 image=1000 margin=130072 protection=1 flags=0x9 critical=1 tolvo=0 crc=FFFFFFFF/-1
4 SYSTEM images\system.img id=0xF2 at=0x80000 size=0x80000 image=6436 margin=517852 protection=0 flags=0x120 critical=0 tolvo=0 crc=FFFFFFFF/-1
5 TOLVO images\tolvo.bin id=0x30 at=0x100000 size=0x20000 image=700 margin=130372 protection=0 flags=0x0 critical=0 tolvo=1 crc=FFFFFFFF/-1
)");
}

TEST(PartitionTableRead, HeaderVariants) {
    // Every case loads the same protected partition with its 100-byte image, so differences in the
    // result come from the header alone.
    struct Case {
        const char* what;
        Keys header;
        std::string boot;
        int major;
        int protection; // of a partition with partition_protected 1 and an image of 100 bytes
        uint32_t flags;
    };
    // A bootnand major version other than 0 decides, and SWboot is then ignored; with 0 or none
    // the SWboot version counts. Layouts 1 and 2 replace a protection of 1 with the image size,
    // 100, and give no flags. Layout 3 keeps the 1 and gives 0x09. With no version at all, the 1
    // stays and there are no flags.
    const std::vector<Case> cases = {
        {"bootnand 2 hides SWboot",
         {{"bootnand_major_version", "2"},
          {"BootNand", "nand.bin"},
          {"SWboot_layout_major_version", "3"},
          {"SWboot", "sw.bin"}},
         "nand.bin",
         2,
         100,
         0},
        {"only SWboot 3", {{"SWboot_layout_major_version", "3"}, {"SWboot", "sw.bin"}}, "sw.bin", 3, 1, 0x09},
        {"bootnand 0 reads SWboot, missing SWboot empties the name",
         {{"bootnand_major_version", "0"}, {"BootNand", "nand.bin"}, {"SWboot_layout_major_version", "1"}},
         "",
         1,
         100,
         0},
        {"no version", {{"BootNand", "nand.bin"}}, "", 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableRig rig;
        // The image has to exist before the load, which is when its size is taken into the
        // protection value.
        rig.WriteImage("p.bin", 100);
        ASSERT_EQ(rig.LoadRows({{"P", "p.bin", 0, 0x1000, 0x10, {{"partition_protected", "1"}}}}, c.header),
                  1);
        EXPECT_EQ(rig.table.GetBootFileName(), c.boot);
        EXPECT_EQ(rig.table.GetBootMajorVersion(), c.major);
        EXPECT_EQ(rig.table.GetPartition(1).protection, c.protection);
        EXPECT_EQ(rig.table.GetPartition(1).attribute_flags, c.flags);
    }
}

TEST(PartitionTableRead, AttributeFlags) {
    struct Case {
        const char* what;
        int id;
        Keys keys;
        uint32_t flags;
    };
    // The value is read as a number, so 1, 01 and 0x1 all switch load on, while 2 and 0x11 do not;
    // partition_protected counts with 2 as well. Of the three volume kinds one bit is given:
    // parameter (0x10) goes before system (0x20), and system before application (0x40). The case
    // with eight other keys gives 0x3001F80, which is exactly eight bits, one for each key.
    const std::vector<Case> cases = {
        {"load 1", 0x10, {{"partition_load", "1"}}, 0x0A},
        {"load 01", 0x10, {{"partition_load", "01"}}, 0x0A},
        {"load 0x1", 0x10, {{"partition_load", "0x1"}}, 0x0A},
        {"load 2", 0x10, {{"partition_load", "2"}}, 0},
        {"load 0x11", 0x10, {{"partition_load", "0x11"}}, 0},
        {"protected 2", 0x10, {{"partition_protected", "2"}}, 0x09},
        {"load and exec", 0x10, {{"partition_load", "1"}, {"partition_exec", "1"}}, 0x0E},
        {"header", 0x10, {{"partition_header", "1"}}, 0x08},
        {"system and parameter",
         0xF2,
         {{"partition_system_volume", "1"}, {"partition_parameter_volume", "1"}},
         0x10},
        {"system alone", 0xF2, {{"partition_system_volume", "1"}}, 0x20},
        {"application under system",
         0xF2,
         {{"partition_application_volume", "1"}, {"partition_system_volume", "1"}},
         0x20},
        {"application alone", 0xFE, {{"partition_application_volume", "1"}}, 0x40},
        {"every other volume bit",
         0xF0,
         {{"partition_mandatory_volume", "1"},
          {"partition_read_only_volume", "1"},
          {"partition_format_if_not_mounted_volume", "1"},
          {"partition_garbage_collector_enabled_volume", "1"},
          {"partition_usb_access_volume", "1"},
          {"partition_xip", "1"},
          {"partition_memdump_buffers", "1"},
          {"partition_mtrace_buffers", "1"}},
         0x3001F80},
        {"volume bits outside 0xF0..0xFE",
         0xEF,
         {{"partition_system_volume", "1"}, {"partition_xip", "1"}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableRig rig;
        // The header must give layout 3 or above, since lower layouts derive no flags and all
        // cases would read 0. No image is written, because the flags do not depend on one.
        ASSERT_EQ(rig.LoadRows({{"P", "p.bin", 0, 0x1000, c.id, c.keys}}, {{"bootnand_major_version", "5"}}),
                  1);
        EXPECT_EQ(rig.table.GetPartition(1).attribute_flags, c.flags);
    }
}

TEST(PartitionTableRead, OldLayoutsTakeImageSizes) {
    TableRig rig;
    // 300 is a size none of the table's values has, so finding it in a field shows that it came
    // from the image.
    rig.WriteImage("a.bin", 300);
    ASSERT_EQ(
        rig.LoadRows({{"A", "a.bin", 0, 0x1000, 0x10, {{"partition_shadow", "1"}, {"partition_load", "1"}}},
                      {"FS", "a.bin", 0x1000, 0x1000, 0x71, {{"partition_shadow", "5"}}},
                      {"RAW", "a.bin", 0x2000, 0x1000, 0x70, {{"partition_shadow", "5"}}}},
                     {{"bootnand_major_version", "1"}}),
        1);
    // A shadow of 1 is replaced by the image size. The RAW partition's 5 below is not 1 and is
    // kept as written.
    EXPECT_EQ(rig.table.GetPartition(1).shadow, 300);
    EXPECT_EQ(rig.table.GetPartition(1).attribute_flags, 0u) << "no flags below layout 3";
    // Ids 0x71 and 0x70 sit on either side of the boundary: with the same 5 in the table, the
    // first loses it and the second keeps it.
    EXPECT_EQ(rig.table.GetPartition(2).shadow, 0) << "file-system partition";
    EXPECT_EQ(rig.table.GetPartition(3).shadow, 5);
}

TEST(PartitionTableRead, Selection) {
    struct Case {
        // The three keys run through all eight combinations, so no pair of them can interact
        // unnoticed.
        int critical, forceUnselect, tolvo;
        int main, tolvoTable; // selected in the main table, in the Tolvo table
    };
    // In the main table a partition starts selected only if all three keys are 0. In the Tolvo
    // table the tolvo key alone decides: with critical 1, force 1 and tolvo 1 it is still
    // selected.
    const std::vector<Case> cases = {
        {0, 0, 0, 1, 0}, {1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {1, 1, 0, 0, 0},
        {0, 0, 1, 0, 1}, {1, 0, 1, 0, 1}, {0, 1, 1, 0, 1}, {1, 1, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "critical " << c.critical << " force " << c.forceUnselect << " tolvo " << c.tolvo);
        const Keys keys = {{"partition_critical", std::to_string(c.critical)},
                           {"partition_ostrel_force_unselect", std::to_string(c.forceUnselect)},
                           {"partition_tolvo", std::to_string(c.tolvo)}};
        for (int tolvoTable : {0, 1}) {
            TableRig rig;
            // Set before the load, because the load works out the selected values.
            rig.table.SetTolvoTable(tolvoTable);
            ASSERT_EQ(rig.LoadRows({{"P", "p.bin", 0, 0x1000, 0x10, keys}}), 1);
            EXPECT_EQ(rig.table.GetPartition(1).selected, tolvoTable ? c.tolvoTable : c.main)
                << "table " << tolvoTable;
        }
    }
}

TEST(PartitionTableRead, MissingEmptyAndOutOfRangeTables) {
    {
        TableRig rig;
        // A missing file opens no message box here; the load just returns 0.
        EXPECT_EQ(rig.Load(rig.dir / "none.ptt"), 0);
        EXPECT_EQ(rig.table.GetPartitionCount(), 0);
        EXPECT_THAT(rig.dialogs.History(), IsEmpty()) << "the run control names the missing table";
    }
    {
        TableRig rig;
        // The last argument keeps the helper from writing its own number_of_partition line. The
        // row is in the file, but without the count it is not read.
        EXPECT_EQ(rig.Load(tablefiles::WriteTable(rig.dir / "t.ptt", {{"P", "p.bin"}}, {}, false)), 0)
            << "number_of_partition missing";
        EXPECT_THAT(rig.dialogs.History(), IsEmpty());
    }
    // 21 is the first count above the limit. 4294967295 is -1 when squeezed into 32 signed bits
    // and 99999999999 does not fit 32 bits at all, so these two catch a count that is cut down
    // before it is compared.
    for (const char* count : {"21", "-1", "4294967295", "99999999999"}) {
        SCOPED_TRACE(count);
        TableRig rig;
        std::vector<PartitionRow> parts;
        // All 21 rows are really written and lie end to end, so the refusal can come neither from
        // missing rows nor from an overlap.
        for (int i = 0; i < 21; ++i) {
            parts.push_back({"P" + std::to_string(i), "p.bin", static_cast<uint32_t>(i) * 0x1000, 0x1000});
        }
        const fs::path file =
            tablefiles::WriteTable(rig.dir / "t.ptt", parts, {{"number_of_partition", count}}, false);
        EXPECT_EQ(rig.Load(file), 0);
        EXPECT_EQ(rig.table.GetPartitionCount(), 0);
        EXPECT_THAT(rig.dialogs.Messages(), ElementsAre("Partition Table File has more than 20 partitions"));
        // Refusal must leave no entries behind, not even the first 20, which would have fitted.
        for (int i = 1; i <= 20; ++i) {
            EXPECT_EQ(rig.table.GetPartition(i).index, -1);
        }
    }
}

TEST(PartitionTableRead, Overlap) {
    struct Case {
        const char* what;
        uint32_t offset1, size1, offset2, size2;
        bool passes;
    };
    // Ranges that merely touch are accepted, and the order of the rows makes no difference. At
    // 0xFFFF0000 a size of 0x20000 runs past 4 GiB and covers the start of the other partition, so
    // it is refused. A size of 0x10000 ends exactly at 4 GiB: in 32 bits that sum is 0, which must
    // not be taken for a wrap.
    const std::vector<Case> cases = {
        {"touching", 0x0, 0x10000, 0x10000, 0x10000, true},
        {"partial", 0x0, 0x10000, 0x8000, 0x10000, false},
        {"partial, other order", 0x8000, 0x10000, 0x0, 0x10000, false},
        {"containment", 0x0, 0x40000, 0x10000, 0x10000, false},
        {"identical", 0x10000, 0x10000, 0x10000, 0x10000, true},
        {"wraps at 4 GiB", 0xFFFF0000, 0x20000, 0x0, 0x10000, false},
        {"ends at 4 GiB", 0xFFFF0000, 0x10000, 0x0, 0x10000, true},
        {"apart", 0x0, 0x1000, 0x80000, 0x1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableRig rig;
        // Neither image exists; a missing image does not make the load fail, so the result depends
        // on the ranges alone.
        const int loaded =
            rig.LoadRows({{"A", "a.bin", c.offset1, c.size1}, {"B", "b.bin", c.offset2, c.size2}});
        EXPECT_EQ(loaded, c.passes ? 1 : 0);
        // Refusal empties the whole table, not just the partition that overlaps.
        EXPECT_EQ(rig.table.GetPartitionCount(), c.passes ? 2 : 0);
        if (c.passes) {
            EXPECT_THAT(rig.dialogs.Messages(), IsEmpty());
        } else {
            EXPECT_THAT(rig.dialogs.Messages(),
                        ElementsAre("Partition Table File has some partition overlapped "));
            EXPECT_EQ(rig.table.GetPartition(1).index, -1) << "a refused partition is never handed on";
        }
    }
}

TEST(PartitionTableRead, PathsOutsideTheFolderCountAsMissing) {
    TableRig rig;
    // The file outside is really there, so a size of 0 below comes from the rule about folders and
    // not from a missing file.
    rig.WriteImage("outside.bin", 100);
    rig.WriteImage("t/in.bin", 100);
    // The table lies in t, so the first name climbs to the existing file above and the second
    // reaches it absolutely. The last name is the folder itself, which is no image. The load still
    // returns 1: such names cost a partition its image, not the table its acceptance.
    ASSERT_EQ(rig.Load(tablefiles::WriteTable(rig.dir / "t" / "t.ptt",
                                              {{"UP", "..\\outside.bin", 0, 0x1000},
                                               {"ABS", (rig.dir / "outside.bin").string(), 0x1000, 0x1000},
                                               {"IN", "in.bin", 0x2000, 0x1000},
                                               {"DIR", ".", 0x3000, 0x1000}})),
              1);
    EXPECT_EQ(rig.table.GetPartition(1).image_size, 0);
    EXPECT_EQ(rig.table.GetPartition(2).image_size, 0);
    EXPECT_EQ(rig.table.GetPartition(3).image_size, 100);
    EXPECT_EQ(rig.table.GetPartition(4).image_size, 0);
}

// A backslash in the folder's own name is a character of this machine's name for it, as the sequencer
// takes it: only the names the table holds are Windows names.
TEST(PartitionTableRead, AFolderNamedWithABackslashIsTakenAsItIs) {
    TableRig rig;
    // On this platform a backslash is an ordinary character in a file name, so this makes one
    // folder called set\v2 and not v2 inside set.
    const fs::path set = tablefiles::CopyNandSet(rig.dir / "set\\v2");
    // Where the folder's name read as a Windows name leads: another kernel image and no MD5 list.
    fs::create_directories(rig.dir / "set");
    const fs::path other = tablefiles::CopyNandSet(rig.dir / "set" / "v2");
    // The decoy image has 14 bytes against 5000, so reading the wrong folder would show in the
    // image size. Removing its list below makes the MD5 check fail there as well.
    testsupport::WriteFile(other / "images" / "kernel.bin", "another kernel");
    fs::remove(other / "main.md5");
    ASSERT_EQ(rig.Load(set / "main.ptt"), 1);
    EXPECT_EQ(rig.table.GetPartition(2).image_size, 5000);
    EXPECT_EQ(rig.Check(0), 0);
    EXPECT_THAT(rig.dialogs.History(), IsEmpty());
}

TEST(PartitionTableRead, AFileThatHoldsNoTableIsNamedWithWhy) {
    // Each reads as a table of 0 partitions; the dialog says which file and why.
    for (const testsupport::BadFile kind : testsupport::kBadFiles) {
        SCOPED_TRACE(testsupport::Name(kind));
        TableRig rig;
        const fs::path file = rig.dir / "t.ptt";
        // The size handed over is the reader's own limit, the one the refusal text names as 16
        // MiB.
        testsupport::PlaceBadFile(kind, file, platform::profile::kFileLimit);
        // Starts at a value the load does not give, so the 0 expected below has to come from a
        // load that really finished.
        int loaded = -1;
        EXPECT_TRUE(testsupport::EndsWithoutWaiting({file}, [&] { loaded = rig.Load(file); }));
        EXPECT_EQ(loaded, 0);
        EXPECT_EQ(rig.table.GetPartitionCount(), 0);
        EXPECT_EQ(rig.table.GetProblem(), testsupport::RefusalText(kind, file, "16 MiB"));
        EXPECT_THAT(rig.dialogs.History(), IsEmpty());
    }
    struct Case {
        const char* what;
        // Prepares the file inside the case's own rig and returns its path, which is not known
        // before the temporary folder exists.
        std::function<fs::path(TableRig&)> arrange;
        std::string problem; // after the file's path
    };
    // The bytes come from a fixed formula, not a random source, so a failure can be repeated.
    std::string random(3000, '\0');
    for (std::size_t i = 0; i < random.size(); ++i) {
        random[i] = static_cast<char>((i * 7919 + 13) % 251);
    }
    const std::vector<Case> cases = {
        {"missing", [](TableRig& r) { return r.dir / "none.ptt"; }, " does not exist"},
        {"3000 bytes of no table",
         [&random](TableRig& r) {
             testsupport::WriteFile(r.dir / "random.ptt", random);
             return r.dir / "random.ptt";
         },
         " holds no partition"},
        {"no number_of_partition",
         [](TableRig& r) {
             return tablefiles::WriteTable(r.dir / "t.ptt", {{"P", "p.bin"}}, {}, false);
         },
         " holds no partition"},
        {"overlapping",
         [](TableRig& r) {
             // The second partition starts at 0x8000, inside the first, which runs to 0xFFFF.
             return tablefiles::WriteTable(r.dir / "t.ptt",
                                           {{"A", "a.bin", 0, 0x10000}, {"B", "b.bin", 0x8000}});
         },
         ": Partition Table File has some partition overlapped"},
        {"a table",
         [](TableRig& r) {
             return tablefiles::WriteTable(r.dir / "t.ptt", {{"P", "p.bin"}});
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableRig rig;
        const fs::path file = c.arrange(rig);
        rig.Load(file);
        // The path goes in front only when a problem is expected; a good table must give an
        // entirely empty text.
        EXPECT_EQ(rig.table.GetProblem(), c.problem.empty() ? std::string() : file.string() + c.problem);
    }
    // No file chosen is no problem to tell.
    TableRig rig;
    // An empty path is also a load that returns 0, but unlike a missing file it has nothing to
    // name.
    rig.table.SetTablePath("");
    EXPECT_EQ(rig.table.LoadPartitionTable(), 0);
    EXPECT_EQ(rig.table.GetProblem(), "");
}

// ---- image CRCs

TEST(PartitionTableCrc, PageAndSpareAgainstStrippedData) {
    TableRig rig;
    // A unit is a page of 2048 bytes and its 64 spare bytes, 2112 together; 1024 of them make the
    // 2162688 bytes of both large images.
    constexpr std::size_t kUnits = 1024;
    rig.WriteImage("fs.img", kUnits * (2048 + 64), 7); // 2162688 bytes
    // The same size as the file-system image but another seed, so the id decides how it is summed
    // and a CRC taken from the wrong image would not match.
    rig.WriteImage("raw.bin", 2162688, 9);
    rig.WriteImage("empty.bin", 0);
    // The ids 0x71, 0x70 and 0xFF lie at the edges of the rule for leaving out spare bytes. The
    // empty image follows two real ones, so a CRC register that is not reset would show up in its
    // result.
    ASSERT_EQ(rig.LoadRows({{"FS", "fs.img", 0, 0x400000, 0x71},
                            {"RAW", "raw.bin", 0x400000, 0x400000, 0x70},
                            {"EMPTY", "empty.bin", 0x800000, 0x1000, 0x10},
                            {"MISSING", "missing.bin", 0x801000, 0x1000, 0x10},
                            {"BINARY", "raw.bin", 0x802000, 0x400000, 0xFF}}),
              1);
    ASSERT_EQ(rig.Crcs(2048), 1);

    // The pages of an image of kUnits units, their spare bytes left out.
    auto pagesOf = [](const std::vector<unsigned char>& image) {
        std::vector<uint8_t> stripped;
        for (std::size_t u = 0; u < kUnits; ++u) {
            // Takes 2048 bytes from the start of each 2112-byte unit. Unit 1, for example, gives
            // bytes 2112 to 4159, and the spare bytes 2048 to 2111 before it are skipped.
            stripped.insert(stripped.end(), image.begin() + static_cast<long>(u * 2112),
                            image.begin() + static_cast<long>(u * 2112 + 2048));
        }
        return stripped;
    };
    const std::vector<unsigned char> fs = testsupport::ReadBytes(rig.dir / "fs.img");
    EXPECT_EQ(rig.table.GetPartition(1).crc, Crc::Of(pagesOf(fs)));
    // 1024 pages of 2048 bytes: the length counts what went into the CRC, not the size of the
    // file.
    EXPECT_EQ(rig.table.GetPartition(1).crc_length, 2097152);

    const std::vector<unsigned char> raw = testsupport::ReadBytes(rig.dir / "raw.bin");
    EXPECT_EQ(rig.table.GetPartition(2).crc, Crc::Of(raw)) << "an id below 0x71 ignores the page size";
    EXPECT_EQ(rig.table.GetPartition(2).crc_length, 2162688);
    // Id 0xFF goes down as plain data, yet the loader checks its pages only, as it does for 0x71 to 0xFE.
    EXPECT_EQ(rig.table.GetPartition(5).crc, Crc::Of(pagesOf(raw)));
    EXPECT_EQ(rig.table.GetPartition(5).crc_length, 2097152);

    EXPECT_EQ(rig.table.GetPartition(3).crc, 0xFFFFFFFFu) << "not the previous image's register";
    // The CRC value is the same for an empty image and a missing one. The length tells them apart:
    // 0 for nothing to sum, -1 for no image.
    EXPECT_EQ(rig.table.GetPartition(3).crc_length, 0);
    EXPECT_EQ(rig.table.GetPartition(4).crc, 0xFFFFFFFFu);
    EXPECT_EQ(rig.table.GetPartition(4).crc_length, -1);
    EXPECT_THAT(rig.log, IsEmpty());

    // Without a page size the file-system image counts whole.
    ASSERT_EQ(rig.Crcs(0), 1);
    // The same table is held a second time, so the new result must replace the one taken with a
    // page size.
    EXPECT_EQ(rig.table.GetPartition(1).crc, Crc::Of(fs));
    EXPECT_EQ(rig.table.GetPartition(1).crc_length, static_cast<int>(fs.size()));
}

TEST(PartitionTableCrc, PageSizesAndSmallImages) {
    for (int page : {512, 2048, 4096}) {
        SCOPED_TRACE(page);
        TableRig rig;
        // The spare area is a 32nd of the page: 512 gives units of 528 bytes, 2048 gives 2112 and
        // 4096 gives 4224.
        const std::size_t unit = static_cast<std::size_t>(page + page / 32);
        // Three and a half units: the trailing half is left out of the CRC, so the length is 3 *
        // page, which is 1536 for pages of 512.
        rig.WriteImage("fs.img", 3 * unit + unit / 2, 3);
        // One byte short of a unit, the largest image without a single whole one. With pages of
        // 4096 it has 4223 bytes, more than its partition of 0x1000, and the table is accepted all
        // the same.
        rig.WriteImage("short.img", unit - 1, 4);
        ASSERT_EQ(
            rig.LoadRows({{"FS", "fs.img", 0, 0x10000, 0xFE}, {"SHORT", "short.img", 0x10000, 0x1000, 0x80}}),
            1);
        ASSERT_EQ(rig.Crcs(page), 1);
        const std::vector<unsigned char> bytes = testsupport::ReadBytes(rig.dir / "fs.img");
        std::vector<uint8_t> stripped;
        for (std::size_t u = 0; u < 3; ++u) {
            stripped.insert(stripped.end(), bytes.begin() + static_cast<long>(u * unit),
                            bytes.begin() + static_cast<long>(u * unit + static_cast<std::size_t>(page)));
        }
        EXPECT_EQ(rig.table.GetPartition(1).crc, Crc::Of(stripped));
        EXPECT_EQ(rig.table.GetPartition(1).crc_length, 3 * page);
        EXPECT_EQ(rig.table.GetPartition(2).crc, 0xFFFFFFFFu) << "no whole unit";
        EXPECT_EQ(rig.table.GetPartition(2).crc_length, 0);
    }
}

// An image that is no regular file has no CRC, as a missing one: the open refuses it, never waiting on a
// FIFO; the other images are computed.
TEST(PartitionTableCrc, ImagesThatAreNoRegularFileHaveNoCrcAndAreNotWaitedOn) {
    for (const testsupport::BadFile kind :
         {testsupport::BadFile::Fifo, testsupport::BadFile::DevZeroLink, testsupport::BadFile::Folder}) {
        SCOPED_TRACE(testsupport::Name(kind));
        TableRig rig;
        rig.WriteImage("good.bin", 5000);
        // The bad image belongs to the first partition, so the good one after it also shows that
        // the work goes on past a refusal.
        testsupport::PlaceBadFile(kind, rig.dir / "bad.bin", 0);
        ASSERT_EQ(rig.LoadRows({{"BAD", "bad.bin", 0, 0x10000}, {"GOOD", "good.bin", 0x10000, 0x10000}}), 1);
        // Starts at the value for a refused hold, so the 1 expected below must be set by the call
        // itself.
        int result = 0;
        EXPECT_TRUE(testsupport::EndsWithoutWaiting({rig.dir / "bad.bin"}, [&] { result = rig.Crcs(0); }));
        EXPECT_EQ(result, 1);
        EXPECT_EQ(rig.table.GetPartition(1).crc, 0xFFFFFFFFu);
        EXPECT_EQ(rig.table.GetPartition(2).crc, Crc::Of(testsupport::ReadBytes(rig.dir / "good.bin")));
    }
}

// ---- MD5 list

struct Md5Rig : TableRig {
    // The folder of the copied set. The constructor fills it and loads main.ptt from it, so tests
    // start from a loaded table whose list passes.
    fs::path set;
    Md5Rig() {
        set = tablefiles::CopyNandSet(dir / "nand");
        // EXPECT and not ASSERT, because a fatal GoogleTest assertion returns from its function
        // and cannot be used in a constructor.
        EXPECT_EQ(Load(set / "main.ptt"), 1);
    }
    std::vector<std::string> ListLines() const {
        std::vector<std::string> lines;
        std::ifstream in(set / "main.md5");
        for (std::string line; std::getline(in, line);) {
            // A carriage return is taken off so that edits at the end of a line touch the digest.
            // The emptiness check has to come first, since back() must not be called on an empty
            // string.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            lines.push_back(line);
        }
        return lines;
    }
    // Lines end in a plain newline whatever the list had before, so an edited list also changes
    // its line endings.
    void WriteList(const std::vector<std::string>& lines) const {
        std::string text;
        for (const std::string& l : lines) {
            text += l + "\n";
        }
        testsupport::WriteFile(set / "main.md5", text);
    }
    // Counts lines from 0 and does not check the number, so it has to exist in the list. The whole
    // list is written again.
    void EditLine(int line, const std::function<void(std::string&)>& edit) const {
        std::vector<std::string> lines = ListLines();
        edit(lines[static_cast<std::size_t>(line)]);
        WriteList(lines);
    }
    // Rewrites one line of main.ptt and reads the table again.
    void EditTable(const std::string& line, const std::string& replacement) {
        std::string text = testsupport::ReadFile(set / "main.ptt");
        // Finds the first occurrence only, so the text passed in must pick out the right place by
        // itself. If it is not there, the assertion ends this helper but not the test that called
        // it.
        const std::size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos) << line;
        text.replace(at, line.size(), replacement);
        testsupport::WriteFile(set / "main.ptt", text);
        // The object keeps what it has parsed, so without a new load the edit on disk would have
        // no effect on the check.
        ASSERT_EQ(Load(set / "main.ptt"), 1);
    }
};

TEST(PartitionTableMd5, MainList) {
    struct Case {
        const char* what;
        std::function<void(Md5Rig&)> change;
        int result;
    };
    // Turns a line number and an edit into a change for the table of cases. Both are captured by
    // value, because the returned function runs after this call has ended.
    const auto editLine = [](int line, std::function<void(std::string&)> edit) {
        return [line, edit](Md5Rig& rig) { rig.EditLine(line, edit); };
    };
    // A list passes only if the boot file's entry and all five partitions agree with the files.
    // Names may have up to 19 characters and digests need 32: a digest of 31 fails, while
    // characters beyond 32 are ignored. An image that is gone passes only when its entry is 32
    // zeros.
    const std::vector<Case> cases = {
        {"all good", [](Md5Rig&) {}, 0},
        {"changed image",
         [](Md5Rig& rig) { testsupport::WriteFile(rig.set / "images/kernel.bin", "changed"); }, -1},
        {"last entry's image changed",
         [](Md5Rig& rig) { testsupport::WriteFile(rig.set / "images/tolvo.bin", "changed"); }, -1},
        {"changed boot file", [](Md5Rig& rig) { testsupport::WriteFile(rig.set / "Boot.bin", "changed"); },
         -1},
        {"upper-case list",
         [](Md5Rig& rig) {
             std::vector<std::string> lines = rig.ListLines();
             for (std::string& l : lines) {
                 // Starts after the last space, so the digest alone changes case. The names stay
                 // as they were, which leaves the digest's capitals as the reason for the failure.
                 for (std::size_t i = l.rfind(' ') + 1; i < l.size(); ++i) {
                     l[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(l[i])));
                 }
             }
             rig.WriteList(lines);
         },
         -1},
        {"zeros without image",
         [editLine](Md5Rig& rig) {
             fs::remove(rig.set / "images/calib.bin");
             editLine(3, [](std::string& l) { l = "CALIB 3 00000000000000000000000000000000"; })(rig);
         },
         0},
        {"image missing, digest listed", [](Md5Rig& rig) { fs::remove(rig.set / "images/calib.bin"); }, -1},
        {"no BOOTLOADER entry", editLine(0, [](std::string& l) { l.replace(0, 10, "BOOTLOADEX"); }), -1},
        {"boot file missing", [](Md5Rig& rig) { fs::remove(rig.set / "Boot.bin"); }, -1},
        {"list missing", [](Md5Rig& rig) { fs::remove(rig.set / "main.md5"); }, -1},
        {"short list",
         [](Md5Rig& rig) {
             // Drops the last entry and leaves five lines where six are needed, one for the boot
             // file and one for each partition.
             std::vector<std::string> lines = rig.ListLines();
             lines.pop_back();
             rig.WriteList(lines);
         },
         -1},
        {"last entry without its digest", editLine(5, [](std::string& l) { l = l.substr(0, l.rfind(' ')); }),
         -1},
        {"20-character name", editLine(1, [](std::string& l) { l.replace(0, 6, "LOADER_NAME_OF_20_CH"); }),
         -1},
        {"31-character digest", editLine(2, [](std::string& l) { l.pop_back(); }), -1},
        {"longer digest keeps its first 32", editLine(2, [](std::string& l) { l += "ffff"; }), 0},
        {"19-character name of no partition",
         editLine(4, [](std::string& l) { l.replace(0, 6, "NAME_OF_NINETEEN_CH"); }), -1},
        {"entries in another order",
         [](Md5Rig& rig) {
             std::vector<std::string> lines = rig.ListLines();
             // Exchanges LOADER and TOLVO. Entries are matched by name, so the check still passes.
             // The BOOTLOADER line stays where it was.
             std::swap(lines[1], lines[5]);
             rig.WriteList(lines);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh copy of the set, so files removed or changed by one do not reach
        // the next.
        Md5Rig rig;
        c.change(rig);
        EXPECT_EQ(rig.Check(0), c.result);
    }
}

TEST(PartitionTableMd5, AListThatCannotBeReadIsNamedWithWhy) {
    for (const testsupport::BadFile kind : testsupport::kBadFiles) {
        SCOPED_TRACE(testsupport::Name(kind));
        Md5Rig rig;
        const fs::path list = rig.set / "main.md5";
        // The real list has to go first, so that the bad one can take its path.
        fs::remove(list);
        // 1 MiB is the limit for a list and matches the size named in the refusal text. It is
        // smaller than the 16 MiB allowed for a table.
        testsupport::PlaceBadFile(kind, list, std::size_t{1} << 20);
        int result = 0;
        EXPECT_TRUE(testsupport::EndsWithoutWaiting({list}, [&] { result = rig.Check(0); }));
        EXPECT_EQ(result, -1);
        EXPECT_EQ(rig.table.Md5ListProblem(), testsupport::RefusalText(kind, list, "1 MiB"));
    }
    {
        Md5Rig rig;
        fs::remove(rig.set / "main.md5");
        EXPECT_EQ(rig.Check(0), -1);
        EXPECT_EQ(rig.table.Md5ListProblem(), (rig.set / "main.md5").string() + " does not exist");
    }
    {
        Md5Rig rig;
        std::vector<std::string> lines = rig.ListLines();
        // Five lines remain, and the whole list is refused for its length: the message names the
        // list and the six entries it should have, not the partition whose line is gone.
        lines.pop_back();
        rig.WriteList(lines);
        EXPECT_EQ(rig.Check(0), -1);
        EXPECT_EQ(rig.table.Md5ListProblem(),
                  (rig.set / "main.md5").string() + " is not an MD5 list of 6 entries");
    }
    // A list that was read says nothing of itself, whether its digests match or not: the image is named.
    Md5Rig rig;
    testsupport::WriteFile(rig.set / "images/kernel.bin", "changed");
    EXPECT_EQ(rig.Check(0), -1);
    EXPECT_EQ(rig.table.Md5ListProblem(), (rig.set / "images/kernel.bin").string() +
                                              " of partition 2 (KERNEL): MD5 differs from the list");
}

// A listed image that fails the check is named with why; one that cannot be read is never waited on.
TEST(PartitionTableMd5, AnImageThatFailsIsNamedWithWhy) {
    // A case replaces one image, CALIB, while its list entry keeps the digest of the original.
    // What differs is only why the file cannot match.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> place; // at images/calib.bin, removed first
        std::string why;                            // "" for an image that passes
    };
    // The read-error case links to /proc/self/mem, which on Linux opens as a regular file. Reading
    // it from offset 0 touches an unmapped address and fails with an input/output error, so the
    // failure appears after the open has succeeded.
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, "missing"},
        {"FIFO", [](const fs::path& f) { testsupport::PlaceBadFile(testsupport::BadFile::Fifo, f, 0); },
         "cannot be read: not a regular file"},
        {"folder", [](const fs::path& f) { testsupport::PlaceBadFile(testsupport::BadFile::Folder, f, 0); },
         "cannot be read: not a regular file"},
        // A regular file whose first read fails.
        {"read error", [](const fs::path& f) { fs::create_symlink("/proc/self/mem", f); },
         "cannot be read: Input/output error"},
        {"another digest",
         [](const fs::path& f) { testsupport::WriteFile(f, "calibration of another phone"); },
         "MD5 differs from the list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Md5Rig rig;
        const fs::path image = rig.set / "images/calib.bin";
        // Removed for every case: the link and the FIFO need a free path, and the missing case
        // needs nothing else.
        fs::remove(image);
        c.place(image);
        int result = 0;
        EXPECT_TRUE(testsupport::EndsWithoutWaiting({image}, [&] { result = rig.Check(0); }));
        EXPECT_EQ(result, -1);
        EXPECT_EQ(rig.table.Md5ListProblem(), image.string() + " of partition 3 (CALIB): " + c.why);
    }
    // Unread with a list entry of zeros, the image needs no match: nothing to tell.
    Md5Rig rig;
    fs::remove(rig.set / "images/calib.bin");
    std::vector<std::string> lines = rig.ListLines();
    // 32 zeros in the list stand for an image that is not expected, so its absence passes and
    // leaves no text.
    lines[3] = "CALIB 3 00000000000000000000000000000000";
    rig.WriteList(lines);
    EXPECT_EQ(rig.Check(0), 0);
    EXPECT_EQ(rig.table.Md5ListProblem(), "");
}

// The SW boot file, the list's lines for it and a line of no partition are named with why when they fail
// the check, as the images are; so is a name the table gives that is looked for nowhere.
TEST(PartitionTableMd5, TheSwBootFileAndTheListLinesThatFailAreNamedWithWhy) {
    struct Case {
        const char* what;
        std::function<void(Md5Rig&)> change;
        // A function and not a string, because the expected text contains paths of the rig's
        // temporary folder.
        std::function<std::string(const Md5Rig&)> line;
    };
    // Gives the path with the capital B that the file has on disk, although the table says
    // boot.bin. The missing file is the exception below: with nothing found, the message uses the
    // table's spelling.
    const auto boot = [](const std::string& why) {
        return
            [why](const Md5Rig& rig) { return (rig.set / "Boot.bin").string() + " (SW boot file): " + why; };
    };
    // Replaces the text up to the first space, so the rest of the line, digest included, stays
    // valid and only the name can cause the failure.
    const auto rename = [](const std::string& name) {
        return [name](std::string& l) { l.replace(0, l.find(' '), name); };
    };
    // A BOOTLOADER line in a partition's place names no partition either.
    const auto andNoPartition = [](std::function<std::string(const Md5Rig&)> first) {
        return [first](const Md5Rig& rig) {
            // The list's own line always comes after the boot file's, joined by a newline, in the
            // order the check reports them.
            return first(rig) + "\n" + (rig.set / "main.md5").string() +
                   ": BOOTLOADER names no partition of the table";
        };
    };
    const std::string outside = "leads out of the table's folder";
    // A name is judged by where it leads and not by whether a file is there: the cases above the
    // folder and with absolute names point at existing files with the right content. Such names
    // are quoted as the table spells them.
    const Case cases[] = {
        {"boot file missing", [](Md5Rig& rig) { fs::remove(rig.set / "Boot.bin"); },
         [](const Md5Rig& rig) { return (rig.set / "boot.bin").string() + " (SW boot file): missing"; }},
        {"boot file a FIFO",
         [](Md5Rig& rig) {
             fs::remove(rig.set / "Boot.bin");
             testsupport::PlaceBadFile(testsupport::BadFile::Fifo, rig.set / "Boot.bin", 0);
         },
         boot("cannot be read: not a regular file")},
        {"boot file changed", [](Md5Rig& rig) { testsupport::WriteFile(rig.set / "Boot.bin", "changed"); },
         boot("MD5 differs from the list's first line (BOOTLOADER)")},
        {"no BOOTLOADER line", [&](Md5Rig& rig) { rig.EditLine(0, rename("BOOTLOADEX")); },
         boot("no BOOTLOADER line in the first 5 lines of the list")},
        // The last line is a partition's: a BOOTLOADER there is not looked at, and names no partition.
        {"BOOTLOADER on the last line only",
         [&](Md5Rig& rig) {
             rig.EditLine(0, rename("SWBOOT"));
             rig.EditLine(5, rename("BOOTLOADER"));
         },
         andNoPartition(boot("no BOOTLOADER line in the first 5 lines of the list"))},
        {"BOOTLOADER line of another file",
         [&](Md5Rig& rig) {
             rig.EditLine(0, rename("SWBOOT"));
             rig.EditLine(2, rename("BOOTLOADER"));
         },
         andNoPartition(boot("MD5 differs from the list's BOOTLOADER line"))},
        {"a line of no partition", [&](Md5Rig& rig) { rig.EditLine(4, rename("NAME_OF_NINETEEN_CH")); },
         [](const Md5Rig& rig) {
             return (rig.set / "main.md5").string() + ": NAME_OF_NINETEEN_CH names no partition of the table";
         }},
        // Names that lead out of the table's folder, to files that are there.
        {"boot file above the folder",
         [](Md5Rig& rig) {
             // Puts a good copy above the folder, so that the name fails for leading out and not
             // for a missing file.
             fs::copy_file(rig.set / "Boot.bin", rig.set.parent_path() / "Boot.bin");
             rig.EditTable("SWboot=boot.bin", "SWboot=../Boot.bin");
         },
         [outside](const Md5Rig&) { return "../Boot.bin (SW boot file): " + outside; }},
        {"boot file by its absolute name",
         [](Md5Rig& rig) { rig.EditTable("SWboot=boot.bin", "SWboot=" + (rig.set / "Boot.bin").string()); },
         [outside](const Md5Rig& rig) {
             return (rig.set / "Boot.bin").string() + " (SW boot file): " + outside;
         }},
        {"no boot file named", [](Md5Rig& rig) { rig.EditTable("SWboot=boot.bin", ""); },
         [](const Md5Rig&) { return std::string("SW boot file: no file named in the table"); }},
        {"image above the folder",
         [](Md5Rig& rig) {
             // The path leaves the nand folder and comes back to the very same image, yet it is
             // refused: a name that steps out counts as outside even if it ends inside.
             rig.EditTable("partition_path=images\\calib.bin", "partition_path=..\\nand\\images\\calib.bin");
         },
         [outside](const Md5Rig&) {
             return "..\\nand\\images\\calib.bin of partition 3 (CALIB): " + outside;
         }},
        {"image by its absolute name",
         [](Md5Rig& rig) {
             rig.EditTable("partition_path=images\\calib.bin",
                           "partition_path=" + (rig.set / "images/calib.bin").string());
         },
         [outside](const Md5Rig& rig) {
             return (rig.set / "images/calib.bin").string() + " of partition 3 (CALIB): " + outside;
         }},
        {"no image named",
         [](Md5Rig& rig) { rig.EditTable("partition_path=images\\calib.bin", "partition_path="); },
         [](const Md5Rig&) { return std::string("Partition 3 (CALIB): no file named in the table"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Md5Rig rig;
        c.change(rig);
        int result = 0;
        // The boot file's path is watched in every case, although just one of them puts a FIFO
        // there.
        EXPECT_TRUE(testsupport::EndsWithoutWaiting({rig.set / "Boot.bin"}, [&] { result = rig.Check(0); }));
        EXPECT_EQ(result, -1);
        EXPECT_EQ(rig.table.Md5ListProblem(), c.line(rig));
    }
}

// Every file that fails the check is named, each with its partition: the SW boot file first, then the
// images in the table's order, then the list's lines of no partition; a file that passes is not.
TEST(PartitionTableMd5, EveryFileThatFailsIsNamedOnALineOfItsOwn) {
    struct Case {
        const char* what;
        std::function<void(Md5Rig&)> change;
        std::function<std::vector<std::string>(const Md5Rig&)> lines;
    };
    // Builds the expected line for one image. The partition text carries number and name together,
    // as in 2 (KERNEL).
    const auto image = [](const Md5Rig& rig, const char* file, const char* partition, const char* why) {
        return (rig.set / file).string() + " of partition " + partition + ": " + why;
    };
    const Case cases[] = {
        {"two images changed, one missing",
         [](Md5Rig& rig) {
             // Three of the five images fail, for two different reasons. LOADER and TOLVO still
             // match, so they must not appear in the expected lines.
             testsupport::WriteFile(rig.set / "images/kernel.bin", "changed");
             fs::remove(rig.set / "images/calib.bin");
             testsupport::WriteFile(rig.set / "images/system.img", "changed too");
         },
         [&](const Md5Rig& rig) {
             return std::vector<std::string>{
                 image(rig, "images/kernel.bin", "2 (KERNEL)", "MD5 differs from the list"),
                 image(rig, "images/calib.bin", "3 (CALIB)", "missing"),
                 image(rig, "images/system.img", "4 (SYSTEM)", "MD5 differs from the list")};
         }},
        {"the boot file, an image and a line of no partition",
         [](Md5Rig& rig) {
             testsupport::WriteFile(rig.set / "images/tolvo.bin", "changed");
             testsupport::WriteFile(rig.set / "Boot.bin", "changed");
             rig.EditLine(4, [](std::string& l) { l.replace(0, l.find(' '), "NAME_OF_NINETEEN_CH"); });
         },
         [&](const Md5Rig& rig) {
             return std::vector<std::string>{
                 (rig.set / "Boot.bin").string() + " (SW boot file): MD5 differs from the list's first line "
                                                   "(BOOTLOADER)",
                 image(rig, "images/tolvo.bin", "5 (TOLVO)", "MD5 differs from the list"),
                 (rig.set / "main.md5").string() + ": NAME_OF_NINETEEN_CH names no partition of the table"};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Md5Rig rig;
        c.change(rig);
        EXPECT_EQ(rig.Check(0), -1);
        std::vector<std::string> named;
        // Splits the text at its newlines. Comparing whole vectors then checks the number and the
        // order of the lines as well as their wording.
        std::istringstream problem(rig.table.Md5ListProblem());
        for (std::string line; std::getline(problem, line);) {
            named.push_back(line);
        }
        EXPECT_EQ(named, c.lines(rig));
    }
}

TEST(PartitionTableMd5, TolvoListSkipsTheBootFile) {
    TableRig rig;
    const fs::path set = tablefiles::CopyNandSet(rig.dir / "nand");
    // Must precede the load: it makes the tolvo key decide the selection, so partition 1 starts
    // selected and partition 2 does not.
    rig.table.SetTolvoTable(1);
    ASSERT_EQ(rig.Load(set / "tolvo.ptt"), 1);
    EXPECT_EQ(rig.table.GetPartition(1).selected, 1);
    EXPECT_EQ(rig.table.GetPartition(2).selected, 0);
    EXPECT_EQ(rig.Check(1), 0) << "no boot file, no BOOTLOADER entry";
    // The same files fail once the search for the boot file is asked for, so the argument alone
    // makes the difference.
    EXPECT_EQ(rig.Check(0), -1) << "the search needs a boot file";
    // This image has the last entry of the Tolvo list. Changing it shows that the check without a
    // boot file still runs to the end of the list.
    testsupport::WriteFile(set / "images/calib.bin", "changed");
    EXPECT_EQ(rig.Check(1), -1) << "the last entry counts";
}

// ---- selection around a run

TEST(PartitionTableRun, DeselectAndRestore) {
    TableRig rig;
    const fs::path set = tablefiles::CopyNandSet(rig.dir / "nand");
    ASSERT_EQ(rig.Load(set / "main.ptt"), 1);
    // CALIB is critical and TOLVO belongs to the other table, so these two start unselected. The
    // mixture matters: with all five selected, a restore that simply selects everything would
    // pass.
    const std::vector<int> before = {1, 1, 0, 1, 0};
    rig.table.DeselectAllPartitions();
    // Runs over all 20 entries, the 15 unused ones included, since deselecting covers the whole
    // array.
    for (int i = 1; i <= 20; ++i) {
        EXPECT_EQ(rig.table.GetPartition(i).selected, 0);
    }
    // Brings back the values from before the deselection, so it has to follow
    // DeselectAllPartitions. Partitions 3 and 5 must stay at 0.
    rig.table.RestorePartitionSelection();
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(rig.table.GetPartition(i).selected, before[static_cast<std::size_t>(i - 1)]) << i;
    }
}

} // namespace
