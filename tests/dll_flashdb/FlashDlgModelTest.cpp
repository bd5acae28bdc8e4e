// The flash parameters dialog's rules without a window: what each mode enables, how a record shows in
// the controls and comes back from them, the value checks, the report and the colours.

#include "FlashTestRecords.h"

#include "dll_flashdb/source/FlashDlgHelp.h"
#include "dll_flashdb/source/FlashDlgModel.h"

#include <gtest/gtest.h>

using namespace flashtest;
using namespace dlgctl;

namespace {

// A NOR record on the Intel/ST set with the second program-command pair.
std::unique_ptr<CNorFlash> IntelNor() {
    // Starts from the shared NOR values and replaces identity, capacity and command settings,
    // leaving the other groups as they were.
    FlashValues v = NorValues();
    v.identity = {1, 1, 0x89, 0x887E, 0x0011, 0x0011, 0x00A3, 0xFFFF, "SIBLEY_512", "INTEL"};
    v.capacity = {2, 256, 128, 2, 512};
    v.nor = {1, 0, 0, 0, 0, Ebi(70)};
    return MakeNor(v);
}

// Walks the whole control table in its own order, so comparing the result with a list also catches
// a control that is enabled but should not be.
std::vector<int> EnabledControls(const CFlashDlgModel& model) {
    std::vector<int> ids;
    for (const DlgControl& c : DlgControls()) {
        if (model.IsEnabled(c.id)) {
            ids.push_back(c.id);
        }
    }
    return ids;
}

// Looks only at the listed controls and says nothing of the others; a false result does not name
// the control that was disabled.
bool IsEnabledIn(const CFlashDlgModel& model, std::initializer_list<int> ids) {
    for (int id : ids) {
        if (!model.IsEnabled(id)) {
            return false;
        }
    }
    return true;
}

} // namespace

// Modes 2 to 4, 8 to 10 and 11 to 13 each run through NOR, NAND and Pellix, and the last two runs
// add the identity group. NAND is the family without bus timings. The table also holds numbers at
// both ends, such as -1 and 15, which must enable nothing.
TEST(FlashDlgRules, ModeEnablesGroups) {
    constexpr unsigned M = kDlgGroupManufacturer, I = kDlgGroupIdentity, C = kDlgGroupCommon,
                       N = kDlgGroupNor, B = kDlgGroupBusTimings, D = kDlgGroupNand, P = kDlgGroupPellix;
    const std::pair<int, unsigned> cases[] = {
        {0, 0},
        {1, C},
        {2, C | N | B},
        {3, C | D},
        {4, C | P | B},
        {5, M},
        {6, M},
        {7, M},
        {8, C | N | B | I},
        {9, C | D | I},
        {10, C | P | B | I},
        {11, C | N | B | I},
        {12, C | D | I},
        {13, C | P | B | I},
        {14, 0},
        {15, 0},
        {-1, 0},
    };
    for (const auto& [mode, groups] : cases) {
        EXPECT_EQ(EnabledGroups(static_cast<FlashDlgMode>(mode)), groups) << mode;
    }
}

