/*
 * Checks how key/value pairs become a PhoneConfig, and what the flash part database returns for a
 * name. The tests call the Read helper, which hands the keys, a folder and a part lookup to
 * ReadPhoneConfig; success is judged by the config fields, refusal by a false return and an error
 * naming the key at fault. Each case starts from a fresh config and error string, so nothing
 * carries over between cases. The last test goes to the database directly, without any keys.
 */
#include <gtest/gtest.h>

#include "BadFiles.h"
#include "TestPhones.h"
#include "TestSupport.h"
#include "phonesim/core/FlashParts.h"
#include "phonesim/core/LinkCommands.h"
#include "phonesim/core/PhoneKeys.h"
#include "phonesim/core/Signature.h"

using namespace phonesim;
using namespace phonesim::test;

namespace {

// Handed to ReadPhoneConfig as its part lookup, so a Flash key is resolved against the same
// database that the geometry test checks.
std::optional<FlashPart> FlashPartNamed(std::string_view name) {
    return FlashPartFromDatabase(name);
}

// The folder is the base for relative file names in the keys. Tests that put key files on disk
// pass their temporary directory; the others keep the default.
bool Read(std::vector<PhoneKey> keys, PhoneConfig& config, std::string& error,
          const std::filesystem::path& folder = "/sim") {
    return ReadPhoneConfig(keys, folder, "phone1", FlashPartNamed, config, error);
}

} // namespace

// The target picks the memory kind, the part and the base address when no key gives them, and no
// keys at all means target 14. The base depends on the memory as well: target 3 starts at
// 0x20000000 with its NOR but at 0 with NAND. Mixed spellings such as "target" and "eMMC" show
// that letter case does not matter in key names or memory kinds.
TEST(PhoneKeys, DefaultsComeFromTheTarget) {
    struct Case {
        std::vector<PhoneKey> keys;
        int target;
        MemoryKind memory;
        const char* part;
        uint32_t base;
    };
    const Case cases[] = {
        {{}, 14, MemoryKind::Nand, "ORV_N08A", 0xC1300000},
        {{{"target", "3"}}, 3, MemoryKind::Nor, "SPANSION_S29WS256N", 0x20000000},
        {{{"Target", "8"}}, 8, MemoryKind::Pellix, "ORV_PXL_R01A", 0x80000000},
        {{{"Target", "14"}, {"Memory", "eMMC"}}, 14, MemoryKind::Emmc, "", 0xC3008000},
        {{{"Target", "3"}, {"Memory", "nand"}}, 3, MemoryKind::Nand, "ORV_N08A", 0}, // no NAND interface
        {{{"Target", "1"}, {"Memory", "nor"}, {"Flash", "SPANSION_S29WS256N"}},
         1,
         MemoryKind::Nor,
         "SPANSION_S29WS256N",
         0x80000000},
    };
    for (const Case& c : cases) {
        PhoneConfig config;
        std::string error;
        // An assertion, because the fields of a config that was refused say nothing about the
        // defaults; it ends the test at the first refused case.
        ASSERT_TRUE(Read(c.keys, config, error)) << error;
        EXPECT_EQ(config.chip.targetId, c.target);
        EXPECT_EQ(config.memory.kind, c.memory) << c.target;
        EXPECT_EQ(config.memory.part.name, c.part) << c.target;
        EXPECT_EQ(config.memory.base, c.base) << c.target;
    }
}

