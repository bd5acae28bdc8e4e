/*
 * Compares the CRC-32 register and the MD5 digest with independent references. A plain bit-by-bit
 * loop, itself checked against a known value, supplies the expected register for generated data.
 * The CrcWays tests send the same pieces through three implementations, handing the register from
 * piece to piece. The expected register values are raw, without the final complement, which is
 * what lets a result be passed on as the start of the next piece. MD5 is checked against fixed
 * digests with the input cut at different places.
 */
#include "app_target/source/Crc.h"
#include "app_target/source/CrcWide.h"
#include "app_target/source/Md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The pointer is valid only while the string lives and is unchanged. A temporary may be passed
// only when the bytes are used up within the same full expression.
const uint8_t* Bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// Two digits per byte with a leading zero, so 0x0c becomes "0c" and a digest always gives 32
// characters. The third element of the buffer takes the terminator.
std::string Hex(const std::array<uint8_t, 16>& digest) {
    std::string out;
    char two[3];
    for (uint8_t b : digest) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// The register bit by bit, as the polynomial defines it.
uint32_t BitwiseCrc(uint32_t reg, const uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        reg ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // The lowest bit leaves first, and when it was 1 the reflected polynomial is folded
            // in. A register of 1 thus becomes 0xEDB88320 after one step, while a register of 2
            // just becomes 1.
            reg = (reg >> 1) ^ ((reg & 1u) != 0 ? 0xEDB88320u : 0u);
        }
    }
    return reg;
}

// The seed is fixed, so a failure repeats with the same bytes, and a shorter buffer is a prefix of
// a longer one.
std::vector<uint8_t> Noise(std::size_t size) {
    std::vector<uint8_t> data(size);
    uint32_t x = 12345;
    for (uint8_t& b : data) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat after short
        // periods. The first state is 0xD3DC167E, so the first byte is 0xDC.
        b = static_cast<uint8_t>(x >> 16);
    }
    return data;
}

using Piece = std::span<const uint8_t>;

// The ways of computing the register: the wide path, libdeflate's, and Crc choosing between them.
enum class Way { Wide, Libdeflate, Crc };

// Runs each TEST_P once per way of computing the register, so all three have to agree with the
// same reference.
class CrcWays : public testing::TestWithParam<Way> {
protected:
    void SetUp() override {
        // Feed calls the wide routine directly, without the choice Crc makes, so the processor has
        // to be checked here. A skip in SetUp also keeps the test body from running.
        if (GetParam() == Way::Wide && !crcwide::Available()) {
            GTEST_SKIP() << "no 512-bit carry-less multiply on this processor: its wide path is not used";
        }
    }

    // The register from the preset over the pieces fed one after another.
    uint32_t Feed(const std::vector<Piece>& pieces) const {
        // Used by one way only, but created outside the loop because Crc carries the register
        // inside the object. The other two ways get it passed in and returned through reg.
        Crc crc;
        uint32_t reg = Crc::kInitial;
        for (Piece p : pieces) {
            switch (GetParam()) {
            case Way::Wide:
                reg = crcwide::Wide(reg, p.data(), p.size());
                break;
            case Way::Libdeflate:
                reg = crcwide::Fallback(reg, p.data(), p.size());
                break;
            case Way::Crc:
                reg = crc.Update(p);
                break;
            }
        }
        return reg;
    }
};

} // namespace

// The reference is pinned to a known value first, since the tests below are only as good as this
// loop.
TEST(Crc, BitwiseReferenceGivesTheCheckValue) {
    const std::string check = "123456789";
    EXPECT_EQ(BitwiseCrc(Crc::kInitial, Bytes(check), check.size()), 0x340BC6D9u);
}

TEST_P(CrcWays, CheckValue) {
    const std::string check = "123456789";
    EXPECT_EQ(Feed({{Bytes(check), check.size()}}), 0x340BC6D9u);
}

// Each check after a lead that leaves the register preset, zero or anything else.
const std::string kLeads[] = {std::string(), std::string(4, '\xFF') /* takes the preset to 0 */, "lead"};

