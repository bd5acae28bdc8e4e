/*
 * Drives a simulated phone with the messages a host would send and checks the answer codes, the
 * returned bytes, what the flash holds afterwards and which personality runs next. The usual path
 * is a loader image sent through the boot ROM, a memory query that picks the interface, a
 * parameter frame that must fit that memory, then an address followed by erase, load, read or
 * execute. The phone keeps the queried memory and the address between messages, so the order of
 * the sends matters. Code 1 means success, and the 6xx codes expected here tell refusals and
 * failures apart. A CRC check takes two sends: CRC and length before the data to arm it, two zeros
 * after the data to ask for the verdict.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "Commands.h"
#include "HostScripts.h"
#include "MessageHost.h"
#include "TestPhones.h"
#include "app_target/source/BuiltinTargets.h"
#include "app_target/source/Crc.h"
#include "phonesim/core/LoaderImage.h"
#include "phonesim/core/PhoneCore.h"
#include "phonesim/core/Signature.h"
#include "phonesim/core/TargetChip.h"
#include "phonesim/loaders/LoaderResources.h"

using namespace phonesim;
using namespace phonesim::test;

namespace {

// One erase block counted in data bytes: 64 pages of 2048. With 64 spare bytes to a page the same
// block takes 64 * 2112 = 135168 bytes in the raw view, so raw and data offsets must not be mixed.
constexpr uint32_t kBlock = 131072;

// A phone running its main loader, with its memory detected and the parameter frame accepted.
struct Session {
    // The checks here are EXPECT and not ASSERT because a constructor cannot use the return that
    // ASSERT hides. A failed setup therefore goes on into the test body, and the first failure
    // reported is the one to look at. The query number selects the interface and must suit the
    // config's memory.
    explicit Session(const PhoneConfig& config, uint32_t query, uint32_t address = 0)
        : phone(config), host(phone) {
        EXPECT_EQ(LoadViaBootRom(host, TaggedLoader(161), config.chip.internalRamBase), 1);
        // Drops the bus request left by the start of the loader, so that a test which later takes
        // one sees the result of its own execute.
        phone.TakeBusRequest();
        EXPECT_EQ(phone.Current(), PersonalityKind::MainLoader);
        const Detected d = DetectMemory(host, config, address, query);
        EXPECT_EQ(d.code, 1);
        params = d.params;
        id = d.id;
    }
    // Must stay declared before host: members are initialised in declaration order, and host is
    // built from phone.
    PhoneCore phone;
    MessageHost host;
    LoaderParams params;
    FlashDeviceId id;
};

// Fixes the block size for the tests below. The default id 0x10 marks a plain image without pages;
// a page+spare image needs fileSystem set and an id from its own range, such as 0x80, or the CRC
// verdict counts the wrong bytes.
int WriteBlocks(MessageHost& host, uint32_t offset, const Bytes& image, bool fileSystem, uint32_t id = 0x10) {
    return test::WriteBlocks(host, offset, image, kBlock, fileSystem, id);
}

} // namespace

TEST(Loader, ReportsItsVersionAndTheMemoryBehindEachInterface) {
    struct Case {
        const char* name;
        PhoneConfig config;
        uint32_t address;
        uint32_t query;
        uint8_t memType;
    };
    // A memType of 255 means that nothing was found. The address matters for NOR, which is found
    // at 0x20000000 but not at 0x30000000, while the same address with query 3 on a NAND phone
    // finds the RAM.
    const Case cases[] = {
        {"NAND on the NAND interface", NandPhone(), 0xC1300000, 1, 2},
        {"no NOR on a NAND phone", NandPhone(), 0x80000000, 0, 255},
        {"no Pellix on a NAND phone", NandPhone(), 0, 4, 255},
        {"Pellix", PellixPhone(), 0, 4, 3},
        {"NOR at its chip select", NorPhone(), 0x20000000, 0, 1},
        {"nothing at another chip select", NorPhone(), 0x30000000, 0, 255},
        {"eMMC", EmmcPhone(), 0, 2, 4},
        {"S/D-DRAM", NandPhone(), 0x20000000, 3, 5},
        {"OTP burning reports the flash", NandPhone(), 0, 7, 2},
        {"no interface", NandPhone(), 0, 255, 255},
    };
    for (const Case& c : cases) {
        PhoneCore phone(c.config);
        MessageHost host(phone);
        ASSERT_EQ(LoadViaBootRom(host, TaggedLoader(161), c.config.chip.internalRamBase), 1) << c.name;
        EXPECT_EQ(phone.Current(), PersonalityKind::MainLoader) << c.name;
        const HostResult version = host.Send(cmd::LdGetVersion, {}, 64);
        EXPECT_EQ(std::string(version.rx.begin(), version.rx.end()), "7.5.3 Tolvo v0.4 Lite") << c.name;

        // The address goes first because the query looks for memory at the address set last.
        ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(c.address)).code, 1);
        const HostResult answer = host.Send(cmd::LdGetMemoryDevice, U32(c.query), 64);
        ASSERT_EQ(answer.rx.size(), 64u) << c.name;
        // The 64-byte answer is a 52-byte LoaderParams followed by the 12 bytes that start the
        // flash's identification, hence the offset 52.
        const FlashDeviceId id = ReadRecord<FlashDeviceId>(answer.rx, 52);
        EXPECT_EQ(id.MemType, c.memType) << c.name;
        // Types 1 to 4 are the flash kinds of the table and carry the part's ids. Type 5 is RAM
        // and 255 is no memory, so there is no part to compare with.
        if (c.memType >= 1 && c.memType <= 4) {
            EXPECT_EQ(id.ManufId, c.config.memory.part.id.ManufId) << c.name;
            EXPECT_EQ(id.DeviceId0, c.config.memory.part.id.DeviceId0) << c.name;
        }
    }
}

// The values set in the config must come back through detection. The reservoir of 12 comes from
// the argument of NandPhone, and the raw transfer size stays one page with its spare bytes, 2048 +
// 64 = 2112, although the transfer size is 8192.
TEST(Loader, ParameterBlockAndStatusCarryTheLoaderAnswers) {
    PhoneConfig config = NandPhone(12);
    config.loader.transferSize = 8192;
    config.loader.readBufferSize = 32768;
    config.loader.rxBufferType = 3;
    config.loader.eccCorrections = 3;
    config.loader.eccErrors = 1;
    Session s(config, 1);
    EXPECT_EQ(s.host.Send(cmd::LdGetStatus, {}, 8).rx, U32s({3, 1})) << "ECC corrections and errors";
    EXPECT_EQ(s.params.TransferSize, 8192u);
    EXPECT_EQ(s.params.TransferRawSize, 2112u);
    EXPECT_EQ(s.params.ReadBufferSize, 32768u);
    EXPECT_EQ(s.params.RxBufferType, 3u);
    EXPECT_EQ(s.params.ReservoirSize, 12u);
    EXPECT_EQ(s.params.CrcPageSize, 2048u);
    EXPECT_EQ(s.params.MainLoaderFlag, 0u);
}

TEST(Loader, RefusesAParameterFrameThatDoesNotMatchItsFlash) {
    // Offsets count from the start of the frame: 52 bytes of LoaderParams, the flash's
    // identification from 52 and the record for its kind from 84. One byte is enough for a
    // mismatch because the fields are little-endian: 0x08 in the high byte of the block count
    // turns 0x0400 (1024) into 0x0800 (2048), and 0x02 in that of the page size turns 2048 into
    // 512.
    struct Case {
        const char* name;
        size_t at; // byte of the frame to change
        uint8_t value;
        const char* logged;
    } cases[] = {
        {"block count", 52 + 11, 0x08, "NbBlock 2048 (flash has 1024)"},
        {"block size in bytes", 52 + 18, 0x03, "BlockSizeBytes"},
        {"data width", 52 + 8, 2, "DataWidth 2 (flash has 1)"},
        {"page size", 84 + 1, 0x02, "PageSize 512"},
    };
    // The answer to a frame changed by `change`, and what the phone logged about it.
    auto send = [](auto change, std::string& logged) {
        // A new phone for each call, so that a refused frame leaves nothing behind for the next
        // one. Session is of no use here, as it expects its frame to be accepted.
        const PhoneConfig config = NandPhone();
        PhoneCore phone(config);
        MessageHost host(phone);
        EXPECT_EQ(LoadViaBootRom(host, TaggedLoader(161), 0), 1);
        // The frame is compared with the flash found by this query, so the query has to come
        // before it.
        EXPECT_EQ(host.Send(cmd::LdGetMemoryDevice, U32(1), 64).code, 1);
        Bytes frame = ParameterFrame(config, LoaderParams{});
        change(frame);
        const int code = host.Send(cmd::LdSetParameters, frame, 52).code;
        // Relies on the refusal being the last thing logged; a later log line in the phone would
        // hide the text the cases look for.
        logged = phone.Log().back();
        return code;
    };
    for (const Case& c : cases) {
        std::string logged;
        EXPECT_EQ(send([&c](Bytes& f) { f[c.at] = c.value; }, logged), 602) << c.name;
        EXPECT_NE(logged.find(c.logged), std::string::npos) << c.name << ": " << logged;
    }
    std::string logged;
    // 110 bytes leave 26 after the first 84, too few for the NAND record. The log text is not
    // checked, just the code.
    EXPECT_EQ(send([](Bytes& f) { f.resize(110); }, logged), 602) << "a NOR-sized frame";
}

// Writes two partitions of different layout, reads both back and then repeats the first with a
// damaged byte. Verify is switched on at the start and stays on throughout.
TEST(Loader, ProgramsPartitionsAndChecksTheirCrc) {
    const PhoneConfig config = NandPhone();
    Session s(config, 1);
    MessageHost& host = s.host;
    ASSERT_EQ(host.Send(cmd::LdSetVerify, U32(1)).code, 1);
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(0)).code, 1);
    ASSERT_EQ(host.Send(cmd::LdErase, U32(0)).code, 1);

    // A plain image of 2.3 blocks and a page+spare image of 2 blocks.
    const Bytes plain = Pattern(300000, 1);
    // 300000 bytes fill blocks 2 and 3 and reach 37856 bytes into block 4, well clear of the
    // second image in blocks 10 and 11.
    const uint32_t plainAt = 2 * kBlock;
    const Bytes fsData = Pattern(2 * kBlock, 2);
    const Bytes fsRaw = WithSpare(fsData);
    const uint32_t fsAt = 10 * kBlock;

    // Arms the check with the CRC and length of what is about to be sent. This has to come before
    // the blocks, since the loader sums them as they are stored.
    ASSERT_EQ(host.Send(cmd::LdCheckCrc, U32s({Crc::Of(plain), static_cast<uint32_t>(plain.size())})).code,
              1);
    ASSERT_EQ(WriteBlocks(host, plainAt, plain, false), 1);
    EXPECT_EQ(host.Send(cmd::LdCheckCrc, U32s({0, 0})).code, 1);

    // Armed with the CRC and length of the data alone although the raw image is sent. The id 0x80
    // used for the blocks is what tells the loader that there are pages whose spare bytes can be
    // left out.
    ASSERT_EQ(host.Send(cmd::LdCheckCrc, U32s({Crc::Of(fsData), static_cast<uint32_t>(fsData.size())})).code,
              1);
    ASSERT_EQ(WriteBlocks(host, fsAt, fsRaw, true, 0x80), 1);
    EXPECT_EQ(host.Send(cmd::LdCheckCrc, U32s({0, 0})).code, 1) << "CRC over the data, spare bytes left out";

    EXPECT_EQ(ReadBack(host, plainAt, plain.size(), false, 8192), plain);
    // The start address is the same for both views of this partition, as the address counts data
    // bytes. The raw read below goes in steps of 4224 bytes, two pages with their spare bytes.
    EXPECT_EQ(ReadBack(host, fsAt, fsData.size(), false, 8192), fsData);
    EXPECT_EQ(ReadBack(host, fsAt, fsRaw.size(), true, 2 * 2112), fsRaw);

    // The same partition again with one byte changed in flight: the verdict is a CRC error.
    Bytes damaged = plain;
    // Flips one bit in the first of the three blocks. The CRC armed below is still that of the
    // undamaged image.
    damaged[123456] ^= 0x20;
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(plainAt)).code, 1);
    // The blocks must be blank again, as programming can clear bits but not set them. Without the
    // erase the test could fail for that reason and not for the damaged byte.
    ASSERT_EQ(host.Send(cmd::LdErase, U32(static_cast<uint32_t>(plain.size()))).code, 1);
    ASSERT_EQ(host.Send(cmd::LdCheckCrc, U32s({Crc::Of(plain), static_cast<uint32_t>(plain.size())})).code,
              1);
    // Succeeds even with verify on, because the flash holds just what the loader received. The
    // difference from the host's file shows first in the CRC verdict.
    ASSERT_EQ(WriteBlocks(host, plainAt, damaged, false), 1);
    EXPECT_EQ(host.Send(cmd::LdCheckCrc, U32s({0, 0})).code, 607);
    EXPECT_EQ(host.Send(cmd::LdCheckCrc, U32s({0, 0})).code, 607) << "a verdict needs an armed CRC";
}

// The verdict counts the bytes sent for the partition as they were sent when the armed length is theirs
// (the host summed its file whole), and leaves the spare bytes of its pages out only when the length counts
// the pages alone: a page+spare image (ids 0x71 to 0xFE) by the flash's pages, a raw binary (id 0xFF, plain
// data with the spare bytes among it) by the page size for raw CRCs. Other ids have no pages. Whether
// taken as the blocks were stored or read again, and whatever changes the flash after.
TEST(Loader, CrcVerdictCountsThePartitionAsSentOrItsPagesAlone) {
    // 262144 bytes, which is 128 pages. With the spare bytes the image grows to 128 * 2112 =
    // 270336, and the loader can tell from these two lengths which way the host has counted.
    const Bytes pages = Pattern(2 * kBlock, 5);
    const Bytes image = WithSpare(pages); // pages of 2048 bytes, each followed by its 64 spare bytes
    const Bytes odd = Pattern(5000, 7);   // plain data, not whole pages
    // A byte of the second page's spare bytes, which a change after the blocks were stored clears.
    std::size_t spareByte = 2112 + 2048 + 1;
    // Looks for a byte that is not zero, since clearing a zero byte would change nothing and the
    // cases that expect 607 would get 1. The search starts at 4161, the second spare byte of the
    // second page.
    while (image[spareByte] == 0) {
        ++spareByte;
    }
    Bytes otherSpare = image;
    // Differs from the image in one spare byte and in no page byte. A CRC over the image as sent
    // must notice it, while one over the pages alone could not.
    otherSpare[spareByte] ^= 0x40;
    // What happens to the flash between the last block and the verdict. ElsewhereChanged touches a
    // block outside the partition, so the verdict must stay the same even though the loader can no
    // longer rely on the sums it took while storing.
    enum class After { Nothing, ElsewhereChanged, SpareByteCleared };
    struct Case {
        const char* what;
        uint32_t id;
        bool fileSystem; // written with its spare bytes in the spare areas
        uint32_t crcPageSize;
        // A reference into the images above, which must outlive the table. Both members often name
        // the same image, and where they differ the case is about what gets counted.
        const Bytes& sent;
        const Bytes& counted; // the host's CRC is of these bytes, its length theirs
        After after;
        int verdict;
    };
    // Read a row by its two lengths. For image and image the armed length is 270336, the bytes
    // sent, so the spare bytes count. For image and pages it is 262144, which fits when the id
    // gives the loader pages to count: 0x80 and 0xFE take the page size from the flash, 0xFF needs
    // the CRC page size, and 0x10 has none and ends in 607.
    const Case cases[] = {
        {"0x10 as sent", 0x10, false, 2048, odd, odd, After::Nothing, 1},
        {"0x10 as sent, read again", 0x10, false, 2048, odd, odd, After::ElsewhereChanged, 1},
        {"0x10 with spare bytes, as sent", 0x10, false, 2048, image, image, After::Nothing, 1},
        {"0x10 has no pages to count alone", 0x10, false, 2048, image, pages, After::Nothing, 607},

        {"0x80 as sent", 0x80, true, 2048, image, image, After::Nothing, 1},
        {"0x80 as sent, read again", 0x80, true, 2048, image, image, After::ElsewhereChanged, 1},
        {"0x80 as sent counts its spare bytes", 0x80, true, 2048, image, otherSpare, After::Nothing, 607},
        {"0x80 as sent, a spare byte cleared after", 0x80, true, 2048, image, image, After::SpareByteCleared,
         607},
        {"0x80 its pages alone", 0x80, true, 2048, image, pages, After::Nothing, 1},
        {"0x80 its pages alone, read again", 0x80, true, 2048, image, pages, After::ElsewhereChanged, 1},
        {"0x80 its pages alone, a spare byte cleared after", 0x80, true, 2048, image, pages,
         After::SpareByteCleared, 1},
        {"0xFE as sent, no page size for raw CRCs", 0xFE, true, 0, image, image, After::Nothing, 1},
        {"0xFE its pages alone, no page size for raw CRCs", 0xFE, true, 0, image, pages, After::Nothing, 1},

        {"0xFF as sent", 0xFF, false, 2048, image, image, After::Nothing, 1},
        {"0xFF as sent, read again", 0xFF, false, 2048, image, image, After::ElsewhereChanged, 1},
        {"0xFF as sent counts its spare bytes", 0xFF, false, 2048, image, otherSpare, After::Nothing, 607},
        {"0xFF as sent, a spare byte cleared after", 0xFF, false, 2048, image, image, After::SpareByteCleared,
         607},
        {"0xFF not whole pages, as sent", 0xFF, false, 2048, odd, odd, After::Nothing, 1},
        {"0xFF its pages alone", 0xFF, false, 2048, image, pages, After::Nothing, 1},
        {"0xFF its pages alone, read again", 0xFF, false, 2048, image, pages, After::ElsewhereChanged, 1},
        {"0xFF its pages alone, a spare byte cleared after", 0xFF, false, 2048, image, pages,
         After::SpareByteCleared, 1},
        {"0xFF as sent, no page size for raw CRCs", 0xFF, false, 0, image, image, After::Nothing, 1},
        {"0xFF has no pages without a page size for raw CRCs", 0xFF, false, 0, image, pages, After::Nothing,
         607},
    };
    // Block 4. The raw image written as plain data is 8192 bytes longer than two blocks, so it
    // reaches into block 6 and still stays far from block 20, which ElsewhereChanged writes to.
    constexpr uint32_t kAt = 4 * kBlock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PhoneConfig config = NandPhone();
        Session s(config, 1);
        // Starts from the detected parameters and changes one field, so that the second frame
        // still matches the flash and is accepted.
        LoaderParams params = s.params;
        params.CrcPageSize = c.crcPageSize;
        ASSERT_EQ(s.host.Send(cmd::LdSetParameters, ParameterFrame(config, params), 52).code, 1);
        ASSERT_EQ(s.host.Send(cmd::LdSetAdd, U32(0)).code, 1);
        ASSERT_EQ(s.host.Send(cmd::LdErase, U32(0)).code, 1);
        ASSERT_EQ(
            s.host.Send(cmd::LdCheckCrc, U32s({Crc::Of(c.counted), static_cast<uint32_t>(c.counted.size())}))
                .code,
            1);
        ASSERT_EQ(WriteBlocks(s.host, kAt, c.sent, c.fileSystem, c.id), 1);
        // Changes the flash directly and not through a loader command, the way a fault in the
        // memory would. Writing a zero needs no erase, as it just clears bits.
        Memory& flash = *s.phone.GetChip().Flash();
        const uint8_t zero = 0;
        if (c.after == After::ElsewhereChanged) {
            ASSERT_TRUE(flash.Write(20 * kBlock, ByteView(&zero, 1), false).ok());
        } else if (c.after == After::SpareByteCleared) {
            // The image's byte where it lies: the raw view of a page+spare image, the data of a raw binary.
            const uint64_t at = (c.fileSystem ? kAt / 2048 * 2112 : kAt) + spareByte;
            // With the spare byte at 4161, the raw view puts it at 524288 / 2048 * 2112 + 4161 =
            // 544833, and plain data at 524288 + 4161 = 528449. The last argument of Write has to
            // select the same view as the offset.
            ASSERT_TRUE(flash.Write(at, ByteView(&zero, 1), c.fileSystem).ok());
        }
        EXPECT_EQ(s.host.Send(cmd::LdCheckCrc, U32s({0, 0})).code, c.verdict);
    }
}

// The loader takes the CRC of a partition block by block as it stores it; whatever changes the flash
// between the last block and the verdict must still show in the verdict.
TEST(Loader, CrcVerdictSeesChangesMadeAfterTheBlocksWereStored) {
    const Bytes plain = Pattern(3 * kBlock + 777, 3);
    // The image covers blocks 4 to 6 and the first 777 bytes of block 7.
    const uint32_t plainAt = 4 * kBlock;
    struct Case {
        const char* name;
        // An ASSERT that fails in one of these functions leaves that function alone, and the test
        // goes on to ask for the verdict. The first failure in the output is then the cause.
        std::function<void(Session&)> change;
        int verdict;
    };
    const auto at = plainAt + kBlock + 5;
    // The first change writes a zero at this byte, in block 5. Were it zero already, the flash
    // would stay the same and the expected 607 would be wrong.
    ASSERT_NE(plain[kBlock + 5], 0);
    // The three changes reach the loader by different ways: a direct write, its own erase command,
    // and a new mapping of block 6, whose address then leads to another physical block.
    const Case cases[] = {
        {"nothing", [](Session&) {}, 1},
        {"a byte cleared in the flash",
         [&](Session& s) {
             const uint8_t zero = 0;
             ASSERT_TRUE(s.phone.GetChip().Flash()->Write(at, ByteView(&zero, 1), false).ok());
         },
         607},
        {"the partition erased",
         [&](Session& s) {
             ASSERT_EQ(s.host.Send(cmd::LdSetAdd, U32(plainAt)).code, 1);
             ASSERT_EQ(s.host.Send(cmd::LdErase, U32(static_cast<uint32_t>(plain.size()))).code, 1);
         },
         607},
        {"a block of it moved to the reservoir",
         [&](Session& s) { ASSERT_TRUE(s.phone.GetChip().Nand()->Replace(plainAt / kBlock + 2)); }, 607},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(NandPhone(), 1);
        ASSERT_EQ(s.host.Send(cmd::LdSetAdd, U32(0)).code, 1);
        ASSERT_EQ(s.host.Send(cmd::LdErase, U32(0)).code, 1);
        ASSERT_EQ(
            s.host.Send(cmd::LdCheckCrc, U32s({Crc::Of(plain), static_cast<uint32_t>(plain.size())})).code,
            1);
        ASSERT_EQ(WriteBlocks(s.host, plainAt, plain, false), 1);
        // Has to lie between the last block and the verdict. A change made earlier would be
        // overwritten or be part of what the loader summed.
        c.change(s);
        EXPECT_EQ(s.host.Send(cmd::LdCheckCrc, U32s({0, 0})).code, c.verdict);
    }
}

TEST(Loader, ResendsOfBadBlocksLandInTheReservoirUntilItIsFull) {
    PhoneConfig config = NandPhone(2);
    // Three bad blocks against a reservoir of two: the first write uses up both spare blocks and
    // the last one runs out.
    config.memory.injectedBadBlocks = {5, 7, 9};
    Session s(config, 1);
    MessageHost& host = s.host;
    const NandFlash& nand = *s.phone.GetChip().Nand();
    // The flash has 1024 blocks. The reservoir takes two and one more is held back, so it starts
    // at 1024 - 2 - 1 = 1021, and the user area ends with block 1020.
    ASSERT_EQ(nand.ReservoirStart(), 1021u);

    const Bytes first = Pattern(4 * kBlock, 3); // blocks 4 to 7
    // The write succeeds although blocks 5 and 7 are bad. Replacements are handed out upwards from
    // 1021 in the order the failures come up, which the next two checks depend on.
    EXPECT_EQ(WriteBlocks(host, 4 * kBlock, first, false), 1);
    EXPECT_EQ(nand.PhysicalBlock(5), 1021u);
    EXPECT_EQ(nand.PhysicalBlock(7), 1022u);
    EXPECT_EQ(ReadBack(host, 4 * kBlock, first.size(), false, 8192), first);

    // Asks for two entries. The answer is four words of header and one word per entry, 24 bytes,
    // so the entries are at bytes 16 and 20 and the count of used replacements at byte 4.
    const HostResult rcb = host.Send(cmd::LdGetRcb, U32s({0, 2}), (2 + 4) * 4);
    ASSERT_EQ(rcb.code, 1);
    EXPECT_EQ(ReadU32Le(rcb.rx, 4), 2u);
    // The low half of an entry is the bad block and the high half its replacement: block 5 moved
    // to 1021 gives 0x03FD0005.
    EXPECT_EQ(ReadU32Le(rcb.rx, 16), 5u | (1021u << 16));
    EXPECT_EQ(ReadU32Le(rcb.rx, 20), 7u | (1022u << 16));

    // Block 8 is good and block 9 is the third bad one, so this write fails at its second block.
    EXPECT_EQ(WriteBlocks(host, 8 * kBlock, Pattern(2 * kBlock, 4), false), 610)
        << "block 9 has nowhere to go";
}

TEST(Loader, PlacesBadBlocksItselfWhenItHoldsTheWholeImage) {
    PhoneConfig config = NandPhone(1);
    config.loader.rxBufferType = 3; // DDR buffer: one write command for the whole image
    config.memory.injectedBadBlocks = {3, 4};
    Session s(config, 1);
    // Covers blocks 2 to 5, with the bad blocks 3 and 4 in the middle. The host has no chance to
    // send a single block again, as the whole image goes in one command.
    const Bytes image = Pattern(4 * kBlock, 5);
    ASSERT_EQ(s.host.Send(cmd::LdSetAdd, U32(2 * kBlock)).code, 1);
    EXPECT_EQ(s.host.Send(cmd::LdLoadData, image).code, 615)
        << "the second bad block finds the reservoir full";
    // With a reservoir of one, the only replacement is 1024 - 1 - 1 = 1022, and block 3 gets it
    // because it fails first.
    EXPECT_EQ(s.phone.GetChip().Nand()->PhysicalBlock(3), 1022u);
    // Reads blocks 2 and 3 only, the second of them through its replacement. What was written
    // before the failure has to be kept; blocks 4 and 5 are not looked at.
    EXPECT_EQ(ReadBack(s.host, 2 * kBlock, 2 * kBlock, false, 8192),
              Bytes(image.begin(), image.begin() + 2 * kBlock));
}

TEST(Loader, HandsOutTheReservoirControlBlockInChunks) {
    PhoneConfig config = NandPhone(8);
    config.memory.injectedBadBlocks = {1};
    Session s(config, 1);
    MessageHost& host = s.host;
    // Writes to the bad block 1 so that the reservoir is in use before the format. Otherwise the
    // zero count checked below would prove nothing.
    ASSERT_EQ(WriteBlocks(host, kBlock, Pattern(kBlock, 6), false), 1);
    ASSERT_EQ(host.Send(cmd::LdFormatBbm, U32(1)).code, 1);

    const size_t size = (1024 + 3) * 4; // version 1: one word per block and three more
    // The two words are the start of the chunk and the version. The answer of 1027 words, 4108
    // bytes, is too long for one message and is fetched in pieces.
    const HostResult rcb = host.Send(cmd::LdInitBbm, U32s({0, 1}), size);
    ASSERT_EQ(rcb.code, 1);
    ASSERT_EQ(rcb.rx.size(), size);
    EXPECT_EQ(ReadU32Le(rcb.rx, 0), 0x01424352u);
    EXPECT_EQ(ReadU32Le(rcb.rx, 4), 0u) << "the format emptied the reservoir";
    // The block came in three messages, so the first of them is third from the end of what was
    // sent. It is the command byte followed by the words 0 and 1, little-endian. Another command
    // sent before this line would shift the index.
    const Bytes& start = host.Sent()[host.Sent().size() - 3];
    EXPECT_EQ(start, (Bytes{0x49, 0, 0, 0, 0, 1, 0, 0, 0})) << "the first message starts the init";
    ASSERT_EQ(host.Send(cmd::LdGetStatus, {}, 8).code, 1);
    EXPECT_EQ(host.Send(cmd::LdInitBbm, U32s({0, 9}), 8).code, 612) << "unknown version";
}

TEST(Loader, BurnsAndReadsOtpThroughWordLists) {
    Session s(NandPhone(), 1);
    MessageHost& host = s.host;
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(0)).code, 1);
    // Query 7 turns the loads that follow into OTP lists and not flash data. It still reports the
    // NAND, type 2.
    ASSERT_EQ(ReadRecord<FlashDeviceId>(host.Send(cmd::LdGetMemoryDevice, U32(7), 64).rx, 52).MemType, 2);

    // Register burn on a chip with registers named by index: 1, the OTP size, then 16 records.
    const Bytes list = OtpBurnList(512, {{2, 0xAB}, {5, 0xCD}});
    ASSERT_EQ(host.Send(cmd::LdLoadData, list).code, 1);
    // The list is loaded first and burnt by this second command, which names its length. The
    // answer has the layout of the list, with a status in the first word where 0 is success.
    const HostResult burnt = host.Send(cmd::LdBurnOtp, U32(static_cast<uint32_t>(list.size())), list.size());
    ASSERT_EQ(burnt.rx.size(), list.size());
    EXPECT_EQ(ReadU32Le(burnt.rx, 0), 0u);
    // Skips two header words and five records, then takes the third word of record 5: word 19,
    // byte 76.
    EXPECT_EQ(ReadU32Le(burnt.rx, 4 * (2 + 3 * 5 + 2)), 0xCDu);

    // A register takes added bits and keeps the ones it holds.
    ASSERT_EQ(host.Send(cmd::LdLoadData, OtpBurnList(512, {{2, 0x11}})).code, 1);
    // The length of the first list is used again, as it depends on the OTP size and not on the
    // registers named in it.
    const HostResult again = host.Send(cmd::LdBurnOtp, U32(static_cast<uint32_t>(list.size())), list.size());
    EXPECT_EQ(ReadU32Le(again.rx, 0), 0u);
    EXPECT_EQ(ReadU32Le(again.rx, 4 * (2 + 3 * 2)), 0u);
    // 0xAB with 0x11 added is 0xBB: the bits already burnt stay, and the new ones are joined to
    // them.
    EXPECT_EQ(ReadU32Le(again.rx, 4 * (2 + 3 * 2 + 2)), 0xBBu);

    const Bytes read = OtpReadList(512);
    const HostResult values = host.Send(cmd::LdReadOtp, read, read.size() - 4);
    // The answer is one word shorter than the request because it has one header word and not two:
    // 1 + 16 * 3 = 49 words, 196 bytes. That is why the offsets below start from 1.
    ASSERT_EQ(values.rx.size(), read.size() - 4);
    EXPECT_EQ(ReadU32Le(values.rx, 0), 0u);
    EXPECT_EQ(ReadU32Le(values.rx, 4 * (1 + 3 * 2 + 2)), 0xBBu);
    EXPECT_EQ(ReadU32Le(values.rx, 4 * (1 + 3 * 5 + 1)), 5u) << "the register's index";
}

TEST(Loader, BurnsLockBitsOnChipsThatNameRegistersByAddress) {
    PhoneConfig config = NandPhone();
    config.chip.addressedOtp = true;
    // 2048 bits make 64 registers, which the loop below has to match with its 64 records.
    config.chip.otpBits = 2048;
    Session s(config, 1);
    MessageHost& host = s.host;
    ASSERT_EQ(host.Send(cmd::LdGetMemoryDevice, U32(7), 64).code, 1);
    // The first word tells the kinds of list apart: 2 for lock bits, 1 for registers. A lock list
    // is just this word and the bits, 8 bytes.
    ASSERT_EQ(host.Send(cmd::LdLoadData, U32s({2, 0xC0})).code, 1);
    const HostResult lock = host.Send(cmd::LdBurnOtp, U32(8), 8);
    EXPECT_EQ(lock.rx, U32s({0, 0xC0}));
    const HostResult read = host.Send(cmd::LdReadOtp, U32s({8, 2, 0}), 8);
    EXPECT_EQ(read.rx, U32s({0, 0xC0}));

    // With OTP LOCK set no register burns any more.
    ASSERT_EQ(host.Send(cmd::LdLoadData, U32s({2, 0x01})).code, 1);
    ASSERT_EQ(host.Send(cmd::LdBurnOtp, U32(8), 8).code, 1);
    // Unlike the list for registers named by index, this one has no OTP size after the 1. It is 1
    // + 64 * 3 = 193 words long.
    std::vector<uint32_t> words = {1};
    // The second word of a record is the register's address: 0x100 to 0x117 for the first 24 and
    // 0x200 to 0x227 for the other 40. Record 4 alone is marked for burning, with the value 0x55.
    for (uint32_t i = 0; i < 64; ++i) {
        words.insert(words.end(),
                     {i == 4 ? 1u : 0u, i < 24 ? 0x100 + i : 0x200 + i - 24, i == 4 ? 0x55u : 0u});
    }
    Bytes list;
    for (uint32_t w : words) {
        PutU32Le(list, w);
    }
    ASSERT_EQ(host.Send(cmd::LdLoadData, list).code, 1);
    const HostResult burnt = host.Send(cmd::LdBurnOtp, U32(static_cast<uint32_t>(list.size())), list.size());
    EXPECT_EQ(ReadU32Le(burnt.rx, 0), 0x04u) << "general lock bit set";
    // Looks at the chip itself, so that a refusal in the answer cannot hide a register that was
    // burnt all the same.
    EXPECT_EQ(s.phone.GetChip().OtpRegisters().Word(4), 0u);
}

TEST(Loader, RefusesWhatTheChipCannotDo) {
    struct Case {
        const char* name;
        uint32_t address;
        int command;
        Bytes tx;
        size_t rx;
        int expected;
    };
    // 1021 blocks are 133824512 bytes. The number follows from the reservoir of 2 given to the
    // sessions below and has to change with it.
    const uint32_t end = 1021 * kBlock; // end of the user area with a reservoir of 2
    // Reads and writes have two codes each, depending on where they start. A read from end - 4096
    // starts inside and runs over, which gives 620, while one that starts behind the end gives
    // 623. Writes answer 614 and 611 in the same way, and erases give 604 for both.
    const Case cases[] = {
        {"read past the end", end - 4096, cmd::LdReadData, {}, 8192, 620},
        {"read outside the memory", end + 0x1000, cmd::LdReadData, {}, 8192, 623},
        {"read too long for one answer", 0, cmd::LdReadData, {}, 65536, 620},
        {"write outside the memory", end, cmd::LdLoadData, Bytes(16, 0), 0, 611},
        {"write past the end", end - 8, cmd::LdLoadData, Bytes(16, 0), 0, 614},
        {"erase outside the memory", end, cmd::LdErase, U32(0), 0, 604},
        {"erase past the end", end - kBlock, cmd::LdErase, U32(2 * kBlock), 0, 604},
        {"OTP list not in whole words", 0, cmd::LdReadOtp, Bytes(9, 0), 8, 602},
        {"memory query of the wrong length", 0, cmd::LdGetMemoryDevice, Bytes(2, 0), 64, 609},
        {"card identification without an eMMC", 0, cmd::LdGetEmmcCid, {}, 32, 602},
    };
    for (const Case& c : cases) {
        Session s(NandPhone(2), 1);
        ASSERT_EQ(s.host.Send(cmd::LdSetAdd, U32(c.address)).code, 1) << c.name;
        EXPECT_EQ(s.host.Send(c.command, c.tx, c.rx).code, c.expected) << c.name;
        // The failing command returns its own code, and the phone also keeps an error for this
        // second command to fetch. The check asks for a value other than zero and not for a
        // certain one.
        const HostResult code = s.host.Send(cmd::GetErrorCode, {}, 4);
        EXPECT_NE(ReadU16Le(code.rx, 0), 0) << c.name << ": the error code can be fetched";
    }
}

TEST(Loader, ReturnsToTheBootRomKeepingTheFlashButNotItsOwnState) {
    Session s(NandPhone(), 1);
    MessageHost& host = s.host;
    const Bytes image = Pattern(kBlock, 7);
    // Switched on here so that the end of the test can show that the next loader does not take it
    // over.
    ASSERT_EQ(host.Send(cmd::LdSetVerify, U32(1)).code, 1);
    ASSERT_EQ(WriteBlocks(host, 0, image, false), 1);

    ASSERT_EQ(host.Send(cmd::LdExecuteBootRom, Bytes{1}).code, 1);
    EXPECT_EQ(s.phone.Current(), PersonalityKind::BootRom);
    const auto bus = s.phone.TakeBusRequest();
    ASSERT_TRUE(bus);
    EXPECT_EQ(bus->kind, BusRequest::Kind::Reenumerate);
    EXPECT_EQ(bus->delayMs, 100u + 50u);
    // Sends a command of the boot ROM, which shows that it really answers and is not just reported
    // as current.
    EXPECT_EQ(host.Send(cmd::BrGetSignature, {}, 32).rx.size(), 32u);

    ASSERT_EQ(LoadViaBootRom(host, TaggedLoader(161), 0), 1);
    // The new loader starts without a detected memory, so the query is needed again before the
    // flash can be read.
    ASSERT_EQ(host.Send(cmd::LdGetMemoryDevice, U32(1), 64).code, 1);
    EXPECT_EQ(ReadBack(host, 0, image.size(), false, 8192), image);
    // The verify switch is off in the new loader: a write over programmed bytes goes unnoticed.
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(0)).code, 1);
    // The bytes left in the flash are the old ones with their high halves cleared, not the 0x0F
    // that was sent, and yet the answer is 1.
    EXPECT_EQ(host.Send(cmd::LdLoadData, Bytes(16, 0x0F)).code, 1);
    ASSERT_EQ(host.Send(cmd::LdSetVerify, U32(1)).code, 1);
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(0)).code, 1);
    // After the write above no high bits are left, so 0xF0 leaves zeros in the flash. With verify
    // on the difference is found and reported as 606.
    EXPECT_EQ(host.Send(cmd::LdLoadData, Bytes(16, 0xF0)).code, 606);
}

TEST(Loader, LoaderOfTheMainLoaderBringsTheMainLoaderIntoExternalRam) {
    PhoneConfig config = NandPhone();
    PhoneCore phone(config);
    MessageHost host(phone);
    ASSERT_EQ(LoadViaBootRom(host, TaggedLoader(260), 0), 1);
    EXPECT_EQ(phone.Current(), PersonalityKind::LoaderOfMainLoader);
    phone.TakeBusRequest();

    EXPECT_EQ(ReadRecord<FlashDeviceId>(host.Send(cmd::LdGetMemoryDevice, U32(1), 64).rx, 52).MemType, 255)
        << "it drives no flash";
    const uint32_t sdram = config.chip.sdramBase;
    // Sets the address for the query and also for the erase and load further down, which run
    // without setting it again.
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(sdram)).code, 1);
    const HostResult detected = host.Send(cmd::LdGetMemoryDevice, U32(3), 64);
    EXPECT_EQ(ReadRecord<FlashDeviceId>(detected.rx, 52).MemType, 5);
    EXPECT_EQ(ReadRecord<LoaderParams>(detected.rx, 0).MainLoaderFlag, 1u);
    // Borrowed from a NOR phone and cut after 84 bytes: 52 of parameters and 32 of identification.
    // The kind record behind them is left off.
    const Bytes frame = ParameterFrame(NorPhone(), LoaderParams{});
    ASSERT_EQ(host.Send(cmd::LdSetParameters, Bytes(frame.begin(), frame.begin() + 84), 52).code, 1)
        << "RAM takes the frame without a kind record";

    // Only the image the boot ROM receives carries the link tag: the main loader takes its link from
    // the loader that starts it.
    const Bytes main = TaggedLoader(247, "----");
    ASSERT_EQ(host.Send(cmd::LdErase, U32(static_cast<uint32_t>(main.size()))).code, 1);
    ASSERT_EQ(host.Send(cmd::LdLoadData, main).code, 1);
    // The load has moved the address to the end of the image, so it must go back to the start
    // before the execute.
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(sdram)).code, 1);
    ASSERT_EQ(host.Send(cmd::LdExecute, Bytes{1}).code, 1);
    EXPECT_EQ(phone.Current(), PersonalityKind::MainLoader);
    EXPECT_EQ(phone.TakeBusRequest()->delayMs, 150u);
}

TEST(Loader, NorProgramOverUnerasedBytesShowsAsCorruption) {
    const PhoneConfig config = NorPhone();
    Session s(config, 0, config.memory.base);
    MessageHost& host = s.host;
    // Four parameter blocks of 32768 bytes are 131072, so the address lies one kBlock above the
    // base.
    const uint32_t at = config.memory.base + 4 * 32768; // first main block after the parameter blocks
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(at)).code, 1);
    ASSERT_EQ(host.Send(cmd::LdErase, U32(kBlock)).code, 1);
    ASSERT_EQ(host.Send(cmd::LdLoadData, Bytes(64, 0xF0)).code, 1);

    const Bytes second(64, 0x0F);
    // The check is armed after the first load, so that the verdict covers the second one alone.
    ASSERT_EQ(host.Send(cmd::LdCheckCrc, U32s({Crc::Of(second), 64})).code, 1);
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(at)).code, 1);
    // Answers 1 because verify is off in this session. The damage is left for the CRC to find.
    ASSERT_EQ(host.Send(cmd::LdLoadData, second).code, 1);
    EXPECT_EQ(host.Send(cmd::LdCheckCrc, U32s({0, 0})).code, 607);
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(at)).code, 1);
    // 0xF0 and 0x0F have no bit in common, so programming one over the other leaves zeros.
    EXPECT_EQ(host.Send(cmd::LdReadData, {}, 64).rx, Bytes(64, 0x00));
}

TEST(Loader, EmmcReportsItsGeometryAndStoresFlat) {
    const PhoneConfig config = EmmcPhone();
    PhoneCore phone(config);
    MessageHost host(phone);
    ASSERT_EQ(LoadViaBootRom(host, TaggedLoader(239), 0), 1);
    ASSERT_EQ(host.Send(cmd::LdGetMemoryDevice, U32(2), 64).code, 1);
    const HostResult cid = host.Send(cmd::LdGetEmmcCid, {}, 32);
    ASSERT_EQ(cid.rx.size(), 32u);
    // 128 blocks of 512 KiB make a flash of 64 MiB.
    EXPECT_EQ(ReadU16Le(cid.rx, 10), 128u) << "blocks";
    EXPECT_EQ(ReadU32Le(cid.rx, 16), 512u * 1024) << "block size in bytes";

    Bytes frame;
    AppendRecord(frame, LoaderParams{});
    // The 32-byte identification answer serves as the second part of the frame as it is, which
    // makes 52 + 32 = 84 bytes.
    frame.insert(frame.end(), cid.rx.begin(), cid.rx.end());
    ASSERT_EQ(host.Send(cmd::LdSetParameters, frame, 52).code, 1);
    const Bytes data = Pattern(5000, 8);
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(0x100000)).code, 1);
    // Loaded without an erase before it, with a length that is no multiple of a page or block, and
    // read back unchanged.
    ASSERT_EQ(host.Send(cmd::LdLoadData, data).code, 1);
    EXPECT_EQ(ReadBack(host, 0x100000, data.size(), false, 4096), data);
}

// The serial first stage of the first chip type, untagged (it came as Intel HEX), brings the main
// loader into the internal RAM it runs in without a memory query; the main loader then needs its own
// tag.
TEST(Loader, TheSerialFirstStageTakesTheMainLoaderIntoInternalRam) {
    const int target = 12;
    const BuiltinTarget& t = *FindBuiltinTarget(target);
    // The two runs differ just in the tag of the main loader: one with the serial link's tag
    // starts, one without it leaves the phone silent.
    struct Case {
        const char* tag;
        PersonalityKind runs;
    } cases[] = {{"UART", PersonalityKind::MainLoader}, {"----", PersonalityKind::Silent}};
    for (const Case& c : cases) {
        PhoneConfig config = NandPhone();
        config.chip = *ChipForTarget(target, 7);
        config.link = LinkKind::Serial;
        PhoneCore phone(config);
        MessageHost host(phone);
        const LoaderResource* hex = FindLoaderResource(t.loaders.fbloader_id);
        ASSERT_NE(hex, nullptr);
        // Sent in pieces of 512 bytes, the last one cut to what is left.
        for (size_t at = 0; at < hex->size; at += 512) {
            ASSERT_EQ(host.Send(cmd::BrSecureLoadData,
                                Bytes(hex->data + at, hex->data + std::min(hex->size, at + 512)))
                          .code,
                      1);
        }
        // The check ends the download: a zero byte means accepted, and the phone then runs the
        // first stage, as the next line expects.
        ASSERT_EQ(host.Send(cmd::BrCheckSecureLoad, {}, 1).rx, Bytes{0});
        ASSERT_EQ(phone.Current(), PersonalityKind::LoaderOfMainLoader);

        const uint32_t ram = config.chip.internalRamBase;
        // No memory query has been sent so far, so the external RAM is still unknown and refuses
        // the load. The same load into internal RAM works below.
        ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(config.chip.sdramBase)).code, 1);
        EXPECT_EQ(host.Send(cmd::LdLoadData, Bytes(512, 0)).code, 611) << "elsewhere it needs the query";
        const Bytes main = TaggedLoader(t.loaders.mainloader_id, c.tag);
        ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(ram)).code, 1);
        // The address is set once before the loop. Each load goes on where the one before it
        // ended, so a lost frame would shift the rest of the image.
        for (size_t at = 0; at < main.size(); at += 512) {
            ASSERT_EQ(host.Send(cmd::LdLoadData, Bytes(main.begin() + static_cast<std::ptrdiff_t>(at),
                                                       main.begin() + static_cast<std::ptrdiff_t>(
                                                                          std::min(main.size(), at + 512))))
                          .code,
                      1)
                << c.tag << ", frame at " << at;
        }
        ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(ram)).code, 1);
        // The execute answers 1 for both tags. Whether the image really runs shows only in the
        // personality checked next.
        ASSERT_EQ(host.Send(cmd::LdExecute, Bytes{1}).code, 1);
        EXPECT_EQ(phone.Current(), c.runs) << c.tag;
    }
}

TEST(Loader, AnswersTheProtectionRegisterAtTheSecureAddress) {
    for (const Protection protection : {Protection::None, Protection::Aes}) {
        PhoneConfig config = NandPhone();
        config.protection = protection;
        Session s(config, 1);
        const Bytes data = Pattern(kBlock, 3);
        ASSERT_EQ(WriteBlocks(s.host, 0, data, false), 1);
        ASSERT_EQ(s.host.Send(cmd::LdSetAdd, U32(config.chip.otpSecureAddress)).code, 1);
        const HostResult word = s.host.Send(cmd::LdReadData, {}, 4);
        ASSERT_EQ(word.code, 1);
        // A four-byte read at this address returns the protection state, with the top bit set on a
        // protected chip and zero on an open one.
        EXPECT_EQ(ReadU32Le(word.rx, 0), protection == Protection::Aes ? 0x80000000u : 0u);
        ASSERT_EQ(s.host.Send(cmd::LdSetAdd, U32(0)).code, 1);
        EXPECT_EQ(s.host.Send(cmd::LdReadData, {}, 8).rx, Bytes(data.begin(), data.begin() + 8))
            << "longer reads see the flash";
    }
}

// A loader starts an image from flash as the boot ROM does: a protected chip only with its signature
// in the image's area.
TEST(Loader, AProtectedChipStartsASignedImageFromFlashOnlyWithItsSignature) {
    // Where the signature area starts in the image. The same offset is given to BuildLoaderImage
    // and used for the copy below, and the two must agree.
    constexpr uint32_t kArea = 4096;
    const PhoneConfig open = NorPhone();
    const uint32_t base = open.memory.base;
    const uint32_t length = open.chip.signatureLength;
    const Bytes image = BuildLoaderImage(ImageKind::Application, 902, 0, "app", 8000, {kArea, length});
    for (const bool signedFirst : {false, true}) {
        PhoneConfig config = open;
        config.protection = Protection::Aes;
        Session s(config, 0, base);
        ASSERT_EQ(s.host.Send(cmd::LdSetAdd, U32(base)).code, 1);
        ASSERT_EQ(s.host.Send(cmd::LdErase, U32(static_cast<uint32_t>(image.size()))).code, 1);
        Bytes written = image;
        if (signedFirst) {
            // Made from the config of this very chip, so it fits no matter which image it is put
            // into. The image built above has the area but not this signature.
            const Bytes signature = ChipDigest(config.chip, "signature", length);
            std::copy(signature.begin(), signature.end(), written.begin() + kArea);
        }
        ASSERT_EQ(s.host.Send(cmd::LdLoadData, written).code, 1);
        ASSERT_EQ(s.host.Send(cmd::LdSetAdd, U32(base)).code, 1);
        // Compares success with the expected outcome, so the unsigned image may be refused with
        // whatever code. The loader must then still be running, which the next check covers.
        EXPECT_EQ(s.host.Send(cmd::LdExecute, Bytes{1}).code == 1, signedFirst);
        EXPECT_EQ(s.phone.Current(),
                  signedFirst ? PersonalityKind::Application : PersonalityKind::MainLoader);
    }
}

// Address 0 is the internal RAM where the boot ROM put the running loader: the jump to 0 that ends a
// download starts no stage again. A loader that has not run yet starts.
TEST(Loader, AJumpBackIntoALoaderThatRanStartsNoStageAgain) {
    const PhoneConfig config = NandPhone();
    // The test is about a jump to the address the running loader was loaded to. If the internal
    // RAM began elsewhere, address 0 would be another case.
    ASSERT_EQ(config.chip.internalRamBase, 0u);
    const uint32_t sdram = config.chip.sdramBase;
    Session s(config, 1);
    ASSERT_EQ(s.host.Send(cmd::LdSetAdd, U32(sdram)).code, 1);
    // From here on the RAM is the memory loads go to, which the second half needs to place another
    // loader there.
    ASSERT_EQ(s.host.Send(cmd::LdGetMemoryDevice, U32(3), 64).code, 1) << "the S/D-DRAM from here on";
    ASSERT_EQ(s.host.Send(cmd::LdSetAdd, U32(0)).code, 1);
    ASSERT_EQ(s.host.Send(cmd::LdExecute, Bytes{0}).code, 1);
    EXPECT_EQ(s.phone.Current(), PersonalityKind::MainLoader);
    EXPECT_FALSE(s.phone.TakeBusRequest()) << "it stays on the bus";
    EXPECT_EQ(s.host.Send(cmd::LdGetVersion, {}, 64).code, 1);

    ASSERT_EQ(s.host.Send(cmd::LdSetAdd, U32(sdram)).code, 1);
    // A loader with another id than the 161 that is running, at an address nothing has run from,
    // so the execute below starts it.
    ASSERT_EQ(s.host.Send(cmd::LdLoadData, TaggedLoader(239, "----")).code, 1);
    ASSERT_EQ(s.host.Send(cmd::LdSetAdd, U32(sdram)).code, 1);
    ASSERT_EQ(s.host.Send(cmd::LdExecute, Bytes{1}).code, 1);
    const auto bus = s.phone.TakeBusRequest();
    ASSERT_TRUE(bus);
    EXPECT_EQ(bus->kind, BusRequest::Kind::Reenumerate) << "another loader runs";
}

// NAND, Pellix and eMMC are written from address 0; an execute at the window of their interface boots
// what they hold from their start. One at an address of the flash itself (the jump to 0 that ends a
// download without Exec) runs nothing there: the loader goes on, and the phone stays on the bus.
TEST(Loader, AnExecuteAtTheInterfaceWindowBootsTheFlashFromItsStart) {
    struct Case {
        const char* name;
        PhoneConfig config;
        uint32_t query;
        uint32_t window;
    };
    const Case cases[] = {
        {"NAND", NandPhone(), 1, 0xC1300000},
        {"Pellix", PellixPhone(), 4, 0x80000000},
        {"eMMC", EmmcPhone(), 2, 0xC3008000},
    };
    // 10000 bytes, so the offset 0x1000 used below lies inside the image but not at its start.
    const Bytes image = BuildLoaderImage(ImageKind::Application, 903, 0, "app", 10000);
    for (const Case& c : cases) {
        // The window and the flash's own addresses are separate. At the window the start of the
        // flash boots, while 0x1000 further on there is nothing to start and the phone goes
        // silent. At 0 and 0x1000 the loader simply goes on.
        const std::pair<uint32_t, PersonalityKind> executes[] = {
            {c.window + 0x1000, PersonalityKind::Silent},
            {c.window, PersonalityKind::Application},
            {0, PersonalityKind::MainLoader},
            {0x1000, PersonalityKind::MainLoader},
        };
        for (const auto& [at, runs] : executes) {
            PhoneConfig config = c.config;
            // Puts the interface window where the case expects it. It has to be set before the
            // session builds its phone from the config.
            config.memory.base = c.window;
            Session s(config, c.query);
            ASSERT_EQ(s.host.Send(cmd::LdSetAdd, U32(0)).code, 1) << c.name;
            // The erase leaves the address at 0, so the load after it writes the image from the
            // start of the flash.
            ASSERT_EQ(s.host.Send(cmd::LdErase, U32(static_cast<uint32_t>(image.size()))).code, 1) << c.name;
            ASSERT_EQ(s.host.Send(cmd::LdLoadData, image).code, 1) << c.name;
            s.phone.TakeBusRequest();
            ASSERT_EQ(s.host.Send(cmd::LdSetAdd, U32(at)).code, 1);
            // Answers 1 in all four cases, even when nothing starts, so the result has to be read
            // from the personality.
            ASSERT_EQ(s.host.Send(cmd::LdExecute, Bytes{0}).code, 1);
            EXPECT_EQ(s.phone.Current(), runs) << c.name << " at " << std::hex << at;
            if (runs == PersonalityKind::MainLoader) {
                EXPECT_FALSE(s.phone.TakeBusRequest()) << c.name << ": it stays on the bus";
                EXPECT_EQ(s.host.Send(cmd::LdGetVersion, {}, 64).code, 1) << c.name << ": and answers";
            }
        }
    }
}
