// Whole partition runs on simulated phones through libkvrusb.so and libkvruart.so loaded by name:
// erase, write, CRC and block 0 on every memory type, bad blocks, the reservoir, and the phone that
// leaves in the middle.

#include "BadFiles.h"
#include "PartitionFixture.h"

#include "app_sequencer/source/LinkLibrary.h"
#include "link/LinkCommands.h"
#include "phonesim/core/Signature.h"
#include "platform/text/Format.h"

#include <gmock/gmock.h>

#include <cctype>
#include <cstring>
#include <filesystem>

using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace seqtest {
namespace {

// The letters and digits of a case's text: its test name.
std::string TestName(const char* what) {
    std::string name;
    for (const char* p = what; *p != 0; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p)) != 0) {
            name += *p;
        }
    }
    return name;
}

// Three partitions in block units: one and a half blocks in two, 1000 bytes in one, three full blocks.
std::vector<TestImage> ThreeImages(uint32_t block, bool crc = true) {
    return {{1, 0x10, block, 2 * block, Pattern(block + block / 2, 1), "", crc},
            {2, 0x20, 3 * block, block, Pattern(1000, 2), "", crc},
            {3, 0x30, 4 * block, 3 * block, Pattern(3 * block, 3), "nvram_data", crc, 0, 0x09}};
}

struct Road {
    const char* what;
    int target;
    int location;
    std::string keys;
    uint32_t block;
    uint32_t page; // 0: no pages
    uint32_t spare;
    bool serial;
};

const Road kRoads[] = {
    {"NAND over USB, control mode", 14, MEMORY_DEVICE_NAND, "Target=14\nMemory=nand\n", 0x20000, 2048, 64,
     false},
    {"NAND over USB, bulk mode", 14, MEMORY_DEVICE_NAND,
     "Target=14\nMemory=nand\nMode=bulk\nTransferSize=16384\n", 0x20000, 2048, 64, false},
    {"NAND over serial", 14, MEMORY_DEVICE_NAND, "Target=14\nMemory=nand\n", 0x20000, 2048, 64, true},
    {"NOR over USB, control mode", 3, MEMORY_DEVICE_EXTBUS_CS0, "Target=3\nMemory=nor\n", 0x20000, 0, 0,
     false},
    {"NOR over USB, bulk mode", 3, MEMORY_DEVICE_EXTBUS_CS0, "Target=3\nMemory=nor\nMode=bulk\n", 0x20000, 0,
     0, false},
    {"Pellix over USB, control mode", 14, MEMORY_DEVICE_EXTBUS_CS0, "Target=14\nMemory=pellix\n", 0x20000,
     2048, 64, false},
    {"Pellix over USB, bulk mode", 14, MEMORY_DEVICE_EXTBUS_CS0, "Target=14\nMemory=pellix\nMode=bulk\n",
     0x20000, 2048, 64, false},
    {"eMMC over USB, control mode", 14, MEMORY_DEVICE_EMMC1, "Target=14\nMemory=emmc\nEraseUnit=128K\n",
     0x20000, 0, 0, false},
    {"eMMC over USB, bulk mode", 14, MEMORY_DEVICE_EMMC1, "Target=14\nMemory=emmc\nMode=bulk\n", 0x80000, 0,
     0, false},
};

class PartitionRoads : public PartitionUsbRoads {
protected:
    void Prepare(const Road& road, int cmd, int option = ERASE_UPLOAD_PARTITION) {
        UseTarget(road.target, road.location, cmd);
        target->GetScenario()->SetEraseUploadOption(option);
        std::vector<TestImage> list = ThreeImages(road.block);
        if (road.page != 0) {
            // A page+spare image: each page followed by its spare bytes, the bad-block marker left alone.
            const uint32_t pages = road.block / road.page;
            std::vector<uint8_t> raw = Pattern(static_cast<std::size_t>(pages) * (road.page + road.spare), 4);
            for (uint32_t k = 0; k < pages; ++k) {
                const std::size_t spare = static_cast<std::size_t>(k) * (road.page + road.spare) + road.page;
                std::fill(raw.begin() + static_cast<std::ptrdiff_t>(spare),
                          raw.begin() + static_cast<std::ptrdiff_t>(spare + road.spare / 2), 0xFF);
            }
            list.push_back({4, 0x80, 7 * road.block, road.block, raw, "fs_raw", false});
            list.back().imageSize = road.block; // the data bytes alone
        }
        UseImages(list);
        UseSwBoot(1, SwBootFile(1, 0x3000));
        SetUpRun();
    }
    // The phone between two requests.
    template <class F>
    auto WithPhone(F&& f) {
        if (serialPhone) {
            return serialPhone->Inspect(f);
        }
        return f(usbPhone.Core());
    }
    // Plugs the road's phone (USB) or starts it on COM7 (serial) and runs the slot until it ended.
    void RunOn(const Road& road) {
        const std::string keys = road.keys + "ReenumerateDelay=0\n";
        host.ClearReports(0);
        if (road.serial) {
            ASSERT_EQ(StartSerialPhone(keys, 7, serialPhone), "");
            WithPhone([&](phonesim::PhoneCore& phone) { PrefillBlock0(phone, road); });
            ASSERT_TRUE(host.StartSerial(0, 7));
            ASSERT_TRUE(host.RunUntilEnded(0, 120000));
            seq->Settle(host);
        } else {
            usbPhone = Plug(keys);
            ASSERT_TRUE(usbPhone.handler);
            PrefillBlock0(usbPhone.Core(), road);
            Serve(usbPhone);
        }
    }
    // Block 0 before the run: what the backup must hold, with a counter of 5.
    void PrefillBlock0(phonesim::PhoneCore& phone, const Road& road) {
        phone.SetRecording(true);
        oldBlock0 = Pattern(road.block, 9);
        PutU32(oldBlock0, 0x3FBC, 5);
        phonesim::Memory* flash = phone.GetChip().Flash();
        ASSERT_TRUE(flash->Erase(0, road.block).ok());
        ASSERT_TRUE(flash->Write(0, oldBlock0, false).ok());
    }
    std::vector<uint8_t> Flash(uint64_t offset, uint64_t n, bool raw = false) {
        return WithPhone([&](phonesim::PhoneCore& phone) {
            phonesim::Bytes out;
            phone.GetChip().Flash()->Read(offset, n, raw, out);
            return std::vector<uint8_t>(out.begin(), out.end());
        });
    }
    // Each image on the flash at its partition, a page+spare one with its spare bytes.
    void ExpectImagesOnFlash(const Road& road) {
        for (const TestImage& image : images) {
            if (image.id == 0x80) {
                const uint64_t rawBlock = road.block + road.block / road.page * road.spare;
                EXPECT_EQ(Flash(image.offset / road.block * rawBlock, image.bytes.size(), true), image.bytes)
                    << "raw partition";
            } else {
                EXPECT_EQ(Flash(image.offset, image.bytes.size()), image.bytes)
                    << "partition " << image.position;
            }
        }
    }
    // The files of the temp folder whose names end so.
    std::vector<std::filesystem::path> TempFiles(const std::string& suffix) const {
        std::vector<std::filesystem::path> found;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir / "temp", ec)) {
            if (e.path().string().ends_with(suffix)) {
                found.push_back(e.path());
            }
        }
        return found;
    }

    UsbPhone usbPhone;
    std::unique_ptr<phonesim::SerialPhone> serialPhone;
    std::vector<uint8_t> oldBlock0;
};

