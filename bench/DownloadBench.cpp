// The whole download as an operator runs it: a partition table with one image (32 or 128 MiB), START
// (the table read, the images' CRCs and MD5 list checked), then fresh simulated NAND phones plugged at
// once and each taken by the run engine's partition sequencer through libkvrusb.so from the boot ROM to
// FINISH: boot-ROM dialogue, loader, parameters, first block, bad-block management, erase, programming
// framed by the loader's CRC check, reservoir control block. The platform clock is a test clock, so the
// fixed waits of the dialogues take no real time. Beside it, in the same run, memcpy of the same bytes on
// as many threads, each into a buffer as large as the image.
//
// Prints per phone and in total: MB/s (min / median / max of the repetitions), the ratios to memcpy and
// to 42 MB/s (what a USB 2.0 high-speed phone moves in practice), CPU time per MB, and the memory of
// each phone's flash store against the bytes it holds.
//
//   bench_download [--repeat N] [--size MiB] [--phones N] [--strict]
//     --size (any MiB) and --phones: that case only (for a profiler); --strict: exit 1 when a target is
//     missed
#include "BenchTimes.h"
#include "RunFakes.h"
#include "SequencerHost.h"
#include "WindowDevices.h"

#include "app_sequencer/source/MultipleFileSequencer.h"
#include "app_target/source/MemoryDevice.h"
#include "core/FlashDbBinding.h"
#include "panel/PartitionTableModel.h"
#include "platform/clock/Clock.h"
#include "run/SlotWorkersOf.h"

#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::CpuSeconds;
using bench::Seconds;
using bench::Spread;
using bench::SpreadOf;

constexpr uint32_t kBlock = 128u << 10;
constexpr uint32_t kPartitionOffset = kBlock; // block 0 holds the SW boot
constexpr double kUsb2MBps = 42;
// A NAND part large enough for the 128 MiB image after block 0, with its reservoir. Without the
// record of requests the tests read, as the simulator file's phones of `make run` are.
constexpr const char* kPhoneKeys = "Target=14\nMemory=nand\nFlash=ORV_N08C\nMode=bulk\nTransferSize=16384\n"
                                   "LoaderTransferSize=16384\nTiming=zero\nReenumerateDelay=0\nRecord=0\n";

double MB(uint64_t bytes) {
    return static_cast<double>(bytes) / 1e6;
}