// Lengths around the 16-byte blocks, the 64-byte registers and the 256-byte rounds, from misaligned
// starts.
TEST_P(CrcWays, LengthsAroundTheFoldingWidths) {
    const std::size_t lengths[] = {0,   1,   15,  16,  17,  63,   64,   65,   255,  256,  257,     319,
                                   320, 511, 512, 513, 767, 1023, 1024, 2048, 2049, 4096, 4096 + 7};
    // The 64 spare bytes leave room for the misaligned starts: the longest case reads 4103 bytes
    // from offset 33 and ends at 4136 of 4167.
    const std::vector<uint8_t> data = Noise(4096 + 7 + 64);
    for (const std::string& lead : kLeads) {
        // The reference takes the lead once here and continues from this register below, whereas
        // Feed runs through the lead again in each case.
        const uint32_t reg = BitwiseCrc(Crc::kInitial, Bytes(lead), lead.size());
        for (std::size_t length : lengths) {
            for (std::size_t start : {0u, 1u, 7u, 33u}) {
                EXPECT_EQ(Feed({{Bytes(lead), lead.size()}, {data.data() + start, length}}),
                          BitwiseCrc(reg, data.data() + start, length))
                    << length << " bytes from " << start << ", register " << std::hex << reg;
            }
        }
    }
}

// A long buffer: many rounds of folding before the tail.
TEST_P(CrcWays, LongBufferFromAnOddStart) {
    // Three bytes over 1 MiB leave a tail that fills no block. The buffer is one byte longer
    // still, because the data is read from index 1.
    const std::size_t length = (1u << 20) + 3;
    const std::vector<uint8_t> data = Noise(length + 1);
    for (const std::string& lead : kLeads) {
        const uint32_t reg = BitwiseCrc(Crc::kInitial, Bytes(lead), lead.size());
        EXPECT_EQ(Feed({{Bytes(lead), lead.size()}, {data.data() + 1, length}}),
                  BitwiseCrc(reg, data.data() + 1, length))
            << "register " << std::hex << reg;
    }
}

