// The editor's tree without a window: column texts, the flash key a left click leaves, and what the
// window showing it is told.

#include "dll_flashdb/source/FlashDbTree.h"
#include "dll_flashdb/source/HexText.h"

#include <gtest/gtest.h>

namespace {

// Stores each notice as a short string in arrival order, so one vector comparison checks content,
// order and number of calls together. A repeated or surplus notice fails just as a lost one does.
struct RecordingView : IFlashDbTreeView {
    std::vector<std::string> calls;
    void ColumnInserted(int column) override { calls.push_back("column " + std::to_string(column)); }
    void ItemInserted(TreeItem item) override { calls.push_back("item " + std::to_string(item)); }
    void CellChanged(TreeItem item, int column) override {
        calls.push_back("cell " + std::to_string(item) + "," + std::to_string(column));
    }
    void SelectionChanged(TreeItem selected) override {
        calls.push_back("select " + std::to_string(selected));
    }
};

// Column 0 already holds the name given to InsertFlashRow, so ids[0] goes to column 1, ids[1] to
// column 2 and so on. A short list leaves the remaining id columns unset, which RowKey then has to
// cope with.
TreeItem FlashRow(CFlashDbTree& tree, TreeItem folder, const std::vector<std::string>& ids) {
    const TreeItem row = tree.InsertFlashRow("PART", folder);
    for (std::size_t c = 0; c < ids.size(); ++c) {
        tree.SetCellText(row, static_cast<int>(c) + 1, ids[c]);
    }
    return row;
}

} // namespace

// ReadHex skips leading spaces, takes an optional 0x in either case and stops at the first
// character that is no hex digit, so "12zz" gives 0x12. Text with nothing to read gives 0, and
// nine digits saturate at 0xFFFFFFFF instead of wrapping.
TEST(HexText, ReadsAsScanfDoesAndFormats) {
    struct Case {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"0xec", 0xEC},
        {"0XEC", 0xEC},
        {"ec", 0xEC},
        {"  0x1F", 0x1F},
        {"", 0},
        {"0x", 0},
        {"zz", 0},
        {"12zz", 0x12},
        {"0x887E", 0x887E},
        {"-5", 0},
        {"ffffffff", 0xFFFFFFFF},
        {"123456789", 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadHex(c.text), c.value) << c.text;
    }
    EXPECT_EQ(FormatHex(0x20), "0x20");
    EXPECT_EQ(FormatHex(0xEC), "0xec");
    EXPECT_EQ(FormatHex(0), "0x0");
    EXPECT_EQ(FormatHex(0xFFFF), "0xffff");
    // FormatHex02 differs from FormatHex in its capitals and its padding to two digits; two is a
    // minimum, so 0x887E keeps all four.
    EXPECT_EQ(FormatHex02(0xA), "0x0A");
    EXPECT_EQ(FormatHex02(0xEC), "0xEC");
    EXPECT_EQ(FormatHex02(0x887E), "0x887E");
}

TEST(FlashDbTree, ColumnTextsKeepTheirPlaces) {
    CFlashDbTree tree;
    const TreeItem root = tree.InsertRoot(FlashFamily::Nand);
    const TreeItem folder = tree.InsertFolder("ORLAVI", root);
    EXPECT_EQ(tree.GetCellText(root, 0), "NAND Flash");
    // Column 3 is written before columns 1 and 2, so the skipped columns must read as empty and
    // the text must not slide down to the first free place.
    EXPECT_TRUE(tree.SetCellText(folder, 3, "three"));
    EXPECT_EQ(tree.GetCellText(folder, 0), "ORLAVI");
    EXPECT_EQ(tree.GetCellText(folder, 1), "");
    EXPECT_EQ(tree.GetCellText(folder, 2), "");
    EXPECT_EQ(tree.GetCellText(folder, 3), "three");
    EXPECT_EQ(tree.GetCellText(folder, 5), "");
    EXPECT_TRUE(tree.SetCellText(folder, 1, "one"));
    EXPECT_EQ(tree.GetCellText(folder, 3), "three");
    // An unknown item is a quiet failure for cell access, false or an empty text, but InsertFolder
    // throws std::out_of_range for an unknown parent.
    EXPECT_FALSE(tree.SetCellText(99, 1, "none"));
    EXPECT_EQ(tree.GetCellText(99, 0), "");
    EXPECT_EQ(tree.Parent(folder), root);
    EXPECT_EQ(tree.Parent(root), kNoTreeItem);
    EXPECT_EQ(tree.Parent(kNoTreeItem), kNoTreeItem);
    EXPECT_EQ(tree.RootFamily(root), FlashFamily::Nand);
    EXPECT_EQ(tree.RootFamily(folder), std::nullopt);
    EXPECT_THROW(tree.InsertFolder("x", 42), std::out_of_range);
}

