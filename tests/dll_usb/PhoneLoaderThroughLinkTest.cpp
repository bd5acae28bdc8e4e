// The simulated phone driven through libkvrusb.so in control and bulk mode: every memory type
// written and read back byte for byte, bad blocks resent into the reservoir until it is full, a
// streamed image, raw and standard reads of a file-system partition, a long erase that fails before
// its time, injected results as the tool sees them, the boot ROM and loaders of every target, and the
// loader commands of a whole run.

#include "tests/dll_usb/PhoneLink.h"

#include "TestPhones.h"
#include "app_target/source/BuiltinTargets.h"
#include "app_target/source/Crc.h"
#include "phonesim/core/LoaderImage.h"
#include "phonesim/core/Signature.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <tuple>

namespace kvrusbtest {
namespace {

namespace cmd = phonesim::test::cmd;
using phonesim::Bytes;
using phonesim::LoaderParams;
using phonesim::MemoryKind;
using phonesim::PhoneConfig;
using phonesim::test::HostResult;
using phonesim::test::Pattern;
using phonesim::test::ReadBack;
using phonesim::test::U32;
using phonesim::test::U32s;
using phonesim::test::WriteBlocks;

std::string ModeKey(bool bulk) {
    return bulk ? "Mode=bulk\n" : "Mode=control\n";
}

bool HasSpare(const PhoneConfig& c) {
    return c.memory.kind == MemoryKind::Nand || c.memory.kind == MemoryKind::Pellix;
}

// What one write command carries: a flash block, an eMMC erase unit, 64 KB of RAM.
uint32_t BlockBytes(const PhoneConfig& c) {
    switch (c.memory.kind) {
    case MemoryKind::Emmc:
        return c.memory.eraseUnit;
    case MemoryKind::Ram:
        return 65536;
    default:
        return c.memory.part.blockSizeBytes;
    }
}

// Where the host addresses the memory: NOR and RAM at their bus address, the others from 0.
uint32_t BaseOf(const PhoneConfig& c) {
    return c.memory.kind == MemoryKind::Nor || c.memory.kind == MemoryKind::Ram ? c.memory.base : 0;
}

// The read frame of an upload: 4096 bytes, but on NAND and Pellix whole pages (with their spare in
// raw mode) within the loader's read buffer that divide a block, at most 4 pages or 2 raw pages.
size_t ReadFrame(const LoaderParams& p, const PhoneConfig& c, bool raw) {
    if (!HasSpare(c)) {
        return 4096;
    }
    const uint32_t page = c.memory.part.pageSize;
    const uint32_t unit = page + (raw ? c.memory.part.spareSize : 0);
    const uint64_t block = uint64_t{c.memory.part.blockSizeBytes} / page * unit;
    const uint32_t limit = raw ? 2 * unit : 4 * page;
    uint32_t frame = std::max(unit, p.ReadBufferSize / unit * unit);
    while (frame > unit && (block % frame != 0 || frame > limit)) {
        frame -= unit;
    }
    return frame;
}

// --- Every memory type ---

struct MemoryCase {
    const char* name;
    const char* keys;
    uint32_t query; // the memory query that finds it
};

const MemoryCase kMemories[] = {
    {"NOR", "Target=3\nMemory=nor\n", 0},       {"NAND", "Target=1\nMemory=nand\n", 1},
    {"Pellix", "Target=8\nMemory=pellix\n", 4}, {"eMMC", "Target=14\nMemory=emmc\n", 2},
    {"RAM", "Target=1\nMemory=ram\n", 6},
};

class EveryMemory : public PhoneLinkTest, public testing::WithParamInterface<std::tuple<MemoryCase, bool>> {};

TEST_P(EveryMemory, StoresWhatItIsSentAndGivesItBack) {
    const auto& [memory, bulk] = GetParam();
    PlugPhone(memory.keys + ModeKey(bulk));
    StartLoader();
    const PhoneConfig& config = Config();
    const uint32_t base = BaseOf(config);
    const LoaderParams params = Detect(base, memory.query);
    const uint32_t block = BlockBytes(config);

    // A partition of two and a bit blocks from the third block on, its CRC armed before and checked
    // after, written one block per write command.
    const uint32_t at = base + 2 * block;
    const Bytes image = Pattern(2 * block + 1000, 31);
    const uint32_t length = static_cast<uint32_t>(image.size());
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(at)).code, COM_OK);
    ASSERT_EQ(host.Send(cmd::LdErase, U32(length)).code, COM_OK);
    ASSERT_EQ(host.Send(cmd::LdCheckCrc, U32s({Crc::Of(image), length})).code, COM_OK);
    ASSERT_EQ(WriteBlocks(host, at, image, block, false), COM_OK);
    EXPECT_EQ(host.Send(cmd::LdCheckCrc, U32s({0, 0})).code, COM_OK);

    EXPECT_EQ(ReadBack(host, at, image.size(), false, ReadFrame(params, config, false)), image);
    Bytes stored;
    ASSERT_TRUE(Core().GetChip().Flash()->Read(at - base, image.size(), false, stored).ok());
    EXPECT_EQ(stored, image) << "the phone holds what it was sent";
}

INSTANTIATE_TEST_SUITE_P(Memories, EveryMemory,
                         testing::Combine(testing::ValuesIn(kMemories), testing::Bool()), [](const auto& c) {
                             return std::string(std::get<0>(c.param).name) +
                                    (std::get<1>(c.param) ? "_bulk" : "_control");
                         });

// --- Bad blocks, the reservoir, file-system partitions ---

class NandThroughLink : public PhoneLinkTest, public testing::WithParamInterface<bool> {};

