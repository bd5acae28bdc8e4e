// The partition-table dialog's logic without its window: pages and slots, opening, OK, Cancel, Browse,
// and the page slots' "Selected" values that a reload keeps for the table they were shown for.
#include "BadFiles.h"
#include "TableFiles.h"
#include "TestSupport.h"
#include "panel/PartitionTableModel.h"
#include "platform/ui/ScriptedDialogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using platform::ui::CScriptedDialogs;
using platform::ui::FileFilter;
using tablefiles::PartitionRow;
using testing::ElementsAre;
using testing::IsEmpty;

// The members are built in the order written and destroyed in reverse: the table takes a reference
// to the scripted dialogs, so they must stay declared before it. Each test builds its own rig, so
// no folder, queued answer or held table passes from one test to the next.
struct DialogRig {
    testsupport::TempDir dir;
    CScriptedDialogs dialogs;
    CPartitionTableModel table{dialogs};

    // Sets the path and the folder together, because the table takes them as two separate values.
    // The folder must end in a slash, the form GetTableFolder gives back after a Browse. Nothing
    // is read here: reading starts with OnInitDialog, OnBrowse or ReloadPartitionTable.
    void Point(const fs::path& file) {
        table.SetTablePath(file.string());
        table.SetTableFolder(file.parent_path().string() + "/");
    }
    // Writing a name that exists already replaces the file, which the tests use to change a table
    // on disk behind the object's back.
    fs::path Write(const std::string& name, const std::vector<PartitionRow>& parts,
                   const tablefiles::Keys& header = {}) {
        return tablefiles::WriteTable(dir / name, parts, header);
    }
    // Places row i at i * 0x10000 with size 0x10000, so neighbours touch but do not overlap:
    // Rows(3) starts at 0, 0x10000 and 0x20000. Every row names p.bin, which exists only if the
    // test writes it.
    static std::vector<PartitionRow> Rows(int n, const std::string& prefix = "P") {
        std::vector<PartitionRow> parts;
        for (int i = 0; i < n; ++i) {
            parts.emplace_back(prefix + std::to_string(i + 1), "p.bin", static_cast<uint32_t>(i) * 0x10000,
                               0x10000);
        }
        return parts;
    }
};

TEST(PartitionTableDialog, PagesAndSlots) {
    struct Case {
        int index, page, slot;
    };
    // Partitions and slots count from 1 and pages from 0, four partitions to a page. Partition 7
    // gives page (7 - 1) / 4 = 1 and slot (7 - 1) % 4 + 1 = 3. Indexes outside 1 to 20 give -1 for
    // both.
    for (const Case& c : std::vector<Case>{{1, 0, 1},
                                           {4, 0, 4},
                                           {5, 1, 1},
                                           {7, 1, 3},
                                           {13, 3, 1},
                                           {20, 4, 4},
                                           {0, -1, -1},
                                           {21, -1, -1},
                                           {-1, -1, -1}}) {
        EXPECT_EQ(CPartitionTableModel::PageOfPartition(c.index), c.page) << c.index;
        EXPECT_EQ(CPartitionTableModel::SlotOfPartition(c.index), c.slot) << c.index;
    }
    EXPECT_EQ(CPartitionTableModel::PageTitle(CPartitionTableModel::PageOfPartition(7)), "Partitions 5-8");
    // The array counts from 0, so slot 3 is element 2. The control numbers are compared as
    // literals, so renumbering them in one place only makes this test fail.
    const CPartitionTableModel::SlotControls slot3 = CPartitionTableModel::kSlotControls[2];
    EXPECT_EQ(
        (std::vector<int>{slot3.name, slot3.path, slot3.size, slot3.content, slot3.margin, slot3.selected}),
        (std::vector<int>{1073, 1074, 1075, 1076, 1077, 1061}));
    std::vector<std::string> titles;
    // The loop runs to kPages while the expected list is spelled out, so a changed number of pages
    // fails as well as a changed title.
    for (int page = 0; page < CPartitionTableModel::kPages; ++page) {
        titles.push_back(CPartitionTableModel::PageTitle(page));
    }
    EXPECT_THAT(titles, ElementsAre("Partitions 1-4", "Partitions 5-8", "Partitions 9-12", "Partitions 13-16",
                                    "Partitions 17-20"));
}

