/*
 * Builds the lists of registry keys, registry values and files that belong to a driver package,
 * all held in the shared UninstallContext; the code here records and logs but deletes nothing
 * itself. CollectPackageItems runs the steps in order: the system and program paths, the
 * installer's registry record, the folder checks, the profile's own entries, then a branch for the
 * NT family or for Windows 98/Me. The order matters: the folder checks and driver search need
 * windows_dir, the device walks need the pair and service lists, and the class key pass on 98/Me
 * reads the driver keys those walks gathered.
 */
#include "uninstaller/Collect.h"

#include "platform/text/Hex.h"
#include "platform/winsim/WinApi.h"
#include "platform/winsim/WinText.h"
#include "uninstaller/Devices.h"
#include "uninstaller/Options.h"
#include "uninstaller/RegistryHelpers.h"
#include "uninstaller/SafePath.h"

#include <array>
#include <cstdio>

using namespace winsim;

namespace {

constexpr const char* kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kServicesKey = "System\\CurrentControlSet\\Services";
constexpr const char* kClass9xKey = "System\\CurrentControlSet\\Services\\Class";
constexpr std::size_t kPathSize = 260;
constexpr std::size_t kSwitchSize = 1024;
constexpr std::size_t kPairSize = 32;
constexpr std::size_t kDriverSize = 1024;
constexpr std::size_t kInfPathSize = 128;

std::string Join(std::string_view a, std::string_view b) {
    return std::string(a) + "\\" + std::string(b);
}

// The text from the last '\' on; none when there is no '\'.
std::optional<std::string_view> LastComponentWithSeparator(std::string_view path) {
    // For "C:\Pkg\Uninst.exe" the last separator is at 6 and the result is "\Uninst.exe". The view
    // points into the caller's string, which must outlive it.
    const std::size_t sep = path.rfind('\\');
    if (sep == std::string_view::npos) {
        return std::nullopt;
    }
    return path.substr(sep);
}

// The program named by an UninstallString: inside its quotes when it is quoted.
std::string_view UnquotedProgram(std::string_view text) {
    if (!text.empty() && text.front() == '"') {
        text.remove_prefix(1);
        return text.substr(0, text.find('"'));
    }
    return text;
}

// Gate for Driver values read from the registry. CollectInfFromClassKeys9x joins each entry of
// win9x_driver_keys to the class path and lists the result for deletion, so a value of the wrong
// form has to be stopped before it enters the list. A refused value is logged with the key it came
// from, and the caller goes on.
void AddDriverKey(UninstallContext& ctx, StringList& list, const std::string& value, std::string_view where) {
    // An empty or malformed value would name the class tree itself.
    if (!IsDriverKeyName(value)) {
        ctx.machine->Event("refused Driver value of " + std::string(where) + ": " + value);
        return;
    }
    list.Add(value);
}

// install_path and created_path may only name a folder of the package, in the long form of its names
// or in the 8.3 one.
std::optional<std::string> Refusal(UninstallContext& ctx, const std::string& path) {
    // Returns the reason for a refusal, or nothing when the path may be used. The path as written
    // is tested first; the short form is looked at only when that test has no objection.
    if (auto why = FolderRefusal(path, ctx.windows_dir)) {
        return why;
    }
    return ShortFormRefusal(
        path, ctx.windows_dir, [&ctx](const std::string& p) -> std::optional<std::string> {
            std::string text;
            // Zero means the call failed, and MAX_PATH or more means the buffer was too small.
            // Both are handed on as "no short name" rather than as a text that may be incomplete.
            const DWORD n = ctx.machine->GetShortPathName(p, &text, MAX_PATH);
            return n > 0 && n < MAX_PATH ? std::optional<std::string>(text) : std::nullopt;
        });
}

// The created path is judged first because the install path is then measured against it. A refused
// path is logged and emptied, and created_path_known goes back to 0 so that only a created path
// that passed serves as a bound.
void CheckFolders(UninstallContext& ctx) {
    if (ctx.created_path_known != 0) {
        if (const auto why = Refusal(ctx, ctx.created_path)) {
            ctx.machine->Event("refused created path " + ctx.created_path + ": " + *why);
            ctx.created_path.clear();
            ctx.created_path_known = 0;
        }
    }
    if (ctx.install_path.empty()) {
        return;
    }
    std::optional<std::string> why = Refusal(ctx, ctx.install_path);
    // With a created path of C:\Pkg, an install path of C:\Pkg\Drv is accepted and D:\Other is
    // refused. Without a known created path this test is left out.
    if (!why && ctx.created_path_known != 0 && !IsAtOrBelow(ctx.install_path, ctx.created_path)) {
        why = "outside the created path " + ctx.created_path;
    }
    if (why) {
        ctx.machine->Event("refused install path " + ctx.install_path + ": " + *why);
        ctx.install_path.clear();
    }
}

} // namespace

