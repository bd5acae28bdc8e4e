#pragma once

#include <cstdint>
#include <vector>

// Numbers as the phone's messages and the stored layouts hold them: least significant byte first.
namespace platform::text {

// The first `bytes` bytes at `at` (up to 4) as one number.
inline uint32_t GetLe(const uint8_t* at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = v << 8 | at[i];
    }
    return v;
}

// The low `bytes` bytes of `v` (up to 4) to `at`; the higher ones are dropped.
inline void SetLe(uint8_t* at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        at[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

inline uint16_t GetU16Le(const uint8_t* at) {
    return static_cast<uint16_t>(GetLe(at, 2));
}

// A 24-bit field, as the DFU status holds its poll time.
inline uint32_t GetU24Le(const uint8_t* at) {
    return GetLe(at, 3);
}

inline uint32_t GetU32Le(const uint8_t* at) {
    return GetLe(at, 4);
}

inline void SetU16Le(uint8_t* at, uint16_t v) {
    SetLe(at, v, 2);
}

inline void SetU24Le(uint8_t* at, uint32_t v) {
    SetLe(at, v, 3);
}

inline void SetU32Le(uint8_t* at, uint32_t v) {
    SetLe(at, v, 4);
}

inline void PutU16Le(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void PutU32Le(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

} // namespace platform::text
