#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

// Lines of a text file written on Windows: CR LF, LF and a CR alone each end one line, as the Windows
// profile functions read them (a file converted twice, CR CR LF, holds an empty line after each line).
namespace platform::text {

inline bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}

// Whether the text holds a CR or an LF: a name or a line that would not stay one line of such a file.
inline bool HoldsLineEnd(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Where the line that starts at `begin` ends: its text runs to `end`, the next line starts at `next`.
struct LineSpan {
    std::size_t end;
    std::size_t next;
};

inline LineSpan LineSpanAt(std::string_view text, std::size_t begin) {
    const std::size_t end = std::min(text.find_first_of("\r\n", begin), text.size());
    if (end == text.size()) {
        return {end, end};
    }
    const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
    return {end, end + (crlf ? 2 : 1)};
}

// The line that starts at `pos`, without its line end; `pos` moves to the start of the next line.
inline std::string_view NextLine(std::string_view text, std::size_t& pos) {
    const LineSpan span = LineSpanAt(text, pos);
    const std::string_view line = text.substr(pos, span.end - pos);
    pos = span.next;
    return line;
}

} // namespace platform::text