std::string Md5Hex(const std::vector<uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A table folder as an operator has it: the table, its SW boot file, the image, the MD5 list.
class Tables {
public:
    explicit Tables(uint64_t imageBytes) : image_(imageBytes) {
        std::string pattern = (fs::temp_directory_path() / "korvane-bench-download-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("bench_download: mkdtemp");
            std::exit(2);
        }
        folder_ = pattern;
        fs::create_directories(folder_ / "images");
        uint32_t x = 0x9E3779B9u;
        for (uint8_t& b : image_) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(x >> 24);
        }
        // A SW boot of layout 3: code, an empty partition table of its own, the layout byte.
        std::vector<uint8_t> boot(2048, 0xFF);
        std::fill(boot.begin(), boot.begin() + 240, 0x5A);
        boot[0xFE] = 3;
        WriteFile(folder_ / "boot.bin", boot);
        WriteFile(folder_ / "images" / "image.bin", image_);
        char size[32];
        std::snprintf(size, sizeof size, "0x%llX",
                      static_cast<unsigned long long>((imageBytes + kBlock - 1) / kBlock * kBlock));
        std::ofstream(folder_ / "main.ptt", std::ios::binary)
            << "[partition_table_config_start]\r\nnumber_of_partition=1\r\nSWboot_layout_major_version="
               "0x3\r\n"
               "SWboot_layout_minor_version=2\r\nSWboot=boot.bin\r\n\r\n[partition#01]\r\npartition_name="
               "IMAGE\r\n"
               "partition_path=images\\image.bin\r\npartition_id=0x10\r\npartition_offset=0x20000\r\n"
               "partition_size="
            << size << "\r\n";
        std::ofstream(folder_ / "main.md5", std::ios::binary)
            << "BOOTLOADER 0 " << Md5Hex(boot) << "\nIMAGE 1 " << Md5Hex(image_) << "\n";
    }
    ~Tables() {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    Tables(const Tables&) = delete;
    Tables& operator=(const Tables&) = delete;

    const fs::path& Folder() const { return folder_; }
    const std::vector<uint8_t>& Image() const { return image_; }

private:
    fs::path folder_;
    std::vector<uint8_t> image_;
};

// One download on `phones` fresh phones.
struct Run {
    double startSeconds = 0;          // START: the table, its CRCs and MD5 list
    std::vector<double> phoneSeconds; // plug-in to FINISH, per phone
    double seconds = 0;               // plug-in to the last FINISH
    double cpuSeconds = 0;            // of the process over the download
    uint64_t storeBytes = 0;          // the largest flash store of a phone
    uint64_t heldBytes = 0;           // the data it holds: block 0 and the image
    std::string error;
};

bool SameOnFlash(const phonesim::Memory& flash, uint64_t offset, const std::vector<uint8_t>& image) {
    bool same = true;
    std::size_t at = 0;
    const bool ok = flash
                        .Scan(offset, image.size(), false,
                              [&](phonesim::ByteView piece) {
                                  same =
                                      same && std::memcmp(piece.data(), image.data() + at, piece.size()) == 0;
                                  at += piece.size();
                              })
                        .ok();
    return ok && same;
}

Run Download(int phones, const Tables& tables) {
    Run run;
    platform::ScopedTestClock clock{100000};
    auto bus = std::make_shared<phonesim::SimBus>();
    platform::usb::ScopedProcessBus scope{bus};

    platform::ui::CScriptedDialogs tableDialogs;
    CPartitionTableModel main(tableDialogs);
    main.SetTablePath((tables.Folder() / "main.ptt").string());
    main.SetTableFolder(tables.Folder().string());
    CFlashDbBinding db;
    if (main.LoadPartitionTable() != 1 || db.Load() != CFlashDbBinding::LoadResult::Bound) {
        run.error = "the table or the flash database did not load";
        return run;
    }
    db.AllocateCell();
    db.Functions().CreateDatabase(db.Cell());
    db.Functions().InitDefaultDatabase(db.Cell());

    CSlotWorkersOf<CMultipleFileSequencer> slots(seqtest::SimLoaderResources());
    runfakes::RunRig rig(&slots);
    rig.panel.target->SetCurMemory(MEMORY_DEVICE_NAND);
    rig.panel.target->GetScenario()->SetCmdType(CMD_TYPE_ERASE | CMD_TYPE_WRITE | CMD_TYPE_CRC);
    rig.panel.haveTables = false;
    rig.panel.mainSource = &main;
    rig.panel.appFile = (tables.Folder() / "main.ptt").string();
    rig.panel.appFolder = tables.Folder().string();
    rig.view.SetChecked(mainctl::TolvoSelected, false);
    rig.engine->OnTableBoxClicked();
    rig.view.AddEntry(mainctl::Location, "NAND Interface", MEMORY_DEVICE_NAND);
    rig.view.SetCurSel(mainctl::Location, 0);
    rig.database = {db.Functions().GetFlashType, db.Functions().GetFlashName,
                    db.Functions().SetEmbeddedFlashParameter, reinterpret_cast<void**>(db.Cell())};
    runfakes::WindowDevices devices(*rig.engine, rig.log, rig.view, rig.dialogs,
                                    [&] { return rig.panel.target.get(); });

    auto t = Clock::now();
    rig.Press(std::to_string(phones));
    run.startSeconds = Seconds(Clock::now() - t);
    if (!rig.engine->IsRunning()) {
        run.error = "START refused";
        return run;
    }

    std::vector<seqtest::UsbPhone> plugged(static_cast<std::size_t>(phones));
    std::vector<bool> active(plugged.size(), false);
    std::vector<double> done(plugged.size(), -1);
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    for (auto& phone : plugged) {
        run.error = seqtest::PlugUsbPhone(*bus, kPhoneKeys, phone);
        if (!run.error.empty()) {
            return run;
        }
    }
    // The GUI loop as the window runs it: it wakes for each job the workers and the bus post (a loop
    // that polled would spend the CPU time the download is measured by), and looks at the slots' ticks
    // and the phones due back on the bus on each pass.
    std::size_t left = plugged.size();
    rig.gui.RunUntil(
        [&] {
            rig.engine->Tick();
            bus->RunDue();
            for (int slot = 0; slot < phones; ++slot) {
                const auto i = static_cast<std::size_t>(slot);
                const MmiState state = rig.engine->GetMmiState(slot);
                active[i] = active[i] || state != FREE;
                if (done[i] < 0 && active[i] &&
                    (state == FINISH || state == FREE || state == SEQ_ERROR || state == SEQ_ABORT)) {
                    done[i] = Seconds(Clock::now() - t0);
                    --left;
                }
            }
            return left == 0;
        },
        300000);
    run.cpuSeconds = CpuSeconds() - cpu0;
    run.seconds = Seconds(Clock::now() - t0);
    // Every slot must have ended its run well, and every phone hold the image.
    rig.gui.ProcessPending();
    for (int slot = 0; slot < phones && run.error.empty(); ++slot) {
        const auto lines = rig.view.PageLines(slot);
        const bool finished = std::any_of(lines.begin(), lines.end(),
                                          [](const auto& line) { return line.text == "Process done"; });
        if (done[static_cast<std::size_t>(slot)] < 0 || !finished) {
            run.error = "slot " + std::to_string(slot) + " did not finish:";
            for (const auto& line : lines) {
                run.error += "\n  " + line.text;
            }
        }
    }
    for (auto& phone : plugged) {
        const phonesim::Memory& flash = *phone.Core().GetChip().Flash();
        if (run.error.empty() && !SameOnFlash(flash, kPartitionOffset, tables.Image())) {
            run.error = "phone " + phone.name + " does not hold the image";
        }
        run.storeBytes = std::max(run.storeBytes, flash.Footprint());
    }
    run.heldBytes = kPartitionOffset + tables.Image().size();
    run.phoneSeconds = done;
    slots.Shutdown();
    return run;
}

// memcpy of the image on `threads` threads at once, each into a buffer of its own as large as the image
// (with its memory, as a phone's store has it after its first download); seconds of the slowest thread.
double MemcpySeconds(int threads, const std::vector<uint8_t>& image,
                     std::vector<std::vector<uint8_t>>& targets) {
    std::vector<double> seconds(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            std::vector<uint8_t>& to = targets[static_cast<std::size_t>(i)];
            // A first copy gives the buffer its memory (a zeroed vector may have none yet).
            std::memcpy(to.data(), image.data(), image.size());
            asm volatile("" : : "r"(to.data()) : "memory");
            const auto t = Clock::now();
            std::memcpy(to.data(), image.data(), image.size());
            asm volatile("" : : "r"(to.data()) : "memory");
            seconds[static_cast<std::size_t>(i)] = Seconds(Clock::now() - t);
        });
    }
    for (auto& t : pool) {
        t.join();
    }
    return *std::max_element(seconds.begin(), seconds.end());
}