std::string InstallerKeyPath(const DriverPackageProfile& profile) {
    // The profile may leave the vendor name null or empty; the built-in name then takes its place.
    // The null test has to come first, since the second one reads the first character.
    const char* vendor = profile.vendor_key_name != nullptr && profile.vendor_key_name[0] != '\0'
                             ? profile.vendor_key_name
                             : "Vantrell";
    return std::string("Software\\") + vendor + "\\" + profile.package_guid;
}

// Reads prefix, hex number, middle, hex number from the start of the text and returns how many
// numbers were read. "VID_1234&PID_00AB&REV_0100" with "VID_" and "&PID_" gives 2, with 0x1234 and
// 0xAB; what follows the second number is ignored. A width of 0 sets no limit on the digits. The
// literals are matched case-sensitively.
int ScanTwoHex(std::string_view text, std::string_view prefix, std::string_view middle, unsigned* first,
               unsigned* second, std::size_t width) {
    std::size_t pos = 0;
    // Moves pos on only after a full match, so pos never passes the end of the text and substr
    // cannot throw. An empty literal matches everywhere, which is how a pair without a prefix is
    // read.
    auto literal = [&](std::string_view lit) {
        if (text.substr(pos, lit.size()) != lit) {
            return false;
        }
        pos += lit.size();
        return true;
    };
    auto number = [&](unsigned* out) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
            ++pos;
        }
        // The "0x" is taken only when no width is set. At least one digit must still follow it, or
        // the number counts as missing.
        if (width == 0 && text.substr(pos, 2) == "0x") {
            pos += 2;
        }
        std::size_t digits = 0;
        unsigned value = 0;
        while (pos < text.size() && (width == 0 || digits < width)) {
            const char c = text[pos];
            const int d = platform::text::HexDigitValue(c);
            if (d < 0) {
                break;
            }
            // "1A" goes 0, 1, 26. With no width, more than eight digits wrap around and leave the
            // low 32 bits of the value.
            value = value * 16 + static_cast<unsigned>(d);
            ++digits;
            ++pos;
        }
        // The output is left as it was when no digit is found, so callers set their variables
        // beforehand and go by the returned count.
        if (digits == 0) {
            return false;
        }
        *out = value;
        return true;
    };
    if (!literal(prefix) || !number(first)) {
        return 0;
    }
    // The first number is already stored here, so 1 means that only it can be used. "1234" read
    // with "/" as the middle ends this way, and CollectEnumByVidPid takes such a pair as a vendor
    // with any product.
    if (!literal(middle) || !number(second)) {
        return 1;
    }
    return 2;
}

