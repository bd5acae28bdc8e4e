/*
 * Assembles one phone configuration per memory kind from the chip and flash tables, and the
 * parameter frame that matches such a phone. The frame looks up its flash records by the part id
 * stored in the configuration, so both sides describe the same part.
 */
#include "TestPhones.h"

#include "dll_flashdb/source/BuiltinFlashTable.h"
#include "dll_flashdb/source/FlashDatabase.h"
#include "phonesim/core/FlashParts.h"
#include "phonesim/core/TargetChip.h"

namespace phonesim::test {

namespace {

ChipIdentity Chip(int targetId) {
    // Dereferenced unchecked, so the target must be one that ChipForTarget knows.
    return *ChipForTarget(targetId, 7);
}

FlashPart FlashPartNamed(const char* name) {
    return *FlashPartFromDatabase(name);
}

} // namespace

PhoneConfig NandPhone(uint32_t reservoir) {
    PhoneConfig c;
    c.chip = Chip(1);
    c.memory.kind = MemoryKind::Nand;
    c.memory.part = FlashPartNamed("ORV_N08A");
    c.memory.reservoirBlocks = reservoir;
    return c;
}

PhoneConfig NorPhone() {
    PhoneConfig c;
    c.chip = Chip(3);
    c.memory.kind = MemoryKind::Nor;
    // The base must come from the same target as the chip above; change both together.
    c.memory.base = *NorBaseForTarget(3);
    c.memory.part = FlashPartNamed("SPANSION_S29WS256N");
    return c;
}

PhoneConfig PellixPhone(uint32_t reservoir) {
    PhoneConfig c;
    c.chip = Chip(14);
    c.memory.kind = MemoryKind::Pellix;
    c.memory.reservoirBlocks = reservoir;
    c.memory.part = FlashPartNamed("ORV_PXL_R01A");
    return c;
}

PhoneConfig EmmcPhone() {
    PhoneConfig c;
    c.chip = Chip(14);
    c.memory.kind = MemoryKind::Emmc;
    c.memory.size = 64u << 20;
    // 64 MB in units of 512 KB makes 128 erase units.
    c.memory.eraseUnit = 512u << 10;
    // Set by hand, whereas the NAND, NOR and Pellix phones take their whole part from the
    // database.
    c.memory.part.id = {4, 0, 0x15, 0x1234, 0x5678, 0x0001, 0x0000};
    return c;
}

PhoneConfig RamPhone() {
    PhoneConfig c;
    c.chip = Chip(1);
    c.memory.kind = MemoryKind::Ram;
    c.memory.size = 16u << 20;
    c.memory.base = 0x80000000;
    return c;
}

Bytes ParameterFrame(const PhoneConfig& phone, const LoaderParams& params) {
    Bytes frame;
    AppendRecord(frame, params);
    // Zeroed first, so a field the lookup leaves alone goes out as zero.
    FlashCommonParams common{};
    NorFlashParams nor{};
    NandFlashParams nand{};
    PellixFlashParams pellix{};
    BuiltinFlashDatabase().GetEmbeddedParameters(phone.memory.part.id, common, nor, nand, pellix);
    AppendRecord(frame, common);
    switch (phone.memory.kind) {
    case MemoryKind::Nor:
        AppendRecord(frame, nor);
        break;
    case MemoryKind::Nand:
        AppendRecord(frame, nand);
        break;
    case MemoryKind::Pellix:
        AppendRecord(frame, pellix);
        break;
    // eMMC and RAM have no record of their own, so their frame ends after the common one.
    default:
        break;
    }
    return frame;
}

} // namespace phonesim::test
