// The editor's command flows without a window: the tree they fill, the dialogs they open and what
// they change in the database.

#include "EditorFakes.h"
#include "FlashTestRecords.h"
#include "TestSupport.h"

#include "dll_flashdb/source/HexText.h"
#include "platform/ui/ScriptedDialogs.h"

#include <gtest/gtest.h>

using namespace flashtest;
using platform::ui::CScriptedDialogs;
using testsupport::TempDir;

namespace {

// Drops the row count that LoadDefaultTable returns, so that the function fits the fill parameter
// of Rig.
void Builtins(CFlashDatabase& db) {
    db.LoadDefaultTable();
}

// Fill for a rig whose database holds neither records nor manufacturers.
void Empty(CFlashDatabase&) {}

// Puts an editor together from a real database and tree and from fakes for the message boxes, the
// flash dialog and the frame. A test queues the dialog's answers, calls a command as a menu would,
// then looks at the tree, the database and the messages. The fill must run before OnInitialUpdate,
// which builds the tree from the records it finds.
struct Rig {
    explicit Rig(const std::function<void(CFlashDatabase&)>& fill = Builtins) {
        fill(*db);
        // Messages of the database go to their own recorder, so a test can tell them from what the
        // editor shows itself.
        db->SetMessageSink(&dbMessages);
        // The fake frame needs its editor to hand a close back to it, which is how Exit comes to
        // report twice.
        frame.editor = &editor;
        editor.OnInitialUpdate();
    }

    // Texts of column 0 in tree order, so that a comparison checks the order of the rows as well
    // as their names.
    std::vector<std::string> Children(TreeItem parent) const {
        std::vector<std::string> names;
        for (TreeItem child : tree.Children(parent)) {
            names.push_back(tree.GetCellText(child, 0));
        }
        return names;
    }
    // The first child with that text, or kNoTreeItem. Folder and Row are built on it, so a
    // misspelt name in a test shows up as kNoTreeItem and not as a crash here.
    TreeItem Child(TreeItem parent, const std::string& name) const {
        for (TreeItem child : tree.Children(parent)) {
            if (tree.GetCellText(child, 0) == name) {
                return child;
            }
        }
        return kNoTreeItem;
    }
    TreeItem Folder(FlashFamily family, const std::string& name) const {
        return Child(tree.Root(family), name);
    }
    TreeItem Row(FlashFamily family, const std::string& folder, const std::string& name) const {
        return Child(Folder(family, folder), name);
    }
    std::vector<std::string> Messages() const { return dialogs.Messages(); }

    // Held by pointer so that a test can destroy the database while the editor lives on.
    std::unique_ptr<CFlashDatabase> db = std::make_unique<CFlashDatabase>();
    CMessageRecorder dbMessages;
    CFlashDbTree tree;
    CScriptedDialogs dialogs;
    CFakeFlashDialog flashDialog;
    CFakeFrame frame;
    // Declared last because it takes the members above: they exist before it is built and are
    // destroyed after it.
    CFlashDbEditor editor{db.get(), tree, dialogs, flashDialog, frame};
};

using V = std::vector<std::string>;

// A valid record of the family under the request's manufacturer, with its own device id 0.
std::unique_ptr<CFlash> NewRecordFor(const FlashDlgRequest& r, uint16_t deviceId0) {
    // The mode must belong to a family, since the result is dereferenced directly. The request
    // must also carry a record, which the requests for adding a manufacturer do not.
    const FlashFamily family = *FamilyOfMode(r.mode);
    FlashValues v = family == FlashFamily::Nor    ? NorValues()
                    : family == FlashFamily::Nand ? NandValues()
                                                  : PellixValues();
    // The manufacturer is taken over from the request, as when a user leaves the preset fields
    // alone, so the new row belongs in the folder that was selected.
    v.identity.ManufId = r.record->GetManufId();
    v.identity.ManufName = r.record->GetManufName();
    v.identity.DeviceId0 = deviceId0;
    v.identity.FlashName = "NEW_PART";
    if (family == FlashFamily::Nor) {
        return MakeNor(v);
    }
    if (family == FlashFamily::Nand) {
        return MakeNand(v);
    }
    return MakePellix(v);
}

} // namespace

