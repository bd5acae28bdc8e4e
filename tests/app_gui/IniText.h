#pragma once

#include <optional>
#include <string>

// The value of `key` as a settings file holds it (the first line "key=..."), or nothing when no line has
// the key.
inline std::optional<std::string> IniValue(const std::string& text, const std::string& key) {
    const std::size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t start = at + key.size() + 2;
    return text.substr(start, text.find_first_of("\r\n", start) - start);
}

// The same, a missing key reading as empty (as the settings store reads it).
inline std::string ValueOf(const std::string& text, const std::string& key) {
    return IniValue(text, key).value_or("");
}
