/*
 * Scans a number from the start of a text in one pass: blanks, sign, prefix, then digits, with a
 * single index that becomes the returned count.
 */
#include "app_target/source/NumberText.h"

#include <algorithm>

namespace app_target {

namespace {

int DigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    // Above the largest radix, 36, so the single test d >= radix stops at foreign characters and
    // at digits too large for the radix.
    return 99;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

std::size_t ScanUnsigned(std::string_view text, int radix, uint32_t& value) {
    value = 0;
    if (radix < 2 || radix > 36) {
        return 0;
    }
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The prefix is skipped only before a hex digit; "0xg" yields 0 from its "0" and returns 1.
    if (radix == 16 && i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        DigitValue(text[i + 2]) < 16) {
        i += 2;
    }
    const std::size_t firstDigit = i;
    uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const int d = DigitValue(text[i]);
        if (d >= radix) {
            break;
        }
        // Saturate and keep taking digits: the whole number is consumed, the value stays all ones.
        magnitude = std::min<uint64_t>(magnitude * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d),
                                       0x100000000ull);
    }
    // Compared with the start of the digits, so a lone "-" returns 0 although one character was
    // passed.
    if (i == firstDigit) {
        return 0;
    }
    if (magnitude > 0xFFFFFFFFull) {
        value = 0xFFFFFFFFu;
    } else {
        const uint32_t v = static_cast<uint32_t>(magnitude);
        // "-1" gives 0xFFFFFFFF and "-16" gives 0xFFFFFFF0.
        value = negative ? static_cast<uint32_t>(0u - v) : v;
    }
    return i;
}

} // namespace app_target
