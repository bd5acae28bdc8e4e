#pragma once

#include "uninstaller/Context.h"

#include <string>
#include <string_view>

// Collection: everything of the package gathered into the context's lists before anything is removed.
// It only reads.

int CollectPackageItems(UninstallContext& ctx);
// 1 when the installer's key was found.
int ReadInstallerKey(UninstallContext& ctx);
void CollectServicesByImagePath(UninstallContext& ctx);

// Windows 98/Me: the device enumeration tree and the class driver keys.
void CollectEnumBranch(UninstallContext& ctx, std::string_view name);
void CollectEnumeratorKey(UninstallContext& ctx, std::string_view root, std::string_view name);
bool CollectDriverValues(UninstallContext& ctx, std::string_view path, StringList& list);
void CollectEnumByVidPid(UninstallContext& ctx);
void CollectBusByName(UninstallContext& ctx, std::string_view path);
void CollectInfFromClassKeys9x(UninstallContext& ctx);

// The installer's key under HKEY_LOCAL_MACHINE: Software\<vendor>\<package_guid>.
std::string InstallerKeyPath(const DriverPackageProfile& profile);

// sscanf's "%x" reading after a literal prefix: how many of the two numbers `text` holds in the form
// <prefix><hex><middle><hex> (at most `width` digits each when `width` > 0).
int ScanTwoHex(std::string_view text, std::string_view prefix, std::string_view middle, unsigned* first,
               unsigned* second, std::size_t width = 0);
