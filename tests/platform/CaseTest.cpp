// Letter case of ASCII names: only the 26 letters change, every other byte (beyond ASCII too) stays.

#include "platform/text/Case.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace text = platform::text;

TEST(Case, OnlyAsciiLettersChange) {
    const struct {
        std::string text;
        std::string lower;
        std::string upper;
    } cases[] = {
        {"", "", ""},
        {"Mode", "mode", "MODE"},
        {"USB\\VID_1A2B&PID_00FF", "usb\\vid_1a2b&pid_00ff", "USB\\VID_1A2B&PID_00FF"},
        {"@[`{", "@[`{", "@[`{"}, // the bytes just around the letters
        {"\xC9t\xE9", "\xC9t\xE9", "\xC9T\xE9"},
        {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::ToLowerAscii(c.text), c.lower) << c.text;
        EXPECT_EQ(text::ToUpperAscii(c.text), c.upper) << c.text;
    }
}

TEST(Case, NamesCompareWithoutRegardToCase) {
    const struct {
        std::string a;
        std::string b;
        bool same;
    } cases[] = {
        {"", "", true},
        {"Location", "location", true},
        {"fault", "FAULT", true},
        {"Mode", "Modes", false},
        {"Mode", "", false},
        {"[", "{", false}, // 0x5B and 0x7B differ by the case bit but are not letters
        {"@", "`", false},
        {"\xC9", "\xE9", false}, // letters beyond ASCII keep their case
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::EqualsNoCase(c.a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(text::EqualsNoCase(c.b, c.a), c.same) << c.b << " / " << c.a;
    }
}

} // namespace
