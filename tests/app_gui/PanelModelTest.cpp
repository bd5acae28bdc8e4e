// The target panel without Qt: the tree and the current target, the location and erase/upload controls,
// the command mask, the two Browse buttons and the table buttons, over a fake view.
#include "PanelRig.h"
#include "TableFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace panelrig;
using platform::ui::FileFilter;
using testing::ElementsAre;
using testing::IsEmpty;

// kVelbo1: current location NAND, partition mode 3, every bus, OTP through the loader.

std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

std::vector<std::string> Leaves(const PanelRig& rig, TreeItem family) {
    std::vector<std::string> texts;
    for (TreeItem leaf : rig.view.ChildItems(family)) {
        texts.push_back(rig.view.ItemText(leaf));
    }
    return texts;
}

// ---- tree and current target

TEST(PanelTree, FilesVisibleTargetsUnderTheirFamilies) {
    // Eighteen records go in: the ids 1 to 16 and two variants of id 1, one marked invisible and
    // one of type 7, which ends up under no family. Start takes a zero-based index, so 13 is the
    // fourteenth record, Velbo-1.
    PanelRig rig;
    for (int id = 1; id <= 16; ++id) {
        rig.Add(id);
    }
    rig.Add(1, {{"", "target_name", "Hidden"}, {"", "target_visible", "0"}});
    rig.Add(1, {{"", "target_name", "Alien"}, {"", "target_type", "7"}});
    rig.Start(13);

    // Root and family are joined into one text, so a single comparison checks nesting and order
    // together. FamilyItem further down takes the position in this list: 0 is Dunaro, 1 TavixQ, 5
    // Velbo.
    std::vector<std::string> families;
    for (TreeItem root : rig.view.ChildItems(kTreeRoot)) {
        EXPECT_TRUE(rig.view.IsItemExpanded(root));
        for (TreeItem family : rig.view.ChildItems(root)) {
            families.push_back(rig.view.ItemText(root) + "/" + rig.view.ItemText(family));
        }
    }
    EXPECT_THAT(families,
                ElementsAre("TD/2G Plateforms/Dunaro Family", "TD/2G Plateforms/TavixQ Family",
                            "TD/2G Plateforms/TavixR Family", "TD/2G Plateforms/Selka Family",
                            "3G Entry Plateforms/Merow Family", "3G Entry Plateforms/Velbo Family"));
    EXPECT_THAT(Leaves(rig, rig.panel.FamilyItem(0)),
                ElementsAre("Dunaro-1", "Dunaro-2", "Dunaro-3", "Dunaro-4"));
    EXPECT_THAT(Leaves(rig, rig.panel.FamilyItem(1)), ElementsAre("TavixQ-1", "TavixQ-2"));
    EXPECT_THAT(Leaves(rig, rig.panel.FamilyItem(5)),
                ElementsAre("Velbo-1", "Velbo-1_Morvik", "Velbo-2_Linux"));
    // Find answers kTreeRoot when no item carries the text, which is how a record that wasn't
    // filed shows itself.
    EXPECT_EQ(rig.Find("Hidden"), kTreeRoot);
    EXPECT_EQ(rig.Find("Alien"), kTreeRoot);

    const TreeItem current = rig.Find("Velbo-1");
    EXPECT_EQ(rig.panel.CurrentTargetItem(), current);
    EXPECT_TRUE(rig.view.IsItemHighlighted(current));
    EXPECT_FALSE(rig.view.IsItemHighlighted(rig.Find("Velbo-2_Linux")));
    EXPECT_TRUE(rig.view.IsItemExpanded(rig.panel.FamilyItem(5)));
    EXPECT_FALSE(rig.view.IsItemExpanded(rig.panel.FamilyItem(0)));

    // A program's change of the selection leaves the highlight on the current target.
    rig.view.SelectItem(rig.Find("Dunaro-1"));
    // The false argument marks a change not made by the operator: the selection moves to Dunaro-1,
    // while the highlight and the stored index 13 stay where they were.
    rig.panel.OnTargetTreeSelChanged(false);
    EXPECT_TRUE(rig.view.IsItemHighlighted(current));
    EXPECT_FALSE(rig.view.IsItemHighlighted(rig.Find("Dunaro-1")));
    EXPECT_EQ(rig.settings.m_nCurrentTarget, 13);
}

// The list holds TavixQ-1, Twin, the record of id 2 and Twin again, this one of type 0 and so
// filed under Dunaro. A leaf is matched to a record by its text, so the first hit wins: selecting
// the Twin of record 3 makes record 1 current.
TEST(PanelTree, ChoosingALeafMakesItsFirstRecordCurrent) {
    PanelRig rig;
    rig.Add(1);
    rig.Add(kVelbo1, {{"", "target_name", "Twin"}});
    rig.Add(2);
    rig.Add(kVelbo1, {{"", "target_name", "Twin"}, {"", "target_type", "0"}});
    rig.Start(0);
    // Both marks are set by hand so that their loss below can be seen; a change of target has to
    // drop the table of the target before.
    rig.panel.m_bMainTableValid = true;
    rig.panel.MainTable().SetLoaded(1);

    // Both leaves carry the same text: the second one (under Dunaro) chooses the first record too.
    ASSERT_THAT(Leaves(rig, rig.panel.FamilyItem(0)), ElementsAre("Twin"));
    rig.view.SelectItem(rig.view.ChildItems(rig.panel.FamilyItem(0))[0]);
    rig.panel.OnTargetTreeSelChanged(true);
    EXPECT_EQ(rig.settings.m_nCurrentTarget, 1);
    EXPECT_FALSE(rig.panel.m_bMainTableValid);
    EXPECT_EQ(rig.panel.MainTable().IsLoaded(), 0) << "the main table is read again";
    EXPECT_TRUE(rig.view.IsItemHighlighted(rig.panel.CurrentTargetItem()));
    EXPECT_FALSE(rig.view.IsItemHighlighted(rig.Find("TavixQ-1")));
    EXPECT_FALSE(rig.panel.m_bControlsLocked);
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::BrowseApp));
}

// A family item stands for no target, so the panel locks all its controls instead of acting on a
// record the selection no longer points to. The stored index stays, and the tree stays enabled
// because it's the operator's way back: selecting a leaf unlocks the panel.
TEST(PanelTree, AFamilyDisablesThePanelAndKeepsTheTarget) {
    PanelRig rig;
    rig.Add(1);
    rig.Add(kVelbo1);
    rig.Start(1);
    ASSERT_TRUE(rig.view.IsEnabled(mainctl::BrowseApp));
    rig.Click("Velbo Family");
    for (int id : CPanelModel::kPanelControls) {
        EXPECT_FALSE(rig.view.IsEnabled(id)) << id;
    }
    EXPECT_EQ(rig.settings.m_nCurrentTarget, 1);
    EXPECT_TRUE(rig.panel.m_bControlsLocked);
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::Tree));

    rig.Click("Velbo-1");
    EXPECT_FALSE(rig.panel.m_bControlsLocked);
    for (int id : {mainctl::BrowseApp, mainctl::RemoveApp, mainctl::BrowseTolvo, mainctl::MainTable,
                   mainctl::Usb, mainctl::Rs232c, mainctl::Exec}) {
        EXPECT_TRUE(rig.view.IsEnabled(id)) << id;
    }
}

