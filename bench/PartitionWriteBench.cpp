// The programming step of the partition sequencer: a 32 MiB partition written to a zero-timing NAND
// phone in bulk mode through libkvrusb.so, block by block as the sequencer writes it (image read from
// its file, write status decoded, progress reported through the window channel), against the link and
// phone path alone (the same blocks sent from memory by the worker, nothing else) and memcpy of the same
// bytes (into a buffer as large as the partition, on one thread and on eight), all in one run; then eight
// phones at once against one. The sequencer waits on the test clock. Figures are printed side by side,
// each the best of five runs; only ratios of one run are compared.
#include "FlashDb.h"
#include "HoldAlone.h"
#include "SequencerHost.h"

#include "app_sequencer/source/MultipleFileSequencer.h"
#include "app_target/source/HeldRelease.h"
#include "link/LinkCommands.h"
#include "phonesim/usb/SimBus.h"
#include "platform/clock/Clock.h"
#include "platform/usb/UsbBus.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using seqtest::SequencerHost;
using seqtest::UsbPhone;

constexpr uint32_t kBlock = 128u << 10;
constexpr uint32_t kPartitionBlocks = 256; // 32 MiB
constexpr uint64_t kBytes = uint64_t{kBlock} * kPartitionBlocks;
constexpr const char* kPhone =
    "Target=14\nMemory=nand\nMode=bulk\nTransferSize=16384\nLoaderTransferSize=16384\n"
    "Timing=zero\nReenumerateDelay=0\n";

// The partition sequencer; in the link-only form its loader phase sends the partition's blocks from
// memory after the loader dialogue, and nothing else.
class BenchSequencer : public CMultipleFileSequencer {
public:
    BenchSequencer(bool linkOnly, const std::vector<uint8_t>& image) : linkOnly_(linkOnly), image_(image) {}
    ~BenchSequencer() override { Shutdown(); }

    int ProcessLoaderCmd() override {
        if (!linkOnly_) {
            return CMultipleFileSequencer::ProcessLoaderCmd();
        }
        LD_Init();
        m_Link.Record().transfer_size = m_LoaderParams.TransferSize;
        m_Link.Record().packet_size = m_LoaderParams.TransferSize;
        start = Clock::now();
        LD_SetPartitionMode(0, 0x10u);
        LD_SetAddress(kBlock);
        int result = 1;
        for (uint64_t at = 0; at < image_.size() && result == 1; at += kBlock) {
            result = m_Link.Send(CMD_LD_LOAD_DATA, std::span(image_).subspan(at, kBlock), {}, 1000);
        }
        end = Clock::now();
        m_nStep = LDSTEP_FINISHED;
        SetFsmState(SEQ_FINISH);
        SendToMmi(KORVANEAPP_THREADTOMMI_FINISH, "", m_nSequencerId);
        return result == 1 ? ProcessCloseDialog() : result;
    }

    Clock::time_point start; // link-only: the blocks' time
    Clock::time_point end;

private:
    bool linkOnly_;
    const std::vector<uint8_t>& image_;
};

struct Result {
    double seconds = -1; // the programming of all slots, first start to last end
    std::string error;
};

