/*
 * Reads subkey names and string values from the registry. The path versions open the key under
 * HKEY_LOCAL_MACHINE and pass it to the handle versions; a failed open comes back as an empty list
 * or false, not as an error code.
 */
#include "uninstaller/RegistryHelpers.h"

using namespace winsim;

namespace {

constexpr DWORD kNameBuffer = 1024;

bool IsOk(LONG result) {
    return result == static_cast<LONG>(ERROR_SUCCESS);
}

} // namespace

StringList EnumSubkeyNames(IRegistry& registry, HKEY key) {
    StringList names;
    for (DWORD i = 0;; ++i) {
        std::string name;
        // Set anew on each pass, since the call replaces it with the length of the name it found.
        DWORD size = kNameBuffer;
        // Any failure ends the list, the end of the subkeys as well as a real error.
        if (!IsOk(registry.RegEnumKeyEx(key, i, &name, &size))) {
            break;
        }
        names.Add(name);
    }
    return names;
}

StringList SubkeyNamesOf(IRegistry& registry, std::string_view path) {
    HKEY key = 0;
    if (!IsOk(registry.RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, KEY_READ, &key))) {
        return {};
    }
    StringList names = EnumSubkeyNames(registry, key);
    registry.RegCloseKey(key);
    return names;
}

bool ReadStringValue(IRegistry& registry, HKEY key, std::string_view name, std::size_t size,
                     std::string* text) {
    DWORD type = REG_NONE;
    std::vector<std::uint8_t> data;
    DWORD cb = static_cast<DWORD>(size);
    const LONG r = registry.RegQueryValueEx(key, name, &type, &data, &cb);
    // Closed before the result is looked at, so no return path leaks it; the caller must not use
    // or close the key again.
    registry.RegCloseKey(key);
    if (!IsOk(r) || (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)) {
        return false;
    }
    // The stored text may or may not carry its NUL; either way it ends at the first one.
    std::string value(data.begin(), data.end());
    *text = value.substr(0, value.find('\0'));
    return true;
}

bool ReadStringAt(IRegistry& registry, std::string_view path, std::string_view name, std::size_t size,
                  std::string* text) {
    HKEY key = 0;
    if (!IsOk(registry.RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, KEY_READ, &key))) {
        return false;
    }
    return ReadStringValue(registry, key, name, size, text);
}

bool KeyExists(IRegistry& registry, std::string_view path) {
    HKEY key = 0;
    if (!IsOk(registry.RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, KEY_READ, &key))) {
        return false;
    }
    registry.RegCloseKey(key);
    return true;
}
