/*
 * Takes the driver package off the machine: devices, registry keys and values, files, the install
 * folder and network components. UninstallPackage runs the steps in a fixed order from the lists
 * and flags in the context, which must be filled before it is called. Steps that need a restart
 * set ctx.reboot_needed, which RebootStep reads at the end of the run. Most failures are passed
 * over so that the later steps still remove what they can.
 */
#include "uninstaller/Removal.h"

#include "platform/winsim/WinApi.h"
#include "platform/winsim/WinText.h"
#include "uninstaller/Collect.h"
#include "uninstaller/Devices.h"
#include "uninstaller/Network.h"
#include "uninstaller/Reboot.h"
#include "uninstaller/RegistryHelpers.h"
#include "uninstaller/SafePath.h"

#include <cstdio>

using namespace winsim;

namespace {

constexpr DWORD kValueName = 1024;
constexpr DWORD kValueData = 1024;
// The longest name that fits a 1024-character buffer together with its NUL.
constexpr std::size_t kMaxName = 1023;
constexpr const char* kUsbFlags = "System\\CurrentControlSet\\Control\\UsbFlags";

bool IsOk(LONG result) {
    return result == static_cast<LONG>(ERROR_SUCCESS);
}

bool NeedsRestart(const SP_DEVINSTALL_PARAMS& params) {
    return (params.Flags & (DI_NEEDREBOOT | DI_NEEDRESTART)) != 0;
}

std::string Join(std::string_view a, std::string_view b) {
    return std::string(a) + "\\" + std::string(b);
}

// The descriptors handled here are SDDL text kept as bytes, so they can go into an event message
// unchanged.
std::string DaclText(const std::vector<std::uint8_t>& descriptor) {
    return std::string(descriptor.begin(), descriptor.end());
}

} // namespace

// The attributes are reset first because Windows refuses to delete a read-only file. Only the
// deletion decides the result, so a missing file gives false.
bool DeleteFileNormal(UninstallContext& ctx, std::string_view path) {
    ctx.machine->SetFileAttributes(path, FILE_ATTRIBUTE_NORMAL);
    return ctx.machine->DeleteFile(path) != FALSE;
}

