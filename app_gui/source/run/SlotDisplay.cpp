/*
 * Draws what the operator sees of each slot: its tab, progress bar and lamp, and the controls
 * disabled during a run. It keeps no state beyond a constant id table; everything else goes
 * straight to the view. The bar and lamp functions check the slot number before using it as an
 * index.
 */
#include "run/SlotDisplay.h"

#include "core/MainView.h"
#include "panel/PanelControls.h"

#include <algorithm>

const std::array<int, 34> kLockedControls = [] {
    // The panel, and what a run keeps besides: the target tree, the other COM lists, the address.
    constexpr std::array<int, 5> kRunAlso = {mainctl::Tree, mainctl::ComPort2, mainctl::ComPort3,
                                             mainctl::ComPort4, mainctl::Address};
    std::array<int, 34> all{};
    // With the 5 extra ids, the panel list must hold exactly 29 to make 34. If it grows, the size
    // must change here and in the header; otherwise the build stops, rather than the copy running
    // past the array.
    static_assert(all.size() == kPanelControls.size() + kRunAlso.size());
    auto end = std::copy(kPanelControls.begin(), kPanelControls.end(), all.begin());
    std::copy(kRunAlso.begin(), kRunAlso.end(), end);
    return all;
}();

std::string DeviceName(int slot) {
    return "Device " + std::to_string(slot + 1);
}

std::string DeviceTabText(int slot) {
    return "    " + DeviceName(slot) + "    ";
}

void AddDeviceTab(IMainView& view, int slot) {
    view.SetVisible(mainctl::TraceTabs, true);
    view.SetEnabled(mainctl::TraceTabs, true);
    view.CreatePage(slot);
    view.InsertTab(slot, DeviceTabText(slot));
    view.ShowCurrentPage();
    view.InitPageList(slot);
}

void RemoveDeviceTab(IMainView& view, int slot) {
    view.DeleteTab(slot);
    view.RemovePage(slot);
}

void DisableLockedControls(IMainView& view) {
    for (int id : kLockedControls) {
        view.SetEnabled(id, false);
    }
}

namespace {

// Needed before the casts to size_t below: -1 would turn into a huge index.
bool ValidSlot(int slot) {
    return slot >= 0 && slot < mainctl::kSlotCount;
}

} // namespace

void ShowSlotProgress(IMainView& view, int slot) {
    if (!ValidSlot(slot)) {
        return;
    }
    const int bar = mainctl::kProgressBars[static_cast<std::size_t>(slot)];
    const int lamp = mainctl::kLamps[static_cast<std::size_t>(slot)];
    view.SetEnabled(bar, true);
    view.SetVisible(bar, true);
    view.SetBarRange(bar, 0, 100);
    view.SetBarPos(bar, 0);
    view.SetEnabled(lamp, true);
    view.SetVisible(lamp, true);
    view.SetLampColour(lamp, kLampWhite);
}

// The bar's position and the lamp's colour stay as they were; ShowSlotProgress resets both the
// next time.
void HideSlotProgress(IMainView& view, int slot) {
    if (!ValidSlot(slot)) {
        return;
    }
    const int bar = mainctl::kProgressBars[static_cast<std::size_t>(slot)];
    const int lamp = mainctl::kLamps[static_cast<std::size_t>(slot)];
    view.SetEnabled(bar, false);
    view.SetVisible(bar, false);
    view.SetBarRange(bar, 0, 100);
    view.SetEnabled(lamp, false);
    view.SetVisible(lamp, false);
}

// Each half is skipped by its own marker, so position 40 with kNoColour moves the bar and leaves
// the lamp alone.
void SetSlotProgress(IMainView& view, int slot, int position, uint32_t colour) {
    if (!ValidSlot(slot)) {
        return;
    }
    if (position != kNoPosition) {
        view.SetBarPos(mainctl::kProgressBars[static_cast<std::size_t>(slot)], position);
    }
    if (colour != kNoColour) {
        view.SetLampColour(mainctl::kLamps[static_cast<std::size_t>(slot)], colour);
    }
}

void LockRunControls(IMainView& view) {
    DisableLockedControls(view);
    view.SetEnabled(mainctl::SetModel, false);
}