class EveryRoad : public PartitionRoads, public testing::WithParamInterface<Road> {};

TEST_P(EveryRoad, WritesItsPartitionsAndBlockZeroAndChecksEachCrc) {
    const Road& road = GetParam();
    {
        Prepare(road, CMD_TYPE_ERASE | CMD_TYPE_WRITE | CMD_TYPE_CRC);
        RunOn(road);
        EXPECT_THAT(Errors(), IsEmpty());
        EXPECT_THAT(Infos(), Contains("Process done"));
        for (int i = 1; i <= 3; ++i) {
            EXPECT_THAT(Infos(),
                        Contains("Check CRC32 for Partition: img\\p" + std::to_string(i) + ".bin PASS"));
        }
        ExpectImagesOnFlash(road);
        const std::vector<uint8_t> block0 = Flash(0, road.block);
        const std::vector<uint8_t> golden = GoldenBlock0(1, swBoot, road.block, images, 6);
        EXPECT_EQ(FirstDifference(block0, golden), -1);
        const std::vector<std::filesystem::path> backups = TempFiles(".fb");
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_THAT(backups[0].filename().string(), testing::StartsWith("table_0x"));
        const std::vector<unsigned char> backup = testsupport::ReadBytes(backups[0]);
        EXPECT_EQ(FirstDifference(backup, oldBlock0), -1);
        const bool paged = road.page != 0;
        EXPECT_EQ(TempFiles(".rcb.before.bin").size(), paged ? 1u : 0u);
        if (paged) {
            const std::vector<std::filesystem::path> after = TempFiles(".rcb.after.bin");
            ASSERT_EQ(after.size(), 1u);
            const phonesim::Bytes rcb =
                WithPhone([](phonesim::PhoneCore& phone) { return phone.GetChip().Nand()->ControlBlock(1); });
            EXPECT_EQ(testsupport::ReadBytes(after[0]), std::vector<unsigned char>(rcb.begin(), rcb.end()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Memories, EveryRoad, testing::ValuesIn(kRoads),
                         [](const testing::TestParamInfo<Road>& c) { return TestName(c.param.what); });

} // namespace
} // namespace seqtest

namespace seqtest {
namespace {

// What the phone's faults do to a NAND run over USB.
class NandFaults : public PartitionRoads {
protected:
    void SetUp() override {
        PartitionRoads::SetUp();
        Prepare(kRoads[0], CMD_TYPE_ERASE | CMD_TYPE_WRITE | CMD_TYPE_CRC);
    }
    void Run(const std::string& keys) {
        Road road = kRoads[0];
        road.keys += keys;
        RunOn(road);
    }
    int CallsOf(int command) {
        return WithPhone([&](phonesim::PhoneCore& phone) { return static_cast<int>(phone.Calls(command)); });
    }
    bool Written(int position) {
        const TestImage& image = images[static_cast<std::size_t>(position - 1)];
        return Flash(image.offset, image.bytes.size()) == image.bytes;
    }
};

TEST_F(NandFaults, CrcVerdictsEndTheRunWithTheirTexts) {
    struct Case {
        const char* what;
        std::string keys;
        bool wrongCrc; // the table's CRC is not the one of what goes down
        const char* error;
    };
    const Case cases[] = {
        {"a table CRC that is not the image's", "", true, "Err 607 - Error CRC KO"},
        {"the loader cannot read back", "Inject=CMD_LD_CHECK_CRC,2,608\n", false,
         "Err 608 - Error Read during CRC check"},
        {"a refused arming goes on to the verdict", "Inject=CMD_LD_CHECK_CRC,1,607\n", false,
         "Err 607 - Error CRC KO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t crc = seq->Main(1).crc;
        if (c.wrongCrc) {
            seq->Main(1).crc ^= 0x01;
        }
        Run(c.keys);
        EXPECT_THAT(Errors(), testing::ElementsAre(c.error));
        EXPECT_THAT(Infos(), Contains("Partition download done")) << "the verdict comes after the download";
        EXPECT_THAT(Infos(), Not(Contains("Process done")));
        EXPECT_THAT(Infos(), Not(Contains(HasSubstr("PASS"))));
        seq->Main(1).crc = crc;
        usbPhone = {};
    }
}

TEST_F(NandFaults, BadBlocksAreResentToTheReservoirAndReadBackThroughTheMap) {
    struct Case {
        const char* what;
        const char* badBlocks;
        int startsOfPartition3;
    };
    // Partition 3 (header-protected) starts at block 4.
    for (const Case& c : {Case{"mid-partition", "InjectedBadBlocks=5\n", 1},
                          Case{"on the partition's first block", "InjectedBadBlocks=4\n", 2}}) {
        // Four partitions with the page+spare one.
        SCOPED_TRACE(c.what);
        Run(c.badBlocks);
        EXPECT_THAT(Errors(), IsEmpty());
        EXPECT_THAT(Infos(), Contains("Process done"));
        EXPECT_THAT(Warnings(),
                    Contains(testing::StartsWith("-> Bad Block Discovered during Write. Block Nb: ")));
        for (int i = 1; i <= 3; ++i) {
            EXPECT_TRUE(Written(i)) << "partition " << i;
        }
        // Each partition starts once, partition 3 once more when its first block went bad.
        EXPECT_EQ(CallsOf(CMD_LD_START_PARTITION), 4 + c.startsOfPartition3 - 1);
        usbPhone = {};
    }
}

TEST_F(NandFaults, AReservoirThatCannotTakeTheBlockEndsTheRun) {
    struct Case {
        const char* what;
        std::string keys;
        const char* error;
    };
    const std::string fullReservoir =
        "Reservoir=4\nBadBlocks=1016,1017,1018,1019,1020,1021,1022,1023\nInjectedBadBlocks=5\n";
    for (const Case& c : {Case{"block by block: at the resend's address", fullReservoir,
                               "Err 610 - NandFlash reservoir is Full"},
                          Case{"through the RAM buffer: at the write", fullReservoir + "RxBufferType=3\n",
                               "Err 615 - RCB goes full during write"}}) {
        SCOPED_TRACE(c.what);
        Run(c.keys);
        EXPECT_THAT(Errors(), testing::ElementsAre(c.error));
        EXPECT_THAT(Infos(), Not(Contains("Process done")));
        usbPhone = {};
    }
}

TEST_F(NandFaults, APhoneThatLeavesMidProgrammingNeverEndsDone) {
    for (const bool crc : {true, false}) {
        SCOPED_TRACE(crc ? "with CRC" : "without CRC");
        target->GetScenario()->SetCmdType(CMD_TYPE_ERASE | CMD_TYPE_WRITE | (crc ? CMD_TYPE_CRC : 0));
        // The commands of a whole run, to leave at the announcement of the last partition.
        Run("");
        ASSERT_THAT(Errors(), IsEmpty());
        const int commands =
            WithPhone([](phonesim::PhoneCore& phone) { return static_cast<int>(phone.Recorded().size()); });
        usbPhone = {};
        Run("UnplugAtCommand=" + std::to_string(commands - 8) + "\n");
        EXPECT_THAT(Errors(), Not(IsEmpty()));
        EXPECT_THAT(Infos(), Not(Contains("Process done")));
        usbPhone = {};
    }
}

} // namespace
} // namespace seqtest

namespace seqtest {
namespace {

// Uploads of a NAND phone whose partitions hold their images.
class Uploads : public PartitionRoads {
protected:
    void Prepare(const Road& road, int option, int mode, const std::string& uploadName = "") {
        PartitionRoads::Prepare(road, CMD_TYPE_UPLOAD, option);
        target->GetScenario()->SetUploadMode(mode);
        target->SetUploadFile(uploadName);
        roadOf = road;
    }
    void RunWithImagesOnPhone() {
        usbPhone = Plug(roadOf.keys + "ReenumerateDelay=0\n");
        ASSERT_TRUE(usbPhone.handler);
        phonesim::Memory* flash = usbPhone.Core().GetChip().Flash();
        for (const TestImage& image : images) {
            const bool raw = image.id == 0x80;
            const uint64_t at = raw ? image.offset / roadOf.block * RawBlock() : image.offset;
            ASSERT_TRUE(flash->Write(at, image.bytes, raw).ok());
        }
        Serve(usbPhone);
    }
    uint64_t RawBlock() const { return roadOf.block + roadOf.block / roadOf.page * roadOf.spare; }
    std::vector<uint8_t> Read(const std::filesystem::path& file) {
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
        const std::vector<unsigned char> bytes =
            std::filesystem::exists(file) ? testsupport::ReadBytes(file) : std::vector<unsigned char>{};
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }
    // Each partition's upload file, named after the table beside it, holds the flash of its partition
    // (raw: its pages with their spare bytes).
    void ExpectPartitionUploadsBesideTheTable(bool raw) {
        for (const TestImage& image : images) {
            const std::filesystem::path file =
                TableFile() + "_" + seq->Ident() + "_PART_" + std::to_string(image.position) + "_upload.bin";
            const uint64_t at = raw ? image.offset / roadOf.block * RawBlock() : image.offset;
            const uint64_t length =
                raw ? image.size / roadOf.page * (roadOf.page + roadOf.spare) : image.size;
            EXPECT_EQ(FirstDifference(Read(file), Flash(at, length, raw)), -1) << file;
        }
    }
    Road roadOf = kRoads[0];
};

TEST_F(Uploads, PartitionsByTheirSizeInStandardAndRawMode) {
    for (const int mode : {UPLOAD_MODE_STANDARD, UPLOAD_MODE_RAW}) {
        SCOPED_TRACE(mode);
        // A name with a folder is ignored for partition uploads.
        Prepare(kRoads[0], ERASE_UPLOAD_PARTITION, mode, mode == UPLOAD_MODE_RAW ? "up\\load" : "");
        RunWithImagesOnPhone();
        EXPECT_THAT(Errors(), IsEmpty());
        EXPECT_THAT(Infos(), Contains("Upload done"));
        ExpectPartitionUploadsBesideTheTable(mode == UPLOAD_MODE_RAW);
        EXPECT_EQ(
            WithPhone([](phonesim::PhoneCore& phone) { return phone.Calls(CMD_LD_SET_PARTITION_MODE); }), 4u);
        usbPhone = {};
    }
}

// The table's folder as this machine names it, a backslash in its name: the run reads the table there
// and each partition's upload lands beside the table, not in the folder the backslash would split off.
TEST_F(Uploads, ATableInAFolderWhoseNameHoldsABackslashIsRunAndUploadedBesideIt) {
    UseTableFolder("sw\\tables");
    Prepare(kRoads[0], ERASE_UPLOAD_PARTITION, UPLOAD_MODE_STANDARD);
    RunWithImagesOnPhone();
    EXPECT_THAT(Errors(), IsEmpty());
    EXPECT_THAT(Infos(), Contains("Upload done"));
    ExpectPartitionUploadsBesideTheTable(false);
    EXPECT_FALSE(std::filesystem::exists(dir / "sw"));
    usbPhone = {};
}

TEST_F(Uploads, ImagesByTheirLengthBesideThemAndInAutoModeARawImageRaw) {
    for (const int mode : {UPLOAD_MODE_STANDARD, UPLOAD_MODE_AUTO}) {
        SCOPED_TRACE(mode);
        Prepare(kRoads[0], ERASE_UPLOAD_BINARY, mode, "up");
        RunWithImagesOnPhone();
        EXPECT_THAT(Errors(), IsEmpty());
        for (const TestImage& image : images) {
            const std::filesystem::path file =
                TableFolder() / "IMG" /
                ("up_p" + std::to_string(image.position) + ".bin_" + seq->Ident() + "_upload.bin");
            const bool raw = image.id == 0x80;
            std::vector<uint8_t> expected = image.bytes;
            if (raw && mode == UPLOAD_MODE_STANDARD) {
                expected = Flash(image.offset, roadOf.block); // the data bytes alone
            }
            EXPECT_EQ(FirstDifference(Read(file), expected), -1) << file;
        }
        usbPhone = {};
    }
}

// A binary upload of a main entry with the Tolvo flag is as long as the main folder's file of its name,
// whatever START held from the Tolvo folder for its download; without that file it uploads nothing.
TEST_F(Uploads, AMainEntryOfTheTolvoPackageUploadsTheLengthOfTheMainFoldersFile) {
    for (const bool there : {true, false}) {
        SCOPED_TRACE(there ? "the main folder's file there" : "the main folder's file gone");
        Prepare(kRoads[0], ERASE_UPLOAD_BINARY, UPLOAD_MODE_STANDARD);
        const std::filesystem::path tolvoFolder = dir / "tolvo";
        std::filesystem::create_directories(tolvoFolder / "IMG");
        testsupport::WriteFile(tolvoFolder / "IMG" / "P3.bin", std::string(roadOf.block + 777, 't'));
        seq->TolvoFolder() = tolvoFolder.string();
        seq->Main(3).tolvo = 1;
        seq->HoldMainImageFrom(3, tolvoFolder.string());
        if (!there) {
            std::filesystem::remove(TableFolder() / "IMG" / "P3.bin");
        }
        RunWithImagesOnPhone();
        EXPECT_THAT(Errors(), IsEmpty());
        EXPECT_THAT(Infos(), Contains("Upload done"));
        const std::filesystem::path file = TableFolder() / "IMG" / ("p3.bin_" + seq->Ident() + "_upload.bin");
        const std::vector<std::string> warnings = Warnings();
        if (there) {
            EXPECT_EQ(FirstDifference(Read(file), images[2].bytes), -1);
            EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Nothing to upload"), 0);
        } else {
            EXPECT_FALSE(std::filesystem::exists(file));
            EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Nothing to upload"), 1);
        }
        std::error_code ec;
        std::filesystem::remove(file, ec);
        usbPhone = {};
    }
}

TEST_F(Uploads, ACustomRangeGoesToTheNameAsGivenAndAFailedReadLeavesNoFile) {
    Prepare(kRoads[0], ERASE_UPLOAD_CUSTOM, UPLOAD_MODE_STANDARD, "dumps\\range");
    std::filesystem::create_directories(dir / "dumps");
    target->GetScenario()->SetOffset(roadOf.block + 1000);
    target->GetScenario()->SetLength(5000);
    RunWithImagesOnPhone();
    EXPECT_THAT(Errors(), IsEmpty());
    const std::filesystem::path file = dir / "dumps" / ("range_" + seq->Ident() + ".bin");
    EXPECT_EQ(FirstDifference(Read(file), std::span(images[0].bytes).subspan(1000, 5000)), -1);
    usbPhone = {};
    std::filesystem::remove(file);

    // Block 0 takes 32 reads of 4096 bytes (control mode); the range is the 33rd.
    roadOf.keys += "Inject=CMD_LD_READ_DATA,33,608\n";
    RunWithImagesOnPhone();
    EXPECT_THAT(Errors(), ElementsAre("Err 608 - Flash Read Error"));
    EXPECT_FALSE(std::filesystem::exists(file));
    std::error_code ec;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "dumps", ec),
                            std::filesystem::directory_iterator()),
              0)
        << "no part of the file is left";
}

TEST_F(Uploads, ImageNamesThatLeaveTheTableFolderUploadNothing) {
    Prepare(kRoads[0], ERASE_UPLOAD_BINARY, UPLOAD_MODE_STANDARD);
    testsupport::WriteFile(dir / "x", "outside");
    const char* names[] = {"../x", "/tmp/x", "..\\x"};
    for (int i = 1; i <= 3; ++i) {
        CPartition p = seq->Main(i);
        p.path = names[i - 1];
        seq->Main(i) = p;
    }
    seq->Main(4).selected = 0;
    seq->HoldTables();
    RunWithImagesOnPhone();
    EXPECT_THAT(Errors(), IsEmpty());
    const std::vector<std::string> warnings = Warnings();
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Nothing to upload"), 3);
    EXPECT_EQ(WithPhone([](phonesim::PhoneCore& phone) { return phone.Calls(CMD_LD_READ_DATA); }), 32u)
        << "block 0 alone is read";
}

} // namespace
} // namespace seqtest

