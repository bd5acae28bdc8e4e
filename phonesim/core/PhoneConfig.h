#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "phonesim/core/Bytes.h"
#include "phonesim/core/Memory.h"
#include "phonesim/core/Records.h"

// Everything that makes one simulated phone: the chip it impersonates, the memory behind its
// loaders, what its loaders answer, its timing and the faults a test wants it to show.
namespace phonesim {

enum class Protection {
    None, // an open chip
    Aes,  // secure chip with the AES protection bit: its signature leaves the chip encrypted
    Pki,  // PKI-protected: verifies the root key, the signed unlocks and the signed loader
};

enum class LinkKind { Usb, Serial };

enum class TimingModel {
    Zero,          // every command completes at once
    Usb2HighSpeed, // transfer, program and erase take the time a real phone would need
};

struct ChipIdentity {
    int targetId = 0;
    // Family with 8-byte product id, 2-byte ROM version and OTP registers named by address.
    bool addressedOtp = false;
    Bytes productId;  // as the boot ROM sends it (5 or 8 bytes)
    Bytes romVersion; // the boot ROM's version answer (8 bytes, 2 on the addressed-OTP family)
    uint32_t otpBits = 0;
    uint32_t otpWindow = 0; // bus address of OTP register 0 in the boot ROM's address map
    uint32_t signatureLength = 0;
    uint32_t signatureReturn = 0;
    int aesMode = -1; // 1: signature answers in AES-CCM; other values: block cipher
    std::array<uint32_t, 4> deviceId{};
    std::array<uint32_t, 2> chipId{};
    uint32_t internalRamBase = 0;
    uint32_t internalRamSize = 0;
    uint32_t sdramBase = 0;
    uint32_t sdramSize = 0; // 0: no external RAM
    // Where the protected-chip test reads the protection state (the boot ROM's and the loader's reads
    // of 4 bytes there answer it instead of memory).
    uint32_t otpSecureAddress = 0;
};

// A flash device as the flash database describes it.
struct FlashPart {
    std::string name;
    FlashDeviceId id{};
    uint8_t dataWidth = 1;
    uint16_t nbBlock = 0;
    uint16_t blockKWords = 0; // block size in units of 1024 bus words
    uint32_t blockSizeBytes = 0;
    uint16_t bufferSize = 0;
    uint16_t eraseBlockTimeMs = 0;
    uint16_t writeBuffTimeUs = 0;
    uint16_t pageSize = 0; // NAND and Pellix
    uint16_t spareSize = 0;
    uint8_t badBlockInfoPos = 0;
    uint8_t topParamBlocks = 0; // NOR
    uint8_t bottomParamBlocks = 0;
    uint16_t paramBlockKWords = 0;
};

struct MemorySetup {
    MemoryKind kind = MemoryKind::Nand;
    FlashPart part;         // NOR, NAND and Pellix
    uint64_t size = 0;      // eMMC and RAM
    uint32_t eraseUnit = 0; // eMMC
    // Bus address of NOR flash and of RAM; of NAND, Pellix and eMMC the window of their interface,
    // where an execute boots them from their start.
    uint32_t base = 0;
    std::vector<uint32_t> factoryBadBlocks;
    std::vector<uint32_t> injectedBadBlocks;
    uint32_t reservoirBlocks = 0;
};

// What the loaders report in their parameter block.
struct LoaderAnswers {
    uint32_t transferSize = 4096;
    uint32_t transferRawSize = 0; // 0: page plus spare on NAND and Pellix, else the transfer size
    uint32_t readBufferSize = 16384;
    uint32_t rxBufferType = 5;
    uint32_t rxBufferSize = 16384;
    uint32_t ramConfig = 0;
    std::optional<std::string> version; // instead of the version text in the loader image
    // What every CMD_LD_GET_STATUS reports: ECC corrections and ECC errors of the flash accesses.
    uint32_t eccCorrections = 0;
    uint32_t eccErrors = 0;
};

// A result on the n-th call of a command: the phone answers `status` instead of carrying it out.
struct FaultRule {
    int command = 0;   // link command number 1..65
    uint32_t call = 1; // 1 = the first call
    uint8_t status = 0;
    // On a serial link the phone answers result codes: the one asked for, also those no status reaches
    // (302, 314, ...). 0: the status decides.
    int result = 0;
};

// An answer field rewritten on its way to the host: tests show the tool answers no phone of the family
// gives (a memory type it does not know, OTP status bits).
struct TamperRule {
    int command = 0;     // link command number 1..65
    uint32_t call = 0;   // 1 = the first call; 0: every call
    uint32_t offset = 0; // first byte of the answer rewritten
    Bytes bytes;         // what it carries from there (bytes past the answer's end are dropped)
};

// What a PKI chip is provisioned with: public keys only.
struct PkiSetup {
    Bytes rootModulus;          // the root public key's modulus, big-endian (128 or 256 bytes); empty: none
    uint32_t rootKeyFlag = 0;   // the root key flag it expects; 0: kind 0x01 (0x03 on the first target
                                // type), SHA-256, the key's length
    Bytes chipsetModulus;       // the chipset public key's modulus; empty: none
    bool rootKeyInOtp = false;  // first target type: the root key is in OTP (0x107 not 0), none need be sent
    bool secure = true;         // false: OTP 31 bit 31 clear, and a loader whose signature fails still runs
    bool rootHashPreset = true; // the root-key hash registers hold the root key's hash; false: blank
};

struct PhoneConfig {
    ChipIdentity chip;
    Protection protection = Protection::None;
    std::string aesKeyFile; // key of an AES chip, as in SecretKey.txt
    PkiSetup pki;
    uint32_t challengeKind = 2; // PKI chips: what the unlocks sign (bits 1..0 of OTP 31)
    MemorySetup memory;
    LoaderAnswers loader;
    uint32_t reenumerationDelayMs = 50;
    TimingModel timing = TimingModel::Zero;
    std::vector<FaultRule> faults;
    uint32_t unplugAtCommand = 0; // the phone leaves the bus at this command (1 = first); 0: never
    std::vector<TamperRule> tampers;
    bool record = true; // keep the link-level record of the commands it gets
    LinkKind link = LinkKind::Usb;
};

} // namespace phonesim
