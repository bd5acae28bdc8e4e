/*
 * Keeps what a simulated phone holds whatever code runs on it: memories and OTP built from the
 * configuration, the decoded protection state, and a bounded log. The constructor powers up the
 * RAM, makes the flash, presets the factory OTP state and takes the first protection reading. Boot
 * takes a new reading later, and Protected answers the last one taken. Loaders and boot ROM reach
 * RAM and NOR flash by bus address through OnBus, which turns the address into a memory and an
 * offset.
 */
#include "phonesim/core/Chip.h"

#include "phonesim/core/NorFlash.h"
#include "phonesim/core/PkiChip.h"

namespace phonesim {

namespace {

// Where chips that name their OTP registers by address keep their protection state; the others use
// register 31.
constexpr uint32_t kAddressedProtectionRegister = 0x104;
constexpr uint32_t kProtectionRegister = 31;

// The returned pointer owns the memory. For NAND and Pellix, *nand also receives a typed pointer
// to the same object, which lives as long as the returned one; the other kinds leave *nand alone.
std::unique_ptr<Memory> MakeFlash(const MemorySetup& m, NandFlash** nand) {
    switch (m.kind) {
    case MemoryKind::Nor: {
        NorGeometry g;
        g.dataWidth = m.part.dataWidth;
        g.blocks = m.part.nbBlock;
        g.blockKWords = m.part.blockKWords;
        g.topParamBlocks = m.part.topParamBlocks;
        g.bottomParamBlocks = m.part.bottomParamBlocks;
        g.paramBlockKWords = m.part.paramBlockKWords;
        return std::make_unique<NorFlash>(g);
    }
    case MemoryKind::Nand:
    case MemoryKind::Pellix: {
        NandGeometry g;
        g.blocks = m.part.nbBlock;
        g.pageSize = m.part.pageSize;
        g.spareSize = m.part.spareSize;
        // A page size of zero gives zero pages instead of a division by zero; 131072-byte blocks
        // of 2048-byte pages give 64.
        g.pagesPerBlock = m.part.pageSize == 0 ? 0 : m.part.blockSizeBytes / m.part.pageSize;
        g.reservoirBlocks = m.reservoirBlocks;
        g.badBlockInfoPos = m.part.badBlockInfoPos;
        auto flash = std::make_unique<NandFlash>(m.kind, g, m.factoryBadBlocks, m.injectedBadBlocks);
        *nand = flash.get();
        return flash;
    }
    case MemoryKind::Emmc:
        return std::make_unique<FlatMemory>(MemoryKind::Emmc, m.size, m.eraseUnit);
    case MemoryKind::Ram:
        return std::make_unique<FlatMemory>(MemoryKind::Ram, m.size, 4096);
    }
    return nullptr;
}

// The factory protection state of the chip, in the register where the boot ROM reads it.
void PresetProtection(const PhoneConfig& c, Otp& otp) {
    if (c.protection == Protection::None) {
        return;
    }
    PresetPkiOtp(c, otp);
    if (c.chip.addressedOtp) {
        // Secure download and host-control mode bits of register 0x104.
        if (const auto index = otp.IndexOf(kAddressedProtectionRegister)) {
            otp.Preset(*index, 0x80 | 0x20);
        }
        return;
    }
    // Bit 30 marks a PKI chip, bit 31 a secure one. An AES chip gets 0x80000000, a secure PKI chip
    // with challenge kind 2 gets 0xC0000002, and a PKI chip that is not secure gets only bit 30
    // and its challenge bits.
    uint32_t word = c.protection == Protection::Pki && !c.pki.secure ? 0 : 0x80000000u; // secure chip
    if (c.protection == Protection::Pki) {
        word |= 0x40000000u | (c.challengeKind & 0x3);
    }
    otp.Preset(kProtectionRegister, word);
}

} // namespace

Chip::Chip(const PhoneConfig& config) : config_(config), otp_(config.chip.otpBits, config.chip.addressedOtp) {
    PowerCycle();
    flash_ = MakeFlash(config_.memory, &nand_);
    PresetProtection(config_, otp_);
    // Comes last because it decodes the OTP word that PresetProtection may just have set.
    protection_ = ReadProtection();
}

void Chip::Boot() {
    // Emptied so that a loader which ran before this boot counts as not yet started.
    started_.clear();
    const BootProtection p = ReadProtection();
    if (p.kind != protection_.kind) {
        Log(std::string("boot: the protection register makes the chip ") +
            (p.kind == Protection::None  ? "open"
             : p.kind == Protection::Aes ? "AES-protected"
                                         : "PKI-protected"));
    }
    protection_ = p;
}

Chip::BootProtection Chip::ReadProtection() const {
    const uint32_t word = ProtectionWord();
    BootProtection p;
    if (otp_.ByAddress()) {
        // Secure download and host-control mode: the family unlocks them with PKI proofs; a factory AES
        // chip stays one.
        if ((word & (0x80 | 0x20)) != 0) {
            p.kind = config_.protection == Protection::Aes ? Protection::Aes : Protection::Pki;
        }
    } else if ((word & 0x40000000u) != 0) {
        // Bit 30 is tested before bit 31 because a secure PKI chip has both: 0xC0000001 is PKI
        // with challenge kind 1, while 0x80000000 alone is AES.
        p.kind = Protection::Pki;
        p.pkiSecure = (word & 0x80000000u) != 0;
        p.challengeKind = word & 0x3;
    } else if ((word & 0x80000000u) != 0) {
        p.kind = Protection::Aes;
    }
    return p;
}

// Builds new RAM objects instead of clearing the old ones, so a Memory pointer or BusSpot into RAM
// must not be kept across this call.
void Chip::PowerCycle() {
    internalRam_ = std::make_unique<FlatMemory>(MemoryKind::Ram, config_.chip.internalRamSize, 4096);
    if (config_.chip.sdramSize != 0) {
        sdram_ = std::make_unique<FlatMemory>(MemoryKind::Ram, config_.chip.sdramSize, 4096);
    }
}

std::optional<Chip::BusSpot> Chip::OnBus(uint32_t address, uint64_t length, bool withNor) {
    struct Region {
        Memory* memory;
        uint64_t base;
    };
    std::vector<Region> regions = {{internalRam_.get(), config_.chip.internalRamBase}};
    if (sdram_) {
        regions.push_back({sdram_.get(), config_.chip.sdramBase});
    }
    if (flash_ && config_.memory.kind == MemoryKind::Ram) {
        regions.push_back({flash_.get(), config_.memory.base});
    }
    if (withNor && flash_ && config_.memory.kind == MemoryKind::Nor) {
        regions.push_back({flash_.get(), config_.memory.base});
    }
    for (const Region& r : regions) {
        // The lower bound is tested first, since the subtraction would wrap for an address below
        // the base. In a region of 0x1000 bytes at 0x1000, address 0x1F00 fits a length of 0x100
        // but not 0x101.
        if (address >= r.base && address - r.base + length <= r.memory->UserSize()) {
            return BusSpot{r.memory, address - r.base};
        }
    }
    return std::nullopt;
}

// Registers lie four bytes apart, so window + 0x7C is register 31.
std::optional<uint32_t> Chip::OtpRegisterAt(uint32_t address) const {
    const uint32_t window = config_.chip.otpWindow;
    if (address < window || (address - window) % 4 != 0 || (address - window) / 4 >= otp_.Registers()) {
        return std::nullopt;
    }
    return (address - window) / 4;
}

uint32_t Chip::ProtectionWord() const {
    const auto index =
        otp_.ByAddress() ? otp_.IndexOf(kAddressedProtectionRegister) : std::optional(kProtectionRegister);
    // An addressed OTP without the protection register gives 0, which ReadProtection takes as an
    // open chip.
    return index ? otp_.Word(*index) : 0;
}

FlashCommonParams Chip::EmmcGeometry() const {
    const MemorySetup& m = config_.memory;
    const uint32_t unit = m.eraseUnit == 0 ? 1 : m.eraseUnit;
    const uint64_t blocks = m.size / unit;
    FlashCommonParams record{};
    record.DataWidth = 1;
    // The field has 16 bits, so the count saturates: 4 GiB in units of 512 KiB gives 8192 blocks,
    // but 100000 blocks are recorded as 65535.
    record.NbBlock = static_cast<uint16_t>(blocks > 0xFFFF ? 0xFFFF : blocks);
    record.BlockSize = static_cast<uint16_t>(unit / 1024);
    record.BlockSizeBytes = unit;
    return record;
}

void Chip::Log(const std::string& line) {
    constexpr size_t kKept = 1000;
    // At 1000 lines the oldest goes, so the log stays in order with the newest line last.
    if (log_.size() == kKept) {
        log_.erase(log_.begin());
    }
    log_.push_back(line);
}

void Chip::Warn(const std::string& line) {
    Log(line);
    if (sink_) {
        sink_(line);
    }
}

} // namespace phonesim
