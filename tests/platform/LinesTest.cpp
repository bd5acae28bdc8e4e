// Lines of files written on Windows: every line end taken as one, and the text between them as it is.

#include "platform/text/Lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        lines.emplace_back(platform::text::NextLine(text, pos));
    }
    return lines;
}

TEST(Lines, CrLfLfAndACrAloneEachEndOneLine) {
    const struct {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb\n", {"a", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
        {"a\r\r\nb\r\r\n", {"a", "", "b", ""}}, // converted twice
        {"a\n\rb", {"a", "", "b"}},             // LF CR is two line ends
        {"a\n\nb\r\rc", {"a", "", "b", "", "c"}},
        {"a\r", {"a"}},
        {"\r\n", {""}},
        {"a=\tb \x01\r\n", {"a=\tb \x01"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Lines(c.text), c.lines) << testing::PrintToString(c.text);
    }
}

} // namespace
