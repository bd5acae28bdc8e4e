#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "phonesim/core/PhoneConfig.h"

// The phone's keys of a KORVANE_SIM section (the download device's own keys sit in the same section
// and are left alone):
//
//   Target=14                 built-in target whose chip the phone is (1..16); default 14
//   Serial=7                  tells phones of one target apart (product id, chip id); default from
//                             the section name
//   Memory=nand               nand, nor, pellix, emmc or ram; default: what the target's current
//                             memory location holds
//   Flash=ORV_N08A            the part of the built-in flash database (nor, nand, pellix)
//   FlashBase=0x80000000      bus address of NOR flash or of the RAM, or the window where an execute
//                             boots NAND, Pellix or eMMC; default from the target
//   Size=64M                  eMMC or RAM size (K, M, G suffixes); EraseUnit=512K for eMMC
//   InternalRamSize=0x1F000   ExternalRamSize=32M: the chip's RAM (0 removes the external RAM)
//   OtpSecureAddress=0        where a 4-byte read answers the protection register; default 0
//   BadBlocks=3,17            factory bad blocks; InjectedBadBlocks=40 go bad when first written
//   Reservoir=20              bad-block reservoir blocks at the end of NAND and Pellix flash
//   LoaderTransferSize=4096   what the loaders report: TransferSize (named so beside the device's
//   TransferRawSize=2112      own TransferSize), TransferRawSize, ReadBufferSize, RxBufferType,
//   ReadBufferSize=16384      RxBufferSize, RamConfig, and LoaderVersion (the version text)
//   RxBufferType=5
//   EccCounts=2,1             what CMD_LD_GET_STATUS reports: ECC corrections, ECC errors; default 0,0
//   Timing=zero               zero, or usb2 for the times of a real phone on USB 2.0 high speed
//   Protection=none           none, aes (AesKeyFile=SecretKey.txt, the chip's AES key) or pki
//                             (ChallengeKind=2)
//   RootPublicKey=root.pub    PKI chips: PEM public keys of the root key and the chipset key
//   ChipsetPublicKey=chp.pub  (none: the proofs that need them are refused)
//   RootKeyFlag=0x01010100    the root key flag it expects (kind 0x01, 0x03 on the first target type,
//                             SHA-256, the key's length)
//   RootKeyInOtp=0            first target type: 1 keeps the root key in OTP (0x107 not 0)
//   Secure=1                  0: OTP 31 bit 31 clear; a loader whose signature fails runs anyway
//   RootHashPreset=1          0: the root-key hash registers stay blank until burnt
//   Inject1=CMD_LD_ERASE,2,604  the second erase fails with 604 (command by name or number; the
//                             result as the host sees it, or status=0xNN); Inject, Inject1, Inject2...
//   UnplugAtCommand=25        the phone leaves the bus at its 25th command
//   TamperBus1=CMD_LD_GET_MEMORY_DEVICE,1,52,07  the answer to the first memory query carries 07 at
//                             byte 52 (call from 1, or all; bytes as hexadecimal digits); TamperBus,
//                             TamperBus1, TamperBus2...
//   Link=usb                  usb, or serial: the phone sits behind a serial port and answers
//                             result codes, so Inject may give any result (302, 314, ...)
namespace phonesim {

struct PhoneKey {
    std::string name;
    std::string value;
};

// Geometry of a flash part by its database name; none when the database has no such part.
using FlashLookup = std::function<std::optional<FlashPart>(std::string_view name)>;

// Fills `config` from the keys (names compared without regard to case); relative paths are taken
// from `folder`. False with `error` naming the key for a value that cannot be used.
bool ReadPhoneConfig(std::span<const PhoneKey> keys, const std::filesystem::path& folder,
                     std::string_view sectionName, const FlashLookup& flash, PhoneConfig& config,
                     std::string& error);

// Checks what the keys cannot check alone (sizes that fit, protection the chip supports).
bool CheckPhoneConfig(const PhoneConfig& config, std::string& error);

} // namespace phonesim