TEST(FlashDbEditor, FillsFoldersPerFamilyInDatabaseOrder) {
    Rig rig;
    const CFlashDbTree& tree = rig.tree;
    ASSERT_EQ(tree.GetColumnCount(), 6);
    const V titles = {"Flash Type",       "Manufacturer ID",  "Flash Device ID0",
                      "Flash Device ID1", "Flash Device ID2", "Flash Device ID3"};
    for (int c = 0; c < 6; ++c) {
        EXPECT_EQ(tree.Column(c).title, titles[static_cast<std::size_t>(c)]);
        EXPECT_EQ(tree.Column(c).width, c == 0 ? 210 : 100);
        EXPECT_EQ(tree.Column(c).align, c == 0 ? ColumnAlign::Left : ColumnAlign::Right);
    }
    std::vector<std::string> roots;
    for (TreeItem root : tree.Roots()) {
        roots.push_back(tree.GetCellText(root, 0));
    }
    EXPECT_EQ(roots, V({"NOR Flash", "NAND Flash", "PELLIX Flash"}));

    // A folder is made when the first record of its manufacturer turns up in that family. ORLAVI
    // therefore comes last among the NOR folders but first among the NAND ones.
    EXPECT_EQ(rig.Children(tree.Root(FlashFamily::Nor)),
              V({"ATMEL", "SPANSION", "MICRON", "INTEL", "ST", "ORLAVI"}));
    EXPECT_EQ(rig.Children(tree.Root(FlashFamily::Nand)), V({"ORLAVI", "ST", "MICRON"}));
    EXPECT_EQ(rig.Children(tree.Root(FlashFamily::Pellix)), V({"ORLAVI"}));
    EXPECT_EQ(rig.Children(rig.Folder(FlashFamily::Nor, "SPANSION")),
              V({"SPANSION_S29WS256N", "SPANSION_S29WS158N"}));
    EXPECT_EQ(rig.Children(rig.Folder(FlashFamily::Nand, "ORLAVI")),
              V({"ORV_N08C", "ORV_N08A", "ORV_N08B", "ORV_N16A"}));

    const TreeItem row = rig.Row(FlashFamily::Nand, "ORLAVI", "ORV_N08A");
    ASSERT_NE(row, kNoTreeItem);
    EXPECT_EQ(tree.Kind(row), TreeRowKind::Flash);
    V cells;
    // Starts at 1 because column 0 holds the name and the ids follow it.
    for (int c = 1; c < 6; ++c) {
        cells.push_back(tree.GetCellText(row, c));
    }
    EXPECT_EQ(cells, V({"0xec", "0xa1", "0x80", "0x15", "0x40"}));
    // An id of 0xFFFF is shown like any other value, not left blank.
    EXPECT_EQ(tree.GetCellText(rig.Row(FlashFamily::Nor, "ATMEL", "AT52SN2564AT"), 3), "0xffff");
    // The editor's own folder list must agree with the six folders seen under the root.
    EXPECT_EQ(rig.editor.Folders().List(FlashFamily::Nor).size(), 6u);
}

TEST(FlashDbEditor, EmptyOrMissingDatabaseShowsTheRootsOnly) {
    Rig empty(Empty);
    EXPECT_EQ(empty.tree.Roots().size(), 3u);
    for (TreeItem root : empty.tree.Roots()) {
        EXPECT_FALSE(empty.tree.HasChildren(root));
    }

    CFlashDbTree tree;
    CScriptedDialogs dialogs;
    CFakeFlashDialog flashDialog;
    CFakeFrame frame;
    // Built by hand because a Rig always has a database. The editor accepts a null one and still
    // sets up the columns' roots.
    CFlashDbEditor none(nullptr, tree, dialogs, flashDialog, frame);
    none.OnInitialUpdate();
    EXPECT_EQ(tree.Roots().size(), 3u);
    none.OnDisplayFlash();
    none.OnSave();
    // Without a database a command ends before it says anything: not even the request to select a
    // flash appears, and Save opens no chooser.
    EXPECT_TRUE(dialogs.History().empty());
}

TEST(FlashDbEditor, AFolderPerIdAndFamilyNamedByItsFirstRecord) {
    Rig rig([](CFlashDatabase& db) {
        FlashValues first = NorValues();
        first.identity.ManufId = 0x20;
        first.identity.ManufName = "ST";
        ASSERT_EQ(db.AddNorFlash(MakeNor(first)), FLASHDB_OK);
        FlashValues second = first;
        // Another DeviceId0 gives the second record its own key; with the same ids the add would
        // be refused.
        second.identity.DeviceId0 = 0x0213;
        second.identity.FlashName = "SECOND";
        second.identity.ManufName = "STMICRO"; // the id is known: the record keeps its own spelling
        ASSERT_EQ(db.AddNorFlash(MakeNor(second)), FLASHDB_OK);
        FlashValues nand = NandValues();
        nand.identity.ManufId = 0x20;
        nand.identity.ManufName = "STMICRO";
        ASSERT_EQ(db.AddNandFlash(MakeNand(nand)), FLASHDB_OK);
    });
    // The id decides the folder, not the name: the STMICRO record lands in ST, because the first
    // record with id 0x20 named it.
    EXPECT_EQ(rig.Children(rig.tree.Root(FlashFamily::Nor)), V({"ST"}));
    EXPECT_EQ(rig.Children(rig.Folder(FlashFamily::Nor, "ST")), V({"AT52SN2564AT", "SECOND"}));
    // Each family names its folders on its own, and the first NAND record with this id is spelt
    // STMICRO.
    EXPECT_EQ(rig.Children(rig.tree.Root(FlashFamily::Nand)), V({"STMICRO"}));

    // The manufacturer list spells the id "ST": a record added under the NAND folder still gets it.
    rig.tree.Select(rig.Folder(FlashFamily::Nand, "STMICRO"));
    // A cancelled dialog is enough, since the fake keeps the request and only the request is of
    // interest.
    rig.flashDialog.Then(Cancelled());
    rig.editor.OnAddFlash();
    // The manufacturer list does not know the name STMICRO, so a search by the folder's text would
    // find no id. The folder must remember the id itself.
    EXPECT_EQ(rig.flashDialog.Last().manufIdText, "0x20");
    EXPECT_EQ(rig.flashDialog.Last().record->GetManufId(), 0x20);
}