TEST_P(NandThroughLink, BadBlocksAreResentIntoTheReservoirUntilItIsFull) {
    struct Case {
        const char* keys;
        uint32_t query;
    } cases[] = {{"Target=1\nMemory=nand\n", 1}, {"Target=8\nMemory=pellix\n", 4}};
    for (const Case& c : cases) {
        PlugPhone(c.keys + ModeKey(GetParam()) + "Reservoir=2\nInjectedBadBlocks=5, 7, 9\n");
        StartLoader();
        const size_t frame = ReadFrame(Detect(0, c.query), Config(), false);
        const uint32_t block = BlockBytes(Config());
        const phonesim::NandFlash& nand = *Core().GetChip().Nand();
        const uint32_t reservoir = nand.ReservoirStart();

        const Bytes first = Pattern(4 * block, 3); // blocks 4 to 7
        EXPECT_EQ(WriteBlocks(host, 4 * block, first, block, false), COM_OK) << c.keys;
        EXPECT_EQ(nand.PhysicalBlock(5), reservoir);
        EXPECT_EQ(nand.PhysicalBlock(7), reservoir + 1);
        EXPECT_EQ(ReadBack(host, 4 * block, first.size(), false, frame), first) << "the map is followed";

        const HostResult rcb = host.Send(cmd::LdGetRcb, U32s({0, 2}), (2 + 4) * 4);
        ASSERT_EQ(rcb.code, COM_OK);
        ASSERT_EQ(rcb.rx.size(), 24u);
        EXPECT_EQ(phonesim::ReadU32Le(rcb.rx, 4), 2u) << "two blocks in the reservoir";
        EXPECT_EQ(phonesim::ReadU32Le(rcb.rx, 16), 5u | (reservoir << 16));
        EXPECT_EQ(phonesim::ReadU32Le(rcb.rx, 20), 7u | ((reservoir + 1) << 16));

        EXPECT_EQ(WriteBlocks(host, 8 * block, Pattern(2 * block, 4), block, false),
                  COMERR_TARGET_RESERVOIR_FULL)
            << "block 9 has nowhere to go";
        EXPECT_EQ(ReadBack(host, 4 * block, block, false, frame), Bytes(first.begin(), first.begin() + block))
            << "the phone still answers";
        Link().ComCloseDialog(&cell);
        bus->Unplug(name);
    }
}

TEST_P(NandThroughLink, AStreamedImageHasItsBadBlocksPlacedByTheLoader) {
    // A loader with a DDR buffer takes the whole image in one write command, streamed by the link
    // library from the file, and places bad blocks itself.
    PlugPhone("Target=1\nMemory=nand\nRxBufferType=3\nReservoir=1\nInjectedBadBlocks=3, 4\n" +
              ModeKey(GetParam()));
    StartLoader();
    const size_t frame = ReadFrame(Detect(0, 1), Config(), false);
    const uint32_t block = BlockBytes(Config());
    const Bytes image = Pattern(4 * block, 5); // blocks 2 to 5
    const std::string file = (dir / "image.bin").string();
    testsupport::WriteFile(file, std::string(image.begin(), image.end()));

    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(2 * block)).code, COM_OK);
    EXPECT_EQ(SendRaw(CMD_LD_LOAD_DATA, -1, file.c_str(), 0).result, COMERR_TARGET_RCB_FULL)
        << "the second bad block finds the reservoir full";
    const phonesim::NandFlash& nand = *Core().GetChip().Nand();
    EXPECT_EQ(nand.PhysicalBlock(3), nand.ReservoirStart());
    EXPECT_EQ(ReadBack(host, 2 * block, 2 * block, false, frame),
              Bytes(image.begin(), image.begin() + 2 * block));

    const Bytes good = Pattern(block + 100, 6);
    testsupport::WriteFile(file, std::string(good.begin(), good.end()));
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(8 * block)).code, COM_OK);
    EXPECT_EQ(SendRaw(CMD_LD_LOAD_DATA, -1, file.c_str(), 0).result, COM_OK);
    EXPECT_EQ(ReadBack(host, 8 * block, good.size(), false, frame), good);
}

TEST_P(NandThroughLink, AFileSystemPartitionReadsRawWithItsSpareAndStandardWithout) {
    PlugPhone("Target=1\nMemory=nand\n" + ModeKey(GetParam()));
    StartLoader();
    const LoaderParams params = Detect(0, 1);
    const PhoneConfig& config = Config();
    const uint32_t block = BlockBytes(config);
    const uint32_t page = config.memory.part.pageSize;
    const uint32_t spare = config.memory.part.spareSize;
    const uint32_t rawBlock = block / page * (page + spare);
    ASSERT_EQ(params.TransferRawSize, page + spare);

    const Bytes data = Pattern(2 * block, 12);
    const Bytes raw = phonesim::test::WithSpare(data, page, spare);
    const uint32_t at = 8 * block;
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(at)).code, COM_OK);
    ASSERT_EQ(host.Send(cmd::LdErase, U32(static_cast<uint32_t>(data.size()))).code, COM_OK);
    ASSERT_EQ(host.Send(cmd::LdCheckCrc, U32s({Crc::Of(data), static_cast<uint32_t>(data.size())})).code,
              COM_OK);
    // A page+spare image goes in blocks of the raw transfer size.
    record.packet_size = static_cast<int>(params.TransferRawSize);
    ASSERT_EQ(WriteBlocks(host, at, raw, block, true, 0x80, rawBlock), COM_OK);
    EXPECT_EQ(host.Send(cmd::LdCheckCrc, U32s({0, 0})).code, COM_OK) << "the CRC leaves the spare out";
    record.packet_size = static_cast<int>(params.TransferSize);

    EXPECT_EQ(ReadBack(host, at, raw.size(), true, ReadFrame(params, config, true)), raw)
        << "raw: pages with their spare";
    EXPECT_EQ(ReadBack(host, at, data.size(), false, ReadFrame(params, config, false)), data)
        << "standard: data only";
}