TEST(PanelTree, LinkRadiosFollowTheTarget) {
    // The rows read as rules. USB is disabled where the target has UART alone, RS232 where it has
    // USB alone; with neither, both stay enabled and RS232 is checked. Where both exist the usage
    // flag picks between them: 1 checks USB, 0 checks RS232. The backdoor box follows the
    // target_usb key in each row, on for 1 and off for 0.
    struct Case {
        int uart, usb, usbInUse;
        bool usbEnabled, usbChecked, rsEnabled, rsChecked, backdoorEnabled;
        const char* linkCall;
    };
    const std::vector<Case> cases = {
        {1, 1, 1, true, true, true, false, true, "usb"},
        {1, 1, 0, true, false, true, true, true, "rs232c"},
        {1, 0, 0, false, false, true, true, false, "rs232c"},
        {0, 1, 1, true, true, false, false, true, "usb"},
        {0, 0, 0, true, false, true, true, false, "rs232c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "uart " << c.uart << " usb " << c.usb << " in use " << c.usbInUse);
        PanelRig rig;
        rig.Add(1);
        rig.Add(kVelbo1, {{"", "target_uart", std::to_string(c.uart)},
                          {"", "target_usb", std::to_string(c.usb)},
                          {"", "target_usb_is_in_use", std::to_string(c.usbInUse)}});
        // Record 0 is made current first and its calls are thrown away, so what's left belongs to
        // the click on Velbo-1: one call to choose the link, then one for the speed, in this
        // order.
        rig.Start(0);
        rig.link.calls.clear();
        rig.Click("Velbo-1");
        EXPECT_EQ(rig.view.IsEnabled(mainctl::Usb), c.usbEnabled);
        EXPECT_EQ(rig.view.IsChecked(mainctl::Usb), c.usbChecked);
        EXPECT_EQ(rig.view.IsEnabled(mainctl::Rs232c), c.rsEnabled);
        EXPECT_EQ(rig.view.IsChecked(mainctl::Rs232c), c.rsChecked);
        EXPECT_EQ(rig.view.IsEnabled(mainctl::SwBackdoor), c.backdoorEnabled);
        EXPECT_THAT(rig.link.calls, ElementsAre(c.linkCall, "speed"));
    }
}

TEST(PanelTree, OtpBoxesWithAndWithoutTheLoader) {
    // Burn and Read are judged apart, each from its own loader and boot ROM pair. With the loader,
    // one 1 in the pair is enough: 0/1 and 1/0 keep the box checked, 0/0 clears it. The last row
    // shows the two apart, burn 0/0 off and read 1/0 on.
    struct Case {
        int loaderBurn, bootBurn, loaderRead, bootRead;
        bool skip;
        bool burnChecked, readChecked, burnEnabled;
    };
    const std::vector<Case> cases = {
        // Without the loader only the boot ROM's own OTP work remains.
        {0, 1, 0, 1, true, false, false, false},
        {1, 1, 1, 1, true, true, true, false},
        {1, 0, 1, 0, true, true, true, false},
        {0, 0, 0, 0, true, true, true, false},
        // With the loader a box stays checked as long as the target can do it at all.
        {0, 1, 0, 1, false, true, true, false},
        {1, 0, 1, 0, false, true, true, false},
        {0, 0, 0, 0, false, false, false, false},
        {0, 0, 1, 0, false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.loaderBurn << c.bootBurn << c.loaderRead << c.bootRead << " skip " << c.skip);
        PanelRig rig;
        // Both OTP bits are set in each row, so a cleared box is the panel's decision and not the
        // record's. The mask is 0x40 | 0x100 = 0x140, and 0x340 with the skip bit 0x200.
        const int mask = CMD_TYPE_BURN_OTP | CMD_TYPE_READ_OTP | (c.skip ? CMD_TYPE_SKIP_LOADER : 0);
        rig.Add(kVelbo1, {{"", "loader_burn_otp", std::to_string(c.loaderBurn)},
                          {"", "bootrom_burn_otp", std::to_string(c.bootBurn)},
                          {"", "loader_read_otp", std::to_string(c.loaderRead)},
                          {"", "bootrom_read_otp", std::to_string(c.bootRead)},
                          {kScenario, "cmd_type", Hex(static_cast<uint32_t>(mask))}});
        rig.Start(0);
        EXPECT_EQ(rig.view.IsChecked(mainctl::SkipLoaderDwl), c.skip);
        EXPECT_EQ(rig.view.IsChecked(mainctl::BurnOtp), c.burnChecked);
        EXPECT_EQ(rig.view.IsChecked(mainctl::ReadOtp), c.readChecked);
        EXPECT_EQ(rig.view.IsEnabled(mainctl::BurnOtp), c.burnEnabled)
            << "disabled in the template, never enabled";
        EXPECT_FALSE(rig.view.IsEnabled(mainctl::ReadOtp));
    }
}

// Index 7 points past the two records, so the panel has no current target while its handlers can
// still be called. Each one has to give up before it reads a record, asks for a file, opens a
// dialog or touches the link, which the empty histories at the end prove together.
TEST(PanelTree, WithoutACurrentTargetEveryRoutineWaits) {
    PanelRig rig;
    rig.Add(1);
    rig.Add(kVelbo1);
    rig.Start(7); // a stored current_target beyond the list
    EXPECT_EQ(rig.panel.GetCurrentTarget(), nullptr);
    EXPECT_EQ(rig.panel.CurrentTargetItem(), kTreeRoot);
    for (int id : CPanelModel::kPanelControls) {
        EXPECT_FALSE(rig.view.IsEnabled(id)) << id;
    }
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::Tree));
    rig.dialogs.AnswerOpenFile("/x/y.ptt");
    rig.panel.RefreshPanel();
    rig.panel.UpdateCommandMask();
    rig.panel.OnLocationChange();
    rig.panel.OnSpecificLocationTypeChange();
    rig.panel.OnEraseOptionChange();
    rig.panel.OnUploadModeChange();
    rig.panel.OnPageSizeChange();
    rig.panel.OnAddressChange();
    rig.panel.OnOffsetChange();
    rig.panel.OnLengthChange();
    rig.panel.OnEraseClicked();
    rig.panel.OnUploadClicked();
    rig.panel.OnReadOtpClicked();
    rig.panel.OnBrowseApplication();
    rig.panel.OnRemoveApplication();
    rig.panel.OnBrowseTolvo();
    rig.panel.OnMainPartitionTable();
    rig.panel.OnTolvoPartitionTable();
    rig.panel.OnAdvanced();
    rig.panel.OnSecurity();
    EXPECT_THAT(rig.dialogs.History(), IsEmpty());
    EXPECT_EQ(rig.tables.runs, 0);
    EXPECT_THAT(rig.settingsDialogs.calls, IsEmpty());
    EXPECT_THAT(rig.link.calls, IsEmpty());

    rig.Click("Velbo-1");
    EXPECT_EQ(rig.settings.m_nCurrentTarget, 1);
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::BrowseApp));
}

