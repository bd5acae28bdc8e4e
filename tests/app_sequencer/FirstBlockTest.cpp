// The first-block layouts as data: slots, signature areas, the counter, and the tables built from a
// partition table or read from a block.

#include "app_sequencer/source/FirstBlock.h"
#include "app_sequencer/source/SequencerTypes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies the bytes because `at` need not be aligned for a 32-bit read. The value comes out in the
// host's byte order, and the caller must leave 4 bytes from `at` on, as nothing checks it.
uint32_t U32(std::span<const uint8_t> bytes, std::size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// The image size is half the partition's size, so an entry that mixes up the two fields shows:
// 0x40000 gives an image of 0x20000. The execution address 0x100 and the flags 0x09 differ from
// the other values for the same reason.
CPartition Partition(int index, int id, int offset, int size, const char* name) {
    CPartition p;
    p.index = index;
    p.id = id;
    p.offset = offset;
    p.size = size;
    p.image_size = size / 2;
    p.name = name;
    p.protection = 0;
    p.shadow = 0;
    p.shadow_address = 0;
    p.exec_address = 0x100;
    p.fota = 0;
    p.attribute_flags = 0x09;
    return p;
}

// Entries `first` to `last` of a table as text: the entry's number, then its bytes in hex in groups of
// four (its 32-bit fields), a line per 16 bytes of a 64-byte entry, a line per 24-byte entry.
std::string Dump(const CFirstBlockTable& table, int first, int last) {
    std::string text;
    for (int k = first; k <= last; ++k) {
        const std::span<const uint8_t> e = table.Entry(k);
        // The entry's size has to be a multiple of this, since the inner loop runs a full line
        // each time: 64 bytes make four lines of 16, 24 bytes make one line.
        const std::size_t perLine = e.size() > 24 ? 16 : e.size();
        for (std::size_t at = 0; at < e.size(); at += perLine) {
            char head[32];
            std::snprintf(head, sizeof head, "%d+%02x:", k, static_cast<unsigned>(at));
            text += head;
            for (std::size_t i = at; i < at + perLine; ++i) {
                char byte[8];
                std::snprintf(byte, sizeof byte, i % 4 == 0 ? "  %02x" : " %02x", e[i]);
                text += byte;
            }
            text += "\n";
        }
    }
    return text;
}

// Slots run downwards from slot 1, so the last one has the lowest offset. Layout 1 has 16 slots of
// 64 bytes: 0x400 + 15 * 0x40 = 0x7C0. Layout 3 has 32 slots of 24 bytes: 0x300 + 31 * 0x18 =
// 0x5E8, and layout 5 has the same table moved up to 0x500.
TEST(FirstBlock, LayoutsPlaceTheirSlotsAndSignatureAreas) {
    struct Case {
        int version;
        uint32_t slot1;
        uint32_t slotLast;
        int slots;
        uint32_t versionByte;
        bool counter;
    };
    for (const Case& c : {Case{1, 0x7C0, 0x400, 16, 0xFE, true}, Case{2, 0x7C0, 0x400, 16, 0xFE, true},
                          Case{3, 0x5E8, 0x300, 32, 0xFE, true}, Case{4, 0x5E8, 0x300, 32, 0xFE, true},
                          Case{5, 0x7E8, 0x500, 32, 0x406, false}}) {
        const FirstBlockLayout* layout = FindFirstBlockLayout(c.version);
        ASSERT_NE(layout, nullptr) << c.version;
        EXPECT_EQ(layout->SlotOffset(1), c.slot1) << c.version;
        EXPECT_EQ(layout->SlotOffset(layout->slots), c.slotLast) << c.version;
        EXPECT_EQ(layout->slots, c.slots) << c.version;
        EXPECT_EQ(layout->versionOffset, c.versionByte) << c.version;
        EXPECT_EQ(layout->counter, c.counter) << c.version;
    }
    // Versions just outside 1 to 5 get a null layout and no signature area, so a caller has to
    // test both before use.
    for (int version : {-1, 0, 6}) {
        EXPECT_EQ(FindFirstBlockLayout(version), nullptr);
        EXPECT_FALSE(SignatureArea(version, MEMORY_TYPE_NAND));
    }
    // The end is exclusive: 0x3FC0 to 0x4000 is 64 bytes, and the areas of version 5 are 256 bytes
    // long. Only version 5 is shown with an area that depends on the memory type, with PELLIX at
    // 0x300 in place of 0x3F00.
    struct Area {
        int version;
        int memory;
        uint32_t begin;
        uint32_t end;
    };
    for (const Area& a :
         {Area{1, MEMORY_TYPE_NAND, 0x3FC0, 0x4000}, Area{4, MEMORY_TYPE_PELLIX, 0x3FC0, 0x4000},
          Area{5, MEMORY_TYPE_NOR, 0x3F00, 0x4000}, Area{5, MEMORY_TYPE_EMMC, 0x3F00, 0x4000},
          Area{5, MEMORY_TYPE_NOT_DETECTED, 0x3F00, 0x4000}, Area{5, MEMORY_TYPE_PELLIX, 0x300, 0x400}}) {
        const auto area = SignatureArea(a.version, a.memory);
        ASSERT_TRUE(area);
        EXPECT_EQ(area->begin, a.begin) << a.version << "/" << a.memory;
        EXPECT_EQ(area->end, a.end) << a.version << "/" << a.memory;
    }
}

// The highest count is 0x0C000000, after which the next is 1 and not 0. An old value of
// 0xFFFFFFFF, as erased flash reads, also gives 1, where a plain increment would wrap to 0.
TEST(FirstBlock, CounterCountsUpAndStartsAgainAtTheWrap) {
    struct Case {
        uint32_t old;
        uint32_t next;
    };
    for (const Case& c :
         {Case{0xFFFFFFFF, 1}, Case{0, 1}, Case{5, 6}, Case{0x0BFFFFFF, 0x0C000000}, Case{0x0C000000, 1}}) {
        EXPECT_EQ(NextFirstBlockCounter(c.old), c.next) << c.old;
    }
}

TEST(FirstBlock, TableOfLayoutOneHoldsSixteenEntriesOfSixtyFourBytes) {
    // The table is indexed by position from 1, so element 0 is left alone. Position 17 is filled
    // on purpose, one past the 16 slots of this layout: BuildFrom has to pass over it without
    // writing outside the table.
    std::vector<CPartition> table(kPartitionSlots);
    table[1] = Partition(1, 0x12, 0x20000, 0x40000, "bootloader");
    table[2] = Partition(2, 0x34, 0x60000, 0x20000, "nv");
    table[17] = Partition(17, 0x56, 0x80000, 0x20000, "extra");
    CFirstBlockTable t(*FindFirstBlockLayout(1));
    t.BuildFrom(table);
    // Byte for byte as it lies in block 0: in use, the first blank (offset 0) and a later one.
    EXPECT_EQ(Dump(t, 1, 4), R"(1+00:  00 00 02 00  00 00 04 00  00 00 02 00  00 00 00 00
1+10:  00 00 00 00  00 00 00 00  00 01 00 00  12 62 6f 6f
1+20:  74 6c 6f 61  00 00 00 00  00 00 00 00  00 00 00 00
1+30:  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00
2+00:  00 00 06 00  00 00 02 00  00 00 01 00  00 00 00 00
2+10:  00 00 00 00  00 00 00 00  00 01 00 00  34 6e 76 00
2+20:  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00
2+30:  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00
3+00:  00 00 00 00  ff ff ff ff  ff ff ff ff  ff ff ff ff
3+10:  ff ff ff ff  ff ff ff ff  ff ff ff ff  ff ff ff ff
3+20:  ff ff ff ff  ff ff ff ff  ff ff ff ff  ff ff ff ff
3+30:  ff ff ff ff  ff ff ff ff  ff ff ff ff  ff ff ff ff
4+00:  ff ff ff ff  ff ff ff ff  ff ff ff ff  ff ff ff ff
4+10:  ff ff ff ff  ff ff ff ff  ff ff ff ff  ff ff ff ff
4+20:  ff ff ff ff  ff ff ff ff  ff ff ff ff  ff ff ff ff
4+30:  ff ff ff ff  ff ff ff ff  ff ff ff ff  ff ff ff ff
)");

    const std::span<const uint8_t> e1 = std::as_const(t).Entry(1);
    // The fields of a 64-byte entry: offset at 0, size at 4, image size at 8, execution address at
    // 24, id in the single byte 28 and the name from 29 on.
    EXPECT_EQ(U32(e1, 0), 0x20000u);
    EXPECT_EQ(U32(e1, 4), 0x40000u);
    EXPECT_EQ(U32(e1, 8), 0x20000u);
    EXPECT_EQ(U32(e1, 24), 0x100u);
    EXPECT_EQ(e1[28], 0x12);
    // The name has room for 7 characters here, so "bootloader" is cut to "bootloa".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e1.data() + 29), 7), "bootloa");
    // The unused tail of an entry in use is zero, while a blank entry is filled with 0xFF.
    for (std::size_t i = 40; i < 64; ++i) {
        EXPECT_EQ(e1[i], 0) << i;
    }
    EXPECT_TRUE(t.InUse(2));
    // The first empty position describes offset 0; its size stays -1, so it is not in use.
    const std::span<const uint8_t> e3 = std::as_const(t).Entry(3);
    EXPECT_EQ(U32(e3, 0), 0u);
    EXPECT_EQ(U32(e3, 4), 0xFFFFFFFFu);
    EXPECT_EQ(e3[28], 0xFF);
    EXPECT_FALSE(t.InUse(3));
    EXPECT_EQ(U32(std::as_const(t).Entry(4), 0), 0xFFFFFFFFu);
    // Position 17 has no slot on this layout.
    EXPECT_EQ(std::as_const(t).Entry(16).size(), 64u);
}

TEST(FirstBlock, TableOfLayoutsThreeToFiveHolds24ByteEntriesAndGapsAsBlanks) {
    // The gap lies between two partitions to show that entries keep their positions: "fs" stays in
    // entry 3 and does not move up into entry 2.
    std::vector<CPartition> table(kPartitionSlots);
    table[1] = Partition(1, 0x12, 0x20000, 0x40000, "modem_fw1");
    table[2] = Partition(2, 0, 0x60000, 0x20000, "gap"); // id 0: not a partition of block 0
    table[3] = Partition(3, 0x81, 0x80000, 0x20000, "fs");
    CFirstBlockTable t(*FindFirstBlockLayout(3));
    t.BuildFrom(table);
    EXPECT_EQ(Dump(t, 1, 4),
              R"(1+00:  00 00 02 00  00 00 04 00  09 00 00 00  12 00 00 00  6d 6f 64 65  6d 5f 66 77
2+00:  00 00 00 00  ff ff ff ff  ff ff ff ff  ff ff ff ff  ff ff ff ff  ff ff ff ff
3+00:  00 00 08 00  00 00 02 00  09 00 00 00  81 00 00 00  66 73 00 00  00 00 00 00
4+00:  ff ff ff ff  ff ff ff ff  ff ff ff ff  ff ff ff ff  ff ff ff ff  ff ff ff ff
)");
    const std::span<const uint8_t> e1 = std::as_const(t).Entry(1);
    // The fields of a 24-byte entry: offset at 0, size at 4, attribute flags at 8, id as a full
    // 32-bit word at 12 and the name from 16 on. The image size and the execution address have no
    // place in it.
    EXPECT_EQ(U32(e1, 0), 0x20000u);
    EXPECT_EQ(U32(e1, 4), 0x40000u);
    EXPECT_EQ(U32(e1, 8), 0x09u);
    EXPECT_EQ(U32(e1, 12), 0x12u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e1.data() + 16), 8), "modem_fw")
        << "8 characters, no end";
    const std::span<const uint8_t> gap = std::as_const(t).Entry(2);
    EXPECT_EQ(U32(gap, 0), 0u) << "the first blank describes offset 0";
    EXPECT_EQ(U32(gap, 12), 0xFFFFFFFFu);
    // Offset 0 alone does not make an entry used: its size is still 0xFFFFFFFF. Entry 3 after it
    // is in use, so a reader must not stop at the first blank.
    EXPECT_FALSE(t.InUse(2));
    EXPECT_TRUE(t.InUse(3));
    EXPECT_EQ(U32(std::as_const(t).Entry(4), 0), 0xFFFFFFFFu) << "later blanks describe nothing";
    EXPECT_TRUE(t.IsBlank(30));
}

