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

// The text of an edit read as a decimal integer, as the C library's atoi reads it: leading white space,
// an optional sign, the digits up to the first other character; 0 without any. Bounded far beyond any
// count the window takes.
inline int DecimalValue(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 1000000000) {
            value = 1000000000;
        }
    }
    return static_cast<int>(negative ? -value : value);
}

} // namespace paneltext
