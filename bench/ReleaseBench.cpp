// What START's hold of the release costs and takes, for a 1 GiB release (eight 128 MiB images and the SW
// boot file) in a folder of the disk:
// - START's time: the hold with its MD5 check (and with the CRCs too, as "Check CRC on Partitions" has
//   it) against the MD5 check alone, each file read and summed as a check without a hold reads it, in
//   the same run (the files in the page cache, as a release START checked again is);
// - a run's memory and room by its slot count: START on 1 slot and on 8 through the run engine and the
//   partition sequencer's workers, each slot waiting for its phone; the copies the run holds (by inode),
//   the room they take, the process's resident memory, and the copies left after STOP.
//
//   bench_release [--repeat N] [--folder DIR] [--strict]
//     DIR: where the release lies (the temp folder by default); --strict: exit 1 when a target is missed
#include "BenchTimes.h"
#include "HoldTableModel.h"
#include "RunFakes.h"
#include "SequencerHost.h"

#include "app_sequencer/source/MultipleFileSequencer.h"
#include "panel/PartitionTableModel.h"
#include "platform/ui/ScriptedDialogs.h"
#include "run/SlotWorkersOf.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Seconds;
using bench::SpreadOf;

constexpr int kImages = 8;
constexpr std::size_t kImageSize = std::size_t{128} << 20;
constexpr double kReleaseMiB = static_cast<double>(kImages) * static_cast<double>(kImageSize >> 20);

// A table folder as an operator has it: the table, the SW boot file, the images, the MD5 list.
class Release {
public:
    explicit Release(const fs::path& under) {
        std::string pattern = (under / "korvane-bench-release-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("bench_release: mkdtemp");
            std::exit(2);
        }
        folder_ = pattern;
        std::string ptt = "[partition_table_config_start]\r\nnumber_of_partition=" + std::to_string(kImages) +
                          "\r\nSWboot_layout_major_version=0x3\r\nSWboot_layout_minor_version=2\r\n"
                          "SWboot=boot.bin\r\n";
        std::string list;
        std::vector<char> bytes(kImageSize);
        for (int i = 0; i < kImages; ++i) {
            uint32_t x = 0x9E3779B9u + static_cast<uint32_t>(i);
            for (char& b : bytes) {
                x = x * 1664525u + 1013904223u;
                b = static_cast<char>(x >> 24);
            }
            const std::string name = "image" + std::to_string(i) + ".bin";
            std::ofstream(folder_ / name, std::ios::binary)
                .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            char section[256];
            std::snprintf(
                section, sizeof section,
                "[partition#%02d]\r\npartition_name=P%d\r\npartition_path=%s\r\npartition_id=0x10\r\n"
                "partition_offset=0x%X\r\npartition_size=0x%X\r\n",
                i + 1, i, name.c_str(), 0x20000u + static_cast<unsigned>(i) * 0x8000000u, 0x8000000u);
            ptt += section;
            list +=
                "P" + std::to_string(i) + " " + std::to_string(i + 1) + " " + Digest(folder_ / name) + "\n";
        }
        std::vector<char> boot(2048, static_cast<char>(0xFF));
        std::fill(boot.begin(), boot.begin() + 240, 0x5A);
        boot[0xFE] = 3;
        std::ofstream(folder_ / "boot.bin", std::ios::binary)
            .write(boot.data(), static_cast<std::streamsize>(boot.size()));
        std::ofstream(folder_ / "main.ptt", std::ios::binary) << ptt;
        std::ofstream(folder_ / "main.md5", std::ios::binary)
            << "BOOTLOADER 0 " << Digest(folder_ / "boot.bin") << "\n"
            << list;
    }
    ~Release() {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;

    const fs::path& Folder() const { return folder_; }
    std::vector<fs::path> Files() const {
        std::vector<fs::path> files{folder_ / "boot.bin"};
        for (int i = 0; i < kImages; ++i) {
            files.push_back(folder_ / ("image" + std::to_string(i) + ".bin"));
        }
        return files;
    }

    static std::string Digest(const fs::path& file) {
        return CPartitionTableModel::ComputeFileMd5(file).value_or("");
    }

private:
    fs::path folder_;
};

// The main table read as START finds it.
struct Loaded {
    platform::ui::CScriptedDialogs dialogs;
    CPartitionTableModel table{dialogs};
    explicit Loaded(const Release& release) {
        table.SetTablePath((release.Folder() / "main.ptt").string());
        table.SetTableFolder(release.Folder().string());
        if (table.LoadPartitionTable() != 1) {
            std::fprintf(stderr, "bench_release: the table did not load\n");
            std::exit(2);
        }
    }
};

double SecondsOf(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return Seconds(Clock::now() - start);
}

// The copies this process holds of the release in `folder`: unlinked regular files of that folder open
// in it, by inode; their bytes and room.
struct Copies {
    int count = 0;
    uint64_t bytes = 0;
    uint64_t room = 0;
};
Copies HeldCopies(const fs::path& folder) {
    Copies c;
    std::set<std::pair<dev_t, ino_t>> seen;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) {
        return c;
    }
    while (const dirent* e = ::readdir(fds)) {
        struct stat st {};
        const int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 0) {
            continue;
        }
        // Of the release's folder: the trace files' cache may keep a removed log open.
        char name[4096] = {};
        if (::readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), name, sizeof name - 1) < 0 ||
            !std::string(name).starts_with(folder.string() + "/")) {
            continue;
        }
        if (seen.insert({st.st_dev, st.st_ino}).second) {
            ++c.count;
            c.bytes += static_cast<uint64_t>(st.st_size);
            c.room += static_cast<uint64_t>(st.st_blocks) * 512;
        }
    }
    ::closedir(fds);
    return c;
}