TEST(FlashDlgRules, ControlsOfTheMode) {
    const auto nand = MakeNand(NandValues());
    CFlashDlgModel edit(FLASHDLG_EDIT_NAND, nand.get());
    EXPECT_FALSE(edit.IsEnabled(FlashName)); // an edited record keeps its key
    EXPECT_FALSE(edit.IsEnabled(DeviceId0));
    EXPECT_FALSE(edit.IsEnabled(ManufId));
    EXPECT_FALSE(edit.IsEnabled(BufferSize)); // page + spare
    EXPECT_FALSE(edit.IsEnabled(NbTop));
    EXPECT_FALSE(edit.IsEnabled(ReadSetup));
    EXPECT_TRUE(IsEnabledIn(edit, {BusWidth, CacheMode, NbBlock, BlockSize, EraseTime, WriteBuffTime,
                                   NandPage, NandSpare, NandBbi1, DataSetup, EmbeddedEcc}));

    // The manufacturer modes work without a record, so the model is given null here and only the
    // id and name can be typed.
    CFlashDlgModel manuf(FLASHDLG_ADD_MANUF_PELLIX, nullptr);
    EXPECT_EQ(EnabledControls(manuf), std::vector<int>({ManufId, ManufName}));
    CFlashDlgModel display(FLASHDLG_DISPLAY, nand.get());
    EXPECT_TRUE(EnabledControls(display).empty());

    const auto pellix = MakePellix(PellixValues());
    // A group that is on does not enable all its controls: BufferSize stays off for Pellix, where
    // the model works it out from page and spare, yet is open for NOR below.
    CFlashDlgModel addPellix(FLASHDLG_ADD_FLASH_PELLIX, pellix.get());
    EXPECT_TRUE(IsEnabledIn(
        addPellix, {FlashName, DeviceId3, ReadTurn, WriteHold, PellixPage, BootRam, FirstOtp, PellixMux}));
    EXPECT_FALSE(addPellix.IsEnabled(BufferSize));
    EXPECT_FALSE(addPellix.IsEnabled(ManufName));
    EXPECT_FALSE(addPellix.IsEnabled(NandPage));

    CFlashDlgModel addNor(FLASHDLG_ADD_FLASH_NOR, nullptr);
    EXPECT_TRUE(addNor.IsEnabled(BufferSize));
    EXPECT_FALSE(addNor.IsEnabled(ProgCmds)); // no command set chosen yet
}

TEST(FlashDlgRules, ARecordInTheControls) {
    const auto nor = IntelNor();
    // Device ids are shown with at least two digits and in capitals, so 0x0011 reads "0x11" and
    // 0x00A3 reads "0xA3", without the leading zeros of the record's four-digit notation.
    CFlashDlgModel m(FLASHDLG_DISPLAY, nor.get());
    EXPECT_EQ(m.Text(ManufId), "0x89");
    EXPECT_EQ(m.Text(DeviceId0), "0x887E");
    EXPECT_EQ(m.Text(DeviceId1), "0x11");
    EXPECT_EQ(m.Text(DeviceId3), "0xA3");
    EXPECT_EQ(m.Text(FlashName), "SIBLEY_512");
    EXPECT_EQ(m.Text(ManufName), "INTEL");
    EXPECT_EQ(m.Text(NbBlock), "256");
    EXPECT_EQ(m.Text(BufferSize), "512");
    // The two turn times differ, so a mix-up of the read and write controls would show here.
    EXPECT_EQ(m.Text(ReadTurn), "73");
    EXPECT_EQ(m.Text(WriteTurn), "78");
    EXPECT_EQ(m.ListIndex(BusWidth), 1);
    EXPECT_EQ(m.ListIndex(CacheMode), 1);
    EXPECT_EQ(m.ListIndex(ProgCmds), 1);
    EXPECT_EQ(m.ListIndex(CmdType), 0);
    EXPECT_EQ(m.ListIndex(NorMux), 0);
    // Controls of another family are still filled: a list has no choice, index -1, and a number
    // reads "0".
    EXPECT_EQ(m.ListIndex(PellixMux), -1);
    EXPECT_EQ(m.Text(NandPage), "0");

    FlashValues nv = NandValues();
    // A value without a list entry shows as no choice instead of the nearest entry; the edit test
    // below checks that such a value also survives an OK.
    nv.capacity.CacheMode = 4; // no entry for it
    nv.nand.EmbeddedEcc = 1;
    const auto nand = MakeNand(nv);
    CFlashDlgModel n(FLASHDLG_DISPLAY, nand.get());
    EXPECT_EQ(n.ListIndex(CacheMode), -1);
    EXPECT_EQ(n.Text(NandBbi1), "0");
    EXPECT_EQ(n.Text(NandBbi2), "-1"); // 255: no position
    EXPECT_TRUE(n.Checked(EmbeddedEcc));
    EXPECT_EQ(n.ListIndex(ProgCmds), -1);

    FlashValues pv = PellixValues();
    // PageSize is set apart from DataRam0Size on purpose: with equal values the test could not
    // tell which of the two the control reads.
    pv.pellix.PageSize = 4096; // the page-size control shows DataRam0Size
    pv.pellix.FirstBlkOTP = 1;
    const auto pellix = MakePellix(pv);
    CFlashDlgModel p(FLASHDLG_DISPLAY, pellix.get());
    EXPECT_EQ(p.Text(PellixPage), "2048");
    EXPECT_EQ(p.Text(PellixSpare), "64");
    EXPECT_EQ(p.Text(Sectors), "2");
    EXPECT_EQ(p.Text(PellixBbi2), "-1");
    EXPECT_TRUE(p.Checked(FirstOtp));
    EXPECT_EQ(p.ListIndex(PellixMux), 1);

    // Display closes at once; nothing is built.
    EXPECT_TRUE(p.OnOk().close);
    // In display mode a closing OK leaves no record to take, so a caller has to expect null even
    // after success.
    EXPECT_EQ(p.TakeRecord(), nullptr);
}

