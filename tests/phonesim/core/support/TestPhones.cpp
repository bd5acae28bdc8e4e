#include "TestPhones.h"

#include "phonesim/core/TargetChip.h"

namespace phonesim::test {

namespace {

ChipIdentity Chip(int targetId) {
    return *ChipForTarget(targetId, 7);
}

FlashPart NandPart() {
    FlashPart p;
    p.name = "ORV_N08A";
    p.id = {2, 0, 0xEC, 0x00A1, 0x0080, 0x0015, 0x0040};
    p.dataWidth = 1;
    p.nbBlock = 1024;
    p.blockKWords = 128;
    p.blockSizeBytes = 131072;
    p.bufferSize = 2112;
    p.eraseBlockTimeMs = 2;
    p.writeBuffTimeUs = 200;
    p.pageSize = 2048;
    p.spareSize = 64;
    return p;
}

} // namespace

PhoneConfig NandPhone(uint32_t reservoir) {
    PhoneConfig c;
    c.chip = Chip(1);
    c.memory.kind = MemoryKind::Nand;
    c.memory.part = NandPart();
    c.memory.reservoirBlocks = reservoir;
    return c;
}

PhoneConfig NorPhone() {
    PhoneConfig c;
    c.chip = Chip(3);
    c.memory.kind = MemoryKind::Nor;
    c.memory.base = *NorBaseForTarget(3);
    FlashPart& p = c.memory.part;
    p.name = "SPANSION_S29WS256N";
    p.id = {1, 0, 0x01, 0x227E, 0xFFFF, 0xFFFF, 0xFFFF};
    p.dataWidth = 2;
    p.nbBlock = 254;
    p.blockKWords = 64;
    p.blockSizeBytes = 131072;
    p.bufferSize = 32;
    p.eraseBlockTimeMs = 600;
    p.writeBuffTimeUs = 300;
    p.topParamBlocks = 4;
    p.bottomParamBlocks = 4;
    p.paramBlockKWords = 16;
    return c;
}

PhoneConfig PellixPhone(uint32_t reservoir) {
    PhoneConfig c;
    c.chip = Chip(14);
    c.memory.kind = MemoryKind::Pellix;
    c.memory.reservoirBlocks = reservoir;
    FlashPart& p = c.memory.part;
    p.name = "ORV_PXL_R01A";
    p.id = {3, 0, 0xEC, 0x0024, 0xFFFF, 0xFFFF, 0xFFFF};
    p.dataWidth = 2;
    p.nbBlock = 512;
    p.blockKWords = 64;
    p.blockSizeBytes = 131072;
    p.bufferSize = 2048;
    p.eraseBlockTimeMs = 1;
    p.writeBuffTimeUs = 1000;
    p.pageSize = 2048;
    p.spareSize = 64;
    return c;
}

PhoneConfig EmmcPhone() {
    PhoneConfig c;
    c.chip = Chip(14);
    c.memory.kind = MemoryKind::Emmc;
    c.memory.size = 64u << 20;
    c.memory.eraseUnit = 512u << 10;
    c.memory.part.id = {4, 0, 0x15, 0x1234, 0x5678, 0x0001, 0x0000};
    return c;
}

Bytes ParameterFrame(const PhoneConfig& phone, const LoaderParams& params) {
    const FlashPart& p = phone.memory.part;
    Bytes frame;
    AppendRecord(frame, params);
    Bytes common(common_params::kSize, 0);
    common[common_params::kDataWidth] = p.dataWidth;
    common[common_params::kNbBlock] = static_cast<uint8_t>(p.nbBlock);
    common[common_params::kNbBlock + 1] = static_cast<uint8_t>(p.nbBlock >> 8);
    common[common_params::kBlockSize] = static_cast<uint8_t>(p.blockKWords);
    common[common_params::kBlockSize + 1] = static_cast<uint8_t>(p.blockKWords >> 8);
    SetU32Le(common.data() + common_params::kBlockSizeBytes, p.blockSizeBytes);
    frame.insert(frame.end(), common.begin(), common.end());
    auto page = [&](size_t size, size_t at) {
        Bytes kind(size, 0);
        kind[at] = static_cast<uint8_t>(p.pageSize);
        kind[at + 1] = static_cast<uint8_t>(p.pageSize >> 8);
        kind[at + 2] = static_cast<uint8_t>(p.spareSize);
        kind[at + 3] = static_cast<uint8_t>(p.spareSize >> 8);
        frame.insert(frame.end(), kind.begin(), kind.end());
    };
    switch (phone.memory.kind) {
    case MemoryKind::Nor:
        frame.resize(frame.size() + nor_params::kSize, 0);
        break;
    case MemoryKind::Nand:
        page(nand_params::kSize, nand_params::kPageSize);
        break;
    case MemoryKind::Pellix:
        page(pellix_params::kSize, pellix_params::kPageSize);
        break;
    default:
        break;
    }
    return frame;
}

} // namespace phonesim::test