// Returns 1 when the installer's key exists. Otherwise it returns 0, and the most it can recover
// is the install path, taken from the folder of the program in the product's Uninstall entry.
int ReadInstallerKey(UninstallContext& ctx) {
    IMachine& m = *ctx.machine;
    const DriverPackageProfile& p = *ctx.profile;
    const std::string path = InstallerKeyPath(p);
    if (!KeyExists(m, path)) {
        std::string uninstall;
        if (ReadStringAt(m, Join(kUninstallKey, p.product_name), "UninstallString", kPathSize, &uninstall)) {
            const std::string_view program = UnquotedProgram(uninstall);
            const std::size_t sep = program.rfind('\\');
            if (sep != std::string_view::npos) {
                ctx.install_path = std::string(program.substr(0, sep));
            }
        }
        return 0;
    }
    ctx.keys_to_delete.Add(path);
    ReadStringAt(m, path, "InstallPath", kPathSize, &ctx.install_path);
    ctx.created_path_known = ReadStringAt(m, path, "CreatedPath", kPathSize, &ctx.created_path) ? 1 : 0;
    std::string switches;
    if (ReadStringAt(m, path, "UninstallerCmdLineSwitch", kSwitchSize, &switches)) {
        ParseOptions(switches, ctx);
    }
    // The longest name is "VIDPID" with eight hex digits, 14 characters and the terminator, which
    // fits the 16.
    char name[16];
    for (unsigned i = 0;; ++i) {
        // Names run "0000" to "000f", then "0010". The first number without a value ends the list,
        // so entries behind a gap are not read; a refused value is only skipped and the count goes
        // on.
        std::snprintf(name, sizeof name, "%4.4x", i);
        std::string inf;
        if (!ReadStringAt(m, path, name, kPathSize, &inf)) {
            break;
        }
        if (const auto why = InfPathRefusal(inf)) {
            m.Event("refused INF value " + std::string(name) + " " + inf + ": " + *why);
            continue;
        }
        ctx.files_to_delete.Add(inf);
        // NT family systems keep a precompiled PNF beside an INF, so it is listed along with its
        // source when a companion name can be formed.
        if (IsNtFamily(ctx.os_code)) {
            if (const std::optional<std::string> pnf = PnfCompanion(inf)) {
                ctx.files_to_delete.Add(*pnf);
            }
        }
    }
    for (unsigned i = 0;; ++i) {
        std::snprintf(name, sizeof name, "VIDPID%4.4x", i);
        std::string pair;
        if (!ReadStringAt(m, path, name, kPairSize, &pair)) {
            break;
        }
        if (!IsDevicePair(pair)) {
            m.Event("refused " + std::string(name) + " value \"" + pair + "\": not a vendor/product pair");
            continue;
        }
        ctx.vid_pid_list.Add(pair);
        // Set only once a pair has been accepted. If each recorded pair is refused and the list is
        // still empty, CollectPackageItems falls back to the profile's pairs.
        ctx.vid_pid_from_installer = 1;
    }
    return 1;
}