TEST(FlashDbEditor, MoreThanTwentyFoldersInOneFamily) {
    Rig rig([](CFlashDatabase& db) {
        // Ids 0x30 to 0x4D. The names carry the id in decimal, so 0x30 is named M48.
        for (uint16_t id = 0x30; id < 0x30 + 30; ++id) {
            FlashValues v = NorValues();
            v.identity.ManufId = id;
            v.identity.ManufName = "M" + std::to_string(id);
            ASSERT_EQ(db.AddNorFlash(MakeNor(v)), FLASHDB_OK);
        }
    });
    // Answers are queued before the command, because the command runs the dialog and needs the
    // outcome before it returns.
    rig.flashDialog.Then(Manufacturer("0x98", "TOSHIBA"));
    rig.editor.AddManufacturerFolder(FLASHDLG_ADD_MANUF_NOR);
    const TreeItem nor = rig.tree.Root(FlashFamily::Nor);
    // Thirty folders from the records and the one just added.
    ASSERT_EQ(rig.tree.Children(nor).size(), 31u);
    for (TreeItem folder : rig.tree.Children(nor)) {
        const std::string name = rig.tree.GetCellText(folder, 0);
        // This folder has no record yet and no number in its name to check against.
        if (name == "TOSHIBA") {
            continue;
        }
        ASSERT_EQ(rig.tree.Children(folder).size(), 1u) << name;
        // Reads the id back from the name, so M48 must hold the row whose manufacturer cell is
        // 0x30. A folder mixed up with another would show here.
        EXPECT_EQ(rig.tree.GetCellText(rig.tree.Children(folder)[0], 1),
                  FormatHex(std::stoul(name.substr(1))));
    }
    rig.tree.Select(rig.Folder(FlashFamily::Nor, "TOSHIBA"));
    rig.flashDialog.Then(Record([](const FlashDlgRequest& r) { return NewRecordFor(r, 0x0001); }));
    rig.editor.OnAddFlash();
    EXPECT_EQ(rig.Children(rig.Folder(FlashFamily::Nor, "TOSHIBA")), V({"NEW_PART"}));
}

TEST(FlashDbEditor, FlashKeyIsTakenOnceFromALeftClickOnAFlashRow) {
    Rig rig;
    const TreeItem n08a = rig.Row(FlashFamily::Nand, "ORLAVI", "ORV_N08A");
    const TreeItem folder = rig.Folder(FlashFamily::Nand, "ORLAVI");

    rig.editor.OnDisplayFlash(); // nothing clicked yet
    EXPECT_EQ(rig.Messages(), V({"Please select a flash!"}));
    // Without a key the command stops at the message and does not run the dialog.
    EXPECT_EQ(rig.flashDialog.Runs(), 0u);

    rig.tree.LeftClick(n08a);
    // A left click does two things: it selects the row and it leaves the key that the next command
    // takes.
    EXPECT_EQ(rig.tree.Selected(), n08a);
    rig.editor.OnDisplayFlash();
    ASSERT_EQ(rig.flashDialog.Runs(), 1u);
    EXPECT_EQ(rig.flashDialog.Last().mode, FLASHDLG_DISPLAY);
    EXPECT_EQ(rig.flashDialog.Last().record->GetFlashName(), "ORV_N08A");
    EXPECT_EQ(rig.tree.Selected(), kNoTreeItem); // Display clears the selection

    rig.editor.OnDisplayFlash(); // the key was taken
    EXPECT_EQ(rig.Messages(), V({"Please select a flash!", "Please select a flash!"}));

    rig.tree.LeftClick(n08a);
    rig.tree.LeftClick(folder); // a folder leaves no key
    rig.editor.OnEditFlash();
    rig.tree.Select(n08a); // the keyboard never makes one
    rig.editor.OnDisplayFlash();
    EXPECT_EQ(rig.flashDialog.Runs(), 1u);
    // Two messages from before, one for Edit after the folder click and one for Display after the
    // selection without a click.
    EXPECT_EQ(rig.Messages().size(), 4u);
}