TEST(PartitionTableDialog, OpeningShowsThePartitionsAndClearsTheRest) {
    DialogRig rig;
    std::vector<PartitionRow> parts = DialogRig::Rows(5);
    // The enlarged partition would run over its neighbours at its old offset. The five rows end at
    // 0x50000, so 0x100000 keeps it clear of them and the table is not refused for overlap.
    parts[1].size = 0x40000;
    parts[1].offset = 0x100000;
    parts[2].extra = {{"partition_critical", "1"}};
    parts[0].path = "big.bin";
    // 0x3F000 bytes in a partition of 0x40000 leave the margin of 0x1000 that slot 2 is expected
    // to show.
    testsupport::WriteFile(rig.dir / "p.bin", std::string(0x3F000, 'x'));
    // 0x11000 bytes in a partition of 0x10000 give a margin of -0x1000, which the page shows as
    // the unsigned 32-bit value 0xFFFFF000.
    testsupport::WriteFile(rig.dir / "big.bin", std::string(0x11000, 'x'));
    rig.Point(rig.Write("t.ptt", parts));
    rig.table.OnInitDialog();
    EXPECT_EQ(rig.table.IsLoaded(), 1);
    EXPECT_EQ(rig.table.GetShownPath(), (rig.dir / "t.ptt").string());

    const CPartitionTableModel::SlotView two = rig.table.Slot(2);
    EXPECT_EQ(two.name, "P2");
    EXPECT_EQ(two.path, "p.bin");
    EXPECT_EQ(two.size, "0x00040000");
    EXPECT_EQ(two.content, "0x0003F000");
    EXPECT_EQ(two.margin, "0x00001000");
    EXPECT_TRUE(two.enabled);
    EXPECT_TRUE(two.checked);
    EXPECT_EQ(rig.table.Slot(1).margin, "0xFFFFF000") << "an image larger than its partition";
    EXPECT_FALSE(rig.table.Slot(3).checked) << "critical";
    // Critical only decides how the box starts. The slot stays enabled, so the operator can still
    // tick it.
    EXPECT_TRUE(rig.table.Slot(3).enabled);
    EXPECT_TRUE(rig.table.Slot(5).enabled) << "the second page's first slot";
    for (int i = 6; i <= 20; ++i) {
        const CPartitionTableModel::SlotView slot = rig.table.Slot(i);
        EXPECT_FALSE(slot.enabled) << i;
        EXPECT_FALSE(slot.checked) << i;
        // The joined text is empty only when each of the five fields is, so one comparison covers
        // them.
        EXPECT_EQ(slot.name + slot.path + slot.size + slot.content + slot.margin, "") << i;
    }
}

