// Hexadecimal text of bytes: two lower-case digits each, first byte first, and read back in either case.

#include "platform/text/Hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace text = platform::text;

TEST(Hex, BytesWriteAsTwoLowerCaseDigitsEach) {
    const struct {
        std::vector<uint8_t> bytes;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{0x00}, "00"},
        {{0x0a}, "0a"}, // a leading zero is kept
        {{0xAB}, "ab"},
        {{0xFF, 0x10, 0x09}, "ff1009"},
        {{0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04, 0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e},
         "d41d8cd98f00b204e9800998ecf8427e"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::HexLower(c.bytes), c.text);
    }
}

TEST(Hex, WrittenTextReadsBackToTheSameBytes) {
    std::vector<uint8_t> all(256);
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<uint8_t>(i);
    }
    const std::string written = text::HexLower(all);
    ASSERT_EQ(written.size(), 2 * all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(text::HexPairValue(written[2 * i], written[2 * i + 1]), all[i]) << i;
    }
}

} // namespace
