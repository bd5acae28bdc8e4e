// The geometry gate, the read frame, bytes per block and the reservoir control block's size.

#include "app_sequencer/source/FlashGeometry.h"
#include "app_sequencer/source/SequencerTypes.h"

#include <gtest/gtest.h>

namespace {

// The defaults give blocks of 64 pages (0x20000 / 2048) and a read buffer of 8 pages, a geometry
// the gate accepts. Each case then changes only the value it is about.
FlashGeometry Nand(uint32_t page = 2048, uint32_t spare = 64, uint32_t block = 0x20000,
                   uint32_t readBuffer = 16384) {
    return {MEMORY_TYPE_NAND, block, 1024, page, spare, readBuffer};
}

// Page and spare size 0 stand for a memory without pages, so code that divides by the page size
// must not do so here.
FlashGeometry Nor(uint32_t readBuffer = 16384) {
    return {MEMORY_TYPE_NOR, 0x20000, 256, 0, 0, readBuffer};
}

// An empty text means accepted; otherwise the text is the field's name and its value. `least` is
// the smallest block the planned first-block write can do with, so the same geometry may pass for
// one write and fail for another.
TEST(FlashGeometry, TheGateNamesTheFirstFieldItCannotWorkWith) {
    struct Case {
        const char* what;
        FlashGeometry g;
        uint32_t least;
        bool raw;
        const char* refused;
    };
    // The block count is no parameter of Nand(), so it is cleared in a copy.
    FlashGeometry noBlocks = Nand();
    noBlocks.nbBlock = 0;
    // Blocks of 0x8200 bytes are large enough but hold 16.25 pages, so the page size is the field
    // named. A raw page is 2048 + 64 = 2112 bytes: a buffer of 2048 is enough for plain reads and
    // too small for raw ones.
    const Case cases[] = {
        {"NAND 2 KB pages, 128 KB blocks", Nand(), kMinFirstBlockBytes, false, ""},
        {"16 KB blocks", Nand(2048, 64, 0x4000), kMinFirstBlockBytes, false, "BlockSizeBytes 16384"},
        {"32 KB blocks with a signature", Nand(2048, 64, 0x8000), kMinSignedFirstBlockBytes, false,
         "BlockSizeBytes 32768"},
        {"64 KB blocks for the two-part write", Nand(2048, 64, 0x10000), kMinTwoPartFirstBlockBytes, false,
         "BlockSizeBytes 65536"},
        {"80 KB blocks for the two-part write", Nand(2048, 64, 0x14000), kMinTwoPartFirstBlockBytes, false,
         ""},
        {"no blocks", noBlocks, kMinFirstBlockBytes, false, "NbBlock 0"},
        {"1 KB pages", Nand(1024), kMinFirstBlockBytes, false, "PageSize 1024"},
        {"a page that does not divide the block", Nand(2048, 64, 0x8200), kMinFirstBlockBytes, false,
         "PageSize 2048"},
        {"a read buffer under a page", Nand(2048, 64, 0x20000, 1024), kMinFirstBlockBytes, false,
         "ReadBufferSize 1024"},
        {"raw reads into one page", Nand(2048, 64, 0x20000, 2048), kMinFirstBlockBytes, true,
         "ReadBufferSize 2048"},
        {"raw reads into one raw page", Nand(2048, 64, 0x20000, 2112), kMinFirstBlockBytes, true, ""},
        {"NOR has no pages", Nor(), kMinFirstBlockBytes, true, ""},
        {"NOR without a read buffer", Nor(0), kMinFirstBlockBytes, false, "ReadBufferSize 0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckFlashGeometry(c.g, c.least, c.raw), c.refused) << c.what;
    }
}

TEST(FlashGeometry, ReadFramesAreWholePagesThatDivideTheBlockAndNeverZero) {
    struct Case {
        const char* what;
        FlashGeometry g;
        bool raw;
        bool usb;
        uint32_t frame;
    };
    // The frame is cut down to whole units that fit the buffer: 3072 bytes hold one page of 2048,
    // and 16384 bytes hold 7 raw pages of 2112, of which USB takes 2, or 4224. Below one unit the
    // frame stays at one page or one word, even if that exceeds the buffer, so a loop that
    // advances by frames always ends.
    const Case cases[] = {
        {"standard, USB: 4 pages", Nand(), false, true, 8192},
        {"standard, serial: 2 pages", Nand(), false, false, 4096},
        {"read buffer of 8192, USB", Nand(2048, 64, 0x20000, 8192), false, true, 8192},
        {"read buffer of 8192, serial", Nand(2048, 64, 0x20000, 8192), false, false, 4096},
        {"read buffer of one page and a half", Nand(2048, 64, 0x20000, 3072), false, true, 2048},
        {"raw, USB: 2 raw pages of a buffer of 4", Nand(2048, 64, 0x20000, 8448), true, true, 4224},
        {"raw, USB, a buffer that is no multiple of raw pages", Nand(2048, 64, 0x20000, 16384), true, true,
         4224},
        {"raw, serial: one raw page", Nand(), true, false, 2112},
        {"4 KB pages, 256 KB blocks, USB", Nand(4096, 224, 0x40000, 65536), false, true, 16384},
        {"read buffer under a page: one page", Nand(2048, 64, 0x20000, 1000), false, true, 2048},
        {"NOR: 4096", Nor(), false, true, 4096},
        {"NOR: at most the read buffer", Nor(1024), false, true, 1024},
        {"NOR: whole words of the read buffer", Nor(1030), false, true, 1028},
        {"NOR without a read buffer: one word", Nor(0), false, true, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadFrameSize(c.g, c.raw, c.usb), c.frame) << c.what;
    }
}

TEST(FlashGeometry, BytesPerBlockCountSpareOnlyForPageSpareImagesOnPagedMemory) {
    // 64 pages of 2048 + 64 bytes make 135168. NOR and eMMC have page size 0, so they keep the
    // plain block size even when spare is asked for.
    EXPECT_EQ(BytesPerBlock(Nand(), true), 135168u);
    EXPECT_EQ(BytesPerBlock(Nand(), false), 131072u);
    EXPECT_EQ(BytesPerBlock(Nor(), true), 131072u);
    FlashGeometry emmc{MEMORY_TYPE_EMMC, 0x80000, 128, 0, 0, 4096};
    EXPECT_EQ(BytesPerBlock(emmc, true), 0x80000u);
    EXPECT_TRUE(IsPageSpareImageForDownload(0x80));
    // The two checks part at 0xFF: it is a page-spare image in general but not for a download, so
    // one cannot replace the other.
    EXPECT_FALSE(IsPageSpareImageForDownload(0xFF));
    EXPECT_TRUE(IsPageSpareImage(0xFF));
    EXPECT_FALSE(IsPageSpareImage(0x70));
}

// The sizes by hand: version 1 gives 1024 * 4 + 12 = 4108, version 2 gives (20 + 4) * 4 = 96 and
// version 3 gives three raw pages, 3 * 2112 = 6336. With 32-bit arithmetic the huge reservoir of
// version 2 would wrap to 12 bytes. On an error the size is 0, so a caller has to look at the
// error.
TEST(FlashGeometry, ReservoirControlBlockSizeByBootMinorVersion) {
    struct Case {
        int version;
        uint32_t blocks;
        uint32_t reservoir;
        uint32_t page;
        uint64_t bytes;
        RcbSize::Error error;
    };
    const Case cases[] = {
        {1, 1024, 0, 2048, 4108, RcbSize::Error::None},
        {2, 1024, 20, 2048, 96, RcbSize::Error::None},
        // The loader's reservoir size may be anything: no wrap to a small size.
        {2, 1024, 0xFFFFFFFF, 2048, (uint64_t{0xFFFFFFFF} + 4) * 4, RcbSize::Error::None},
        {3, 2048, 0, 2048, 6336, RcbSize::Error::None},
        {3, 2048, 0, 0, 0, RcbSize::Error::NullPageSize},
        {4, 1024, 0, 2048, 8, RcbSize::Error::None},
        {0, 1024, 0, 2048, 0, RcbSize::Error::UnknownVersion},
        {5, 1024, 0, 2048, 0, RcbSize::Error::UnknownVersion},
    };
    for (const Case& c : cases) {
        const RcbSize size = ReservoirControlBlockSize(c.version, c.blocks, c.reservoir, c.page, 64);
        EXPECT_EQ(size.bytes, c.bytes) << "version " << c.version;
        EXPECT_EQ(size.error, c.error) << "version " << c.version;
    }
}

} // namespace
