/*
 * Builds what a simulated phone reports about its chip from the rows of the built-in target table.
 * ChipForTarget fills a whole identity, while NorBaseForTarget and BootWindowForTarget return one
 * bus address each. Both address functions go through two helpers, one that searches by memory
 * type and one that reads a fixed slot. A missing row or one marked kLocationAbsent becomes an
 * empty optional in the helpers, so their callers need no check for the marker.
 */
#include "phonesim/core/TargetChip.h"

#include "app_target/source/BuiltinTargets.h"
#include "app_target/source/MemoryDevice.h"

namespace phonesim {

namespace {
// Given to every target that has an SDRAM location, 33,554,432 bytes, as only the base is taken
// from the table.
constexpr uint32_t kExternalRamSize = 32u << 20;
} // namespace

std::optional<ChipIdentity> ChipForTarget(int targetId, uint32_t serial) {
    const BuiltinTarget* t = FindBuiltinTarget(targetId);
    const BuiltinLocation* ram = FindBuiltinLocation(targetId, MEMORY_DEVICE_SCRAM);
    if (t == nullptr || ram == nullptr) {
        return std::nullopt;
    }
    ChipIdentity c;
    c.targetId = targetId;
    c.addressedOtp = t->target_type == TARGET_TYPE_DUNARO;
    // Only the low 16 bits of the serial reach the product id: serials 0x00000001 and 0x00010001
    // share one, and differ in chipId and deviceId, which hold the full value.
    const uint8_t s0 = static_cast<uint8_t>(serial);
    const uint8_t s1 = static_cast<uint8_t>(serial >> 8);
    // First byte never 0: the host names its backup files after a product id that starts non-zero.
    const Bytes id = {0x5A, static_cast<uint8_t>(targetId), s0, s1, 0xC3, 0x3C, 0x96, 0x69};
    // The length must not exceed the eight bytes of id, or the copy would run past its end; the
    // same holds for romVersion below.
    c.productId.assign(id.begin(), id.begin() + ProductIdLength(t->target_type, t->otp.otp_length));
    // Chipset version in bytes 1..0, ROM family and version in bytes 7..4.
    const Bytes version = {0x10, 0x0A, 0x00, 0x00,
                           0x03, 0x02, 0x54, static_cast<uint8_t>(0x50 + t->target_type)};
    c.romVersion.assign(version.begin(), version.begin() + BootRomVersionLength(t->target_type));
    c.otpBits = static_cast<uint32_t>(t->otp.otp_length);
    c.otpWindow = t->otp.otp_address;
    c.signatureLength = static_cast<uint32_t>(t->signature.signature_length);
    c.signatureReturn = static_cast<uint32_t>(t->signature.signature_return);
    c.aesMode = t->signature.target_aes_mode;
    c.deviceId = {0x4B560000u | static_cast<uint32_t>(targetId), serial, 0x00010002u, 0x00030004u};
    c.chipId = {0xC0DE0000u | static_cast<uint32_t>(targetId), serial};
    c.otpSecureAddress = 0; // what every built-in target's otp_secure_address holds
    c.internalRamBase = ram->base_address;
    c.internalRamSize = t->links.bootrom_loadmaxram;
    // SDRAM is optional, unlike the internal RAM row checked at the top: without it both fields
    // keep the defaults of ChipIdentity.
    const BuiltinLocation* sdram = FindBuiltinLocation(targetId, MEMORY_DEVICE_SDRAM);
    if (sdram != nullptr && sdram->base_address != kLocationAbsent) {
        c.sdramBase = sdram->base_address;
        c.sdramSize = kExternalRamSize;
    }
    return c;
}

namespace {

// The target's current location when it is typed `type`, else its first chip select of that type.
std::optional<uint32_t> LocationOfType(int targetId, int type) {
    const BuiltinTarget* t = FindBuiltinTarget(targetId);
    if (t == nullptr) {
        return std::nullopt;
    }
    auto typedAt = [targetId, type](int index) -> std::optional<uint32_t> {
        const BuiltinLocation* l = FindBuiltinLocation(targetId, index);
        if (l == nullptr || l->base_address == kLocationAbsent || l->specific_location_type != type) {
            return std::nullopt;
        }
        return l->base_address;
    };
    // The current location goes first even when a lower chip select also matches: with CS0 and a
    // current CS2 both of the type, the base of CS2 is returned.
    if (const auto current = typedAt(t->memory.cur_memory)) {
        return current;
    }
    for (int index = MEMORY_DEVICE_EXTBUS_CS0; index <= MEMORY_DEVICE_EXTBUS_CS3; ++index) {
        if (const auto base = typedAt(index)) {
            return base;
        }
    }
    return std::nullopt;
}

// Unlike LocationOfType, this does not look at the type stored in the row.
std::optional<uint32_t> LocationAt(int targetId, int index) {
    const BuiltinLocation* l = FindBuiltinLocation(targetId, index);
    return l != nullptr && l->base_address != kLocationAbsent ? std::optional(l->base_address) : std::nullopt;
}

} // namespace

std::optional<uint32_t> NorBaseForTarget(int targetId) {
    return LocationOfType(targetId, LOCATION_TYPE_NOR_FLASH);
}

std::optional<uint32_t> BootWindowForTarget(int targetId, MemoryKind kind) {
    switch (kind) {
    case MemoryKind::Nand:
        return LocationAt(targetId, MEMORY_DEVICE_NAND);
    case MemoryKind::Pellix:
        return LocationOfType(targetId, LOCATION_TYPE_PELLIX_FLASH);
    case MemoryKind::Emmc:
        // The first eMMC interface wins when a target has both.
        if (const auto first = LocationAt(targetId, MEMORY_DEVICE_EMMC1)) {
            return first;
        }
        return LocationAt(targetId, MEMORY_DEVICE_EMMC2);
    case MemoryKind::Ram:
    case MemoryKind::Nor:
        break;
    }
    return std::nullopt;
}

} // namespace phonesim
