#pragma once

#include <array>
#include <cstdint>
#include <string>

class IMainView;

// "Device <n>" for slot n - 1: how the operator knows a slot.
std::string DeviceName(int slot);
// "    Device <n>    " for slot n - 1.
std::string DeviceTabText(int slot);

// Shows the tab control and adds slot's tab and trace page (page prepared for the slot's messages).
void AddDeviceTab(IMainView& view, int slot);
// Removes the slot's tab item and its trace page.
void RemoveDeviceTab(IMainView& view, int slot);

// The settings panel that a run (or a window that cannot run) keeps disabled.
extern const std::array<int, 34> kLockedControls;
void DisableLockedControls(IMainView& view);

// Slot's progress bar (position 0) and status lamp (white) shown; hidden again. Slots outside 0..7
// change nothing.
void ShowSlotProgress(IMainView& view, int slot);
void HideSlotProgress(IMainView& view, int slot);
// "Leave as it is" for SetSlotProgress.
inline constexpr int kNoPosition = -1;
inline constexpr uint32_t kNoColour = 0xFFFFFFFFu;
// The bar's position unless kNoPosition, the lamp's colour unless kNoColour.
void SetSlotProgress(IMainView& view, int slot, int position, uint32_t colour);

// The panel of a run: the locked controls and "SET Model", which would rebind the slots' links and
// change the target the workers read.
void LockRunControls(IMainView& view);
