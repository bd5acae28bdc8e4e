// The CRC-32 of a phone's check of what it stored: the wide path (512-bit carry-less multiply, where the
// processor has it) against libdeflate's, on one NAND page, 1 MiB (in cache) and 128 MiB (from memory),
// beside memcpy of the same bytes.
#include "app_target/source/CrcWide.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> Filled(std::size_t size) {
    std::vector<uint8_t> data(size);
    uint32_t x = 0x9E3779B9u;
    for (uint8_t& b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return data;
}

template <uint32_t (*Run)(uint32_t, const uint8_t*, std::size_t)>
void Crc(benchmark::State& state) {
    if (Run == &crcwide::Wide && !crcwide::Available()) {
        state.SkipWithError("no 512-bit carry-less multiply on this processor");
        return;
    }
    const auto data = Filled(static_cast<std::size_t>(state.range(0)));
    uint32_t reg = 0xFFFFFFFFu;
    for (auto _ : state) {
        reg = Run(reg, data.data(), data.size());
        benchmark::DoNotOptimize(reg);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Memcpy(benchmark::State& state) {
    const auto data = Filled(static_cast<std::size_t>(state.range(0)));
    std::vector<uint8_t> to(data.size());
    for (auto _ : state) {
        std::memcpy(to.data(), data.data(), data.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

constexpr int64_t kPage = 2048;
constexpr int64_t kCached = 1 << 20;
constexpr int64_t kFromMemory = int64_t{128} << 20;

} // namespace

BENCHMARK(Crc<crcwide::Wide>)->Name("CrcWide")->Arg(kPage)->Arg(kCached)->Arg(kFromMemory);
BENCHMARK(Crc<crcwide::Fallback>)->Name("CrcLibdeflate")->Arg(kPage)->Arg(kCached)->Arg(kFromMemory);
BENCHMARK(Memcpy)->Arg(kPage)->Arg(kCached)->Arg(kFromMemory);
