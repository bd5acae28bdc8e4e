#pragma once

#include "uninstaller/Context.h"
#include "uninstaller/Profile.h"
#include "uninstaller/UninstallerUi.h"

#include <string>
#include <string_view>

namespace winsim {
class IMachine;
}

// The whole run on one Windows machine: its exit code (0, 2, 3, 4, 5, 8, 9, 10, 12, 13, 14).
int RunUninstaller(const DriverPackageProfile& profile, winsim::IMachine& machine, IUninstallerUi& ui,
                   std::string_view commandLine);

// The result boxes of a run.
void Report(UninstallContext& ctx, int result);
// "%s (%d)\n%s" or "%s (%d)": the failure text, the code and the code's second line when it has one.
std::string FailureText(const DriverPackageProfile& profile, int result);
