// What a start-up costs: the settings of sixteen targets are read key by key, each read parsing the
// file afresh (there is no cache, so a write is always seen by the next read).
#include "platform/profile/Profile.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr int kTargets = 16;
constexpr int kKeysPerTarget = 100;

std::filesystem::path MakeFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-bench-XXXXXX").string();
    ::mkdtemp(pattern.data());
    std::filesystem::path file = std::filesystem::path(pattern) / "korvane.ini";
    std::ofstream out(file, std::ios::binary);
    for (int t = 0; t < kTargets; ++t) {
        out << "[target#" << (t < 10 ? "0" : "") << t << "]\r\n";
        for (int k = 0; k < kKeysPerTarget; ++k) {
            out << "key" << k << "=0x" << std::hex << (t * 1000 + k) << std::dec << "\r\n";
        }
    }
    return file;
}

void ReadEveryKey(benchmark::State& state) {
    const auto file = MakeFile();
    for (auto _ : state) {
        for (int t = 0; t < kTargets; ++t) {
            const std::string section = "target#" + std::string(t < 10 ? "0" : "") + std::to_string(t);
            for (int k = 0; k < kKeysPerTarget; ++k) {
                benchmark::DoNotOptimize(
                    platform::profile::GetString(file, section, "key" + std::to_string(k)));
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kTargets * kKeysPerTarget);
    std::filesystem::remove_all(file.parent_path());
}
BENCHMARK(ReadEveryKey)->Unit(benchmark::kMillisecond);

void RewriteOneKey(benchmark::State& state) {
    const auto file = MakeFile();
    int i = 0;
    for (auto _ : state) {
        platform::profile::WriteString(file, "target#15", "key99", std::to_string(i++));
    }
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove_all(file.parent_path());
}
BENCHMARK(RewriteOneKey)->Unit(benchmark::kMicrosecond);

} // namespace
