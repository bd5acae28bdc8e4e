#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Texts of the panel and the table pages.
namespace paneltext {

// A 32-bit number as the panel shows it: "0x%08X".
inline std::string Hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// The folder part of a chosen path, its separator kept.
inline std::string FolderOf(const std::string& path) {
    const std::size_t sep = path.find_last_of("\\/");
    return sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
}

} // namespace paneltext
