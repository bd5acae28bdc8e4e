#pragma once

#include "platform/winsim/WinTypes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The calls of Windows that the driver uninstaller makes, one method a call, with Windows' arguments
// (buffers as a vector or a string plus the capacity the caller gives), results and error codes.
// Buffer rules hold as on Windows: a capacity too small for the data gives ERROR_MORE_DATA (registry)
// or ERROR_INSUFFICIENT_BUFFER (other calls) and the size needed; a null buffer asks for the size.
// Calls that fail with FALSE or an invalid handle leave their code for GetLastError.
namespace winsim {

class IRegistry {
public:
    virtual ~IRegistry() = default;
    virtual LONG RegOpenKeyEx(HKEY key, std::string_view subKey, REGSAM sam, HKEY* result) = 0;
    // Non-volatile; `disposition` may be null.
    virtual LONG RegCreateKeyEx(HKEY key, std::string_view subKey, REGSAM sam, HKEY* result,
                                DWORD* disposition) = 0;
    virtual LONG RegCloseKey(HKEY key) = 0;
    // `cchName`: in, the capacity in characters with the terminating NUL; out, the name's length.
    virtual LONG RegEnumKeyEx(HKEY key, DWORD index, std::string* name, DWORD* cchName) = 0;
    virtual LONG RegEnumValue(HKEY key, DWORD index, std::string* name, DWORD* cchName, DWORD* type,
                              std::vector<std::uint8_t>* data, DWORD* cbData) = 0;
    // `cbData`: in, the capacity in bytes; out, the value's size.
    virtual LONG RegQueryValueEx(HKEY key, std::string_view name, DWORD* type,
                                 std::vector<std::uint8_t>* data, DWORD* cbData) = 0;
    virtual LONG RegSetValueEx(HKEY key, std::string_view name, DWORD type,
                               const std::vector<std::uint8_t>& data) = 0;
    virtual LONG RegDeleteValue(HKEY key, std::string_view name) = 0;
    virtual LONG RegDeleteKey(HKEY key, std::string_view subKey) = 0;
    // The descriptor is the key's DACL in SDDL text ("D:(A;;KA;;;BA)", "D:NO_ACCESS_CONTROL").
    virtual LONG RegGetKeySecurity(HKEY key, DWORD info, std::vector<std::uint8_t>* descriptor,
                                   DWORD* cbDescriptor) = 0;
    virtual LONG RegSetKeySecurity(HKEY key, DWORD info, const std::vector<std::uint8_t>& descriptor) = 0;
};

class ISetupApi {
public:
    virtual ~ISetupApi() = default;
    // `classGuid` may be null; INVALID_HANDLE_VALUE on failure.
    virtual HDEVINFO SetupDiGetClassDevs(const GUID* classGuid, std::string_view enumerator, DWORD flags) = 0;
    virtual BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device) = 0;
    virtual BOOL SetupDiGetDeviceRegistryProperty(HDEVINFO set, const SP_DEVINFO_DATA& device, DWORD property,
                                                  DWORD* type, std::vector<std::uint8_t>* buffer,
                                                  DWORD bufferSize, DWORD* requiredSize) = 0;
    virtual BOOL SetupDiSetClassInstallParams(HDEVINFO set, const SP_DEVINFO_DATA* device,
                                              const SP_PROPCHANGE_PARAMS* params) = 0;
    virtual BOOL SetupDiCallClassInstaller(DWORD function, HDEVINFO set, const SP_DEVINFO_DATA* device) = 0;
    virtual BOOL SetupDiGetDeviceInstallParams(HDEVINFO set, const SP_DEVINFO_DATA* device,
                                               SP_DEVINSTALL_PARAMS* params) = 0;
    virtual BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, const SP_DEVINFO_DATA* device,
                                             const GUID& interfaceClass, DWORD index,
                                             SP_DEVICE_INTERFACE_DATA* data) = 0;
    // `devicePath` and `device` may be null.
    virtual BOOL SetupDiGetDeviceInterfaceDetail(HDEVINFO set, const SP_DEVICE_INTERFACE_DATA& data,
                                                 std::string* devicePath, SP_DEVINFO_DATA* device) = 0;
    virtual BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) = 0;
    // The class's key under Control\Class; INVALID_HANDLE_VALUE on failure.
    virtual HKEY SetupDiOpenClassRegKeyEx(const GUID* classGuid, REGSAM sam, DWORD flags) = 0;

    virtual HINF SetupOpenInfFile(std::string_view fileName, DWORD style, UINT* errorLine) = 0;
    virtual void SetupCloseInfFile(HINF inf) = 0;
    // `key` may be empty for the section's first line.
    virtual BOOL SetupFindFirstLine(HINF inf, std::string_view section, std::string_view key,
                                    INFCONTEXT* context) = 0;
    virtual BOOL SetupFindNextLine(const INFCONTEXT& in, INFCONTEXT* out) = 0;
    // Field 0 is the line's key; `bufferSize` counts the terminating NUL.
    virtual BOOL SetupGetStringField(const INFCONTEXT& context, DWORD index, std::string* buffer,
                                     DWORD bufferSize, DWORD* requiredSize) = 0;
    virtual BOOL SetupUninstallOEMInf(std::string_view infFileName, DWORD flags) = 0;
};