TEST(PartitionTableDialog, OkKeepsChoicesAndCancelDropsThem) {
    DialogRig rig;
    const fs::path file = rig.Write("t.ptt", DialogRig::Rows(3));
    rig.Point(file);
    rig.table.OnInitDialog();
    // A click changes the page alone; the partition's selected value follows when OnOK takes the
    // pages over.
    rig.table.OnSelectedClicked(2, false);
    rig.table.OnSelectedClicked(9, false); // a cleared slot's box is disabled
    rig.table.OnOK();
    EXPECT_EQ(rig.table.GetPartition(2).selected, 0);
    EXPECT_EQ(rig.table.GetPartition(1).selected, 1);
    // An index of -1 marks an unused entry: the click on slot 9 must not have brought a partition
    // into being.
    EXPECT_EQ(rig.table.GetPartition(9).index, -1);

    // The file changes on disk; reopening the same table shows what the object holds.
    rig.Write("t.ptt", DialogRig::Rows(3, "NEW"));
    // The accepted table is still held for this path, so opening fills the pages from the object.
    // A fresh read would show NEW1 instead of P1 and tick slot 2 again.
    rig.table.OnInitDialog();
    EXPECT_EQ(rig.table.Slot(1).name, "P1");
    EXPECT_FALSE(rig.table.Slot(2).checked);
    // The two clicks go in opposite directions, so a Cancel that only cleared boxes, or only set
    // them, would be caught.
    rig.table.OnSelectedClicked(2, true);
    rig.table.OnSelectedClicked(1, false);
    rig.table.OnCancel();
    EXPECT_EQ(rig.table.GetPartition(2).selected, 0);
    EXPECT_EQ(rig.table.GetPartition(1).selected, 1);
    EXPECT_FALSE(rig.table.Slot(2).checked) << "the pages show the table as it was";
    EXPECT_THAT(rig.dialogs.History(), IsEmpty());
}

TEST(PartitionTableDialog, MissingFileShowsNothingAndIsReadAgain) {
    DialogRig rig;
    rig.Point(rig.dir / "later.ptt");
    rig.table.OnInitDialog();
    EXPECT_EQ(rig.table.IsLoaded(), 0);
    EXPECT_FALSE(rig.table.Slot(1).enabled);
    // OK on empty pages must not count as accepting a table. Were IsLoaded 1 afterwards, the next
    // opening would take the empty table as held and never read the file written below.
    rig.table.OnOK();
    EXPECT_EQ(rig.table.IsLoaded(), 0);
    rig.Write("later.ptt", DialogRig::Rows(2));
    rig.table.OnInitDialog();
    EXPECT_EQ(rig.table.GetPartitionCount(), 2);
    EXPECT_EQ(rig.table.IsLoaded(), 1);
}

