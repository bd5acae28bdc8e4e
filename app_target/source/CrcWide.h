#pragma once

#include <cstddef>
#include <cstdint>

// The two ways Crc computes its register, open to the tests so that each is checked on its own. Both
// continue a register as Crc.h keeps it (reflected 0xEDB88320, no final complement) over size bytes.
namespace crcwide {

// Whether this processor has the 512-bit carry-less multiply the wide path uses (and the system keeps
// the 512-bit registers across task switches).
bool Available();

// The wide path, only where Available(). Any size: those below one round of its four accumulators
// (256 bytes) go to the fallback, where libdeflate is as fast.
uint32_t Wide(uint32_t reg, const uint8_t* data, std::size_t size);

// libdeflate's CRC-32, on every processor.
uint32_t Fallback(uint32_t reg, const uint8_t* data, std::size_t size);

} // namespace crcwide
