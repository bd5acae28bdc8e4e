/*
 * Checks the builder and parser of loader images and the Intel HEX encoder and decoder, without a
 * phone. The image tests build an image, change chosen bytes and parse it again: the link tag and,
 * when the parser is told its length, the signature area may change, while the other changes tried
 * make the image unrecognisable. The HEX tests encode and decode data around address boundaries
 * and feed the decoder malformed, overlapping and gapped records.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "phonesim/core/LoaderImage.h"

using namespace phonesim;

TEST(LoaderImage, BuildsImagesTheParserRecognises) {
    const Bytes image = BuildLoaderImage(ImageKind::LoaderOfMainLoader, 260, kSupportRam, "v1.2", 1000);
    ASSERT_EQ(image.size(), kImageBodyOffset + 1000);
    const auto info = ParseLoaderImage(image);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->kind, ImageKind::LoaderOfMainLoader);
    EXPECT_EQ(info->resourceId, 260u);
    EXPECT_EQ(info->supports, kSupportRam);
    EXPECT_EQ(info->version, "v1.2");
    // A freshly built image carries a placeholder until a real link tag is written over it, which
    // is possible because recognition does not depend on the tag.
    EXPECT_EQ(info->linkTag, kLinkTagPlaceholder);
    EXPECT_EQ(ReadU32Le(image, kSignatureOffsetField), 0u) << "no signature area";
}

TEST(LoaderImage, TheLinkTagIsFreeAnyOtherChangeIsNot) {
    const Bytes image = BuildLoaderImage(ImageKind::MainLoader, 161, kSupportNand, "x", 600);
    struct Case {
        const char* name;
        size_t at;
        bool recognised;
    } cases[] = {
        {"link tag", kLinkTagOffset + 2, true},
        {"magic", 0, false},
        {"size", 12, false},
        {"version", 30, false},
        {"body", 400, false},
        {"last byte", image.size() - 1, false},
    };
    for (const Case& c : cases) {
        Bytes changed = image;
        // Flipping one bit guarantees that the byte differs from before, whatever value the
        // builder put there.
        changed[c.at] ^= 0x40;
        EXPECT_EQ(ParseLoaderImage(changed).has_value(), c.recognised) << c.name;
    }
    EXPECT_FALSE(ParseLoaderImage(ByteView(image).first(image.size() - 1))) << "cut short";
    Bytes longer = image;
    longer.push_back(0); // trailing bytes after an image are RAM, not part of it
    EXPECT_TRUE(ParseLoaderImage(longer));
}

TEST(LoaderImage, TheSignatureAreaIsFreeAnyOtherChangeIsNot) {
    constexpr uint32_t kLength = 20;
    struct Case {
        const char* name;
        // The image is 1100 bytes long and the area 20. The areas cover 1000 to 1019, 1080 to
        // 1099, and 1090 to 1109 with 10 bytes outside; the last one starts far beyond the end.
        uint32_t offset;
    } cases[] = {{"area inside the image", 1000},
                 {"area at the image's end", 1100 - kLength},
                 {"area running past the end", 1090},
                 {"area beyond the image", 4000}};
    for (const Case& c : cases) {
        Bytes image = BuildLoaderImage(ImageKind::Application, 900, 0, "app", 1100 - kImageBodyOffset,
                                       {c.offset, kLength});
        ASSERT_EQ(ReadU32Le(image, kSignatureOffsetField), c.offset) << c.name;
        const auto built = ParseLoaderImage(image, kLength);
        ASSERT_TRUE(built) << c.name;
        EXPECT_EQ(built->signatureOffset, c.offset) << c.name;
        // The bound keeps the writes inside the image: the area at 1090 gets 10 bytes, and the one
        // at 4000 gets none.
        for (uint32_t i = c.offset; i < std::min<size_t>(c.offset + kLength, image.size()); ++i) {
            image[i] = static_cast<uint8_t>(i); // the host writes the chip's signature there
        }
        EXPECT_TRUE(ParseLoaderImage(image, kLength)) << c.name << ": whatever the area holds";
        // Without a length the area is checked like the rest, so the bytes written above break
        // recognition. Only the area at 4000 leaves the image untouched and still recognised.
        EXPECT_EQ(ParseLoaderImage(image).has_value(), c.offset >= image.size())
            << c.name << ": a chip without a signature length looks at every byte";
        // The byte before the area exists only if the area starts no later than the image's end;
        // offset 4000 would index outside the buffer.
        if (c.offset <= image.size()) {
            Bytes changed = image;
            changed[c.offset - 1] ^= 0x01;
            EXPECT_FALSE(ParseLoaderImage(changed, kLength)) << c.name << ": the byte before the area";
        }
    }
    const Bytes overHeader = BuildLoaderImage(ImageKind::Application, 900, 0, "app", 500, {16, kLength});
    EXPECT_FALSE(ParseLoaderImage(overHeader, kLength)) << "an area over the fixed part";
}

TEST(LoaderImage, IntelHexRoundTrip) {
    const struct {
        size_t size;
        uint32_t address;
        const char* first; // record
    } cases[] = {
        {70000, 0x0000FFF0, ":020000040000FA\r\n"}, // across 64 KiB boundaries
        {33, 0x0001FFF8, ":020000040001F9\r\n"},    // a record across one
        {1, 0xFFFFFFFF, ":02000004FFFFFC\r\n"},     // the last byte of the address space
    };
    for (const auto& c : cases) {
        Bytes data(c.size);
        for (size_t i = 0; i < data.size(); ++i) {
            // Since 7 is odd, the values repeat only after 256 bytes, so a record misplaced by
            // less than that shows up.
            data[i] = static_cast<uint8_t>(i * 7);
        }
        const std::string hex = EncodeIntelHex(data, c.address);
        EXPECT_EQ(hex.substr(0, 17), c.first) << c.size;
        EXPECT_EQ(hex.substr(hex.size() - 13), ":00000001FF\r\n") << c.size;
        uint32_t at = 0;
        const auto back = DecodeIntelHex(hex, &at);
        ASSERT_TRUE(back) << c.size;
        EXPECT_EQ(at, c.address);
        EXPECT_EQ(*back, data);
    }
    // Empty data gives the end record alone, without an address record, so the address is lost.
    EXPECT_EQ(EncodeIntelHex({}, 0x1000), ":00000001FF\r\n");
}

TEST(LoaderImage, MalformedIntelHexIsRefused) {
    // The first five texts each spoil one thing in the small file that is accepted below. The last
    // has well-formed records, but its two bytes lie at 0x01000000 and 0x02000000, too far apart
    // for one image.
    const char* cases[] = {
        ":0100000041BE\r\n",                // no end record
        ":0100000041BF\r\n:00000001FF\r\n", // checksum
        ":01000000\r\n:00000001FF\r\n",     // short record
        "0100000041BE\r\n:00000001FF\r\n",  // no colon
        ":0100000G41BE\r\n:00000001FF\r\n", // not hexadecimal
        ":020000040100F9\r\n:0100000041BE\r\n:020000040200F8\r\n:0100000041BE\r\n:00000001FF\r\n", // 16 MB
                                                                                                   // apart
    };
    for (const char* text : cases) {
        EXPECT_FALSE(DecodeIntelHex(text)) << text;
    }
    EXPECT_TRUE(DecodeIntelHex(":0100000041BE\n:00000001FF\n")) << "LF line ends";
    // A record that runs past the end of the address space.
    EXPECT_FALSE(DecodeIntelHex(":02000004FFFFFC\r\n:02FFFF0041427D\r\n:00000001FF\r\n"));
}

TEST(LoaderImage, IntelHexGapsReadErasedAndLaterRecordsWin) {
    // 0x10: "ABCD"; 0x16: "EF"; then 0x11 again: "xy" over "BC"; all before the lowest address is cut.
    const std::string text = ":0400100041424344E2\r\n"
                             ":0200160045465D\r\n"
                             ":020011007879FC\r\n"
                             ":00000001FF\r\n";
    uint32_t at = 0;
    // The image starts at the lowest address that a record names, and that address is handed back
    // through the pointer.
    const auto image = DecodeIntelHex(text, &at);
    ASSERT_TRUE(image);
    EXPECT_EQ(at, 0x10u);
    // The eight bytes cover 0x10 to 0x17. No record names 0x14 and 0x15, so they read 0xFF like
    // erased flash, and the later "xy" replaces "BC" at 0x11 and 0x12.
    EXPECT_EQ(*image, (Bytes{'A', 'x', 'y', 'D', 0xFF, 0xFF, 'E', 'F'}));
}