TEST(FlashDbEditor, EditReplacesTheRecordUnlessItsKeyChanges) {
    Rig rig;
    struct Case {
        FlashFamily family;
        const char* folder;
        const char* row;
        FlashDlgMode mode;
    } cases[] = {
        {FlashFamily::Nor, "INTEL", "SIBLEY_512", FLASHDLG_EDIT_NOR},
        {FlashFamily::Nand, "ST", "ST_NAND01GR3B", FLASHDLG_EDIT_NAND},
        {FlashFamily::Pellix, "ORLAVI", "ORV_PXL_R01A", FLASHDLG_EDIT_PELLIX},
    };
    for (const Case& c : cases) {
        const TreeItem row = rig.Row(c.family, c.folder, c.row);
        // Read before the edit, as the record is looked up by key afterwards while its name
        // changes.
        const FlashDeviceId key = rig.tree.RowKey(row);
        rig.tree.LeftClick(row);
        rig.flashDialog.Then(Edited([](FlashIdentity& id) { id.FlashName = "RENAMED"; }));
        rig.editor.OnEditFlash();
        // The family of the clicked record chooses the dialog mode, and with it the kind of record
        // that is written back.
        EXPECT_EQ(rig.flashDialog.Last().mode, c.mode) << c.row;
        EXPECT_EQ(rig.db->FindFlash(key)->GetFlashName(), "RENAMED") << c.row;
        EXPECT_EQ(rig.tree.GetCellText(row, 0), c.row); // the row shows the new name next time
    }
    EXPECT_TRUE(rig.Messages().empty());

    const TreeItem row = rig.Row(FlashFamily::Nand, "ORLAVI", "ORV_N08B");
    const FlashDeviceId key = rig.tree.RowKey(row);
    rig.tree.LeftClick(row);
    rig.flashDialog.Then(Edited([](FlashIdentity& id) {
        // DeviceId2 is part of the key, so the database refuses the record as a whole and the new
        // name is not stored either.
        id.DeviceId2 = 0x99;
        id.FlashName = "CHANGED";
    }));
    rig.editor.OnEditFlash();
    EXPECT_EQ(rig.Messages(), V({"Modification on the flash cannot be made"}));
    EXPECT_EQ(rig.db->FindFlash(key)->GetFlashName(), "ORV_N08B");

    // Displaying never writes back, whatever the dialog ends with.
    rig.tree.LeftClick(row);
    rig.flashDialog.Then(Edited([](FlashIdentity& id) { id.FlashName = "DISPLAYED"; }));
    rig.editor.OnDisplayFlash();
    rig.tree.LeftClick(row);
    rig.flashDialog.Then(NotCreated());
    rig.editor.OnEditFlash();
    EXPECT_EQ(rig.db->FindFlash(key)->GetFlashName(), "ORV_N08B");
    // A dialog that could not be created is reported, while a cancelled one ends without a
    // message.
    EXPECT_EQ(rig.Messages().back(), "Dialog box could not be created!");
}

