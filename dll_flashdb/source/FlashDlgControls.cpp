/*
 * Holds the constant tables that describe the parameter dialog, and the lookups over them. One
 * table lists the controls with their box, limits, enable group and the source of their validation
 * code, while others give box titles, list choices and colours. The dialog is generated from these
 * tables, so a control is added or moved here and not in widget code. EnabledGroups turns a dialog
 * mode into a set of group bits to compare with the group of a control. The list functions convert
 * between a position in a list and the value stored for it.
 */
#include "dll_flashdb/source/FlashDlgControls.h"

#include "dll_flashdb/source/NandFlash.h"
#include "dll_flashdb/source/NorFlash.h"
#include "dll_flashdb/source/PellixFlash.h"

#include <vector>

namespace {

using K = DlgControlKind;
using S = DlgCodeSource::Kind;
using namespace dlgctl;

// This and the next three helpers narrow a field enum to the plain byte a code source stores. The
// byte means nothing alone: the S:: kind beside it says which enum it came from, so the two must
// always match.
constexpr uint8_t Base(FlashBaseField f) {
    return static_cast<uint8_t>(f);
}
constexpr uint8_t Nor(NorField f) {
    return static_cast<uint8_t>(f);
}
constexpr uint8_t Nand(NandField f) {
    return static_cast<uint8_t>(f);
}
constexpr uint8_t Pellix(PellixField f) {
    return static_cast<uint8_t>(f);
}
// Positions of the bus timings in EbiTimings.
enum Ebi : uint8_t { RSetup, RAccess, RHold, RTurn, R2RTurn, WSetup, WAccess, WHold, WTurn, W2WTurn };

// Groups are combined with | in EnabledGroups, which works only while no two of them share a bit.
constexpr unsigned kIdentity = kDlgGroupIdentity;
constexpr unsigned kCommon = kDlgGroupCommon;
constexpr unsigned kNorGroup = kDlgGroupNor;
constexpr unsigned kBus = kDlgGroupBusTimings;
constexpr unsigned kNandGroup = kDlgGroupNand;
constexpr unsigned kPellixGroup = kDlgGroupPellix;

// Ranges stop at what the record's field can hold (8 or 16 bits), so a value the field would cut
// is refused with the range message; a bad-block position of 255 reads as "none" (-1).
constexpr int k8 = 255;
// Used where the whole 16-bit range is allowed. Many rows stop at a lower limit, such as 10000.
constexpr int k16 = 65535;
// One below k8, so that 255 cannot be entered as a position. The two Pellix rows use it, while the
// NAND positions stop at 64.
constexpr int kBbiMax = 254;

// Columns are number, label, kind, enable group, box, minimum, maximum, code source, numbered unit
// label and fixed unit text; trailing ones may be left out. For text fields the maximum counts
// characters, so a device id takes up to 8. Row order is the order on screen within a box. Read
// Turn and Write Turn each name two bus timing positions, so one field stands for both. The table
// is filled at program start, so static initialisers in other source files must not rely on it.
const std::vector<DlgControl> kControls = {
    {ManufId,
     "Id",
     K::HexId,
     kDlgGroupManufacturer,
     DlgBox::Identification,
     0,
     0,
     {S::Base, Base(FlashBaseField::ManufId)}},
    {ManufName, "Manufact. Name", K::Name, kDlgGroupManufacturer, DlgBox::Identification, 0, 64},
    {FlashName, "Device Flash Name", K::Name, kIdentity, DlgBox::Identification, 0, 20},
    {DeviceId0,
     "Device Id 0",
     K::HexId,
     kIdentity,
     DlgBox::Identification,
     0,
     8,
     {S::Base, Base(FlashBaseField::DeviceId0)}},
    {DeviceId1,
     "Device Id 1",
     K::HexId,
     kIdentity,
     DlgBox::Identification,
     0,
     8,
     {S::Base, Base(FlashBaseField::DeviceId1)}},
    {DeviceId2,
     "Device Id 2",
     K::HexId,
     kIdentity,
     DlgBox::Identification,
     0,
     8,
     {S::Base, Base(FlashBaseField::DeviceId2)}},
    {DeviceId3,
     "Device Id 3",
     K::HexId,
     kIdentity,
     DlgBox::Identification,
     0,
     8,
     {S::Base, Base(FlashBaseField::DeviceId3)}},
    {BusWidth, "Bus Data Width", K::List, kCommon, DlgBox::Capacity},
    {NbBlock,
     "Number of blocks",
     K::Number,
     kCommon,
     DlgBox::Capacity,
     0,
     k16,
     {S::Base, Base(FlashBaseField::NbBlock)}},
    {BlockSize,
     "Block size",
     K::Number,
     kCommon,
     DlgBox::Capacity,
     0,
     k16,
     {S::Base, Base(FlashBaseField::BlockSize)},
     BlockUnit},
    {CacheMode, "Buffer Prog.", K::List, kCommon, DlgBox::Capacity},
    {BufferSize,
     "Buffer size",
     K::Number,
     kCommon,
     DlgBox::Capacity,
     0,
     10000,
     {S::Base, Base(FlashBaseField::BufferSize)},
     BufferUnit},
    {EraseTime,
     "Erase block time",
     K::Number,
     kCommon,
     DlgBox::Timings,
     0,
     10000,
     {S::Base, Base(FlashBaseField::EraseBlockTime)},
     0,
     "ms"},
    {WriteBuffTime,
     "Write buffer time",
     K::Number,
     kCommon,
     DlgBox::Timings,
     0,
     10000,
     {S::Base, Base(FlashBaseField::WriteBuffTime)},
     0,
     "us"},
    {ReadSetup, "Read Setup", K::Number, kBus, DlgBox::BusTimings, 0, 10000, {S::Ebi, RSetup}},
    {ReadAccess, "Read Acces", K::Number, kBus, DlgBox::BusTimings, 0, 10000, {S::Ebi, RAccess}},
    {ReadHold, "Read Hold", K::Number, kBus, DlgBox::BusTimings, 0, 10000, {S::Ebi, RHold}},
    {ReadTurn, "Read Turn", K::Number, kBus, DlgBox::BusTimings, 0, 10000, {S::Ebi, RTurn, R2RTurn}},
    {WriteSetup, "Write Setup", K::Number, kBus, DlgBox::BusTimings, 0, 10000, {S::Ebi, WSetup}},
    {WriteAccess, "Write Acces", K::Number, kBus, DlgBox::BusTimings, 0, 10000, {S::Ebi, WAccess}},
    {WriteHold, "Write Hold", K::Number, kBus, DlgBox::BusTimings, 0, 10000, {S::Ebi, WHold}},
    {WriteTurn, "Write Turn", K::Number, kBus, DlgBox::BusTimings, 0, 10000, {S::Ebi, WTurn, W2WTurn}},
    {NbTop,
     "Nb. top param. blocks",
     K::Number,
     kNorGroup,
     DlgBox::Nor,
     0,
     k8,
     {S::Nor, Nor(NorField::NbTopParamBlock)}},
    {NbBottom,
     "Nb. bottom param. blocks",
     K::Number,
     kNorGroup,
     DlgBox::Nor,
     0,
     k8,
     {S::Nor, Nor(NorField::NbBottomParamBlock)}},
    {ParamSize,
     "Size of parameter blocks",
     K::Number,
     kNorGroup,
     DlgBox::Nor,
     0,
     10000,
     {S::Nor, Nor(NorField::ParamBlockSize)},
     ParamUnit},
    {ProgCmds, "Program Cmds", K::List, kNorGroup, DlgBox::Nor},
    {CmdType, "Nor Flash Cmd Type", K::List, kNorGroup, DlgBox::Nor},
    {NorMux, "A/D Mux mode", K::List, kNorGroup, DlgBox::Nor},
    {NandPage,
     "Page size (B)",
     K::Number,
     kNandGroup,
     DlgBox::Nand,
     0,
     10000,
     {S::Nand, Nand(NandField::PageSize)}},
    {NandSpare,
     "Spare size (B)",
     K::Number,
     kNandGroup,
     DlgBox::Nand,
     0,
     1000,
     {S::Nand, Nand(NandField::SpareSize)}},
    {NandBbi1,
     "Bad Block Info pos.1 ",
     K::Number,
     kNandGroup,
     DlgBox::Nand,
     -1,
     64,
     {S::Nand, Nand(NandField::PosBBI1)}},
    {NandBbi2,
     "Bad Block Info pos.2",
     K::Number,
     kNandGroup,
     DlgBox::Nand,
     -1,
     64,
     {S::Nand, Nand(NandField::PosBBI2)}},
    {DataSetup,
     "Data Setup",
     K::Number,
     kNandGroup,
     DlgBox::NandTimings,
     0,
     1000,
     {S::Nand, Nand(NandField::DataSetupTime)}},
    {DataHold,
     "Data Hold",
     K::Number,
     kNandGroup,
     DlgBox::NandTimings,
     0,
     1000,
     {S::Nand, Nand(NandField::DataHoldTime)}},
    {DataWidth,
     "Data Width",
     K::Number,
     kNandGroup,
     DlgBox::NandTimings,
     0,
     1000,
     {S::Nand, Nand(NandField::DataWidthTime)}},
    {BusyToReady,
     "Busy to Ready",
     K::Number,
     kNandGroup,
     DlgBox::NandTimings,
     0,
     1000,
     {S::Nand, Nand(NandField::TimeToReadyBusy)}},
    {EmbeddedEcc, "Use embedded ECC", K::Check, kNandGroup, DlgBox::Nand},
    {PellixPage,
     "Page size (B)",
     K::Number,
     kPellixGroup,
     DlgBox::Pellix,
     0,
     10000,
     {S::Pellix, Pellix(PellixField::PageSize)}},
    {PellixSpare,
     "Spare size (B)",
     K::Number,
     kPellixGroup,
     DlgBox::Pellix,
     0,
     1000,
     {S::Pellix, Pellix(PellixField::SpareSize)}},
    {PellixBbi1,
     "Bad Block Info pos.1 ",
     K::Number,
     kPellixGroup,
     DlgBox::Pellix,
     -1,
     kBbiMax,
     {S::Pellix, Pellix(PellixField::PosBBI1)}},
    {PellixBbi2,
     "Bad Block Info pos.2",
     K::Number,
     kPellixGroup,
     DlgBox::Pellix,
     -1,
     kBbiMax,
     {S::Pellix, Pellix(PellixField::PosBBI2)}},
    {Planes,
     "Number of plane(s)",
     K::Number,
     kPellixGroup,
     DlgBox::Pellix,
     0,
     10,
     {S::Pellix, Pellix(PellixField::NumOfPlanes)}},
    {Sectors,
     "Number of sectors",
     K::Number,
     kPellixGroup,
     DlgBox::Pellix,
     0,
     10,
     {S::Pellix, Pellix(PellixField::SctsPerPG)}},
    {UserOtp,
     "Number of user OTP",
     K::Number,
     kPellixGroup,
     DlgBox::Pellix,
     0,
     1000,
     {S::Pellix, Pellix(PellixField::UserOTPScts)}},
    {FirstOtp, "1st OTP", K::Check, kPellixGroup, DlgBox::Pellix},
    {BootRam,
     "Boot ram size (B)",
     K::Number,
     kPellixGroup,
     DlgBox::Pellix,
     0,
     k16,
     {S::Pellix, Pellix(PellixField::BootRamSize)}},
    {BootSpare,
     "Boot spare size  (B)",
     K::Number,
     kPellixGroup,
     DlgBox::Pellix,
     0,
     10000,
     {S::Pellix, Pellix(PellixField::BootSpareSize)}},
    {PellixMux, "A/D Mux mode", K::List, kPellixGroup, DlgBox::Pellix},
};

// Each box used by a control needs an entry here, because the dialog creates its group boxes and
// grids from this table. The order does not set the position on screen, which comes from the
// dialog's own column table.
constexpr std::array<DlgBoxInfo, 8> kBoxes = {{
    {DlgBox::Identification, "Flash Identification"},
    {DlgBox::Capacity, "Capacity"},
    {DlgBox::Timings, "Timings"},
    {DlgBox::BusTimings, "External Bus Memory Interface Timing (in ns)"},
    {DlgBox::Nor, "NOR Flash Parameters"},
    {DlgBox::Nand, "NAND Flash Parameters"},
    {DlgBox::NandTimings, "NAND Interface Timing (in ns)"},
    {DlgBox::Pellix, "Pellix Flash Parameters"},
}};

// Ties a list control to its choices. The array is fixed at two entries, so a list with a third
// choice needs another size or type here.
struct DlgList {
    int id;
    std::array<DlgListEntry, 2> entries;
};
// The number beside each text is the value kept for it, not its position. CacheMode shows the
// difference: "YES" is at index 1 but stands for 2. Reordering entries changes the indexes but not
// the values.
constexpr std::array<DlgList, 6> kLists = {{
    {BusWidth, {{{"8 Bits", 1}, {"16 Bits", 2}}}},
    {CacheMode, {{{"NO", 0}, {"YES", 2}}}},
    {ProgCmds, {{{"Prg=0x40 / BuffPrg=0xE8", 0}, {"Prg=0x41 / BuffPrg=0xE9", 1}}}},
    {CmdType, {{{"Intel / ST Command Set", 1}, {"AMD / Spansion Cmd Set", 2}}}},
    {NorMux, {{{"Non-muxed Flash", 0}, {"Muxed Flash", 1}}}},
    {PellixMux, {{{"Non-muxed Flash", 0}, {"Muxed Flash", 1}}}},
}};

// Brushes by validation code: OK white, then blue, brown, yellow, pink, purple, orange, red.
constexpr std::array<Rgb, 8> kCodeColours = {{
    {255, 255, 255},
    {0, 0, 255},
    {128, 64, 0},
    {255, 255, 0},
    {255, 0, 128},
    {128, 0, 128},
    {255, 128, 64},
    {255, 0, 0},
}};

} // namespace

