#include <gtest/gtest.h>

#include <algorithm>

#include "phonesim/core/FlatMemory.h"
#include "phonesim/core/NandFlash.h"
#include "phonesim/core/NorFlash.h"

using namespace phonesim;

namespace {

Bytes Fill(size_t n, uint8_t v) {
    return Bytes(n, v);
}

// The first offset where two byte strings differ, -1 when they are equal (large buffers, short messages).
long FirstDifference(ByteView a, ByteView b) {
    const auto mismatch = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return mismatch.first == a.end() && mismatch.second == b.end() ? -1 : mismatch.first - a.begin();
}

Bytes ReadOut(const Memory& m, uint64_t at, uint64_t n, bool raw = false) {
    Bytes out;
    EXPECT_TRUE(m.Read(at, n, raw, out).ok());
    return out;
}

// 16-bit NOR: 2 bottom and 2 top parameter blocks of 4 K words (8 KB), 4 main blocks of 32 K words (64 KB).
NorGeometry SmallNor() {
    NorGeometry g;
    g.dataWidth = 2;
    g.blocks = 4;
    g.blockKWords = 32;
    g.bottomParamBlocks = 2;
    g.topParamBlocks = 2;
    g.paramBlockKWords = 4;
    return g;
}

// 16 blocks of 4 pages of 512 + 16 bytes; reservoir of 3 blocks (12..14), control block 15.
NandGeometry SmallNand(uint32_t reservoir = 3) {
    NandGeometry g;
    g.blocks = 16;
    g.pagesPerBlock = 4;
    g.pageSize = 512;
    g.spareSize = 16;
    g.reservoirBlocks = reservoir;
    g.badBlockInfoPos = 0;
    return g;
}

constexpr uint32_t kNandBlock = 4 * 512;
constexpr uint32_t kNandRawBlock = 4 * (512 + 16);

} // namespace

TEST(NorFlash, ProgramOnlyClearsBitsAndEraseSetsWholeUnits) {
    NorFlash nor(SmallNor());
    EXPECT_EQ(nor.UserSize(), 2u * 8192 + 4u * 65536 + 2u * 8192);
    EXPECT_EQ(nor.EraseUnitCount(), 8u);

    ASSERT_TRUE(nor.Write(100, Fill(4, 0x3C), false).ok());
    ASSERT_TRUE(nor.Write(100, Fill(4, 0xF0), false).ok()); // over unerased bytes: old AND new
    EXPECT_EQ(ReadOut(nor, 100, 4), Fill(4, 0x30));

    // One byte inside the first parameter block erases that 8 KB unit only.
    ASSERT_TRUE(nor.Write(8192, Fill(2, 0x00), false).ok());
    ASSERT_TRUE(nor.Erase(5, 1).ok());
    EXPECT_EQ(ReadOut(nor, 100, 4), Fill(4, 0xFF));
    EXPECT_EQ(ReadOut(nor, 8192, 2), Fill(2, 0x00));
}

TEST(NorFlash, EraseRangesRoundToTheUnitsTheyTouch) {
    struct Case {
        uint64_t offset, length;
        uint32_t units;
    } cases[] = {
        {0, 1, 1},                 // inside a parameter block
        {8191, 2, 2},              // across two parameter blocks
        {16384, 65536, 1},         // exactly the first main block
        {16384 + 65535, 2, 2},     // across two main blocks
        {16384, 0, 6},             // length 0: to the end (4 main + 2 top)
        {16384 + 4 * 65536, 1, 1}, // a top parameter block
    };
    NorFlash nor(SmallNor());
    for (const Case& c : cases) {
        EXPECT_EQ(nor.UnitsIn(c.offset, c.length), c.units) << c.offset << "+" << c.length;
        EXPECT_TRUE(nor.Erase(c.offset, c.length).ok());
    }
    EXPECT_EQ(nor.Erase(nor.UserSize(), 0).status, MemStatus::OutOfRange);
    EXPECT_EQ(nor.Erase(nor.UserSize() - 1, 2).status, MemStatus::PastEnd);
    EXPECT_EQ(nor.Write(nor.UserSize() - 1, Fill(2, 0), false).status, MemStatus::PastEnd);
}