TEST(FlashDbEditor, AddManufacturerResults) {
    // One manufacturer as typed, and what must follow. The id is text and is read as hexadecimal
    // with or without the prefix, so ec finds 0xEC, while an empty text counts as a forbidden id.
    // A known id wins over the typed name: 0x2C with MICRONX becomes MICRON. Only then is the
    // family searched for the folder, which is why 0xEC with NEWNAME gives two messages.
    struct Case {
        FlashDlgMode mode;
        const char* id;
        const char* name;
        V messages;
        const char* folder; // inserted last under the family's root; null: nothing inserted
    } cases[] = {
        {FLASHDLG_ADD_MANUF_NOR, "0x98", "TOSHIBA", {}, "TOSHIBA"},
        {FLASHDLG_ADD_MANUF_PELLIX,
         "0x2C",
         "MICRONX",
         {"The Manufacturer name has been updated according to existing manufacturer ID in database"},
         "MICRON"},
        {FLASHDLG_ADD_MANUF_NOR,
         "0x77",
         "atmel",
         {"The Manufacturer name exist with a different manufacturer ID in database"},
         nullptr},
        {FLASHDLG_ADD_MANUF_PELLIX, "0x1f", "ATMEL", {}, "ATMEL"},
        {FLASHDLG_ADD_MANUF_NOR,
         "0x1F",
         "ATMEL",
         {"This Nor Manufacturer Already present in the TreeList"},
         nullptr},
        {FLASHDLG_ADD_MANUF_NAND,
         "ec",
         "ORLAVI",
         {"This Nand Manufacturer Already present in the TreeList"},
         nullptr},
        {FLASHDLG_ADD_MANUF_PELLIX,
         "0xEC",
         "NEWNAME",
         {"The Manufacturer name has been updated according to existing manufacturer ID in database",
          "This Pellix Manufacturer Already present in the TreeList"},
         nullptr},
        {FLASHDLG_ADD_MANUF_NAND,
         "0xFFFF",
         "ABSENT",
         {"Manufacturer ID could not be 0x00 / 0xFF / 0xFFFF"},
         nullptr},
        {FLASHDLG_ADD_MANUF_NAND,
         "0xFF",
         "ERASED",
         {"Manufacturer ID could not be 0x00 / 0xFF / 0xFFFF"},
         nullptr},
        {FLASHDLG_ADD_MANUF_NAND, "", "NOID", {"Manufacturer ID could not be 0x00 / 0xFF / 0xFFFF"}, nullptr},
        {FLASHDLG_ADD_MANUF_NAND, "0x55", "", {"Manufacturer Name could not be null"}, nullptr},
    };
    for (const Case& c : cases) {
        // A new rig for every case, since a manufacturer added by one case would change the
        // outcome of the next.
        Rig rig;
        const FlashFamily family = *FamilyOfMode(c.mode);
        const V before = rig.Children(rig.tree.Root(family));
        rig.flashDialog.Then(Manufacturer(c.id, c.name));
        rig.editor.AddManufacturerFolder(c.mode);
        ASSERT_EQ(rig.flashDialog.Runs(), 1u);
        EXPECT_EQ(rig.flashDialog.Last().mode, c.mode);
        // There is no flash to show yet, so the dialog gets no record in these modes.
        EXPECT_EQ(rig.flashDialog.Last().record, nullptr);
        EXPECT_EQ(rig.Messages(), c.messages) << c.id << " " << c.name;
        V expected = before;
        if (c.folder != nullptr) {
            // A new folder goes to the end of its family, even when its manufacturer was already
            // in the database.
            expected.push_back(c.folder);
        }
        EXPECT_EQ(rig.Children(rig.tree.Root(family)), expected) << c.id << " " << c.name;
    }

    Rig full(Empty);
    // Starts above 0xFF, so the loop meets none of the ids that the database refuses and every add
    // succeeds until the list is full.
    for (int id = 0x100; full.db->GetManufacturerCount() < CFlashDatabase::kMaxManufacturers; ++id) {
        ASSERT_EQ(full.db->AddManufacturer(id, "M" + std::to_string(id)), FLASHDB_OK);
    }
    // Three answers for three runs, used up in this order.
    full.flashDialog.Then(Manufacturer("0x98", "TOSHIBA"));
    full.flashDialog.Then(Cancelled());
    full.flashDialog.Then(NotCreated());
    for (int i = 0; i < 3; ++i) {
        full.editor.AddManufacturerFolder(FLASHDLG_ADD_MANUF_NOR);
    }
    // Three runs but two messages, as cancelling is silent. The dialog still opens with a full
    // list; the refusal comes from the database after OK.
    EXPECT_EQ(full.Messages(), V({"Manufacturer ID list is full", "Dialog box could not be created!"}));
    EXPECT_FALSE(full.tree.HasChildren(full.tree.Root(FlashFamily::Nor)));
}

TEST(FlashDbEditor, AddFlashUnderTheFolderOfTheSelection) {
    Rig rig;
    // A manufacturer added in the editor keeps its folder: rows added later land in it.
    rig.flashDialog.Then(Manufacturer("0x98", "TOSHIBA"));
    rig.editor.AddManufacturerFolder(FLASHDLG_ADD_MANUF_NAND);
    const TreeItem toshiba = rig.Folder(FlashFamily::Nand, "TOSHIBA");
    ASSERT_NE(toshiba, kNoTreeItem);

    rig.tree.Select(toshiba);
    rig.flashDialog.Then(Record([](const FlashDlgRequest& r) { return NewRecordFor(r, 0x00D3); }));
    rig.editor.OnAddFlash();
    // A reference into what the fake recorded, so it is read before the next run of the dialog.
    const CFakeFlashDialog::Seen& asked = rig.flashDialog.Last();
    EXPECT_EQ(asked.mode, FLASHDLG_ADD_FLASH_NAND);
    EXPECT_EQ(asked.manufIdText, "0x98");
    EXPECT_EQ(asked.manufName, "TOSHIBA");
    // The dialog starts with a record that already has the family's memory type and the folder's
    // manufacturer.
    EXPECT_EQ(asked.record->GetMemType(), 2);
    EXPECT_EQ(asked.record->GetManufId(), 0x98);
    EXPECT_EQ(rig.Children(toshiba), V({"NEW_PART"}));
    EXPECT_EQ(rig.tree.Selected(), kNoTreeItem);
    // The 14 built-in records and the one just added.
    EXPECT_EQ(rig.db->GetFlashCount(), 15);

    // A flash row selected: its folder's manufacturer.
    rig.tree.Select(rig.Row(FlashFamily::Nor, "SPANSION", "SPANSION_S29WS158N"));
    rig.flashDialog.Then(Record([](const FlashDlgRequest& r) { return NewRecordFor(r, 0x7777); }));
    rig.editor.OnAddFlash();
    EXPECT_EQ(rig.flashDialog.Last().mode, FLASHDLG_ADD_FLASH_NOR);
    // The id text has no leading zeros, so 0x01 is written as 0x1.
    EXPECT_EQ(rig.flashDialog.Last().manufIdText, "0x1");
    EXPECT_EQ(rig.Children(rig.Folder(FlashFamily::Nor, "SPANSION")),
              V({"SPANSION_S29WS256N", "SPANSION_S29WS158N", "NEW_PART"}));
    EXPECT_TRUE(rig.Messages().empty());

    // Refusals by the database are reported as a paste's are.
    rig.tree.Select(toshiba);
    // Same device id as the record added above, so the whole key is already held.
    rig.flashDialog.Then(Record([](const FlashDlgRequest& r) { return NewRecordFor(r, 0x00D3); }));
    rig.editor.OnAddFlash();
    rig.tree.Select(rig.Folder(FlashFamily::Pellix, "ORLAVI"));
    rig.flashDialog.Then(Record([](const FlashDlgRequest& r) {
        auto record = NewRecordFor(r, 0x0042);
        FlashIdentity id = record->Identity();
        // The key is new this time but the name is missing, so the add fails for another reason
        // and the message has no second line about ids.
        id.FlashName.clear();
        record->SetIdentity(id);
        return record;
    }));
    rig.editor.OnAddFlash();
    EXPECT_EQ(rig.Messages(), V({"Error during Add Nand Flash \n Flashs Ids already exists in database ",
                                 "Error during Add Pellix Flash"}));
    EXPECT_EQ(rig.Children(toshiba), V({"NEW_PART"}));
    // Two of the four adds in this test went through: 14 + 2.
    EXPECT_EQ(rig.db->GetFlashCount(), 16);
}