int CollectPackageItems(UninstallContext& ctx) {
    IMachine& m = *ctx.machine;
    const DriverPackageProfile& p = *ctx.profile;

    // 1. Where Windows is and where this program runs from.
    std::string text;
    // The call returns 0 on failure and the needed size when the buffer is too small; in both
    // cases windows_dir keeps its earlier value.
    if (const UINT n = m.GetWindowsDirectory(&text, MAX_PATH); n > 0 && n < MAX_PATH) {
        ctx.windows_dir = text;
    }
    text.clear();
    // A path that is too long is cut and reported with the full buffer size, so n < MAX_PATH also
    // keeps out a truncated program path.
    if (const DWORD n = m.GetModuleFileName(&text, MAX_PATH); n > 0 && n < MAX_PATH) {
        ctx.own_path = text;
    }

    // 2. The system's Uninstall entry whose program has this program's file name.
    if (const auto ownName = LastComponentWithSeparator(ctx.own_path)) {
        for (const std::string& sub : SubkeyNamesOf(m, kUninstallKey)) {
            std::string uninstall;
            if (!ReadStringAt(m, Join(kUninstallKey, sub), "UninstallString", kPathSize, &uninstall)) {
                continue;
            }
            const auto name = LastComponentWithSeparator(uninstall);
            if (name && EqualsNoCase(*name, *ownName)) {
                ctx.keys_to_delete.Add(Join(kUninstallKey, sub));
                break;
            }
        }
    }

    // 3. The installer's record, then checked before anything may be removed by it.
    ReadInstallerKey(ctx);
    CheckFolders(ctx);

    // 4, 5. The profile's pairs when the installer named none; the service names.
    if (ctx.vid_pid_list.empty()) {
        for (const std::string& pair : p.vid_pid_list) {
            ctx.vid_pid_list.Add(pair);
        }
    }
    for (const std::string& name : p.service_names) {
        ctx.service_names.Add(name);
    }

    // 6. Driver files in the system folders: the first place each one is found.
    static constexpr std::array<const char*, 2> kNtFolders = {"System32\\Drivers", "System32"};
    static constexpr std::array<const char*, 5> k9xFolders = {"System", "System32", "System32\\Drivers",
                                                              "System\\Iosubsys", "System\\Vmm32"};
    auto findDriver = [&](const std::string& file) {
        // Generic because the two folder tables are arrays of different length and so of different
        // types. The return inside ends the search for this one file.
        auto look = [&](const auto& folders) {
            for (const char* folder : folders) {
                const std::string path = ctx.windows_dir + "\\" + folder + "\\" + file;
                if (m.GetFileAttributes(path) != INVALID_FILE_ATTRIBUTES) {
                    ctx.files_to_delete.Add(path);
                    return;
                }
            }
        };
        if (IsNtFamily(ctx.os_code)) {
            look(kNtFolders);
        } else {
            look(k9xFolders);
        }
    };
    for (const std::string& file : p.driver_files) {
        findDriver(file);
    }
    for (const std::string& file : p.driver_files_2) {
        findDriver(file);
    }

    // 7. Further keys: '-' for Windows 98/Me only, '+' for the NT family only.
    for (const std::string& key : p.extra_keys) {
        // The mark is cut off before the key is listed: "-Enum\X" adds "Enum\X" on Windows 98/Me
        // and nothing on the NT family. A key without a mark is listed on every system.
        if (!key.empty() && key.front() == '-') {
            if (IsWin9x(ctx.os_code)) {
                ctx.keys_to_delete.Add(key.substr(1));
            }
        } else if (!key.empty() && key.front() == '+') {
            if (IsNtFamily(ctx.os_code)) {
                ctx.keys_to_delete.Add(key.substr(1));
            }
        } else {
            ctx.keys_to_delete.Add(key);
        }
    }

    // 8. NT family: devices and INF files, then the services of the driver files.
    if (IsNtFamily(ctx.os_code)) {
        CollectDevicesNt(ctx);
        // A nonzero leaveserviceregistrykey keeps the service keys found by image path out of the
        // deletion list.
        if (ctx.leaveserviceregistrykey == 0) {
            CollectServicesByImagePath(ctx);
        }
        return 0;
    }

    // 9. Windows 98/Me: the enumeration tree, OEM INF names, bus branches and class driver keys.
    for (const std::string& name : ctx.service_names) {
        // Each service name is looked up in three places. Directly below Enum it names an
        // enumerator with devices and instances under it; below Root and SW it names a device,
        // with its instances one level down.
        CollectEnumBranch(ctx, name);
        CollectEnumeratorKey(ctx, "Enum\\Root", name);
        CollectEnumeratorKey(ctx, "Enum\\SW", name);
    }
    CollectEnumByVidPid(ctx);
    const char* oemNames = "Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\SetupX\\INF\\OEM Name";
    HKEY key = 0;
    if (m.RegOpenKeyEx(HKEY_LOCAL_MACHINE, oemNames, KEY_READ, &key) == static_cast<LONG>(ERROR_SUCCESS)) {
        // Both sides are put in lower case because find compares exactly; the code may stand
        // anywhere in the value name.
        const std::string code = ToLower(p.package_code);
        for (DWORD i = 0;; ++i) {
            std::string name;
            // RegEnumValue overwrites the size with the length of the name it returned, so it must
            // be set again on each pass.
            DWORD size = 1024;
            if (m.RegEnumValue(key, i, &name, &size, nullptr, nullptr, nullptr) !=
                static_cast<LONG>(ERROR_SUCCESS)) {
                break;
            }
            if (ToLower(name).find(code) != std::string::npos) {
                // Only noted here: deleting a value while enumerating would shift the later
                // indexes and make the loop skip some.
                ctx.values_to_delete.Add({oemNames, name});
            }
        }
        m.RegCloseKey(key);
    }
    if (ctx.os_code == kOsWinMe) {
        CollectBusByName(ctx, "Enum\\USBSTOR");
    }
    CollectBusByName(ctx, "Enum\\PCI");
    CollectBusByName(ctx, "Enum\\VantrellCEB");
    CollectInfFromClassKeys9x(ctx);
    return 0;
}

