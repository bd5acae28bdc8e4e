#pragma once

#include "platform/winsim/WinTypes.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Windows paths on the simulated machine: only full paths of a drive ("C:\..."). '/' counts as '\',
// empty and "." components are dropped, ".." takes away the component before it and never climbs
// above the drive root (as Windows resolves them, lexically). UNC names ("\\server\share"), device
// names ("\\?\", "\\.\"), drive-relative ("C:x") and relative names are not paths of this machine.
namespace winsim {

struct WinPath {
    char drive = 'C'; // upper case
    std::vector<std::string> parts;

    bool IsDriveRoot() const { return parts.empty(); }
    // "C:\A\B"; "C:\" for the drive root.
    std::string Text() const;
    WinPath Parent() const;
};

// ERROR_SUCCESS, or ERROR_INVALID_NAME for a name that is no full path or holds a character Windows
// does not allow in names (<>:"|?* and control characters; '*' and '?' only in the last component
// when `wildcardsInLast`).
DWORD ParseWinPath(std::string_view text, WinPath* path, bool wildcardsInLast = false);

// FindFirstFile's matching: case-insensitive, '*' any run of characters, '?' one, and a pattern ending
// in ".*" also matches names without an extension ("*.*" matches every name).
bool MatchWildcard(std::string_view pattern, std::string_view name);

// The 8.3 form of one name: the name itself when it fits (at most 8 characters, one dot and at most 3
// after it, no blank or character 8.3 names lack), else the first six of its allowed characters in
// upper case, "~", `index` and the first three characters of its extension.
bool FitsShortName(std::string_view name);
std::string ShortNameBasis(std::string_view name, int index);
// The 8.3 name of `name` (as it stands on the disk) in the host folder `folder`: names of one basis are
// numbered ~1, ~2... in the order of their long names.
std::string ShortNameIn(const std::filesystem::path& folder, const std::string& name);

} // namespace winsim
