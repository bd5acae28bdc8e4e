/*
 * Finds the devices and INF files that belong to the package and adds them to lists the caller
 * passes in. CollectDevicesNt walks the known devices, keeps the driver key of each match in the
 * context and follows those keys to their INF files; when nothing matched, ScanInfFolder judges
 * the files of the inf folder by their own contents. Both ways compare lower-case substrings
 * through MatchHardwareId, so the context's pairs, names, os_code and windows_dir must be filled
 * beforehand. The USB key lookup and DeviceList work apart from this path and do not touch the
 * context.
 */
#include "uninstaller/Devices.h"

#include "platform/winsim/WinText.h"
#include "uninstaller/Options.h"
#include "uninstaller/RegistryHelpers.h"
#include "uninstaller/SafePath.h"

using namespace winsim;

namespace {

constexpr DWORD kPropertyBuffer = 1024;
constexpr DWORD kFieldBuffer = 1024;
constexpr DWORD kSectionNameBuffer = 260;
constexpr std::size_t kInfPathSize = 128;
constexpr std::size_t kProviderSize = 1024;
constexpr std::size_t kMatchingIdSize = 260;

bool IsOk(LONG result) {
    return result == static_cast<LONG>(ERROR_SUCCESS);
}

// Lists the .inf and, when PnfCompanion yields a name, the precompiled .pnf that goes with it.
// Since additions go to the head, a later walk meets the .pnf before its .inf.
void AddInfAndPnf(StringList& files, const std::string& inf) {
    files.Add(inf);
    if (const std::optional<std::string> pnf = PnfCompanion(inf)) {
        files.Add(*pnf);
    }
}

// A device property's text, up to its first NUL (the first string of a string list).
bool ReadFirstString(ISetupApi& setup, HDEVINFO set, const SP_DEVINFO_DATA& device, DWORD property,
                     std::string* text) {
    std::vector<std::uint8_t> data;
    if (setup.SetupDiGetDeviceRegistryProperty(set, device, property, nullptr, &data, kPropertyBuffer,
                                               nullptr) == FALSE) {
        return false;
    }
    // Without a NUL, find gives npos and substr keeps the whole text, so an unterminated property
    // is still accepted.
    const std::string all(data.begin(), data.end());
    *text = all.substr(0, all.find('\0'));
    return true;
}

// An open INF closed when it goes out of scope.
class Inf {
public:
    Inf(ISetupApi& setup, std::string_view path)
        : m_setup(setup), m_inf(setup.SetupOpenInfFile(path, INF_STYLE_WIN4, nullptr)) {}
    ~Inf() {
        if (m_inf != INVALID_HANDLE_VALUE) {
            m_setup.SetupCloseInfFile(m_inf);
        }
    }
    // A copy would close the same INF handle a second time.
    Inf(const Inf&) = delete;
    Inf& operator=(const Inf&) = delete;
    bool IsOpen() const { return m_inf != INVALID_HANDLE_VALUE; }
    HINF Handle() const { return m_inf; }

private:
    ISetupApi& m_setup;
    HINF m_inf;
};

} // namespace

// "1234/ABCD" gives "vid_1234&pid_abcd". The product part is taken from the fixed index 5, so the
// vendor part has to be four characters long. A pair with nothing behind the slash ends in a bare
// "&pid_", which fits every product of that vendor.
std::string HardwareIdPattern(std::string_view pair) {
    const std::size_t slash = pair.find('/');
    std::string pattern = "vid_" + std::string(pair.substr(0, slash));
    if (slash != std::string_view::npos) {
        pattern += "&pid_" + std::string(pair.size() > 5 ? pair.substr(5) : std::string_view());
    }
    return ToLower(pattern);
}

