#pragma once

#include "uninstaller/Context.h"

#include <string_view>

// The restart at the end of a run, the before-reboot mode and the removals left for the next start.

// The RunOnce value that runs this program once at the next start.
void RegisterBeforeRebootCommand(UninstallContext& ctx, std::string_view valueName,
                                 std::string_view programPath);
// The operator is asked to restart now; Yes asks Windows for the restart.
void PromptReboot(UninstallContext& ctx);
// After the report boxes: the run's new result.
int RebootStep(UninstallContext& ctx, int result);
// Files and folders that are to go at the next start, walked from the list's head.
void ScheduleRemovalAtReboot(UninstallContext& ctx, const StringList& list, int osCode);

inline constexpr const char* kRebootPromptText = "The computer must be restarted to finish. Restart now?";