TEST(PartitionTableDialog, BrowseAndCancelRestoreTheTableAndItsHeader) {
    DialogRig rig;
    // The two tables differ in partition count, name prefix, kind of version key and boot file, so
    // whatever is left over from one shows up in the checks of the other.
    const fs::path first =
        rig.Write("a/first.ptt", DialogRig::Rows(2),
                  {{"bootnand_major_version", "2"}, {"bootnand_minor_version", "1"}, {"BootNand", "a.bin"}});
    const fs::path second = rig.Write("b/second.ptt", DialogRig::Rows(4, "S"),
                                      {{"SWboot_layout_major_version", "3"}, {"SWboot", "b.bin"}});
    rig.Point(first);
    rig.table.OnInitDialog();

    // A cancelled file chooser changes nothing, the layout version included.
    EXPECT_FALSE(rig.table.OnBrowse());
    EXPECT_EQ(rig.table.GetBootMajorVersion(), 2);
    EXPECT_EQ(rig.table.GetBootMinorVersion(), 1);
    // Asserted rather than expected, because the following lines index the first request. With no
    // answer queued, the scripted chooser behaves as cancelled, yet the request is still recorded.
    ASSERT_EQ(rig.dialogs.FileRequests().size(), 1u);
    EXPECT_EQ(rig.dialogs.FileRequests()[0].folder, (rig.dir / "a").string() + "/");
    EXPECT_EQ(
        rig.dialogs.FileRequests()[0].filters,
        (std::vector<FileFilter>{{"Partition Table Files (*.ptt)", "*.ptt"}, {"All Files (*.*)", "*.*"}}));

    // The answer has to be queued before OnBrowse, which asks for the file while it runs.
    rig.dialogs.AnswerOpenFile(second.string());
    EXPECT_TRUE(rig.table.OnBrowse());
    // Browse loads straight into the object, before any OK: count, path, folder and boot file are
    // already the second table's. That is why Cancel has a whole table to put back, not just the
    // boxes.
    EXPECT_EQ(rig.table.GetPartitionCount(), 4);
    EXPECT_EQ(rig.table.GetTablePath(), second.string());
    EXPECT_EQ(rig.table.GetTableFolder(), (rig.dir / "b").string() + "/");
    EXPECT_EQ(rig.table.GetShownPath(), second.string());
    EXPECT_EQ(rig.table.GetBootFileName(), "b.bin");
    EXPECT_EQ(rig.table.Slot(4).name, "S4");

    rig.table.OnCancel();
    EXPECT_EQ(rig.table.GetTablePath(), first.string());
    EXPECT_EQ(rig.table.GetTableFolder(), (rig.dir / "a").string() + "/");
    EXPECT_EQ(rig.table.GetPartitionCount(), 2);
    EXPECT_EQ(rig.table.GetBootFileName(), "a.bin");
    EXPECT_EQ(rig.table.GetBootMajorVersion(), 2);
    EXPECT_EQ(rig.table.GetBootMinorVersion(), 1);
    EXPECT_EQ(rig.table.GetPartition(1).name, "P1");
    // Restoring the count of 2 is not enough. Entries 3 and 4 came from the second table and have
    // to be emptied again.
    EXPECT_EQ(rig.table.GetPartition(3).index, -1);
    EXPECT_FALSE(rig.table.Slot(3).enabled);

    // Browse then OK keeps the new table, and reopening does not read it again.
    rig.table.OnInitDialog();
    rig.dialogs.AnswerOpenFile(second.string());
    ASSERT_TRUE(rig.table.OnBrowse());
    rig.table.OnOK();
    EXPECT_EQ(rig.table.GetTablePath(), second.string());
    EXPECT_EQ(rig.table.IsLoaded(), 1);
    // Partition 4 exists only in the second table, so its index proves that the browsed table was
    // kept.
    EXPECT_EQ(rig.table.GetPartition(4).index, 4);
}

TEST(PartitionTableDialog, OverlappingBrowseWarnsAndOkLeavesNoTable) {
    DialogRig rig;
    const fs::path good = rig.Write("good.ptt", DialogRig::Rows(2));
    std::vector<PartitionRow> bad = DialogRig::Rows(3, "B");
    // The third partition now covers 0x8000 to 0x17FFF and cuts into both the first (0 to 0xFFFF)
    // and the second (0x10000 to 0x1FFFF). One message is still expected, not one for each pair.
    bad[2].offset = 0x8000;
    const fs::path overlapping = rig.Write("bad.ptt", bad);
    rig.Point(good);
    rig.table.OnInitDialog();
    rig.dialogs.AnswerOpenFile(overlapping.string());
    // True tells that a file was picked, not that its table was accepted: this one is refused.
    ASSERT_TRUE(rig.table.OnBrowse());
    // The trailing space belongs to the message box text. The same sentence in GetProblem and
    // GetShownProblems comes without it.
    EXPECT_THAT(rig.dialogs.Messages(), ElementsAre("Partition Table File has some partition overlapped "));
    EXPECT_EQ(rig.table.GetPartitionCount(), 0);
    EXPECT_EQ(rig.table.Slot(3).name, "B3") << "the pages keep showing the refused partitions";
    // The pages still show the refused partitions at this point, so OK must not write them back
    // into the emptied table.
    rig.table.OnOK();
    EXPECT_EQ(rig.table.GetPartitionCount(), 0);
    for (int i = 1; i <= 20; ++i) {
        EXPECT_EQ(rig.table.GetPartition(i).index, -1) << i;
    }
    EXPECT_EQ(rig.table.IsLoaded(), 0);

    // Pointed at the good table again (the operator's next choice), it is read, not taken as held.
    rig.Point(good);
    rig.table.OnInitDialog();
    EXPECT_EQ(rig.table.GetPartitionCount(), 2);
}

