#pragma once

#include <cstdint>
#include <span>
#include <string>

// Hexadecimal digits as the stored files (keys, signatures, Intel HEX) write them, in either case.
namespace platform::text {

// The value of a hexadecimal digit; -1 for any other character.
constexpr int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The byte two digits write, high digit first; -1 when either is not a digit.
constexpr int HexPairValue(char high, char low) {
    const int h = HexDigitValue(high);
    const int l = HexDigitValue(low);
    return h < 0 || l < 0 ? -1 : h * 16 + l;
}

// Bytes as two lower-case digits each, first byte first, as the MD5 lists, the key files and the
// device descriptors' text hold them.
inline std::string HexLower(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

} // namespace platform::text