// One hit among the pairs or names is enough. The text may hold more than the pattern:
// "USB\VID_1234&PID_ABCD&REV_0100" contains "vid_1234&pid_abcd" once lower-cased. With both lists
// empty nothing matches.
bool MatchHardwareId(std::string_view text, const StringList& pairs, const StringList& names) {
    const std::string lower = ToLower(text);
    for (const std::string& pair : pairs) {
        if (lower.find(HardwareIdPattern(pair)) != std::string::npos) {
            return true;
        }
    }
    for (const std::string& name : names) {
        if (lower.find(ToLower(name)) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool ParseGuidText(std::string_view text, GUID* guid) {
    return ParseGuid(text, guid);
}

bool GetHardwareId(ISetupApi& setup, HDEVINFO set, const SP_DEVINFO_DATA& device, std::string* id) {
    return ReadFirstString(setup, set, device, SPDRP_HARDWAREID, id);
}

bool GetDriverKeyName(ISetupApi& setup, HDEVINFO set, const SP_DEVINFO_DATA& device, std::string* name) {
    return ReadFirstString(setup, set, device, SPDRP_DRIVER, name);
}

void CollectDevicesNt(UninstallContext& ctx) {
    IMachine& m = *ctx.machine;
    int matched = 0;
    // Leaving out DIGCF_PRESENT is what brings unplugged devices into the set.
    const HDEVINFO set = m.SetupDiGetClassDevs(nullptr, "", DIGCF_ALLCLASSES);
    if (set != INVALID_HANDLE_VALUE) {
        SP_DEVINFO_DATA device;
        for (DWORD i = 0; m.SetupDiEnumDeviceInfo(set, i, &device) != FALSE; ++i) {
            std::string id;
            std::string driverKey;
            // Only the first hardware ID is compared. A matching device that has no driver key,
            // such as one without an installed driver, is passed over and not counted.
            if (!GetHardwareId(m, set, device, &id) ||
                !MatchHardwareId(id, ctx.vid_pid_list, ctx.service_names) ||
                !GetDriverKeyName(m, set, device, &driverKey)) {
                continue;
            }
            // The name is later split and opened in the registry, so a form that IsDriverKeyName
            // refuses is logged and dropped. It does not raise `matched`; if all are refused, the
            // folder scan still runs.
            if (!IsDriverKeyName(driverKey)) {
                m.Event("refused driver key of " + id + ": " + driverKey);
                continue;
            }
            ctx.device_driver_keys.Add(driverKey);
            ++matched;
        }
        m.SetupDiDestroyDeviceInfoList(set);
    }
    // One accepted key is enough to rule out the folder scan, whether or not the keys lead to an
    // INF.
    if (matched > 0) {
        CollectInfFromDriverKeys(ctx, ctx.device_driver_keys, ctx.windows_dir, ctx.profile->package_guid,
                                 ctx.files_to_delete);
        return;
    }
    ScanInfFolder(ctx, ctx.vid_pid_list, ctx.service_names, ctx.windows_dir + "\\inf", ctx.os_code,
                  ctx.files_to_delete, ctx.skip_inf_validation != 0);
}

bool CollectInfFromDriverKeys(UninstallContext& ctx, const StringList& driverKeys,
                              std::string_view windowsDir, std::string_view packageGuid, StringList& files) {
    IMachine& m = *ctx.machine;
    bool added = false;
    for (const std::string& name : driverKeys) {
        // "{class}\0003" splits at the last backslash into the GUID text and the instance "0003".
        // A name without a backslash, or whose front part is no GUID, is skipped.
        const std::size_t sep = name.rfind('\\');
        if (sep == std::string::npos) {
            continue;
        }
        GUID cls;
        if (!ParseGuidText(std::string_view(name).substr(0, sep), &cls)) {
            continue;
        }
        const std::string instance = name.substr(sep + 1);
        const HKEY classKey = m.SetupDiOpenClassRegKeyEx(&cls, KEY_READ, DIOCR_INSTALLER);
        if (classKey == INVALID_HANDLE_VALUE) {
            continue;
        }
        // Each read closes the key it is given, so every read opens the instance key afresh.
        auto openInstance = [&](HKEY* key) {
            return IsOk(m.RegOpenKeyEx(classKey, instance, KEY_READ, key));
        };
        HKEY key = 0;
        if (!openInstance(&key)) {
            m.RegCloseKey(classKey);
            continue;
        }
        std::string infPath;
        ReadStringValue(m, key, "InfPath", kInfPathSize, &infPath);
        bool belongs = false;
        HKEY marker = 0;
        // First test of ownership: a subkey named after the package GUID. No ReadStringValue takes
        // over the instance key in this branch, so it has to be closed here.
        if (openInstance(&key)) {
            belongs = IsOk(m.RegOpenKeyEx(key, packageGuid, KEY_READ, &marker));
            if (belongs) {
                m.RegCloseKey(marker);
            }
            m.RegCloseKey(key);
        }
        // Without that subkey a driver still counts when its provider is given and is not
        // Microsoft, and its INF has the OEM name Windows gives to third-party files: "oem12.inf"
        // passes, "usb.inf" does not.
        if (!belongs) {
            std::string provider;
            belongs = openInstance(&key) &&
                      ReadStringValue(m, key, "ProviderName", kProviderSize, &provider) &&
                      !EqualsNoCase(provider, "Microsoft") && StartsWithNoCase(infPath, "OEM");
        }
        // Closed ahead of the two tests below, since either can leave the iteration early.
        m.RegCloseKey(classKey);
        if (!belongs) {
            continue;
        }
        // The registry value is appended to the inf folder's path, so one that IsBareInfName
        // refuses is reported instead of listed.
        if (!IsBareInfName(infPath)) {
            m.Event("refused InfPath of " + name + ": " + infPath);
            continue;
        }
        AddInfAndPnf(files, std::string(windowsDir) + "\\inf\\" + infPath);
        added = true;
    }
    return added;
}

bool ScanInfFolder(UninstallContext& ctx, const StringList& pairs, const StringList& names,
                   std::string_view folder, int osCode, StringList& files, bool skipValidation) {
    IMachine& m = *ctx.machine;
    WIN32_FIND_DATA found;
    const HANDLE find = m.FindFirstFile(std::string(folder) + "\\*.inf", &found);
    if (find == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool added = false;
    do {
        const std::string path = std::string(folder) + "\\" + found.cFileName;
        // `continue` in this do-while goes to the FindNextFile test, so a skipped file still
        // advances the search. skipValidation drops only the check of the file's own options; a
        // hardware match is still required.
        if (!skipValidation && !IsInfUninstallable(m, path, osCode)) {
            continue;
        }
        StringList sections;
        if (!ReadManufacturerSections(m, path, sections)) {
            continue;
        }
        bool match = false;
        for (const std::string& section : sections) {
            Inf inf(m, path);
            INFCONTEXT line;
            if (!inf.IsOpen() || m.SetupFindFirstLine(inf.Handle(), section, "", &line) == FALSE) {
                continue;
            }
            do {
                std::string field;
                // A models line reads "description = install section, hardware ID, ...", so field
                // 2 is the hardware ID. Compatible IDs in later fields are not compared.
                if (m.SetupGetStringField(line, 2, &field, kFieldBuffer, nullptr) != FALSE &&
                    MatchHardwareId(field, pairs, names)) {
                    match = true;
                }
            } while (!match && m.SetupFindNextLine(line, &line) != FALSE);
            if (match) {
                break;
            }
        }
        // Reached once per file, so an INF is listed once however many of its lines would match.
        if (match) {
            AddInfAndPnf(files, path);
            added = true;
        }
    } while (m.FindNextFile(find, &found) != FALSE);
    m.FindClose(find);
    return added;
}

bool IsInfUninstallable(IMachine& machine, std::string_view infPath, int osCode) {
    Inf inf(machine, infPath);
    INFCONTEXT line;
    std::string options;
    // A missing file, key or value counts as not uninstallable: an INF has to opt in.
    if (!inf.IsOpen() ||
        machine.SetupFindFirstLine(inf.Handle(), "Strings", "VantrellOptions", &line) == FALSE ||
        machine.SetupGetStringField(line, 1, &options, kFieldBuffer, nullptr) == FALSE) {
        return false;
    }
    options = ToLower(options);
    if (options.find("uninstallable") == std::string::npos) {
        return false;
    }
    const std::string_view text = options;
    // Skipping 12 characters, the length of "notinstallon", leaves a word that starts at "win". In
    // "uninstallable,notinstallonwinxp" the word "winxp" covers code 8 alone, so the INF is turned
    // down on XP but stays removable on kOsServer2003, code 9.
    for (std::size_t at = text.find("notinstallonwin"); at != std::string_view::npos;
         at = text.find("notinstallonwin", at)) {
        const std::string_view word = text.substr(at + 12);
        bool match = false;
        const std::string_view behind = MatchOsWord(word, osCode, &match);
        if (match) {
            return false;
        }
        // `behind` is a tail of `text`, so the difference in size is the position just past the
        // word. For an unknown word `behind` is all of `word`, and the search goes on 12
        // characters further, still beyond the current hit.
        at = text.size() - behind.size();
    }
    return true;
}

bool ReadManufacturerSections(IMachine& machine, std::string_view infPath, StringList& sections) {
    Inf inf(machine, infPath);
    INFCONTEXT line;
    if (!inf.IsOpen() || machine.SetupFindFirstLine(inf.Handle(), "Manufacturer", "", &line) == FALSE) {
        return false;
    }
    bool any = false;
    do {
        std::string name;
        // Field 1 of a [Manufacturer] line names the models section in which ScanInfFolder looks
        // for hardware IDs. Lines without it are skipped, and the result is false if no line had
        // one.
        if (machine.SetupGetStringField(line, 1, &name, kSectionNameBuffer, nullptr) != FALSE) {
            sections.Add(name);
            any = true;
        }
    } while (machine.SetupFindNextLine(line, &line) != FALSE);
    return any;
}

bool FindUsbDriverKeyByVidPid(IMachine& machine, const StringList& pairs, int osCode) {
    // On Windows 98/Me the class key lies under Services and goes by name rather than by GUID.
    const std::string usbClass =
        IsNtFamily(osCode)
            ? "SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}"
            : "SYSTEM\\CurrentControlSet\\Services\\Class\\USB";
    const StringList keys = SubkeyNamesOf(machine, usbClass);
    for (const std::string& pair : pairs) {
        // An empty pair would give the bare pattern "vid_", which fits the ID of any USB vendor.
        if (pair.empty()) {
            continue;
        }
        const std::string pattern = HardwareIdPattern(pair);
        for (const std::string& key : keys) {
            std::string id;
            if (ReadStringAt(machine, usbClass + "\\" + key, "MatchingDeviceId", kMatchingIdSize, &id) &&
                ToLower(id).find(pattern) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

DeviceList::~DeviceList() {
    Free();
}

void DeviceList::Free() {
    // Resetting the handle lets Free run repeatedly without destroying a set twice:
    // EnumInterfaceDevices calls it before refilling and on failure, and the destructor calls it
    // again.
    if (m_set != INVALID_HANDLE_VALUE) {
        m_setup.SetupDiDestroyDeviceInfoList(m_set);
        m_set = INVALID_HANDLE_VALUE;
    }
    m_entries.clear();
}

bool EnumInterfaceDevices(DeviceList& list, const GUID* classGuid, ISystem& system) {
    list.Free();
    ISetupApi& setup = list.m_setup;
    list.m_interfaces = classGuid != nullptr;
    list.m_set = classGuid != nullptr
                     ? setup.SetupDiGetClassDevs(classGuid, "", DIGCF_DEVICEINTERFACE | DIGCF_PRESENT)
                     : setup.SetupDiGetClassDevs(nullptr, "", DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (list.m_set == INVALID_HANDLE_VALUE) {
        return false;
    }
    for (DWORD i = 0;; ++i) {
        DeviceList::Entry entry;
        // With a class GUID the set is walked by interface, and the detail call supplies both the
        // path and the device. Without one only `device` is filled in.
        if (list.m_interfaces) {
            if (setup.SetupDiEnumDeviceInterfaces(list.m_set, nullptr, *classGuid, i, &entry.interfaceData) ==
                FALSE) {
                break;
            }
            if (setup.SetupDiGetDeviceInterfaceDetail(list.m_set, entry.interfaceData, &entry.devicePath,
                                                      &entry.device) == FALSE) {
                // Freeing the set may change the last error, so the code of the failed detail call
                // is saved and put back for the caller.
                const DWORD error = system.GetLastError();
                list.Free();
                system.SetLastError(error);
                return false;
            }
        } else if (setup.SetupDiEnumDeviceInfo(list.m_set, i, &entry.device) == FALSE) {
            break;
        }
        list.m_entries.push_back(std::move(entry));
    }
    return true;
}