TEST(PartitionTableDialog, TheFileThatHoldsNoTableIsNamedUntilATableIsShown) {
    DialogRig rig;
    rig.Point(rig.dir / "gone.ptt");
    rig.table.OnInitDialog();
    EXPECT_EQ(rig.table.GetProblem(), (rig.dir / "gone.ptt").string() + " does not exist");
    EXPECT_EQ(rig.table.IsLoaded(), 0);

    // Picked with Browse, a FIFO is refused at once; the dialog names it.
    const fs::path fifo = rig.dir / "pipe.ptt";
    testsupport::PlaceBadFile(testsupport::BadFile::Fifo, fifo, 0);
    rig.dialogs.AnswerOpenFile(fifo.string());
    // Opening a FIFO for reading normally blocks until a writer appears, which would hang the
    // dialog, so the call runs under a guard that reports whether it ended without waiting.
    EXPECT_TRUE(testsupport::EndsWithoutWaiting({fifo}, [&] { rig.table.OnBrowse(); }));
    EXPECT_EQ(rig.table.GetProblem(), fifo.string() + " is not a regular file");
    EXPECT_THAT(rig.dialogs.Messages(), IsEmpty());

    const fs::path good = rig.Write("t.ptt", DialogRig::Rows(2));
    rig.dialogs.AnswerOpenFile(good.string());
    ASSERT_TRUE(rig.table.OnBrowse());
    // The problem goes as soon as a good table is shown, before OK.
    EXPECT_EQ(rig.table.GetProblem(), "");
    rig.table.OnOK();
    EXPECT_EQ(rig.table.IsLoaded(), 1);
    rig.table.OnInitDialog();
    EXPECT_EQ(rig.table.GetProblem(), "") << "the held table";
}

// The red line names each image on the pages that is missing or cannot be read, under what the table
// file itself has to tell; it is taken again at every opening.
TEST(PartitionTableDialog, TheRedLineNamesAMissingImage) {
    DialogRig rig;
    // One image of each kind: p.bin can be read, gone.bin is missing and fifo.bin is no regular
    // file. The first partition therefore must not appear in the text.
    std::vector<PartitionRow> parts = DialogRig::Rows(3);
    parts[1].path = "gone.bin";
    parts[2].path = "fifo.bin";
    testsupport::WriteFile(rig.dir / "p.bin", "image");
    testsupport::PlaceBadFile(testsupport::BadFile::Fifo, rig.dir / "fifo.bin", 0);
    rig.Point(rig.Write("t.ptt", parts));
    EXPECT_TRUE(testsupport::EndsWithoutWaiting({rig.dir / "fifo.bin"}, [&] { rig.table.OnInitDialog(); }));
    EXPECT_EQ(rig.table.Slot(2).content, "0x00000000");
    // GetProblem speaks of the table file alone, and that file is good. GetShownProblems adds the
    // images.
    EXPECT_EQ(rig.table.GetProblem(), "");
    EXPECT_EQ(rig.table.GetShownProblems(), (rig.dir / "gone.bin").string() +
                                                " of partition 2 (P2): missing\n" +
                                                (rig.dir / "fifo.bin").string() +
                                                " of partition 3 (P3): cannot be read: not a regular file");
    rig.table.OnOK();

    // Both images are put right on disk while the table stays held, so this opening has to look at
    // the images again although it need not read the table.
    fs::remove(rig.dir / "fifo.bin");
    testsupport::WriteFile(rig.dir / "gone.bin", "image");
    testsupport::WriteFile(rig.dir / "fifo.bin", "image");
    rig.table.OnInitDialog();
    EXPECT_EQ(rig.table.GetShownProblems(), "");

    // Refused for overlapping partitions: the table's line first.
    std::vector<PartitionRow> bad = DialogRig::Rows(2);
    // The second partition starts inside the first, which ends at 0xFFFF. The refused table still
    // fills the pages, so its missing image is named below the table's own line.
    bad[1].offset = 0x8000;
    bad[1].path = "gone2.bin";
    rig.dialogs.AnswerOpenFile(rig.Write("bad.ptt", bad).string());
    ASSERT_TRUE(rig.table.OnBrowse());
    EXPECT_EQ(rig.table.GetShownProblems(),
              (rig.dir / "bad.ptt").string() + ": Partition Table File has some partition overlapped\n" +
                  (rig.dir / "gone2.bin").string() + " of partition 2 (P2): missing");
}