// Finds services by the file they load, whatever the service is called. An ImagePath of
// "System32\Drivers\abc.sys" is reduced to "abc.sys" and compared without regard to case with
// driver_files only, not driver_files_2. Services without an ImagePath, or with one that has no
// backslash, are passed over.
void CollectServicesByImagePath(UninstallContext& ctx) {
    IMachine& m = *ctx.machine;
    for (const std::string& service : SubkeyNamesOf(m, kServicesKey)) {
        const std::string path = Join(kServicesKey, service);
        std::string image;
        if (!ReadStringAt(m, path, "ImagePath", kPathSize, &image)) {
            continue;
        }
        const std::size_t sep = image.rfind('\\');
        if (sep == std::string::npos) {
            continue;
        }
        // The view points into image, which is declared inside the loop, so it must not be kept
        // beyond this pass.
        const std::string_view file = std::string_view(image).substr(sep + 1);
        for (const std::string& driver : ctx.profile->driver_files) {
            if (EqualsNoCase(file, driver)) {
                ctx.keys_to_delete.Add(path);
                break;
            }
        }
    }
}

// Looks exactly one level below path. The result tells whether a Driver value was present, and it
// is true even when AddDriverKey refused that value.
bool CollectDriverValues(UninstallContext& ctx, std::string_view path, StringList& list) {
    bool found = false;
    for (const std::string& sub : SubkeyNamesOf(*ctx.machine, path)) {
        std::string driver;
        if (ReadStringAt(*ctx.machine, Join(path, sub), "Driver", kDriverSize, &driver)) {
            AddDriverKey(ctx, list, driver, Join(path, sub));
            found = true;
        }
    }
    return found;
}

// Goes two levels down: for Enum\name\device\instance the Driver values sit at the instance, so
// CollectDriverValues is called once for each device.
void CollectEnumBranch(UninstallContext& ctx, std::string_view name) {
    const std::string path = Join("Enum", name);
    if (!KeyExists(*ctx.machine, path)) {
        return;
    }
    ctx.keys_to_delete.Add(path);
    for (const std::string& sub : SubkeyNamesOf(*ctx.machine, path)) {
        CollectDriverValues(ctx, Join(path, sub), ctx.win9x_driver_keys);
    }
}

// One level less than CollectEnumBranch: root and name together already make the device key, and
// its subkeys are the instances.
void CollectEnumeratorKey(UninstallContext& ctx, std::string_view root, std::string_view name) {
    const std::string path = Join(root, name);
    if (!KeyExists(*ctx.machine, path)) {
        return;
    }
    ctx.keys_to_delete.Add(path);
    CollectDriverValues(ctx, path, ctx.win9x_driver_keys);
}

