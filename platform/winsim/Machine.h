#pragma once

#include "platform/winsim/InfFile.h"
#include "platform/winsim/IniText.h"
#include "platform/winsim/RegistryText.h"
#include "platform/winsim/WinApi.h"
#include "platform/winsim/WinPath.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A Windows machine kept as files under one root folder:
//
//   machine.ini        [os] Platform, Major, Minor, Build, ServicePack, Architecture (0, 9, 6 or none),
//                      QueryFails, WindowsDir; [account] Administrator, Sid; [program] Path (the running
//                      program: it exists and is in use); [setupapi] UninstallOemInf; [operator] Answers;
//                      [power] Restart (what ExitWindowsEx was asked for)
//   registry/HKLM.reg  HKEY_LOCAL_MACHINE as REGEDIT4 text (RegistryText.h); registry/HKU.reg HKEY_USERS.
//                      A key without a DACL of its own has "D:(A;;KA;;;BA)(A;;KR;;;WD)" in HKLM (the
//                      administrators change, everyone reads) and none in HKU; administrators own every
//                      key, so they may always read and write its DACL
//   devices.ini        one section per device instance id: HardwareId (comma-separated), Driver
//                      ({class}\NNNN), Class, Present, Interfaces (interface class GUIDs), Disabled, and
//                      the faults FailDisable, FailRemove, RebootOnDisable, RebootOnRemove
//   fs/<drive>/        the disks: C:\Windows\inf is fs/C/Windows/inf (names found without regard to case)
//   netcfg.ini         [component <id>] Class, DeInstall, Apply (results); [lock] Holder, FreeAfterRetries;
//                      [com] Balance (CoInitialize calls not yet undone)
//   events.log         what the machine was asked to show or do, one line an event
//   .lock/             flock files: ".files" guards every rewrite, a named mutex is its name
//
// Every call reads the file it needs afresh (a hive is parsed again only when its file changed); a
// change rewrites the file whole (temporary file and rename) under the "files" lock, so several programs
// may act on one machine. Only regular files are read, up to kIniFileLimit (kHiveFileLimit for a
// hive); a file refused, or a hive with a line that does not read, is never written over:
// the calls that need it fail (the registry's with ERROR_BADDB) and an event names it. A change that
// would make a hive's file larger than that is refused (ERROR_NO_SYSTEM_RESOURCES) and writes nothing.
// The machine never runs a host command and never restarts the host.
namespace winsim {

struct HiveCache;

class Machine final : public IMachine {
public:
    explicit Machine(std::filesystem::path root);
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // A folder holding machine.ini.
    static bool Exists(const std::filesystem::path& root);
    // Whether every file of the machine can be read as it stands; false with the first refusal (the
    // file named, and for a hive the line that does not read) in `why`.
    bool Usable(std::string* why) const;
    const std::filesystem::path& Root() const { return m_root; }

    // The operator's answers of machine.ini ([operator] Answers), when given: the program then takes
    // them in place of showing windows. TakeAnswer removes the first one from the file; none when
    // none is left.
    bool HasOperatorAnswers() const;
    std::optional<std::string> TakeOperatorAnswer();

    // Where a Windows path of this machine lies on the host: ERROR_SUCCESS, ERROR_INVALID_NAME (no
    // path of this machine, or it leads out of fs/ through a link), ERROR_PATH_NOT_FOUND (no such drive).
    DWORD MapPath(std::string_view winPath, std::filesystem::path* host, WinPath* canonical = nullptr) const;
    DWORD MapPath(const WinPath& path, std::filesystem::path* host) const;
    // The running program ([program] Path) is in use while this is true (the default).
    void SetProgramRunning(bool running) { m_programRunning = running; }
    std::string WindowsDirectory() const;

    void Event(std::string_view text) override;

    // IRegistry
    LONG RegOpenKeyEx(HKEY key, std::string_view subKey, REGSAM sam, HKEY* result) override;
    LONG RegCreateKeyEx(HKEY key, std::string_view subKey, REGSAM sam, HKEY* result,
                        DWORD* disposition) override;
    LONG RegCloseKey(HKEY key) override;
    LONG RegEnumKeyEx(HKEY key, DWORD index, std::string* name, DWORD* cchName) override;
    LONG RegEnumValue(HKEY key, DWORD index, std::string* name, DWORD* cchName, DWORD* type,
                      std::vector<std::uint8_t>* data, DWORD* cbData) override;
    LONG RegQueryValueEx(HKEY key, std::string_view name, DWORD* type, std::vector<std::uint8_t>* data,
                         DWORD* cbData) override;
    LONG RegSetValueEx(HKEY key, std::string_view name, DWORD type,
                       const std::vector<std::uint8_t>& data) override;
    LONG RegDeleteValue(HKEY key, std::string_view name) override;
    LONG RegDeleteKey(HKEY key, std::string_view subKey) override;
    LONG RegGetKeySecurity(HKEY key, DWORD info, std::vector<std::uint8_t>* descriptor,
                           DWORD* cbDescriptor) override;
    LONG RegSetKeySecurity(HKEY key, DWORD info, const std::vector<std::uint8_t>& descriptor) override;