INSTANTIATE_TEST_SUITE_P(Modes, NandThroughLink, testing::Bool(),
                         [](const auto& c) { return c.param ? "bulk" : "control"; });

// --- Payloads stored as they arrive ---

// Over USB the phone stores a payload block by block as the device receives it; it must end as the
// phone that takes each message whole (as over serial): the same results, memory and log, also when
// the device drops a block it had taken (its status request stalled) and the link sends it again.
struct StoredCase {
    const char* name;
    const char* keys;
    std::optional<uint32_t> query; // none: no memory is detected
    // Link commands after the loader started; `write` sends one write command.
    void (*script)(phonesim::test::CommandLink& host, uint32_t base, uint32_t block, uint64_t size,
                   const std::function<int(const Bytes&)>& write, std::vector<int>& codes);
};

const StoredCase kStored[] = {
    {"eMMC: a partition with its CRC, then a write past the end", "Target=14\nMemory=emmc\n", 2,
     [](auto& host, uint32_t, uint32_t block, uint64_t size, const auto& write, std::vector<int>& codes) {
         const Bytes image = Pattern(block + 1000, 41);
         const uint32_t length = static_cast<uint32_t>(image.size());
         codes.push_back(host.Send(cmd::LdSetAdd, U32(2 * block)).code);
         codes.push_back(host.Send(cmd::LdCheckCrc, U32s({Crc::Of(image), length})).code);
         codes.push_back(write(image));
         codes.push_back(host.Send(cmd::LdCheckCrc, U32s({0, 0})).code);
         codes.push_back(host.Send(cmd::LdSetAdd, U32(static_cast<uint32_t>(size - block))).code);
         codes.push_back(write(Pattern(2 * block, 42)));
     }},
    {"NOR: verified, then over bytes not erased", "Target=3\nMemory=nor\n", 0,
     [](auto& host, uint32_t base, uint32_t block, uint64_t, const auto& write, std::vector<int>& codes) {
         codes.push_back(host.Send(cmd::LdSetVerify, U32(1)).code);
         codes.push_back(host.Send(cmd::LdSetAdd, U32(base + 2 * block)).code);
         codes.push_back(host.Send(cmd::LdErase, U32(block)).code);
         codes.push_back(write(Pattern(block, 43)));
         codes.push_back(host.Send(cmd::LdSetAdd, U32(base + 2 * block)).code);
         codes.push_back(write(Pattern(block, 44)));
     }},
    {"NAND: a block goes bad and is sent again", "Target=1\nMemory=nand\nReservoir=2\nInjectedBadBlocks=3\n",
     1,
     [](auto& host, uint32_t, uint32_t block, uint64_t, const auto& write, std::vector<int>& codes) {
         const Bytes image = Pattern(2 * block, 45);
         codes.push_back(host.Send(cmd::LdSetAdd, U32(2 * block)).code);
         codes.push_back(write(image));
         codes.push_back(host.Send(cmd::LdSetAdd, U32(3 * block)).code);
         codes.push_back(write(Bytes(image.begin() + block, image.end())));
     }},
    {"NAND: the loader places bad blocks until the reservoir is full",
     "Target=1\nMemory=nand\nRxBufferType=3\nReservoir=1\nInjectedBadBlocks=3, 4\n", 1,
     [](auto& host, uint32_t, uint32_t block, uint64_t, const auto& write, std::vector<int>& codes) {
         codes.push_back(host.Send(cmd::LdSetAdd, U32(2 * block)).code);
         codes.push_back(write(Pattern(4 * block, 46)));
     }},
    {"eMMC: an injected write failure", "Target=14\nMemory=emmc\nInject=CMD_LD_LOAD_DATA,1,605\n", 2,
     [](auto& host, uint32_t, uint32_t block, uint64_t, const auto& write, std::vector<int>& codes) {
         codes.push_back(host.Send(cmd::LdSetAdd, U32(0)).code);
         codes.push_back(write(Pattern(block, 47)));
         codes.push_back(write(Pattern(block, 48)));
     }},
    {"RAM: a write before any memory was detected", "Target=1\nMemory=ram\n", std::nullopt,
     [](auto& host, uint32_t, uint32_t, uint64_t, const auto& write, std::vector<int>& codes) {
         codes.push_back(host.Send(cmd::LdSetAdd, U32(0x10000)).code);
         codes.push_back(write(Pattern(20000, 49)));
     }},
};

class StoredAsItArrives : public PhoneLinkTest, public testing::WithParamInterface<bool> {};

