#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// CRC-32 of partition images as the system keeps it: the reflected 0xEDB88320 register, preset to
// 0xFFFFFFFF and returned without the final complement ("123456789" gives 0x340BC6D9), so it is the
// complement of the common CRC-32. The loader reports the same value for what it stored.
class Crc {
public:
    static constexpr uint32_t kInitial = 0xFFFFFFFFu;

    Crc() = default;
    virtual ~Crc() = default;

    // reset 1 presets the register first (any other value continues); then feeds count bytes from
    // data + offset. A count of 0 or less, or a negative offset, feeds nothing. Returns the register.
    uint32_t Update(const uint8_t* data, int offset, int count, uint8_t reset);
    uint32_t Update(std::span<const uint8_t> data, bool reset = false);

    uint32_t Register() const { return m_register; }

    // The value over one buffer, from a preset register.
    static uint32_t Of(std::span<const uint8_t> data);

private:
    uint32_t m_register = kInitial;
};