// Gives the fields that have no control values unlike those a new record would get. Edit and paste
// must carry them through unchanged, while add must replace them.
TEST(FlashDlgRules, EditKeepsWhatHasNoControl) {
    FlashValues v = PellixValues();
    v.identity.DeviceId4 = 0x1234;
    v.capacity.CacheMode = 4;
    // OnOk recomputes this field from page and spare, 2048 + 64 = 2112, so any other start value
    // would break the equality check below.
    v.capacity.BufferSize = 2048 + 64; // what the dialog works out
    v.timings.ReadBusyTime = 5;
    v.pellix.SparePerSct = 7;
    v.pellix.NumOfRsvrInSLC = 3;
    v.pellix.NumOfDies = 2;
    v.pellix.DataRam1Size = 1024;
    v.pellix.DataSpare1Size = 32;
    // 99 and 98 differ from the plain turn times, so a copy made from those would be noticed.
    v.pellix.Ebi.EbiRead2ReadTurnATime = 99;
    v.pellix.Ebi.EbiWrite2WriteTurnATime = 98;
    const auto shown = MakePellix(v);
    // The shown record must pass its own checks first, because OnOk refuses an invalid one and the
    // loop would then fail for the wrong reason.
    ASSERT_TRUE(shown->IsValid());

    for (FlashDlgMode mode : {FLASHDLG_EDIT_PELLIX, FLASHDLG_PASTE_PELLIX}) {
        CFlashDlgModel edit(mode, shown.get());
        ASSERT_TRUE(edit.OnOk().close) << mode;
        const auto record = edit.TakeRecord();
        // TakeRecord hands over a pointer to the base class; the cast reaches the Pellix values
        // and is null if the model built a record of another family.
        const auto* p = dynamic_cast<const CPellixFlash*>(record.get());
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(*p == *shown) << mode; // nothing changed, nothing lost
    }

    // A new record takes what the dialog states for them.
    CFlashDlgModel add(FLASHDLG_ADD_FLASH_PELLIX, shown.get());
    // The same shown record now serves only as a template: name and DeviceId0 are replaced, and
    // what has no control is stated afresh.
    add.SetText(FlashName, "NEW");
    add.SetText(DeviceId0, "0x25");
    ASSERT_TRUE(add.OnOk().close);
    const auto record = add.TakeRecord();
    const auto& p = dynamic_cast<const CPellixFlash&>(*record);
    EXPECT_EQ(p.Identity().DeviceId4, 0);
    EXPECT_EQ(p.Capacity().CacheMode, 0);
    EXPECT_EQ(p.Timings().ReadBusyTime, 1);
    EXPECT_EQ(p.Pellix().SparePerSct, 2);
    EXPECT_EQ(p.Pellix().NumOfRsvrInSLC, 0);
    EXPECT_EQ(p.Pellix().NumOfDies, 1);
    // The second RAM follows the first, 2048 and 64, instead of keeping the 1024 and 32 of the
    // template.
    EXPECT_EQ(p.Pellix().DataRam1Size, 2048);
    EXPECT_EQ(p.Pellix().DataSpare1Size, 64);
    // The turn-to-turn times have no control either, so a new record repeats the matching plain
    // turn time. A bad turn time can therefore yield two report lines, as the report test shows.
    EXPECT_EQ(p.Pellix().Ebi.EbiRead2ReadTurnATime, p.Pellix().Ebi.EbiReadTurnATime);
    EXPECT_EQ(p.Pellix().Ebi.EbiWrite2WriteTurnATime, p.Pellix().Ebi.EbiWriteTurnATime);
    EXPECT_EQ(p.Pellix().NumOfBlksIn1stDie, 512);
    EXPECT_EQ(p.Pellix().PgsPerBlkForSLC, 64u);
    EXPECT_EQ(p.GetFlashName(), "NEW");
}