TEST(PhoneKeys, ReadsEveryKeyOfThePhone) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "key.txt", "00112233445566778899AABBCCDDEEFF\n");
    PhoneConfig config;
    std::string error;
    ASSERT_TRUE(Read({{"Target", "7"},
                      {"Serial", "0x1234"},
                      {"Memory", "nand"},
                      {"BadBlocks", "3, 17"},
                      {"InjectedBadBlocks", "40"},
                      {"Reservoir", "6"},
                      {"LoaderTransferSize", "8K"},
                      {"ReadBufferSize", "32768"},
                      {"RxBufferType", "3"},
                      {"LoaderVersion", "my loader"},
                      {"Timing", "usb2"},
                      {"Protection", "aes"},
                      {"AesKeyFile", "key.txt"},
                      {"Inject1", "CMD_LD_ERASE, 2, 604"},
                      {"Inject", "22 1 status=0x73"},
                      {"UnplugAtCommand", "25"},
                      {"OtpSecureAddress", "0x1C000010"},
                      {"EccCounts", "5, 2"},
                      {"TamperBus", "CMD_LD_GET_MEMORY_DEVICE,1,52,07"},
                      {"TamperBus2", "46 all 0 0c000000"},
                      {"TransferSize", "4096"}},
                     config, error, dir.path()))
        << error;
    // The low byte of the serial 0x1234 lands at index 2 of the product ID.
    EXPECT_EQ(config.chip.productId[2], 0x34);
    EXPECT_EQ(config.memory.factoryBadBlocks, (std::vector<uint32_t>{3, 17}));
    EXPECT_EQ(config.memory.injectedBadBlocks, (std::vector<uint32_t>{40}));
    EXPECT_EQ(config.memory.reservoirBlocks, 6u);
    // The K suffix counts 1024 bytes, so "8K" gives 8192.
    EXPECT_EQ(config.loader.transferSize, 8192u);
    EXPECT_EQ(config.loader.readBufferSize, 32768u);
    EXPECT_EQ(config.loader.rxBufferType, 3u);
    EXPECT_EQ(config.loader.version, "my loader");
    EXPECT_EQ(config.timing, TimingModel::Usb2HighSpeed);
    EXPECT_EQ(config.protection, Protection::Aes);
    // The relative name "key.txt" is stored joined to the folder.
    EXPECT_EQ(config.aesKeyFile, (dir / "key.txt").string());
    // The size is asserted first because the lines below index both entries, which stand in the
    // order the keys were given.
    ASSERT_EQ(config.faults.size(), 2u);
    EXPECT_EQ(config.faults[0].command, 21);
    EXPECT_EQ(config.faults[0].call, 2u);
    // A plain third field is the result the host should report, so 604 is stored as a phone status
    // that maps back to 604 for command 21. The "status=" form, as in the next entry, stores the
    // phone status itself.
    EXPECT_EQ(HostResultFor(config.faults[0].status, 21), 604);
    EXPECT_EQ(config.faults[1].status, 0x73);
    EXPECT_EQ(config.unplugAtCommand, 25u);
    EXPECT_EQ(config.chip.otpSecureAddress, 0x1C000010u);
    EXPECT_EQ(config.loader.eccCorrections, 5u);
    EXPECT_EQ(config.loader.eccErrors, 2u);
    ASSERT_EQ(config.tampers.size(), 2u);
    EXPECT_EQ(config.tampers[0].command, 20);
    EXPECT_EQ(config.tampers[0].call, 1u);
    EXPECT_EQ(config.tampers[0].offset, 52u);
    EXPECT_EQ(config.tampers[0].bytes, Bytes{0x07});
    EXPECT_EQ(config.tampers[1].command, 46);
    // The word "all" is stored as call 0, which is why a 0 written in the key is refused in the
    // next test.
    EXPECT_EQ(config.tampers[1].call, 0u) << "every call";
    // The hex digits are taken in pairs from left to right: "0c000000" gives 0C, 00, 00, 00.
    EXPECT_EQ(config.tampers[1].bytes, (Bytes{0x0C, 0, 0, 0}));
}

TEST(PhoneKeys, RefusesValuesItCannotUse) {
    struct Case {
        std::vector<PhoneKey> keys;
        const char* key;
    };
    // Several values sit just past a limit: the default part has 1024 blocks, numbered 0 to 1023,
    // so bad block 1024 is one too far, and 0x100000000 is the first address beyond 32 bits. The
    // key expected in the message can be one the case leaves out, as with FlashBase for target 2
    // with NOR.
    const Case cases[] = {
        {{{"Target", "17"}}, "Target"},
        {{{"Target", "x"}}, "Target"},
        {{{"Memory", "disk"}}, "Memory"},
        {{{"Flash", "NO_SUCH_PART"}}, "Flash"},
        {{{"Flash", "SPANSION_S29WS256N"}}, "Flash"}, // a NOR part for the NAND memory
        {{{"Reservoir", "1024"}}, "Reservoir"},
        {{{"BadBlocks", "3, 1024"}}, "BadBlocks"},
        {{{"BadBlocks", "three"}}, "BadBlocks"},
        {{{"Timing", "fast"}}, "Timing"},
        {{{"Protection", "aes"}, {"AesKeyFile", "missing.txt"}}, "AesKeyFile"},
        {{{"Protection", "aes"}, {"AesKeyFile", "/dev/zero"}}, "AesKeyFile"}, // never read without end
        {{{"Target", "1"}, {"Protection", "pki"}}, "Protection"},
        {{{"Inject1", "CMD_LD_ERASE,1"}}, "Inject1"},
        {{{"Inject2", "CMD_LD_ERASE,1,605"}}, "Inject2"}, // an erase cannot report a write error
        {{{"Inject", "NO_SUCH_COMMAND,1,602"}}, "Inject"},
        {{{"Target", "2"}, {"Memory", "nor"}}, "FlashBase"},
        {{{"Memory", "emmc"}, {"Size", "1000"}}, "Size"},
        {{{"InternalRamSize", "0"}}, "InternalRamSize"},
        {{{"OtpSecureAddress", "0x100000000"}}, "OtpSecureAddress"},
        {{{"EccCounts", "5"}}, "EccCounts"},
        {{{"EccCounts", "5,x"}}, "EccCounts"},
        {{{"TamperBus", "CMD_LD_GET_MEMORY_DEVICE,1,52"}}, "TamperBus"},
        {{{"TamperBus1", "CMD_LD_GET_MEMORY_DEVICE,0,52,07"}}, "TamperBus1"}, // calls count from 1
        {{{"TamperBus2", "CMD_LD_GET_MEMORY_DEVICE,1,52,7"}}, "TamperBus2"},  // half a byte
        {{{"TamperBus3", "NO_SUCH_COMMAND,1,0,00"}}, "TamperBus3"},
    };
    for (const Case& c : cases) {
        PhoneConfig config;
        std::string error;
        EXPECT_FALSE(Read(c.keys, config, error)) << c.key;
        // A substring search, so the wording of the message may change as long as it names the
        // key.
        EXPECT_NE(error.find(c.key), std::string::npos) << c.key << ": " << error;
    }
}