// A register continued over pieces gives the value of one call over all of them.
TEST_P(CrcWays, RegisterCarriedAcrossOddSplits) {
    const std::vector<std::vector<std::size_t>> splits = {
        {1, 255, 256, 257, 3, 4096 + 7, 63, 64, 65},
        {300, 1, 1, 511, 2048, 17, 1024 + 5},
        {4096 + 7, 0, 256, 0, 9},
    };
    for (const auto& lengths : splits) {
        std::size_t total = 0;
        for (std::size_t n : lengths) {
            total += n;
        }
        const std::vector<uint8_t> data = Noise(total + 1);
        std::vector<Piece> pieces;
        std::size_t at = 1; // an odd start
        for (std::size_t n : lengths) {
            // The pieces are views into data, which therefore must not be resized before Feed has
            // run. In the third split they start at 1, 4104, 4104, 4360 and 4360, the repeats
            // coming from the empty pieces.
            pieces.emplace_back(data.data() + at, n);
            at += n;
        }
        EXPECT_EQ(Feed(pieces), BitwiseCrc(Crc::kInitial, data.data() + 1, total))
            << lengths.size() << " pieces, " << total << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, CrcWays, testing::Values(Way::Wide, Way::Libdeflate, Way::Crc),
                         [](const testing::TestParamInfo<Way>& way) {
                             // Gives each instance a readable suffix in the test name. Suffixes
                             // must be unique and made of letters, digits or underscores.
                             return way.param == Way::Wide         ? "Wide"
                                    : way.param == Way::Libdeflate ? "Libdeflate"
                                                                   : "Crc";
                         });

TEST(Crc, RegisterWithoutFinalComplement) {
    const std::string check = "123456789";
    Crc crc;
    // The arguments are data, offset, length and reset byte. A reset with no bytes shows the bare
    // preset.
    EXPECT_EQ(crc.Update(Bytes(check), 0, 0, 1), 0xFFFFFFFFu);
    EXPECT_EQ(crc.Update(Bytes(check), 0, 9, 1), 0x340BC6D9u);
    EXPECT_EQ(~crc.Register(), 0xCBF43926u); // the common CRC-32

    // Chained: reset only with the first piece; any reset byte but 1 continues.
    Crc chained;
    chained.Update(Bytes(check), 0, 4, 1);
    EXPECT_EQ(chained.Update(Bytes(check), 4, 5, 0), 0x340BC6D9u);
    // The reset byte 1 drops the register of the finished chain, so the same object can start
    // over.
    chained.Update(Bytes(check), 0, 4, 1);
    EXPECT_EQ(chained.Update(Bytes(check), 4, 5, 2), 0x340BC6D9u);

    // The offset counts from the data address.
    const std::string buffer = "xx345yy";
    Crc a;
    Crc b;
    // The three bytes at offset 2 of the buffer are "345", so both objects end with the same
    // register, which the next check relies on. The temporary string lives until this statement
    // ends.
    EXPECT_EQ(a.Update(Bytes(buffer), 2, 3, 1), b.Update(Bytes(std::string("345")), 0, 3, 1));
    // Nothing to feed: the register stays, a reset still takes effect.
    EXPECT_EQ(a.Update(Bytes(buffer), 0, -5, 0), b.Register());
    // A negative offset feeds nothing even though the length is 3, and the reset leaves the
    // preset.
    EXPECT_EQ(a.Update(Bytes(buffer), -1, 3, 1), 0xFFFFFFFFu);
    EXPECT_EQ(Crc::Of({Bytes(check), check.size()}), 0x340BC6D9u);

    // An empty piece between two, also one without a buffer, leaves the register as it was.
    Crc pieces;
    pieces.Update({Bytes(check), 4}, true);
    pieces.Update(std::span<const uint8_t>(), false);
    pieces.Update({Bytes(check), 0}, false);
    // Continues at byte 4 as if the two empty pieces had not been there; had either reset or
    // altered the register, the check value would not come out.
    EXPECT_EQ(pieces.Update({Bytes(check) + 4, 5}, false), 0x340BC6D9u);
}

TEST(Md5, Rfc1321VectorsFedInPieces) {
    struct Vector {
        std::string input;
        const char* digest;
    } vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Vector& v : vectors) {
        // The sizes cut below, at and above the 64-byte block and around the padding limit, while
        // 1000 passes each input whole. The 62-character input in pieces of 55 arrives as 55 and
        // then 7 bytes.
        for (std::size_t piece : {1u, 55u, 56u, 63u, 64u, 65u, 1000u}) {
            Md5Context ctx;
            MD5Init(ctx);
            for (std::size_t at = 0; at < v.input.size(); at += piece) {
                MD5Update(ctx, v.input.data() + at, std::min(piece, v.input.size() - at));
            }
            // An update of length zero must not change the digest. For the empty input it is the
            // only update, because the loop above does not run.
            MD5Update(ctx, v.input.data(), 0);
            std::array<uint8_t, 16> digest{};
            ASSERT_TRUE(MD5Final(ctx, digest));
            EXPECT_EQ(Hex(digest), v.digest) << '"' << v.input << "\" in pieces of " << piece;
        }
    }

    // Inputs that end at the padding boundary or just around a block.
    struct Length {
        std::size_t n;
        const char* digest;
    } lengths[] = {{55, "f79f83e3aced4f982e07a1506063b383"},
                   {56, "591a02036ec465ba18d49fcf542393c4"},
                   {63, "c50d8e66810e6c9b4bee06af0d93a639"},
                   {64, "a18cc771b8188ff945d0dd7757c50fd1"},
                   {65, "aedbc330ec135bf79f8a1988a8cf9531"}};
    // Padding takes one marker byte and eight length bytes: 55 bytes just fill a block with them,
    // while 56 need a second one.
    for (const Length& l : lengths) {
        const std::string input(l.n, 'k');
        // The last choice passes the whole input first and leaves an empty second update. For 65
        // bytes, the middle choice fills exactly one block and leaves one byte. The explicit
        // size_t gives the list a single type, which the loop needs to compile.
        for (std::size_t first : {std::size_t{1}, l.n - 1, l.n}) {
            Md5Context ctx;
            MD5Init(ctx);
            MD5Update(ctx, input.data(), first);
            MD5Update(ctx, input.data() + first, l.n - first);
            std::array<uint8_t, 16> digest{};
            ASSERT_TRUE(MD5Final(ctx, digest));
            EXPECT_EQ(Hex(digest), l.digest) << l.n << " bytes, first piece " << first;
        }
    }

    // No MD5Init on this context: finishing it has to be reported as a failure, so callers must
    // check the result before using the digest.
    Md5Context unprepared;
    std::array<uint8_t, 16> digest{};
    EXPECT_FALSE(MD5Final(unprepared, digest));
}