// Returns 0 whatever the single steps gave; the need for a restart is reported only through
// ctx.reboot_needed. Devices go before registry keys and files, so that their ids and driver keys
// can still be read when they are matched.
int UninstallPackage(UninstallContext& ctx) {
    IMachine& m = *ctx.machine;
    const DriverPackageProfile& p = *ctx.profile;

    // 1. Devices, or on Windows 98/Me the driver caches.
    if (IsWin9x(ctx.os_code)) {
        DeleteFileNormal(ctx, ctx.windows_dir + "\\inf\\drvidx.bin");
        DeleteFileNormal(ctx, ctx.windows_dir + "\\inf\\drvdata.bin");
        ctx.reboot_needed = 1;
    } else {
        // Devices are removed only when every present one could be disabled; having none present
        // counts as success. The restart is then asked for without looking at the result of the
        // removal.
        if (DisablePackageDevices(ctx)) {
            RemoveMatchingDevices(ctx);
            // A non-zero leaveserviceregistrykey holds back only this flag. The device functions
            // may already have set reboot_needed themselves when an installer asked for a restart.
            if (ctx.leaveserviceregistrykey == 0) {
                ctx.reboot_needed = 1;
            }
        }
        // The deletion stands on the left of && so that it runs whatever leaveserviceregistrykey
        // says.
        if (DeleteUsbFlagsValues(ctx, ctx.vid_pid_list) && ctx.leaveserviceregistrykey == 0) {
            ctx.reboot_needed = 1;
        }
    }

    // 2, 3. Registry keys and values.
    for (const std::string& key : ctx.keys_to_delete) {
        // Must come before DeleteKeyTree: the saved values lie in subkeys of this very key and
        // would be gone afterwards.
        if (IsWin9x(ctx.os_code)) {
            RestoreSystemUpdates(ctx, key, UpdatesForm::AsIs);
        }
        DeleteKeyTree(ctx, key);
    }
    DeleteRegistryValues(ctx, ctx.values_to_delete);

    // 4. Files; on Vista and 7 INF files go through SetupAPI, which also removes their .pnf.
    HMODULE setupApi = 0;
    bool haveUninstallOemInf = false;
    if (IsVistaOr7(ctx.os_code)) {
        setupApi = m.LoadLibrary("SETUPAPI.DLL");
        // The function is looked up before use; without it the INF files are left in place.
        haveUninstallOemInf = setupApi != 0 && m.GetProcAddress(setupApi, "SetupUninstallOEMInfA");
    }
    for (const std::string& file : ctx.files_to_delete) {
        if (!IsVistaOr7(ctx.os_code)) {
            DeleteFileNormal(ctx, file);
            continue;
        }
        const std::string lower = ToLower(file);
        if (lower.find(".inf") != std::string::npos) {
            if (haveUninstallOemInf) {
                // SetupAPI wants the bare file name, so "C:\Windows\inf\oem5.inf" is passed as
                // "oem5.inf".
                const std::size_t sep = file.rfind('\\');
                m.SetupUninstallOEMInf(sep == std::string::npos ? file : file.substr(sep + 1), 0);
            }
        } else if (lower.find(".pnf") == std::string::npos) {
            DeleteFileNormal(ctx, file);
        }
    }
    if (setupApi != 0) {
        m.FreeLibrary(setupApi);
    }

    // 5, 6. The profile's further files, the install folder.
    for (const std::string& file : p.extra_files) {
        DeleteFileNormal(ctx, file);
    }
    if (ctx.leave_source == 0 && !ctx.install_path.empty()) {
        RemoveInstallFolder(ctx);
    }

    // 7. Network components, list by list; a failure ends its list.
    for (const std::vector<std::string>* list : {&p.network_components_1, &p.network_components_2}) {
        for (const std::string& id : *list) {
            bool reboot = false;
            const HRESULT hr = RemoveNetworkComponent(id, ctx, &reboot);
            // Taken over before hr is checked, so a removal that fails can still ask for a
            // restart.
            if (reboot) {
                ctx.reboot_needed = 1;
            }
            if (hr != S_OK) {
                break;
            }
        }
    }
    return 0;
}

// Disables the devices that are present and offer the interface class package_guid. False when the
// GUID does not parse, the set cannot be made or any device refuses; the loop still tries the
// remaining devices after a refusal.
bool DisablePackageDevices(UninstallContext& ctx) {
    IMachine& m = *ctx.machine;
    GUID guid;
    if (!ParseGuidText(ctx.profile->package_guid, &guid)) {
        return false;
    }
    const HDEVINFO set = m.SetupDiGetClassDevs(&guid, "", DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return false;
    }
    int failures = 0;
    SP_DEVINFO_DATA device;
    for (DWORD i = 0; m.SetupDiEnumDeviceInfo(set, i, &device) != FALSE; ++i) {
        const SP_PROPCHANGE_PARAMS params{DIF_PROPERTYCHANGE, DICS_DISABLE, DICS_FLAG_GLOBAL, 0};
        // The parameters are stored for the device first, then the class installer is called and
        // acts on them; the order cannot be swapped.
        if (m.SetupDiSetClassInstallParams(set, &device, &params) != FALSE &&
            m.SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &device) != FALSE) {
            SP_DEVINSTALL_PARAMS install;
            // Read after the installer call, since that call is what sets the restart flags.
            if (m.SetupDiGetDeviceInstallParams(set, &device, &install) != FALSE && NeedsRestart(install)) {
                ctx.reboot_needed = 1;
            }
        } else {
            ++failures;
        }
    }
    m.SetupDiDestroyDeviceInfoList(set);
    return failures == 0;
}

