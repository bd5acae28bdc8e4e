#include "app_target/source/Crc.h"

#include "app_target/source/CrcWide.h"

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
    // A phone's CRC check of what it stored runs over every byte once more: where the processor has
    // 512-bit carry-less multiplication that pass runs at memory speed, elsewhere libdeflate's.
    // Nothing to feed: the register stays (libdeflate answers its initial value for no buffer).
    static const bool wide = crcwide::Available();
    if (!data.empty()) {
        m_register = wide ? crcwide::Wide(m_register, data.data(), data.size())
                          : crcwide::Fallback(m_register, data.data(), data.size());
    }
    return m_register;
}

uint32_t Crc::Of(std::span<const uint8_t> data) {
    Crc crc;
    return crc.Update(data, true);
}
