#pragma once

#include <array>
#include <string>

class IMainView;

// "    Device <n>    " for slot n - 1.
std::string DeviceTabText(int slot);

// Shows the tab control and adds slot's tab and trace page (page prepared for the slot's messages).
void AddDeviceTab(IMainView& view, int slot);
// Removes the slot's tab item and its trace page.
void RemoveDeviceTab(IMainView& view, int slot);

// The settings panel that a run (or a window that cannot run) keeps disabled, in the order it is locked.
extern const std::array<int, 34> kLockedControls;
void DisableLockedControls(IMainView& view);
