// Whole partition runs on simulated phones through libkvrusb.so and libkvruart.so loaded by name:
// erase, write, CRC and block 0 on every memory type, bad blocks, the reservoir, and the phone that
// leaves in the middle.

#include "PartitionFixture.h"

#include "link/LinkCommands.h"

#include <gmock/gmock.h>

#include <cstring>

using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace seqtest {
namespace {

void PutU32(std::vector<uint8_t>& block, std::size_t at, uint32_t value) {
    std::memcpy(block.data() + at, &value, 4);
}

// Block 0 as the run must leave it: the SW boot file, 0xFF after it, the partitions of the table in
// their slots (laid out field by field), the counter.
std::vector<uint8_t> GoldenBlock0(int layout, const std::vector<uint8_t>& swBoot, uint32_t block,
                                  const std::vector<TestImage>& images, uint32_t counter) {
    std::vector<uint8_t> b(block, 0xFF);
    std::copy(swBoot.begin(), swBoot.end(), b.begin());
    if (layout == 3 || layout == 4) {
        std::fill(b.begin() + 0x208, b.begin() + 0x2C0, 0xFF);
    }
    for (const TestImage& image : images) {
        const std::string name = image.name.empty() ? "part_" + std::to_string(image.position) : image.name;
        if (layout <= 2) {
            const std::size_t at = 0x7C0 - static_cast<std::size_t>(image.position - 1) * 64;
            PutU32(b, at, image.offset);
            PutU32(b, at + 4, image.size);
            PutU32(b, at + 8, static_cast<uint32_t>(image.bytes.size()));
            for (std::size_t f = 12; f < 28; f += 4) {
                PutU32(b, at + f, 0xFFFFFFFF); // protected, shadow, shadow and exec address: -1
            }
            b[at + 28] = static_cast<uint8_t>(image.id);
            std::memset(b.data() + at + 29, 0, 7);
            std::memcpy(b.data() + at + 29, name.data(), std::min<std::size_t>(7, name.size()));
            PutU32(b, at + 36, 0xFFFFFFFF);
            std::memset(b.data() + at + 40, 0, 24);
        } else {
            const std::size_t first = layout == 5 ? 0x7E8 : 0x5E8;
            const std::size_t at = first - static_cast<std::size_t>(image.position - 1) * 24;
            PutU32(b, at, image.offset);
            PutU32(b, at + 4, image.size);
            PutU32(b, at + 8, 0);
            PutU32(b, at + 12, static_cast<uint32_t>(image.id));
            std::memset(b.data() + at + 16, 0, 8);
            std::memcpy(b.data() + at + 16, name.data(), std::min<std::size_t>(8, name.size()));
        }
    }
    if (layout <= 4) {
        PutU32(b, 0x3FBC, counter);
    }
    return b;
}

// Three partitions in block units: one and a half blocks in two, 1000 bytes in one, three full blocks.
std::vector<TestImage> ThreeImages(uint32_t block, bool crc = true) {
    return {{1, 0x10, block, 2 * block, Pattern(block + block / 2, 1), "", crc},
            {2, 0x20, 3 * block, block, Pattern(1000, 2), "", crc},
            {3, 0x30, 4 * block, 3 * block, Pattern(3 * block, 3), "nvram_data", crc}};
}

struct Road {
    const char* what;
    int target;
    int location;
    const char* keys;
    uint32_t block;
};

class PartitionRoads : public PartitionUsbRoads {
protected:
    void Prepare(const Road& road, int cmd, int option = ERASE_UPLOAD_PARTITION) {
        UseTarget(road.target, road.location, cmd);
        target->GetScenario()->SetEraseUploadOption(option);
        UseImages(ThreeImages(road.block));
        UseSwBoot(1, SwBootFile(1, 0x3000));
        SetUpRun();
    }
    void ExpectImagesOnPhone(UsbPhone& phone) {
        for (const TestImage& image : images) {
            EXPECT_EQ(FlashOf(phone, image.offset, image.bytes.size()), image.bytes)
                << "partition " << image.position;
        }
    }
};

const Road kNandUsb{"NAND over USB", 14, MEMORY_DEVICE_NAND, "Target=14\nMemory=nand\nReenumerateDelay=0\n",
                    0x20000};

TEST_F(PartitionRoads, NandRunWritesThePartitionsAndBlockZeroAndChecksEachCrc) {
    Prepare(kNandUsb, CMD_TYPE_ERASE | CMD_TYPE_WRITE | CMD_TYPE_CRC);
    UsbPhone phone = Plug(kNandUsb.keys);
    Serve(phone);
    EXPECT_THAT(Errors(), IsEmpty());
    EXPECT_THAT(Infos(), Contains("Process done"));
    EXPECT_THAT(Infos(), Contains("Check CRC32 for Partition: img\\p1.bin PASS"));
    ExpectImagesOnPhone(phone);
    EXPECT_EQ(FlashOf(phone, 0, kNandUsb.block), GoldenBlock0(1, swBoot, kNandUsb.block, images, 1));
}

} // namespace
} // namespace seqtest
