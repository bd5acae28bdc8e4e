/*
 * Declares in portable C++ the Windows vocabulary of the simulated machine: fixed-width integer
 * types, handles, result codes, flag bits and parameter structs. Two kinds of result live side by
 * side: DWORD error codes, where zero means success, and HRESULT values, where the sign decides.
 * The structs are simplified, with std::string in place of character arrays, so they match Windows
 * in field names and meaning but not in memory layout.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The Windows types, constants and result codes the simulated machine answers with. Values are the
// ones Windows uses, so that code written against Windows compares them unchanged.
namespace winsim {

using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using WORD = std::uint16_t;
using LONG = std::int32_t;
using BOOL = int;
using HRESULT = std::int32_t;
using REGSAM = DWORD;

// The Windows headers define TRUE, FALSE and many names below as macros, which would break these
// declarations if they were included first.
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// Handles are small numbers the machine hands out; predefined registry roots keep Windows' values.
using HANDLE = std::uint32_t;
using HKEY = std::uint32_t;
using HDEVINFO = HANDLE;
using HINF = HANDLE;
using HMODULE = HANDLE;
// All bits are set, so an invalid handle is not zero and a plain truth test does not detect it.
inline constexpr HANDLE INVALID_HANDLE_VALUE = 0xFFFFFFFFu;
// The set top bit keeps the roots apart from the small numbers used for opened handles.
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr HKEY HKEY_USERS = 0x80000003u;

// Win32 error codes.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
// Means that a folder on the way is missing, while ERROR_FILE_NOT_FOUND means that the last
// component is.
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
// Marks the normal end of a file search, as ERROR_NO_MORE_ITEMS does for registry and device
// enumeration, so loops treat it as completion and not as a failure.
inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
// Registry calls report a buffer that is too small with this code, SetupAPI calls with
// ERROR_INSUFFICIENT_BUFFER.
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_BADDB = 1009; // a hive file the machine refuses
inline constexpr DWORD ERROR_KEY_DELETED = 1018;
// On Windows, AdjustTokenPrivileges returns success and leaves this as the last error, so its
// return value alone does not show that a privilege was granted.
inline constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450; // a change the hive file could not hold
// SetupAPI error codes.
inline constexpr DWORD ERROR_WRONG_INF_STYLE = 0xE0000100u;
// SetupAPI codes have the top three bits set, which keeps them clear of the ordinary Win32 codes
// above. They need an unsigned type to compare as written.
inline constexpr DWORD ERROR_SECTION_NOT_FOUND = 0xE0000101u;
inline constexpr DWORD ERROR_LINE_NOT_FOUND = 0xE0000102u;
inline constexpr DWORD ERROR_INVALID_CLASS = 0xE0000209u;
inline constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020Bu;
inline constexpr DWORD ERROR_NO_SUCH_DEVICE_INTERFACE = 0xE0000225u;
inline constexpr DWORD ERROR_NOT_DISABLEABLE = 0xE0000231u;
inline constexpr DWORD ERROR_INF_IN_USE_BY_DEVICES = 0xE000023Du;

// COM and network configuration results.
inline constexpr HRESULT S_OK = 0;
// Not negative, so SUCCEEDED accepts it. Code that must tell it from S_OK has to compare for
// equality.
inline constexpr HRESULT S_FALSE = 1;
// A success code too: the change was made, but takes a reboot to complete.
inline constexpr HRESULT NETCFG_S_REBOOT = 0x0004A020;
// The literal is above the range of a signed 32-bit integer. The cast yields the negative value
// that SUCCEEDED relies on, here -2147467259.
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
inline constexpr HRESULT NETCFG_E_ALREADY_INITIALIZED = static_cast<HRESULT>(0x8004A020u);
inline constexpr HRESULT NETCFG_E_NOT_INITIALIZED = static_cast<HRESULT>(0x8004A021u);
inline constexpr HRESULT NETCFG_E_NO_WRITE_LOCK = static_cast<HRESULT>(0x8004A024u);
// Meant for HRESULT values alone: a Win32 code such as ERROR_ACCESS_DENIED (5) is positive and
// would pass as success.
inline constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}

// Registry value types, access rights and options.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
// Holds text with %NAME% references that are still unexpanded.
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
// A run of null-terminated strings closed by an empty one, so an empty string cannot be an
// element.
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM DELETE = 0x00010000;
inline constexpr REGSAM READ_CONTROL = 0x00020000;
inline constexpr REGSAM WRITE_DAC = 0x00040000;
inline constexpr REGSAM WRITE_OWNER = 0x00080000;
// READ_CONTROL plus query, enumerate and notify: 0x20000 + 0x1 + 0x8 + 0x10.
inline constexpr REGSAM KEY_READ = 0x00020019;
// READ_CONTROL plus set value and create subkey. It shares the READ_CONTROL bit with KEY_READ, so
// a nonzero result of masking with KEY_WRITE does not prove write access.
inline constexpr REGSAM KEY_WRITE = 0x00020006;
// The four rights from DELETE to WRITE_OWNER (0xF0000) and the six key rights (0x3F).
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;
inline constexpr DWORD DACL_SECURITY_INFORMATION = 4;

// Files.
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
// Stands for a file with no other attribute and is not combined with the others.
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
// Every bit is set, so it must be ruled out before a single attribute is tested. Otherwise a
// missing file looks like a directory.
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
// Counts the terminating null, which leaves 259 characters for the path.
inline constexpr DWORD MAX_PATH = 260;

// System.
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
inline constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;
inline constexpr UINT EWX_REBOOT = 0x2;
inline constexpr UINT EWX_FORCE = 0x4;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x20;
inline constexpr DWORD TOKEN_QUERY = 0x8;

// SetupAPI.
inline constexpr DWORD DIGCF_DEFAULT = 0x1;
inline constexpr DWORD DIGCF_PRESENT = 0x2;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x4;
inline constexpr DWORD DIGCF_PROFILE = 0x8;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;
// The SPDRP and DIF values are numbers to compare whole, not bits to combine.
inline constexpr DWORD SPDRP_HARDWAREID = 0x1;
inline constexpr DWORD SPDRP_DRIVER = 0x9;
inline constexpr DWORD DIF_REMOVE = 0x5;
inline constexpr DWORD DIF_PROPERTYCHANGE = 0x12;
inline constexpr DWORD DICS_ENABLE = 0x1;
inline constexpr DWORD DICS_DISABLE = 0x2;
// Belongs in the Scope field, separate from StateChange, so sharing the value 1 with DICS_ENABLE
// causes no clash.
inline constexpr DWORD DICS_FLAG_GLOBAL = 0x1;
// This and DI_NEEDREBOOT are bits of SP_DEVINSTALL_PARAMS::Flags and are tested with a mask.
inline constexpr DWORD DI_NEEDRESTART = 0x80;
inline constexpr DWORD DI_NEEDREBOOT = 0x100;
inline constexpr DWORD DIOCR_INSTALLER = 0x1;
inline constexpr DWORD INF_STYLE_WIN4 = 0x2;

// Network configuration.
inline constexpr DWORD OBO_USER = 1;

// The first three fields are numbers and Data4 is a byte sequence, which is why the text form
// prints them at different widths.
struct GUID {
    DWORD Data1 = 0;
    WORD Data2 = 0;
    WORD Data3 = 0;
    std::array<std::uint8_t, 8> Data4{};
    bool operator==(const GUID&) const = default;
};
// 4 + 2 + 2 + 8 bytes, so there is no padding between the fields.
static_assert(sizeof(GUID) == 16);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, as the registry and SetupAPI write GUIDs.
std::string GuidText(const GUID& guid);

// The size field that Windows callers must fill in beforehand is left out, as are the cbSize
// fields of the SetupAPI structs below.
struct OSVERSIONINFO {
    DWORD dwMajorVersion = 0;
    DWORD dwMinorVersion = 0;
    DWORD dwBuildNumber = 0;
    DWORD dwPlatformId = 0;
    std::string szCSDVersion; // at most 127 characters
};

struct SYSTEM_INFO {
    WORD wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
};

// One 64-bit identifier in two halves, so both must match for two LUIDs to be equal.
struct LUID {
    DWORD LowPart = 0;
    LONG HighPart = 0;
};

struct SP_DEVINFO_DATA {
    GUID ClassGuid;
    DWORD DevInst = 0;
};

struct SP_DEVICE_INTERFACE_DATA {
    GUID InterfaceClassGuid;
    DWORD Flags = 0;
    DWORD Reserved = 0;
};

// Windows nests InstallFunction in a header struct, while here it is a direct field. It takes a
// DIF code, StateChange a DICS action and Scope a DICS_FLAG value.
struct SP_PROPCHANGE_PARAMS {
    DWORD InstallFunction = 0;
    DWORD StateChange = 0;
    DWORD Scope = 0;
    DWORD HwProfile = 0;
};

struct SP_DEVINSTALL_PARAMS {
    DWORD Flags = 0;
};

// The default handle is the invalid one, so a fresh context refers to no INF until a lookup fills
// it in.
struct INFCONTEXT {
    HINF Inf = INVALID_HANDLE_VALUE;
    DWORD Section = 0;
    DWORD Line = 0;
};

struct WIN32_FIND_DATA {
    DWORD dwFileAttributes = 0;
    std::string cFileName;
};

struct OBO_TOKEN {
    DWORD Type = OBO_USER;
};

} // namespace winsim

namespace winsim {

// The text form above read back: exactly 38 characters, '{' and '}' around, '-' at 9, 14, 19 and 24,
// hexadecimal digits (either case) everywhere else.
bool ParseGuid(std::string_view text, GUID* guid);

} // namespace winsim