// Covers the two values the model converts on OK: the buffer size, which it works out, and the
// bad-block position, where -1 in the control stands for 255 in the record.
TEST(FlashDlgRules, EditOfTheBuiltInNandRecomputesTheBuffer) {
    FlashValues v = NandValues();
    v.capacity.BufferSize = 100;
    const auto shown = MakeNand(v);
    CFlashDlgModel edit(FLASHDLG_EDIT_NAND, shown.get());
    ASSERT_TRUE(edit.OnOk().close);
    const auto record = edit.TakeRecord();
    // The 100 is lost on purpose: 2048 + 64 = 2112 replaces it although nothing was typed.
    EXPECT_EQ(record->Capacity().BufferSize, 2048 + 64);
    EXPECT_EQ(record->GetFlashName(), "ORV_N08A");

    // -1 goes back as 255.
    CFlashDlgModel pos(FLASHDLG_EDIT_NAND, shown.get());
    pos.SetText(NandBbi1, "-1");
    pos.SetText(NandSpare, "64");
    // -1 passes the range check of the control, and only the check of the built record refuses the
    // resulting 255. The second position may be 255, as the same shown record closed with it
    // above.
    ASSERT_FALSE(pos.OnOk().close); // PosBBI1 255 lies beyond a spare of 64
    // After a refused OK the values can still be read from WorkingRecord.
    EXPECT_EQ(dynamic_cast<const CNandFlash*>(pos.WorkingRecord())->Nand().PosBBI1, 255);
}

