/*
 * Changes the main view for the device slots and for locking. A slot's tab and its trace page are
 * added and removed together, and the settings panel is disabled control by control from one list.
 */
#include "app_gui/source/SlotDisplay.h"

#include "app_gui/source/MainView.h"

// The size must match the entries: a larger one would fill the rest with 0, and
// DisableLockedControls would pass that as an id.
const std::array<int, 34> kLockedControls = {
    mainctl::Location,      mainctl::SpecificLocationType,
    mainctl::Tree,          mainctl::MainTable,
    mainctl::TolvoTable,    mainctl::BrowseTolvo,
    mainctl::ComPort1,      mainctl::Speed,
    mainctl::ComPort2,      mainctl::ComPort3,
    mainctl::ComPort4,      mainctl::Usb,
    mainctl::Rs232c,        mainctl::BrowseApp,
    mainctl::RemoveApp,     mainctl::Advanced,
    mainctl::Security,      mainctl::EraseOption,
    mainctl::UploadMode,    mainctl::Length,
    mainctl::Offset,        mainctl::Erase,
    mainctl::Write,         mainctl::Exec,
    mainctl::Upload,        mainctl::CalcSign,
    mainctl::Verify,        mainctl::CheckCrc,
    mainctl::PageSize,      mainctl::BurnOtp,
    mainctl::ReadOtp,       mainctl::SwBackdoor,
    mainctl::SkipLoaderDwl, mainctl::Address,
};

std::string DeviceTabText(int slot) {
    return "    Device " + std::to_string(slot + 1) + "    ";
}

// Also used for the first slot, so it shows and enables the tab control itself before adding to
// it.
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