TEST(FlashDbEditor, AddFlashNeedsAManufacturerSelected) {
    Rig rig;
    rig.editor.OnAddFlash();
    EXPECT_EQ(rig.Messages(), V({"Please select a tree !"}));
    rig.dialogs.Clear();
    // A root stands for a family but for no manufacturer, so there is nothing to preset in the
    // dialog. The command gives both messages, clears the selection and does not run the dialog.
    rig.tree.Select(rig.tree.Root(FlashFamily::Nand));
    rig.editor.OnAddFlash();
    EXPECT_EQ(rig.Messages(), V({"Invalid tree", "Select a manufacturer family tree to add a flash !"}));
    EXPECT_EQ(rig.tree.Selected(), kNoTreeItem);
    EXPECT_EQ(rig.flashDialog.Runs(), 0u);

    rig.tree.Select(rig.Folder(FlashFamily::Nor, "ST"));
    rig.flashDialog.Then(Cancelled());
    rig.editor.OnAddFlash();
    EXPECT_EQ(rig.flashDialog.Last().manufIdText, "0x20");
    // The request was complete, but cancelling leaves the database as it was.
    EXPECT_EQ(rig.db->GetFlashCount(), 14);
}

TEST(FlashDbEditor, CopyAndPaste) {
    Rig rig;
    rig.editor.OnCopyFlash();
    rig.tree.Select(rig.Folder(FlashFamily::Nor, "ATMEL")); // has a child
    rig.editor.OnCopyFlash();
    rig.editor.OnPasteFlash();
    EXPECT_EQ(rig.Messages(), V({"Please select a flash!", "Please select a flash!", "No flash selected"}));
    rig.dialogs.Clear();

    const TreeItem atmel = rig.Row(FlashFamily::Nor, "ATMEL", "AT52SN2564AT");
    rig.tree.LeftClick(atmel);
    rig.editor.OnCopyFlash();
    // The source record is still in the database, so a paste with unchanged ids meets its key.
    rig.flashDialog.Then(Edited([](FlashIdentity&) {})); // ids left as they were
    rig.editor.OnPasteFlash();
    EXPECT_EQ(rig.flashDialog.Last().mode, FLASHDLG_PASTE_NOR);
    EXPECT_EQ(rig.flashDialog.Last().record->GetFlashName(), "AT52SN2564AT");
    rig.editor.OnPasteFlash(); // the copy is used up
    EXPECT_EQ(rig.Messages(),
              V({"Error during Copy/Paste Nor Flash \n Flashs Ids already exists in database ",
                 "No flash selected"}));
    rig.dialogs.Clear();

    rig.tree.LeftClick(atmel);
    rig.editor.OnCopyFlash();
    rig.flashDialog.Then(Edited([](FlashIdentity& id) {
        // One changed id is enough for a new key, so this paste is taken and its row appears last
        // in the folder.
        id.DeviceId1 = 0x0001;
        id.FlashName = "AT_COPY";
    }));
    rig.editor.OnPasteFlash();
    EXPECT_TRUE(rig.Messages().empty());
    EXPECT_EQ(rig.Children(rig.Folder(FlashFamily::Nor, "ATMEL")), V({"AT52SN2564AT", "AT_COPY"}));
    EXPECT_EQ(rig.db->GetFlashCount(), 15);
    EXPECT_EQ(rig.tree.Selected(), kNoTreeItem);

    // One refused paste: the row to copy, the change made in the dialog, and the message. A held
    // key is named as the reason; for other refusals only the general text appears.
    struct Refusal {
        FlashFamily family;
        const char* folder;
        const char* row;
        std::function<void(FlashIdentity&)> change;
        const char* message;
    } refusals[] = {
        {FlashFamily::Nand, "MICRON", "MICRON_MT29F2G08ABD", [](FlashIdentity&) {},
         "Error during Copy/Paste Nand Flash \n Flashs Ids already exists in database "},
        {FlashFamily::Nand, "MICRON", "MICRON_MT29F2G08ABD",
         [](FlashIdentity& id) {
             // The new id gives a free key, which leaves the cleared name as the only ground for
             // refusal.
             id.DeviceId3 = 0x51;
             id.FlashName.clear();
         },
         "Error during Copy/Paste Nand Flash"},
        {FlashFamily::Pellix, "ORLAVI", "ORV_PXL_R01A", [](FlashIdentity&) {},
         "Error during Copy/Paste Pellix Flash \n Flashs Ids already exists in database "},
        {FlashFamily::Pellix, "ORLAVI", "ORV_PXL_R01A", [](FlashIdentity& id) { id.DeviceId0 = 0xFF; },
         "Error during Copy/Paste Pellix Flash"},
    };
    for (const Refusal& r : refusals) {
        rig.dialogs.Clear();
        rig.tree.LeftClick(rig.Row(r.family, r.folder, r.row));
        // Copied again in every pass, because each paste uses the copy up even when it is refused.
        rig.editor.OnCopyFlash();
        rig.flashDialog.Then(Edited(r.change));
        rig.editor.OnPasteFlash();
        EXPECT_EQ(rig.Messages(), V({r.message}));
    }
    // Still the count after the one successful paste: no refusal left a record behind.
    EXPECT_EQ(rig.db->GetFlashCount(), 15);

    // The copy is cleared whatever the dialog ends with.
    rig.tree.LeftClick(atmel);
    rig.editor.OnCopyFlash();
    rig.flashDialog.Then(Cancelled());
    rig.editor.OnPasteFlash();
    // Cleared so that only the message of the second paste is compared.
    rig.dialogs.Clear();
    rig.editor.OnPasteFlash();
    EXPECT_EQ(rig.Messages(), V({"No flash selected"}));
}

