#pragma once

#include "core/MainView.h"

#include <array>

// The controls of the target panel that follow the current target: a click on a family node (the
// panel without a target) disables them, and so does a run.
inline constexpr std::array<int, 29> kPanelControls = {
    mainctl::Location,      mainctl::SpecificLocationType,
    mainctl::MainTable,     mainctl::TolvoTable,
    mainctl::BrowseTolvo,   mainctl::ComPort1,
    mainctl::Speed,         mainctl::Usb,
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
    mainctl::SkipLoaderDwl,
};
