#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text rules of Windows' ANSI calls: names compare without regard to ASCII case (lstrcmpiA), and the
// UTF-16 of the network configuration calls maps to the ANSI code page with '?' for what it lacks.
namespace winsim {

char AsciiLower(char c);
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool EndsWithNoCase(std::string_view text, std::string_view suffix);
// Position of `needle` in `text` compared without case, or npos.
std::size_t FindNoCase(std::string_view text, std::string_view needle, std::size_t from = 0);

// Orders names as the registry enumerates subkeys: by their upper-case form.
struct LessNoCase {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

// MultiByteToWideChar / WideCharToMultiByte over the ANSI code page of this machine (ASCII; anything
// else becomes '?').
std::u16string ToUtf16(std::string_view text);
std::string ToAnsi(std::u16string_view text);

// A text for one line of a record: CR and LF written as "\r" and "\n".
std::string EscapeLine(std::string_view text);

} // namespace winsim