TEST(FlatMemory, RamOverwritesAndEmmcErasesInUnits) {
    FlatMemory ram(MemoryKind::Ram, 4096, 4096);
    EXPECT_EQ(ReadOut(ram, 0, 4), Fill(4, 0x00)); // RAM powers up cleared
    ASSERT_TRUE(ram.Write(10, Fill(2, 0x0F), false).ok());
    ASSERT_TRUE(ram.Write(10, Fill(2, 0xF0), false).ok());
    EXPECT_EQ(ReadOut(ram, 10, 2), Fill(2, 0xF0));

    FlatMemory emmc(MemoryKind::Emmc, 4 * 1024, 1024);
    EXPECT_EQ(ReadOut(emmc, 0, 2), Fill(2, 0xFF));
    ASSERT_TRUE(emmc.Write(1000, Fill(100, 0x55), false).ok());
    ASSERT_TRUE(emmc.Erase(1023, 1).ok()); // the first unit only
    EXPECT_EQ(ReadOut(emmc, 1000, 24), Fill(24, 0xFF));
    EXPECT_EQ(ReadOut(emmc, 1024, 76), Fill(76, 0x55));
    EXPECT_EQ(emmc.Read(4096, 1, false, *std::make_unique<Bytes>()).status, MemStatus::OutOfRange);
}

TEST(NandFlash, StandardViewHoldsDataAndRawViewPagesWithSpare) {
    NandFlash nand(MemoryKind::Nand, SmallNand(), {}, {});
    EXPECT_EQ(nand.UserBlocks(), 12u);
    EXPECT_EQ(nand.UserSize(), 12u * kNandBlock);
    EXPECT_EQ(nand.RawUserSize(), 12u * kNandRawBlock);

    // A raw write of two pages: data 0xA1 with spare 0x51, data 0xA2 with spare 0x52.
    Bytes raw;
    for (uint8_t p = 1; p <= 2; ++p) {
        raw.insert(raw.end(), 512, static_cast<uint8_t>(0xA0 + p));
        raw.insert(raw.end(), 16, static_cast<uint8_t>(0x50 + p));
    }
    raw[512] = 0xFF; // the bad-block marker byte stays erased
    ASSERT_TRUE(nand.Write(kNandRawBlock, raw, true).ok());

    Bytes standard = ReadOut(nand, kNandBlock, 1024);
    EXPECT_EQ(Bytes(standard.begin(), standard.begin() + 512), Fill(512, 0xA1));
    EXPECT_EQ(Bytes(standard.begin() + 512, standard.end()), Fill(512, 0xA2));
    EXPECT_EQ(ReadOut(nand, kNandRawBlock, raw.size(), true), raw);

    // A standard write leaves the spare bytes alone.
    ASSERT_TRUE(nand.Write(2 * kNandBlock, Fill(600, 0x00), false).ok());
    const Bytes back = ReadOut(nand, 2 * kNandRawBlock, 528 + 88, true);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 512), Fill(512, 0x00));
    EXPECT_EQ(Bytes(back.begin() + 512, back.begin() + 528), Fill(16, 0xFF));
    EXPECT_EQ(Bytes(back.begin() + 528, back.end()), Fill(88, 0x00));
}

TEST(NandFlash, BadBlocksRefuseWritesAreSkippedByEraseAndCarryTheirMarker) {
    NandFlash nand(MemoryKind::Nand, SmallNand(), {2}, {5});
    EXPECT_TRUE(nand.IsBad(2));
    EXPECT_FALSE(nand.IsBad(5)); // injected: goes bad when first written

    const MemResult factory = nand.Write(2 * kNandBlock, Fill(10, 0), false);
    EXPECT_EQ(factory.status, MemStatus::BadBlock);
    EXPECT_EQ(factory.block, 2u);

    // A write across blocks 4 and 5 writes block 4 and stops at 5, which is now marked bad.
    const MemResult grown = nand.Write(4 * kNandBlock, Fill(kNandBlock + 10, 0x11), false);
    EXPECT_EQ(grown.status, MemStatus::BadBlock);
    EXPECT_EQ(grown.block, 5u);
    EXPECT_EQ(grown.done, kNandBlock);
    EXPECT_TRUE(nand.IsBad(5));
    EXPECT_EQ(ReadOut(nand, 5 * kNandRawBlock + 512, 1, true), Fill(1, 0x00));

    ASSERT_TRUE(nand.Erase(0, 0).ok());
    EXPECT_TRUE(nand.IsBad(2));
    EXPECT_TRUE(nand.IsBad(5));
    EXPECT_EQ(ReadOut(nand, 4 * kNandBlock, 4), Fill(4, 0xFF));

    // A raw write may not clear the marker of a good block.
    Bytes page(528, 0xEE);
    page[512] = 0x00;
    EXPECT_EQ(nand.Write(6 * kNandRawBlock, page, true).status, MemStatus::BadBlockInfo);
}

