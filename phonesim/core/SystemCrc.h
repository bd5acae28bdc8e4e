#pragma once

#include <cstdint>

#include "phonesim/core/Bytes.h"

namespace phonesim {

// The system's CRC-32: the reflected 0xEDB88320 register started at 0xFFFFFFFF with no final
// complement; chained by passing the previous register.
uint32_t SystemCrc(ByteView data, uint32_t reg = 0xFFFFFFFFu);

} // namespace phonesim
