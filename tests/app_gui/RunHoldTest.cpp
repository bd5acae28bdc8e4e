// What START does with the release it holds: the files it holds for which table and from which folder,
// the sizes the entries take from the copies, the refusal of a Write run whose selected image it could
// not hold, and the words of a hold that did not end held.
#include "RunFakes.h"
#include "TableFiles.h"

#include "panel/PartitionTableModel.h"
#include "run/HoldWords.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace {

namespace fs = std::filesystem;
using runfakes::RunRig;
using tablefiles::PartitionRow;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

bool RunStarted(RunRig& rig) {
    return rig.engine->IsRunning() && rig.Caption() == "STOP";
}

// A main and a Tolvo table read from their files, each in a folder of its own, in place of the panel's
// fakes.
struct RealTables {
    CPartitionTableModel main;
    CPartitionTableModel tolvo;
    fs::path mainDir;
    fs::path tolvoDir;

    explicit RealTables(RunRig& rig)
        : main(rig.dialogs), tolvo(rig.dialogs), mainDir(rig.dir / "main"), tolvoDir(rig.dir / "tolvo") {
        tolvo.SetTolvoTable(1);
        rig.panel.mainSource = &main;
        rig.panel.tolvoSource = &tolvo;
        fs::create_directories(mainDir);
        fs::create_directories(tolvoDir);
    }
    static void Load(CPartitionTableModel& table, const fs::path& file) {
        table.SetTablePath(file.string());
        table.SetTableFolder(file.parent_path().string() + "/");
        ASSERT_EQ(table.LoadPartitionTable(), 1) << file;
    }
};

std::string DigestOf(const fs::path& file) {
    return CPartitionTableModel::ComputeFileMd5(file).value_or("unreadable");
}