// Removes each device whose hardware id matches the package's id pairs and service names. True
// only when no removal failed and the set could be released.
bool RemoveMatchingDevices(UninstallContext& ctx) {
    IMachine& m = *ctx.machine;
    // Without DIGCF_PRESENT the set also holds devices that were installed once but are not
    // plugged in now, so their entries go too.
    const HDEVINFO set = m.SetupDiGetClassDevs(nullptr, "", DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) {
        return false;
    }
    int failures = 0;
    SP_DEVINFO_DATA device;
    for (DWORD i = 0; m.SetupDiEnumDeviceInfo(set, i, &device) != FALSE; ++i) {
        std::string id;
        if (!GetHardwareId(m, set, device, &id) ||
            !MatchHardwareId(id, ctx.vid_pid_list, ctx.service_names)) {
            continue;
        }
        std::string driverKey;
        // Done before DIF_REMOVE, because removing the device takes away its driver key and the
        // saved values below it.
        if (GetDriverKeyName(m, set, device, &driverKey) && IsDriverKeyName(driverKey)) {
            RestoreSystemUpdates(ctx, driverKey, UpdatesForm::ClassRelative);
        }
        if (m.SetupDiCallClassInstaller(DIF_REMOVE, set, &device) != FALSE) {
            SP_DEVINSTALL_PARAMS install;
            if (m.SetupDiGetDeviceInstallParams(set, &device, &install) != FALSE && NeedsRestart(install)) {
                ctx.reboot_needed = 1;
            }
        } else {
            ++failures;
        }
    }
    // The set is released on the left of && so that this happens even after failures.
    return m.SetupDiDestroyDeviceInfoList(set) != FALSE && failures == 0;
}

// Deletes the per-device serial number settings, one for each id pair. True when at least one
// value was really deleted, so a machine without them does not ask for a restart on this account.
bool DeleteUsbFlagsValues(UninstallContext& ctx, const StringList& pairs) {
    IMachine& m = *ctx.machine;
    HKEY key = 0;
    // Creating opens the key when it exists; when it does not, an empty one is made and the loop
    // finds nothing to delete.
    if (!IsOk(m.RegCreateKeyEx(HKEY_LOCAL_MACHINE, kUsbFlags, KEY_ALL_ACCESS, &key, nullptr))) {
        return false;
    }
    int deleted = 0;
    for (const std::string& pair : pairs) {
        unsigned vendor = 0;
        unsigned product = 0;
        // An entry that does not give both numbers is skipped, such as "0000", which has no slash.
        if (ScanTwoHex(pair, "", "/", &vendor, &product, 4) != 2) {
            continue;
        }
        char name[40];
        // "3A9B/2B0A" gives "IgnoreHWSerNum3A9B2B0A". Even two numbers of eight digits need only
        // 31 bytes with the NUL, so the buffer holds any pair.
        std::snprintf(name, sizeof name, "IgnoreHWSerNum%04X%04X", vendor, product);
        if (IsOk(m.RegDeleteValue(key, name))) {
            ++deleted;
        }
    }
    m.RegCloseKey(key);
    return deleted > 0;
}

