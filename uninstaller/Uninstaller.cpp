/*
 * Drives one uninstall run from start to exit code. RunUninstaller takes a named mutex, reads the
 * options into a context, collects the package's items, lets CheckBeforeRemoval veto, and then
 * removes directly or through the dialog. The context carries the state from step to step, so
 * their order matters. A result code travels with it: once a step sets one, the remaining work is
 * skipped and the code goes to Report and RebootStep. Boxes and prompts are also written to the
 * machine's events with their answers.
 */
#include "uninstaller/Uninstaller.h"

#include "platform/winsim/Sddl.h"
#include "platform/winsim/WinApi.h"
#include "uninstaller/Collect.h"
#include "uninstaller/Devices.h"
#include "uninstaller/Options.h"
#include "uninstaller/Reboot.h"
#include "uninstaller/Removal.h"

#include <algorithm>
#include <array>
#include <cstdio>

using namespace winsim;
using platform::ui::BoxAnswer;
using platform::ui::BoxButtons;
using platform::ui::MessageIcon;

namespace {

const char* IconName(MessageIcon icon) {
    switch (icon) {
    case MessageIcon::Information:
        return "information";
    case MessageIcon::Warning:
        return "warning";
    case MessageIcon::Error:
        return "error";
    case MessageIcon::None:
        break;
    }
    return "plain";
}

const char* ButtonsName(BoxButtons buttons) {
    switch (buttons) {
    case BoxButtons::OkCancel:
        return "OK/Cancel";
    case BoxButtons::RetryCancel:
        return "Retry/Cancel";
    case BoxButtons::YesNo:
        return "Yes/No";
    case BoxButtons::Ok:
        break;
    }
    return "OK";
}

// Profile texts may be null, and building a std::string from a null pointer is undefined, so null
// becomes an empty text here.
std::string Text(const char* text) {
    return text != nullptr ? text : "";
}

bool IsAdministrator(IMachine& m) {
    std::vector<std::string> sids;
    // A failed group query counts as not being an administrator.
    return m.GetTokenGroups(&sids) != FALSE &&
           std::find(sids.begin(), sids.end(), kSidAdministrators) != sids.end();
}

// The step after collection that decides whether removal may start: the result, or -1 to go on.
int CheckBeforeRemoval(UninstallContext& ctx) {
    IMachine& m = *ctx.machine;
    const DriverPackageProfile& p = *ctx.profile;
    // Group membership is tested on the NT family only; on other systems the run goes on without
    // it.
    if (IsNtFamily(ctx.os_code) && !IsAdministrator(m)) {
        return 13;
    }
    if (p.device_present_text != nullptr) {
        GUID guid;
        DeviceList devices(m);
        // Only a device actually found stops the run with 14. A GUID that does not parse or an
        // enumeration that fails lets it continue.
        if (ParseGuidText(p.package_guid, &guid) && EnumInterfaceDevices(devices, &guid, m) &&
            devices.Count() > 0) {
            return 14;
        }
    }
    if (ctx.vid_pid_from_installer == 0 && !ctx.vid_pid_list.empty()) {
        // The installer named no devices: the profile's pairs are in use.
        if (p.no_driver_text != nullptr) {
            if (!FindUsbDriverKeyByVidPid(m, ctx.vid_pid_list, ctx.os_code)) {
                return 12;
            }
        } else if (ctx.quiet == 0 && p.legacy_text != nullptr) {
            // Anything but OK ends the run with 3, which Report treats as cancelled. A quiet run
            // skips the question and goes on.
            if (ShowBox(ctx, Text(p.legacy_caption), p.legacy_text, MessageIcon::Warning,
                        BoxButtons::OkCancel) != BoxAnswer::Ok) {
                return 3;
            }
        }
    }
    return -1;
}

} // namespace

const char* AnswerName(BoxAnswer answer) {
    switch (answer) {
    case BoxAnswer::Ok:
        return "OK";
    case BoxAnswer::Cancel:
        return "Cancel";
    case BoxAnswer::Retry:
        return "Retry";
    case BoxAnswer::Yes:
        return "Yes";
    case BoxAnswer::No:
        return "No";
    }
    return "?";
}

BoxAnswer ShowBox(UninstallContext& ctx, std::string_view caption, std::string_view text, MessageIcon icon,
                  BoxButtons buttons) {
    // The box comes before the event because the entry includes the answer.
    const BoxAnswer answer = ctx.ui->MessageBox(std::string(caption), std::string(text), icon, buttons);
    ctx.machine->Event(std::string("box ") + IconName(icon) + " " + ButtonsName(buttons) + " \"" +
                       std::string(caption) + "\" " + std::string(text) + " -> " + AnswerName(answer));
    return answer;
}

BoxAnswer ShowPrompt(UninstallContext& ctx, std::string_view text) {
    // The caption of Windows' restart prompt.
    const BoxAnswer answer = ctx.ui->MessageBox("System Settings Change", std::string(text),
                                                MessageIcon::Warning, BoxButtons::YesNo);
    ctx.machine->Event("prompt " + std::string(text) + " -> " + AnswerName(answer));
    return answer;
}