std::string Text(const Spread& s, const char* format = "%.0f") {
    char a[32], b[32], c[32], all[112];
    std::snprintf(a, sizeof a, format, s.min);
    std::snprintf(b, sizeof b, format, s.median);
    std::snprintf(c, sizeof c, format, s.max);
    std::snprintf(all, sizeof all, "%s / %s / %s", a, b, c);
    return all;
}

// The figures of one case over its repetitions.
struct Case {
    int phones = 0;
    Spread perPhone;   // MB/s of each phone (over all phones of all repetitions)
    Spread slowest;    // MB/s of the slowest phone of a repetition
    Spread total;      // MB/s of all phones together
    Spread memcpyRate; // MB/s of memcpy on as many threads, all together
    Spread perPhoneX;  // a phone's MB/s / memcpy's per thread
    Spread cpuMsPerMb;
    Spread startMs;
    uint64_t storeBytes = 0;
    uint64_t heldBytes = 0;
};

// False on a failure.
bool Measure(int phones, int repeat, const Tables& tables, Case& c) {
    const std::vector<uint8_t>& image = tables.Image();
    const double mb = MB(image.size());
    std::vector<std::vector<uint8_t>> targets(static_cast<std::size_t>(phones),
                                              std::vector<uint8_t>(image.size(), 0));
    std::vector<double> perPhone, slowest, total, memcpyRate, perPhoneX, cpu, start;
    c.phones = phones;
    // An unmeasured download first: the first download of the process loads the libraries and the
    // simulated phones' code, and the first on as many phones makes the memory the phones of the next
    // ones take again, as an allocator keeps freed memory.
    if (const Run warmUp = Download(phones, tables); !warmUp.error.empty()) {
        std::fprintf(stderr, "bench_download: %d phones: the warm-up download failed: %s\n", phones,
                     warmUp.error.c_str());
        return false;
    }
    for (int r = 0; r < repeat; ++r) {
        const Run run = Download(phones, tables);
        if (!run.error.empty()) {
            std::fprintf(stderr, "bench_download: %d phones: %s\n", phones, run.error.c_str());
            return false;
        }
        // The machine is shared: memcpy's best of three, so that a pass slowed by others does not lower
        // the bar.
        double copy = MemcpySeconds(phones, image, targets);
        for (int pass = 1; pass < 3; ++pass) {
            copy = std::min(copy, MemcpySeconds(phones, image, targets));
        }
        const double copyPerThread = mb / copy;
        memcpyRate.push_back(copyPerThread * phones);
        double slow = 1e300;
        for (double s : run.phoneSeconds) {
            perPhone.push_back(mb / s);
            perPhoneX.push_back(mb / s / copyPerThread);
            slow = std::min(slow, mb / s);
        }
        slowest.push_back(slow);
        total.push_back(mb * phones / run.seconds);
        cpu.push_back(run.cpuSeconds * 1000 / (mb * phones));
        start.push_back(run.startSeconds * 1000);
        c.storeBytes = std::max(c.storeBytes, run.storeBytes);
        c.heldBytes = run.heldBytes;
    }
    c.perPhone = SpreadOf(perPhone);
    c.slowest = SpreadOf(slowest);
    c.total = SpreadOf(total);
    c.memcpyRate = SpreadOf(memcpyRate);
    c.perPhoneX = SpreadOf(perPhoneX);
    c.cpuMsPerMb = SpreadOf(cpu);
    c.startMs = SpreadOf(start);
    return true;
}