TEST(FlashDlgRules, ReportLinesAndColours) {
    struct Case {
        const char* what;
        FlashDlgMode mode;
        // A factory instead of a record, since unique_ptr cannot be copied out of the table.
        // std::function also lets lambdas that return different record types share one field by
        // converting to the base pointer.
        std::function<std::unique_ptr<CFlash>()> record;
        // Stands for the typing: it runs on the open model just before OK.
        std::function<void(CFlashDlgModel&)> enter;
        std::string report;
        // Only controls of interest are listed; an empty list checks the report alone.
        std::vector<std::pair<int, FlashFieldCode>> colours;
    } cases[] = {
        {"NAND spare 32 with page 2048",
         FLASHDLG_EDIT_NAND,
         [] { return MakeNand(NandValues()); },
         [](CFlashDlgModel& m) { m.SetText(NandSpare, "32"); },
         "- Page Size parameter COMPATIBILITY error\n- Spare size parameter COMPATIBILITY error\n",
         {{NandPage, FlashFieldCode::Compatibility},
          {NandSpare, FlashFieldCode::Compatibility},
          {NbBlock, FlashFieldCode::Ok}}},
        {"NOR write turn 0 feeds both turnaround timings",
         FLASHDLG_ADD_FLASH_NOR,
         [] { return MakeNor(NorValues()); },
         [](CFlashDlgModel& m) {
             // The zero typed once is reported twice, since a new record copies the write turn
             // time into Write2Write. Both lines belong to the one control that gets coloured.
             m.SetText(DeviceId0, "0x0300");
             m.SetText(WriteTurn, "0");
         },
         "- External Memory Interface Write turn time parameter IS_NULL error\n"
         "- External Memory Interface Write2Write time parameter IS_NULL error\n",
         {{WriteTurn, FlashFieldCode::IsNull}, {ReadTurn, FlashFieldCode::Ok}}},
        {"NOR on an 8-bit bus",
         FLASHDLG_EDIT_NOR,
         [] { return MakeNor(NorValues()); },
         [](CFlashDlgModel& m) { m.SetListIndex(BusWidth, 0); },
         "- Bus data width parameter NOT_SUPPORTED error\n",
         {}},
        {"an empty new NAND record",
         FLASHDLG_ADD_FLASH_NAND,
         [] {
             auto r = std::make_unique<CNandFlash>();
             // The name is left empty here and typed by the enter step, as an empty name would
             // stop OK at the value checks and no report would appear. Page and spare are both 0,
             // so the computed buffer size is 0 and is reported too. DeviceId0 at 0xFFFF is
             // accepted, unlike 0xff in the pasted case.
             r->SetIdentity({2, 0, 0x98, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, "", "TOSHIBA"});
             return r;
         },
         [](CFlashDlgModel& m) { m.SetText(FlashName, "NEW"); },
         "- Nb Block parameter IS_NULL error\n- Block Size parameter IS_NULL error\n"
         "- Cache Buffer Size parameter IS_NULL error\n- Bus data width parameter NOT_SUPPORTED error\n"
         "- Erase Block Time parameter IS_NULL error\n- Write Buffer Time parameter IS_NULL error\n"
         "- Page Size parameter IS_NULL error\n- BBI position 1 parameter COMPATIBILITY error\n"
         "- Spare size parameter IS_NULL error\n",
         {{NbBlock, FlashFieldCode::IsNull},
          {BufferSize, FlashFieldCode::IsNull},
          {NandBbi1, FlashFieldCode::Compatibility},
          {NandBbi2, FlashFieldCode::Ok},
          {DeviceId0, FlashFieldCode::Ok}}},
        {"Pellix bus timings, in the Pellix order",
         FLASHDLG_ADD_FLASH_PELLIX,
         [] { return MakePellix(PellixValues()); },
         [](CFlashDlgModel& m) {
             m.SetText(DeviceId0, "0x0025");
             // Eight controls are zeroed and seven lines come back: both hold times and the write
             // setup may be 0, the other five may not, and each turn time adds its turn-to-turn
             // line. On the write side the turn lines come before the access line.
             for (int c : {ReadSetup, ReadAccess, ReadHold, ReadTurn, WriteSetup, WriteAccess, WriteHold,
                           WriteTurn}) {
                 m.SetText(c, "0");
             }
         },
         "- External Memory Interface Read setup time parameter IS_NULL error\n"
         "- External Memory Interface Read access time parameter IS_NULL error\n"
         "- External Memory Interface Read turn time parameter IS_NULL error\n"
         "- External Memory Interface Read turn to turn time parameter IS_NULL error\n"
         "- External Memory Interface Write turn parameter IS_NULL error\n"
         "- External Memory Interface Write turn to turn parameter IS_NULL error\n"
         "- External Memory Interface Write access parameter IS_NULL error\n",
         {{ReadTurn, FlashFieldCode::IsNull},
          {ReadHold, FlashFieldCode::Ok},
          {WriteAccess, FlashFieldCode::IsNull}}},
        {"a pasted record with a bad id and top count",
         FLASHDLG_PASTE_NOR,
         [] { return MakeNor(NorValues()); },
         [](CFlashDlgModel& m) {
             // Both entries pass the value checks, as 0xff is a well-formed id and 3 lies within 0
             // to 255, so it is the record check that refuses them. The wrong top count also marks
             // block count, block size and the bottom and parameter block values, because these
             // are checked against each other.
             m.SetText(DeviceId0, "0xff");
             m.SetText(NbTop, "3");
         },
         "- Nb Block parameter COMPATIBILITY error\n- Block Size parameter COMPATIBILITY error\n"
         "- Device ID0 parameter IS_0XFF error\n- Nb Top Param. Block parameter COMPATIBILITY error\n"
         "- Nb Bottom Param. Block parameter COMPATIBILITY error\n- Param. Block size parameter "
         "COMPATIBILITY error\n",
         {{DeviceId0, FlashFieldCode::Is0xFF},
          {NbTop, FlashFieldCode::Compatibility},
          {NbBottom, FlashFieldCode::Compatibility}}},
    };
    for (const Case& c : cases) {
        // The model receives a raw pointer, so the owner is declared first and outlives it.
        const std::unique_ptr<CFlash> shown = c.record();
        CFlashDlgModel m(c.mode, shown.get());
        // Runs before anything is typed and holds even for the empty NAND record: the codes come
        // from an OK, not from opening the dialog.
        for (const DlgControl& control : DlgControls()) {
            EXPECT_EQ(m.ControlCode(control.id), FlashFieldCode::Ok); // white until a refused OK
        }
        c.enter(m);
        const CFlashDlgModel::OkResult result = m.OnOk();
        EXPECT_FALSE(result.close) << c.what;
        // 0 means that every text passed the value checks and the refusal came from the record
        // itself; a failing text would be named here instead, with its own message.
        EXPECT_EQ(result.badControl, 0) << c.what;
        EXPECT_EQ(result.message, c.report) << c.what;
        for (const auto& [control, code] : c.colours) {
            EXPECT_EQ(m.ControlCode(control), code) << c.what << " " << control;
        }
    }
}

