/*
 * Supplies ASCII case handling, conversion between bytes and UTF-16, and escaping of line breaks.
 * Case mapping and equality are handed to platform::text, and the prefix, suffix and search
 * helpers build on EqualsNoCase, so they agree on what counts as equal. The functions keep no
 * state.
 */
#include "platform/winsim/WinText.h"

#include "platform/text/Case.h"

#include <algorithm>

namespace winsim {

char AsciiLower(char c) {
    return platform::text::AsciiLower(c);
}

std::string ToLower(std::string_view text) {
    return platform::text::ToLowerAscii(text);
}

std::string ToUpper(std::string_view text) {
    return platform::text::ToUpperAscii(text);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return platform::text::EqualsNoCase(a, b);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    // The size test must come first, because the subtraction would wrap around for a suffix longer
    // than the text.
    return text.size() >= suffix.size() && EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

std::size_t FindNoCase(std::string_view text, std::string_view needle, std::size_t from) {
    if (needle.size() > text.size()) {
        return std::string_view::npos;
    }
    // The bound keeps each compared piece at full needle length, so a needle cut off by the end of
    // the text is no match.
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
        if (EqualsNoCase(text.substr(i, needle.size()), needle)) {
            return i;
        }
    }
    return std::string_view::npos;
}

// Upper-casing decides where '_' (0x5F) falls: after 'A' to 'Z', whereas lower-casing would put it
// before the letters. The unsigned comparison sorts bytes from 0x80 up after ASCII.
bool LessNoCase::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(platform::text::AsciiUpper(x)) <
               static_cast<unsigned char>(platform::text::AsciiUpper(y));
    });
}

// Each byte becomes one unit, so the length is kept and a multi-byte character turns into several
// '?'.
std::u16string ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        out.push_back(u < 0x80 ? static_cast<char16_t>(u) : u'?');
    }
    return out;
}

// Works unit by unit, so a surrogate pair becomes two '?'.
std::string ToAnsi(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

std::string EscapeLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace winsim
