// Numbers of the wire and of stored layouts, least significant byte first, in each width the fields use.

#include "platform/text/LittleEndian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

namespace text = platform::text;

// The bytes around a field are left as they were.
constexpr uint8_t kAround = 0xEE;

uint32_t Get(std::size_t width, const uint8_t* at) {
    return width == 2 ? text::GetU16Le(at) : width == 3 ? text::GetU24Le(at) : text::GetU32Le(at);
}

void Set(std::size_t width, uint8_t* at, uint32_t v) {
    if (width == 2) {
        text::SetU16Le(at, static_cast<uint16_t>(v));
    } else if (width == 3) {
        text::SetU24Le(at, v);
    } else {
        text::SetU32Le(at, v);
    }
}

// `bytes` between two bytes that are not the field's.
std::vector<uint8_t> Framed(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out{kAround};
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.push_back(kAround);
    return out;
}

TEST(LittleEndian, EachWidthReadsAndWritesLowByteFirst) {
    const struct {
        uint32_t value;
        std::vector<uint8_t> bytes; // its size is the field's width
    } cases[] = {
        {0x0000, {0x00, 0x00}},
        {0x0409, {0x09, 0x04}},
        {0xFFFF, {0xFF, 0xFF}},
        {0x8001, {0x01, 0x80}}, // the high bit of the high byte stays unsigned
        {0x000000, {0x00, 0x00, 0x00}},
        {0x0003E8, {0xE8, 0x03, 0x00}},
        {0xFFFFFF, {0xFF, 0xFF, 0xFF}},
        {0x800102, {0x02, 0x01, 0x80}},
        {0x00000000, {0x00, 0x00, 0x00, 0x00}},
        {0x12345678, {0x78, 0x56, 0x34, 0x12}},
        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
        {0x80000001, {0x01, 0x00, 0x00, 0x80}},
    };
    for (const auto& c : cases) {
        const std::size_t width = c.bytes.size();
        SCOPED_TRACE(testing::Message() << "width " << width << ", value 0x" << std::hex << c.value);
        const std::vector<uint8_t> framed = Framed(c.bytes);
        EXPECT_EQ(Get(width, &framed[1]), c.value);
        EXPECT_EQ(text::GetLe(&framed[1], static_cast<int>(width)), c.value);

        std::vector<uint8_t> written(width + 2, kAround);
        Set(width, &written[1], c.value);
        EXPECT_EQ(written, framed);

        if (width != 3) {
            std::vector<uint8_t> out{kAround};
            if (width == 2) {
                text::PutU16Le(out, static_cast<uint16_t>(c.value));
            } else {
                text::PutU32Le(out, c.value);
            }
            out.push_back(kAround);
            EXPECT_EQ(out, framed);
        }
    }
}

TEST(LittleEndian, AWriteKeepsOnlyTheFieldsLowBytes) {
    const struct {
        std::size_t width;
        uint32_t value;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {2, 0x12345678, {0x78, 0x56}},
        {3, 0x12345678, {0x78, 0x56, 0x34}},
        {3, 0xFF000000, {0x00, 0x00, 0x00}}, // a poll time beyond 24 bits is the caller's to clamp
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << ", value 0x" << std::hex << c.value);
        std::vector<uint8_t> written(c.width + 2, kAround);
        Set(c.width, &written[1], c.value);
        EXPECT_EQ(written, Framed(c.bytes));
    }
}

} // namespace
