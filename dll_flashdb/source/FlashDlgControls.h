#pragma once

// The controls of the flash parameters dialog as data: numbers, labels, the group each belongs to,
// the range its value is checked against, and the validation code that colours it. The Qt dialog is
// built from this table; every control's object name is "c" followed by its number.

#include "dll_flashdb/source/Flash.h"
#include "dll_flashdb/source/FlashDlgMode.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace dlgctl {
enum Control : int {
    Ok = 1,
    Cancel = 2,
    ManufId = 19009,
    BusWidth = 19010,
    CacheMode = 19011,
    ProgCmds = 19012,
    CmdType = 19013,
    FlashName = 19014,
    DeviceId0 = 19015,
    DeviceId1 = 19016,
    DeviceId2 = 19017,
    DeviceId3 = 19018,
    BlockSize = 19019,
    NbBlock = 19020,
    BufferSize = 19021,
    EraseTime = 19022,
    WriteBuffTime = 19024,
    NbTop = 19025,
    NbBottom = 19026,
    ParamSize = 19027,
    ReadSetup = 19028,
    ReadTurn = 19029,
    ReadAccess = 19030,
    ReadHold = 19031,
    WriteTurn = 19032,
    WriteSetup = 19033,
    WriteAccess = 19034,
    WriteHold = 19035,
    NandPage = 19038,
    NandSpare = 19039,
    NandBbi1 = 19040,
    NandBbi2 = 19041,
    DataSetup = 19042,
    DataHold = 19043,
    DataWidth = 19044,
    BusyToReady = 19045,
    Planes = 19046,
    Sectors = 19047,
    UserOtp = 19048,
    PellixBbi1 = 19049,
    PellixBbi2 = 19050,
    FirstOtp = 19051,
    BootRam = 19052,
    BootSpare = 19053,
    PellixPage = 19054,
    PellixSpare = 19055,
    ManufName = 19056,
    BlockUnit = 19057, // unit labels
    ParamUnit = 19058,
    NorMux = 19059,
    PellixMux = 19060,
    BufferUnit = 19061,
    EmbeddedEcc = 19062,
};
} // namespace dlgctl

// Groups of controls the dialog's mode enables.
enum DlgGroup : unsigned {
    kDlgGroupNone = 0,
    kDlgGroupManufacturer = 1 << 0, // manufacturer id and name
    kDlgGroupIdentity = 1 << 1,     // flash name and device ids 0 to 3
    kDlgGroupCommon = 1 << 2,
    kDlgGroupNor = 1 << 3,
    kDlgGroupBusTimings = 1 << 4,
    kDlgGroupNand = 1 << 5,
    kDlgGroupPellix = 1 << 6,
};
unsigned EnabledGroups(FlashDlgMode mode);

// The framed boxes of the dialog, in the order they are laid out.
enum class DlgBox : uint8_t { Identification, Capacity, Timings, BusTimings, Nor, Nand, NandTimings, Pellix };
struct DlgBoxInfo {
    DlgBox box;
    const char* title;
};
std::span<const DlgBoxInfo> DlgBoxes();

enum class DlgControlKind : uint8_t {
    Name,   // free text of at most `max` characters
    HexId,  // hexadecimal text of at most `max` characters, an id of at most 0xFFFF
    Number, // integer from `min` to `max`
    List,
    Check,
};

// Which validation code colours an edit field.
struct DlgCodeSource {
    enum class Kind : uint8_t { None, Base, Nor, Nand, Pellix, Ebi } kind = Kind::None;
    uint8_t index = 0;     // position in the kind's codes; for Ebi the timing's position
    uint8_t second = 0xFF; // Ebi: the turnaround timing the same control feeds, if any
};

struct DlgControl {
    int id;
    const char* label;
    DlgControlKind kind;
    unsigned group;
    DlgBox box;
    int min = 0;
    int max = 0;
    DlgCodeSource code = {};
    int unitLabel = 0;          // the unit label beside it, when its text changes
    const char* unit = nullptr; // a fixed unit beside it
};

// Every value control in the order its value is taken (and checked) on OK.
std::span<const DlgControl> DlgControls();
const DlgControl* FindDlgControl(int id);

// The fixed entries of a list and the value each stands for.
struct DlgListEntry {
    const char* text;
    int value;
};
std::span<const DlgListEntry> DlgListEntries(int listId);
// The entry standing for `value`, or -1 (nothing selected).
int DlgListIndex(int listId, int value);
// The value of entry `index`; none when nothing is selected.
std::optional<int> DlgListValue(int listId, int index);

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};
// The background of an edit field whose record field has `code`.
Rgb CodeColour(FlashFieldCode code);

// The note under the dialog's boxes.
inline constexpr char kDlgHelpNote[] = "(Click on ? for context help)";
inline constexpr char kDlgCaption[] = "Flash Parameters";