TEST(FlashDbEditor, SaveAsksOnlyBeforeOverwritingTheDefaultDatabase) {
    TempDir dir;
    Rig rig;
    const std::string first = (dir / "kvrdb.csv").string();
    const std::string other = (dir / "other.csv").string();
    ASSERT_EQ(rig.db->SaveCsv(first), FLASHDB_OK);
    // The order matters: SetDefaultPath makes the current path the default, so the current one has
    // to be set first. Afterwards both name the same file.
    rig.db->SetCurrentPath(first);
    rig.db->SetDefaultPath();
    // A marker in place of real content. As long as the file reads old, nothing has been saved
    // over it; any real save replaces it.
    testsupport::WriteFile(first, "old");

    const CScriptedDialogs::Shown question = {CScriptedDialogs::Kind::Question, "Overwite",
                                              "Are you sure to Overwrite the Default Database ?"};
    rig.dialogs.AnswerOkCancel(false);
    rig.editor.OnSave();
    // Just the question: Save already knows the file, so no chooser comes before it.
    EXPECT_EQ(rig.dialogs.History(), std::vector<CScriptedDialogs::Shown>({question}));
    EXPECT_EQ(testsupport::ReadFile(first), "old");
    rig.dialogs.AnswerOkCancel(true);
    rig.editor.OnSave();
    EXPECT_NE(testsupport::ReadFile(first), "old");

    // Save As onto the default file asks too; Cancel saves nothing.
    rig.dialogs.Clear();
    testsupport::WriteFile(first, "old");
    rig.dialogs.AnswerSaveFile(first);
    rig.dialogs.AnswerOkCancel(false);
    rig.editor.OnSaveAs();
    // The chooser and then the question, which depends on the file chosen and not on the command
    // used.
    EXPECT_EQ(rig.dialogs.History().size(), 2u);
    EXPECT_EQ(rig.dialogs.History()[1], question);
    EXPECT_EQ(testsupport::ReadFile(first), "old");
    EXPECT_EQ(rig.db->GetCurrentPath(), first);

    rig.dialogs.AnswerSaveFile(first);
    rig.dialogs.AnswerOkCancel(true);
    rig.editor.OnSaveAs();
    EXPECT_NE(testsupport::ReadFile(first), "old");

    // Another file becomes the current one; Save writes it without a question.
    rig.dialogs.Clear();
    rig.dialogs.AnswerSaveFile(other);
    rig.editor.OnSaveAs();
    EXPECT_EQ(rig.db->GetCurrentPath(), other);
    // Save As moves the current path only. From here the two paths differ, so Save writes without
    // asking until the default is moved too.
    EXPECT_EQ(rig.db->GetDefaultPath(), first);
    testsupport::WriteFile(other, "old");
    rig.editor.OnSave();
    EXPECT_NE(testsupport::ReadFile(other), "old");
    EXPECT_EQ(rig.dialogs.History().size(), 1u); // the file chooser only

    // Made the default, it is guarded by the question.
    rig.editor.OnSetDefault();
    EXPECT_EQ(rig.db->GetDefaultPath(), other);
    rig.dialogs.Clear();
    testsupport::WriteFile(other, "old");
    rig.dialogs.AnswerOkCancel(true);
    rig.editor.OnSave();
    EXPECT_EQ(rig.dialogs.History(), std::vector<CScriptedDialogs::Shown>({question}));
    EXPECT_NE(testsupport::ReadFile(other), "old");

    // A cancelled chooser saves nothing; a failed save keeps the current path and is reported by the
    // writer itself.
    rig.dialogs.Clear();
    rig.dialogs.AnswerSaveFile(std::nullopt);
    rig.editor.OnSaveAs();
    // Nothing creates the missing folder, so the save fails after a file has been chosen.
    rig.dialogs.AnswerSaveFile((dir / "missing" / "x.csv").string());
    rig.editor.OnSaveAs();
    EXPECT_EQ(rig.db->GetCurrentPath(), other);
    // One message for two attempts: the cancelled chooser never reached the writer.
    EXPECT_EQ(rig.dbMessages.texts.size(), 1u);
    EXPECT_TRUE(rig.Messages().empty());
}