std::string FailureText(const DriverPackageProfile& p, int result) {
    const char* failure =
        p.failure_text != nullptr ? p.failure_text : "Software was not uninstalled successfully";
    // Stays null for codes without a second line and for profiles that leave that text out. Code
    // 13 with no failure_text gives "Software was not uninstalled successfully (13)", then
    // not_admin_text on a new line if there is one.
    const char* second = nullptr;
    switch (result) {
    case 10:
        second = p.os_mismatch_text;
        break;
    case 12:
        second = p.no_driver_text;
        break;
    case 13:
        second = p.not_admin_text;
        break;
    case 14:
        second = p.device_present_text;
        break;
    default:
        break;
    }
    std::string text = std::string(failure) + " (" + std::to_string(result) + ")";
    if (second != nullptr) {
        text += "\n" + std::string(second);
    }
    return text;
}

void Report(UninstallContext& ctx, int result) {
    const DriverPackageProfile& p = *ctx.profile;
    if (ctx.quiet == 0 && result == 0) {
        ShowBox(ctx, Text(p.success_caption), Text(p.success_text), MessageIcon::Information, BoxButtons::Ok);
    }
    // A quiet run gets past this point only with show_error set, and then shows cancellation and
    // failure boxes but no success box.
    if (ctx.quiet != 0 && ctx.show_error == 0) {
        return;
    }
    if (result == 3 || result == 5) {
        ShowBox(ctx, Text(p.cancelled_caption), Text(p.cancelled_text), MessageIcon::Information,
                BoxButtons::Ok);
    } else if (result != 0) {
        // Windows captions a box without a caption "Error".
        const std::string caption = p.failure_text == nullptr
                                        ? "Uninstall"
                                        : (p.failure_caption != nullptr ? p.failure_caption : "Error");
        ShowBox(ctx, caption, FailureText(p, result), MessageIcon::Error, BoxButtons::Ok);
    }
}

int RunUninstaller(const DriverPackageProfile& profile, IMachine& machine, IUninstallerUi& ui,
                   std::string_view commandLine) {
    UninstallContext ctx;
    ctx.profile = &profile;
    ctx.machine = &machine;
    ctx.ui = &ui;
    ctx.os_code = GetOsCode(machine);

    // One run at a time on a machine, dialog included.
    const HANDLE mutex = machine.CreateMutex(false, profile.package_guid);
    // The name's existence is the lock, not ownership of the mutex. Creating it again still yields
    // a handle, so the last error tells the two cases apart and must be read before another call
    // can change it. The second run closes its handle too, or it would keep the name alive.
    if (mutex == 0 || machine.GetLastError() == ERROR_ALREADY_EXISTS) {
        if (mutex != 0) {
            machine.CloseHandle(mutex);
        }
        return 4;
    }

    // The command line is as long as it is given, the profile's default options behind it.
    std::string options(commandLine);
    if (profile.default_options != nullptr && profile.default_options[0] != '\0') {
        // The separator keeps the last word given and the first default option from running
        // together.
        options += " \t";
        options += profile.default_options;
    }

    int result = -1;
    static constexpr std::array<int, 5> kUnsupported = {kOsUnknown, kOsWin95, kOsWin95Osr2, kOsNt4OrOlder,
                                                        kOsNewer};
    // This comes before ParseOptions, so for an unsupported system Report sees the context with
    // its initial settings, whatever the command line says.
    if (std::find(kUnsupported.begin(), kUnsupported.end(), ctx.os_code) != kUnsupported.end()) {
        result = 9;
    } else if (const int parsed = ParseOptions(options, ctx); parsed != 0) {
        result = parsed;
    } else {
        CollectPackageItems(ctx);
        // Nothing is removed on this path: the command is registered, the operator is asked about
        // the restart, and the run ends with 0, without Report or RebootStep.
        if (ctx.before_rebooting != 0 && ctx.ignore_before_reboot_cmd == 0) {
            RegisterBeforeRebootCommand(ctx, profile.uninstaller_file_name, ctx.own_path);
            PromptReboot(ctx);
            machine.CloseHandle(mutex);
            return 0;
        }
        result = CheckBeforeRemoval(ctx);
        // A negative result means no objection. Any other code skips the removal but still reaches
        // Report below.
        if (result < 0) {
            if (ctx.quiet != 0) {
                result = UninstallPackage(ctx);
            } else {
                const UninstallDialogTexts texts{
                    Text(profile.dialog_caption), Text(profile.dialog_text),
                    Text(profile.uninstall_button_text), Text(profile.cancel_button_text),
                    profile.progress_text != nullptr ? profile.progress_text : "Uninstalling..."};
                machine.Event("dialog " + std::to_string(profile.dialog_id) + " \"" + texts.caption + "\" " +
                              texts.text);
                // The lambda holds `ctx` by reference, which works because the dialog is modal and
                // ends before this function returns. The result is the removal's code, or 5 when
                // cancelled.
                result = ui.RunUninstallDialog(texts, [&ctx] { return UninstallPackage(ctx); });
                machine.Event("dialog " + std::to_string(profile.dialog_id) + " ended with " +
                              std::to_string(result));
            }
        }
    }

    // Report sees the code of the removal itself; RebootStep runs afterwards and may replace it.
    Report(ctx, result);
    result = RebootStep(ctx, result);
    machine.CloseHandle(mutex);
    // ignore_all_error turns the final code into 0 only here, after the boxes have shown the real
    // one; the early return of 4 is not affected.
    return ctx.ignore_all_error != 0 ? 0 : result;
}