TEST(NandFlash, RemappedBlocksLiveInTheReservoirUntilItIsFull) {
    NandFlash nand(MemoryKind::Nand, SmallNand(3), {3, 13}, {});
    // Reservoir blocks 12, 13, 14; 13 is factory bad, so two replacements are available.
    EXPECT_EQ(nand.FreeReservoirBlocks(), 2u);
    ASSERT_TRUE(nand.Replace(3));
    EXPECT_EQ(nand.PhysicalBlock(3), 12u);

    ASSERT_TRUE(nand.Write(3 * kNandBlock, Fill(kNandBlock, 0x77), false).ok());
    EXPECT_EQ(ReadOut(nand, 3 * kNandBlock, kNandBlock), Fill(kNandBlock, 0x77));

    // Erasing the logical block erases its replacement; erasing to the end keeps the reservoir.
    ASSERT_TRUE(nand.Erase(3 * kNandBlock, 1).ok());
    EXPECT_EQ(ReadOut(nand, 3 * kNandBlock, 4), Fill(4, 0xFF));
    ASSERT_TRUE(nand.Write(3 * kNandBlock, Fill(4, 0x01), false).ok());
    ASSERT_TRUE(nand.Erase(0, 0).ok());
    EXPECT_EQ(nand.PhysicalBlock(3), 12u);

    ASSERT_TRUE(nand.Replace(7));
    EXPECT_EQ(nand.PhysicalBlock(7), 14u);
    EXPECT_FALSE(nand.Replace(8)) << "the reservoir is full";
    EXPECT_FALSE(nand.Replace(12)) << "only user blocks are replaced";

    // The data of a remapped block lived in the reservoir: once the map is gone, block 7 is blank.
    ASSERT_TRUE(nand.Write(7 * kNandBlock, Fill(16, 0x77), false).ok());
    nand.FormatReservoir();
    EXPECT_TRUE(nand.Remaps().empty());
    EXPECT_EQ(nand.FreeReservoirBlocks(), 2u);
    EXPECT_EQ(nand.PhysicalBlock(7), 7u);
    EXPECT_EQ(ReadOut(nand, 7 * kNandBlock, 16), Fill(16, 0xFF));
}

TEST(NandFlash, ControlBlockSizeFollowsTheVersionAndListsTheMap) {
    NandFlash nand(MemoryKind::Nand, SmallNand(3), {}, {});
    ASSERT_TRUE(nand.Replace(9));
    struct Case {
        uint32_t version, size;
    } cases[] = {
        {1, (16 + 3) * 4},
        {2, (3 + 4) * 4},
        {3, (1 + 1) * (512 + 16)}, // a = 2 * 16 / 512 and b both raised to 1
        {4, 8},
        {5, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nand.ControlBlockSize(c.version), c.size) << c.version;
        EXPECT_EQ(nand.ControlBlock(c.version).size(), c.size) << c.version;
    }
    const Bytes rcb = nand.ControlBlock(2);
    EXPECT_EQ(ReadU32Le(rcb, 0), 0x02424352u);
    EXPECT_EQ(ReadU32Le(rcb, 4), 1u);  // one mapped block
    EXPECT_EQ(ReadU32Le(rcb, 8), 12u); // first reservoir block
    EXPECT_EQ(ReadU32Le(rcb, 12), 3u);
    EXPECT_EQ(ReadU32Le(rcb, 16), 9u | (12u << 16));
    EXPECT_EQ(ReadU32Le(rcb, 20), 0xFFFFFFFFu);
}

TEST(SparseStore, HoldsOnlyWhatDiffersFromTheFill) {
    SparseStore store(1u << 30, 0xFF);
    store.Write(5u << 20, Fill(10, 0));
    EXPECT_EQ(store.ChunkCount(), 1u);
    store.Fill(0, 1u << 30, 0xFF);
    EXPECT_EQ(store.ChunkCount(), 0u);
}

