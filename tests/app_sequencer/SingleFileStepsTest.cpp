// The single-binary sequencer's steps against fake link functions: the memory type of a location and
// the RAM check, the erase ranges and estimates, the signature blocks and the buffer written back, the
// reservoir control block by BBM version, the upload names and the signed-image checks.

#include "SingleFileFixture.h"

#include "link/LinkCommands.h"
#include "security/SecurityPKI.h"

#include <gmock/gmock.h>

#include <cstring>
#include <tuple>

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace seqtest {
namespace {

// Reads four bytes from `at` in little-endian order. Passing `data() + at` drops the vector's
// size, so the caller must know that four bytes are there. Address payloads and the random word of
// the RAM check are both compared through it.
uint32_t U32Of(const std::vector<uint8_t>& bytes, std::size_t at = 0) {
    uint32_t v = 0;
    CSequencer::ReadU32Le(bytes.data() + at, v);
    return v;
}

class SingleFileSteps : public SingleFileFixture {
protected:
    // The order matters: the target and its image come first, the run is set up on them, and the
    // fake link is attached last. Tests change geometry, memory type and signature fields after
    // this call, and they count link calls per case, so each call must leave an empty call record.
    // The default image is 1000 body bytes behind a 72-byte header, which is why 1072 turns up in
    // the expected lengths.
    void Prepare(int targetId, int location, int cmd, bool usb = true,
                 const std::vector<uint8_t>& app = AppImage(1000)) {
        UseTarget(targetId, location, cmd, app);
        SetUpRun();
        UseFakeLink(usb);
    }
    // Answers every send with 1 and fills what is read with `fill`; `received` is what was asked for.
    static void AnswerReads(uint8_t fill = 0) {
        // The handler is shared state of the fake link, so it is replaced under the link's mutex.
        std::lock_guard lock(fakelink::S().mutex);
        // `fill` is captured by value because the handler outlives this function.
        fakelink::S().onSend = [fill](const fakelink::Call& c, uint8_t* rx, int* received) {
            // Commands that read nothing back arrive without a buffer or with a length of 0, so
            // the fill must be skipped for them.
            if (rx != nullptr && c.rxLength > 0) {
                std::memset(rx, fill, static_cast<std::size_t>(c.rxLength));
            }
            if (received != nullptr) {
                *received = c.rxLength;
            }
            return 1;
        };
    }
    static std::vector<std::tuple<uint32_t, uint32_t, int>> Erases() { return fakelink::Erases(); }
    // The (address, bytes) of each loader load.
    static std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Loads() {
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> loads;
        // A load carries bytes but no address; the address went out earlier in a CMD_LD_SET_ADD.
        // The helper pairs the two, so a test can compare where the bytes landed as well as what
        // they were.
        for (const fakelink::AddressedCall& a :
             fakelink::AddressedCallsOf(CMD_LD_LOAD_DATA, CMD_LD_SET_ADD)) {
            loads.emplace_back(a.address, a.call.tx);
        }
        return loads;
    }
};

// The RAM check writes a random word at the application address, reads it back and compares.
// Fixing the random source at 0x5AC3E1F7 lets the fake link either echo the word or answer 0,
// which gives both outcomes. Locations that already settle the type must send no command.
TEST_F(SingleFileSteps, MemoryTypeOfTheLocation) {
    struct Case {
        const char* what;
        int target;
        int location;
        int specificType; // -1: the target's own
        int ram;          // the RAM check: 1 confirms, 0 reads something else, -1 not asked
        int type;         // -1: the run ends
        const char* error;
    };
    // The same location can give different results: MEMORY_DEVICE_EXTBUS_CS0 is NOR on target 3
    // and Pellix on target 14. A failed check also differs: a device declared as static RAM ends
    // the run, while an undeclared one is reported as not detected. Target 12 reaches those two
    // results without sending the check.
    const Case cases[] = {
        {"internal RAM", 14, MEMORY_DEVICE_SCRAM, -1, -1, MEMORY_TYPE_RAM, nullptr},
        {"static RAM confirmed", 14, MEMORY_DEVICE_USER, 1, 1, MEMORY_TYPE_RAM, nullptr},
        {"static RAM not confirmed", 14, MEMORY_DEVICE_USER, 1, 0, -1,
         "Err 001 - Error BR does not detect RAM"},
        {"static RAM, first target type", 12, MEMORY_DEVICE_USER, 1, -1, -1,
         "Err 001 - Error BR does not detect RAM"},
        {"S/D-DRAM", 14, MEMORY_DEVICE_SDRAM, -1, -1, MEMORY_TYPE_SD_DRAM, nullptr},
        {"NAND", 14, MEMORY_DEVICE_NAND, -1, -1, MEMORY_TYPE_NAND, nullptr},
        {"eMMC1", 14, MEMORY_DEVICE_EMMC1, -1, -1, MEMORY_TYPE_EMMC, nullptr},
        {"eMMC2", 14, MEMORY_DEVICE_EMMC2, -1, -1, MEMORY_TYPE_EMMC, nullptr},
        {"NOR", 3, MEMORY_DEVICE_EXTBUS_CS0, -1, -1, MEMORY_TYPE_NOR, nullptr},
        {"Pellix", 14, MEMORY_DEVICE_EXTBUS_CS0, -1, -1, MEMORY_TYPE_PELLIX, nullptr},
        {"other, RAM there", 14, MEMORY_DEVICE_USER, -1, 1, MEMORY_TYPE_RAM, nullptr},
        {"other, no RAM there", 14, MEMORY_DEVICE_USER, -1, 0, MEMORY_TYPE_NOT_DETECTED, nullptr},
        {"other, first target type", 12, MEMORY_DEVICE_USER, -1, -1, MEMORY_TYPE_NOT_DETECTED, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.ClearReports(0);
        Prepare(c.target, c.location, CMD_TYPE_WRITE);
        // This has to follow Prepare, because the memory device belongs to the target chosen
        // there. With -1 the target's own value stays in place.
        if (c.specificType >= 0) {
            target->GetCurrentMemoryDevice()->SetSpecificLocationType(c.specificType);
        }
        // The check uses the application address, so it is set to the device's base, which the
        // read-back address is compared with below.
        seq->SetAppAddress(target->GetCurrentMemoryDevice()->GetBaseAddress());
        seq->SetRandomSource([] { return 0x5AC3E1F7u; });
        {
            std::lock_guard lock(fakelink::S().mutex);
            // `ram` is copied into the handler, so the handler holds no reference to the loop's
            // case. Every command succeeds here; the outcome depends on the word read back alone.
            fakelink::S().onSend = [ram = c.ram](const fakelink::Call& call, uint8_t* rx, int* received) {
                if (call.command == CMD_BR_GET_DATA) {
                    const uint32_t back = ram == 1 ? 0x5AC3E1F7u : 0x00000000u;
                    std::memcpy(rx, &back, 4);
                    *received = 4;
                }
                return 1;
            };
        }
        int type = -1;
        const bool fatal = Fatal([&] { type = seq->LocationMemoryType(); });
        // A run that ended has no type to report, so it is mapped to -1, the table's value for
        // that outcome.
        EXPECT_EQ(fatal ? -1 : type, c.type);
        if (c.error != nullptr) {
            EXPECT_THAT(Errors(), ElementsAre(c.error));
        }
        const auto loads = fakelink::CallsOf(CMD_BR_LOAD_DATA);
        if (c.ram < 0) {
            EXPECT_TRUE(fakelink::CallsOf(SET_ADD).empty()) << "no command sent";
        } else {
            ASSERT_EQ(loads.size(), 1u);
            EXPECT_EQ(U32Of(loads[0].tx), 0x5AC3E1F7u) << "the injected value is written";
            const auto addresses = fakelink::CallsOf(SET_ADD);
            // One address goes out for the write and one for the read-back. Index 1 is the
            // read-back, which must return to the same base address.
            ASSERT_EQ(addresses.size(), 2u);
            EXPECT_EQ(U32Of(addresses[1].tx), target->GetCurrentMemoryDevice()->GetBaseAddress());
            EXPECT_EQ(fakelink::CallsOf(CMD_BR_GET_DATA).at(0).rxLength, 4);
        }
    }
}

// The NOR geometry of the simulated phones: 4 parameter blocks of 8 KB, 254 main blocks of 128 KB, 4
// parameter blocks again.
FlashLayout NorLayout() {
    // Value initialisation leaves every field not set here at zero. The result is 0x8000 bytes of
    // low parameter blocks, main blocks up to 0x1FC8000 and 0x8000 bytes of high ones, so the
    // capacity is 0x1FD0000.
    FlashCommonParams common{};
    common.DataWidth = 2;
    common.NbBlock = 254;
    common.BlockSizeBytes = 0x20000;
    NorFlashParams nor{};
    nor.NbBottomParamBlock = 4;
    nor.NbTopParamBlock = 4;
    nor.ParamBlockSize = 4; // K units of the data width: 8 KB
    return FlashLayoutOf(common, nor);
}

// SignatureBlocks widens the signature's byte range to whole erase blocks, and the block size
// changes at lowEnd and mainEnd. The cases sit on those two borders and on the device's end, where
// an off-by-one would erase a block too many or too few.
TEST_F(SingleFileSteps, SignatureBlocksOnTheNorGeometry) {
    const FlashLayout l = NorLayout();
    // The table below is written in these numbers, so a wrong layout must stop the test here
    // rather than show up as wrong ranges.
    ASSERT_EQ(l.paramBlock, 0x2000u);
    ASSERT_EQ(l.lowEnd, 0x8000u);
    ASSERT_EQ(l.mainEnd, 0x8000u + 254u * 0x20000u);
    ASSERT_EQ(l.capacity, l.mainEnd + 0x8000u);
    const uint64_t C = l.capacity;
    const uint64_t E = l.mainEnd;
    struct Case {
        const char* what;
        uint64_t offset;
        uint64_t start;
        uint64_t length; // 0: refused
    };
    // The signature's end is exclusive. At 0x8000 - 16 its 20 bytes reach 0x8004, so the last 8 KB
    // block and the first 128 KB block are both needed: start 0x6000, length 0x22000. At 0x28000 -
    // 20 it ends exactly on the border and one block is enough. At C - 19 it would end at C + 1,
    // so the range is refused with length 0.
    const Case cases[] = {
        {"inside one low parameter block", 0x2010, 0x2000, 0x2000},
        {"in the last low block, into the main region", 0x8000 - 16, 0x6000, 0x2000 + 0x20000},
        {"ending on a main block boundary", 0x8000 + 0x20000 - 20, 0x8000, 0x20000},
        {"across two main blocks", 0x8000 + 0x20000 - 10, 0x8000, 0x40000},
        {"in the last main block, into the high region", E - 10, E - 0x20000, 0x20000 + 0x2000},
        {"in the high region", E + 0x2000 + 4, E + 0x2000, 0x2000},
        {"ending on the device's last byte", C - 20, C - 0x2000, 0x2000},
        {"one byte past the device", C - 19, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FlashRange r = SignatureBlocks(l, c.offset, 20);
        EXPECT_EQ(r.length, c.length);
        // A refused range is marked by its length of 0 alone; its start carries no meaning and is
        // not compared.
        if (c.length != 0) {
            EXPECT_EQ(r.start, c.start);
        }
    }
    // Without parameter blocks the last main block takes a signature that ends on its last byte.
    FlashLayout plain = l;
    // All three borders change together: with no parameter blocks the main region starts at 0 and
    // its end is also the capacity. The last block then begins at 0x1FC0000 - 0x20000 = 0x1FA0000.
    plain.paramBlock = 0;
    plain.lowEnd = 0;
    plain.mainEnd = plain.capacity = 254u * 0x20000u;
    const FlashRange last = SignatureBlocks(plain, plain.capacity - 20, 20);
    EXPECT_EQ(last.start, plain.capacity - 0x20000);
    EXPECT_EQ(last.length, 0x20000u);
}

// Flash can be erased only by whole blocks, so writing a signature also wipes its neighbours. The
// step therefore erases the blocks, builds a buffer of 0xFF, lays the image bytes over it, puts
// the signature on top and sends the result as one load.
TEST_F(SingleFileSteps, TheSignatureBlocksGoBackWholeWithTheImageBytesTheyHold) {
    // NOR of the phones' geometry at its chip select's base; a 20-byte signature.
    const uint32_t base = 0x20000000;
    struct Case {
        const char* what;
        std::size_t body; // image bytes after the header
        uint32_t offset;  // of the signature
        uint32_t start;   // of the range written back
        uint32_t length;
    };
    // The 72 subtracted is the image header, so the second image is 0x2100 bytes long. Its last
    // 0x100 bytes fall in the erased block 0x2000 to 0x4000 and must be restored, although the
    // signature lies further on at 0x3000. The third image ends at 0x2010 with the signature at
    // 0x2008, so the signature replaces the image's last 8 bytes and runs past its end.
    const Case cases[] = {
        {"inside the image", 0x9000, 0x4000, 0x4000, 0x2000},
        {"beyond an image that ends inside the first erased block", 0x2000 - 72 + 0x100, 0x3000, 0x2000,
         0x2000},
        {"across the image's end", 0x2000 - 72 + 0x10, 0x2000 + 0x08, 0x2000, 0x2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> app = AppImage(c.body, c.offset, 20);
        Prepare(3, MEMORY_DEVICE_EXTBUS_CS0, CMD_TYPE_WRITE | CMD_TYPE_CALCSIG, true, app);
        UseGeometry(MEMORY_TYPE_NOR, 0x20000, 254);
        // These three fields give the 8 KB parameter blocks. Without them the signature's block
        // would not be the 0x2000 bytes the table expects.
        seq->Nor().NbBottomParamBlock = 4;
        seq->Nor().NbTopParamBlock = 4;
        seq->Nor().ParamBlockSize = 4;
        seq->SetAppAddress(base);
        seq->SignatureLength() = 20;
        // The step is called directly here, so the offset and length that the write command would
        // have settled before it are set by hand.
        seq->SignatureOffset() = c.offset;
        std::array<uint8_t, 20> signature{};
        // Distinct byte values, 0xA0 to 0xB3, make a shifted or reordered signature show up in the
        // comparison.
        for (std::size_t i = 0; i < signature.size(); ++i) {
            signature[i] = static_cast<uint8_t>(0xA0 + i);
        }
        ASSERT_FALSE(Fatal([&] { seq->WriteSignatureBlocks(signature); }));
        // Each range is a single block: 700 ms for the block plus 10000 ms of margin, doubled,
        // gives a timeout of 21400 ms.
        EXPECT_THAT(Erases(), ElementsAre(std::make_tuple(base + c.start, c.length, 2 * (700 + 10000))));
        std::vector<uint8_t> expected(c.length, 0xFF);
        // The second condition stops at the image's end, and what lies beyond keeps the erased
        // value 0xFF.
        for (uint32_t i = 0; i < c.length && c.start + i < app.size(); ++i) {
            expected[i] = app[c.start + i];
        }
        // This must come after the image bytes, because the signature wins where the two overlap.
        // The subtraction turns a device offset into an index in the buffer.
        std::copy(signature.begin(), signature.end(), expected.begin() + (c.offset - c.start));
        const auto loads = Loads();
        ASSERT_EQ(loads.size(), 1u);
        EXPECT_EQ(loads[0].first, base + c.start);
        EXPECT_EQ(loads[0].second, expected);
        EXPECT_EQ(std::vector<uint8_t>(seq->App().begin(), seq->App().end()), app)
            << "the run's image stays as read for the slot's next phone";
        EXPECT_THAT(Infos(), Contains("Signature written"));
        EXPECT_TRUE(fakelink::CallsOf(CMD_LD_LAST_DATA).empty()) << "never on USB";
    }
}

// The test sets the signature's length but not its offset: the write command has to find the
// offset in the image itself. It must also refuse a bad one before the first load, so that a
// rejected image leaves the device unwritten.
TEST_F(SingleFileSteps, SignedImageChecks) {
    struct Case {
        const char* what;
        std::size_t size; // of the image; 0: an image of 0x1000 body bytes
        uint32_t offset;
        const char* error; // nullptr: written
    };
    // eMMC of 16 blocks of 4 KB: C = 0x10000.
    const Case cases[] = {
        {"72 bytes", 72, 0, "Err 000 - Application file too short Signature offset not found "},
        {"ending on the device's last byte", 0, 0x10000 - 20, nullptr},
        {"one byte past the device", 0, 0x10000 - 19, "Err 000 - Wrong signature offset 0x0000ffed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.ClearReports(0);
        std::vector<uint8_t> app =
            c.size != 0 ? std::vector<uint8_t>(c.size, 0x11) : AppImage(0x1000, c.offset, 20);
        // The link is serial here, since the accepted case also expects the command that closes a
        // download, which USB does not send.
        Prepare(14, MEMORY_DEVICE_EMMC1, CMD_TYPE_WRITE | CMD_TYPE_CALCSIG, false, app);
        UseGeometry(MEMORY_TYPE_EMMC, 0x1000, 16);
        seq->SignatureRequested() = 1;
        seq->SignatureLength() = 20;
        const bool fatal = Fatal([&] { seq->ProcessWriteCmd(); });
        if (c.error != nullptr) {
            EXPECT_TRUE(fatal);
            EXPECT_THAT(Errors(), ElementsAre(c.error));
            EXPECT_TRUE(Loads().empty()) << "nothing written";
        } else {
            EXPECT_FALSE(fatal);
            EXPECT_THAT(Texts(KORVANEAPP_THREADTOMMI_STATUS), Contains("Signature offset = 0x0000ffec"));
            EXPECT_EQ(fakelink::CallsOf(CMD_LD_LAST_DATA).size(), 1u) << "serial ends the download";
        }
    }
}

// The size of the reservoir control block depends on the bad-block management version, which is
// taken from the target, and on the flash geometry. A geometry field that the version's formula
// needs must be refused when it is zero.
TEST_F(SingleFileSteps, ReservoirControlBlockByBbmVersion) {
    struct Case {
        int target; // by its default_bbm_version
        int version;
        int page;
        uint32_t blocks;
        int length; // -1: the run ends
        const char* error;
    };
    // Version 3 counts whole pages with their 64 spare bytes: 2 * 2112 = 4224 bytes for 2048-byte
    // pages and 18 * 576 = 10368 for 512-byte ones. That is why it refuses a page size of 0, while
    // version 2 refuses a block count of 0. Version 1 gives 1027 * 4 = 4108 bytes, version 2 gives
    // 48 and version 4 gives 8.
    const Case cases[] = {
        {3, 0, 2048, 1024, -1, "Err 000 - Target does not support single binary download"},
        {1, 1, 2048, 1024, (1024 + 3) * 4, nullptr},
        {14, 2, 2048, 1024, (8 + 4) * 4, nullptr},
        {6, 3, 2048, 1024, (1 + 1) * (2048 + 64), nullptr},
        {6, 3, 512, 4096, (16 + 2) * (512 + 64), nullptr},
        {6, 3, 0, 1024, -1, "Err 000 - Flash page size is null"},
        {8, 4, 2048, 1024, 8, nullptr},
        {14, 2, 2048, 0, -1, "Err 000 - Flash block number is null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << ", page " << c.page);
        host.ClearReports(0);
        Prepare(c.target, MEMORY_DEVICE_NAND, CMD_TYPE_WRITE);
        // The version is not set by the test, it follows from the target. If a target's default
        // changes, this stops the case before it fails on a size that looks unrelated.
        ASSERT_EQ(target->GetDefaultBbmVersion(), c.version);
        UseGeometry(MEMORY_TYPE_NAND, 0x20000, c.blocks, c.page, 64);
        const bool fatal = Fatal([&] { seq->SetReservoirControlBlock(); });
        if (c.length < 0) {
            EXPECT_TRUE(fatal);
            EXPECT_THAT(Errors(), ElementsAre(c.error));
        } else {
            EXPECT_FALSE(fatal);
            EXPECT_EQ(seq->RcbSize(), c.length);
            EXPECT_EQ(seq->BbmKind(), c.version);
        }
    }
}

// The expected time is the number of blocks touched times the time per block, plus 10000 ms, and
// the link's timeout is twice that. An erase length of 0 tells the loader to erase the whole
// device, so only a complete erase may send it.
TEST_F(SingleFileSteps, EraseOptionsRangesAndEstimates) {
    struct Case {
        const char* what;
        int memory;
        int option;
        uint32_t offset;
        uint32_t length;
        uint16_t eraseTime; // per block
        uint32_t blocks;    // of the device
        uint32_t erasedAddress;
        uint32_t erasedLength;
        int timeoutMs;
        const char* estimate;
        const char* warning;
    };
    // 0x20000-byte blocks; an image of 1072 bytes; NOR at 0x20000000.
    const Case cases[] = {
        {"complete", MEMORY_TYPE_NOR, ERASE_UPLOAD_COMPLETE, 0, 0, 500, 100, 0x20000000, 0, 2 * 60000,
         "=> Erasing Flash, you must wait for  1 mn, 0 s maximum", nullptr},
        {"binary", MEMORY_TYPE_NAND, ERASE_UPLOAD_BINARY, 0, 0, 500, 100, 0, 1072, 2 * 10500,
         "=> Erasing Flash, you should wait for  11 s maximum", nullptr},
        {"custom", MEMORY_TYPE_NOR, ERASE_UPLOAD_CUSTOM, 0x40000, 0x60000, 700, 100, 0x20040000, 0x60000,
         2 * 12100, "=> Erasing Flash, you should wait for  13 s maximum", nullptr},
        {"custom shorter than the image", MEMORY_TYPE_EMMC, ERASE_UPLOAD_CUSTOM, 0, 1000, 700, 100, 0, 1000,
         2 * 10700, "=> Erasing Flash, you should wait for  11 s maximum",
         "Custom erase length shorter than Application length"},
        {"59999 ms", MEMORY_TYPE_EMMC, ERASE_UPLOAD_COMPLETE, 0, 0, 1, 49999, 0, 0, 2 * 59999,
         "=> Erasing Flash, you should wait for  60 s maximum", nullptr},
        {"60000 ms", MEMORY_TYPE_EMMC, ERASE_UPLOAD_COMPLETE, 0, 0, 1, 50000, 0, 0, 2 * 60000,
         "=> Erasing Flash, you must wait for  1 mn, 0 s maximum", nullptr},
        {"S/D-DRAM without a block size", MEMORY_TYPE_SD_DRAM, ERASE_UPLOAD_CUSTOM, 0x100, 0x1000, 700, 0,
         0x20000100, 0x1000, 20000, "=> Erasing Flash, you should wait for  11 s maximum", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.ClearReports(0);
        Prepare(14, MEMORY_DEVICE_NAND, CMD_TYPE_ERASE);
        CScenario* scenario = target->GetScenario();
        scenario->SetEraseUploadOption(c.option);
        scenario->SetOffset(c.offset);
        scenario->SetLength(c.length);
        // S/D-DRAM has no erase blocks. Its block size of 0 must not be used as a divisor, and its
        // estimate is the 10000 ms margin alone.
        UseGeometry(c.memory, c.memory == MEMORY_TYPE_SD_DRAM ? 0 : 0x20000, c.blocks);
        seq->Common().EraseBlockTime = c.eraseTime;
        seq->SetAppAddress(0x20000000);
        ASSERT_FALSE(Fatal([&] { seq->ProcessEraseCmd(); }));
        EXPECT_THAT(Erases(), ElementsAre(std::make_tuple(c.erasedAddress, c.erasedLength, c.timeoutMs)));
        // The exact match also fixes the order: the estimate has to reach the user before the
        // erase starts, not after it.
        EXPECT_THAT(Infos(), ElementsAre(c.estimate, "Flash erased"));
        if (c.warning != nullptr) {
            EXPECT_THAT(Warnings(), ElementsAre(c.warning));
        } else {
            EXPECT_THAT(Warnings(), IsEmpty());
        }
    }
    // An empty image has no range: the loader's "whole device" of a length of 0 is never sent.
    host.ClearReports(0);
    Prepare(14, MEMORY_DEVICE_NAND, CMD_TYPE_ERASE);
    target->GetScenario()->SetEraseUploadOption(ERASE_UPLOAD_BINARY);
    UseGeometry(MEMORY_TYPE_NAND, 0x20000, 100);
    // Emptying the image after the set-up gives a binary erase a length of 0, which the loader
    // would take as the whole device. The step must warn and return without ending the run.
    seq->App() = {};
    EXPECT_FALSE(Fatal([&] { seq->ProcessEraseCmd(); }));
    EXPECT_THAT(Warnings(), ElementsAre("Application file is empty. Nothing to erase."));
    EXPECT_TRUE(Erases().empty());
    // The partition option has no range of its own.
    host.ClearReports(0);
    Prepare(14, MEMORY_DEVICE_NAND, CMD_TYPE_ERASE);
    target->GetScenario()->SetEraseUploadOption(ERASE_UPLOAD_PARTITION);
    UseGeometry(MEMORY_TYPE_NAND, 0x20000, 100);
    // Unlike the empty image, an option without a range ends the run, and it must do so before an
    // erase is sent.
    EXPECT_TRUE(Fatal([&] { seq->ProcessEraseCmd(); }));
    EXPECT_THAT(Errors(), ElementsAre("Err 000 - Error during flash erase"));
    EXPECT_TRUE(Erases().empty());
}

// A binary upload is named after the application, or after a plain upload name, lies beside the
// application and gets the suffix "_upload". A custom upload uses the given path as it stands,
// without that suffix. Both carry the phone's identity, so that phones sharing a folder do not
// overwrite each other's files.
TEST_F(SingleFileSteps, UploadNamesAndLengths) {
    struct Case {
        const char* what;
        int memory;
        int option;
        const char* uploadFile;
        int mode;
        std::string name;           // relative to the working folder
        uint32_t length;            // read from the phone
        const char* folder = "app"; // of the application, as this machine names it
    };
    // An image of 1072 bytes in app/app.bin; identity 0x0504030201.
    const Case cases[] = {
        {"binary, no upload name", MEMORY_TYPE_EMMC, ERASE_UPLOAD_BINARY, "", UPLOAD_MODE_STANDARD,
         "app/app.bin_0x0504030201_upload.bin", 1072},
        {"binary with an upload name", MEMORY_TYPE_EMMC, ERASE_UPLOAD_BINARY, "back", UPLOAD_MODE_STANDARD,
         "app/back_0x0504030201_upload.bin", 1072},
        {"binary, an upload name with a folder is ignored", MEMORY_TYPE_EMMC, ERASE_UPLOAD_BINARY,
         "sub\\back", UPLOAD_MODE_STANDARD, "app/app.bin_0x0504030201_upload.bin", 1072},
        {"custom name as given", MEMORY_TYPE_EMMC, ERASE_UPLOAD_CUSTOM, "out/dump", UPLOAD_MODE_STANDARD,
         "out/dump_0x0504030201.bin", 4096},
        {"raw length on NAND", MEMORY_TYPE_NAND, ERASE_UPLOAD_CUSTOM, "raw", UPLOAD_MODE_RAW,
         "raw_0x0504030201.bin", 2 * (2048 + 64)},
        {"raw binary shorter than a page on NAND: the page whole", MEMORY_TYPE_NAND, ERASE_UPLOAD_BINARY, "",
         UPLOAD_MODE_RAW, "app/app.bin_0x0504030201_upload.bin", 2048 + 64},
        {"binary beside an application in a folder with a backslash in its name", MEMORY_TYPE_EMMC,
         ERASE_UPLOAD_BINARY, "", UPLOAD_MODE_STANDARD, "my\\app/app.bin_0x0504030201_upload.bin", 1072,
         "my\\app"},
        {"the same with an upload name", MEMORY_TYPE_EMMC, ERASE_UPLOAD_BINARY, "back", UPLOAD_MODE_STANDARD,
         "my\\app/back_0x0504030201_upload.bin", 1072, "my\\app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.ClearReports(0);
        // The folder has to be chosen and created before Prepare, which sets up the application in
        // it.
        appFolderName = c.folder;
        std::filesystem::create_directories(AppFolder());
        Prepare(14, MEMORY_DEVICE_EMMC1, CMD_TYPE_UPLOAD);
        // The custom name "out/dump" points into this folder, so it is made before the upload.
        std::filesystem::create_directories(dir / "out");
        target->SetUploadFile(c.uploadFile);
        CScenario* scenario = target->GetScenario();
        scenario->SetEraseUploadOption(c.option);
        scenario->SetUploadMode(c.mode);
        scenario->SetOffset(0);
        // The length of 4096 counts for custom uploads; binary ones must ignore it and take the
        // image's 1072 bytes.
        scenario->SetLength(4096);
        UseGeometry(c.memory, 0x20000, 100, c.memory == MEMORY_TYPE_NAND ? 2048 : 0,
                    c.memory == MEMORY_TYPE_NAND ? 64 : 0);
        // The identity is printed with the last byte first, so {1, 2, 3, 4, 5} becomes
        // 0x0504030201 in the file names.
        seq->SetProductId({1, 2, 3, 4, 5});
        AnswerReads(0x5A);
        ASSERT_FALSE(Fatal([&] { seq->ProcessUploadCmd(); })) << testing::PrintToString(Errors());
        const std::filesystem::path file = dir / c.name;
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        EXPECT_EQ(std::filesystem::file_size(file), c.length);
        EXPECT_THAT(Infos(), Contains("Upload done"));
        if (c.mode == UPLOAD_MODE_RAW) {
            const auto modes = fakelink::CallsOf(CMD_LD_SET_PARTITION_MODE);
            // The mode is sent once for the upload, not once for each page.
            ASSERT_EQ(modes.size(), 1u);
            EXPECT_EQ(U32Of(modes[0].tx), 1u);
            EXPECT_THAT(Infos(), Contains("Set Raw mode"));
        }
        // Several cases produce the same file name, so a file left behind could let a later case
        // pass without writing anything.
        std::filesystem::remove(file);
    }
}

// RAM is read by the boot ROM instead of the loader, in frames of 8 bytes: 1000 / 8 = 125 reads
// with no shorter last one. No identity is set in this test, and the file name carries "Thread0"
// in its place.
TEST_F(SingleFileSteps, RamUploadGoesThroughTheBootRomInFramesOfEight) {
    Prepare(14, MEMORY_DEVICE_SCRAM, CMD_TYPE_UPLOAD);
    target->GetScenario()->SetEraseUploadOption(ERASE_UPLOAD_CUSTOM);
    target->GetScenario()->SetOffset(0x100);
    target->GetScenario()->SetLength(1000);
    target->SetUploadFile("ram");
    // The memory type is set by hand because the step that detects it is not run here.
    seq->SetMemoryType(MEMORY_TYPE_RAM);
    seq->SetAppAddress(0x08000000);
    AnswerReads(0x33);
    ASSERT_FALSE(Fatal([&] { seq->ProcessUploadCmd(); })) << testing::PrintToString(Errors());
    const auto reads = fakelink::CallsOf(CMD_BR_GET_DATA);
    EXPECT_EQ(reads.size(), 125u);
    EXPECT_TRUE(
        std::all_of(reads.begin(), reads.end(), [](const fakelink::Call& c) { return c.rxLength == 8; }));
    EXPECT_EQ(U32Of(fakelink::CallsOf(SET_ADD).at(0).tx), 0x08000100u);
    EXPECT_EQ(std::filesystem::file_size(dir / "ram_Thread0.bin"), 1000u);
}

// The RAM phase through the boot ROM on an open chip, a secure one, a Dunaro one and a protected one:
// the steps that run, their messages and link commands in order, and the step the phase leaves for the
// dispatch. "Application executed" is the write's own line, before its closing line in the main log.
TEST_F(SingleFileSteps, TheRamPhaseRunsItsStepsInOrder) {
    // The flags share one integer with the CMD_TYPE_ bits, so they start at bit 8, above the
    // command bits used here. They describe the chip or the scenario and must be masked off before
    // the command reaches the sequencer.
    constexpr int kTicked = 1 << 8;     // a ticked OTP register to burn
    constexpr int kRefused = 1 << 9;    // and the chip refuses the burn
    constexpr int kProtected = 1 << 10; // a protected chip
    constexpr int kDwlKey = 1 << 11;    // whose secure-download key is enabled
    constexpr int kCaseFlags = kTicked | kRefused | kProtected | kDwlKey;
    const std::vector<std::string> download = {"SRAM detected", "Downloading application in SRAM",
                                               "Download done"};
    // `first` is taken by value, so the shared message lists stay unchanged and can be reused by
    // other cases.
    auto with = [](std::vector<std::string> first, const std::vector<std::string>& then) {
        first.insert(first.end(), then.begin(), then.end());
        return first;
    };
    const std::vector<std::string> burn = {"Burning OTP registers...",
                                           "Burning OTP register: 0 / value: 0x00000005",
                                           "Burning OTP registers done"};
    const std::vector<std::string> launch = {"Launching the application", "Application running"};
    struct Case {
        const char* what;
        int target;
        int secure;
        int cmd; // with the case flags above
        std::vector<std::string> infos;
        std::vector<int> commands; // a command sent again at once counted once; no jump delay
        int step;
    };
    // What follows the download decides the end of the phase. An open chip starts the image as
    // part of the download, so no execute is sent even when one is asked for. A secure chip, a
    // Dunaro one, or a protected one without its key needs an address and CMD_BR_EXECUTE, and
    // without an execute request the image just stays loaded. A requested signature stops the
    // phase after the download and leaves step 6, since the image must not start unsigned.
    const Case cases[] = {
        {"nothing asked", 14, 0, 0, {}, {}, kStepDone},
        {"an upload alone, whatever else is asked",
         14,
         0,
         CMD_TYPE_UPLOAD | CMD_TYPE_BURN_OTP | CMD_TYPE_WRITE | CMD_TYPE_EXEC | kTicked,
         {"=> Uploading data...", "Upload done"},
         {SET_ADD, CMD_BR_GET_DATA},
         kStepDone},
        {"the open chip starts the image itself",
         14,
         0,
         CMD_TYPE_WRITE | CMD_TYPE_EXEC,
         with(download, {"Application executed"}),
         {SET_ADD, CMD_BR_LOAD_DATA},
         kStepDone},
        {"the secure chip is launched",
         14,
         1,
         CMD_TYPE_WRITE | CMD_TYPE_EXEC,
         with(download, launch),
         {SET_ADD, CMD_BR_LOAD_DATA, SET_ADD, CMD_BR_EXECUTE},
         kStepDone},
        {"the secure chip without an execute",
         14,
         1,
         CMD_TYPE_WRITE,
         download,
         {SET_ADD, CMD_BR_LOAD_DATA},
         kStepDone},
        {"a Dunaro chip is launched",
         12,
         0,
         CMD_TYPE_WRITE | CMD_TYPE_EXEC,
         with(download, launch),
         {SET_ADD, CMD_BR_LOAD_DATA, SET_ADD, CMD_BR_EXECUTE},
         kStepDone},
        {"an execute alone", 14, 0, CMD_TYPE_EXEC, launch, {SET_ADD, CMD_BR_EXECUTE}, kStepDone},
        {"burn, then write",
         14,
         0,
         CMD_TYPE_BURN_OTP | CMD_TYPE_WRITE | kTicked,
         with(burn, with(download, {"Application executed"})),
         {CMD_BR_BURN_OTP, CMD_BR_READ_OTP, SET_ADD, CMD_BR_LOAD_DATA},
         kStepDone},
        {"a refused burn ends the phase",
         14,
         0,
         CMD_TYPE_BURN_OTP | CMD_TYPE_WRITE | kTicked | kRefused,
         {"Burning OTP registers...", "Burning OTP register: 0 / value: 0x00000005"},
         {CMD_BR_BURN_OTP},
         kStepFailed},
        {"a protected chip with its secure-download key enabled starts the verified image itself",
         14,
         0,
         CMD_TYPE_WRITE | CMD_TYPE_EXEC | kProtected | kDwlKey,
         with(download, {"Application executed"}),
         {}, // the stand-in of the verified download sends none
         kStepDone},
        {"a protected chip without the key is launched",
         14,
         0,
         CMD_TYPE_WRITE | CMD_TYPE_EXEC | kProtected,
         with(download, launch),
         {SET_ADD, CMD_BR_LOAD_DATA, SET_ADD, CMD_BR_EXECUTE},
         kStepDone},
        {"a signature leaves the image for its phase",
         14,
         0,
         CMD_TYPE_WRITE | CMD_TYPE_EXEC | CMD_TYPE_CALCSIG,
         download,
         {SET_ADD, CMD_BR_LOAD_DATA},
         6},
    };
    int verified = 0; // the verified downloads, which the chip checks and starts
    // This replaces the real verified download and counts its calls; returning 1 reports success.
    // It holds a reference to a local variable, so it has to be cleared before the test ends.
    seq->verifiedDownload = [&verified](uint32_t, std::span<const uint8_t>) {
        ++verified;
        return 1;
    };
    std::string logAtExecuted; // the main log as the window took "Application executed"
    // The log is read at the moment the message arrives, because reading it after the phase could
    // not tell whether the line came before or after the write's closing entry.
    host.onReport = [&](const Report& r) {
        if (r.text == "Application executed") {
            logAtExecuted = testsupport::ReadFile(log);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // From here on the sequencer sees plain command bits; the flags are read from c.cmd alone.
        const int cmd = c.cmd & ~kCaseFlags;
        Prepare(c.target, MEMORY_DEVICE_SCRAM, cmd, true, AppImage(1000, 0x100, 20));
        CScenario* scenario = target->GetScenario();
        scenario->SetEraseUploadOption(ERASE_UPLOAD_CUSTOM);
        scenario->SetOffset(0);
        scenario->SetLength(64);
        target->SetUploadFile("ram");
        if ((c.cmd & kTicked) != 0) {
            // Entry 0 set to 1 ticks register 0, and entry 2 holds its value, 5, which the burn
            // message prints as 0x00000005.
            const int bound = 3 * target->GetOtpLength() + 32;
            scenario->SetOtpValue(0, 1, bound);
            scenario->SetOtpValue(2, 5, bound);
        }
        seq->SetMemoryType(MEMORY_TYPE_RAM);
        seq->SetAppAddress(target->GetCurrentMemoryDevice()->GetBaseAddress());
        seq->SecureChip() = c.secure;
        seq->SignatureRequested() = (cmd & CMD_TYPE_CALCSIG) != 0 ? 1 : 0;
        seq->SignatureLength() = 20;
        seq->PkiProtected() = (c.cmd & kProtected) != 0 ? 1 : 0;
        // Protection and the enabled key are separate conditions. The security object is present
        // in both protected cases and just its key mask differs, so the choice between verified
        // download and launch rests on the key. Ownership passes to the sequencer.
        if ((c.cmd & kProtected) != 0) {
            auto security = std::make_unique<CSecurityPKI>();
            security->SetEnabledKeys((c.cmd & kDwlKey) != 0 ? PKI_MASK_DWL : 0);
            seq->SetSecurity(std::move(security));
        }
        verified = 0;
        logAtExecuted.clear();
        AnswerReads();
        // This has to come after AnswerReads, since it replaces the handler set there. The burn
        // answers 600 and everything else 1, so the phase can fail at the burn alone.
        if ((c.cmd & kRefused) != 0) {
            std::lock_guard lock(fakelink::S().mutex);
            fakelink::S().onSend = [](const fakelink::Call& call, uint8_t*, int*) {
                return call.command == CMD_BR_BURN_OTP ? 600 : 1;
            };
        }
        // Messages and log lines from the set-up are dropped here, so that the exact comparisons
        // below cover the phase alone.
        host.ClearReports(0);
        std::filesystem::remove(log);
        int result = 0;
        ASSERT_FALSE(Fatal([&] { result = seq->RAM_ProcessBootRomCmd(); }))
            << testing::PrintToString(Errors());
        // A refused burn does not end the run as a fatal error: the chip's answer, 600, comes back
        // as the result and the step becomes kStepFailed.
        EXPECT_EQ(result, c.step == kStepFailed ? 600 : 1);
        EXPECT_EQ(Infos(), c.infos);
        std::vector<int> commands;
        // Data goes out in several frames of the same command, so equal neighbours are merged. The
        // table can then state the order of the steps without depending on the frame size. A
        // command that returns later, such as the second SET_ADD before a launch, is still listed.
        for (const fakelink::Call& call : fakelink::S().calls) {
            if (commands.empty() || commands.back() != call.command) {
                commands.push_back(call.command);
            }
        }
        EXPECT_EQ(commands, c.commands);
        EXPECT_EQ(seq->Step(), c.step);
        EXPECT_EQ(verified, (c.cmd & kDwlKey) != 0 ? 1 : 0);
        // The log must already hold the entry line of RAM_ProcessWriteCmd but not yet its result
        // line, which proves that the message is sent from within that call.
        if (std::find(c.infos.begin(), c.infos.end(), "Application executed") != c.infos.end()) {
            EXPECT_THAT(logAtExecuted, HasSubstr(",CALL,2,CSingleFileSequencer::RAM_ProcessWriteCmd()\n"));
            EXPECT_THAT(logAtExecuted, Not(HasSubstr("CSingleFileSequencer::RAM_ProcessWriteCmd(), Result:")))
                << "inside the write";
        }
    }
    // Both callbacks refer to variables of this test and would dangle once it returns, while the
    // fixture lives on until its tear-down.
    host.onReport = nullptr;
    seq->verifiedDownload = nullptr;
}

// The same eMMC write runs over both links. One load is expected either way, so the closing
// command is the sole difference checked between them.
TEST_F(SingleFileSteps, LastDataOnlyOverSerial) {
    for (const bool usb : {true, false}) {
        SCOPED_TRACE(usb ? "USB" : "serial");
        Prepare(14, MEMORY_DEVICE_EMMC1, CMD_TYPE_WRITE, usb);
        UseGeometry(MEMORY_TYPE_EMMC, 0x20000, 100);
        ASSERT_FALSE(Fatal([&] { seq->ProcessWriteCmd(); }));
        EXPECT_EQ(fakelink::CallsOf(CMD_LD_LAST_DATA).size(), usb ? 0u : 1u);
        EXPECT_EQ(Loads().size(), 1u);
    }
}

} // namespace
} // namespace seqtest
