#pragma once

#include "phonesim/core/PhoneConfig.h"
#include "phonesim/core/Records.h"

// Phones for the tests, one per memory type, with the geometry of a part of the built-in flash
// database.
namespace phonesim::test {

// The chip of target 1 (512-bit OTP, 5-byte product id) with the "ORV_N08A" NAND: 1024 blocks of
// 64 pages of 2048 + 64 bytes, and a reservoir of `reservoir` blocks.
PhoneConfig NandPhone(uint32_t reservoir = 8);
// The chip of target 3 with the "SPANSION_S29WS256N" NOR at 0x20000000 (16-bit, 254 main blocks of
// 64 K words, four parameter blocks of 16 K words at each end).
PhoneConfig NorPhone();
// The chip of target 14 (1024-bit OTP, 8-byte product id) with the "ORV_PXL_R01A" Pellix flash.
PhoneConfig PellixPhone(uint32_t reservoir = 8);
// The same chip with a 64 MB eMMC erased in 512 KB units.
PhoneConfig EmmcPhone();
// The chip of target 1 with 16 MB of RAM on its external bus at chip select 0 (0x80000000), beside
// its internal RAM and S/D-DRAM.
PhoneConfig RamPhone();

// The parameter frame a host sends for the phone's memory: `params`, then the common flash record and
// the kind record the built-in flash database fills for the phone's part.
Bytes ParameterFrame(const PhoneConfig& phone, const LoaderParams& params);

} // namespace phonesim::test
