#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "phonesim/core/FlatMemory.h"
#include "phonesim/core/NandFlash.h"
#include "phonesim/core/Otp.h"
#include "phonesim/core/PhoneConfig.h"

namespace phonesim {

// What a phone keeps whatever code runs on it: its identity, memories and OTP, and its log. A
// power cycle clears the RAM only.
class Chip {
public:
    explicit Chip(const PhoneConfig& config);

    const PhoneConfig& Config() const { return config_; }
    const ChipIdentity& Identity() const { return config_.chip; }

    // The memory behind the loaders; none on a phone with RAM only.
    Memory* Flash() { return flash_.get(); }
    // The same when it is NAND or Pellix flash, for bad-block management.
    NandFlash* Nand() { return nand_; }
    FlatMemory& InternalRam() { return *internalRam_; }
    FlatMemory* Sdram() { return sdram_.get(); }
    Otp& OtpRegisters() { return otp_; }
    const Otp& OtpRegisters() const { return otp_; }
    void PowerCycle();

    // What the chip's protection register makes of it: read by the boot ROM as it starts (Boot), so a
    // burn of that register counts from the next boot on. The Protection key is the factory state.
    struct BootProtection {
        Protection kind = Protection::None;
        bool pkiSecure = true;      // PKI chips: bit 31 set (a loader whose signature fails is refused)
        uint32_t challengeKind = 0; // PKI chips: what the unlocks sign
    };
    void Boot();
    const BootProtection& Protected() const { return protection_; }
    // The loader images started since the boot, by resource id.
    void NoteStarted(uint32_t resourceId) { started_.insert(resourceId); }
    bool StartedSinceBoot(uint32_t resourceId) const { return started_.count(resourceId) != 0; }

    // Where a bus address lies in the RAM regions (and, when asked, in NOR flash); none when the
    // whole range does not fit one of them.
    struct BusSpot {
        Memory* memory;
        uint64_t offset;
    };
    std::optional<BusSpot> OnBus(uint32_t address, uint64_t length, bool withNor);
    // Bus address of an OTP register in the boot ROM's map, or none.
    std::optional<uint32_t> OtpRegisterAt(uint32_t address) const;
    // The register that holds the chip's protection state (OTP 31; 0x104 where registers are named by
    // address). A 4-byte read at the chip's secure address answers it.
    uint32_t ProtectionWord() const;

    // The record a loader answers to the eMMC identification request: the card's geometry in the
    // layout of the host's common flash record (the host keeps the answer there).
    FlashCommonParams EmmcGeometry() const;

    // Diagnostics of the phone; the last lines are kept for tests. Warn marks what the phone refused
    // (a bad frame, a mismatch with its flash): those lines also go to the sink.
    void Log(const std::string& line);
    void Warn(const std::string& line);
    const std::vector<std::string>& LogLines() const { return log_; }
    void SetLogSink(std::function<void(const std::string&)> sink) { sink_ = std::move(sink); }

private:
    BootProtection ReadProtection() const;

    PhoneConfig config_;
    std::unique_ptr<FlatMemory> internalRam_;
    std::unique_ptr<FlatMemory> sdram_;
    std::unique_ptr<Memory> flash_;
    NandFlash* nand_ = nullptr;
    Otp otp_;
    BootProtection protection_;
    std::set<uint32_t> started_;
    std::vector<std::string> log_;
    std::function<void(const std::string&)> sink_;
};

} // namespace phonesim