// ---- location and erase/upload controls

TEST(PanelLocation, ListingFollowsAddressesAndBuses) {
    // A location is listed when its controller exists and its base address isn't the absent value
    // 0xFFFFFFFF. The expected order is alphabetical without regard to case, which puts eMMC
    // before ExtBus. Losing its controller removes the current location as well, and then nothing
    // is selected.
    struct Case {
        const char* what;
        std::vector<Key> keys;
        std::vector<std::string> listed;
        std::string selected = "NAND Interface"; // the current location
    };
    const std::vector<Case> cases = {
        {"Velbo-1 as built in",
         {},
         {"eMMC1 Interface", "eMMC2 Interface", "ExtBus_CS0", "ExtBus_CS1", "Internal RAM", "NAND Interface",
          "S/D-DRAM Interface", "User Defined"}},
        {"no external bus",
         {{"", "ebi_available", "0"}},
         {"eMMC1 Interface", "eMMC2 Interface", "Internal RAM", "NAND Interface", "S/D-DRAM Interface",
          "User Defined"}},
        {"no NAND controller",
         {{"", "nfi_available", "0"}},
         {"eMMC1 Interface", "eMMC2 Interface", "ExtBus_CS0", "ExtBus_CS1", "Internal RAM",
          "S/D-DRAM Interface", "User Defined"},
         ""},
        {"no S/D-DRAM controller",
         {{"", "sdi_available", "0"}},
         {"eMMC1 Interface", "eMMC2 Interface", "ExtBus_CS0", "ExtBus_CS1", "Internal RAM", "NAND Interface",
          "User Defined"}},
        {"absent locations",
         {{LocationSuffix(8), "base_address", "0xFFFFFFFF"},
          {LocationSuffix(1), "base_address", "0xFFFFFFFF"}},
         {"eMMC2 Interface", "ExtBus_CS0", "ExtBus_CS1", "Internal RAM", "NAND Interface",
          "S/D-DRAM Interface"}},
        {"all ten",
         {{LocationSuffix(4), "base_address", "0xA0000000"},
          {LocationSuffix(5), "base_address", "0xB0000000"}},
         {"eMMC1 Interface", "eMMC2 Interface", "ExtBus_CS0", "ExtBus_CS1", "ExtBus_CS2", "ExtBus_CS3",
          "Internal RAM", "NAND Interface", "S/D-DRAM Interface", "User Defined"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PanelRig rig;
        rig.Add(kVelbo1, c.keys);
        rig.Start(0);
        EXPECT_EQ(rig.Entries(mainctl::Location), c.listed);
        // The data of an entry is the location's index in the record, which differs from its row
        // because the list is sorted: in the first case NAND Interface is row 5 but index 6. Code
        // that took the row for the index would pick another memory.
        for (int i = 0; i < rig.view.EntryCount(mainctl::Location); ++i) {
            const int data = rig.view.EntryData(mainctl::Location, i);
            EXPECT_EQ(rig.Current().GetMemoryDevice(data)->GetLocationName(),
                      rig.view.EntryText(mainctl::Location, i));
        }
        EXPECT_EQ(rig.view.Text(mainctl::Location), c.selected);
    }
}

TEST(PanelLocation, RebuildByLocationAndPartitionMode) {
    // The starting mask is 0x01 + 0x02 + 0x04 + 0x20 = 0x27, and a choice of location removes the
    // bits that aren't allowed there. Internal RAM loses Erase and Verify, 0x27 - 0x21 = 0x06;
    // User Defined loses Verify in mode 3, giving 0x07, but keeps it in modes 0 to 2; ExtBus_CS0
    // loses Exec and Verify, giving 0x03.
    struct Case {
        const char* location;
        int partitionMode;
        std::vector<Key> keys;
        int mask; // after the operator's choice, from 0x27 (Erase, Write, Exec, Verify)
        bool tables, typeList, exec;
        std::vector<std::string> types;
    };
    // Locations whose type list is disabled get the blank first entry alone. NOR and Pellix drop
    // out of the full list when the record says the target has none.
    const std::vector<std::string> allTypes = {" ", "Static RAM", "NOR Flash", "Pellix Flash"};
    const std::vector<Case> cases = {
        {"Internal RAM", 3, {}, 0x06, false, false, true, {" "}},
        {"NAND Interface", 3, {}, 0x27, true, false, true, {" "}},
        {"User Defined", 3, {}, 0x07, true, true, true, allTypes},
        {"User Defined", 1, {}, 0x27, false, true, true, allTypes},
        {"User Defined", 0, {}, 0x27, false, true, true, allTypes},
        {"User Defined", 2, {}, 0x27, true, true, true, allTypes},
        {"User Defined",
         3,
         {{"", "nor_available", "0"}, {"", "pellix_available", "0"}},
         0x07,
         true,
         true,
         true,
         {" ", "Static RAM"}},
        {"ExtBus_CS0", 3, {}, 0x03, true, true, false, allTypes}, // Pellix Flash: no Exec
        {"S/D-DRAM Interface", 2, {}, 0x27, true, false, true, {" "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.location << " mode " << c.partitionMode);
        PanelRig rig;
        std::vector<Key> keys = c.keys;
        keys.push_back({"", "partition_mode", std::to_string(c.partitionMode)});
        keys.push_back({kScenario, "cmd_type", "0x27"});
        rig.Add(kVelbo1, keys);
        rig.Start(0);
        // Pick just moves the selection in the view. The handler has to be called by hand after
        // it, and until then the record still holds the old location; the same pairing returns in
        // the tests below.
        rig.Pick(mainctl::Location, c.location);
        rig.panel.OnLocationChange();
        EXPECT_EQ(rig.view.Text(mainctl::Location), c.location);
        EXPECT_EQ(rig.Current().GetCurrentMemoryDevice()->GetLocationName(), c.location);
        EXPECT_EQ(rig.Current().GetScenario()->GetCmdType(), c.mask);
        EXPECT_EQ(rig.view.IsEnabled(mainctl::MainTable), c.tables);
        EXPECT_EQ(rig.view.IsEnabled(mainctl::TolvoTable), c.tables);
        EXPECT_EQ(rig.view.IsEnabled(mainctl::SpecificLocationType), c.typeList);
        EXPECT_EQ(rig.Entries(mainctl::SpecificLocationType), c.types);
        EXPECT_EQ(rig.view.IsEnabled(mainctl::Verify), false) << "the command boxes but Exec stay disabled";
        EXPECT_EQ(rig.view.IsEnabled(mainctl::Exec), c.exec);
        EXPECT_FALSE(rig.view.IsEnabled(mainctl::CheckCrc));
    }
}

// Index 1 is the User Defined location, and 0x0C is Exec plus Upload. Setting its type to Pellix
// Flash turns it into a location with pages: the Auto and Raw upload modes join Standard, and Exec
// is both cleared and disabled, as it is for ExtBus_CS0 above.
TEST(PanelLocation, PellixTypeMakesAPageSizeLocation) {
    PanelRig rig;
    rig.Add(kVelbo1, {{"", "cur_memory", "1"}, {kScenario, "cmd_type", "0x0C"}});
    rig.Start(0);
    EXPECT_THAT(rig.Entries(mainctl::UploadMode), ElementsAre("Standard"));
    rig.Pick(mainctl::SpecificLocationType, "Pellix Flash");
    rig.panel.OnSpecificLocationTypeChange();
    EXPECT_EQ(rig.Current().GetMemoryDevice(1)->GetSpecificLocationType(), LOCATION_TYPE_PELLIX_FLASH);
    EXPECT_EQ(rig.view.Text(mainctl::SpecificLocationType), "Pellix Flash");
    EXPECT_FALSE(rig.view.IsEnabled(mainctl::Exec));
    EXPECT_FALSE(rig.view.IsChecked(mainctl::Exec));
    EXPECT_THAT(rig.Entries(mainctl::UploadMode), ElementsAre("Auto", "Raw", "Standard"));
    EXPECT_TRUE(rig.panel.IsPageSizeApplicable(&rig.Current()));
}

TEST(PanelLocation, OptionsAndModesFollowTheMask) {
    // Options are coded 0 Complete, 1 Partition, 2 Binary, 3 Custom, and modes 0 Standard, 1 Raw,
    // 2 Auto. Stored codes the lists can't offer are replaced: with Upload there is no Complete,
    // so 0 becomes 2; without pages there's neither Auto nor Raw, so 2 or 1 becomes 0.
    struct Case {
        const char* what;
        std::vector<Key> keys;
        std::vector<std::string> options, modes;
        int option, mode;
        std::string label;
        // Offset and Length open for Custom together with Erase; in the write-only row Custom
        // isn't enough. The mode list needs the Upload bit.
        bool editsEnabled, modeListEnabled;
    };
    const std::vector<Case> cases = {
        {"Upload cannot erase the whole memory",
         {{kScenario, "cmd_type", "0x08"},
          {kUploadErase, "eraseupload_option", "0"},
          {kUploadErase, "upload_mode", "2"}},
         {"Partition", "Binary", "Custom"},
         {"Auto", "Raw", "Standard"},
         2,
         2,
         "Upload option",
         false,
         true},
        {"Auto off a page-size location",
         {{"", "cur_memory", "1"},
          {kScenario, "cmd_type", "0x08"},
          {kUploadErase, "upload_mode", "2"},
          {kUploadErase, "eraseupload_option", "1"}},
         {"Partition", "Binary", "Custom"},
         {"Standard"},
         1,
         0,
         "Upload option",
         false,
         true},
        {"Raw off a page-size location",
         {{"", "cur_memory", "7"}, {kScenario, "cmd_type", "0x08"}, {kUploadErase, "upload_mode", "1"}},
         {"Partition", "Binary", "Custom"},
         {"Standard"},
         2,
         0,
         "Upload option",
         false,
         true},
        {"Custom erase range",
         {{kScenario, "cmd_type", "0x01"},
          {kUploadErase, "eraseupload_option", "3"},
          {kUploadErase, "offset", "0x1000"},
          {kUploadErase, "length", "0x20000"}},
         {"Complete", "Partition", "Binary", "Custom"},
         {"Auto", "Raw", "Standard"},
         3,
         0,
         "Erase option",
         true,
         false},
        {"write only",
         {{kScenario, "cmd_type", "0x02"}, {kUploadErase, "eraseupload_option", "3"}},
         {"Complete", "Partition", "Binary", "Custom"},
         {"Auto", "Raw", "Standard"},
         3,
         0,
         "Erase option",
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PanelRig rig;
        rig.Add(kVelbo1, c.keys);
        rig.Start(0);
        // Taken after Start, so the checks on it show that the corrected codes were written back
        // to the record and not just displayed.
        const CScenario& scenario = *rig.Current().GetScenario();
        EXPECT_EQ(rig.Entries(mainctl::EraseOption), c.options);
        EXPECT_EQ(rig.Entries(mainctl::UploadMode), c.modes);
        EXPECT_EQ(scenario.GetEraseUploadOption(), c.option);
        EXPECT_EQ(scenario.GetUploadMode(), c.mode);
        // Row and code can differ, so the code is read from the selected entry's data: with Upload
        // the list starts at Partition, and Binary is row 1 with code 2.
        EXPECT_EQ(rig.view.EntryData(mainctl::EraseOption, rig.view.CurSel(mainctl::EraseOption)), c.option);
        EXPECT_EQ(rig.view.EntryData(mainctl::UploadMode, rig.view.CurSel(mainctl::UploadMode)), c.mode);
        EXPECT_EQ(rig.view.Text(mainctl::EraseLabel), c.label);
        EXPECT_EQ(rig.view.IsEnabled(mainctl::Offset), c.editsEnabled);
        EXPECT_EQ(rig.view.IsEnabled(mainctl::Length), c.editsEnabled);
        EXPECT_EQ(rig.view.IsEnabled(mainctl::UploadMode), c.modeListEnabled);
        EXPECT_FALSE(rig.view.IsEnabled(mainctl::EraseOption)) << "no routine enables the erase list";
        char range[32];
        std::snprintf(range, sizeof range, "0x%08X", scenario.GetOffset());
        EXPECT_EQ(rig.view.Text(mainctl::Offset), range);
        std::snprintf(range, sizeof range, "0x%08X", scenario.GetLength());
        EXPECT_EQ(rig.view.Text(mainctl::Length), range);
    }
}

// 0x108 is Upload together with ReadOtp. The stored option is Binary; picking Custom must reach
// the scenario, open the range edits and drop the upload file name, which is set first so that its
// loss shows. The mode takes the same way through its own handler.
TEST(PanelLocation, OperatorListChoicesReachTheScenario) {
    PanelRig rig;
    rig.Add(kVelbo1, {{kScenario, "cmd_type", "0x108"}, {kUploadErase, "eraseupload_option", "2"}});
    rig.Start(0);
    rig.Pick(mainctl::EraseOption, "Custom");
    rig.Current().SetUploadFile("up.bin");
    rig.panel.OnEraseOptionChange();
    EXPECT_EQ(rig.Current().GetScenario()->GetEraseUploadOption(), ERASE_UPLOAD_CUSTOM);
    EXPECT_EQ(rig.Current().GetUploadFile(), "") << "a new range needs a new upload file";
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::Offset));
    rig.Pick(mainctl::UploadMode, "Raw");
    rig.panel.OnUploadModeChange();
    EXPECT_EQ(rig.Current().GetScenario()->GetUploadMode(), UPLOAD_MODE_RAW);
}

// NAND has pages, and the mask 0x83 has Erase, Write and the CRC check set, so nothing in the
// record speaks against a page size; the list nevertheless stays empty and disabled. The record
// keeps its own code, where 2 stands for 2048 bytes.
TEST(PanelLocation, PageSizeListStaysEmpty) {
    PanelRig rig;
    rig.Add(kVelbo1, {{kScenario, "cmd_type", "0x83"}, {LocationSuffix(6), "page_size", "2"}});
    rig.Start(0);
    EXPECT_TRUE(rig.panel.IsPageSizeApplicable(&rig.Current()));
    EXPECT_TRUE(rig.view.IsChecked(mainctl::CheckCrc));
    EXPECT_FALSE(rig.view.IsEnabled(mainctl::CheckCrc)) << "nothing enables the CRC box";
    EXPECT_EQ(rig.view.EntryCount(mainctl::PageSize), 0);
    EXPECT_FALSE(rig.view.IsEnabled(mainctl::PageSize));
    // START therefore computes the CRCs with page size 0 whatever the location's code says.
    EXPECT_EQ(rig.Current().GetCurrentMemoryDevice()->GetPageSizeBytes(), 2048);
}

// User Defined makes the address typeable, and Erase with the Custom option does the same for
// offset and length.
TEST(PanelLocation, HexEditsAndTheAbsentMark) {
    PanelRig rig;
    rig.Add(kVelbo1, {{"", "cur_memory", "1"},
                      {kScenario, "cmd_type", "0x01"},
                      {kUploadErase, "eraseupload_option", "3"}});
    rig.Start(0);
    EXPECT_EQ(rig.view.Text(mainctl::Address), "0x80000000");
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::Address));
    const CMemoryDevice& user = *rig.Current().GetMemoryDevice(1);
    // All three edits read hexadecimal the same way: the prefix is optional and may be in either
    // case, reading stops at the first character that isn't a digit, so 12zz gives 0x12, and an
    // empty text counts as 0 rather than as absent.
    const struct {
        const char* text;
        uint32_t value;
    } edits[] = {{"1F000", 0x1F000}, {"0x1F000", 0x1F000}, {"", 0}, {"12zz", 0x12}, {"0X2000", 0x2000}};
    for (const auto& e : edits) {
        rig.view.SetText(mainctl::Address, e.text);
        rig.panel.OnAddressChange();
        EXPECT_EQ(user.GetBaseAddress(), e.value) << e.text;
        rig.view.SetText(mainctl::Offset, e.text);
        rig.panel.OnOffsetChange();
        EXPECT_EQ(rig.Current().GetScenario()->GetOffset(), e.value) << e.text;
        rig.view.SetText(mainctl::Length, e.text);
        rig.panel.OnLengthChange();
        EXPECT_EQ(rig.Current().GetScenario()->GetLength(), e.value) << e.text;
    }

    // Another location's address cannot be typed.
    rig.Pick(mainctl::Location, "NAND Interface");
    rig.panel.OnLocationChange();
    EXPECT_FALSE(rig.view.IsEnabled(mainctl::Address));
}

