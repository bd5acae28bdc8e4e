/*
 * Lays out the main window as a constant table of controls, each row giving id, kind, caption,
 * rectangle and, where needed, start flags and a length limit. The slot constants feed SlotX,
 * which places the lamp and progress bar of each download slot inside that table. Callers take the
 * whole table through MainControls or a single row by id through FindMainControl; both hand out
 * views of the same static data, so nothing is copied or freed. The table holds only the starting
 * state: what changes later, such as a lamp being shown, is not written back here.
 */
#include "core/MainTemplate.h"

#include "core/MainView.h"

#include <array>

namespace {

using K = MainControlKind;

// The lamp row starts 20 pixels below the top of its group box at 496. Lamps are 14 high, so they
// end at 530; a taller lamp needs kBarTop moved as well.
constexpr int kLampTop = 516;
// Bars start 2 pixels under the lamps and end at 532 + 14 = 546, which leaves 6 pixels before the
// trace tabs at 552.
constexpr int kBarTop = 532;
// Lines slot 0 up with the trace tabs, which also start at x = 16.
constexpr int kSlotLeft = 16;
// Distance between the left edges of neighbouring slots. It must stay above kSlotWidth, or
// neighbours overlap: 122 - 118 leaves a gap of 4 pixels.
constexpr int kSlotPitch = 122;
// Shared by lamp and bar, so the two of a slot cover the same columns. The eighth slot ends at 870
// + 118 = 988, inside the tabs' right edge at 994.
constexpr int kSlotWidth = 118;

// Left edge of a slot counted from 0, with no range check. Slot 0 gives 16 and slot 7 gives 16 + 7
// * 122 = 870. It is constexpr because the constexpr table calls it while being built.
constexpr int SlotX(int slot) {
    return kSlotLeft + slot * kSlotPitch;
}

// Left column: target tree and communication settings; middle: target settings and commands; right:
// files, settings buttons and START; bottom: the download status of the slots.
constexpr auto kControls = std::to_array<MainControl>({
    {0, K::Group, "Baseband Processor", 8, 4, 240, 330},
    {mainctl::Tree, K::Tree, "", 16, 24, 224, 302},

    {0, K::Group, "Communication settings", 8, 340, 240, 150},
    {mainctl::Usb, K::Radio, "USB", 20, 362, 70, 22},
    {mainctl::Rs232c, K::Radio, "RS232C", 100, 362, 90, 22},
    {0, K::Label, "Speed", 20, 392, 66, 22},
    {mainctl::Speed, K::List, "", 90, 390, 140, 26},
    {0, K::Label, "COM Port", 20, 422, 66, 22},
    {mainctl::ComPort1, K::List, "", 90, 420, 68, 26},
    {mainctl::ComPort2, K::List, "", 162, 420, 68, 26},
    {mainctl::ComPort3, K::List, "", 90, 450, 68, 26},
    {mainctl::ComPort4, K::List, "", 162, 450, 68, 26},

    {0, K::Group, "Target settings", 256, 4, 370, 256},
    {0, K::Label, "Location", 268, 26, 150, 22},
    {mainctl::Location, K::List, "", 424, 24, 190, 26},
    {0, K::Label, "Specific location type", 268, 54, 150, 22},
    {mainctl::SpecificLocationType, K::List, "", 424, 52, 190, 26},
    {0, K::Label, "Address (Hex.)", 268, 82, 150, 22},
    {mainctl::Address, K::Edit, "", 424, 80, 190, 26, 0, 10},
    {mainctl::PageSizeLabel, K::Label, "Page size (File System)", 268, 110, 150, 22},
    {mainctl::PageSize, K::List, "", 424, 108, 190, 26},
    {mainctl::EraseLabel, K::Label, "Erase option", 268, 138, 150, 22},
    {mainctl::EraseOption, K::List, "", 424, 136, 190, 26},
    {0, K::Label, "Offset (Hex.)", 268, 166, 150, 22},
    {mainctl::Offset, K::Edit, "", 424, 164, 190, 26, 0, 10},
    {0, K::Label, "Length (Hex.)", 268, 194, 150, 22},
    {mainctl::Length, K::Edit, "", 424, 192, 190, 26, 0, 10},
    {0, K::Label, "Upload Mode", 268, 222, 150, 22},
    {mainctl::UploadMode, K::List, "", 424, 220, 190, 26},

    {0, K::Group, "Commands", 256, 264, 370, 172},
    {mainctl::Erase, K::Check, "&Erase", 268, 284, 172, 22},
    {mainctl::Write, K::Check, "&Write", 268, 308, 172, 22},
    {mainctl::Exec, K::Check, "E&xec", 268, 332, 172, 22},
    {mainctl::Verify, K::Check, "&Verify", 268, 356, 172, 22},
    {mainctl::Upload, K::Check, "&Upload", 268, 380, 172, 22},
    {mainctl::CalcSign, K::Check, "&CalcSign", 268, 404, 172, 22},
    {mainctl::BurnOtp, K::Check, "&BurnOtp", 444, 284, 176, 22, kDisabled},
    {mainctl::ReadOtp, K::Check, "&ReadOtp", 444, 308, 176, 22},
    {mainctl::CheckCrc, K::Check, "&Check CRC on Partitions", 444, 332, 176, 22},
    {mainctl::FileExplorer, K::Check, "&File Explorer", 444, 356, 176, 22},
    {mainctl::SwBackdoor, K::Check, "Sw backdoor", 444, 380, 176, 22},
    {mainctl::SkipLoaderDwl, K::Check, "Skip loader dwl", 444, 404, 176, 22},

    {0, K::Label, "Enter the Max Nb. of Devices to Flash:", 260, 454, 250, 22},
    {mainctl::DeviceCount, K::Edit, "", 516, 452, 60, 26},

    {0, K::Group, "Application file", 634, 4, 368, 204},
    {mainctl::AppFile, K::Edit, "", 646, 26, 344, 26, kReadOnly},
    {mainctl::BrowseApp, K::Button, "&Browse ...", 646, 56, 110, 28},
    {mainctl::RemoveApp, K::Button, "&Remove", 762, 56, 110, 28},
    {mainctl::MainTable, K::Button, "Main Partition Table", 646, 90, 170, 28},
    {mainctl::MainSelected, K::Check, "Main", 826, 93, 80, 22},
    {0, K::Label, "Tolvo partition table file", 646, 122, 250, 20},
    {mainctl::TolvoFile, K::Edit, "", 646, 142, 344, 26, kReadOnly},
    {mainctl::BrowseTolvo, K::Button, "&Browse ...", 646, 172, 110, 28},
    {mainctl::TolvoTable, K::Button, "Tolvo Partition Table", 762, 172, 170, 28},
    {mainctl::TolvoSelected, K::Check, "Tolvo", 938, 175, 62, 22},

    {0, K::Group, "Settings", 634, 214, 368, 126},
    {mainctl::Advanced, K::Button, "&Advanced ...", 646, 234, 170, 28},
    {mainctl::Security, K::Button, "Security ...", 822, 234, 170, 28},
    {mainctl::SetModel, K::Button, "SET Model", 646, 268, 170, 28},
    {mainctl::UsbViewer, K::Button, "&Usb Viewer", 822, 268, 170, 28},
    {mainctl::FlashDbViewer, K::Button, "&FlashDatabase Viewer", 646, 302, 346, 28},

    {mainctl::Start, K::Button, "&START", 634, 350, 368, 62, kLarge},
    {mainctl::Help, K::Button, "?", 634, 424, 30, 30},
    {0, K::Label, "(Click on ? for context help)", 672, 428, 320, 22},

    {0, K::Group, "Download Status", 8, 496, 994, 214},
    {mainctl::kLamps[0], K::Lamp, "", SlotX(0), kLampTop, kSlotWidth, 14, kHidden | kDisabled},
    {mainctl::kLamps[1], K::Lamp, "", SlotX(1), kLampTop, kSlotWidth, 14, kHidden | kDisabled},
    {mainctl::kLamps[2], K::Lamp, "", SlotX(2), kLampTop, kSlotWidth, 14, kHidden | kDisabled},
    {mainctl::kLamps[3], K::Lamp, "", SlotX(3), kLampTop, kSlotWidth, 14, kHidden | kDisabled},
    {mainctl::kLamps[4], K::Lamp, "", SlotX(4), kLampTop, kSlotWidth, 14, kHidden | kDisabled},
    {mainctl::kLamps[5], K::Lamp, "", SlotX(5), kLampTop, kSlotWidth, 14, kHidden | kDisabled},
    {mainctl::kLamps[6], K::Lamp, "", SlotX(6), kLampTop, kSlotWidth, 14, kHidden | kDisabled},
    {mainctl::kLamps[7], K::Lamp, "", SlotX(7), kLampTop, kSlotWidth, 14, kHidden | kDisabled},
    {mainctl::kProgressBars[0], K::Progress, "", SlotX(0), kBarTop, kSlotWidth, 14, kHidden},
    {mainctl::kProgressBars[1], K::Progress, "", SlotX(1), kBarTop, kSlotWidth, 14, kHidden},
    {mainctl::kProgressBars[2], K::Progress, "", SlotX(2), kBarTop, kSlotWidth, 14, kHidden},
    {mainctl::kProgressBars[3], K::Progress, "", SlotX(3), kBarTop, kSlotWidth, 14, kHidden},
    {mainctl::kProgressBars[4], K::Progress, "", SlotX(4), kBarTop, kSlotWidth, 14, kHidden},
    {mainctl::kProgressBars[5], K::Progress, "", SlotX(5), kBarTop, kSlotWidth, 14, kHidden},
    {mainctl::kProgressBars[6], K::Progress, "", SlotX(6), kBarTop, kSlotWidth, 14, kHidden},
    {mainctl::kProgressBars[7], K::Progress, "", SlotX(7), kBarTop, kSlotWidth, 14, kHidden},
    {mainctl::TraceTabs, K::Tabs, "", 16, 552, 978, 150, kHidden},
});

} // namespace

// The span points at an array with static storage, so it stays valid for the whole run and may be
// kept. Rows come in table order, with a group box ahead of the controls drawn inside it.
std::span<const MainControl> MainControls() {
    return kControls;
}

// Returns a pointer into the table, not owned by the caller, or null for an id that no row
// carries, so callers must test the result. For example, 1084 is kProgressBars[5] and finds the
// bar at x = 16 + 5 * 122 = 626.
const MainControl* FindMainControl(int id) {
    // Groups and most labels share id 0. Without this test a lookup of 0 would return the first of
    // them, the "Baseband Processor" group, as if it had been asked for.
    if (id == 0) {
        return nullptr;
    }
    // A linear scan needs no particular id order in the table, so rows can be arranged by place on
    // the window. The nonzero ids are distinct; with a duplicate, the earlier row would hide the
    // later one.
    for (const MainControl& c : kControls) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}
