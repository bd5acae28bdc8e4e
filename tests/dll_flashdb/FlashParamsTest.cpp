/*
 * Compares the embedded parameter records of built-in parts with fixed byte images, so that a
 * change in field order, width, padding or table data fails here. Each test loads the default
 * table and calls Lookup, which turns a part name into a key, asks the database to fill four
 * records at once and hands them back together. Bytes then flattens a record for comparison. One
 * kind-specific record carries data for a part that is found, and the other two have to come back
 * as zeros.
 */
#include "FlashTestRecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace flashtest;

namespace {

// The copy is of the object's memory as it stands, so padding bytes take part in the comparison
// and numbers appear in the byte order of the machine, low byte first in the images below. T has
// to be trivially copyable for memcpy to be valid.
template <class T>
std::vector<uint8_t> Bytes(const T& record) {
    std::vector<uint8_t> b(sizeof(T));
    std::memcpy(b.data(), &record, sizeof(T));
    return b;
}

// The records stand in the order GetEmbeddedParameters takes them. One call writes all four,
// whatever the kind of the part.
struct Filled {
    FlashCommonParams common;
    NorFlashParams nor;
    NandFlashParams nand;
    PellixFlashParams pellix;
};

// The records as the loader receives them, looked up through the database; the caller's buffers start
// as 0xAA so that every byte the layout does not list is seen to be zeroed.
Filled Lookup(const CFlashDatabase& db, const std::string& name, bool* found = nullptr) {
    Filled f;
    std::memset(&f, 0xAA, sizeof f);
    // KeyOf returns a default key for a name it does not find, so an unknown name still reaches
    // the database and exercises its not-found path.
    const bool ok = db.GetEmbeddedParameters(KeyOf(db, name), f.common, f.nor, f.nand, f.pellix);
    if (found != nullptr) {
        *found = ok;
    }
    return f;
}

// Vector comparison checks length before content, so these constants also pin the record sizes: 16
// bytes for NAND, 26 for NOR and 96 for Pellix.
const std::vector<uint8_t> kZero16(16, 0);
const std::vector<uint8_t> kZero26(26, 0);
const std::vector<uint8_t> kZero96(96, 0);

} // namespace

TEST(FlashParams, NorPartGoldenBytes) {
    CFlashDatabase db;
    db.LoadDefaultTable();
    const Filled f = Lookup(db, "AT52SN2564AT");
    // The size in bytes at offset 16 is a derived value: 64 K words of 2 bytes give 64 * 1024 * 2
    // = 131072, or 0x00020000, stored as 00 00 02 00.
    EXPECT_EQ(Bytes(f.common),
              (std::vector<uint8_t>{
                  0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // type, reserved
                  0x02, 0x00, 0xFF, 0x00, 0x40, 0x00, 0x00, 0x00, // width, 255 blocks of 64
                  0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x20, 0x00, // 131072 bytes, cache 2, buffer 32
                  0x20, 0x03, 0x84, 0x03, 0x01, 0x00, 0x00, 0x00, // 800 ms, 900 us, 1 ms
              }));
    EXPECT_EQ(Bytes(f.nor), (std::vector<uint8_t>{
                                0x00, 0x00, 0x04, 0x00, 0x10, 0x00,             // offset, mux, 4 top of 16
                                0x32, 0x00, 0x14, 0x00, 0x00, 0x00, 0x19, 0x00, // 50, 20, 0, 25
                                0x19, 0x00, 0x0A, 0x00, 0x2D, 0x00, 0x00, 0x00, // 25, 10, 45, 0
                                0x19, 0x00, 0x19, 0x00,                         // 25, 25
                            }));
    EXPECT_EQ(Bytes(f.nand), kZero16);
    EXPECT_EQ(Bytes(f.pellix), kZero96);
}

