// What START's image checks cost: the CRCs of a table's images (whole, and as pages with spare areas)
// and their MD5 list, over a 256 MiB image set, each as a ratio to a plain read of the same files in the
// same run (the files stay in the page cache, so the ratios show the work, not the disk).
#include "HoldTableModel.h"

#include "panel/PartitionTableModel.h"
#include "platform/ui/ScriptedDialogs.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kImages = 8;
constexpr std::size_t kImageSize = std::size_t{32} << 20;
constexpr int64_t kSetBytes = int64_t{kImages} * static_cast<int64_t>(kImageSize);

// Half of the images are file-system images (their ids take the page-and-spare layout).
struct ImageSet {
    fs::path folder;
    fs::path table;

    ImageSet() {
        std::string pattern = (fs::temp_directory_path() / "korvane-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        folder = pattern;
        table = folder / "set.ptt";
        std::string ptt = "[partition_table_config_start]\r\nnumber_of_partition=" + std::to_string(kImages) +
                          "\r\nbootnand_major_version=3\r\nBootNand=boot.bin\r\n";
        std::string list;
        std::vector<char> bytes(kImageSize);
        for (int i = 0; i < kImages; ++i) {
            for (std::size_t k = 0; k < bytes.size(); ++k) {
                bytes[k] = static_cast<char>((k * 2654435761u + static_cast<std::size_t>(i)) >> 13);
            }
            const std::string name = "image" + std::to_string(i) + ".bin";
            std::ofstream(folder / name, std::ios::binary)
                .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            char section[256];
            std::snprintf(
                section, sizeof section,
                "[partition#%02d]\r\npartition_name=P%d\r\npartition_path=%s\r\npartition_id=0x%X\r\n"
                "partition_offset=0x%X\r\npartition_size=0x%X\r\n",
                i + 1, i, name.c_str(), i % 2 == 0 ? 0x80 : 0x10, static_cast<unsigned>(i) * 0x2000000u,
                0x2000000u);
            ptt += section;
            list +=
                "P" + std::to_string(i) + " " + std::to_string(i + 1) + " " + Digest(folder / name) + "\n";
        }
        std::ofstream(folder / "boot.bin", std::ios::binary) << "boot";
        std::ofstream(table, std::ios::binary) << ptt;
        std::ofstream(folder / "set.md5", std::ios::binary)
            << "BOOTLOADER 0 " << Digest(folder / "boot.bin") << "\n"
            << list;
    }
    ~ImageSet() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    static std::string Digest(const fs::path& file) {
        return CPartitionTableModel::ComputeFileMd5(file).value_or("");
    }
};

ImageSet& Set() {
    static ImageSet set;
    return set;
}

void PlainRead() {
    std::vector<char> buffer(131072);
    for (int i = 0; i < kImages; ++i) {
        std::ifstream in(Set().folder / ("image" + std::to_string(i) + ".bin"), std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
            benchmark::DoNotOptimize(buffer.data());
        }
    }
}

double SecondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The plain read of the whole set, best of three once the files are cached.
double PlainSeconds() {
    static const double seconds = [] {
        PlainRead();
        double best = SecondsOf(PlainRead);
        for (int i = 0; i < 2; ++i) {
            best = std::min(best, SecondsOf(PlainRead));
        }
        return best;
    }();
    return seconds;
}

struct Loaded {
    platform::ui::CScriptedDialogs dialogs;
    CPartitionTableModel table{dialogs};
    Loaded() {
        table.SetTablePath(Set().table.string());
        table.SetTableFolder(Set().folder.string() + "/");
        if (table.LoadPartitionTable() != 1) {
            std::abort();
        }
    }
};

// Runs `work` per iteration and reports its time as a multiple of the plain read's.
void Measure(benchmark::State& state, const std::function<void()>& work) {
    const double plain = PlainSeconds();
    double total = 0;
    for (auto _ : state) {
        total += SecondsOf(work);
    }
    state.SetBytesProcessed(state.iterations() * kSetBytes);
    state.counters["x_plain_read"] = total / static_cast<double>(state.iterations()) / plain;
}

void BM_PlainRead(benchmark::State& state) {
    Measure(state, PlainRead);
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ComputeImageCrcs(benchmark::State& state) {
    Loaded loaded;
    HoldAsk ask;
    ask.crcPageSize = static_cast<int>(state.range(0));
    Measure(state, [&] {
        if (!HoldTableAlone(loaded.table, ask, false).empty()) {
            std::abort();
        }
    });
}
BENCHMARK(BM_ComputeImageCrcs)->Arg(0)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckMd5List(benchmark::State& state) {
    Loaded loaded;
    HoldAsk ask;
    ask.md5 = true;
    Measure(state, [&] {
        if (!HoldTableAlone(loaded.table, ask, true).empty() || loaded.table.CheckMd5List(0) != 0) {
            std::abort();
        }
    });
}
BENCHMARK(BM_CheckMd5List)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
