#include "phonesim/core/SystemCrc.h"

#include <zlib.h>

namespace phonesim {

uint32_t SystemCrc(ByteView data, uint32_t reg) {
    // zlib keeps the complemented register; feed it in pieces it can count.
    uLong z = ~reg & 0xFFFFFFFFu;
    size_t done = 0;
    while (done < data.size()) {
        const uInt n = static_cast<uInt>(std::min<size_t>(data.size() - done, 1u << 30));
        z = crc32(z, data.data() + done, n);
        done += n;
    }
    return static_cast<uint32_t>(~z);
}

} // namespace phonesim