    // ISetupApi
    HDEVINFO SetupDiGetClassDevs(const GUID* classGuid, std::string_view enumerator, DWORD flags) override;
    BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device) override;
    BOOL SetupDiGetDeviceRegistryProperty(HDEVINFO set, const SP_DEVINFO_DATA& device, DWORD property,
                                          DWORD* type, std::vector<std::uint8_t>* buffer, DWORD bufferSize,
                                          DWORD* requiredSize) override;
    BOOL SetupDiSetClassInstallParams(HDEVINFO set, const SP_DEVINFO_DATA* device,
                                      const SP_PROPCHANGE_PARAMS* params) override;
    BOOL SetupDiCallClassInstaller(DWORD function, HDEVINFO set, const SP_DEVINFO_DATA* device) override;
    BOOL SetupDiGetDeviceInstallParams(HDEVINFO set, const SP_DEVINFO_DATA* device,
                                       SP_DEVINSTALL_PARAMS* params) override;
    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, const SP_DEVINFO_DATA* device, const GUID& interfaceClass,
                                     DWORD index, SP_DEVICE_INTERFACE_DATA* data) override;
    BOOL SetupDiGetDeviceInterfaceDetail(HDEVINFO set, const SP_DEVICE_INTERFACE_DATA& data,
                                         std::string* devicePath, SP_DEVINFO_DATA* device) override;
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override;
    HKEY SetupDiOpenClassRegKeyEx(const GUID* classGuid, REGSAM sam, DWORD flags) override;
    HINF SetupOpenInfFile(std::string_view fileName, DWORD style, UINT* errorLine) override;
    void SetupCloseInfFile(HINF inf) override;
    BOOL SetupFindFirstLine(HINF inf, std::string_view section, std::string_view key,
                            INFCONTEXT* context) override;
    BOOL SetupFindNextLine(const INFCONTEXT& in, INFCONTEXT* out) override;
    BOOL SetupGetStringField(const INFCONTEXT& context, DWORD index, std::string* buffer, DWORD bufferSize,
                             DWORD* requiredSize) override;
    BOOL SetupUninstallOEMInf(std::string_view infFileName, DWORD flags) override;

    // IFileSystem
    DWORD GetFileAttributes(std::string_view path) override;
    BOOL SetFileAttributes(std::string_view path, DWORD attributes) override;
    BOOL DeleteFile(std::string_view path) override;
    BOOL RemoveDirectory(std::string_view path) override;
    HANDLE FindFirstFile(std::string_view pattern, WIN32_FIND_DATA* data) override;
    BOOL FindNextFile(HANDLE find, WIN32_FIND_DATA* data) override;
    BOOL FindClose(HANDLE find) override;
    BOOL MoveFileEx(std::string_view existing, const std::string* newName, DWORD flags) override;
    DWORD GetShortPathName(std::string_view longPath, std::string* shortPath, DWORD bufferSize) override;
    DWORD GetPrivateProfileSection(std::string_view section, std::vector<std::string>* lines,
                                   std::string_view fileName) override;
    BOOL WritePrivateProfileSection(std::string_view section, const std::vector<std::string>& lines,
                                    std::string_view fileName) override;

    // ISystem
    DWORD GetLastError() override { return m_lastError; }
    void SetLastError(DWORD code) override { m_lastError = code; }
    BOOL GetVersionEx(OSVERSIONINFO* info) override;
    UINT GetSystemDirectory(std::string* buffer, UINT size) override;
    UINT GetWindowsDirectory(std::string* buffer, UINT size) override;
    DWORD GetModuleFileName(std::string* buffer, DWORD size) override;
    HMODULE LoadLibrary(std::string_view fileName) override;
    bool GetProcAddress(HMODULE module, std::string_view name) override;
    BOOL FreeLibrary(HMODULE module) override;
    void GetNativeSystemInfo(SYSTEM_INFO* info) override;
    HANDLE CreateMutex(bool initialOwner, std::string_view name) override;
    BOOL CloseHandle(HANDLE handle) override;
    BOOL GetTokenGroups(std::vector<std::string>* sids) override;
    BOOL OpenProcessToken(DWORD access, HANDLE* token) override;
    BOOL LookupPrivilegeValue(std::string_view name, LUID* luid) override;
    BOOL AdjustTokenPrivileges(HANDLE token, const LUID& luid, bool enable) override;
    BOOL ExitWindowsEx(UINT flags, DWORD reason) override;

    // INetworkConfig
    HRESULT CoInitialize() override;
    void CoUninitialize() override;
    HRESULT CoCreateNetCfg(std::unique_ptr<INetCfg>* netCfg) override;

    // For the network objects of this machine (MachineNetCfg.cpp); none when netcfg.ini is refused.
    std::optional<IniText> LoadNetCfg() const;
    bool SaveNetCfg(const IniText& ini);
    class FileLock;

    // The tree of a hive as its file holds it (empty when there is no file). The file is parsed again
    // only when it changed, so a call costs a look at the file. Null, with the refusal in `error`, when
    // the file is refused.
    std::shared_ptr<const RegKey> Hive(HKEY root, std::string* error = nullptr) const;
    // One change of a hive, made under the files lock: Tree() (null when the file is refused) is changed
    // in place, then Save() writes it: ERROR_SUCCESS, ERROR_NO_SYSTEM_RESOURCES for a file larger than
    // kHiveFileLimit (never written: it would not be read back), or ERROR_WRITE_FAULT. A change left
    // unsaved is forgotten (the file is read again), unless Unchanged() says nothing was changed.
    class HiveChange;