void Print(const Case& c) {
    const double usb = kUsb2MBps;
    std::printf("  %d phone%s (min / median / max):\n", c.phones, c.phones == 1 ? "" : "s");
    std::printf("    per phone            %s MB/s, %s x memcpy, %s x 42 MB/s\n", Text(c.perPhone).c_str(),
                Text(c.perPhoneX, "%.3f").c_str(),
                Text({c.perPhone.min / usb, c.perPhone.median / usb, c.perPhone.max / usb}, "%.1f").c_str());
    std::printf("    slowest phone        %s MB/s\n", Text(c.slowest).c_str());
    std::printf("    total                %s MB/s\n", Text(c.total).c_str());
    std::printf("    memcpy, %d thread%s    %s MB/s\n", c.phones, c.phones == 1 ? " " : "s",
                Text(c.memcpyRate).c_str());
    std::printf("    CPU per MB           %s ms\n", Text(c.cpuMsPerMb, "%.2f").c_str());
    std::printf("    START (once a run)   %s ms\n", Text(c.startMs).c_str());
    std::printf("    flash store          %.1f MiB per phone for %.1f MiB held: %.3f x\n",
                static_cast<double>(c.storeBytes) / (1 << 20), static_cast<double>(c.heldBytes) / (1 << 20),
                static_cast<double>(c.storeBytes) / static_cast<double>(c.heldBytes));
}

} // namespace