// Returns the bits of the groups a mode opens for input. For example, FLASHDLG_ADD_FLASH_NAND
// gives kCommon | kNandGroup | kIdentity, so the NOR, Pellix, bus timing and manufacturer groups
// are left out.
unsigned EnabledGroups(FlashDlgMode mode) {
    constexpr unsigned kNorRecord = kCommon | kNorGroup | kBus;
    // Has no kBus, unlike the other two: the NAND timing fields belong to kNandGroup itself.
    constexpr unsigned kNandRecord = kCommon | kNandGroup;
    constexpr unsigned kPellixRecord = kCommon | kPellixGroup | kBus;
    switch (mode) {
    // Opens the shared fields alone, with none of the groups tied to one flash type.
    case FLASHDLG_EDIT_REQUEST:
        return kCommon;
    // The edit modes leave out kIdentity, so the device name and ids of an existing record stay
    // locked.
    case FLASHDLG_EDIT_NOR:
        return kNorRecord;
    case FLASHDLG_EDIT_NAND:
        return kNandRecord;
    case FLASHDLG_EDIT_PELLIX:
        return kPellixRecord;
    // Adding a manufacturer concerns its id and name only, whatever the flash type.
    case FLASHDLG_ADD_MANUF_NOR:
    case FLASHDLG_ADD_MANUF_NAND:
    case FLASHDLG_ADD_MANUF_PELLIX:
        return kDlgGroupManufacturer;
    // A pasted flash is treated like an added one: its name and device ids are open along with the
    // parameters.
    case FLASHDLG_ADD_FLASH_NOR:
    case FLASHDLG_PASTE_NOR:
        return kNorRecord | kIdentity;
    case FLASHDLG_ADD_FLASH_NAND:
    case FLASHDLG_PASTE_NAND:
        return kNandRecord | kIdentity;
    case FLASHDLG_ADD_FLASH_PELLIX:
    case FLASHDLG_PASTE_PELLIX:
        return kPellixRecord | kIdentity;
    // Named instead of covered by a default label, so that a compiler can warn when a new mode is
    // not handled here.
    case FLASHDLG_DISPLAY:
    case FLASHDLG_IDLE:
        break;
    }
    return kDlgGroupNone;
}

