#include "app_target/source/CrcWide.h"

#include <libdeflate.h>

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace crcwide {

uint32_t Fallback(uint32_t reg, const uint8_t* data, std::size_t size) {
    // libdeflate keeps the register complemented on both sides.
    return ~libdeflate_crc32(~reg, data, size);
}

#if defined(__x86_64__)

namespace {

// x^n mod P, P the CRC-32 polynomial, in the register's reflected form (bit 31 is x^0): n steps of the
// bitwise CRC, each a multiplication by x.
constexpr uint32_t XPowMod(unsigned n) {
    uint32_t r = 0x80000000u;
    for (unsigned i = 0; i < n; ++i) {
        r = (r >> 1) ^ ((r & 1u) != 0 ? 0xEDB88320u : 0u);
    }
    return r;
}

// Folding a 128-bit block forward over `bytes` bytes of data: a block's first 8 bytes hold its terms
// x^127..x^64, its last 8 bytes x^63..x^0 (bytes in memory order, the first bit the highest term). Each
// half is multiplied by the power of x that moves it so far, reduced mod P to 32 bits. The
// carry-less product of two reflected 64-bit halves reads one power of x too high as a 128-bit block, so
// each power is one less; the 32-bit remainders sit in the top half of their 64-bit operand.
struct Fold {
    uint64_t first;  // multiplies the block's first 8 bytes
    uint64_t second; // multiplies its last 8 bytes
};

constexpr Fold FoldOver(unsigned bytes) {
    return {uint64_t{XPowMod(bytes * 8 + 64 - 1)} << 32, uint64_t{XPowMod(bytes * 8 - 1)} << 32};
}

constexpr unsigned kAccumulators = 4; // 256 bytes a round: enough products in flight for memory speed
constexpr std::size_t kRound = kAccumulators * 64;
constexpr Fold kFoldRound = FoldOver(kRound);
constexpr Fold kFold64 = FoldOver(64); // one 512-bit register
constexpr Fold kFold128 = FoldOver(128);
constexpr Fold kFold192 = FoldOver(192);
constexpr Fold kFold16 = FoldOver(16); // one lane
constexpr Fold kFold32 = FoldOver(32);
constexpr Fold kFold48 = FoldOver(48);

#define KORVANE_CRC_WIDE __attribute__((target("avx512f,vpclmulqdq")))

KORVANE_CRC_WIDE __m512i EveryLane(Fold k) {
    const auto first = static_cast<long long>(k.first);
    const auto second = static_cast<long long>(k.second);
    return _mm512_set4_epi64(second, first, second, first);
}

KORVANE_CRC_WIDE __m512i Load(const uint8_t* at) {
    return _mm512_loadu_si512(at);
}

// Each 128-bit lane of acc moved forward and added (xor) to the lane of next.
KORVANE_CRC_WIDE __m512i FoldInto(__m512i acc, __m512i k, __m512i next) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(acc, k, 0x00),
                                     _mm512_clmulepi64_epi128(acc, k, 0x11), next, 0x96);
}

} // namespace

bool Available() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
}

KORVANE_CRC_WIDE uint32_t Wide(uint32_t reg, const uint8_t* data, std::size_t size) {
    if (size < kRound) {
        return Fallback(reg, data, size);
    }
    // The register is the same as its bits added to the first 32 bits of data, from a register of 0.
    __m512i a0 = _mm512_xor_si512(Load(data), _mm512_maskz_set1_epi32(1, static_cast<int>(reg)));
    __m512i a1 = Load(data + 64);
    __m512i a2 = Load(data + 128);
    __m512i a3 = Load(data + 192);
    const uint8_t* at = data + kRound;
    std::size_t left = size - kRound;

    const __m512i round = EveryLane(kFoldRound);
    for (; left >= kRound; at += kRound, left -= kRound) {
        a0 = FoldInto(a0, round, Load(at));
        a1 = FoldInto(a1, round, Load(at + 64));
        a2 = FoldInto(a2, round, Load(at + 128));
        a3 = FoldInto(a3, round, Load(at + 192));
    }
    // The accumulators into the last, each moved on at once: their products do not wait on each other.
    const __m512i by64 = EveryLane(kFold64);
    a3 = FoldInto(a0, EveryLane(kFold192), FoldInto(a1, EveryLane(kFold128), FoldInto(a2, by64, a3)));
    for (; left >= 64; at += 64, left -= 64) {
        a3 = FoldInto(a3, by64, Load(at));
    }

    // The four lanes into one: the first three moved to the end of the last, which stays as it is.
    const __m512i lanes =
        _mm512_set_epi64(0, 0, static_cast<long long>(kFold16.second), static_cast<long long>(kFold16.first),
                         static_cast<long long>(kFold32.second), static_cast<long long>(kFold32.first),
                         static_cast<long long>(kFold48.second), static_cast<long long>(kFold48.first));
    const __m512i moved = FoldInto(a3, lanes, _mm512_maskz_mov_epi64(0xC0, a3));
    // The zero-masked extracts: g++ 12 takes the plain ones' undefined upper bits for uninitialised.
    const __m256i half = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, moved, 0),
                                          _mm512_maskz_extracti64x4_epi64(0xF, moved, 1));
    const __m128i block = _mm_xor_si128(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));

    // The block is the same mod P as all the data folded so far, ending where it ends: its CRC from a
    // register of 0, continued over the bytes left, is the register. Those are few, libdeflate takes them.
    uint8_t rest[16 + 64];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), block);
    std::memcpy(rest + 16, at, left);
    return Fallback(0, rest, 16 + left);
}

#undef KORVANE_CRC_WIDE

#else

bool Available() {
    return false;
}

uint32_t Wide(uint32_t reg, const uint8_t* data, std::size_t size) {
    return Fallback(reg, data, size);
}

#endif

} // namespace crcwide
