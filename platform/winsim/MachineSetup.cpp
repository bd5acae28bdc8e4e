// SetupAPI of the simulated machine: the device store (devices.ini), class keys, INF files.

#include "platform/winsim/Machine.h"
#include "platform/winsim/WinText.h"

namespace winsim {

namespace {

// Joined with a Driver value such as {guid}\0001 this is the path of a driver key; joined with a
// class GUID it is the path of a class key.
constexpr const char* kClassRoot = "SYSTEM\\CurrentControlSet\\Control\\Class";
constexpr DWORD SUOI_FORCEDELETE = 0x1;

// Cuts at commas, trims and drops empty items, so "a, ,b" gives a and b. A null text, for a key
// that is not there, gives an empty list.
std::vector<std::string> SplitList(const std::string* text) {
    std::vector<std::string> out;
    if (text == nullptr) {
        return out;
    }
    std::size_t pos = 0;
    // pos may equal the size: after the comma of "a," substr at the end is still valid and gives
    // an empty item, which is dropped.
    while (pos <= text->size()) {
        const std::size_t comma = text->find(',', pos);
        const std::string_view item = TrimBlanks(std::string_view(*text).substr(
            pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (!item.empty()) {
            out.emplace_back(item);
        }
        if (comma == std::string::npos) {
            break;
        }
        pos = comma + 1;
    }
    return out;
}

// The fallback stands in for a missing or empty value alone. Other text than 1, yes or true is
// false even when the fallback is true, so Present=no hides a device.
bool Flag(const IniText::Section& s, std::string_view key, bool fallback = false) {
    const std::string* v = s.Get(key);
    if (v == nullptr || v->empty()) {
        return fallback;
    }
    return *v == "1" || EqualsNoCase(*v, "yes") || EqualsNoCase(*v, "true");
}

// Class wins over Driver. Without it the class is the part of Driver before the backslash:
// {guid}\0001 gives {guid}, and a Driver with no backslash is taken whole.
std::string DeviceClassText(const IniText::Section& s) {
    if (const std::string* c = s.Get("Class"); c != nullptr && !c->empty()) {
        return *c;
    }
    const std::string driver = s.Get("Driver") != nullptr ? *s.Get("Driver") : std::string();
    return driver.substr(0, driver.find('\\'));
}

std::vector<std::uint8_t> TextBytes(const std::string& text) {
    std::vector<std::uint8_t> out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

// Gives an empty text for a missing value or one that is no string, and otherwise cuts at the
// first zero, so the stored terminator does not spoil comparisons.
std::string ValueText(const RegValue* v) {
    if (v == nullptr || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) {
        return {};
    }
    std::string text(v->data.begin(), v->data.end());
    return text.substr(0, text.find('\0'));
}

} // namespace

// DevInst is a position in this set's device list, so an SP_DEVINFO_DATA means nothing in another
// set. The returned pointer leads into m_sets and is dead once the set is destroyed. On null the
// last error is already set and callers just return FALSE.
Machine::SetEntry* Machine::Entry(HDEVINFO set, const SP_DEVINFO_DATA* device) {
    auto it = m_sets.find(set);
    if (it == m_sets.end()) {
        m_lastError = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if (device == nullptr || device->DevInst >= it->second.devices.size()) {
        m_lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    return &it->second.devices[device->DevInst];
}

// Follows the device's Driver value to its key under the class root and reads InfPath there. Any
// gap on the way gives an empty name, which cannot equal an oem*.inf name in SetupUninstallOEMInf.
std::string Machine::DriverInfName(const RegKey& hklm, const IniText::Section& device) const {
    const std::string* driver = device.Get("Driver");
    const std::optional<std::vector<std::string>> path =
        SplitKeyPath(std::string(kClassRoot) + "\\" + (driver != nullptr ? *driver : std::string()));
    if (driver == nullptr || driver->empty() || !path) {
        return {};
    }
    const RegKey* key = Walk(hklm, *path);
    return key != nullptr ? ValueText(key->Value("InfPath")) : std::string();
}

// The set keeps instance ids, not device data; later calls look the id up in devices.ini again and
// so see changes made since. A search that finds nothing still returns a valid handle to an empty
// set.
HDEVINFO Machine::SetupDiGetClassDevs(const GUID* classGuid, std::string_view enumerator, DWORD flags) {
    const bool interfaces = (flags & DIGCF_DEVICEINTERFACE) != 0;
    // The loop below dereferences classGuid unless all classes are asked for without interfaces,
    // so null is accepted in that one case.
    if ((interfaces || (flags & DIGCF_ALLCLASSES) == 0) && classGuid == nullptr) {
        m_lastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    const IniText devices = LoadIni("devices.ini");
    DeviceSet set;
    for (const IniText::Section& s : devices.Sections()) {
        if ((flags & DIGCF_PRESENT) != 0 && !Flag(s, "Present", true)) {
            continue;
        }
        // The added backslash makes the enumerator match as a whole component: PCI takes PCI\X but
        // not PCIIDE\X.
        if (!enumerator.empty() && !StartsWithNoCase(s.name, std::string(enumerator) + "\\")) {
            continue;
        }
        if (interfaces) {
            const std::string wanted = GuidText(*classGuid);
            for (const std::string& i : SplitList(s.Get("Interfaces"))) {
                if (EqualsNoCase(i, wanted)) {
                    // Device and interface entries are added together, and the break keeps a GUID
                    // listed twice from adding the device twice.
                    set.devices.push_back({s.name, std::nullopt, 0});
                    set.interfaces.push_back({s.name, *classGuid});
                    break;
                }
            }
        } else if ((flags & DIGCF_ALLCLASSES) != 0 ||
                   EqualsNoCase(DeviceClassText(s), GuidText(*classGuid))) {
            set.devices.push_back({s.name, std::nullopt, 0});
        }
    }
    const HDEVINFO handle = NewHandle();
    m_sets[handle] = std::move(set);
    return handle;
}

// Callers count index up from 0 until ERROR_NO_MORE_ITEMS. The index is also handed out as
// DevInst, which is how Entry finds the device again.
BOOL Machine::SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device) {
    auto it = m_sets.find(set);
    if (it == m_sets.end()) {
        m_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (index >= it->second.devices.size()) {
        m_lastError = ERROR_NO_MORE_ITEMS;
        return FALSE;
    }
    const IniText devices = LoadIni("devices.ini");
    const IniText::Section* s = devices.Find(it->second.devices[index].instanceId);
    GUID cls;
    if (s != nullptr) {
        ParseGuid(DeviceClassText(*s), &cls);
    }
    device->ClassGuid = cls;
    device->DevInst = index;
    return TRUE;
}

// Builds the whole property first, then reports its type and size, and copies it last. Hardware
// ids and the driver name are the two properties known here.
BOOL Machine::SetupDiGetDeviceRegistryProperty(HDEVINFO set, const SP_DEVINFO_DATA& device, DWORD property,
                                               DWORD* type, std::vector<std::uint8_t>* buffer,
                                               DWORD bufferSize, DWORD* requiredSize) {
    SetEntry* entry = Entry(set, &device);
    if (entry == nullptr) {
        return FALSE;
    }
    const IniText devices = LoadIni("devices.ini");
    const IniText::Section* s = devices.Find(entry->instanceId);
    if (s == nullptr) {
        m_lastError = ERROR_NO_SUCH_DEVINST;
        return FALSE;
    }
    std::vector<std::uint8_t> data;
    DWORD dataType = REG_SZ;
    if (property == SPDRP_HARDWAREID) {
        dataType = REG_MULTI_SZ;
        for (const std::string& id : SplitList(s->Get("HardwareId"))) {
            data.insert(data.end(), id.begin(), id.end());
            data.push_back(0);
        }
        // A string list ends with a second zero: ids a and bc become a,0,b,c,0,0, six bytes. With
        // no ids the data must stay empty, so that the missing property is reported below.
        if (!data.empty()) {
            data.push_back(0);
        }
    } else if (property == SPDRP_DRIVER) {
        if (const std::string* driver = s->Get("Driver"); driver != nullptr && !driver->empty()) {
            data = TextBytes(*driver);
        }
    } else {
        m_lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    if (data.empty()) {
        m_lastError = ERROR_INVALID_DATA; // the device has no such property
        return FALSE;
    }
    // Size and type are filled in before the buffer is judged, so a first call with a null buffer
    // fails with ERROR_INSUFFICIENT_BUFFER but tells how much to provide.
    if (requiredSize != nullptr) {
        *requiredSize = static_cast<DWORD>(data.size());
    }
    if (type != nullptr) {
        *type = dataType;
    }
    if (buffer == nullptr || bufferSize < data.size()) {
        m_lastError = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    *buffer = std::move(data);
    return TRUE;
}

// Stores a copy with the device's entry for a later SetupDiCallClassInstaller on the same set;
// null params clear what was stored.
BOOL Machine::SetupDiSetClassInstallParams(HDEVINFO set, const SP_DEVINFO_DATA* device,
                                           const SP_PROPCHANGE_PARAMS* params) {
    SetEntry* entry = Entry(set, device);
    if (entry == nullptr) {
        return FALSE;
    }
    entry->classParams = params != nullptr ? std::optional<SP_PROPCHANGE_PARAMS>(*params) : std::nullopt;
    return TRUE;
}

// Changes devices.ini and, for a removal, the HKLM hive. A property change needs
// SetupDiSetClassInstallParams first; whether a restart is needed is read afterwards with
// SetupDiGetDeviceInstallParams.
BOOL Machine::SetupDiCallClassInstaller(DWORD function, HDEVINFO set, const SP_DEVINFO_DATA* device) {
    SetEntry* entry = Entry(set, device);
    if (entry == nullptr) {
        return FALSE;
    }
    // Held from the read of devices.ini to its save, since the file is written back whole.
    FileLock lock(m_root);
    // A store that could not be read must end the call here, or the save below would replace it.
    std::optional<IniText> loaded = LoadIniFile("devices.ini");
    if (!loaded) {
        m_lastError = ERROR_ACCESS_DENIED;
        return FALSE;
    }
    IniText& devices = *loaded;
    IniText::Section* s = devices.Find(entry->instanceId);
    if (s == nullptr) {
        m_lastError = ERROR_NO_SUCH_DEVINST;
        return FALSE;
    }
    if (function == DIF_PROPERTYCHANGE) {
        if (!entry->classParams || entry->classParams->InstallFunction != DIF_PROPERTYCHANGE) {
            m_lastError = ERROR_INVALID_PARAMETER;
            return FALSE;
        }
        // Any StateChange other than DICS_DISABLE counts as enabling and writes Disabled=0.
        const bool disable = entry->classParams->StateChange == DICS_DISABLE;
        if (disable && Flag(*s, "FailDisable")) {
            m_lastError = ERROR_NOT_DISABLEABLE;
            return FALSE;
        }
        s->Set("Disabled", disable ? "1" : "0");
        // The flag is added with OR and is not cleared here, so it outlasts later calls on the
        // same entry.
        if (disable && Flag(*s, "RebootOnDisable")) {
            entry->installFlags |= DI_NEEDREBOOT;
        }
        return SaveIni("devices.ini", devices) ? TRUE : FALSE;
    }
    if (function == DIF_REMOVE) {
        if (Flag(*s, "FailRemove")) {
            m_lastError = ERROR_ACCESS_DENIED;
            return FALSE;
        }
        if (Flag(*s, "RebootOnRemove")) {
            entry->installFlags |= DI_NEEDREBOOT;
        }
        // The device goes, and with it its driver key tree.
        const std::string driver = s->Get("Driver") != nullptr ? *s->Get("Driver") : std::string();
        const std::optional<std::vector<std::string>> path =
            SplitKeyPath(std::string(kClassRoot) + "\\" + driver);
        // A device without a Driver value has no key to delete and goes straight to its removal
        // from the store.
        if (!driver.empty() && path) {
            HiveChange hklm(*this, HKEY_LOCAL_MACHINE);
            if (hklm.Tree() == nullptr) {
                // The device stays with its driver key rather than going without it.
                m_lastError = ERROR_BADDB;
                return FALSE;
            }
            // Erasing needs the parent's subkey map, so the last component, 0001 in {guid}\0001,
            // is split off.
            std::vector<std::string> parentPath(path->begin(), path->end() - 1);
            RegKey* parent = Walk(*hklm.Tree(), parentPath);
            // When the key is already gone the hive is left unwritten and the removal goes on.
            // Otherwise the hive is saved before devices.ini, so a failed save leaves the device
            // listed.
            if (parent == nullptr || parent->subkeys.erase(path->back()) == 0) {
                hklm.Unchanged();
            } else if (const DWORD saved = hklm.Save(); saved != ERROR_SUCCESS) {
                m_lastError = saved;
                return FALSE;
            }
        }
        // The set still holds the entry; a later property query for it ends in
        // ERROR_NO_SUCH_DEVINST.
        devices.Remove(entry->instanceId);
        return SaveIni("devices.ini", devices) ? TRUE : FALSE;
    }
    m_lastError = ERROR_INVALID_PARAMETER;
    return FALSE;
}

BOOL Machine::SetupDiGetDeviceInstallParams(HDEVINFO set, const SP_DEVINFO_DATA* device,
                                            SP_DEVINSTALL_PARAMS* params) {
    SetEntry* entry = Entry(set, device);
    if (entry == nullptr) {
        return FALSE;
    }
    params->Flags = entry->installFlags;
    return TRUE;
}

// index counts just the entries that pass both filters, while Reserved records the position in the
// whole list. In a set of devices A and B, asking for B with index 0 gives Reserved 1, and index 1
// gives ERROR_NO_MORE_ITEMS.
BOOL Machine::SetupDiEnumDeviceInterfaces(HDEVINFO set, const SP_DEVINFO_DATA* device,
                                          const GUID& interfaceClass, DWORD index,
                                          SP_DEVICE_INTERFACE_DATA* data) {
    auto it = m_sets.find(set);
    if (it == m_sets.end()) {
        m_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    DWORD seen = 0;
    for (std::size_t i = 0; i < it->second.interfaces.size(); ++i) {
        const InterfaceEntry& e = it->second.interfaces[i];
        if (!(e.interfaceClass == interfaceClass)) {
            continue;
        }
        if (device != nullptr && (device->DevInst >= it->second.devices.size() ||
                                  it->second.devices[device->DevInst].instanceId != e.instanceId)) {
            continue;
        }
        if (seen++ == index) {
            data->InterfaceClassGuid = e.interfaceClass;
            data->Flags = 1; // SPINT_ACTIVE
            data->Reserved = static_cast<DWORD>(i);
            return TRUE;
        }
    }
    m_lastError = ERROR_NO_MORE_ITEMS;
    return FALSE;
}

BOOL Machine::SetupDiGetDeviceInterfaceDetail(HDEVINFO set, const SP_DEVICE_INTERFACE_DATA& data,
                                              std::string* devicePath, SP_DEVINFO_DATA* device) {
    auto it = m_sets.find(set);
    if (it == m_sets.end()) {
        m_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (data.Reserved >= it->second.interfaces.size()) {
        m_lastError = ERROR_NO_SUCH_DEVICE_INTERFACE;
        return FALSE;
    }
    const InterfaceEntry& e = it->second.interfaces[data.Reserved];
    if (devicePath != nullptr) {
        std::string name = e.instanceId;
        for (char& c : name) {
            if (c == '\\') {
                c = '#';
            }
        }
        *devicePath = "\\\\?\\" + ToLower(name) + "#" + ToLower(GuidText(e.interfaceClass));
    }
    if (device != nullptr) {
        for (DWORD i = 0; i < it->second.devices.size(); ++i) {
            if (it->second.devices[i].instanceId == e.instanceId) {
                SetupDiEnumDeviceInfo(set, i, device);
            }
        }
    }
    return TRUE;
}

// Drops the entries with their install parameters and restart flags, so those must be read before
// this call.
BOOL Machine::SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    if (m_sets.erase(set) == 0) {
        m_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    return TRUE;
}

// Failure is INVALID_HANDLE_VALUE, not 0 as a registry caller might expect. A null classGuid opens
// the root of all classes.
HKEY Machine::SetupDiOpenClassRegKeyEx(const GUID* classGuid, REGSAM sam, DWORD flags) {
    if (flags != DIOCR_INSTALLER) {
        m_lastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    std::string path = kClassRoot;
    if (classGuid != nullptr) {
        path += "\\" + GuidText(*classGuid);
    }
    HKEY key = 0;
    const LONG r = RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, sam, &key);
    if (r != static_cast<LONG>(ERROR_SUCCESS)) {
        // A missing key means an unknown class to SetupAPI callers; other registry errors are
        // passed on unchanged.
        m_lastError =
            r == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? ERROR_INVALID_CLASS : static_cast<DWORD>(r);
        return INVALID_HANDLE_VALUE;
    }
    return key;
}

// ---- INF files ---------------------------------------------------------------------------------------

HINF Machine::SetupOpenInfFile(std::string_view fileName, DWORD style, UINT* errorLine) {
    if ((style & INF_STYLE_WIN4) == 0) {
        m_lastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    std::filesystem::path host;
    if (!MapFor("SetupOpenInfFile", fileName, &host)) {
        return INVALID_HANDLE_VALUE;
    }
    std::error_code ec;
    // Tested apart from the read so that a missing file gives ERROR_FILE_NOT_FOUND, while one that
    // exists but is refused gives ERROR_ACCESS_DENIED and an event.
    if (!std::filesystem::exists(std::filesystem::status(host, ec))) {
        m_lastError = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    std::string text;
    std::string why;
    if (!ReadHostFile(host, kIniFileLimit, IfMissing::Refuse, text, &why)) {
        Event("SetupOpenInfFile refused: " + why);
        m_lastError = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    DWORD error = ERROR_SUCCESS;
    std::optional<InfFile> inf = InfFile::Parse(text, &error, errorLine);
    if (!inf) {
        m_lastError = error;
        return INVALID_HANDLE_VALUE;
    }
    // The parsed file lives in m_infs until SetupCloseInfFile, and the line functions work on that
    // copy without reading the disk again.
    const HINF handle = NewHandle();
    m_infs.emplace(handle, std::move(*inf));
    return handle;
}

// An INFCONTEXT holds the handle and two positions, no pointers, so one used after the close fails
// with ERROR_INVALID_HANDLE.
void Machine::SetupCloseInfFile(HINF inf) {
    m_infs.erase(inf);
}

// An empty key matches the section's first line. The last error tells a missing section from a
// missing line.
BOOL Machine::SetupFindFirstLine(HINF inf, std::string_view section, std::string_view key,
                                 INFCONTEXT* context) {
    auto it = m_infs.find(inf);
    if (it == m_infs.end()) {
        m_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    const auto& sections = it->second.Sections();
    for (DWORD si = 0; si < sections.size(); ++si) {
        if (!EqualsNoCase(sections[si].name, section)) {
            continue;
        }
        for (DWORD li = 0; li < sections[si].lines.size(); ++li) {
            if (key.empty() || EqualsNoCase(sections[si].lines[li].key, key)) {
                *context = INFCONTEXT{inf, si, li};
                return TRUE;
            }
        }
        // The search ends with the first section of that name; a later one of the same name is not
        // looked at.
        m_lastError = ERROR_LINE_NOT_FOUND;
        return FALSE;
    }
    m_lastError = ERROR_SECTION_NOT_FOUND;
    return FALSE;
}

// Steps to the following line of the section whatever its key, not to the next match. The new
// context is built before it is assigned, so in and out may be the same object.
BOOL Machine::SetupFindNextLine(const INFCONTEXT& in, INFCONTEXT* out) {
    auto it = m_infs.find(in.Inf);
    if (it == m_infs.end() || in.Section >= it->second.Sections().size()) {
        m_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (in.Line + 1 >= it->second.Sections()[in.Section].lines.size()) {
        m_lastError = ERROR_LINE_NOT_FOUND;
        return FALSE;
    }
    *out = INFCONTEXT{in.Inf, in.Section, in.Line + 1};
    return TRUE;
}

// Field 0 is the line's key and fields count from 1, so the highest valid index equals
// fields.size().
BOOL Machine::SetupGetStringField(const INFCONTEXT& context, DWORD index, std::string* buffer,
                                  DWORD bufferSize, DWORD* requiredSize) {
    auto it = m_infs.find(context.Inf);
    if (it == m_infs.end() || context.Section >= it->second.Sections().size() ||
        context.Line >= it->second.Sections()[context.Section].lines.size()) {
        m_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    const InfFile::Line& line = it->second.Sections()[context.Section].lines[context.Line];
    if (index > line.fields.size()) {
        m_lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    const std::string& value = index == 0 ? line.key : line.fields[index - 1];
    // The size counts a terminating zero: abc needs 4. Unlike the device property call, a null
    // buffer here is a successful size query.
    if (requiredSize != nullptr) {
        *requiredSize = static_cast<DWORD>(value.size() + 1);
    }
    if (buffer == nullptr) {
        return TRUE;
    }
    if (bufferSize < value.size() + 1) {
        m_lastError = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    *buffer = value;
    return TRUE;
}

// Takes a bare oem*.inf name, without folder or drive, and deletes that file and its .pnf from the
// Windows inf folder. Unless forced, it refuses while a present device uses the INF.
BOOL Machine::SetupUninstallOEMInf(std::string_view infFileName, DWORD flags) {
    if (infFileName.find_first_of("\\/:") != std::string_view::npos ||
        !MatchWildcard("oem*.inf", infFileName)) {
        m_lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    const std::string infPath = WindowsDirectory() + "\\inf\\" + std::string(infFileName);
    std::filesystem::path host;
    std::error_code ec;
    if (MapPath(infPath, &host) != ERROR_SUCCESS || !std::filesystem::is_regular_file(host, ec)) {
        m_lastError = ERROR_FILE_NOT_FOUND;
        return FALSE;
    }
    // Taken before the use test and held through the deletion, so the answer still holds when the
    // file goes.
    FileLock lock(m_root);
    if ((flags & SUOI_FORCEDELETE) == 0) {
        const std::optional<IniText> devices = LoadIniFile("devices.ini");
        const std::shared_ptr<const RegKey> hklm = Hive(HKEY_LOCAL_MACHINE);
        if (!devices || !hklm) {
            // Whether a device uses it cannot be told.
            m_lastError = ERROR_BADDB;
            return FALSE;
        }
        for (const IniText::Section& s : devices->Sections()) {
            // A device marked as not present does not keep the INF, even when its driver key names
            // it.
            if (Flag(s, "Present", true) && EqualsNoCase(DriverInfName(*hklm, s), infFileName)) {
                m_lastError = ERROR_INF_IN_USE_BY_DEVICES;
                Event("SetupUninstallOEMInf " + std::string(infFileName) + " refused: in use by " + s.name);
                return FALSE;
            }
        }
    }
    std::filesystem::remove(host, ec);
    // oem5.inf has its precompiled oem5.pnf beside it. The name is mapped afresh, and a missing
    // .pnf is no failure.
    std::filesystem::path pnf = host;
    pnf.replace_extension(".pnf");
    std::filesystem::path pnfHost;
    if (MapPath(WindowsDirectory() + "\\inf\\" + pnf.filename().string(), &pnfHost) == ERROR_SUCCESS) {
        std::filesystem::remove(pnfHost, ec);
    }
    Event("SetupUninstallOEMInf " + std::string(infFileName));
    return TRUE;
}

} // namespace winsim