// One run of `slots` phones at once; the programming step's wall time.
Result Program(int slots, bool linkOnly, const std::filesystem::path& folder,
               const std::vector<uint8_t>& image) {
    auto sim = std::make_shared<phonesim::SimBus>();
    platform::usb::ScopedProcessBus scope(sim);
    platform::ScopedTestClock clock(1000);
    SequencerHost host(&*clock);
    seqtest::FlashDb db;
    Result r;
    if (!db.Default()) {
        r.error = "no flash database";
        return r;
    }
    CTargetConfig target;
    target.SetDefault(14);
    target.SetCurMemory(MEMORY_DEVICE_NAND);
    target.GetScenario()->SetCmdType(CMD_TYPE_WRITE);
    target.GetCurrentMemoryDevice()->SetAppFile((folder / "table.ptt").string());
    std::mutex mutex;
    Clock::time_point first = Clock::time_point::max();
    Clock::time_point last = Clock::time_point::min();
    host.onReport = [&](const seqtest::Report& report) {
        if (report.message != KORVANEAPP_THREADTOMMI_INFO) {
            return;
        }
        std::lock_guard lock(mutex);
        if (report.text == " => Programming Partition_1 ") {
            first = std::min(first, Clock::now());
        } else if (report.text == "Partition download done") {
            last = std::max(last, Clock::now());
        }
    };
    // The one partition, and the release START holds of the table for every slot.
    std::array<CPartition, kPartitionSlots> entries{};
    entries[0].index = 0;
    CPartition& p = entries[1];
    p.index = 1;
    p.id = 0x10;
    p.offset = static_cast<int>(kBlock);
    p.size = static_cast<int>(kBytes);
    p.path = "image.bin";
    p.name = "big";
    p.image_size = static_cast<int>(kBytes);
    const std::string bootFile = "swboot.bin";
    auto release = std::make_shared<HeldTable>();
    HoldAsk ask;
    ask.places = {folder};
    if (const std::string refusal = HoldTable(folder.string(), entries, &bootFile, ask, *release);
        !refusal.empty()) {
        r.error = refusal;
        return r;
    }
    std::vector<std::unique_ptr<BenchSequencer>> sequencers;
    std::vector<UsbPhone> phones;
    for (int slot = 0; slot < slots; ++slot) {
        auto seq = std::make_unique<BenchSequencer>(linkOnly, image);
        host.Attach(*seq, slot);
        seq->CreateThread();
        seq->SetTarget(&target, folder.string(), "");
        seq->SetLoaderResources(seqtest::SimLoaderResources());
        SlotJob job = host.Job(*seq);
        SlotJobMainTable& main = job.main.emplace();
        main.partitions = entries;
        main.release = release;
        job.selection = TABLES_MAIN_ONLY;
        main.file = (folder / "table.ptt").string();
        main.folder = folder.string();
        main.bootFileName = bootFile;
        main.bootMajorVersion = 1;
        main.bootMinorVersion = 1;
        job.flashDb = db.HandOver();
        seq->TakeJob(job);
        seq->InitInstance();
        seq->InitSeq();
        UsbPhone phone;
        r.error =
            seqtest::PlugUsbPhone(*sim, std::string(kPhone) + "Serial=" + std::to_string(slot) + "\n", phone);
        if (!r.error.empty()) {
            return r;
        }
        phones.push_back(phone);
        sequencers.push_back(std::move(seq));
    }
    for (int slot = 0; slot < slots; ++slot) {
        host.StartUsb(slot, phones[static_cast<std::size_t>(slot)].name, std::to_string(slot + 1));
    }
    const bool ended = host.RunUntil(
        [&] {
            for (int slot = 0; slot < slots; ++slot) {
                if (!host.Ended(slot)) {
                    return false;
                }
            }
            return true;
        },
        600000);
    for (int slot = 0; slot < slots; ++slot) {
        const std::vector<std::string> errors = host.Texts(slot, KORVANEAPP_THREADTOMMI_ERROR);
        if (!errors.empty() || !ended) {
            r.error = errors.empty() ? "did not end" : errors.front();
            return r;
        }
    }
    if (linkOnly) {
        for (const auto& s : sequencers) {
            first = std::min(first, s->start);
            last = std::max(last, s->end);
        }
    }
    r.seconds = std::chrono::duration<double>(last - first).count();
    for (auto& s : sequencers) {
        s->Shutdown();
    }
    return r;
}

// memcpy of the partition in its blocks on `threads` threads at once, each into a buffer of its own as
// large as the partition (touched before, as a phone's store is once written): the time of the slowest.
double MemcpySeconds(const std::vector<uint8_t>& image, std::vector<std::vector<uint8_t>>& targets,
                     int threads) {
    std::vector<double> seconds(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            std::vector<uint8_t>& to = targets[static_cast<std::size_t>(i)];
            const Clock::time_point start = Clock::now();
            for (uint64_t at = 0; at < image.size(); at += kBlock) {
                std::memcpy(to.data() + at, image.data() + at, kBlock);
            }
            asm volatile("" : : "r"(to.data()) : "memory");
            seconds[static_cast<std::size_t>(i)] =
                std::chrono::duration<double>(Clock::now() - start).count();
        });
    }
    for (auto& t : pool) {
        t.join();
    }
    return *std::max_element(seconds.begin(), seconds.end());
}

