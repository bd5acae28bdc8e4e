#include "app_target/source/Crc.h"

#include <algorithm>
#include <zlib.h>

uint32_t Crc::Update(const uint8_t* data, int offset, int count, uint8_t reset) {
    if (reset == 1) {
        m_register = kInitial;
    }
    if (data == nullptr || offset < 0 || count <= 0) {
        return m_register;
    }
    return Update(std::span<const uint8_t>(data + offset, static_cast<std::size_t>(count)), false);
}

uint32_t Crc::Update(std::span<const uint8_t> data, bool reset) {
    if (reset) {
        m_register = kInitial;
    }
    // zlib's crc32 keeps the register complemented on both sides.
    uLong value = static_cast<uint32_t>(~m_register);
    while (!data.empty()) {
        const std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
        value = crc32(value, data.data(), static_cast<uInt>(n));
        data = data.subspan(n);
    }
    m_register = static_cast<uint32_t>(~value);
    return m_register;
}

uint32_t Crc::Of(std::span<const uint8_t> data) {
    Crc crc;
    return crc.Update(data, true);
}
