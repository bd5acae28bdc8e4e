#pragma once

#include "platform/winsim/WinApi.h"
#include "uninstaller/Context.h"

#include <cstddef>
#include <string>
#include <string_view>

// Registry reads of the collection, as the machine answers them. Every key is opened with KEY_READ
// under HKEY_LOCAL_MACHINE unless a root is given.

// Every subkey name of an open key (up to 1023 characters); the list comes out in the reverse of the
// enumeration order.
StringList EnumSubkeyNames(winsim::IRegistry& registry, winsim::HKEY key);
// The same for a key path; empty when the key does not open.
StringList SubkeyNamesOf(winsim::IRegistry& registry, std::string_view path);

// A string value (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) read with a buffer of `size` bytes: false for a
// missing value, another type, or a value larger than the buffer. The text ends at its first NUL.
// `key` is closed in every case.
bool ReadStringValue(winsim::IRegistry& registry, winsim::HKEY key, std::string_view name, std::size_t size,
                     std::string* text);
// Opens `path` and reads one value from it.
bool ReadStringAt(winsim::IRegistry& registry, std::string_view path, std::string_view name, std::size_t size,
                  std::string* text);

bool KeyExists(winsim::IRegistry& registry, std::string_view path);
