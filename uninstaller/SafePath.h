#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Checks on paths and key names that come from the registry or INF files before anything is deleted by
// them: the installer's record and the driver keys are data another program wrote, and a wrong value
// must not take a system folder or a whole registry branch with it. Each check gives the reason a
// value is refused, or nothing when it may be used.

// A folder to remove (install_path, created_path): a full path "X:\..." without '.', '..' or empty
// components, not a drive root, not the Windows folder or anything in it, and not Program Files,
// Program Files (x86), Users or Documents and Settings themselves.
std::optional<std::string> FolderRefusal(std::string_view path, std::string_view windowsDir);
// The checks of FolderRefusal on the 8.3 forms, in which "C:\PROGRA~1" names Program Files: `shortForm`
// gives the 8.3 form of a path that exists, none for one that does not (nothing there to remove).
std::optional<std::string>
ShortFormRefusal(std::string_view path, std::string_view windowsDir,
                 const std::function<std::optional<std::string>(const std::string&)>& shortForm);
// An INF path the installer recorded: a full path as above, ending in ".inf".
std::optional<std::string> InfPathRefusal(std::string_view path);
// An InfPath value of a driver key: a bare file name ending in ".inf".
bool IsBareInfName(std::string_view name);
// A driver key name: "<class>\<instance>", both parts non-empty and neither '.' nor '..'.
bool IsDriverKeyName(std::string_view name);

// A device pair the installer recorded: "VVVV/PPPP", or "VVVV" for every product of the vendor (four
// hexadecimal digits each). Anything else would give a hardware-ID pattern that other makers' devices
// hold ("" gives "vid_", which every USB device holds).
bool IsDevicePair(std::string_view pair);

// `path` is `folder` or lies inside it (compared without case, at a '\').
bool IsAtOrBelow(std::string_view path, std::string_view folder);

// The INF's companion: the base name's extension replaced by ".pnf"; none when the base name has none.
std::optional<std::string> PnfCompanion(std::string_view infPath);
