#pragma once

#include "platform/text/LittleEndian.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Little-endian access to the bytes of link messages: every multi-byte value the phone exchanges is
// little-endian.
namespace phonesim {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline uint16_t ReadU16Le(ByteView b, size_t at) {
    return platform::text::GetU16Le(&b[at]);
}

inline uint32_t ReadU32Le(ByteView b, size_t at) {
    return platform::text::GetU32Le(&b[at]);
}

using platform::text::PutU16Le;
using platform::text::PutU32Le;
using platform::text::SetU32Le;

} // namespace phonesim