// An image the table names outside its folder is not taken, although it is there: the red line says so,
// not that it is missing.
TEST(PartitionTableDialog, TheRedLineSaysThatANameLeadsOutOfTheTablesFolder) {
    DialogRig rig;
    std::vector<PartitionRow> parts = DialogRig::Rows(3);
    // The table lies in sub, so this name leads to the p.bin written one folder up. The next row
    // names the same file absolutely and the third names none, which has its own wording.
    parts[0].path = "../p.bin";
    parts[1].path = (rig.dir / "p.bin").string();
    parts[2].path = "";
    testsupport::WriteFile(rig.dir / "p.bin", "image");
    rig.Point(rig.Write("sub/t.ptt", parts));
    rig.table.OnInitDialog();
    // The first name is quoted as the table spells it, not resolved to a full path. Lines are
    // joined by a newline, with none after the last.
    EXPECT_EQ(rig.table.GetShownProblems(),
              "../p.bin of partition 1 (P1): leads out of the table's folder\n" +
                  (rig.dir / "p.bin").string() +
                  " of partition 2 (P2): leads out of the table's folder\n"
                  "Partition 3 (P3): no file named in the table");
}

TEST(PartitionTableDialog, ReloadKeepsChoicesOnlyForTheTableShown) {
    DialogRig rig;
    std::vector<PartitionRow> parts = DialogRig::Rows(3);
    parts[2].extra = {{"partition_critical", "1"}};
    // Both tables hold the same rows, so only the path can tell the reload whether the page
    // choices belong to the table being read.
    const fs::path a = rig.Write("a.ptt", parts);
    const fs::path b = rig.Write("b.ptt", parts);

    // Never shown: the file's rules hold (the pages would hold 1 and select the critical partition).
    rig.Point(a);
    rig.table.ReloadPartitionTable();
    EXPECT_EQ(rig.table.GetPartition(1).selected, 1);
    EXPECT_EQ(rig.table.GetPartition(3).selected, 0);
    EXPECT_EQ(rig.table.GetPartition(4).index, -1);

    rig.table.OnInitDialog();
    // Both choices go against the file's rules, which select partition 1 and leave the critical
    // partition 3 out. Values that survive the reload can therefore not come from the file.
    rig.table.OnSelectedClicked(1, false);
    rig.table.OnSelectedClicked(3, true);
    rig.table.OnOK();

    rig.table.ReloadPartitionTable();
    EXPECT_EQ(rig.table.GetPartition(1).selected, 0) << "the operator's choice survives";
    EXPECT_EQ(rig.table.GetPartition(3).selected, 1);

    rig.Point(b);
    rig.table.ReloadPartitionTable();
    EXPECT_EQ(rig.table.GetPartition(1).selected, 1) << "another table";
    EXPECT_EQ(rig.table.GetPartition(3).selected, 0);
    EXPECT_EQ(rig.table.IsLoaded(), 0) << "the object no longer holds the table it accepted";

    // Returning to the first table does not bring the old choices back: the object gave that table
    // up, so opening reads the file and partition 1 is ticked again.
    rig.Point(a);
    rig.table.OnInitDialog();
    EXPECT_EQ(rig.table.GetPartitionCount(), 3) << "read again";
    EXPECT_TRUE(rig.table.Slot(1).checked) << "a fresh load takes the file's rules";
}

} // namespace