TEST_P(StoredAsItArrives, AsIfTheWholePayloadCameAtOnce) {
    for (const StoredCase& c : kStored) {
        SCOPED_TRACE(c.name);
        PlugPhone(c.keys + ModeKey(GetParam()));
        StartLoader();
        const PhoneConfig config = Config();
        const uint32_t base = BaseOf(config);
        const uint32_t block = BlockBytes(config);
        phonesim::PhoneCore whole(config);
        phonesim::test::MessageHost wholeHost(whole);
        ASSERT_EQ(LoadViaBootRom(wholeHost, phonesim::test::TaggedLoader(161), config.chip.internalRamBase),
                  COM_OK);
        if (c.query) {
            Detect(base, *c.query);
            ASSERT_EQ(phonesim::test::DetectMemory(wholeHost, config, base, *c.query).code, COM_OK);
        }
        const uint64_t size = Core().GetChip().Flash() != nullptr ? Core().GetChip().Flash()->UserSize() : 0;

        // The status of the second payload block of every write is stalled: the device drops that
        // block, which the phone had stored, and the link sends it again after the recovery.
        dfu->ClearRequests();
        const auto stalledWrite = [&](const Bytes& data) {
            dfu->AddFault({DfuFault::Action::Stall, DfuRequestKind::GetStatus, 0, 5, 1});
            return host.Send(cmd::LdLoadData, data).code;
        };
        const auto wholeWrite = [&](const Bytes& data) { return wholeHost.Send(cmd::LdLoadData, data).code; };
        std::vector<int> usbCodes;
        std::vector<int> wholeCodes;
        c.script(host, base, block, size, stalledWrite, usbCodes);
        c.script(wholeHost, base, block, size, wholeWrite, wholeCodes);

        EXPECT_EQ(usbCodes, wholeCodes);
        EXPECT_NE(std::find(wholeCodes.begin(), wholeCodes.end(), COM_OK), wholeCodes.end());
        const auto requests = dfu->Requests();
        EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const DfuRequestRecord& r) {
            return r.kind == DfuRequestKind::GetStatus && r.result == usb::UsbError::Pipe;
        })) << "a block was dropped on the way";
        EXPECT_EQ(Core().Log(), whole.Log());
        const phonesim::Memory* usbMemory = Core().GetChip().Flash();
        const phonesim::Memory* wholeMemory = whole.GetChip().Flash();
        if (usbMemory == nullptr) {
            usbMemory = Core().GetChip().Sdram();
            wholeMemory = whole.GetChip().Sdram();
        }
        Bytes usbBytes;
        Bytes wholeBytes;
        ASSERT_TRUE(usbMemory->Read(0, 8 * uint64_t{block}, false, usbBytes).ok());
        ASSERT_TRUE(wholeMemory->Read(0, 8 * uint64_t{block}, false, wholeBytes).ok());
        EXPECT_TRUE(usbBytes == wholeBytes) << "the memories differ";
        if (Core().GetChip().Nand() != nullptr) {
            EXPECT_EQ(Core().GetChip().Nand()->Remaps(), whole.GetChip().Nand()->Remaps());
        }
        Link().ComCloseDialog(&cell);
        bus->Unplug(name);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, StoredAsItArrives, testing::Bool(),
                         [](const auto& c) { return c.param ? "bulk" : "control"; });

// --- Long waits and injected results ---

class ResultsThroughLink : public PhoneLinkTest, public testing::WithParamInterface<bool> {};

TEST_P(ResultsThroughLink, ALongEraseThatFailsBeforeItsTimeGives604ThroughTheErrorCodeFetch) {
    PlugPhone("Target=3\nMemory=nor\nTiming=usb2\nInject=CMD_LD_ERASE,1,604\n" + ModeKey(GetParam()));
    StartLoader();
    const uint32_t base = BaseOf(Config());
    Detect(base, 0);
    const uint32_t block = BlockBytes(Config());
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(base + 4 * 32768)).code, COM_OK); // after the parameter blocks

    // Ten main blocks of 600 ms each: the phone announces six seconds and fails half-way.
    uint64_t before = clock.SleptMs();
    EXPECT_EQ(host.Send(cmd::LdErase, U32(10 * block)).code, COMERR_TARGET_ERASE);
    EXPECT_GE(clock.SleptMs() - before, 2000u);
    EXPECT_LT(clock.SleptMs() - before, 6000u) << "the wait ends when the phone is in error";
    EXPECT_EQ(Core().Calls(cmd::GetErrorCode), 1u) << "the code came through the error-code fetch";

    before = clock.SleptMs();
    EXPECT_EQ(host.Send(cmd::LdErase, U32(10 * block)).code, COM_OK) << "the second erase goes through";
    EXPECT_GE(clock.SleptMs() - before, 6000u);
    EXPECT_EQ(Core().Calls(cmd::GetErrorCode), 1u);
}

struct InjectCase {
    const char* inject; // the Inject key's value
    int command;
    Bytes tx;
    size_t rx;
    int expected;
    bool bootRom = false; // sent to the boot ROM, else to the main loader with its memory detected
};