TEST(FirstBlock, ReadsEntriesFromTheirSlotsAndComparesSwBootRegionsOnly) {
    const FirstBlockLayout& l1 = *FindFirstBlockLayout(1);
    std::vector<uint8_t> block(0x20000, 0xFF);
    // Only the first and the last slot are filled, at 0x7C0 and 0x400. Reading byte 0 of entry 1
    // and byte 63 of entry 16 then shows that the slot order and the full 64 bytes are kept.
    std::memset(block.data() + l1.SlotOffset(1), 0x11, 64);
    std::memset(block.data() + l1.SlotOffset(16), 0x22, 64);
    CFirstBlockTable t(l1);
    t.ReadFrom(block);
    EXPECT_EQ(std::as_const(t).Entry(1)[0], 0x11);
    EXPECT_EQ(std::as_const(t).Entry(16)[63], 0x22);
    EXPECT_FALSE(t.IsBlank(1));
    EXPECT_TRUE(t.IsBlank(2));

    // One byte is changed at `at`; the flags say whether layouts 1, 3 and 5 count that as a change
    // of the boot code. At 0x0450 layouts 1 and 3 have their tables (0x400 to 0x800 and 0x300 to
    // 0x600), so they ignore it, while the table of layout 5 starts at 0x500 and the change
    // counts. At 0x0700 only layout 3 is past its table.
    struct Case {
        uint32_t at;
        bool l1;
        bool l3;
        bool l5;
    };
    // Code, table, counter, signature and the block past 32 KB.
    for (const Case& c :
         {Case{0x0100, true, true, true}, Case{0x0350, true, false, false}, Case{0x0450, false, false, true},
          Case{0x0700, false, true, false}, Case{0x3900, true, false, false},
          Case{0x3FBC, false, false, false}, Case{0x3FC0, false, false, false},
          Case{0x4000, true, true, true}, Case{0x8000, false, false, false}}) {
        std::vector<uint8_t> other = block;
        // An XOR with a value other than 0 changes the byte whatever it held; here 0xFF becomes
        // 0xA5. Each case starts from a fresh copy, so just one byte differs.
        other[c.at] ^= 0x5A;
        EXPECT_EQ(IsSwBootRegionChanged(l1, block, other), c.l1) << std::hex << c.at;
        EXPECT_EQ(IsSwBootRegionChanged(*FindFirstBlockLayout(3), block, other), c.l3) << std::hex << c.at;
        EXPECT_EQ(IsSwBootRegionChanged(*FindFirstBlockLayout(5), block, other), c.l5) << std::hex << c.at;
    }
}

} // namespace