// 0xFFFFFFFF in base_address is the value kLocationAbsent names. Such a location can still be the
// current one, but it has no entry to select. Its edit stays enabled, so the operator can replace
// the mark by an address.
TEST(PanelLocation, AnAbsentLocationStaysAbsent) {
    PanelRig rig;
    rig.Add(kVelbo1, {{"", "cur_memory", "1"}, {LocationSuffix(1), "base_address", "0xFFFFFFFF"}});
    rig.Start(0);
    EXPECT_EQ(rig.view.Text(mainctl::Address), "N/A");
    EXPECT_TRUE(rig.view.IsEnabled(mainctl::Address));
    EXPECT_EQ(rig.view.CurSel(mainctl::Location), -1) << "an absent location is not listed";
    // The panel's own mark, as the edit reports it, is never read as an address.
    rig.panel.OnAddressChange();
    EXPECT_EQ(rig.Current().GetMemoryDevice(1)->GetBaseAddress(), kLocationAbsent);
    rig.panel.RefreshPanel();
    EXPECT_EQ(rig.view.Text(mainctl::Address), "N/A");
    EXPECT_EQ(rig.Current().GetMemoryDevice(1)->GetBaseAddress(), kLocationAbsent);
}

// ---- commands

TEST(PanelCommands, MaskFromTheBoxes) {
    // Checking Upload clears Erase, Write, Exec, CalcSign, Verify and BurnOtp, and checking Erase
    // or Write clears Upload in turn. ReadOtp and Skip may stay: 0x323 is 0x200 + 0x100 + 0x20 +
    // 0x02 + 0x01, and Upload drops the last three and adds 0x08, giving 0x308. The two OTP boxes
    // exclude each other, and the CRC bit 0x80 needs Write: 0x83 without 0x02 becomes 0x01, not
    // 0x81.
    struct Case {
        const char* what;
        int before;
        int box;
        bool checked;
        int mask;
    };
    const std::vector<Case> cases = {
        {"Upload over Erase, Write, Verify", 0x23, mainctl::Upload, true, 0x08},
        {"Upload keeps ReadOtp and Skip", 0x323, mainctl::Upload, true, 0x308},
        {"Upload over Exec, CalcSign, BurnOtp", 0x54, mainctl::Upload, true, 0x08},
        {"Erase over Upload", 0x08, mainctl::Erase, true, 0x01},
        {"Write over Upload", 0x08, mainctl::Write, true, 0x02},
        {"BurnOtp over ReadOtp", 0x102, mainctl::BurnOtp, true, 0x42},
        {"ReadOtp over BurnOtp", 0x42, mainctl::ReadOtp, true, 0x102},
        {"Write off clears the CRC check", 0x83, mainctl::Write, false, 0x01},
        {"Exec alone", 0x00, mainctl::Exec, true, 0x04},
        {"File Explorer has no bit", 0x04, mainctl::FileExplorer, true, 0x04},
        {"CRC needs Write", 0x01, mainctl::CheckCrc, true, 0x01},
        {"CRC with Write", 0x02, mainctl::CheckCrc, true, 0x82},
        {"Verify off", 0x23, mainctl::Verify, false, 0x03},
        {"CalcSign", 0x03, mainctl::CalcSign, true, 0x13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PanelRig rig;
        rig.Add(kVelbo1, {{kScenario, "cmd_type", Hex(static_cast<uint32_t>(c.before))}});
        rig.Start(0);
        // The box is set first because the handlers work out the mask from the boxes' state.
        // Erase, Upload and ReadOtp have handlers of their own; the other boxes tried here share
        // UpdateCommandMask.
        rig.view.SetChecked(c.box, c.checked);
        switch (c.box) {
        case mainctl::Erase:
            rig.panel.OnEraseClicked();
            break;
        case mainctl::Upload:
            rig.panel.OnUploadClicked();
            break;
        case mainctl::ReadOtp:
            rig.panel.OnReadOtpClicked();
            break;
        default:
            rig.panel.UpdateCommandMask();
        }
        EXPECT_EQ(rig.Current().GetScenario()->GetCmdType(), c.mask);
        EXPECT_EQ(rig.panel.m_nCmdType, c.mask);
        // The boxes are written back from the new mask, so a box the rules refused is cleared
        // again, such as CheckCrc without Write. File Explorer is left out because no bit belongs
        // to it.
        for (const auto& [box, bit] : std::vector<std::pair<int, int>>{{mainctl::Erase, 0x01},
                                                                       {mainctl::Write, 0x02},
                                                                       {mainctl::Exec, 0x04},
                                                                       {mainctl::Upload, 0x08},
                                                                       {mainctl::CalcSign, 0x10},
                                                                       {mainctl::Verify, 0x20},
                                                                       {mainctl::BurnOtp, 0x40},
                                                                       {mainctl::CheckCrc, 0x80},
                                                                       {mainctl::ReadOtp, 0x100},
                                                                       {mainctl::SkipLoaderDwl, 0x200}}) {
            EXPECT_EQ(rig.view.IsChecked(box), (c.mask & bit) != 0) << "box " << box;
        }
        if ((c.mask & CMD_TYPE_UPLOAD) != 0) {
            EXPECT_EQ(rig.view.Text(mainctl::EraseLabel), "Upload option");
        }
    }
}

TEST(PanelCommands, UploadAloneLeavesTheListsUnread) {
    // The old option is Binary and the list already shows Custom. With 0x01 the new mask is 0x08
    // and the list isn't read, so Binary stays; with 0x101 it's 0x108, and the same click takes
    // Custom along.
    for (const bool readOtp : {false, true}) {
        SCOPED_TRACE(readOtp);
        PanelRig rig;
        rig.Add(kVelbo1, {{kScenario, "cmd_type", readOtp ? "0x101" : "0x01"},
                          {kUploadErase, "eraseupload_option", "2"}});
        rig.Start(0);
        rig.Pick(mainctl::EraseOption, "Custom"); // shown, not yet taken
        rig.view.SetChecked(mainctl::Upload, true);
        rig.panel.OnUploadClicked();
        EXPECT_EQ(rig.Current().GetScenario()->GetCmdType(), readOtp ? 0x108 : 0x08);
        EXPECT_EQ(rig.Current().GetScenario()->GetEraseUploadOption(),
                  readOtp ? ERASE_UPLOAD_CUSTOM : ERASE_UPLOAD_BINARY);
    }
}

// ---- application and Tolvo files

TEST(PanelFiles, BrowseFilters) {
    const std::vector<FileFilter> tables = {{"Partition table Files (*.ptt)", "*.ptt"},
                                            {"Binary files (*.bin;*.cla)", "*.bin *.cla"},
                                            {"All files (*.*)", "*.*"}};
    const std::vector<FileFilter> binaries = {{"Binary files (*.bin;*.cla)", "*.bin *.cla"},
                                              {"All files (*.*)", "*.*"}};
    // The rows give the rule. At location 6, NAND, modes 1 and 3 offer tables. At locations 1 and
    // 2 it takes mode 2 or 3 and type 2 or 3, and type 3 offers them for the application file
    // alone. Type 1, and location 0 with type 0, get the binary filters even in mode 3.
    struct Case {
        int partitionMode, location, type;
        bool application, tolvo; // the table filter offered
    };
    const std::vector<Case> cases = {
        {1, 6, 0, true, true},   {3, 6, 0, true, true},   {2, 6, 0, false, false}, {0, 6, 0, false, false},
        {2, 1, 2, true, true},   {3, 2, 2, true, true},   {2, 1, 3, true, false},  {3, 1, 3, true, false},
        {1, 1, 2, false, false}, {3, 1, 1, false, false}, {3, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "mode " << c.partitionMode << " location " << c.location << " type " << c.type);
        PanelRig rig;
        rig.Add(kVelbo1, {{"", "partition_mode", std::to_string(c.partitionMode)},
                          {"", "cur_memory", std::to_string(c.location)},
                          {LocationSuffix(c.location), "specific_location_type", std::to_string(c.type)}});
        rig.Start(0);
        rig.panel.OnBrowseApplication();
        rig.panel.OnBrowseTolvo();
        ASSERT_EQ(rig.dialogs.FileRequests().size(), 2u);
        EXPECT_EQ(rig.dialogs.FileRequests()[0].filters, c.application ? tables : binaries);
        EXPECT_EQ(rig.dialogs.FileRequests()[1].filters, c.tolvo ? tables : binaries);
        EXPECT_EQ(rig.dialogs.FileRequests()[1].folder, "") << "the Tolvo chooser sets no folder";
    }
}

// IsPartitionTableMode isn't a plain query: it also writes the app type into the record. Its
// result and m_bPartitionMode stay true for each name here, while the type is 1 for the ending
// .ptt alone; upper case and a bare ptt without a dot give 0.
TEST(PanelFiles, ThePartitionModeSetsTheAppTypeByTheFileEnding) {
    PanelRig rig;
    rig.Add(kVelbo1);
    rig.Start(0);
    for (const auto& [file, type] : std::vector<std::pair<std::string, int>>{
             {"/t/main.ptt", 1}, {"/t/main.PTT", 0}, {"ptt", 0}, {"/t/app.bin", 0}}) {
        rig.panel.m_strAppFile = file;
        EXPECT_TRUE(rig.panel.IsPartitionTableMode());
        EXPECT_EQ(rig.Current().GetAppType(), type) << file;
        EXPECT_TRUE(rig.panel.m_bPartitionMode);
    }
}

TEST(PanelFiles, BrowseAndRemoveTheApplicationFile) {
    PanelRig rig;
    rig.Add(kVelbo1);
    rig.settings.m_strCurrentAppliPath = "/last/";
    rig.Start(0);
    rig.panel.m_bMainTableValid = true;

    rig.panel.OnBrowseApplication(); // cancelled
    EXPECT_EQ(rig.dialogs.FileRequests().back().folder, "/last/");
    EXPECT_TRUE(rig.panel.m_bMainTableValid);
    EXPECT_EQ(rig.view.Text(mainctl::AppFile), "");

    // Besides clearing the table's valid mark, one chosen file reaches five places: the edit, the
    // location's file and folder, the app type and the last-used folder. The folder keeps its
    // trailing slash, so /sw/main.ptt gives /sw/.
    rig.dialogs.AnswerOpenFile("/sw/main.ptt");
    rig.panel.OnBrowseApplication();
    const CMemoryDevice& nand = *rig.Current().GetCurrentMemoryDevice();
    EXPECT_EQ(rig.view.Text(mainctl::AppFile), "/sw/main.ptt");
    EXPECT_EQ(nand.GetAppFile(), "/sw/main.ptt");
    EXPECT_EQ(nand.GetAppPath(), "/sw/");
    EXPECT_EQ(rig.Current().GetAppType(), 1);
    EXPECT_TRUE(rig.panel.m_bPartitionMode);
    EXPECT_FALSE(rig.panel.m_bMainTableValid);
    EXPECT_EQ(rig.settings.m_strCurrentAppliPath, "/sw/");

    rig.panel.OnBrowseApplication();
    EXPECT_EQ(rig.dialogs.FileRequests().back().folder, "/sw/") << "the location's folder first";

    rig.dialogs.AnswerOpenFile("/sw/main.PTT");
    rig.panel.OnBrowseApplication();
    EXPECT_EQ(rig.Current().GetAppType(), 0) << "the extension is compared with its case";

    // Remove also empties the last-used folder, and so the next chooser has neither the location's
    // folder nor that one to start from.
    rig.panel.OnRemoveApplication();
    EXPECT_EQ(rig.view.Text(mainctl::AppFile), "");
    EXPECT_EQ(nand.GetAppFile(), "");
    EXPECT_EQ(nand.GetAppPath(), "");
    EXPECT_EQ(rig.Current().GetAppType(), 0);
    EXPECT_EQ(rig.settings.m_strCurrentAppliPath, "");
    rig.panel.OnBrowseApplication();
    EXPECT_EQ(rig.dialogs.FileRequests().back().folder, "") << "the chooser's own folder";
}

// ---- partition tables

struct TableRig : PanelRig {
    // The folder is filled and the file keys are added before Start, because Start already reads
    // the table of the current location. The caller's keys go in front. Record 0 is there so that
    // a test can switch to another target and back.
    fs::path set;
    explicit TableRig(const std::vector<Key>& keys = {}) {
        set = tablefiles::CopyNandSet(dir / "nand");
        std::vector<Key> all = keys;
        all.push_back({LocationSuffix(6), "app_file", (set / "main.ptt").string()});
        all.push_back({LocationSuffix(6), "app_path", set.string() + "/"});
        Add(1);
        Add(kVelbo1, all);
        Start(1);
    }
};

TEST(PanelTables, StartUpReadsTheLocationsTable) {
    TableRig rig;
    EXPECT_THAT(rig.wait.History(), ElementsAre("show Wait...", "Update Partition Table...", "close"));
    EXPECT_EQ(rig.panel.MainTable().GetPartitionCount(), 5);
    EXPECT_FALSE(rig.panel.m_bMainTableValid) << "START asks for the table to be checked";
    EXPECT_EQ(rig.view.Text(mainctl::AppFile), (rig.set / "main.ptt").string());
}

TEST(PanelTables, MainButtonReadsOnceAndKeepsTheChoices) {
    TableRig rig;
    // act plays the dialog: it gets the table model the panel passes, makes the operator's choices
    // on it and returns true for OK or false for Cancel.
    rig.tables.act = [](CPartitionTableModel& table) {
        table.OnSelectedClicked(2, false);
        return true;
    };
    rig.panel.OnMainPartitionTable();
    EXPECT_TRUE(rig.panel.m_bMainTableValid);
    EXPECT_EQ(rig.Current().GetAppType(), 1);
    EXPECT_EQ(rig.panel.MainTable().GetPartition(2).selected, 0);
    EXPECT_EQ(rig.settings.m_strCurrentAppliPath, rig.set.string() + "/");

    // The file changes; opening the table again shows what the operator chose, not the file.
    tablefiles::WriteTable(rig.set / "main.ptt", {{"OTHER", "images\\loader.bin"}});
    // The file now holds a single partition, OTHER, yet the model still shows LOADER and the
    // cleared slot 2: while the table counts as loaded, the button doesn't read the file.
    rig.tables.act = [](CPartitionTableModel& table) {
        EXPECT_EQ(table.Slot(1).name, "LOADER");
        EXPECT_FALSE(table.Slot(2).checked);
        return false;
    };
    rig.panel.OnMainPartitionTable();
    EXPECT_TRUE(rig.panel.m_bMainTableValid);
    EXPECT_EQ(rig.panel.MainTable().GetPartition(2).selected, 0);

    // Another target and back: the table is read again.
    rig.Click("TavixQ-1");
    rig.Click("Velbo-1");
    rig.tables.act = nullptr;
    rig.panel.OnMainPartitionTable();
    EXPECT_EQ(rig.panel.MainTable().GetPartitionCount(), 1);
    EXPECT_EQ(rig.panel.MainTable().GetPartition(1).name, "OTHER");
}

TEST(PanelTables, OnlyATableWithPartitionsIsValid) {
    // An overlap is reported by a message, and the table stays invalid after OK just as after
    // Cancel. In these rows A reaches to 0x2000 and B starts at 0x1000, so they share 0x1000 to
    // 0x1FFF. The other three rows are invalid without a message, even where the dialog ends in
    // OK, as for the missing file.
    struct Case {
        const char* what;
        std::function<void(TableRig&)> prepare;
        bool ok;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"overlapping, OK",
         [](TableRig& rig) {
             tablefiles::WriteTable(rig.set / "main.ptt",
                                    {{"A", "a", 0, 0x2000}, {"B", "b", 0x1000, 0x2000}});
         },
         true,
         {"Partition Table File has some partition overlapped "}},
        {"overlapping, Cancel",
         [](TableRig& rig) {
             tablefiles::WriteTable(rig.set / "main.ptt",
                                    {{"A", "a", 0, 0x2000}, {"B", "b", 0x1000, 0x2000}});
         },
         false,
         {"Partition Table File has some partition overlapped "}},
        {"missing file", [](TableRig& rig) { fs::remove(rig.set / "main.ptt"); }, true, {}},
        {"no partitions", [](TableRig& rig) { tablefiles::WriteTable(rig.set / "main.ptt", {}); }, false, {}},
        {"no application file", [](TableRig& rig) { rig.panel.OnRemoveApplication(); }, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableRig rig;
        // Runs once the rig has started, so the file changes or disappears after the table was
        // first read.
        c.prepare(rig);
        rig.panel.m_bMainTableValid = true; // as a Remove leaves it
        rig.tables.act = [&c](CPartitionTableModel&) { return c.ok; };
        rig.panel.OnMainPartitionTable();
        EXPECT_FALSE(rig.panel.m_bMainTableValid);
        EXPECT_EQ(rig.dialogs.Messages(), c.messages);
    }
}

// Remove has emptied the last-used folder, so it's set again for the chooser to start in. The file
// is picked inside the dialog this time: OnBrowse loads it into the model, and after OK the panel
// takes the name from there into the edit and the record and counts the table as valid.
TEST(PanelTables, EmptyApplicationFileStartsTheDialogsBrowseInTheLastFolder) {
    TableRig rig;
    rig.panel.OnRemoveApplication();
    rig.settings.m_strCurrentAppliPath = rig.set.string() + "/";
    rig.tables.act = [&rig](CPartitionTableModel& table) {
        EXPECT_EQ(table.GetPartitionCount(), 0);
        rig.dialogs.AnswerOpenFile((rig.set / "main.ptt").string());
        EXPECT_TRUE(table.OnBrowse());
        return true;
    };
    rig.panel.OnMainPartitionTable();
    EXPECT_EQ(rig.dialogs.FileRequests().back().folder, rig.set.string() + "/");
    EXPECT_EQ(rig.view.Text(mainctl::AppFile), (rig.set / "main.ptt").string());
    EXPECT_EQ(rig.Current().GetCurrentMemoryDevice()->GetAppFile(), (rig.set / "main.ptt").string());
    EXPECT_TRUE(rig.panel.m_bMainTableValid);
    EXPECT_EQ(rig.panel.MainTable().GetPartitionCount(), 5);
}

// Leaving for a location without a table empties the model, and coming back fills it again. The
// operator's choice survives that: partition 1, deselected in the dialog, is still 0 after the
// reload. The valid mark doesn't survive the change.
TEST(PanelTables, LocationChangeReloadsKeepingChoices) {
    TableRig rig;
    rig.tables.act = [](CPartitionTableModel& table) {
        table.OnSelectedClicked(1, false);
        return true;
    };
    rig.panel.OnMainPartitionTable();
    ASSERT_TRUE(rig.panel.m_bMainTableValid);
    rig.Pick(mainctl::Location, "User Defined");
    rig.panel.OnLocationChange();
    EXPECT_FALSE(rig.panel.m_bMainTableValid);
    EXPECT_EQ(rig.panel.MainTable().GetPartitionCount(), 0) << "User Defined has no table";
    rig.Pick(mainctl::Location, "NAND Interface");
    // Start-up has already left a close in the history. The mark makes it certain that the last
    // entry comes from this reload.
    rig.wait.Show("mark");
    rig.panel.OnLocationChange();
    EXPECT_EQ(rig.wait.History().back(), "close");
    EXPECT_EQ(rig.panel.MainTable().GetPartitionCount(), 5);
    EXPECT_EQ(rig.panel.MainTable().GetPartition(1).selected, 0) << "the choice shown for this table";
    EXPECT_EQ(rig.panel.MainTable().GetPartition(3).selected, 0) << "critical";
    EXPECT_EQ(rig.panel.MainTable().GetPartition(5).selected, 0) << "a Tolvo partition";
}

TEST(PanelTables, TolvoFileAndTable) {
    TableRig rig;
    // Set by hand so that its loss shows: choosing a Tolvo file also takes the valid mark from the
    // main table.
    rig.panel.m_bMainTableValid = true;
    rig.dialogs.AnswerOpenFile((rig.set / "tolvo.ptt").string());
    rig.panel.OnBrowseTolvo();
    EXPECT_EQ(rig.view.Text(mainctl::TolvoFile), (rig.set / "tolvo.ptt").string());
    EXPECT_EQ(rig.Current().GetCurrentMemoryDevice()->GetTolvoFile(), (rig.set / "tolvo.ptt").string());
    EXPECT_EQ(rig.Current().GetCurrentMemoryDevice()->GetTolvoPath(), rig.set.string() + "/");
    EXPECT_EQ(rig.Current().GetAppType(), 1);
    EXPECT_FALSE(rig.panel.m_bMainTableValid);
    EXPECT_FALSE(rig.panel.m_bTolvoTableChosen) << "chosen once its dialog was used";

    rig.panel.OnTolvoPartitionTable();
    EXPECT_TRUE(rig.panel.m_bTolvoTableChosen);
    CPartitionTableModel& tolvo = rig.panel.TolvoTable();
    EXPECT_EQ(tolvo.GetPartitionCount(), 2);
    EXPECT_EQ(tolvo.GetPartition(1).selected, 1);
    EXPECT_EQ(tolvo.GetPartition(2).selected, 0);
    EXPECT_EQ(tolvo.IsLoaded(), 1);

    // Another Tolvo file: its dialog reads the new table instead of showing the old one under its name.
    tablefiles::WriteTable(rig.set / "tolvo2.ptt",
                           {{"T2", "images\\tolvo.bin", 0, 0x1000, 0x30, {{"partition_tolvo", "1"}}}});
    rig.dialogs.AnswerOpenFile((rig.set / "tolvo2.ptt").string());
    rig.panel.OnBrowseTolvo();
    EXPECT_EQ(tolvo.IsLoaded(), 0);
    // The new table has a single partition, so slot 2 being disabled shows that nothing of the old
    // table with two partitions is left.
    rig.tables.act = [](CPartitionTableModel& table) {
        EXPECT_EQ(table.Slot(1).name, "T2");
        EXPECT_FALSE(table.Slot(2).enabled);
        return true;
    };
    rig.panel.OnTolvoPartitionTable();
    EXPECT_EQ(tolvo.GetPartitionCount(), 1);

    // A binary as Tolvo file leaves partition mode.
    rig.dialogs.AnswerOpenFile((rig.set / "images" / "tolvo.bin").string());
    // The application file is still main.ptt, so the ending of the file chosen last decides the
    // app type here.
    rig.panel.OnBrowseTolvo();
    EXPECT_EQ(rig.Current().GetAppType(), 0);
    EXPECT_FALSE(rig.panel.m_bPartitionMode);
}

// ---- settings buttons and device count

TEST(PanelButtons, SettingsDialogsRefreshOnOk) {
    PanelRig rig;
    rig.Add(kVelbo1);
    rig.Start(0);
    EXPECT_FALSE(rig.view.IsEnabled(mainctl::Advanced));
    EXPECT_FALSE(rig.view.IsEnabled(mainctl::Security));
    // After OK each of the two handlers refreshes the panel, and a refresh makes two link calls,
    // one for the link and one for the speed: 2 * 2 = 4. After Cancel there are none.
    for (const bool ok : {true, false}) {
        rig.settingsDialogs.answer = ok;
        rig.settingsDialogs.calls.clear();
        rig.link.calls.clear();
        rig.panel.OnAdvanced();
        rig.panel.OnSecurity();
        EXPECT_THAT(rig.settingsDialogs.calls, ElementsAre("advanced Velbo-1", "security Velbo-1"));
        EXPECT_EQ(rig.link.calls.size(), ok ? 4u : 0u) << "the panel is refreshed after OK only";
    }
}

// Three calls leave two entries. The first goes to USB; with uart set and usb left as it was, UART
// comes first; with neither, the count is sent nowhere.
TEST(PanelButtons, DeviceCountGoesToTheChosenLink) {
    PanelRig rig;
    rig.Add(kVelbo1);
    rig.Start(0);
    rig.link.calls.clear();
    rig.panel.OnDeviceCountChange();
    rig.link.uart = true;
    rig.panel.OnDeviceCountChange();
    rig.link.uart = rig.link.usb = false;
    rig.panel.OnDeviceCountChange();
    EXPECT_THAT(rig.link.calls, ElementsAre("usb count", "uart count"));
}

} // namespace