const InjectCase kInjections[] = {
    {"CMD_BR_READ_OTP,1,600", cmd::BrReadOtp, Bytes{31}, 4, COMERR_TARGET_OTP, true},
    {"CMD_LD_SET_ADD,2,610", cmd::LdSetAdd, U32(0), 0, COMERR_TARGET_RESERVOIR_FULL},
    {"CMD_LD_GET_MEMORY_DEVICE,2,609", cmd::LdGetMemoryDevice, U32(1), 64, COMERR_TARGET_MEMORY_DEVICE},
    {"CMD_LD_ERASE,1,604", cmd::LdErase, U32(0), 0, COMERR_TARGET_ERASE},
    {"CMD_LD_LOAD_DATA,1,605", cmd::LdLoadData, Bytes(8192, 0x5A), 0, COMERR_TARGET_WRITE},
    {"CMD_LD_LOAD_DATA,1,606", cmd::LdLoadData, Bytes(8192, 0x5A), 0, COMERR_TARGET_WRITE_VERIFY},
    {"CMD_LD_LOAD_DATA,1,611", cmd::LdLoadData, Bytes(8192, 0x5A), 0, COMERR_TARGET_WRITE_ADDRESS},
    {"CMD_LD_LOAD_DATA,1,612", cmd::LdLoadData, Bytes(8192, 0x5A), 0, COMERR_TARGET_BBM},
    {"CMD_LD_LOAD_DATA,1,613", cmd::LdLoadData, Bytes(8192, 0x5A), 0, COMERR_TARGET_WRITE_DMA},
    {"CMD_LD_LOAD_DATA,1,614", cmd::LdLoadData, Bytes(8192, 0x5A), 0, COMERR_TARGET_WRITE_LENGTH},
    {"CMD_LD_LOAD_DATA,1,615", cmd::LdLoadData, Bytes(8192, 0x5A), 0, COMERR_TARGET_RCB_FULL},
    {"CMD_LD_LOAD_DATA,1,616", cmd::LdLoadData, Bytes(8192, 0x5A), 0, COMERR_TARGET_WRITE_TIMEOUT},
    {"CMD_LD_LOAD_DATA,1,617", cmd::LdLoadData, Bytes(8192, 0x5A), 0, COMERR_TARGET_WRITE_PROTECTED},
    {"CMD_LD_LOAD_DATA,1,618", cmd::LdLoadData, Bytes(8192, 0x5A), 0, COMERR_TARGET_HEADER_ENCRYPTION},
    {"CMD_LD_LOAD_DATA,1,619", cmd::LdLoadData, Bytes(8192, 0x5A), 0, COMERR_TARGET_BAD_BLOCK_INFO},
    {"CMD_LD_READ_DATA,1,608", cmd::LdReadData, {}, 4096, COMERR_TARGET_READ},
    {"CMD_LD_READ_DATA,1,620", cmd::LdReadData, {}, 4096, COMERR_TARGET_READ_RANGE},
    {"CMD_LD_READ_DATA,1,621", cmd::LdReadData, {}, 4096, COMERR_TARGET_READ_DMA},
    {"CMD_LD_READ_DATA,1,622", cmd::LdReadData, {}, 4096, COMERR_TARGET_READ_TIMEOUT},
    {"CMD_LD_READ_DATA,1,623", cmd::LdReadData, {}, 4096, COMERR_TARGET_READ_ADDRESS},
    {"CMD_LD_READ_DATA,1,624", cmd::LdReadData, {}, 4096, COMERR_TARGET_READ_OTHER},
    {"CMD_LD_INIT_BBM,1,612", cmd::LdInitBbm, U32s({0, 1}), (1024 + 3) * 4, COMERR_TARGET_BBM},
    {"CMD_LD_CHECK_CRC,1,607", cmd::LdCheckCrc, U32s({1, 4}), 0, COMERR_TARGET_CRC},
    {"CMD_LD_CHECK_CRC,1,608", cmd::LdCheckCrc, U32s({1, 4}), 0, COMERR_TARGET_READ},
    {"CMD_LD_SET_PARAMETERS,2,602", cmd::LdSetParameters,
     phonesim::test::ParameterFrame(phonesim::test::NandPhone(), LoaderParams{}), 52, COMERR_TARGET_USB},
    {"CMD_LD_GET_VERSION,1,status=0x0C", cmd::LdGetVersion, {}, 64, COMERR_TARGET_USB},
    // A code that means nothing for the command still fails it.
    {"CMD_LD_SET_VERIFY,1,status=0x01", cmd::LdSetVerify, U32(0), 0, COMERR_TRANSFER},
};

TEST_P(ResultsThroughLink, AnInjectedResultReachesTheToolAsItsCode) {
    for (const InjectCase& c : kInjections) {
        PlugPhone(std::string("Target=1\nMemory=nand\nInject=") + c.inject + "\n" + ModeKey(GetParam()));
        if (c.bootRom) {
            ASSERT_EQ(Open(), COM_OK);
        } else {
            StartLoader();
            Detect(0, 1);
            ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(0)).code, c.command == cmd::LdSetAdd ? c.expected : COM_OK)
                << c.inject;
        }
        if (c.command != cmd::LdSetAdd) {
            EXPECT_EQ(host.Send(c.command, c.tx, c.rx).code, c.expected) << c.inject;
        }
        // The next call is carried out: the link got the phone out of its error.
        const HostResult again = host.Send(c.command, c.tx, c.rx);
        EXPECT_EQ(again.code, COM_OK) << c.inject << ", the call after";
        EXPECT_EQ(again.rx.empty(), c.rx == 0) << c.inject << ", the call after";
        Link().ComCloseDialog(&cell);
        bus->Unplug(name);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ResultsThroughLink, testing::Bool(),
                         [](const auto& c) { return c.param ? "bulk" : "control"; });

// --- The boot ROM of every target ---

// What each built-in target's boot ROM answers fits what the link accepts for it: product id, ROM
// version, an OTP register and the signature where the target has one.
TEST_F(PhoneLinkTest, TheBootRomOfEveryTargetAnswersInLengthsTheLinkTakes) {
    for (int target = 1; target <= 16; ++target) {
        PlugPhone("Target=" + std::to_string(target) + "\n");
        ASSERT_EQ(Open(), COM_OK) << "target " << target;
        const phonesim::ChipIdentity& chip = Config().chip;
        const HostResult id = host.Send(cmd::BrReadProductId, {}, chip.productId.size());
        EXPECT_EQ(id.code, COM_OK) << "target " << target;
        EXPECT_EQ(id.rx, chip.productId) << "target " << target;
        const HostResult version = host.Send(cmd::BrReadVersion, {}, chip.romVersion.size());
        EXPECT_EQ(version.code, COM_OK) << "target " << target;
        EXPECT_EQ(version.rx, chip.romVersion) << "target " << target;
        // The protection register: 0x104 (high byte first) where registers are named by address, else 31.
        const HostResult otp =
            host.Send(cmd::BrReadOtp, chip.addressedOtp ? Bytes{0x01, 0x04} : Bytes{31}, 4);
        EXPECT_EQ(otp.code, COM_OK) << "target " << target;
        EXPECT_EQ(otp.rx.size(), 4u) << "target " << target;
        if (chip.signatureReturn != 0) { // a target without a signature is never asked for one
            const HostResult signature = host.Send(cmd::BrGetSignature, {}, chip.signatureReturn);
            EXPECT_EQ(signature.code, COM_OK) << "target " << target << ", " << chip.signatureReturn;
            EXPECT_EQ(signature.rx.size(), chip.signatureReturn) << "target " << target;
        }
        Link().ComCloseDialog(&cell);
        bus->Unplug(name);
    }
}

// --- The loader commands of a run ---

