// What a load costs the sequencer on zero-timing simulated USB phones through libkvrusb.so: a 120 KiB
// image through the boot ROM (512-byte frames, a progress report each through the window channel)
// against the same image through a running loader (one command), and eight slots loading at once
// against one. Both are ratios of times measured in the same run.
#include "SequencerHost.h"

#include "link/LinkCommands.h"
#include "phonesim/usb/SimBus.h"
#include "platform/usb/UsbBus.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using seqtest::CTestSequencer;
using seqtest::SequencerHost;
using seqtest::UsbPhone;

constexpr std::size_t kImageBytes = 120 * 1024;
constexpr int kTarget = 1;

// Slots of one window, each with its phone, opened in the boot ROM (stage 0) or with the loader
// running and its RAM detected (stage 1).
class Bench {
public:
    Bench(int slots, int stage) {
        image_.resize(kImageBytes);
        for (std::size_t i = 0; i < image_.size(); ++i) {
            image_[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
        }
        for (int slot = 0; slot < slots; ++slot) {
            auto target = std::make_unique<CTargetConfig>();
            target->SetDefault(kTarget);
            auto seq = std::make_unique<CTestSequencer>();
            host_.Attach(*seq, slot);
            seq->CreateThread();
            seq->SetLoaderResources(seqtest::SimLoaderResources());
            seq->SetTarget(target.get(), ".", "");
            seq->InitSeq();
            UsbPhone phone;
            const std::string error = seqtest::PlugUsbPhone(*sim_, "Target=1\nReenumerateDelay=0\n", phone);
            if (!error.empty()) {
                failed_ = error;
                return;
            }
            seq->SetUsbSelected(1);
            seq->SetUartSelected(0);
            seq->Link().SetDevicePath(phone.name);
            seq->Link().BindUsb();
            seq->Post(KORVANEAPP_MMITOTHREAD_START, static_cast<uintptr_t>(slot), 0);
            host_.advance = false;
            CTestSequencer* s = seq.get();
            const uint32_t base = target->GetMemoryDevice(MEMORY_DEVICE_SCRAM)->GetBaseAddress();
            // The loader writes into the S/D-DRAM, beside the internal RAM it runs in.
            const uint32_t sdram = target->GetMemoryDevice(MEMORY_DEVICE_SDRAM)->GetBaseAddress();
            bool ok = host_.Run(*s, [s] { s->InitCommunicationWithDevice(); });
            if (ok && stage == 1) {
                ok = host_.Run(*s, [s, base] {
                    uint32_t offset = 0;
                    s->DownloadViaBootRom(base, *s->BootImage(), 0, offset);
                    s->ExecuteViaBootRom(base, 0);
                    s->CloseLinkNow();
                });
                ok = ok && host_.RunUntil(
                               [&] { return platform::usb::ProcessBus()->Find(phone.name).has_value(); });
                ok = ok && host_.Run(*s, [s, sdram] {
                    if (s->OpenLink() != 1) {
                        throw OSTREL_FATAL_ERROR;
                    }
                    uint8_t address[4];
                    CSequencer::WriteU32Le(sdram, address);
                    const uint8_t ram[4] = {3, 0, 0, 0};
                    std::vector<uint8_t> answer(64);
                    if (s->Link().Send(CMD_LD_SET_ADD, address, {}, 1000) != 1 ||
                        s->Link().Send(CMD_LD_GET_MEMORY_DEVICE, ram, answer, 1000) != 1) {
                        throw OSTREL_FATAL_ERROR;
                    }
                });
            }
            if (!ok) {
                failed_ = "slot " + std::to_string(slot) + " could not be prepared";
                return;
            }
            bases_.push_back(stage == 1 ? sdram : base);
            phones_.push_back(phone);
            targets_.push_back(std::move(target));
            sequencers_.push_back(std::move(seq));
        }
        stage_ = stage;
    }

    ~Bench() {
        host_.Channel().Close();
        for (auto& s : sequencers_) {
            s->Shutdown();
        }
    }

    const std::string& Failed() const { return failed_; }

    // Every slot loads the image at once; the wall time in seconds, or a negative value on a failure.
    double LoadAll() {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::shared_ptr<CTestSequencer::Job>> jobs;
        for (std::size_t i = 0; i < sequencers_.size(); ++i) {
            CTestSequencer* s = sequencers_[i].get();
            const uint32_t base = bases_[i];
            jobs.push_back(s->PostJob([this, s, base] { s->LoadData(stage_, base, image_); }));
        }
        const bool done = host_.RunUntil([&] {
            for (const auto& j : jobs) {
                if (!j->done) {
                    return false;
                }
            }
            return true;
        });
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const auto& j : jobs) {
            if (j->fatal) {
                return -1;
            }
        }
        for (std::size_t i = 0; i < sequencers_.size(); ++i) {
            host_.ClearReports(static_cast<int>(i));
        }
        return done ? seconds : -1;
    }

private:
    std::shared_ptr<phonesim::SimBus> sim_ = std::make_shared<phonesim::SimBus>();
    platform::usb::ScopedProcessBus scope_{sim_};
    SequencerHost host_;
    std::vector<std::unique_ptr<CTargetConfig>> targets_;
    std::vector<std::unique_ptr<CTestSequencer>> sequencers_;
    std::vector<UsbPhone> phones_;
    std::vector<uint32_t> bases_;
    std::vector<uint8_t> image_;
    int stage_ = 0;
    std::string failed_;
};

// One slot: the boot ROM's frames against the loader's single command, in one run.
void BootRomFramesAgainstOneLoaderCommand(benchmark::State& state) {
    Bench bootRom(1, 0);
    Bench loader(1, 1);
    if (!bootRom.Failed().empty() || !loader.Failed().empty()) {
        state.SkipWithError((bootRom.Failed() + loader.Failed()).c_str());
        return;
    }
    double frames = 0;
    double single = 0;
    for (auto _ : state) {
        const double a = bootRom.LoadAll();
        const double b = loader.LoadAll();
        if (a < 0 || b < 0) {
            state.SkipWithError("a load failed");
            return;
        }
        frames += a;
        single += b;
    }
    state.counters["stage0_ms"] = frames * 1000 / static_cast<double>(state.iterations());
    state.counters["stage1_ms"] = single * 1000 / static_cast<double>(state.iterations());
    state.counters["stage0_over_stage1"] = single > 0 ? frames / single : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(kImageBytes));
}
BENCHMARK(BootRomFramesAgainstOneLoaderCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// Eight slots loading through the boot ROM at once against one slot alone.
void EightSlotsAgainstOne(benchmark::State& state) {
    Bench one(1, 0);
    Bench eight(8, 0);
    if (!one.Failed().empty() || !eight.Failed().empty()) {
        state.SkipWithError((one.Failed() + eight.Failed()).c_str());
        return;
    }
    double alone = 0;
    double together = 0;
    for (auto _ : state) {
        const double a = one.LoadAll();
        const double b = eight.LoadAll();
        if (a < 0 || b < 0) {
            state.SkipWithError("a load failed");
            return;
        }
        alone += a;
        together += b;
    }
    state.counters["one_ms"] = alone * 1000 / static_cast<double>(state.iterations());
    state.counters["eight_ms"] = together * 1000 / static_cast<double>(state.iterations());
    state.counters["eight_over_one"] = alone > 0 ? together / alone : 0;
}
BENCHMARK(EightSlotsAgainstOne)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