// Each row breaks or just meets one limit of one control. Pairs such as 65535 and 65536, or 20 and
// 21 characters, pin both sides of it.
TEST(FlashDlgRules, ValueChecks) {
    struct Case {
        FlashDlgMode mode;
        int control;
        std::string text;
        std::string message; // empty: accepted
    } cases[] = {
        {FLASHDLG_ADD_FLASH_NOR, NbBlock, "65535", ""},
        {FLASHDLG_ADD_FLASH_NOR, NbBlock, "65536", RangeMessage(0, 65535)},
        {FLASHDLG_ADD_FLASH_NOR, BlockSize, "100000", RangeMessage(0, 65535)},
        {FLASHDLG_ADD_FLASH_NOR, NbTop, "256", RangeMessage(0, 255)},
        {FLASHDLG_ADD_FLASH_NOR, NbBottom, "-1", RangeMessage(0, 255)},
        {FLASHDLG_ADD_FLASH_NOR, EraseTime, "10001", RangeMessage(0, 10000)},
        {FLASHDLG_ADD_FLASH_NOR, EraseTime, "12ms", IntegerMessage()},
        {FLASHDLG_ADD_FLASH_NOR, EraseTime, "", IntegerMessage()},
        {FLASHDLG_ADD_FLASH_NOR, EraseTime, " 12 ", ""},
        {FLASHDLG_ADD_FLASH_NAND, NandBbi1, "65", RangeMessage(-1, 64)},
        {FLASHDLG_ADD_FLASH_NAND, NandBbi2, "-2", RangeMessage(-1, 64)},
        {FLASHDLG_ADD_FLASH_NAND, DataHold, "1001", RangeMessage(0, 1000)},
        {FLASHDLG_ADD_FLASH_PELLIX, PellixBbi1, "255", RangeMessage(-1, 254)},
        {FLASHDLG_ADD_FLASH_PELLIX, BootRam, "70000", RangeMessage(0, 65535)},
        {FLASHDLG_ADD_FLASH_PELLIX, Planes, "11", RangeMessage(0, 10)},
        {FLASHDLG_ADD_FLASH_NOR, DeviceId1, "0x10000", HexIdMessage()},
        {FLASHDLG_ADD_FLASH_NOR, DeviceId1, "0xFFFF", ""},
        {FLASHDLG_ADD_FLASH_NOR, DeviceId2, "123456789", MaxCharsMessage(8)},
        {FLASHDLG_ADD_FLASH_NOR, FlashName, "TWO WORDS", NameMessage()},
        {FLASHDLG_ADD_FLASH_NOR, FlashName, "A,B", NameMessage()},
        {FLASHDLG_ADD_FLASH_NOR, FlashName, "", NameMessage()},
        {FLASHDLG_ADD_FLASH_NOR, FlashName, std::string(21, 'N'), MaxCharsMessage(20)},
        {FLASHDLG_ADD_FLASH_NOR, FlashName, std::string(20, 'N'), ""},
        {FLASHDLG_ADD_MANUF_NOR, ManufName, "", NameMessage()},
        {FLASHDLG_ADD_MANUF_NOR, ManufName, "TOSHI BA", NameMessage()},
        {FLASHDLG_ADD_MANUF_NOR, ManufName, std::string(65, 'M'), MaxCharsMessage(64)},
        {FLASHDLG_ADD_MANUF_NOR, ManufId, "0x12345", HexIdMessage()},
        {FLASHDLG_ADD_MANUF_NOR, ManufName, "TOSHIBA", ""},
    };
    for (const Case& c : cases) {
        // The result is dereferenced unchecked, so a mode that belongs to no family must not be
        // added to the table.
        const FlashFamily family = *FamilyOfMode(c.mode);
        FlashValues v = family == FlashFamily::Nor    ? NorValues()
                        : family == FlashFamily::Nand ? NandValues()
                                                      : PellixValues();
        v.identity.DeviceId0 = 0x0777; // not held anywhere
        // The explicit conversions give the branches of the conditional one common type, since the
        // helpers return pointers to different classes.
        const std::unique_ptr<CFlash> shown = family == FlashFamily::Nor ? std::unique_ptr<CFlash>(MakeNor(v))
                                              : family == FlashFamily::Nand
                                                  ? std::unique_ptr<CFlash>(MakeNand(v))
                                                  : MakePellix(v);
        CFlashDlgModel m(c.mode, IsManufMode(c.mode) ? nullptr : shown.get());
        if (IsManufMode(c.mode)) {
            // Gives both texts acceptable values first, so that only the control under test can be
            // at fault.
            m.SetManufacturer("0x98", "TOSHIBA");
        }
        m.SetText(c.control, c.text);
        const CFlashDlgModel::OkResult result = m.OnOk();
        if (c.message.empty()) {
            // Only the value check is judged, not close: an accepted text such as 65535 blocks may
            // still clash with other values of the record.
            EXPECT_EQ(result.badControl, 0) << c.control << " '" << c.text << "' " << result.message;
        } else {
            EXPECT_FALSE(result.close);
            EXPECT_EQ(result.badControl, c.control) << c.control << " '" << c.text << "'";
            EXPECT_EQ(result.message, c.message) << c.control << " '" << c.text << "'";
        }
    }

    // The first failing control in the dialog's order is named.
    const auto nor = MakeNor(NorValues());
    CFlashDlgModel two(FLASHDLG_ADD_FLASH_NOR, nor.get());
    // The texts are entered in reverse, WriteTurn before NbBlock, so naming NbBlock shows that the
    // dialog's order counts and not the order of typing.
    two.SetText(WriteTurn, "x");
    two.SetText(NbBlock, "x");
    EXPECT_EQ(two.OnOk().badControl, NbBlock);
}