// The second stage of a two-stage start: the running loader takes the main loader into external
// RAM and starts it; `ramConfig` is the RAM configuration it reports. The main loader goes as the
// sequencer sends it, without a link tag: only the boot ROM's image carries one.
class RunThroughLink : public PhoneLinkTest, public testing::WithParamInterface<bool> {
protected:
    void BringUpMainLoader(int mainLoaderId, uint32_t& ramConfig) {
        const uint32_t sdram = Config().chip.sdramBase;
        ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(sdram)).code, COM_OK);
        const HostResult ram = host.Send(cmd::LdGetMemoryDevice, U32(3), 64);
        ASSERT_EQ(ram.code, COM_OK);
        ASSERT_EQ(ram.rx.size(), 64u);
        const auto params = phonesim::ReadRecord<LoaderParams>(ram.rx, 0);
        ASSERT_EQ(phonesim::ReadRecord<FlashDeviceId>(ram.rx, 52).MemType, 5) << "S/D-DRAM";
        ramConfig = params.RamConfig;
        Bytes frame;
        phonesim::AppendRecord(frame, params);
        phonesim::AppendRecord(frame, FlashCommonParams{});
        ASSERT_EQ(host.Send(cmd::LdSetParameters, frame, 52).code, COM_OK);
        record.packet_size = static_cast<int>(params.TransferSize);
        ASSERT_EQ(host.Send(cmd::LdLoadData, phonesim::test::TaggedLoader(mainLoaderId, "----")).code,
                  COM_OK);
        ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(sdram)).code, COM_OK);
        ASSERT_EQ(host.Send(cmd::LdExecute, Bytes{1}).code, COM_OK);
        clock.Set(clock.TickMs() + 100);
        Reopen();
        ASSERT_EQ(Core().Current(), phonesim::PersonalityKind::MainLoader);
    }
};

// A two-stage start (the loader of the main loader brings the main loader into external RAM), then
// every loader command of a run with write, verify, CRC, OTP and the reservoir, and the way back to
// the boot ROM for the signature.
TEST_P(RunThroughLink, EveryLoaderCommandOfARun) {
    PlugPhone("Target=1\nMemory=nand\nReservoir=4\nInjectedBadBlocks=3\n" + ModeKey(GetParam()));
    StartLoader(260);
    ASSERT_EQ(Core().Current(), phonesim::PersonalityKind::LoaderOfMainLoader);
    uint32_t ramConfig = 0;
    BringUpMainLoader(247, ramConfig);
    const PhoneConfig& config = Config();

    // The main loader: RAM configuration, memory, chip identifiers.
    ASSERT_EQ(host.Send(cmd::LdSetRamConfig, U32(ramConfig)).code, COM_OK);
    const LoaderParams params = Detect(0, 1);
    const HostResult ids = host.Send(cmd::LdReadIds, {}, 24);
    ASSERT_EQ(ids.rx.size(), 24u);
    EXPECT_EQ(phonesim::ReadU32Le(ids.rx, 0), config.chip.deviceId[0]);
    EXPECT_EQ(phonesim::ReadU32Le(ids.rx, 20), config.chip.chipId[1]);

    // A protected partition with verify and CRC over a bad block, the last data, the ECC statistics.
    const uint32_t block = BlockBytes(config);
    const Bytes image = Pattern(3 * block, 41); // blocks 2 to 4
    const uint32_t length = static_cast<uint32_t>(image.size());
    ASSERT_EQ(host.Send(cmd::LdSetVerify, U32(1)).code, COM_OK);
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(0)).code, COM_OK);
    ASSERT_EQ(host.Send(cmd::LdErase, U32(0)).code, COM_OK);
    ASSERT_EQ(host.Send(cmd::LdCheckCrc, U32s({Crc::Of(image), length})).code, COM_OK);
    ASSERT_EQ(host.Send(cmd::LdSetAesHeader, U32(1)).code, COM_OK);
    ASSERT_EQ(WriteBlocks(host, 2 * block, image, block, false), COM_OK);
    EXPECT_EQ(host.Send(cmd::LdLastData).code, COM_OK);
    const HostResult ecc = host.Send(cmd::LdGetStatus, {}, 8);
    EXPECT_EQ(ecc.rx, Bytes(8, 0));
    EXPECT_EQ(host.Send(cmd::LdCheckCrc, U32s({0, 0})).code, COM_OK);
    EXPECT_EQ(ReadBack(host, 2 * block, image.size(), false, ReadFrame(params, config, false)), image);

    // OTP through the loader: the register list, the burn, the read.
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(0)).code, COM_OK);
    ASSERT_EQ(host.Send(cmd::LdGetMemoryDevice, U32(7), 64).code, COM_OK);
    const Bytes burn = phonesim::test::OtpBurnList(config.chip.otpBits, {{2, 0xAB}});
    ASSERT_EQ(host.Send(cmd::LdLoadData, burn).code, COM_OK);
    const HostResult burnt = host.Send(cmd::LdBurnOtp, U32(static_cast<uint32_t>(burn.size())), burn.size());
    ASSERT_EQ(burnt.rx.size(), burn.size());
    EXPECT_EQ(phonesim::ReadU32Le(burnt.rx, 0), 0u) << "every register burnt";
    const Bytes read = phonesim::test::OtpReadList(config.chip.otpBits);
    const HostResult values = host.Send(cmd::LdReadOtp, read, read.size() - 4);
    ASSERT_EQ(values.rx.size(), read.size() - 4);
    EXPECT_EQ(phonesim::ReadU32Le(values.rx, 4 * (1 + 3 * 2 + 2)), 0xABu);

    // The reservoir control block: read back after the run, formatted, and read in chunks.
    const size_t rcbSize = (1024 + 3) * 4; // version 1: a word per block and three more
    const HostResult rcb = host.Send(cmd::LdGetRcb, U32s({0, 1}), rcbSize);
    ASSERT_EQ(rcb.rx.size(), rcbSize);
    EXPECT_EQ(phonesim::ReadU32Le(rcb.rx, 4), 1u) << "block 3 in the reservoir";
    ASSERT_EQ(host.Send(cmd::LdFormatBbm, U32(1)).code, COM_OK);
    const HostResult init = host.Send(cmd::LdInitBbm, U32s({0, 1}), rcbSize);
    ASSERT_EQ(init.rx.size(), rcbSize);
    EXPECT_EQ(phonesim::ReadU32Le(init.rx, 0), 0x01424352u);
    EXPECT_EQ(phonesim::ReadU32Le(init.rx, 4), 0u) << "the format emptied the reservoir";

    // Back to the boot ROM for the signature.
    ASSERT_EQ(host.Send(cmd::LdExecuteBootRom, Bytes{1}).code, COM_OK);
    clock.Set(clock.TickMs() + 100);
    Reopen();
    const HostResult signature = host.Send(cmd::BrGetSignature, {}, config.chip.signatureReturn);
    EXPECT_EQ(signature.code, COM_OK);
    EXPECT_EQ(signature.rx.size(), config.chip.signatureReturn);
}