// The process's resident memory in MiB.
double ResidentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::atof(line.c_str() + 6) / 1024;
        }
    }
    return 0;
}

double MiB(uint64_t bytes) {
    return static_cast<double>(bytes) / (1 << 20);
}

// START's time, held or checked alone, median of `repeat` rounds taken in turn.
bool MeasureStart(const Release& release, int repeat) {
    Loaded loaded(release);
    const auto hold = [&](bool crc) {
        return [&, crc] {
            HoldAsk ask;
            ask.places = {release.Folder()};
            ask.md5 = true;
            if (crc) {
                ask.crcPageSize = 0;
            }
            if (!HoldTableAlone(loaded.table, ask, true).empty() || loaded.table.CheckMd5List(0) != 0) {
                std::fprintf(stderr, "bench_release: START refused the release\n");
                std::exit(2);
            }
        };
    };
    const auto md5Alone = [&] {
        for (const fs::path& file : release.Files()) {
            if (Release::Digest(file).empty()) {
                std::exit(2);
            }
        }
    };
    // The files in the page cache first, as for the checks of every START but the first.
    md5Alone();
    std::vector<double> alone, held, heldWithCrc;
    for (int r = 0; r < repeat; ++r) {
        alone.push_back(SecondsOf(md5Alone));
        held.push_back(SecondsOf(hold(false)));
        // The copies go at the run's end, not in START's time.
        loaded.table.DropRelease();
        heldWithCrc.push_back(SecondsOf(hold(true)));
        loaded.table.DropRelease();
    }
    const double a = SpreadOf(alone).median;
    const double h = SpreadOf(held).median;
    const double c = SpreadOf(heldWithCrc).median;
    std::printf("START on a %.0f MiB release, median of %d:\n", kReleaseMiB, repeat);
    std::printf("  the MD5 check alone              %7.0f ms (%.0f MB/s)\n", a * 1000,
                kReleaseMiB * 1.048576 / a);
    std::printf("  the hold with its MD5 check      %7.0f ms: %.2f x the MD5 check alone\n", h * 1000, h / a);
    std::printf("  the hold with MD5 check and CRCs %7.0f ms: %.2f x the MD5 check alone\n", c * 1000, c / a);
    const bool met = h / a < 1.5;
    std::printf("  target the hold < 1.5 x the MD5 check alone                 %s\n", met ? "met" : "MISSED");
    return met;
}

// START on `slots` slots through the run engine and the sequencer's workers, no phone plugged; the copies
// and memory while the run waits, and the copies left after STOP.
bool MeasureSlots(const Release& release, int slots) {
    Loaded loaded(release);
    CSlotWorkersOf<CMultipleFileSequencer> workers(seqtest::SimLoaderResources());
    runfakes::RunRig rig(&workers);
    rig.panel.target->SetCurMemory(MEMORY_DEVICE_NAND);
    rig.panel.target->GetScenario()->SetCmdType(CMD_TYPE_ERASE | CMD_TYPE_WRITE | CMD_TYPE_CRC);
    rig.panel.haveTables = false;
    rig.panel.mainSource = &loaded.table;
    rig.panel.appFile = (release.Folder() / "main.ptt").string();
    rig.panel.appFolder = release.Folder().string();
    rig.view.SetChecked(mainctl::TolvoSelected, false);
    rig.engine->OnTableBoxClicked();
    rig.view.AddEntry(mainctl::Location, "NAND Interface", MEMORY_DEVICE_NAND);
    rig.view.SetCurSel(mainctl::Location, 0);
    const double before = ResidentMiB();
    const double start = SecondsOf([&] { rig.Press(std::to_string(slots)); });
    if (!rig.engine->IsRunning()) {
        std::fprintf(stderr, "bench_release: START on %d slots refused\n", slots);
        return false;
    }
    // Each slot's worker took its job.
    rig.gui.RunUntil([] { return false; }, 200);
    const Copies during = HeldCopies(release.Folder());
    const double resident = ResidentMiB() - before;
    rig.engine->OnButtonStart(); // STOP
    rig.gui.RunUntil([&] { return !rig.engine->IsRunning() && HeldCopies(release.Folder()).count == 0; },
                     20000);
    const Copies after = HeldCopies(release.Folder());
    workers.Shutdown();
    std::printf("  %d slot%s: START %5.0f ms; the run holds %d copies of %.0f MiB taking %.0f MiB of room; "
                "resident memory +%.1f MiB; after STOP %d copies\n",
                slots, slots == 1 ? " " : "s", start * 1000, during.count, MiB(during.bytes),
                MiB(during.room), resident, after.count);
    return during.count == kImages + 1 && after.count == 0;
}

} // namespace

int main(int argc, char** argv) {
    int repeat = 5;
    bool strict = false;
    fs::path under = fs::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--folder") == 0 && i + 1 < argc) {
            under = argv[++i];
        } else if (std::strcmp(argv[i], "--strict") == 0) {
            strict = true;
        }
    }
    const Release release(under);
    std::printf("release in %s\n", release.Folder().c_str());
    const bool met = MeasureStart(release, repeat);
    std::printf("A run's copies and memory by its slot count (each slot waiting for its phone):\n");
    bool held = true;
    for (const int slots : {1, 8}) {
        held = MeasureSlots(release, slots) && held;
    }
    if (!held) {
        std::fprintf(stderr,
                     "bench_release: a run did not hold one copy of each file, or left one after STOP\n");
        return 2;
    }
    return strict && !met ? 1 : 0;
}