// Undoes system settings the installer changed. Each value name below SystemUpdates_NewValues is
// the full registry path of a changed value, and its data is what was written there; the same name
// below SystemUpdates_OriginalValues holds the earlier data. Each pair goes to
// RestoreChangedValue. Without the first key there is nothing to undo.
void RestoreSystemUpdates(UninstallContext& ctx, std::string_view key, UpdatesForm form) {
    IMachine& m = *ctx.machine;
    std::string base(key);
    // A driver key name is relative to the class key, which Windows 9x keeps in another place:
    // "{...}\0001" becomes "System\CurrentControlSet\Control\Class\{...}\0001" on NT systems. With
    // AsIs the key is already a full path.
    if (form == UpdatesForm::ClassRelative) {
        base = Join(IsWin9x(ctx.os_code) ? "System\\CurrentControlSet\\Services\\Class"
                                         : "System\\CurrentControlSet\\Control\\Class",
                    key);
    }
    const std::string newPath = Join(base, "SystemUpdates_NewValues");
    const std::string originalPath = Join(base, "SystemUpdates_OriginalValues");
    if (newPath.size() > kMaxName || originalPath.size() > kMaxName) {
        return;
    }
    HKEY written = 0;
    if (!IsOk(m.RegOpenKeyEx(HKEY_LOCAL_MACHINE, newPath, KEY_READ, &written))) {
        return;
    }
    HKEY original = 0;
    const bool haveOriginal = IsOk(m.RegOpenKeyEx(HKEY_LOCAL_MACHINE, originalPath, KEY_READ, &original));
    for (DWORD i = 0;; ++i) {
        std::string name;
        DWORD nameSize = kValueName;
        RecordedValue now;
        DWORD dataSize = kValueData;
        if (!IsOk(m.RegEnumValue(written, i, &name, &nameSize, &now.type, &now.data, &dataSize))) {
            break;
        }
        RecordedValue before;
        DWORD beforeSize = kValueData;
        // ERROR_FILE_NOT_FOUND stands for "there was no such value before the install" and leads
        // to deletion below.
        LONG read = haveOriginal ? m.RegQueryValueEx(original, name, &before.type, &before.data, &beforeSize)
                                 : static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        if (read == static_cast<LONG>(ERROR_MORE_DATA)) {
            // Longer than the first read: read again with the size the call gave.
            read = m.RegQueryValueEx(original, name, &before.type, &before.data, &beforeSize);
        }
        if (IsOk(read)) {
            RestoreChangedValue(ctx, name, now, &before);
        } else if (read == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
            RestoreChangedValue(ctx, name, now, nullptr);
        }
        // Otherwise what the value held before is not known: it is left as it is, not deleted.
    }
    if (haveOriginal) {
        m.RegCloseKey(original);
    }
    m.RegCloseKey(written);
}

// Puts back or deletes one value named by a kernel-style path. "\Registry\Machine\Software\X\Flag"
// is split into the root HKEY_LOCAL_MACHINE, the key "Software\X" and the value "Flag". Other
// roots, and paths without a key between root and value, are ignored. `previous` is null when the
// value did not exist before.
void RestoreChangedValue(UninstallContext& ctx, std::string_view name, const RecordedValue& written,
                         const RecordedValue* previous) {
    IMachine& m = *ctx.machine;
    name = name.substr(0, kMaxName);
    constexpr std::string_view kPrefix = "\\Registry\\";
    if (!StartsWithNoCase(name, kPrefix)) {
        return;
    }
    std::string_view rest = name.substr(kPrefix.size());
    const std::size_t rootEnd = rest.find('\\');
    if (rootEnd == std::string_view::npos) {
        return;
    }
    const std::string_view rootWord = rest.substr(0, rootEnd);
    HKEY root = 0;
    if (EqualsNoCase(rootWord, "Machine")) {
        root = HKEY_LOCAL_MACHINE;
    } else if (EqualsNoCase(rootWord, "User")) {
        root = HKEY_USERS;
    } else {
        return;
    }
    rest = rest.substr(rootEnd + 1);
    const std::size_t last = rest.rfind('\\');
    if (last == std::string_view::npos) {
        return;
    }
    const std::string keyPath(rest.substr(0, last));
    const std::string valueName(rest.substr(last + 1));
    HKEY key = 0;
    if (!IsOk(m.RegOpenKeyEx(root, keyPath, KEY_ALL_ACCESS, &key))) {
        return;
    }
    if (previous != nullptr && !previous->data.empty()) {
        // Only a value still as the installer wrote it is put back; one changed since stays.
        RecordedValue current;
        DWORD size = kValueData;
        // A value that cannot be read within the buffer fails this test too and stays as it is.
        if (IsOk(m.RegQueryValueEx(key, valueName, &current.type, &current.data, &size)) &&
            current.type == written.type && current.data == written.data) {
            m.RegSetValueEx(key, valueName, previous->type, previous->data);
        }
    } else if (previous == nullptr) {
        // There was nothing before the install, so the value goes whatever it holds now.
        m.RegDeleteValue(key, valueName);
    }
    m.RegCloseKey(key);
}