TEST(FlashDlgRules, UnitLabelsFollowTheBusWidth) {
    struct Case {
        FlashDlgMode mode;
        // This is the list index, not a number of bits: 0 gives bytes and 1 gives words.
        int busWidth;
        const char* block;
        const char* buffer;
    } cases[] = {
        {FLASHDLG_EDIT_NOR, 1, "KWords", "Words"},      {FLASHDLG_EDIT_NOR, 0, "KBytes", "Bytes"},
        {FLASHDLG_ADD_FLASH_NOR, 1, "KWords", "Words"}, {FLASHDLG_PASTE_NOR, 1, "KWords", "Words"},
        {FLASHDLG_EDIT_NAND, 1, "KWords", "Bytes"},     {FLASHDLG_ADD_FLASH_PELLIX, 1, "KWords", "Bytes"},
        {FLASHDLG_DISPLAY, 1, "KWords", "Bytes"},       {FLASHDLG_EDIT_NAND, 0, "KBytes", "Bytes"},
    };
    for (const Case& c : cases) {
        // No record is passed, so the labels depend on mode and index alone. Block and parameter
        // units follow the width in every listed mode, whereas the buffer is counted in words only
        // in the NOR modes and stays in bytes for NAND, Pellix and display.
        CFlashDlgModel m(c.mode, nullptr);
        m.OnBusWidthChanged(c.busWidth);
        EXPECT_EQ(m.UnitLabel(BlockUnit), c.block) << c.mode;
        EXPECT_EQ(m.UnitLabel(ParamUnit), c.block) << c.mode;
        EXPECT_EQ(m.UnitLabel(BufferUnit), c.buffer) << c.mode;
    }
}

