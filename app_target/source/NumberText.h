#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace app_target {

// The 32-bit unsigned-long conversion the stored files were written for: white space skipped, an optional
// sign with no blank after it, "0x"/"0X" allowed in radix 16 when a digit follows, then the digits of the
// radix up to the first other character. A magnitude above 0xFFFFFFFF gives 0xFFFFFFFF whatever the sign;
// otherwise '-' negates modulo 2^32. Returns the number of characters taken, 0 when there was no digit
// (value is then 0).
std::size_t ScanUnsigned(std::string_view text, int radix, uint32_t& value);

} // namespace app_target
