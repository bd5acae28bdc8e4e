#pragma once

#include <optional>
#include <string>
#include <string_view>

// Checks on paths and key names that come from the registry or INF files before anything is deleted by
// them: the installer's record and the driver keys are data another program wrote, and a wrong value
// must not take a system folder or a whole registry branch with it. Each check gives the reason a
// value is refused, or nothing when it may be used.

// A folder to remove (install_path, created_path): a full path "X:\..." without '.', '..' or empty
// components, not a drive root, not the Windows folder or anything in it, and not Program Files,
// Program Files (x86) or Users themselves.
std::optional<std::string> FolderRefusal(std::string_view path, std::string_view windowsDir);
// An INF path the installer recorded: a full path as above, ending in ".inf".
std::optional<std::string> InfPathRefusal(std::string_view path);
// An InfPath value of a driver key: a bare file name ending in ".inf".
bool IsBareInfName(std::string_view name);
// A driver key name: "<class>\<instance>", both parts non-empty and neither '.' nor '..'.
bool IsDriverKeyName(std::string_view name);

// `path` is `folder` or lies inside it (compared without case, at a '\').
bool IsAtOrBelow(std::string_view path, std::string_view folder);

// The INF's companion: the base name's extension replaced by ".pnf"; none when the base name has none.
std::optional<std::string> PnfCompanion(std::string_view infPath);
