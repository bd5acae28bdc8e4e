#include "uninstaller/Reboot.h"

#include "platform/winsim/WinApi.h"
#include "uninstaller/UninstallerUi.h"

#include <cstdio>

using namespace winsim;

namespace {

constexpr const char* kRunOnce = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

bool IsOk(LONG result) {
    return result == static_cast<LONG>(ERROR_SUCCESS);
}

bool SetRunOnce(IMachine& m, std::string_view name, const std::string& command) {
    HKEY key = 0;
    if (!IsOk(m.RegOpenKeyEx(HKEY_LOCAL_MACHINE, kRunOnce, KEY_ALL_ACCESS, &key))) {
        return false;
    }
    std::vector<std::uint8_t> data(command.begin(), command.end());
    data.push_back(0);
    const bool ok = IsOk(m.RegSetValueEx(key, name, REG_SZ, data));
    m.RegCloseKey(key);
    return ok;
}

} // namespace

void RegisterBeforeRebootCommand(UninstallContext& ctx, std::string_view valueName,
                                 std::string_view programPath) {
    // Quoted: Windows takes an unquoted path with a blank for a shorter program name.
    SetRunOnce(*ctx.machine, valueName, "\"" + std::string(programPath) + "\" -ignore_before_reboot_cmd");
}

void PromptReboot(UninstallContext& ctx) {
    const platform::ui::BoxAnswer answer = ShowPrompt(ctx, kRebootPromptText);
    if (answer == platform::ui::BoxAnswer::Yes) {
        ctx.machine->ExitWindowsEx(EWX_REBOOT, 0);
    }
}

int RebootStep(UninstallContext& ctx, int result) {
    if (ctx.reboot_needed == 0) {
        return result;
    }
    if (ctx.msi_mode != 0) {
        return 0;
    }
    IMachine& m = *ctx.machine;
    if (ctx.force_rebooting != 0) {
        if (IsNtFamily(ctx.os_code)) {
            // The privilege is asked for; the restart is requested whether it was granted or not.
            HANDLE token = 0;
            if (m.OpenProcessToken(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token) != FALSE) {
                LUID luid;
                if (m.LookupPrivilegeValue("SeShutdownPrivilege", &luid) != FALSE) {
                    m.AdjustTokenPrivileges(token, luid, true);
                }
                m.CloseHandle(token);
            }
        }
        m.ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0);
    } else if ((ctx.quiet == 0 && ctx.leave_source == 0) || ctx.force_rebootprompt != 0) {
        PromptReboot(ctx);
    }
    return 2;
}

void ScheduleRemovalAtReboot(UninstallContext& ctx, const StringList& list, int osCode) {
    IMachine& m = *ctx.machine;
    if (IsNtFamily(osCode)) {
        for (const std::string& path : list) {
            m.SetFileAttributes(path, FILE_ATTRIBUTE_NORMAL);
            m.MoveFileEx(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        }
        return;
    }
    int n = 0;
    for (const std::string& path : list) {
        const int position = n++;
        const DWORD attributes = m.GetFileAttributes(path);
        std::string shortPath;
        // What is gone already needs nothing at the next start.
        if (attributes == INVALID_FILE_ATTRIBUTES || m.GetShortPathName(path, &shortPath, MAX_PATH) == 0 ||
            shortPath.empty()) {
            continue;
        }
        char name[32];
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            std::snprintf(name, sizeof name, "REVDIR%d", position);
            SetRunOnce(m, name, ctx.windows_dir + "\\COMMAND.COM /C RMDIR " + shortPath);
            continue;
        }
        // wininit.ini moves the file out of the way and deletes it. Written as a whole section, so that
        // the "NUL" line of every file stays (a key written alone would replace the one before it).
        std::snprintf(name, sizeof name, "C:\\JUNKXXXX%d.TMP", position);
        const std::string wininit = ctx.windows_dir + "\\wininit.ini";
        std::vector<std::string> lines;
        m.GetPrivateProfileSection("rename", &lines, wininit);
        lines.push_back(std::string(name) + "=" + shortPath);
        lines.push_back(std::string("NUL=") + name);
        m.WritePrivateProfileSection("rename", lines, wininit);
    }
}