class IFileSystem {
public:
    virtual ~IFileSystem() = default;
    virtual DWORD GetFileAttributes(std::string_view path) = 0;
    virtual BOOL SetFileAttributes(std::string_view path, DWORD attributes) = 0;
    virtual BOOL DeleteFile(std::string_view path) = 0;
    virtual BOOL RemoveDirectory(std::string_view path) = 0;
    virtual HANDLE FindFirstFile(std::string_view pattern, WIN32_FIND_DATA* data) = 0;
    virtual BOOL FindNextFile(HANDLE find, WIN32_FIND_DATA* data) = 0;
    virtual BOOL FindClose(HANDLE find) = 0;
    // `newName` null: the file is to go at the next start (with MOVEFILE_DELAY_UNTIL_REBOOT).
    virtual BOOL MoveFileEx(std::string_view existing, const std::string* newName, DWORD flags) = 0;
    // The length copied, the size needed when `bufferSize` is too small, 0 on failure.
    virtual DWORD GetShortPathName(std::string_view longPath, std::string* shortPath, DWORD bufferSize) = 0;
    // Profile files on the machine's disks. A section's content: its "key=value" lines as they stand.
    virtual DWORD GetPrivateProfileSection(std::string_view section, std::vector<std::string>* lines,
                                           std::string_view fileName) = 0;
    // Replaces the section's lines (several lines may have one key, as wininit.ini's "NUL" lines).
    virtual BOOL WritePrivateProfileSection(std::string_view section, const std::vector<std::string>& lines,
                                            std::string_view fileName) = 0;
};

class ISystem {
public:
    virtual ~ISystem() = default;
    virtual DWORD GetLastError() = 0;
    virtual void SetLastError(DWORD code) = 0;
    virtual BOOL GetVersionEx(OSVERSIONINFO* info) = 0;
    virtual UINT GetSystemDirectory(std::string* buffer, UINT size) = 0;
    virtual UINT GetWindowsDirectory(std::string* buffer, UINT size) = 0;
    // Of the running program; `size` counts the terminating NUL.
    virtual DWORD GetModuleFileName(std::string* buffer, DWORD size) = 0;
    // Modules by name: "SETUPAPI.DLL", "kernel32.dll" (from the system folder). 0 when not there.
    virtual HMODULE LoadLibrary(std::string_view fileName) = 0;
    // Whether the module exports the function.
    virtual bool GetProcAddress(HMODULE module, std::string_view name) = 0;
    virtual BOOL FreeLibrary(HMODULE module) = 0;
    virtual void GetNativeSystemInfo(SYSTEM_INFO* info) = 0;

    // Named mutex; GetLastError tells ERROR_ALREADY_EXISTS when another handle holds the name.
    virtual HANDLE CreateMutex(bool initialOwner, std::string_view name) = 0;
    virtual BOOL CloseHandle(HANDLE handle) = 0;
    // The SIDs of the process token's groups ("S-1-5-32-544", ...).
    virtual BOOL GetTokenGroups(std::vector<std::string>* sids) = 0;
    virtual BOOL OpenProcessToken(DWORD access, HANDLE* token) = 0;
    virtual BOOL LookupPrivilegeValue(std::string_view name, LUID* luid) = 0;
    virtual BOOL AdjustTokenPrivileges(HANDLE token, const LUID& luid, bool enable) = 0;
    // Recorded, never carried out: the machine restarts only when asked to (the winsim tool).
    virtual BOOL ExitWindowsEx(UINT flags, DWORD reason) = 0;
};

// The network configuration objects. Interfaces are released by destroying them.
class INetCfgComponent {
public:
    virtual ~INetCfgComponent() = default;
    virtual HRESULT GetClassGuid(GUID* guid) = 0;
    virtual std::u16string Id() const = 0;
};

class INetCfgClassSetup {
public:
    virtual ~INetCfgClassSetup() = default;
    // `references` may be null.
    virtual HRESULT DeInstall(INetCfgComponent& component, const OBO_TOKEN* obo,
                              std::u16string* references) = 0;
};

class INetCfgClass {
public:
    virtual ~INetCfgClass() = default;
    virtual HRESULT QueryClassSetup(std::unique_ptr<INetCfgClassSetup>* setup) = 0;
};

class INetCfgLock {
public:
    virtual ~INetCfgLock() = default;
    // S_FALSE when another client holds the lock; `holder` gets its name.
    virtual HRESULT AcquireWriteLock(DWORD timeoutMs, std::u16string_view client, std::u16string* holder) = 0;
    virtual HRESULT ReleaseWriteLock() = 0;
};

class INetCfg {
public:
    virtual ~INetCfg() = default;
    virtual HRESULT QueryLock(std::unique_ptr<INetCfgLock>* lock) = 0;
    virtual HRESULT Initialize() = 0;
    virtual HRESULT Uninitialize() = 0;
    virtual HRESULT Apply() = 0;
    // S_FALSE and no component when none has that id.
    virtual HRESULT FindComponent(std::u16string_view id, std::unique_ptr<INetCfgComponent>* component) = 0;
    virtual HRESULT QueryNetCfgClass(const GUID& classGuid, std::unique_ptr<INetCfgClass>* netClass) = 0;
};

class INetworkConfig {
public:
    virtual ~INetworkConfig() = default;
    virtual HRESULT CoInitialize() = 0;
    virtual void CoUninitialize() = 0;
    // CoCreateInstance of CLSID_CNetCfg, in-process, for INetCfg.
    virtual HRESULT CoCreateNetCfg(std::unique_ptr<INetCfg>* netCfg) = 0;
};

// One Windows machine: every facility, and the machine's own record of what happened on it.
class IMachine : public IRegistry,
                 public ISetupApi,
                 public IFileSystem,
                 public ISystem,
                 public INetworkConfig {
public:
    // A line of the machine's event record (boxes shown, prompts, restarts asked for, refusals).
    virtual void Event(std::string_view text) = 0;
};

} // namespace winsim
