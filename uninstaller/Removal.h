#pragma once

#include "platform/winsim/WinTypes.h"
#include "uninstaller/Context.h"

#include <string>
#include <string_view>
#include <vector>

// Removal of what collection gathered. No step reports to the operator; a failing item is passed over.

int UninstallPackage(UninstallContext& ctx);

bool DisablePackageDevices(UninstallContext& ctx);
bool RemoveMatchingDevices(UninstallContext& ctx);
bool DeleteUsbFlagsValues(UninstallContext& ctx, const StringList& pairs);

// The base key of a SystemUpdates record: the key itself, or a driver key name under the class tree.
enum class UpdatesForm { AsIs, ClassRelative };
void RestoreSystemUpdates(UninstallContext& ctx, std::string_view key, UpdatesForm form);
// Puts back one value the installer changed; `previous` null when the value did not exist before.
struct RecordedValue {
    winsim::DWORD type = winsim::REG_NONE;
    std::vector<std::uint8_t> data;
};
void RestoreChangedValue(UninstallContext& ctx, std::string_view name, const RecordedValue& written,
                         const RecordedValue* previous);

bool DeleteKeyTree(UninstallContext& ctx, std::string_view path);
bool DeleteRegistryValues(UninstallContext& ctx, const ValueList& values);
// Gives the Administrators group full access to the key, for as long as a protected value is deleted.
bool GrantKeyAccess(UninstallContext& ctx, std::string_view path);

void RemoveInstallFolder(UninstallContext& ctx);
bool DeleteFolderFiles(UninstallContext& ctx, std::string_view path);
// Attributes set to normal, then deleted.
bool DeleteFileNormal(UninstallContext& ctx, std::string_view path);