private:
    struct OpenKey {
        HKEY root = HKEY_LOCAL_MACHINE;
        std::vector<std::string> path;
        REGSAM access = 0;
    };
    struct SetEntry {
        std::string instanceId;
        std::optional<SP_PROPCHANGE_PARAMS> classParams;
        DWORD installFlags = 0;
    };
    struct InterfaceEntry {
        std::string instanceId;
        GUID interfaceClass;
    };
    struct DeviceSet {
        std::vector<SetEntry> devices;
        std::vector<InterfaceEntry> interfaces;
    };
    struct FindState {
        std::vector<WIN32_FIND_DATA> entries;
        std::size_t next = 0;
    };

    HANDLE NewHandle() { return m_nextHandle++; }
    // A file of the machine's own (empty when missing); none when refused. LoadIni reads a refused file
    // as empty, for calls that only look.
    std::optional<IniText> LoadIniFile(const std::string& name) const;
    IniText LoadIni(const std::string& name) const;
    bool SaveIni(const std::string& name, const IniText& ini);
    // A refusal recorded as an event, once until the file reads again (`why` empty).
    void NoteRefusal(const std::filesystem::path& file, const std::string& why) const;
    std::filesystem::path HiveFile(HKEY root) const;
    bool IsAdministrator() const;
    std::vector<std::string> TokenSids() const;
    bool IsNtFamily() const;

    // Registry internals: the tree of a hive, kept until its file changes; the key a handle and a
    // subkey name lead to.
    std::shared_ptr<RegKey> LoadHiveTree(HKEY root, std::string* error) const;
    LONG Locate(HKEY key, std::string_view subKey, OpenKey* out) const;
    DWORD Granted(HKEY root, const RegKey& key) const;
    static RegKey* Walk(RegKey& root, const std::vector<std::string>& path);
    static const RegKey* Walk(const RegKey& root, const std::vector<std::string>& path);
    LONG CheckHandle(HKEY key, REGSAM needed, OpenKey* out) const;
    // A call on the key a handle names: read from its file, or changed and written back.
    LONG ReadKey(HKEY key, REGSAM needed, const std::function<LONG(const RegKey&, HKEY root)>& read) const;
    LONG ChangeKey(HKEY key, REGSAM needed, const std::function<LONG(RegKey&, HKEY root)>& change);

    // Devices internals.
    SetEntry* Entry(HDEVINFO set, const SP_DEVINFO_DATA* device);
    std::string DriverInfName(const RegKey& hklm, const IniText::Section& device) const;

    // MapPath for a call: a refused name is recorded as an event and left as the last error.
    bool MapFor(std::string_view call, std::string_view winPath, std::filesystem::path* host,
                WinPath* canonical = nullptr, bool wildcards = false);
    DWORD FileAttributesOf(const std::filesystem::path& host) const;
    bool IsProgramFile(const std::filesystem::path& host) const;
    std::string ProfileFile(std::string_view fileName) const;

    std::filesystem::path m_root;
    DWORD m_lastError = 0;
    HANDLE m_nextHandle = 0x100;
    bool m_programRunning = true;
    std::map<HKEY, OpenKey> m_keys;
    std::map<HDEVINFO, DeviceSet> m_sets;
    std::map<HINF, InfFile> m_infs;
    std::map<HANDLE, FindState> m_finds;
    std::map<HANDLE, int> m_mutexes; // the flock file of each mutex handle
    std::map<HMODULE, std::string> m_modules;
    std::vector<HANDLE> m_tokens;
    int m_comInits = 0;
    mutable std::map<HKEY, std::shared_ptr<HiveCache>> m_hives;
    mutable std::map<std::string, std::string> m_refusals; // by file: the refusal last recorded
};

// flock on .lock/.files for one read-modify-write of the machine's files.
class Machine::FileLock {
public:
    explicit FileLock(const std::filesystem::path& root);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd = -1;
};

class Machine::HiveChange {
public:
    HiveChange(Machine& machine, HKEY root);
    ~HiveChange();
    HiveChange(const HiveChange&) = delete;
    HiveChange& operator=(const HiveChange&) = delete;

    RegKey* Tree() const { return m_tree.get(); }
    DWORD Save();
    void Unchanged() { m_changed = false; }

private:
    Machine& m_machine;
    HKEY m_root;
    std::shared_ptr<RegKey> m_tree;
    bool m_changed = true;
};

} // namespace winsim