// Each built-in target starts its own loaders as the boot-ROM phase does over USB (in two stages where
// the target has a loader of the main loader and is not of the first type), and its main loader
// finds the target's memory and stores and gives back a block.
TEST_P(RunThroughLink, EveryTargetStartsItsLoadersAndFindsItsMemory) {
    constexpr uint32_t kQuery[] = {6, 0, 1, 4, 2}; // by MemoryKind: RAM, NOR, NAND, Pellix, eMMC
    for (const BuiltinTarget& t : BuiltinTargets()) {
        SCOPED_TRACE(t.target_name);
        PlugPhone("Target=" + std::to_string(t.target_id) + "\n" + ModeKey(GetParam()));
        const bool twoStage = t.loaders.two_step_loader != 0 && t.target_type != TARGET_TYPE_DUNARO;
        StartLoader(twoStage ? t.loaders.loaderofmainloader_id : t.loaders.mainloader_id);
        if (twoStage) {
            uint32_t ramConfig = 0;
            BringUpMainLoader(t.loaders.mainloader_id, ramConfig);
        }
        ASSERT_EQ(Core().Current(), phonesim::PersonalityKind::MainLoader);
        const HostResult version = host.Send(cmd::LdGetVersion, {}, 64);
        EXPECT_EQ(version.code, COM_OK);
        EXPECT_FALSE(version.rx.empty());

        const PhoneConfig& config = Config();
        const uint32_t base = BaseOf(config);
        const LoaderParams params = Detect(base, kQuery[static_cast<int>(config.memory.kind)]);
        const uint32_t at = base + 2 * BlockBytes(config);
        const Bytes image = Pattern(20000, static_cast<uint32_t>(t.target_id));
        ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(at)).code, COM_OK);
        ASSERT_EQ(host.Send(cmd::LdErase, U32(static_cast<uint32_t>(image.size()))).code, COM_OK);
        ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(at)).code, COM_OK);
        ASSERT_EQ(host.Send(cmd::LdLoadData, image).code, COM_OK);
        EXPECT_EQ(ReadBack(host, at, image.size(), false, ReadFrame(params, config, false)), image);
        Link().ComCloseDialog(&cell);
        bus->Unplug(name);
    }
}

// The protected-chip test reads the word at the target's secure address, through the boot ROM and
// through the main loader: every chip that can be AES-protected answers its protection there,
// whatever memory lies at that address (none on the targets whose internal RAM is elsewhere).
TEST_P(RunThroughLink, TheSecureAddressAnswersTheProtectionOnEveryTarget) {
    const std::string key = (dir / "SecretKey.txt").string();
    testsupport::WriteFile(key, "000102030405060708090A0B0C0D0E0F\n");
    constexpr uint32_t kQuery[] = {6, 0, 1, 4, 2}; // by MemoryKind: RAM, NOR, NAND, Pellix, eMMC
    for (const BuiltinTarget& t : BuiltinTargets()) {
        if (t.signature.aes_supported == 0) {
            continue;
        }
        for (const bool aes : {false, true}) {
            SCOPED_TRACE(std::string(t.target_name) + (aes ? ", AES-protected" : ", open"));
            PlugPhone("Target=" + std::to_string(t.target_id) + "\n" +
                      (aes ? "Protection=aes\nAesKeyFile=" + key + "\n" : "") + ModeKey(GetParam()));
            const uint32_t secure = Config().chip.otpSecureAddress;
            auto protectedWord = [&](int setAddress, int read) {
                EXPECT_EQ(host.Send(setAddress, U32(secure)).code, COM_OK);
                const HostResult word = host.Send(read, {}, 4);
                EXPECT_EQ(word.code, COM_OK);
                return word.rx.size() == 4 && (word.rx[3] & 0x80) != 0;
            };
            ASSERT_EQ(Open(), COM_OK);
            EXPECT_EQ(protectedWord(cmd::BrSetAdd, cmd::BrGetData), aes) << "boot ROM";

            const bool twoStage = t.loaders.two_step_loader != 0 && t.target_type != TARGET_TYPE_DUNARO;
            ASSERT_EQ(phonesim::test::LoadViaBootRom(
                          host,
                          phonesim::test::TaggedLoader(twoStage ? t.loaders.loaderofmainloader_id
                                                                : t.loaders.mainloader_id),
                          Config().chip.internalRamBase),
                      COM_OK);
            Reopen();
            if (twoStage) {
                uint32_t ramConfig = 0;
                BringUpMainLoader(t.loaders.mainloader_id, ramConfig);
            }
            Detect(BaseOf(Config()), kQuery[static_cast<int>(Config().memory.kind)]);
            EXPECT_EQ(protectedWord(cmd::LdSetAdd, cmd::LdReadData), aes) << "main loader";
            Link().ComCloseDialog(&cell);
            bus->Unplug(name);
        }
    }
}