// Deletes the subkeys depth first and then the key itself, because RegDeleteKey on NT systems
// refuses a key that still has subkeys. The result tells only about the last deletion, but a
// subkey that stayed makes that one fail there as well.
bool DeleteKeyTree(UninstallContext& ctx, std::string_view path) {
    IMachine& m = *ctx.machine;
    HKEY key = 0;
    if (IsOk(m.RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, KEY_READ, &key))) {
        // All names are collected and the key closed before anything is deleted; deleting during
        // the enumeration would shift the indexes and skip subkeys.
        const StringList subkeys = EnumSubkeyNames(m, key);
        m.RegCloseKey(key);
        for (const std::string& sub : subkeys) {
            DeleteKeyTree(ctx, Join(path, sub));
        }
    }
    // A key is deleted through its parent: for "Software\X\Y" the key "Software\X" is opened and
    // "Y" deleted from it.
    const std::size_t sep = path.rfind('\\');
    if (sep == std::string_view::npos) {
        return false;
    }
    HKEY parent = 0;
    if (!IsOk(m.RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.substr(0, sep), KEY_ALL_ACCESS, &parent))) {
        return false;
    }
    const bool deleted = IsOk(m.RegDeleteKey(parent, path.substr(sep + 1)));
    m.RegCloseKey(parent);
    return deleted;
}

// Replaces the whole DACL of the key, so the caller must have saved the old one. Asking for
// WRITE_DAC alone can succeed where KEY_ALL_ACCESS is denied.
bool GrantKeyAccess(UninstallContext& ctx, std::string_view path) {
    IMachine& m = *ctx.machine;
    HKEY key = 0;
    if (!IsOk(m.RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, WRITE_DAC, &key))) {
        return false;
    }
    // One entry: KEY_ALL_ACCESS for the Administrators group (the run needs that group).
    const std::string dacl = "D:(A;;0xF003F;;;S-1-5-32-544)";
    const bool ok = IsOk(m.RegSetKeySecurity(key, DACL_SECURITY_INFORMATION,
                                             std::vector<std::uint8_t>(dacl.begin(), dacl.end())));
    m.RegCloseKey(key);
    return ok;
}

// Deletes each listed value, and for a key that denies access swaps its DACL for the time of the
// deletion. One failure, a missing value included, makes the result false but does not stop the
// loop.
bool DeleteRegistryValues(UninstallContext& ctx, const ValueList& values) {
    IMachine& m = *ctx.machine;
    bool all = true;
    for (const RegistryValueName& v : values) {
        HKEY key = 0;
        LONG opened = m.RegOpenKeyEx(HKEY_LOCAL_MACHINE, v.key, KEY_ALL_ACCESS, &key);
        std::optional<std::vector<std::uint8_t>> saved;
        bool granted = false;
        if (opened == static_cast<LONG>(ERROR_ACCESS_DENIED)) {
            HKEY reader = 0;
            if (IsOk(m.RegOpenKeyEx(HKEY_LOCAL_MACHINE, v.key, READ_CONTROL, &reader))) {
                DWORD size = 0;
                // The call without a buffer only asks for the size; the next one fetches the DACL.
                if (m.RegGetKeySecurity(reader, DACL_SECURITY_INFORMATION, nullptr, &size) ==
                    static_cast<LONG>(ERROR_INSUFFICIENT_BUFFER)) {
                    std::vector<std::uint8_t> dacl;
                    if (IsOk(m.RegGetKeySecurity(reader, DACL_SECURITY_INFORMATION, &dacl, &size))) {
                        saved = std::move(dacl);
                    }
                }
                m.RegCloseKey(reader);
            }
            // Opened up only when the DACL can be put back afterwards.
            if (saved && GrantKeyAccess(ctx, v.key)) {
                granted = true;
                // The first open failed, so the key has to be opened again for the new rights to
                // count.
                opened = m.RegOpenKeyEx(HKEY_LOCAL_MACHINE, v.key, KEY_ALL_ACCESS, &key);
            }
        }
        if (IsOk(opened)) {
            if (!IsOk(m.RegDeleteValue(key, v.name))) {
                all = false;
            }
            m.RegCloseKey(key);
        } else {
            all = false;
        }
        // Runs whether or not the deletion worked, so that the wide access does not outlast this
        // value.
        if (granted) {
            HKEY writer = 0;
            LONG restored = m.RegOpenKeyEx(HKEY_LOCAL_MACHINE, v.key, WRITE_DAC, &writer);
            if (IsOk(restored)) {
                restored = m.RegSetKeySecurity(writer, DACL_SECURITY_INFORMATION, *saved);
                m.RegCloseKey(writer);
            }
            if (!IsOk(restored)) {
                // The event holds the error number and both DACLs, so that the old one can be put
                // back by hand.
                m.Event("DACL of HKLM\\" + v.key + " not restored (" + std::to_string(restored) +
                        "): it stays " + "D:(A;;0xF003F;;;S-1-5-32-544), was " + DaclText(*saved));
            }
        }
    }
    return all;
}