double MBps(double seconds, int slots) {
    return seconds > 0 ? static_cast<double>(kBytes) * slots / seconds / 1e6 : 0;
}

} // namespace

int main() {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "korvane-bench-partition";
    std::filesystem::create_directories(folder);
    std::vector<uint8_t> image(kBytes);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    }
    std::ofstream(folder / "image.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    std::vector<uint8_t> boot(0x3000, 0x5A);
    boot[0xFE] = 1;
    std::fill(boot.begin() + 0x400, boot.begin() + 0x800, 0xFF);
    std::ofstream(folder / "swboot.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(boot.data()), static_cast<std::streamsize>(boot.size()));
    std::ofstream(folder / "table.ptt") << "[partition_table_config_start]\r\n";

    // The machine is shared: the best of a few runs of each.
    constexpr int kRuns = 5;
    auto best = [&](int slots, bool linkOnly) {
        Result r = Program(slots, linkOnly, folder, image);
        for (int i = 1; i < kRuns && r.error.empty(); ++i) {
            const Result next = Program(slots, linkOnly, folder, image);
            r = !next.error.empty() || next.seconds < r.seconds ? next : r;
        }
        return r;
    };
    std::vector<std::vector<uint8_t>> targets(8, std::vector<uint8_t>(image.size(), 0));
    double copy = MemcpySeconds(image, targets, 1);
    double copy8 = MemcpySeconds(image, targets, 8);
    for (int i = 1; i < kRuns; ++i) {
        copy = std::min(copy, MemcpySeconds(image, targets, 1));
        copy8 = std::min(copy8, MemcpySeconds(image, targets, 8));
    }
    const Result link1 = best(1, true);
    const Result seq1 = best(1, false);
    const Result link8 = best(8, true);
    const Result seq8 = best(8, false);
    std::filesystem::remove_all(folder);
    for (const Result* r : {&link1, &seq1, &link8, &seq8}) {
        if (!r->error.empty()) {
            std::printf("failed: %s\n", r->error.c_str());
            return 1;
        }
    }
    std::printf("32 MiB partition, NAND phone in bulk mode, zero timing, blocks of 128 KiB\n");
    std::printf("%-38s %10s %10s\n", "", "s", "MB/s");
    std::printf("%-38s %10.3f %10.1f\n", "memcpy, 1 thread", copy, MBps(copy, 1));
    std::printf("%-38s %10.3f %10.1f\n", "memcpy, 8 threads", copy8, MBps(copy8, 8));
    std::printf("%-38s %10.3f %10.1f\n", "link + phone alone, 1 phone", link1.seconds,
                MBps(link1.seconds, 1));
    std::printf("%-38s %10.3f %10.1f\n", "sequencer programming, 1 phone", seq1.seconds,
                MBps(seq1.seconds, 1));
    std::printf("%-38s %10.3f %10.1f\n", "link + phone alone, 8 phones", link8.seconds,
                MBps(link8.seconds, 8));
    std::printf("%-38s %10.3f %10.1f\n", "sequencer programming, 8 phones", seq8.seconds,
                MBps(seq8.seconds, 8));
    std::printf("sequencer / link rate, 1 phone: %.2f (target at least 0.8)\n", link1.seconds / seq1.seconds);
    std::printf("link + phone / memcpy time: 1 phone %.1f, 8 phones %.1f (8 threads)\n", link1.seconds / copy,
                link8.seconds / copy8);
    std::printf("sequencer programming rate / memcpy's: 1 phone %.3f, 8 phones %.3f\n", copy / seq1.seconds,
                copy8 / seq8.seconds);
    std::printf("8 phones / 1 phone time: link %.2f, sequencer %.2f\n", link8.seconds / link1.seconds,
                seq8.seconds / seq1.seconds);
    return 0;
}