// A main entry with the Tolvo flag is held from the Tolvo folder; the main list is checked against the
// main folder's file of that name, so the held one is named as held without an MD5 check unless the
// Tolvo table holds it too (one copy for both), whose list then checks it.
TEST(RunHold, TheTolvoFolderHoldsTheFlaggedImagesAndEachListChecksItsOwnFolder) {
    struct Case {
        const char* what;
        const char* tolvoImage; // the Tolvo table's partition X names it
        bool mainListOfTolvoX;  // the main list gives the Tolvo folder's x.bin
        bool shared;            // both tables hold the same file
        const char* refusal;    // empty: the run starts
    };
    const Case cases[] = {
        {"the Tolvo table names another file", "t.bin", false, false, ""},
        {"both tables name x.bin", "x.bin", false, true, ""},
        {"the main list gives the held file's digest", "t.bin", true, false, "Binary is crashed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunRig rig;
        RealTables tables(rig);
        const fs::path& mainDir = tables.mainDir;
        const fs::path& tolvoDir = tables.tolvoDir;
        testsupport::WriteFile(mainDir / "boot.bin", "boot");
        testsupport::WriteFile(mainDir / "x.bin", "the main folder's x");
        testsupport::WriteFile(mainDir / "a.bin", "a");
        testsupport::WriteFile(tolvoDir / "x.bin", "the Tolvo folder's x");
        testsupport::WriteFile(tolvoDir / "t.bin", "t");
        tablefiles::WriteTable(
            mainDir / "main.ptt",
            {PartitionRow("X", "x.bin", 0x40000, 0x10000, 0x10, {{"partition_tolvo", "1"}}),
             PartitionRow("A", "a.bin", 0x50000)},
            {{"SWboot_layout_major_version", "3"}, {"SWboot", "boot.bin"}});
        tablefiles::WriteTable(tolvoDir / "tolvo.ptt", {PartitionRow("X", c.tolvoImage, 0x60000, 0x10000,
                                                                     0x10, {{"partition_tolvo", "1"}})});
        const std::string boot = DigestOf(mainDir / "boot.bin");
        testsupport::WriteFile(mainDir / "main.md5",
                               "BOOTLOADER 0 " + boot + "\nX 1 " +
                                   DigestOf((c.mainListOfTolvoX ? tolvoDir : mainDir) / "x.bin") + "\nA 2 " +
                                   DigestOf(mainDir / "a.bin") + "\n");
        testsupport::WriteFile(tolvoDir / "tolvo.md5",
                               "BOOTLOADER 0 " + boot + "\nX 1 " + DigestOf(tolvoDir / c.tolvoImage) + "\n");
        RealTables::Load(tables.main, mainDir / "main.ptt");
        RealTables::Load(tables.tolvo, tolvoDir / "tolvo.ptt");
        rig.Press();
        const std::string unchecked =
            "  " + (tolvoDir / "x.bin").string() + " is held for the run without an MD5 check";
        if (*c.refusal != '\0') {
            EXPECT_FALSE(rig.engine->IsRunning());
            EXPECT_THAT(rig.dialogs.Messages(),
                        ElementsAre(std::string(c.refusal) + "\n" + (mainDir / "x.bin").string() +
                                    " of partition 1 (X): MD5 differs from the list"));
            EXPECT_FALSE(tables.main.HeldRelease());
            continue;
        }
        ASSERT_TRUE(RunStarted(rig)) << testing::PrintToString(rig.dialogs.Messages());
        const SlotJob& job = rig.ports[0].job;
        ASSERT_TRUE(job.main && job.main->release && job.tolvo && job.tolvo->release);
        const SharedHeldFile& x = job.main->release->images[1];
        ASSERT_TRUE(x && x->Held());
        EXPECT_EQ(x->path, (tolvoDir / "x.bin").string());
        EXPECT_EQ(job.tolvo->release->images[1] == x, c.shared);
        EXPECT_TRUE(job.main->release->boot->checked);
        EXPECT_TRUE(job.main->release->images[2]->checked);
        EXPECT_EQ(x->checked, c.shared) << "checked by the Tolvo list alone";
        const std::string log = rig.Log();
        if (c.shared) {
            EXPECT_THAT(log, Not(HasSubstr("without an MD5 check")));
        } else {
            EXPECT_THAT(log, HasSubstr(unchecked));
            EXPECT_EQ(log.find(unchecked), log.rfind(unchecked)) << "named once";
            EXPECT_THAT(log, Not(HasSubstr("t.bin is held for the run without")));
        }
    }
}

// Every entry in use takes image size, margin and, in layouts 1 and 2, a protection or shadow given as
// 1 from the copy START held, at each START: an image resized since the tables were read, and a Tolvo
// image put in place since.
TEST(RunHold, EntriesTakeTheirSizesFromTheCopiesEachStartHolds) {
    RunRig rig;
    RealTables tables(rig);
    const fs::path& mainDir = tables.mainDir;
    const fs::path& tolvoDir = tables.tolvoDir;
    testsupport::WriteFile(mainDir / "a.bin", std::string(300, 'a'));
    testsupport::WriteFile(mainDir / "s.bin", std::string(100, 's'));
    testsupport::WriteFile(mainDir / "boot.bin", "boot");
    tablefiles::WriteTable(
        mainDir / "main.ptt",
        {PartitionRow("A", "a.bin", 0x40000, 0x10000, 0x10, {{"partition_protected", "1"}}),
         PartitionRow("S", "s.bin", 0x50000, 0x10000, 0x10, {{"partition_shadow", "1"}})},
        {{"bootnand_major_version", "2"}, {"BootNand", "boot.bin"}});
    tablefiles::WriteTable(tolvoDir / "tolvo.ptt",
                           {PartitionRow("T", "t.bin", 0x60000, 0x10000, 0x10, {{"partition_tolvo", "1"}})});
    RealTables::Load(tables.main, mainDir / "main.ptt");
    RealTables::Load(tables.tolvo, tolvoDir / "tolvo.ptt");
    ASSERT_EQ(tables.main.GetPartition(1).protection, 300);
    ASSERT_EQ(tables.tolvo.GetPartition(1).image_size, 0) << "not there yet";
    // No check: the hold alone.
    rig.view.SetChecked(mainctl::Erase, false);
    rig.view.SetChecked(mainctl::Write, false);
    testsupport::WriteFile(tolvoDir / "t.bin", std::string(900, 't'));
    for (const int aSize : {500, 200}) {
        SCOPED_TRACE(aSize);
        testsupport::WriteFile(mainDir / "a.bin", std::string(static_cast<std::size_t>(aSize), 'a'));
        testsupport::WriteFile(mainDir / "s.bin", std::string(700, 's'));
        rig.Press();
        ASSERT_TRUE(RunStarted(rig));
        const SlotJob& job = rig.ports[0].job;
        const CPartition& a = job.main->partitions[1];
        EXPECT_EQ(a.image_size, aSize);
        EXPECT_EQ(a.margin, 0x10000 - aSize);
        EXPECT_EQ(a.protection, aSize) << "given as 1";
        EXPECT_EQ(job.main->partitions[2].shadow, 700) << "given as 1";
        EXPECT_EQ(job.main->partitions[2].image_size, 700);
        EXPECT_EQ(job.tolvo->partitions[1].image_size, 900) << "a Tolvo image put in place after the read";
        EXPECT_EQ(job.tolvo->partitions[1].margin, 0x10000 - 900);
        rig.engine->OnButtonStart(); // STOP
    }
    fs::remove(mainDir / "a.bin");
    rig.Press();
    ASSERT_TRUE(RunStarted(rig));
    EXPECT_EQ(rig.ports[0].job.main->partitions[1].image_size, 0) << "nothing held";
    EXPECT_EQ(rig.ports[0].job.main->partitions[1].protection, 0);
}

// A Write run refuses at START a selected image of a selected table that START could not hold: in a
// box and in the main log, with the partition, the file, why and what to do; nothing stays held. An
// unselected image, a table not taking part or a run without Write starts.
TEST(RunHold, AWriteRunRefusesASelectedImageStartCouldNotHold) {
    struct Case {
        const char* what;
        bool tolvoImage; // the missing image is the Tolvo table's
        bool selected;
        bool tableBox; // the box of its table
        bool write;
        bool refused;
    };
    const Case cases[] = {
        {"a selected main image", false, true, true, true, true},
        {"a selected Tolvo image", true, true, true, true, true},
        {"an unselected image", false, false, true, true, false},
        {"the main table not taking part", false, true, false, true, false},
        {"the Tolvo table not taking part", true, true, false, true, false},
        {"a run without Write", false, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunRig rig;
        runfakes::FakeTable& table = c.tolvoImage ? rig.panel.tolvo : rig.panel.main;
        CPartition& p = table.partitions[2];
        p.index = 2;
        p.name = "CALIB";
        p.path = "calib.bin";
        p.offset = 0x40000;
        p.size = 0x10000;
        p.selected = c.selected ? 1 : 0;
        rig.view.SetChecked(c.tolvoImage ? mainctl::TolvoSelected : mainctl::MainSelected, c.tableBox);
        rig.engine->OnTableBoxClicked();
        rig.view.SetChecked(mainctl::Write, c.write);
        rig.Press();
        if (!c.refused) {
            EXPECT_TRUE(RunStarted(rig)) << testing::PrintToString(rig.dialogs.Messages());
            continue;
        }
        const std::string refusal =
            "START cannot write /tables/calib.bin of partition 2 (CALIB) of " + table.path +
            ": missing. Put the file in place and its line in the MD5 list, or deselect "
            "the partition, then press START again.";
        EXPECT_FALSE(rig.engine->IsRunning());
        EXPECT_THAT(rig.dialogs.Messages(), ElementsAre(refusal));
        EXPECT_THAT(rig.Log(), HasSubstr(refusal));
        EXPECT_FALSE(rig.panel.main.held);
        EXPECT_FALSE(rig.panel.tolvo.held);
        EXPECT_TRUE(rig.ports[0].calls.empty());
    }
}

// A Write run refuses at START a selected image, not page+spare, that holds more bytes than its
// partition: in a box and in the main log, with the file, the partition, both sizes and what to do;
// nothing stays held and no slot is set up. An image that fits, a page+spare image (the phone's block
// geometry decides), a table not taking part or a run without Write starts.
TEST(RunHold, AWriteRunRefusesAnImageLongerThanItsPartition) {
    struct Case {
        const char* what;
        bool tolvo;     // the long image is the Tolvo table's
        uint32_t bytes; // of the image, in a partition of 0x10000
        int id;         // its partition's
        bool tableBox;  // of its table
        bool write;
        bool refused;
    };
    const Case cases[] = {
        {"a main image one byte longer", false, 0x10001, 0x10, true, true, true},
        {"a Tolvo image one byte longer", true, 0x10001, 0x10, true, true, true},
        {"an image that fills its partition", false, 0x10000, 0x10, true, true, false},
        {"a longer page+spare image", false, 0x10800, 0x71, true, true, false},
        {"the Tolvo table not taking part", true, 0x10001, 0x10, false, true, false},
        {"a run without Write", false, 0x10001, 0x10, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunRig rig;
        RealTables tables(rig);
        const fs::path& mainDir = tables.mainDir;
        const fs::path& tolvoDir = tables.tolvoDir;
        const std::size_t longOne = c.bytes;
        testsupport::WriteFile(mainDir / "boot.bin", "boot");
        testsupport::WriteFile(mainDir / "a.bin", std::string(c.tolvo ? 100 : longOne, 'a'));
        testsupport::WriteFile(tolvoDir / "t.bin", std::string(c.tolvo ? longOne : 100, 't'));
        tablefiles::WriteTable(mainDir / "main.ptt",
                               {PartitionRow("A", "a.bin", 0x40000, 0x10000, c.tolvo ? 0x10 : c.id)},
                               {{"SWboot_layout_major_version", "3"}, {"SWboot", "boot.bin"}});
        tablefiles::WriteTable(tolvoDir / "tolvo.ptt",
                               {PartitionRow("T", "t.bin", 0x60000, 0x10000, c.tolvo ? c.id : 0x10,
                                             {{"partition_tolvo", "1"}})});
        const std::string boot = DigestOf(mainDir / "boot.bin");
        testsupport::WriteFile(mainDir / "main.md5",
                               "BOOTLOADER 0 " + boot + "\nA 1 " + DigestOf(mainDir / "a.bin") + "\n");
        testsupport::WriteFile(tolvoDir / "tolvo.md5",
                               "BOOTLOADER 0 " + boot + "\nT 1 " + DigestOf(tolvoDir / "t.bin") + "\n");
        RealTables::Load(tables.main, mainDir / "main.ptt");
        RealTables::Load(tables.tolvo, tolvoDir / "tolvo.ptt");
        rig.view.SetChecked(c.tolvo ? mainctl::TolvoSelected : mainctl::MainSelected, c.tableBox);
        rig.engine->OnTableBoxClicked();
        rig.view.SetChecked(mainctl::Write, c.write);
        rig.Press();
        if (!c.refused) {
            EXPECT_TRUE(RunStarted(rig)) << testing::PrintToString(rig.dialogs.Messages());
            continue;
        }
        const std::string refusal =
            "START cannot write " + (c.tolvo ? tolvoDir / "t.bin" : mainDir / "a.bin").string() +
            " of partition 1 (" + (c.tolvo ? "T" : "A") + ") of " +
            (c.tolvo ? tolvoDir / "tolvo.ptt" : mainDir / "main.ptt").string() +
            ": its 65537 bytes do not fit in the partition's 65536 bytes. Put an image that fits in place "
            "and its line in the MD5 list, or mend the partition's size in the table, or "
            "deselect the partition, then press START again.";
        EXPECT_FALSE(rig.engine->IsRunning());
        EXPECT_THAT(rig.dialogs.Messages(), ElementsAre(refusal));
        EXPECT_THAT(rig.Log(), HasSubstr(refusal));
        EXPECT_FALSE(tables.main.HeldRelease());
        EXPECT_FALSE(tables.tolvo.HeldRelease());
        EXPECT_TRUE(rig.ports[0].calls.empty()) << testing::PrintToString(rig.ports[0].calls);
        EXPECT_EQ(rig.headers, 0);
    }
}

// The words of a hold that did not end held: each folder and why, and what to do for each why.
TEST(RunHold, TheWordsOfARefusalSayWhatToDo) {
    const auto refused = [](std::vector<FolderTried> folders, std::vector<RoomLacking> room = {},
                            uint64_t read = 0) {
        ReleaseHold hold;
        hold.end = ReleaseHold::End::NoRoom;
        hold.file = "/rel/a.bin";
        hold.size = 9;
        hold.read = read;
        hold.folders = std::move(folders);
        hold.room = std::move(room);
        return hold;
    };
    const auto ended = [](ReleaseHold::End end, uint64_t size, uint64_t read, int copies) {
        ReleaseHold hold;
        hold.end = end;
        hold.file = "/rel/a.bin";
        hold.size = size;
        hold.read = read;
        hold.copies = copies;
        return hold;
    };
    struct Case {
        const char* what;
        ReleaseHold hold;
        const char* words;
    };
    const Case cases[] = {
        {"no room, the room each file system lacks",
         refused({{"/rel", ENOSPC, false}, {"/work", EDQUOT, false}}, {{{"/rel"}, 123}, {{"/work"}, 456}}),
         "START cannot hold /rel/a.bin (9 bytes) for the run: /rel: No space left on device; /work: Disk "
         "quota exceeded. Free 123 bytes in /rel or 456 bytes in /work and press START again."},
        {"no room, the folders of one file system one figure",
         refused({{"/rel", ENOSPC, false}, {"/work", ENOSPC, false}}, {{{"/rel", "/work"}, 123}}),
         "START cannot hold /rel/a.bin (9 bytes) for the run: /rel: No space left on device; /work: No space "
         "left on device. Free 123 bytes in /rel and /work (one file system) and press START again."},
        {"no room for a file that gave more than it states",
         refused({{"/rel", ENOSPC, false}}, {{{"/rel"}, 4096, true}}, 8192),
         "START cannot hold /rel/a.bin (9 bytes as it states, 8192 bytes as it reads) for the run: /rel: No "
         "space left on device. Free at least 4096 bytes in /rel and press START again."},
        {"no room that free room tells", refused({{"/rel", EDQUOT, false}}),
         "START cannot hold /rel/a.bin (9 bytes) for the run: /rel: Disk quota exceeded. Free 9 bytes in one "
         "of these folders and press START again."},
        {"the file-size limit", refused({{"/rel", EFBIG, false}}),
         "START cannot hold /rel/a.bin (9 bytes) for the run: /rel: File too large. The program's file-size "
         "limit (ulimit -f) is below 9 bytes: raise it, start the program again and press START."},
        {"no unnamed files, no right", refused({{"/usb", EOPNOTSUPP, true}, {"/work", EROFS, false}}),
         "START cannot hold /rel/a.bin (9 bytes) for the run: /usb: its file system takes no unnamed file; "
         "/work: Read-only file system. A file system that takes no unnamed file (vfat, exfat, some network "
         "file systems) holds no copy for a run: start the program in a working folder on a local disk and "
         "press START again. Let the program write in one of these folders and press START again."},
        {"a write error", refused({{"/rel", EIO, false}}),
         "START cannot hold /rel/a.bin (9 bytes) for the run: /rel: Input/output error. Press START again."},
        {"changed at every copy", ended(ReleaseHold::End::Changed, 9, 9, 3),
         "START cannot hold /rel/a.bin for the run: it changed while START copied it, 3 times. Let whatever "
         "writes it finish, then press START again."},
        {"reads without end", ended(ReleaseHold::End::NoEnd, 0, 67108865, 1),
         "START cannot hold /rel/a.bin for the run: its reads go on past the 0 bytes it states (67108865 "
         "bytes read). It is no image: name the image file in the table and press START again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(HoldRefusalWords(c.hold), c.words);
    }
    ReleaseHold cancelled;
    cancelled.end = ReleaseHold::End::Cancelled;
    EXPECT_EQ(HoldRefusalWords(cancelled),
              "START's hold of the release was cancelled: nothing is held for a run.");
    EXPECT_EQ(HoldRefusalWords(ReleaseHold{}), "");
}

// What a file the hold does not hold is called after its name.
TEST(RunHold, AFileNotHeldSaysWhy) {
    struct Case {
        HeldFileName name;
        platform::file::ReadResult result;
        const char* why;
    };
    const Case cases[] = {
        {HeldFileName::Empty, {}, "no file named in the table"},
        {HeldFileName::LeadsOut, {}, "leads out of the table's folder"},
        {HeldFileName::Usable, {platform::file::ReadStatus::Missing, ENOENT}, "missing"},
        {HeldFileName::Usable,
         {platform::file::ReadStatus::NotAFile, EPERM},
         "cannot be read: not a regular file"},
        {HeldFileName::Usable,
         {platform::file::ReadStatus::Failed, EACCES},
         "cannot be read: Permission denied"},
        {HeldFileName::Usable, {}, ""}, // read for its MD5 alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        HeldFile file;
        file.name = c.name;
        file.result = c.result;
        EXPECT_EQ(HeldFileWhy(file), c.why);
    }
}

} // namespace