namespace seqtest {
namespace {

TEST_F(PartitionRoads, AGeometryTheFirstBlockCannotHoldIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        Road road;
        const char* error;
    };
    const Case cases[] = {
        {"16 KB blocks",
         {"", 14, MEMORY_DEVICE_EMMC1, "Target=14\nMemory=emmc\nEraseUnit=16K\n", 0x4000, 0, 0, false},
         "Err 000 - Unsupported flash geometry: BlockSizeBytes 16384"},
        {"a read buffer under a page",
         {"", 14, MEMORY_DEVICE_NAND, "Target=14\nMemory=nand\nReadBufferSize=1024\n", 0x20000, 2048, 64,
          false},
         "Err 000 - Unsupported flash geometry: ReadBufferSize 1024"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prepare(c.road, CMD_TYPE_ERASE | CMD_TYPE_WRITE);
        RunOn(c.road);
        EXPECT_THAT(Errors(), ElementsAre(c.error));
        for (const int command : {CMD_LD_SET_PARAMETERS, CMD_LD_ERASE, CMD_LD_LOAD_DATA, CMD_LD_READ_DATA}) {
            EXPECT_EQ(WithPhone([&](phonesim::PhoneCore& phone) { return phone.Calls(command); }), 0u)
                << command;
        }
        usbPhone = {};
    }
}

// A FIFO at the name of the SW boot file or of an image ends the run with its error, never waited on.
// Without its SW boot file the run ends before the boot ROM burns the OTP registers it was to burn.
TEST_F(PartitionRoads, AFifoAtTheSwBootFileOrAnImageEndsTheRunWithoutWaiting) {
    struct Case {
        const char* file; // under the table's folder
        int cmd;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"swboot.bin",
         CMD_TYPE_ERASE | CMD_TYPE_WRITE | CMD_TYPE_BURN_OTP,
         {"Err 000 - SW boot file swboot.bin not found."}},
        {"IMG/P2.bin", CMD_TYPE_ERASE | CMD_TYPE_WRITE, {"Err 000 - Error during Download Partition"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Prepare(kRoads[0], c.cmd);
        const int bits = target->GetOtpLength();
        target->GetScenario()->SetOtpValue(9, 1, 3 * bits); // register 3 burnt
        target->GetScenario()->SetOtpValue(10, 3, 3 * bits);
        target->GetScenario()->SetOtpValue(11, 0x12345678, 3 * bits);
        const std::filesystem::path fifo = TableFolder() / c.file;
        std::filesystem::remove(fifo);
        testsupport::PlaceBadFile(testsupport::BadFile::Fifo, fifo, 0);
        EXPECT_TRUE(testsupport::EndsWithoutWaiting({fifo}, [&] {
            seq->HoldTables();
            RunOn(kRoads[0]);
        }));
        EXPECT_THAT(Errors(), ElementsAreArray(c.errors));
        EXPECT_EQ(WithPhone([](phonesim::PhoneCore& phone) { return phone.Calls(CMD_BR_BURN_OTP); }), 0u);
        std::filesystem::remove(fifo); // the next case writes its files again
        usbPhone = {};
    }
}

TEST_F(PartitionRoads, ATableThatReachesIntoBlockZeroIsRefusedBeforeTheFlashIsTouched) {
    struct Case {
        const char* what;
        uint32_t offset; // of the partition that moves (the road's blocks are 128 KB)
        bool tolvo;      // a Tolvo partition moves, not main position 1
        int cmd;
        bool refused;
    };
    const Case cases[] = {
        {"main partition at 0", 0, false, CMD_TYPE_ERASE | CMD_TYPE_WRITE, true},
        {"inside block 0, past the smallest block 0", 0x10000, false, CMD_TYPE_ERASE | CMD_TYPE_WRITE, true},
        {"erase only", 0, false, CMD_TYPE_ERASE, true},
        {"Tolvo partition at 0", 0, true, CMD_TYPE_ERASE | CMD_TYPE_WRITE, true},
        {"upload only: block 0 is read, not changed", 0, false, CMD_TYPE_UPLOAD, false},
    };
    const Road& road = kRoads[0];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prepare(road, c.cmd);
        const std::string tolvoFile = (TableFolder() / "tolvo.ptt").string();
        if (c.tolvo) {
            CPartition p = seq->Main(2);
            p.index = 5;
            p.name = "cust";
            p.offset = static_cast<int>(c.offset);
            p.tolvo = 1;
            seq->Tolvo(5) = p;
            seq->TolvoFile() = tolvoFile;
            seq->TolvoFolder() = TableFolder().string();
            seq->SelectTables(true, true);
            seq->HoldTables();
        } else {
            seq->Main(1).offset = static_cast<int>(c.offset);
        }
        RunOn(road);
        if (c.refused) {
            const std::string named =
                c.tolvo ? "Partition 5 (cust) of " + tolvoFile : "Partition 1 (part_1) of " + TableFile();
            EXPECT_THAT(Errors(), ElementsAre("Err 000 - " + named +
                                              " lies in block 0, which holds the SW boot: place it after "
                                              "block 0 (at 0x20000 or above)"));
            for (const int command : {CMD_LD_SET_PARAMETERS, CMD_LD_ERASE, CMD_LD_LOAD_DATA}) {
                EXPECT_EQ(WithPhone([&](phonesim::PhoneCore& phone) { return phone.Calls(command); }), 0u)
                    << command;
            }
            EXPECT_EQ(Flash(0, road.block), oldBlock0);
        } else {
            EXPECT_THAT(Errors(), IsEmpty());
        }
        usbPhone = {};
    }
}

// The flash is written and erased in whole blocks from a partition's block: a partition that starts
// inside one would be written below its offset, over the end of the partition before it.
TEST_F(PartitionRoads, APartitionThatStartsInsideABlockIsRefusedBeforeTheFlashIsTouched) {
    for (const Road& road : {kRoads[0], kRoads[3]}) {
        SCOPED_TRACE(road.what);
        Prepare(road, CMD_TYPE_ERASE | CMD_TYPE_WRITE);
        // One block from 0x1000 into its block; the partition after it is left out of the run.
        seq->Main(2).offset = static_cast<int>(3 * road.block + 0x1000);
        seq->Main(3).selected = 0;
        RunOn(road);
        EXPECT_THAT(Errors(), ElementsAre(platform::text::Format(
                                  "Err 000 - Partition 2 (part_2) of %s starts at 0x%X, inside a flash block "
                                  "of 0x%X bytes: place it at the start of a block",
                                  TableFile().c_str(), 3 * road.block + 0x1000, road.block)));
        for (const int command : {CMD_LD_SET_PARAMETERS, CMD_LD_ERASE, CMD_LD_LOAD_DATA}) {
            EXPECT_EQ(WithPhone([&](phonesim::PhoneCore& phone) { return phone.Calls(command); }), 0u)
                << command;
        }
        EXPECT_TRUE(Flash(3 * road.block, 1000) != images[1].bytes) << "the image below its offset";
        usbPhone = {};
        serialPhone.reset();
    }
}

// Through the RAM buffer the link library reads each image itself, by the name of START's copy, over a
// library of the system's exports alone of either kind (ours, and one of another making), on a target
// whose boot ROM burns OTP registers first: every partition holds START's bytes.
TEST_F(PartitionRoads, ThroughTheRamBufferEveryLinkLibraryProgramsStartsBytes) {
    struct Case {
        const char* what;
        Road road;
        const char* library; // loaded in place of ours ("": ours)
    };
    const Case cases[] = {
        {"USB", kRoads[0], ""},
        {"USB, a library of another making", kRoads[0], "libkvrownusb.so"},
        {"serial", kRoads[2], ""},
        {"serial, a library of another making", kRoads[2], "libkvrownuart.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Road road = c.road;
        road.keys += "RxBufferType=3\n";
        Prepare(road, CMD_TYPE_ERASE | CMD_TYPE_WRITE | CMD_TYPE_CRC | CMD_TYPE_BURN_OTP);
        const int bits = target->GetOtpLength();
        target->GetScenario()->SetOtpValue(9, 1, 3 * bits); // register 3 burnt by the boot ROM
        target->GetScenario()->SetOtpValue(10, 3, 3 * bits);
        target->GetScenario()->SetOtpValue(11, 0x12345678, 3 * bits);
        const LinkLibraryKind kind = road.serial ? LinkLibraryKind::Uart : LinkLibraryKind::Usb;
        SetLinkLibraryFileName(kind, c.library);
        RunOn(road);
        SetLinkLibraryFileName(kind, "");
        EXPECT_THAT(Errors(), IsEmpty());
        EXPECT_THAT(Infos(), Contains("Process done"));
        EXPECT_EQ(WithPhone([](phonesim::PhoneCore& phone) { return phone.Calls(CMD_BR_BURN_OTP); }), 1u);
        ExpectImagesOnFlash(road);
        usbPhone = {};
        serialPhone.reset();
    }
}

// A run that would write a partition whose image START could not hold ends before the boot ROM burns
// the OTP registers, with the partition named: nothing erased, written or burnt, block 0 as it was.
TEST_F(PartitionRoads, AMissingImageEndsTheRunBeforeThePhoneIsChanged) {
    for (const bool missing : {true, false}) {
        SCOPED_TRACE(missing ? "missing" : "there");
        Prepare(kRoads[0], CMD_TYPE_ERASE | CMD_TYPE_WRITE | CMD_TYPE_BURN_OTP);
        const int bits = target->GetOtpLength();
        target->GetScenario()->SetOtpValue(9, 1, 3 * bits);
        target->GetScenario()->SetOtpValue(10, 3, 3 * bits);
        target->GetScenario()->SetOtpValue(11, 0x12345678, 3 * bits);
        if (missing) {
            std::filesystem::remove(TableFolder() / "IMG" / "P2.bin");
            seq->HoldTables();
        }
        RunOn(kRoads[0]);
        const auto calls = [&](int command) {
            return WithPhone([&](phonesim::PhoneCore& phone) { return phone.Calls(command); });
        };
        if (missing) {
            EXPECT_THAT(Warnings(), testing::IsSupersetOf(std::vector<testing::Matcher<std::string>>{
                                        "Download Partition_2 : Error File : img\\p2.bin is missing ",
                                        testing::EndsWith(" does not exist")}));
            EXPECT_THAT(Errors(), ElementsAre("Err 000 - Error during Download Partition"));
            for (const int command :
                 {CMD_BR_BURN_OTP, CMD_BR_LOAD_DATA, CMD_LD_SET_PARAMETERS, CMD_LD_ERASE, CMD_LD_LOAD_DATA}) {
                EXPECT_EQ(calls(command), 0u) << command;
            }
            EXPECT_EQ(Flash(0, kRoads[0].block), oldBlock0);
        } else {
            EXPECT_THAT(Errors(), IsEmpty());
            EXPECT_THAT(Infos(), Contains("Process done"));
            EXPECT_EQ(calls(CMD_BR_BURN_OTP), 1u);
            EXPECT_EQ(Flash(images[1].offset, images[1].bytes.size()), images[1].bytes);
        }
        usbPhone = {};
    }
}

// An image longer than its partition is refused at the phone's start. One that is not page+spare runs
// into the next partition on every phone: refused before the boot ROM phase, so that a target whose
// boot ROM burns the OTP gets no burn, no loader and no byte of flash. A page+spare one is judged once
// the loader told the flash's geometry, before its write test, any erase or block 0. One that fits is
// flashed whole, the OTP burnt once.
TEST_F(PartitionRoads, AnImageLongerThanItsPartitionEndsTheRunBeforeThePhoneIsChanged) {
    const Road& road = kRoads[0];
    const uint32_t rawBlock = road.block + road.block / road.page * road.spare;
    struct Case {
        const char* what;
        int position;      // 2 holds one block; 4 a page+spare image in one raw block
        std::size_t bytes; // of its image
        bool burn;         // the OTP burn asked (the target's boot ROM burns it)
        bool refused;
        bool beforeTheBootRom;
    };
    const Case cases[] = {
        {"a byte longer, the OTP burn asked", 2, road.block + 1, true, true, true},
        {"a byte longer, no burn asked", 2, road.block + 1, false, true, true},
        {"filling its partition, the OTP burn asked", 2, road.block, true, false, false},
        {"filling its partition, no burn asked", 2, road.block, false, false, false},
        {"page+spare, a byte past its raw block", 4, rawBlock + 1, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prepare(road, CMD_TYPE_ERASE | CMD_TYPE_WRITE | (c.burn ? CMD_TYPE_BURN_OTP : 0));
        if (c.burn) {
            const int bits = target->GetOtpLength();
            target->GetScenario()->SetOtpValue(9, 1, 3 * bits);
            target->GetScenario()->SetOtpValue(10, 3, 3 * bits);
            target->GetScenario()->SetOtpValue(11, 0x12345678, 3 * bits);
        }
        const std::vector<uint8_t> image = Pattern(c.bytes, 7);
        testsupport::WriteFile(TableFolder() / "IMG" / ("P" + std::to_string(c.position) + ".bin"),
                               std::string(image.begin(), image.end()));
        seq->HoldTables();
        RunOn(road);
        const auto calls = [&](int command) {
            return WithPhone([&](phonesim::PhoneCore& phone) { return phone.Calls(command); });
        };
        if (c.refused) {
            const CPartition& p = seq->Main(c.position);
            const std::string named = platform::text::Format(
                " Error during erase or programm partition : %d Name : %s ", c.position, p.name.c_str());
            EXPECT_THAT(Warnings(), testing::IsSupersetOf({named, std::string("Check block margin")}));
            EXPECT_THAT(Errors(), ElementsAre("Err 000 - Error during Download Partition"));
            std::vector<int> untouched = {CMD_BR_BURN_OTP, CMD_LD_SET_PARAMETERS, CMD_LD_ERASE,
                                          CMD_LD_LOAD_DATA};
            if (c.beforeTheBootRom) {
                untouched.push_back(CMD_BR_LOAD_DATA);
            }
            for (const int command : untouched) {
                EXPECT_EQ(calls(command), 0u) << command;
            }
            EXPECT_EQ(Flash(0, road.block), oldBlock0);
        } else {
            EXPECT_THAT(Errors(), IsEmpty());
            EXPECT_THAT(Infos(), Contains("Process done"));
            EXPECT_EQ(calls(CMD_BR_BURN_OTP), c.burn ? 1u : 0u);
            EXPECT_EQ(Flash(images[1].offset, image.size()), image);
        }
        usbPhone = {};
    }
}

// The sizes a phone works with are those of the files START held, of both tables, not those the table's
// reader saw: a Tolvo image copied in after its table was read (the reader saw none), a main and a Tolvo
// image resized between the reading and START. Each is programmed whole with START's bytes, and block
// 0's table (layout 2, the main image's protected value 1, which START makes its size) names the held
// sizes.
TEST_F(PartitionRoads, EverySizeIsThatOfTheFileStartHeld) {
    const Road& road = kRoads[0];
    const uint32_t block = road.block;
    UseTarget(road.target, road.location, CMD_TYPE_ERASE | CMD_TYPE_WRITE);
    UseImages({{1, 0x10, block, 2 * block, Pattern(block + block / 2, 1), "", false},
               {2, 0x20, 3 * block, 2 * block, Pattern(1000, 2), "", false}});
    UseSwBoot(2, SwBootFile(2, 0x3000));
    SetUpRun(); // the records carry the sizes the reader saw
    // The Tolvo table, read with no file at position 5 and 500 bytes at position 6.
    const auto tolvoImage = [&](int position, uint32_t offset, std::size_t reader) {
        CPartition p;
        p.index = position;
        p.id = 0x50 + position;
        p.offset = static_cast<int>(offset);
        p.size = static_cast<int>(2 * block);
        p.path = "img\\t" + std::to_string(position) + ".bin";
        p.name = "tolvo_" + std::to_string(position);
        p.image_size = static_cast<int>(reader);
        p.margin = p.size - p.image_size;
        p.tolvo = 1;
        seq->Tolvo(position) = p;
    };
    tolvoImage(5, 5 * block, 0);
    tolvoImage(6, 7 * block, 500);
    seq->TolvoFolder() = TableFolder().string();
    seq->TolvoFile() = (TableFolder() / "tolvo.ptt").string();
    seq->SelectTables(true, true);
    // Then the release changes, and START holds it.
    const std::vector<uint8_t> main2 = Pattern(block + 3000, 12);
    const std::vector<uint8_t> tolvo5 = Pattern(block / 2, 15);
    const std::vector<uint8_t> tolvo6 = Pattern(block + 300, 16);
    testsupport::WriteFile(TableFolder() / "IMG" / "P2.bin", std::string(main2.begin(), main2.end()));
    testsupport::WriteFile(TableFolder() / "IMG" / "t5.bin", std::string(tolvo5.begin(), tolvo5.end()));
    testsupport::WriteFile(TableFolder() / "IMG" / "t6.bin", std::string(tolvo6.begin(), tolvo6.end()));
    seq->HoldTables();
    seq->Main(2).protection = static_cast<int>(main2.size());
    ASSERT_EQ(seq->Main(2).image_size, 1000);
    RunOn(road);
    EXPECT_THAT(Errors(), IsEmpty());
    EXPECT_THAT(Infos(), Contains("Process done"));
    EXPECT_THAT(Warnings(), Not(Contains(HasSubstr("is empty"))));
    EXPECT_EQ(Flash(images[0].offset, images[0].bytes.size()), images[0].bytes);
    EXPECT_EQ(Flash(3 * block, main2.size()), main2);
    EXPECT_EQ(Flash(5 * block, tolvo5.size()), tolvo5);
    EXPECT_EQ(Flash(7 * block, tolvo6.size()), tolvo6);
    images[1].bytes = main2;
    std::vector<uint8_t> golden = GoldenBlock0(2, swBoot, block, images, 6);
    PutU32(golden, 0x7C0 - 64 + 12, static_cast<uint32_t>(main2.size())); // position 2's protected value
    EXPECT_EQ(FirstDifference(Flash(0, block), golden), -1);
}

// A main entry whose Tolvo flag is 1, selected by hand, takes the Tolvo folder's file: its size, its
// erase and its data, though the main folder holds another file of that name.
TEST_F(PartitionRoads, AMainEntryOfTheTolvoPackageIsFlashedFromTheTolvoFolder) {
    const Road& road = kRoads[0];
    Prepare(road, CMD_TYPE_ERASE | CMD_TYPE_WRITE, ERASE_UPLOAD_BINARY);
    const std::filesystem::path tolvoFolder = dir / "tolvo";
    std::filesystem::create_directories(tolvoFolder / "IMG");
    const std::vector<uint8_t> tolvoFile = Pattern(2 * road.block + 777, 21);
    testsupport::WriteFile(tolvoFolder / "IMG" / "P3.bin", std::string(tolvoFile.begin(), tolvoFile.end()));
    seq->TolvoFolder() = tolvoFolder.string();
    seq->Main(3).tolvo = 1;
    seq->Main(3).selected = 1; // by hand
    seq->HoldMainImageFrom(3, tolvoFolder.string());
    RunOn(road);
    EXPECT_THAT(Errors(), IsEmpty());
    EXPECT_THAT(Infos(), Contains("Process done"));
    EXPECT_EQ(Flash(images[2].offset, tolvoFile.size()), tolvoFile);
    images[2].bytes = tolvoFile;
    const std::vector<uint8_t> golden = GoldenBlock0(1, swBoot, road.block, images, 6);
    EXPECT_EQ(FirstDifference(Flash(0, road.block), golden), -1) << "block 0 names the Tolvo file's size";
}

TEST_F(PartitionRoads, OnePhoneOfEightFormatsTheReservoir) {
    constexpr int kSlots = 8;
    Prepare(kRoads[1], CMD_TYPE_ERASE | CMD_TYPE_WRITE);
    target->SetFormatBbm(1);
    std::vector<std::unique_ptr<CPartitionTestSequencer>> slots;
    std::vector<UsbPhone> phones;
    for (int i = 0; i < kSlots; ++i) {
        CPartitionTestSequencer* s =
            i == 0 ? seq.get() : slots.emplace_back(std::make_unique<CPartitionTestSequencer>()).get();
        if (i != 0) {
            host.Attach(*s, i);
            s->CreateThread();
            SetUpRun(*s);
        }
        phones.push_back(Plug(kRoads[1].keys + "ReenumerateDelay=0\nSerial=" + std::to_string(i) + "\n"));
    }
    for (int i = 0; i < kSlots; ++i) {
        ASSERT_TRUE(host.StartUsb(i, phones[static_cast<std::size_t>(i)].name, std::to_string(i + 1)));
    }
    ASSERT_TRUE(host.RunUntil(
        [&] {
            for (int i = 0; i < kSlots; ++i) {
                if (!host.Ended(i)) {
                    return false;
                }
            }
            return true;
        },
        120000));
    uint32_t formats = 0;
    for (int i = 0; i < kSlots; ++i) {
        EXPECT_THAT(host.Texts(i, KORVANEAPP_THREADTOMMI_ERROR), IsEmpty()) << i;
        EXPECT_THAT(host.Texts(i, KORVANEAPP_THREADTOMMI_INFO), Contains("Process done")) << i;
        formats += phones[static_cast<std::size_t>(i)].Core().Calls(CMD_LD_FORMAT_BBM);
    }
    EXPECT_EQ(formats, 1u);
    EXPECT_EQ(target->GetFormatBbm(), 0);
    seq->Settle(host);
    for (auto& s : slots) {
        s->Settle(host);
        s->Shutdown();
    }
}

TEST_F(PartitionRoads, AFormatThatFailsLeavesTheSwitchForAnotherPhone) {
    Prepare(kRoads[0], CMD_TYPE_ERASE | CMD_TYPE_WRITE);
    target->SetFormatBbm(1);
    Road road = kRoads[0];
    road.keys += "Inject=CMD_LD_FORMAT_BBM,1,602\n";
    RunOn(road);
    EXPECT_THAT(Errors(), ElementsAre("Err 602 - Error during USB communication"));
    EXPECT_EQ(target->GetFormatBbm(), 1);
    usbPhone = {};
    RunOn(kRoads[0]);
    EXPECT_THAT(Errors(), IsEmpty());
    EXPECT_EQ(WithPhone([](phonesim::PhoneCore& phone) { return phone.Calls(CMD_LD_FORMAT_BBM); }), 1u);
    EXPECT_EQ(target->GetFormatBbm(), 0);
}

TEST_F(PartitionRoads, TheReleaseAtARunsEndFreesTheBlockBuffersAndKeepsTheImagesForTheNextPhone) {
    for (const Road& road : {kRoads[0], kRoads[2]}) {
        SCOPED_TRACE(road.what);
        Prepare(road, CMD_TYPE_ERASE | CMD_TYPE_WRITE);
        RunOn(road);
        ASSERT_THAT(Errors(), IsEmpty());
        EXPECT_EQ(seq->Image().size(), road.block);
        EXPECT_EQ(seq->Read().size(), road.block);
        seq->Post(KORVANEAPP_MMITOTHREAD_RELEASE_MEMORY, 0, 0);
        seq->Settle(host);
        EXPECT_TRUE(seq->Image().empty());
        EXPECT_TRUE(seq->Read().empty());
        EXPECT_EQ(seq->Image().capacity(), 0u);
        // No new set-up: the next phone of the slot gets the images the first one got.
        usbPhone = {};
        serialPhone.reset();
        RunOn(road);
        EXPECT_THAT(Errors(), IsEmpty());
        EXPECT_THAT(Infos(), Contains("Process done"));
        for (const TestImage& image : images) {
            if (image.position != 4) { // the page+spare image lands with its spare bytes
                EXPECT_EQ(Flash(image.offset, image.bytes.size()), image.bytes) << image.position;
            }
        }
        serialPhone.reset();
    }
}

// Runs that store the chip's signature in block 0.
struct SignatureRoad {
    const char* what;
    Road road;
    int layout;
    uint32_t area;
    uint32_t areaSize;
};

class SignatureRoads : public PartitionRoads, public testing::WithParamInterface<SignatureRoad> {};

TEST_P(SignatureRoads, TheSignatureLandsInItsAreaAndTheRestOfBlockZeroStays) {
    const SignatureRoad& c = GetParam();
    Prepare(c.road, CMD_TYPE_ERASE | CMD_TYPE_WRITE | CMD_TYPE_CALCSIG);
    // A SW boot file past 64 KB, carrying the table where layout 5 needs it.
    std::vector<uint8_t> file = SwBootFile(c.layout, 0x18000);
    if (c.layout == 5) {
        file = GoldenBlock0(5, file, 0x18000, images, 0);
    }
    UseSwBoot(c.layout, file);
    seq->BootMajorVersion() = c.layout;
    seq->HoldTables();
    RunOn(c.road);
    EXPECT_THAT(Errors(), IsEmpty());
    EXPECT_THAT(Infos(), Contains("Process done"));
    EXPECT_THAT(Infos(), Contains("Download FirstBlock Part II done"));
    const std::vector<uint8_t> block0 = Flash(0, c.road.block);
    const phonesim::Bytes signature = WithPhone([](phonesim::PhoneCore& phone) {
        const phonesim::ChipIdentity& id = phone.GetChip().Identity();
        return phonesim::ChipDigest(id, "signature", id.signatureLength);
    });
    ASSERT_FALSE(signature.empty());
    std::vector<uint8_t> expected = GoldenBlock0(c.layout, file, c.road.block, images, c.layout == 5 ? 0 : 6);
    std::fill(expected.begin() + c.area, expected.begin() + c.area + c.areaSize, 0);
    std::copy(signature.begin(), signature.end(), expected.begin() + c.area);
    EXPECT_EQ(FirstDifference(block0, expected), -1);
    EXPECT_EQ(
        FirstDifference(std::span(block0).subspan(0x10000, 0x8000), std::span(file).subspan(0x10000, 0x8000)),
        -1)
        << "block 0 past 64 KB";
}

// Target 15 brings its main loader up through a loader of the main loader; the signature read sends
// the main loader to the boot ROM itself.
const Road kTwoStageRoads[] = {
    {"", 15, MEMORY_DEVICE_NAND, "Target=15\nMemory=nand\nExternalRamSize=16M\n", 0x20000, 2048, 64, false},
    {"", 15, MEMORY_DEVICE_NAND, "Target=15\nMemory=nand\nExternalRamSize=16M\n", 0x20000, 2048, 64, true},
};

const SignatureRoad kSignatureRoads[] = {
    {"NAND over USB, layout 1", kRoads[0], 1, 0x3FC0, 64},
    {"NAND of a two-stage target over USB, layout 1", kTwoStageRoads[0], 1, 0x3FC0, 64},
    {"NAND of a two-stage target over serial, layout 1", kTwoStageRoads[1], 1, 0x3FC0, 64},
    {"NAND over serial, layout 1", kRoads[2], 1, 0x3FC0, 64},
    {"Pellix over USB, layout 5", kRoads[5], 5, 0x300, 256},
    {"eMMC over USB, layout 5", kRoads[7], 5, 0x3F00, 256},
    {"NOR over USB, layout 3", kRoads[3], 3, 0x3FC0, 64},
};

INSTANTIATE_TEST_SUITE_P(Memories, SignatureRoads, testing::ValuesIn(kSignatureRoads),
                         [](const testing::TestParamInfo<SignatureRoad>& c) {
                             return TestName(c.param.what);
                         });

TEST_F(PartitionRoads, TheStopPointPausesTheSignatureReadOnTheHardwareText) {
    Prepare(kRoads[0], CMD_TYPE_ERASE | CMD_TYPE_WRITE | CMD_TYPE_CALCSIG);
    UseSwBoot(1, SwBootFile(1, 0x18000));
    seq->BootMajorVersion() = 1;
    seq->HoldTables();
    target->SetStopPoint(1);
    std::vector<std::pair<int, std::string>> stops; // phase, text
    host.onReport = [&](const Report& r) {
        if (r.message == KORVANEAPP_THREADTOMMI_STOP_POINT) {
            stops.emplace_back(r.phase, r.text);
        }
    };
    RunOn(kRoads[0]);
    host.onReport = nullptr;
    EXPECT_THAT(Errors(), IsEmpty());
    EXPECT_THAT(Infos(), Contains("Process done"));
    EXPECT_THAT(stops, Contains(std::pair<int, std::string>(SEQ_GET_SIGNATURE,
                                                            "Loader downloaded: Check HW settings...")));
    // The boot-ROM phase's own stop keeps its text.
    EXPECT_THAT(stops, Contains(testing::Pair(SEQ_STARTED, HasSubstr("Possible to attach T32"))));
    for (const auto& [phase, text] : stops) {
        EXPECT_EQ(phase == SEQ_GET_SIGNATURE, text == "Loader downloaded: Check HW settings...") << text;
    }
}

TEST_F(PartitionRoads, ATargetThatNeedsTheProtectedRegionSizeRefusesAZeroOne) {
    const Road road{"", 1, MEMORY_DEVICE_NAND, "Target=1\nMemory=nand\n", 0x20000, 2048, 64, false};
    Prepare(road, CMD_TYPE_ERASE | CMD_TYPE_WRITE | CMD_TYPE_CALCSIG);
    UseSwBoot(1, SwBootFile(1, 0x3000, 0));
    seq->HoldTables();
    RunOn(road);
    EXPECT_THAT(Errors(), ElementsAre("Err 311 - PROT_REGION_SIZE == 0 in SCROM Parameters"));
}

} // namespace
} // namespace seqtest
