#pragma once

#include "platform/winsim/WinText.h"
#include "platform/winsim/WinTypes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The registry of the simulated machine as REGEDIT4 text, one file per root:
//
//   REGEDIT4
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Vantrell]
//   !acl="D:(A;;KR;;;BA)"          the key's DACL in SDDL; a key without one is open to everyone
//   "InstallPath"="C:\\Program Files\\ORLAVI"
//   "Count"=dword:00000002
//   "Data"=hex:01,02,03
//   "Paths"=hex(7):41,00,00,00     any type as hex(<type>), bytes as stored
//   @="default value"
//
// Types and bytes are kept as stored: a REG_SZ whose bytes are not one line of text with its NUL is
// written as hex(1). Seeds may also remove what came before: "[-HKEY_...\Key]" removes a key tree and
// "name"=- a value.
namespace winsim {

struct RegValue {
    std::string name; // "" for the default value
    DWORD type = REG_NONE;
    std::vector<std::uint8_t> data;
};

struct RegKey {
    std::string name;
    std::optional<std::string> acl;
    std::vector<RegValue> values; // in stored order
    std::map<std::string, std::unique_ptr<RegKey>, LessNoCase> subkeys;

    RegKey* Subkey(std::string_view subName) const;
    RegKey& CreateSubkey(std::string_view subName);
    RegValue* Value(std::string_view valueName);
    const RegValue* Value(std::string_view valueName) const;
    void SetValue(RegValue value);
    bool RemoveValue(std::string_view valueName);
};

// The roots a text may name, by their long names ("HKEY_LOCAL_MACHINE", "HKEY_USERS").
struct RegRoots {
    std::map<std::string, RegKey, LessNoCase> roots;
    RegKey& Root(std::string_view name);
};

// Applies a REGEDIT4 text to `roots` (the "REGEDIT4" header is optional). False with "line N: ..." on
// the first line that does not parse; what came before it stays applied.
bool ApplyRegText(std::string_view text, RegRoots& roots, std::string* error);

// The text of one root, keys depth first in enumeration order.
std::string WriteRegText(std::string_view rootName, const RegKey& root);

// A registry path split at '\'; none when a component is empty (a leading, trailing or doubled '\').
std::optional<std::vector<std::string>> SplitKeyPath(std::string_view path);

// A REG_MULTI_SZ's strings and back. The value's size ends the list, not an empty string, since
// PendingFileRenameOperations holds empty ones.
std::vector<std::string> MultiStrings(const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> MultiStringBytes(const std::vector<std::string>& strings);

// The REGEDIT4 form of a value's data ("\"text\"", "dword:0000000a", "hex(7):41,00,00").
std::string ValueDataText(const RegValue& value);

} // namespace winsim