TEST(FlashDlgRules, CommandTypeCouplesTheProgramCommands) {
    const auto nor = IntelNor();
    CFlashDlgModel m(FLASHDLG_EDIT_NOR, nor.get());
    EXPECT_TRUE(m.IsEnabled(ProgCmds));
    EXPECT_EQ(m.ListIndex(ProgCmds), 1);
    // Choosing this set moves the program commands to the first pair and locks the list. The
    // record's own pair is not forgotten, as the switch back below shows.
    m.OnCommandTypeChanged(1); // AMD / Spansion
    EXPECT_EQ(m.ListIndex(ProgCmds), 0);
    EXPECT_FALSE(m.IsEnabled(ProgCmds));
    m.OnCommandTypeChanged(0); // Intel / ST: back to the record's pair
    EXPECT_TRUE(m.IsEnabled(ProgCmds));
    EXPECT_EQ(m.ListIndex(ProgCmds), 1);

    // Switches once more so that the record is built in the locked state: it must store offset 0,
    // not the second pair it was opened with.
    m.OnCommandTypeChanged(1);
    ASSERT_TRUE(m.OnOk().close);
    const std::unique_ptr<CFlash> record = m.TakeRecord();
    const auto& saved = dynamic_cast<const CNorFlash&>(*record);
    EXPECT_EQ(saved.Identity().FlashType, 2);
    EXPECT_EQ(saved.Nor().CdeProgOffset, 0);
}

// In these modes the model builds no record even when OK closes. The caller reads id and name back
// as texts, exactly as typed, so the model must still be there after OK.
TEST(FlashDlgRules, ManufacturerModesHandBackTheTexts) {
    CFlashDlgModel m(FLASHDLG_ADD_MANUF_NAND, nullptr);
    EXPECT_EQ(m.Text(ManufId), "");
    m.SetText(ManufId, "0x98");
    m.SetText(ManufName, "TOSHIBA");
    EXPECT_TRUE(m.OnOk().close);
    EXPECT_EQ(m.TakeRecord(), nullptr);
    EXPECT_EQ(m.Text(ManufId), "0x98");
}

TEST(FlashDlgRules, CodeColours) {
    // Every listed code has a colour of its own, so faults can be told apart by colour. White for
    // Ok is also what each control shows before a refused OK.
    const std::pair<FlashFieldCode, Rgb> cases[] = {
        {FlashFieldCode::Ok, {255, 255, 255}},          {FlashFieldCode::IsNull, {0, 0, 255}},
        {FlashFieldCode::Is0xFF, {128, 64, 0}},         {FlashFieldCode::WrongRange, {255, 255, 0}},
        {FlashFieldCode::Compatibility, {255, 0, 128}}, {FlashFieldCode::TooBig, {128, 0, 128}},
        {FlashFieldCode::TooSmall, {255, 128, 64}},     {FlashFieldCode::NotSupported, {255, 0, 0}},
    };
    for (const auto& [code, rgb] : cases) {
        EXPECT_EQ(CodeColour(code), rgb) << static_cast<int>(code);
    }
}

TEST(FlashDlgRules, HelpTexts) {
    int withHelp = 0;
    // Walks the whole id range, gaps included: an id without help returns null and is skipped, so
    // the loop checks form and the count after it checks completeness.
    for (int id = 19009; id <= 19062; ++id) {
        const char* text = FlashDlgHelpText(id);
        if (text == nullptr) {
            continue;
        }
        ++withHelp;
        const std::string t = text;
        // rfind with start 0 can match only at the very beginning, so this is a prefix test.
        EXPECT_EQ(t.rfind("-> ", 0), 0u) << id;
        EXPECT_NE(t.find(":\n   "), std::string::npos) << id;
        EXPECT_TRUE(t.ends_with("\nReference: Flash Device datasheet.")) << id;
        const bool busTiming = id >= 19028 && id <= 19037;
        // Compares two truth values, so the extra reference must be present for ids 19028 to 19037
        // and absent from all other texts.
        EXPECT_EQ(t.find("Reference: BaseBand Objective Specification.\n") != std::string::npos, busTiming)
            << id;
    }
    // The range covers 54 ids, so 15 have no text. Without this count a lost entry would pass
    // unnoticed, as the loop skips null; a control that gains or loses help needs the number
    // changed.
    EXPECT_EQ(withHelp, 39);
    EXPECT_EQ(std::string(FlashDlgHelpText(19009)).rfind("-> Manufacturer ID:", 0), 0u);
    for (int none : {19046, 19051, 19054, 19060, 19062}) {
        EXPECT_EQ(FlashDlgHelpText(none), nullptr) << none;
    }
}