TEST(FlashParams, NandPartGoldenBytes) {
    CFlashDatabase db;
    db.LoadDefaultTable();
    const Filled f = Lookup(db, "ORV_N08A");
    // With a width of one byte the same block size comes from twice the count: 128 * 1024 * 1 =
    // 131072. The buffer of 2112 is a page with its spare area, 2048 + 64 = 0x0840, stored as 40
    // 08.
    EXPECT_EQ(Bytes(f.common),
              (std::vector<uint8_t>{
                  0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, //
                  0x01, 0x00, 0x00, 0x04, 0x80, 0x00, 0x00, 0x00, // 8 bits, 1024 blocks of 128
                  0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x40, 0x08, // 131072 bytes, buffer 2112
                  0x02, 0x00, 0xC8, 0x00, 0x01, 0x00, 0x00, 0x00, // 2 ms, 200 us, 1 ms
              }));
    EXPECT_EQ(Bytes(f.nand), (std::vector<uint8_t>{
                                 0x00, 0x08, 0x40, 0x00, 0x00, 0xFF, // 2048 + 64, positions 0 and none
                                 0x14, 0x00, 0x0A, 0x00, 0x19, 0x00, 0x64, 0x00, // 20, 10, 25, 100 ns
                                 0x00, 0x00,                                     // no embedded ECC
                             }));
    EXPECT_EQ(Bytes(f.nor), kZero26);
    EXPECT_EQ(Bytes(f.pellix), kZero96);
}

TEST(FlashParams, PellixPartGoldenBytes) {
    CFlashDatabase db;
    db.LoadDefaultTable();
    const Filled f = Lookup(db, "ORV_PXL_R01A");
    EXPECT_EQ(Bytes(f.common),
              (std::vector<uint8_t>{
                  0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, //
                  0x02, 0x00, 0x00, 0x02, 0x40, 0x00, 0x00, 0x00, // 16 bits, 512 blocks of 64
                  0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x08, // 131072 bytes, buffer 2048
                  0x01, 0x00, 0xE8, 0x03, 0x01, 0x00, 0x00, 0x00, // 1 ms, 1000 us, 1 ms
              }));
    // The 64 pages per block at offset 12 agree with the common record: 131072 bytes per block /
    // 2048 bytes per page. Reserved fields and padding are listed too, because the whole 96 bytes
    // are compared; the 2 at offset 29 and the 8 at offset 34 are the two reserved values that are
    // not zero.
    EXPECT_EQ(Bytes(f.pellix),
              (std::vector<uint8_t>{
                  0x01, 0x00, 0x00, 0x02, 0x01, 0x00, 0x10, 0x00, // muxed, 512 blocks, 1 plane, 16
                  0x02, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, // 2 sectors, 0, 64 pages/block
                  0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, // 1 die, 1 OTP, first OTP 0
                  0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, // reserved 24, 28, 29 = 2, 30
                  0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, // reserved 32, 34 = 8, 36, 38
                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // reserved 40, pad, 44
                  0x00, 0x08, 0x40, 0x00, 0x00, 0xFF, 0x00, 0x04, // 2048 + 64, 0, none, boot 1024
                  0x20, 0x00, 0x00, 0x08, 0x00, 0x08, 0x40, 0x00, // 32, 2048, 2048, 64
                  0x40, 0x00, 0x52, 0x00, 0x14, 0x00, 0x00, 0x00, // 64; 82, 20, 0
                  0x0E, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x28, 0x00, // 14, 14, 0, 40
                  0x00, 0x00, 0x14, 0x00, 0x14, 0x00, 0x00, 0x00, // 0, 20, 20; reserved 86
                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // reserved 88, 90, 92
              }));
    EXPECT_EQ(Bytes(f.nor), kZero26);
    EXPECT_EQ(Bytes(f.nand), kZero16);
}

TEST(FlashParams, UnknownKeyZeroesEveryRecord) {
    CFlashDatabase db;
    db.LoadDefaultTable();
    // Starting from true makes the later check meaningful: it passes only if the lookup has really
    // reported a failure.
    bool found = true;
    const Filled f = Lookup(db, "NO_SUCH_PART", &found);
    EXPECT_FALSE(found);
    // A failed lookup still writes the outputs. Without that, the 0xAA fill from Lookup would show
    // up here, and a caller would be left with stale data.
    EXPECT_EQ(Bytes(f.common), std::vector<uint8_t>(32, 0));
    EXPECT_EQ(Bytes(f.nor), kZero26);
    EXPECT_EQ(Bytes(f.nand), kZero16);
    EXPECT_EQ(Bytes(f.pellix), kZero96);
}