// Empties the install folder now and leaves the rest for the next start: the folders themselves,
// this program's own file and whatever could not be deleted.
void RemoveInstallFolder(UninstallContext& ctx) {
    IMachine& m = *ctx.machine;
    // With prefix_only and the package code "Quenby" the pattern is "Quenby*.*", so other files in
    // the folder are left alone.
    const std::string pattern = ctx.prefix_only != 0 ? std::string(ctx.profile->package_code) + "*.*" : "*.*";
    const std::string& install = ctx.install_path;

    // Folders, the innermost first: the install folder and, up to the folder the installer created,
    // the ones around it.
    StringList pending;
    if (ctx.created_path_known != 0) {
        // Each backslash ends one parent. For "C:\A\B\C" with the created folder "C:\A\B", the
        // parents "C:" and "C:\A" are passed over and "C:\A\B" is added, then the install folder.
        // Add puts new entries at the head, so the list starts with "C:\A\B\C".
        for (std::size_t sep = install.find('\\'); sep != std::string::npos;
             sep = install.find('\\', sep + 1)) {
            const std::string parent = install.substr(0, sep);
            if (IsAtOrBelow(parent, ctx.created_path)) {
                pending.Add(parent);
            }
        }
        if (IsAtOrBelow(install, ctx.created_path)) {
            pending.Add(install);
        }
    } else {
        pending.Add(install);
    }

    WIN32_FIND_DATA found;
    const HANDLE find = m.FindFirstFile(install + "\\" + pattern, &found);
    // When nothing matches the pattern the function ends here, and the folders collected above are
    // not scheduled either.
    if (find == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        if (found.cFileName == "." || found.cFileName == "..") {
            continue;
        }
        const std::string full = install + "\\" + found.cFileName;
        // Windows does not delete the file of a running program, so it is only queued.
        if (EqualsNoCase(full, ctx.own_path)) {
            pending.Add(full);
            continue;
        }
        const DWORD attributes = m.GetFileAttributes(full);
        bool removed = false;
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? DeleteFolderFiles(ctx, full)
                                                                   : DeleteFileNormal(ctx, full);
        }
        const std::size_t dot = full.find('.');
        // What resisted is queued if its full path holds a dot with text behind it; other
        // leftovers stay.
        if (!removed && dot != std::string::npos && dot + 1 < full.size()) {
            pending.Add(full);
        }
    } while (m.FindNextFile(find, &found) != FALSE);
    m.FindClose(find);

    // Entries were added after the folders and so stand ahead of them: each folder's turn comes
    // once its contents are gone, as only an empty folder can be removed.
    ScheduleRemovalAtReboot(ctx, pending, ctx.os_code);
}

// Deletes the files of one folder and then the folder. A file that stays does not stop the others,
// but the folder is then kept and the result is false, so the caller can queue it.
bool DeleteFolderFiles(UninstallContext& ctx, std::string_view path) {
    IMachine& m = *ctx.machine;
    bool all = true;
    WIN32_FIND_DATA found;
    const HANDLE find = m.FindFirstFile(std::string(path) + "\\*.*", &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (found.cFileName == "." || found.cFileName == "..") {
                continue;
            }
            // Subfolders are not gone into: they count as failures.
            if (!DeleteFileNormal(ctx, Join(path, found.cFileName))) {
                all = false;
            }
        } while (m.FindNextFile(find, &found) != FALSE);
        m.FindClose(find);
    }
    if (!all) {
        return false;
    }
    return m.RemoveDirectory(path) != FALSE;
}