// The store against a flat array: writes, programs and fills in and across chunks, in the order flash
// is written in and out of it, erased chunks written again, for the fill values of flash, of RAM and
// of neither.
TEST(SparseStore, ReadsAsAFlatArrayThroughWritesProgramsAndErases) {
    constexpr uint64_t kC = SparseStore::kChunk;
    constexpr uint64_t kSize = 4 * kC + 1000;
    struct Op {
        char kind; // W write, P program, F fill (v: the value; 0x100: the store's fill)
        uint64_t at, n;
        int v;
    } ops[] = {
        {'P', 100, 3000, 0x11},         // a gap before it reads blank
        {'P', 5000, 2048, 0x22},        // past the stored bytes, with a gap
        {'P', 1000, 200, 0x33},         // over stored bytes: old AND new
        {'W', kC - 10, 40, 0x44},       // across two chunks
        {'F', 2000, 100, 0x100},        // erased inside the stored bytes
        {'F', 0, kC, 0x100},            // a whole chunk erased
        {'P', 0, 10, 0x55},             // and written again
        {'F', 3 * kC + 5, 200, 0xAB},   // a value other than the fill, in a fresh chunk
        {'F', kC + 100, 2 * kC, 0x100}, // erased across chunks, both ends part-way
        {'P', 2 * kC - 50, 100, 0x77},  // programmed into the erased range
        {'W', kSize - 100, 100, 0x66},  // the last, short chunk
        {'F', 3 * kC + 100, 50, 0x100}, // erased inside the filled run
        {'P', 3 * kC, 300, 0x0F},       // over the fill value and the erased bytes
    };
    for (const uint8_t fill : {uint8_t{0xFF}, uint8_t{0x00}, uint8_t{0x5A}}) {
        SparseStore store(kSize, fill);
        Bytes flat(kSize, fill);
        for (const Op& op : ops) {
            const auto begin = flat.begin() + static_cast<std::ptrdiff_t>(op.at);
            if (op.kind == 'F') {
                const uint8_t v = op.v == 0x100 ? fill : static_cast<uint8_t>(op.v);
                store.Fill(op.at, op.n, v);
                std::fill(begin, begin + static_cast<std::ptrdiff_t>(op.n), v);
                continue;
            }
            Bytes data(op.n);
            for (uint64_t i = 0; i < op.n; ++i) {
                data[i] = static_cast<uint8_t>(op.v ^ (i * 7));
            }
            if (op.kind == 'W') {
                store.Write(op.at, data);
                std::copy(data.begin(), data.end(), begin);
            } else {
                store.Program(op.at, data);
                for (uint64_t i = 0; i < op.n; ++i) {
                    begin[static_cast<std::ptrdiff_t>(i)] &= data[i];
                }
            }
        }
        Bytes read(kSize);
        store.Read(0, read);
        EXPECT_EQ(FirstDifference(read, flat), -1) << "fill " << int(fill);
        Bytes scanned;
        store.Scan(0, kSize,
                   [&](ByteView piece) { scanned.insert(scanned.end(), piece.begin(), piece.end()); });
        EXPECT_EQ(FirstDifference(scanned, flat), -1) << "fill " << int(fill);
        Bytes part(3000);
        store.Read(kC - 1500, part);
        EXPECT_EQ(FirstDifference(part, ByteView(flat).subspan(kC - 1500, 3000)), -1) << "fill " << int(fill);
    }
}

// A phone flashed again and again: the erase before each download keeps the store's memory, the
// programming writes into it, and the store stays near the bytes it holds (pages with their spare
// bytes) plus its chunk table and the huge pages its data begins and ends in part-way.
TEST(NandFlash, KeepsItsStoreThroughAnEraseAndStaysNearWhatItHolds) {
    NandGeometry g;
    g.blocks = 128;
    g.pagesPerBlock = 64;
    g.pageSize = 2048;
    g.spareSize = 64;
    g.reservoirBlocks = 4;
    NandFlash nand(MemoryKind::Nand, g, {}, {});
    const uint32_t block = nand.BlockSize();
    const Bytes image = [&] {
        Bytes b(64u * block);
        for (size_t i = 0; i < b.size(); ++i) {
            b[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
        }
        return b;
    }();
    const uint64_t table = (uint64_t{g.blocks} * nand.RawBlockSize() / SparseStore::kChunk + 1) * 8;
    const uint64_t held = image.size() / block * nand.RawBlockSize();

    uint64_t first = 0;
    for (int download = 0; download < 3; ++download) {
        ASSERT_TRUE(nand.Erase(block, image.size()).ok());
        for (size_t at = 0; at < image.size(); at += block) {
            ASSERT_TRUE(nand.Write(block + at, ByteView(image).subspan(at, block), false).ok());
        }
        EXPECT_EQ(FirstDifference(ReadOut(nand, block, image.size()), image), -1) << download;
        EXPECT_EQ(ReadOut(nand, nand.RawBlockSize() + 2048, 64, true), Fill(64, 0xFF)) << "a page's spare";
        if (download == 0) {
            first = nand.Footprint();
        }
        EXPECT_EQ(nand.Footprint(), first) << download << ": no memory made again";
        EXPECT_LE(static_cast<double>(nand.Footprint()),
                  1.1 * static_cast<double>(held) + static_cast<double>(table + 2 * SparseStore::kPage))
            << download;
    }
    ASSERT_TRUE(nand.Erase(0, 0).ok());
    EXPECT_EQ(ReadOut(nand, block, 16), Fill(16, 0xFF));
    EXPECT_EQ(nand.Footprint(), first) << "kept for the next download";
}
