// What start-up and exit cost: the settings of sixteen targets read key by key (answered from the
// parsed file while it does not change), one key rewritten, and the sixteen built-in targets saved.
#include "app_target/source/SettingsSave.h"
#include "app_target/source/TargetConfig.h"
#include "platform/profile/Profile.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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

namespace {

std::vector<std::unique_ptr<CTargetConfig>> BuiltinTargets() {
    std::vector<std::unique_ptr<CTargetConfig>> targets;
    for (int id = 1; id <= kTargets; ++id) {
        targets.push_back(std::make_unique<CTargetConfig>());
        targets.back()->SetDefault(id);
    }
    return targets;
}

// The window's exit on a fresh installation: the sixteen built-in targets written into an empty
// korvane.ini as one save (one rewrite of the file).
void SaveBuiltinTargets(benchmark::State& state) {
    const auto targets = BuiltinTargets();
    const auto file = MakeFile();
    for (auto _ : state) {
        std::ofstream(file, std::ios::binary | std::ios::trunc).close();
        CSettingsSave save(file.string());
        for (std::size_t t = 0; t < targets.size(); ++t) {
            save.WriteTarget(static_cast<int>(t), *targets[t]);
        }
        if (!save.Commit()) {
            state.SkipWithError(save.Error().c_str());
        }
    }
    std::filesystem::remove_all(file.parent_path());
}
BENCHMARK(SaveBuiltinTargets)->Unit(benchmark::kMillisecond);

// The same key by key, each changed key a rewrite of the file (what a save did before it was one).
void WriteBuiltinTargetsKeyByKey(benchmark::State& state) {
    const auto targets = BuiltinTargets();
    const auto file = MakeFile();
    for (auto _ : state) {
        std::ofstream(file, std::ios::binary | std::ios::trunc).close();
        const CIniFile ini(file.string());
        for (std::size_t t = 0; t < targets.size(); ++t) {
            targets[t]->WriteConfig(CSettingsSave::TargetSection(static_cast<int>(t)), ini);
        }
    }
    std::filesystem::remove_all(file.parent_path());
}
BENCHMARK(WriteBuiltinTargetsKeyByKey)->Unit(benchmark::kMillisecond);

} // namespace