int main(int argc, char** argv) {
    int repeat = 3;
    int onlySize = 0;
    int onlyPhones = 0;
    bool strict = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
            onlySize = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--phones") == 0 && i + 1 < argc) {
            onlyPhones = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--strict") == 0) {
            strict = true;
        }
    }
    double load[3] = {};
    if (::getloadavg(load, 3) == 3) {
        std::printf("machine: %u cores, load average %.1f %.1f %.1f\n", std::thread::hardware_concurrency(),
                    load[0], load[1], load[2]);
    }
    bool missed = false;
    const auto target = [&](const char* what, bool met) {
        std::printf("  target %-66s %s\n", what, met ? "met" : "MISSED");
        missed = missed || !met;
    };
    // Any --size for a profiler: a small image shows the fixed part of a download.
    const std::vector<int> sizes = onlySize > 0 ? std::vector<int>{onlySize} : std::vector<int>{32, 128};
    for (int mib : sizes) {
        const Tables tables(uint64_t{static_cast<unsigned>(mib)} << 20);
        std::printf("%d MiB image per phone, fresh NAND phones in bulk mode, %d repetitions:\n", mib, repeat);
        Case one;
        Case eight;
        const bool wantOne = onlyPhones == 0 || onlyPhones == 1;
        const bool wantEight = onlyPhones == 0 || onlyPhones == 8;
        if ((wantOne && !Measure(1, repeat, tables, one)) ||
            (wantEight && !Measure(8, repeat, tables, eight))) {
            return 2;
        }
        if (wantOne) {
            Print(one);
        }
        if (wantEight) {
            Print(eight);
        }
        if (wantOne) {
            // A download passes over its bytes three times (the image read, the phone's store, the
            // loader's CRC), so about a third of memcpy is this road's limit. The reports and trace
            // lines of a download, each waited for, cost a few ms: at 32 MiB they hold one phone well
            // under that, so the ratio is judged at 128 MiB and only shown below it.
            if (mib >= 128) {
                target("one phone >= 0.25 x memcpy", one.perPhoneX.median >= 0.25);
            } else {
                std::printf("  one phone %.2f x memcpy (judged at 128 MiB)\n", one.perPhoneX.median);
            }
            target("one phone: CPU per MB <= 2 ms", one.cpuMsPerMb.median <= 2);
        }
        if (wantOne && wantEight) {
            // memcpy's own scaling on this machine in this run: eight threads against eight times one.
            // It swings with the machine's memory traffic, so the figure is shown, not judged.
            const double scaling = eight.memcpyRate.median / (8 * one.memcpyRate.median);
            const double wanted = 0.9 * 8 * one.perPhone.median * scaling;
            std::printf("  memcpy scaling 8 / (8 x 1): %.2f; eight phones' total %.0f MB/s against %.0f "
                        "(0.9 x 8 x one phone x that scaling; not judged)\n",
                        scaling, eight.total.median, wanted);
        }
        if (wantEight) {
            target("eight phones: CPU per MB <= 2 ms", eight.cpuMsPerMb.median <= 2);
            target("eight phones: every phone >= 10 x 42 MB/s", eight.slowest.median >= 10 * kUsb2MBps);
        }
        const Case& any = wantOne ? one : eight;
        // The fixed part: the chunk table and the two huge pages the data begins and ends in part-way.
        target("a phone's store <= 1.1 x what it holds + 4 MiB",
               static_cast<double>(any.storeBytes) <= 1.1 * static_cast<double>(any.heldBytes) + (4 << 20));
        std::printf("\n");
    }
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    std::printf("peak memory of the process: %.0f MiB\n", static_cast<double>(u.ru_maxrss) / 1024);
    return strict && missed ? 1 : 0;
}