std::span<const DlgBoxInfo> DlgBoxes() {
    return kBoxes;
}

// A view of the static table, not a copy. The table is const, so the view stays valid as long as
// the program runs.
std::span<const DlgControl> DlgControls() {
    return kControls;
}

// Linear search by control number, null if there is none. The pointer leads into the static table,
// so callers must not free it.
const DlgControl* FindDlgControl(int id) {
    for (const DlgControl& c : kControls) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

// Gives an empty span for a number that is not a list, so loops over the result simply do nothing.
std::span<const DlgListEntry> DlgListEntries(int listId) {
    for (const DlgList& l : kLists) {
        if (l.id == listId) {
            return l.entries;
        }
    }
    return {};
}

// Finds the position of a stored value, for example 2 in BusWidth gives index 1. A value that is
// not offered gives -1, which a Qt combo box shows as no selection.
int DlgListIndex(int listId, int value) {
    const std::span<const DlgListEntry> entries = DlgListEntries(listId);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].value == value) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The reverse of DlgListIndex: index 1 of BusWidth gives 2. An index of -1, which a combo box
// reports when nothing is chosen, or one past the end gives no value, so callers have to handle
// that case.
std::optional<int> DlgListValue(int listId, int index) {
    const std::span<const DlgListEntry> entries = DlgListEntries(listId);
    if (index < 0 || static_cast<std::size_t>(index) >= entries.size()) {
        return std::nullopt;
    }
    return entries[static_cast<std::size_t>(index)].value;
}

// Uses the code as an index into the colours: 7 gives red, and 8 or more falls back to the white
// of code 0. A negative code would become a huge unsigned number in the cast and so end up white
// too.
Rgb CodeColour(FlashFieldCode code) {
    const auto i = static_cast<std::size_t>(code);
    return i < kCodeColours.size() ? kCodeColours[i] : kCodeColours[0];
}
