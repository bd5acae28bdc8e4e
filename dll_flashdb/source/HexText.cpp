/*
 * Converts between 32-bit numbers and hexadecimal text; ReadHex accepts what both formatters
 * write.
 */
#include "dll_flashdb/source/HexText.h"

#include "platform/text/Hex.h"

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string Format(uint32_t value, const char* digits, std::size_t minDigits) {
    std::string reversed;
    // Runs at least once, so that 0 still gives a digit.
    do {
        reversed.push_back(digits[value % 16]);
        value /= 16;
    } while (value != 0);
    // With two digits required, 10 is collected as "A", padded to "A0" and reversed into "0x0A".
    while (reversed.size() < minDigits) {
        reversed.push_back('0');
    }
    return "0x" + std::string(reversed.rbegin(), reversed.rend());
}

} // namespace

uint32_t ReadHex(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) {
        ++i;
    }
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        i += 2;
    }
    // 64 bits leave room for one digit beyond the limit, so the check after each step sees the
    // excess before anything wraps.
    uint64_t value = 0;
    for (; i < text.size() && platform::text::HexDigitValue(text[i]) >= 0; ++i) {
        value = value * 16 + static_cast<uint64_t>(platform::text::HexDigitValue(text[i]));
        if (value > 0xFFFFFFFFu) {
            return 0xFFFFFFFFu;
        }
    }
    return static_cast<uint32_t>(value);
}

std::string FormatHex(uint32_t value) {
    return Format(value, "0123456789abcdef", 1);
}

std::string FormatHex02(uint32_t value) {
    return Format(value, "0123456789ABCDEF", 2);
}
