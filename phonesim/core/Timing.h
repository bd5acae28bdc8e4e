#pragma once

#include <cstdint>

#include "phonesim/core/PhoneConfig.h"

// How long the phone stays busy for the work of one message. The zero model answers at once; the
// high-speed model takes the times of a real phone on a USB 2.0 high-speed link, for demos.
namespace phonesim::timing {

uint32_t TransferMs(const PhoneConfig& c, uint64_t bytes);
uint32_t ProgramMs(const PhoneConfig& c, MemoryKind kind, uint64_t bytes);
uint32_t EraseMs(const PhoneConfig& c, MemoryKind kind, uint32_t units);

} // namespace phonesim::timing
