#pragma once

#include "platform/winsim/WinApi.h"
#include "uninstaller/Context.h"

#include <string>
#include <string_view>
#include <vector>

// Recognising the package's devices by hardware id, and finding its INF files.

// "vid_VVVV&pid_PPPP" of a pair "VVVV/PPPP" (the text before the '/', and from the sixth character
// on), "vid_" and the pair for a pair without '/'; lower case.
std::string HardwareIdPattern(std::string_view pair);
// True when the lower-case text holds the pattern of a pair or a name (lower case) as a substring.
bool MatchHardwareId(std::string_view text, const StringList& pairs, const StringList& names);

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, 38 characters exactly.
bool ParseGuidText(std::string_view text, winsim::GUID* guid);

// The first string of SPDRP_HARDWAREID, and SPDRP_DRIVER ("{class}\NNNN").
bool GetHardwareId(winsim::ISetupApi& setup, winsim::HDEVINFO set, const winsim::SP_DEVINFO_DATA& device,
                   std::string* id);
bool GetDriverKeyName(winsim::ISetupApi& setup, winsim::HDEVINFO set, const winsim::SP_DEVINFO_DATA& device,
                      std::string* name);

// NT family: the driver keys of every matching device the system knows, present or not, and the INF
// (with its .pnf) of each; the INF folder is scanned when no device matches.
void CollectDevicesNt(UninstallContext& ctx);
bool CollectInfFromDriverKeys(UninstallContext& ctx, const StringList& driverKeys,
                              std::string_view windowsDir, std::string_view packageGuid, StringList& files);
bool ScanInfFolder(UninstallContext& ctx, const StringList& pairs, const StringList& names,
                   std::string_view folder, int osCode, StringList& files, bool skipValidation);
// An INF declares itself removable: its [Strings] VantrellOptions holds "uninstallable" and no
// "notinstallonwin<word>" naming the running system.
bool IsInfUninstallable(winsim::IMachine& machine, std::string_view infPath, int osCode);
bool ReadManufacturerSections(winsim::IMachine& machine, std::string_view infPath, StringList& sections);

// A USB driver key (its MatchingDeviceId) of one of the pairs exists.
bool FindUsbDriverKeyByVidPid(winsim::IMachine& machine, const StringList& pairs, int osCode);

// The present devices exposing an interface of `classGuid` (or all present devices without one).
class DeviceList {
public:
    struct Entry {
        winsim::SP_DEVINFO_DATA device;
        winsim::SP_DEVICE_INTERFACE_DATA interfaceData;
        std::string devicePath;
    };
    explicit DeviceList(winsim::ISetupApi& setup) : m_setup(setup) {}
    ~DeviceList();
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    void Free();
    std::size_t Count() const { return m_entries.size(); }

private:
    friend bool EnumInterfaceDevices(DeviceList& list, const winsim::GUID* classGuid,
                                     winsim::ISystem& system);
    winsim::ISetupApi& m_setup;
    winsim::HDEVINFO m_set = winsim::INVALID_HANDLE_VALUE;
    bool m_interfaces = false;
    std::vector<Entry> m_entries;
};

// Empties and refills `list`; false (list freed, last error set) on a failure.
bool EnumInterfaceDevices(DeviceList& list, const winsim::GUID* classGuid, winsim::ISystem& system);