void CollectEnumByVidPid(UninstallContext& ctx) {
    for (const std::string& bus : SubkeyNamesOf(*ctx.machine, "Enum")) {
        const std::string busPath = Join("Enum", bus);
        for (const std::string& device : SubkeyNamesOf(*ctx.machine, busPath)) {
            unsigned vendor = 0;
            unsigned product = 0;
            // The key name is put in upper case because ScanTwoHex matches "VID_" and "&PID_"
            // exactly. A name with no readable vendor number gives 0 and is skipped.
            const int d = ScanTwoHex(ToUpper(device), "VID_", "&PID_", &vendor, &product);
            if (d == 0) {
                continue;
            }
            for (const std::string& pair : ctx.vid_pid_list) {
                unsigned gv = 0;
                unsigned gp = 0;
                const int g = ScanTwoHex(pair, "", "/", &gv, &gp);
                // The pair "1234" gives g = 1 and matches VID_1234 with any product. "1234/0001"
                // gives g = 2 and needs both numbers from the device too; without the test for d
                // == 2, a device key lacking a product would compare as product 0. A pair that
                // cannot be read gives 0 and matches nothing.
                const bool match =
                    (g == 1 && d >= 1 && gv == vendor) || (g == 2 && d == 2 && gv == vendor && gp == product);
                if (match) {
                    const std::string devicePath = Join(busPath, device);
                    ctx.keys_to_delete.Add(devicePath);
                    CollectDriverValues(ctx, devicePath, ctx.win9x_driver_keys);
                    // One matching pair is enough; going on would list the same device again for
                    // an overlapping pair.
                    break;
                }
            }
        }
    }
}

void CollectBusByName(UninstallContext& ctx, std::string_view path) {
    // The match receives this empty list first, which leaves it the service names to go by.
    const StringList none;
    for (const std::string& device : SubkeyNamesOf(*ctx.machine, path)) {
        const std::string devicePath = Join(path, device);
        bool found = false;
        for (const std::string& instance : SubkeyNamesOf(*ctx.machine, devicePath)) {
            const std::string instancePath = Join(devicePath, instance);
            std::string id;
            if (!ReadStringAt(*ctx.machine, instancePath, "HardwareId", kDriverSize, &id) ||
                !MatchHardwareId(id, none, ctx.service_names)) {
                continue;
            }
            std::string driver;
            if (ReadStringAt(*ctx.machine, instancePath, "Driver", kDriverSize, &driver)) {
                AddDriverKey(ctx, ctx.win9x_driver_keys, driver, instancePath);
            }
            // Set by the hardware ID match alone, so an instance without a Driver value still
            // brings in its device key.
            found = true;
        }
        // Decided after all instances have been seen, so the device key is listed once however
        // many of them matched.
        if (found) {
            ctx.keys_to_delete.Add(devicePath);
        }
    }
}

// Turns the gathered driver keys into class keys and INF files. Each class key is listed whatever
// the later tests say; those decide only whether its INF file goes too.
void CollectInfFromClassKeys9x(UninstallContext& ctx) {
    IMachine& m = *ctx.machine;
    for (const std::string& entry : ctx.win9x_driver_keys) {
        const std::string classKey = Join(kClass9xKey, entry);
        ctx.keys_to_delete.Add(classKey);
        std::string infPath;
        ReadStringAt(m, classKey, "InfPath", kInfPathSize, &infPath);
        // A subkey named after the package GUID marks the class key as the package's own. Failing
        // that, a ProviderName must be present and must not be the system vendor's; a key with no
        // provider does not count, and its INF stays.
        bool belongs = KeyExists(m, Join(classKey, ctx.profile->package_guid));
        if (!belongs) {
            std::string provider;
            belongs = ReadStringAt(m, classKey, "ProviderName", kDriverSize, &provider) &&
                      !EqualsNoCase(provider, "Microsoft");
        }
        if (!belongs) {
            continue;
        }
        // The name is appended to the inf\other folder, so it must be a file name alone: a path
        // inside it could lead out of that folder. With C:\Windows, "abc.inf" becomes
        // C:\Windows\inf\other\abc.inf.
        if (!IsBareInfName(infPath)) {
            m.Event("refused InfPath of " + classKey + ": " + infPath);
            continue;
        }
        ctx.files_to_delete.Add(ctx.windows_dir + "\\inf\\other\\" + infPath);
    }
}