TEST(FlashDbTree, RowKeyFromTheIdColumns) {
    CFlashDbTree tree;
    const TreeItem root = tree.InsertRoot(FlashFamily::Nor);
    const TreeItem folder = tree.InsertFolder("ATMEL", root);
    struct Case {
        std::vector<std::string> ids;
        // The two leading zeros of each expected key come before ManufId and are not compared
        // below.
        FlashDeviceId key;
        bool flash;
    } cases[] = {
        {{"0x1f", "0x212", "0xffff", "0xffff", "0xffff"}, {0, 0, 0x1F, 0x212, 0xFFFF, 0xFFFF, 0xFFFF}, true},
        {{"0xec", "0xa1", "0x80"}, {0, 0, 0xEC, 0xA1, 0x80, 0, 0}, true},
        {{"0x20", "0x1ffff"}, {0, 0, 0x20, 0xFFFF, 0, 0, 0}, true}, // cut to 16 bits
        {{"0x20", "0xff"}, {0, 0, 0x20, 0xFF, 0, 0, 0}, false},
        {{"0x20", "0x0"}, {0, 0, 0x20, 0, 0, 0, 0}, false},
        {{}, {}, false},
    };
    // DeviceId0 decides whether the key counts as a flash row: 0xff and 0 do not, while 0x1ffff is
    // first cut to 0xFFFF and does.
    for (const Case& c : cases) {
        const TreeItem row = FlashRow(tree, folder, c.ids);
        const FlashDeviceId key = tree.RowKey(row);
        EXPECT_EQ(key.ManufId, c.key.ManufId);
        EXPECT_EQ(key.DeviceId0, c.key.DeviceId0);
        EXPECT_EQ(key.DeviceId1, c.key.DeviceId1);
        EXPECT_EQ(key.DeviceId2, c.key.DeviceId2);
        EXPECT_EQ(key.DeviceId3, c.key.DeviceId3);
        EXPECT_EQ(IsFlashRowKey(key), c.flash) << (c.ids.size() > 1 ? c.ids[1] : "");
    }
    EXPECT_FALSE(IsFlashRowKey(tree.RowKey(folder)));
}

TEST(FlashDbTree, LeftClickLeavesAKeyToTakeOnce) {
    CFlashDbTree tree;
    RecordingView view;
    tree.SetView(&view);
    tree.InsertColumn("Flash Type", ColumnAlign::Left, 210);
    const TreeItem root = tree.InsertRoot(FlashFamily::Nor);
    const TreeItem folder = tree.InsertFolder("ATMEL", root);
    const TreeItem row = FlashRow(tree, folder, {"0x1f", "0x212"});
    // Items are numbered from 0 in order of insertion, so the row is item 2. Its name arrives with
    // the insertion and causes no cell notice of its own.
    EXPECT_EQ(view.calls,
              std::vector<std::string>({"column 0", "item 0", "item 1", "item 2", "cell 2,1", "cell 2,2"}));
    // Drops the building notices, so that the last comparison sees selection changes alone.
    view.calls.clear();

    FlashDeviceId key{};
    EXPECT_FALSE(tree.TakeFlashKey(key));
    tree.LeftClick(row);
    EXPECT_EQ(tree.Selected(), row);
    EXPECT_TRUE(tree.TakeFlashKey(key));
    EXPECT_EQ(key.DeviceId0, 0x212);
    EXPECT_FALSE(tree.TakeFlashKey(key));

    tree.LeftClick(row);
    tree.Select(folder); // keyboard: the key stays
    EXPECT_TRUE(tree.TakeFlashKey(key));
    tree.LeftClick(row);
    tree.LeftClick(folder); // a click on another kind of row takes it away
    EXPECT_FALSE(tree.TakeFlashKey(key));
    tree.ClearSelection();
    tree.ClearSelection(); // told once
    EXPECT_EQ(tree.Selected(), kNoTreeItem);
    // Four clicks and one Select give only four notices before the clearing, because the second
    // click on the row finds it already selected. Taking the key tells the view nothing.
    EXPECT_EQ(view.calls,
              std::vector<std::string>({"select 2", "select 1", "select 2", "select 1", "select -1"}));
}