TEST(PhoneKeys, PublicKeyFilesAreReadOnlyAsFilesOfAKeysSize) {
    std::vector<testsupport::BadFile> kinds = testsupport::kBadFiles;
    // Added to a local copy, which leaves the shared list as it is for other users.
    kinds.push_back(testsupport::BadFile::LinkLoop);
    for (const char* key : {"RootPublicKey", "ChipsetPublicKey"}) {
        for (const testsupport::BadFile kind : kinds) {
            SCOPED_TRACE(testing::Message() << key << ", " << testsupport::Name(kind));
            testsupport::TempDir dir;
            const std::filesystem::path file = dir / "key.pub";
            testsupport::PlaceBadFile(kind, file, kMaxKeyFile);
            PhoneConfig config;
            std::string error;
            // Starts as true so that the check for a refusal below also fails if the lambda does
            // not run.
            bool read = true;
            EXPECT_TRUE(testsupport::EndsWithoutWaiting({file}, [&] {
                read = Read({{"Protection", "pki"}, {key, "key.pub"}}, config, error, dir.path());
            }));
            EXPECT_FALSE(read);
            // The whole message is compared here, so a change to its wording or to the 64 KiB
            // limit must be made here too.
            EXPECT_EQ(error, std::string(key) + ": " + testsupport::RefusalText(kind, file, "64 KiB"));
        }
    }
}

// Block sizes count data bytes without the spare: 131072 / 2048 gives 64 pages per NAND block. The
// NOR parts have page and spare size 0 and list their parameter blocks instead.
TEST(PhoneKeys, FlashGeometryComesFromTheDatabase) {
    struct Case {
        const char* name;
        uint16_t blocks;
        uint32_t blockBytes;
        uint16_t page, spare;
        uint8_t top, bottom;
    } cases[] = {
        {"ORV_N08A", 1024, 131072, 2048, 64, 0, 0},    {"ORV_N16A", 2048, 131072, 2048, 64, 0, 0},
        {"ORV_PXL_R01A", 512, 131072, 2048, 64, 0, 0}, {"SPANSION_S29WS256N", 254, 131072, 0, 0, 4, 4},
        {"MT28F1284W18T", 127, 131072, 0, 0, 8, 0},
    };
    for (const Case& c : cases) {
        const auto part = FlashPartFromDatabase(c.name);
        ASSERT_TRUE(part) << c.name;
        EXPECT_EQ(part->nbBlock, c.blocks) << c.name;
        EXPECT_EQ(part->blockSizeBytes, c.blockBytes) << c.name;
        EXPECT_EQ(part->pageSize, c.page) << c.name;
        EXPECT_EQ(part->spareSize, c.spare) << c.name;
        EXPECT_EQ(part->topParamBlocks, c.top) << c.name;
        EXPECT_EQ(part->bottomParamBlocks, c.bottom) << c.name;
    }
    EXPECT_FALSE(FlashPartFromDatabase("orv_n08a")) << "names match exactly";
}