// The RAM runs of the single-binary sequencer: an open chip starts an application the boot ROM loaded
// into any of its RAMs as soon as its last byte is in; a protected chip starts an image with a
// signature area on the execute, and only once the area holds the chip's signature.
TEST_P(RunThroughLink, ApplicationsThroughTheBootRomIntoEveryRam) {
    struct Case {
        const char* name;
        const char* keys;
        uint32_t (*at)(const PhoneConfig&);
    };
    const Case cases[] = {
        {"internal RAM", "Target=1\nMemory=nand\n",
         [](const PhoneConfig& c) { return c.chip.internalRamBase; }},
        {"S/D-DRAM", "Target=5\n", [](const PhoneConfig& c) { return c.chip.sdramBase; }},
        {"RAM on the external bus", "Target=16\nMemory=ram\n",
         [](const PhoneConfig& c) { return c.memory.base; }},
    };
    const Bytes application =
        phonesim::BuildLoaderImage(phonesim::ImageKind::Application, 900, 0, "app", 20000);
    for (const Case& c : cases) {
        PlugPhone(c.keys + ModeKey(GetParam()));
        ASSERT_EQ(Open(), COM_OK) << c.name;
        EXPECT_EQ(phonesim::test::BootRomLoad(host, application, c.at(Config())), COM_OK) << c.name;
        EXPECT_EQ(Core().Current(), phonesim::PersonalityKind::Application) << c.name;
        Link().ComCloseDialog(&cell);
        bus->Unplug(name);
    }

    const std::string key = (dir / "SecretKey.txt").string();
    testsupport::WriteFile(key, "000102030405060708090A0B0C0D0E0F\n");
    PlugPhone("Target=7\nMemory=ram\nProtection=aes\nAesKeyFile=" + key + "\n" + ModeKey(GetParam()));
    ASSERT_EQ(Open(), COM_OK);
    const uint32_t at = Config().memory.base;
    const uint32_t area = 0x1000;
    const phonesim::ChipIdentity& chip = Config().chip;
    const Bytes image = phonesim::BuildLoaderImage(phonesim::ImageKind::Application, 901, 0, "app", 20000,
                                                   {area, chip.signatureLength});
    ASSERT_EQ(phonesim::test::BootRomLoad(host, image, at), COM_OK);
    EXPECT_EQ(Core().Current(), phonesim::PersonalityKind::BootRom) << "a signed image waits for the execute";
    ASSERT_EQ(host.Send(cmd::BrSetAdd, U32(at)).code, COM_OK);
    EXPECT_NE(host.Send(cmd::BrExecute).code, COM_OK) << "refused without its signature";
    EXPECT_EQ(Core().Current(), phonesim::PersonalityKind::BootRom);
    const Bytes signature = phonesim::ChipDigest(chip, "signature", chip.signatureLength);
    ASSERT_EQ(phonesim::test::BootRomLoad(host, signature, at + area), COM_OK);
    ASSERT_EQ(host.Send(cmd::BrSetAdd, U32(at)).code, COM_OK);
    EXPECT_EQ(host.Send(cmd::BrExecute).code, COM_OK);
    EXPECT_EQ(Core().Current(), phonesim::PersonalityKind::Application);
}

// Answers no phone gives, for the tool's checks of them, the ECC statistics the phone is told to
// report, and the phone's record of the commands, all as the loaded library carries them.
TEST_P(RunThroughLink, TamperedAnswersEccCountsAndTheRecordOfCommands) {
    PlugPhone("Target=1\nMemory=nand\nEccCounts=4,1\nTamperBus=CMD_LD_GET_MEMORY_DEVICE,1,52,07\n"
              "TamperBus1=CMD_LD_BURN_OTP,all,0,40\n" +
              ModeKey(GetParam()));
    StartLoader();
    const HostResult tampered = host.Send(cmd::LdGetMemoryDevice, U32(1), 64);
    ASSERT_EQ(tampered.rx.size(), 64u);
    EXPECT_EQ(tampered.rx[52], 7) << "a memory type above 6";
    Detect(0, 1);
    EXPECT_EQ(host.Send(cmd::LdGetStatus, {}, 8).rx, U32s({4, 1}));

    ASSERT_EQ(host.Send(cmd::LdGetMemoryDevice, U32(7), 64).code, COM_OK);
    const Bytes burn = phonesim::test::OtpBurnList(Config().chip.otpBits, {{2, 0xAB}});
    ASSERT_EQ(host.Send(cmd::LdLoadData, burn).code, COM_OK);
    const HostResult burnt = host.Send(cmd::LdBurnOtp, U32(static_cast<uint32_t>(burn.size())), burn.size());
    ASSERT_EQ(burnt.rx.size(), burn.size());
    EXPECT_EQ(phonesim::ReadU32Le(burnt.rx, 0), 0x40u) << "a status bit the chip never sets";

    const auto& commands = Core().Recorded();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands.back(), (phonesim::PhoneCore::RecordedCommand{
                                   cmd::LdBurnOtp, U32(static_cast<uint32_t>(burn.size()))}));
    EXPECT_EQ(commands[commands.size() - 2].command, cmd::LdLoadData);
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const auto& r) { return r.command == cmd::LdGetMemoryDevice; }),
              Core().Calls(cmd::LdGetMemoryDevice));
}

INSTANTIATE_TEST_SUITE_P(Modes, RunThroughLink, testing::Bool(),
                         [](const auto& c) { return c.param ? "bulk" : "control"; });

} // namespace
} // namespace kvrusbtest