TEST(FlashDbEditor, SaveWithoutAFileChoosesOne) {
    TempDir dir;
    Rig rig;
    const std::string file = (dir / "new.csv").string();
    rig.dialogs.AnswerSaveFile(file);
    // No path has been set yet, so Save turns to the chooser. The file picked there is not the
    // default, so no question follows and the chooser is the only entry.
    rig.editor.OnSave();
    ASSERT_EQ(rig.dialogs.History().size(), 1u);
    EXPECT_EQ(rig.dialogs.History()[0].kind, CScriptedDialogs::Kind::SaveFile);
    EXPECT_EQ(rig.db->GetCurrentPath(), file);
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(FlashDbEditor, ClosingReportsToTheHost) {
    // Stands in for the program that opened the editor. The callback is a static function, so the
    // object that counts the calls travels as the context.
    struct Host {
        int calls = 0;
        static void Closed(void* context, int state) {
            EXPECT_EQ(state, 0);
            ++static_cast<Host*>(context)->calls;
        }
    };
    {
        Rig rig;
        Host host;
        rig.db->SetClosedCallback(&host, &Host::Closed);
        // Marks the editor as open by hand, as no viewer is created here; the report on closing
        // must clear the mark.
        rig.db->SetEditorOpen(true);
        rig.editor.OnFrameClose(); // the close box
        EXPECT_EQ(host.calls, 1);
        EXPECT_FALSE(rig.db->IsEditorOpen());
    }
    {
        Rig rig;
        Host host;
        rig.db->SetClosedCallback(&host, &Host::Closed);
        rig.db->SetEditorOpen(true);
        rig.editor.OnAppExit(); // Exit reports, then closes the frame, which reports again
        EXPECT_EQ(rig.frame.closes, 1);
        EXPECT_EQ(host.calls, 2);
        EXPECT_FALSE(rig.db->IsEditorOpen());

        rig.editor.OnAbout();
        // The frame shows the lines, the editor supplies them, so the text can be checked without
        // a window.
        EXPECT_EQ(rig.frame.aboutLines, V({" Flash Database Editor Version 1.0.2 ", AboutNotice()}));
        EXPECT_EQ(EditorTitle(), "Flash Database Editor - Version 1.0.2");
    }
}

TEST(FlashDbEditor, ADatabaseGoneDuringADialogIsNotTouched) {
    // The host deletes the database while the dialog's loop runs; the command must end quietly.
    Rig rig;
    rig.tree.LeftClick(rig.Row(FlashFamily::Nor, "ATMEL", "AT52SN2564AT"));
    rig.flashDialog.Then([&rig](const FlashDlgRequest& r) {
        FlashDlgOutcome o;
        // Ending with Ok and a record is the hard case: the editor would normally write this
        // record back to the database.
        o.end = FlashDlgEnd::Ok;
        // Cloned before the database goes, so the outcome owns a record that does not depend on
        // it.
        o.record = r.record->Clone();
        // Detach comes before the reset, because the editor was given only a plain pointer and
        // would otherwise keep one to a destroyed database.
        rig.editor.Detach();
        rig.db.reset();
        return o;
    });
    rig.editor.OnEditFlash();
    rig.editor.OnFrameClose();
    rig.editor.OnPasteFlash();
    rig.editor.OnSave();
    // None of the later commands speaks either. Paste would otherwise say that no flash is
    // selected, so silence shows that each one stops at the detached state.
    EXPECT_TRUE(rig.Messages().empty());
    EXPECT_TRUE(rig.editor.IsDetached());
}
