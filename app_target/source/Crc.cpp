#include "app_target/source/Crc.h"

#include <libdeflate.h>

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
    // The common CRC-32 keeps the register complemented on both sides. libdeflate's computes it with
    // carry-less multiplication where the processor has it: a phone's CRC check of what it stored
    // costs about one pass of memcpy over the bytes, not three.
    // Nothing to feed: the register stays (libdeflate answers its initial value for no buffer).
    if (!data.empty()) {
        m_register = ~libdeflate_crc32(~m_register, data.data(), data.size());
    }
    return m_register;
}

uint32_t Crc::Of(std::span<const uint8_t> data) {
    Crc crc;
    return crc.Update(data, true);
}
