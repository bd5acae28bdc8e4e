// The bring-up of a phone on the real clock: boot-ROM dialogue, loader download and loader dialogue to
// the parameter frame, through libkvrusb.so on zero-timing simulated USB phones. Eight slots at once
// against one, as a wall-time ratio of the same run: the waits the dialogues make (one second before
// the boot ROM, one before the loader) overlap, so eight phones take about as long as one.
#include "FlashDb.h"
#include "SequencerHost.h"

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

constexpr int kTarget = 1;

// Every slot brings its phone up to the parameter frame; the wall time in seconds, negative on failure.
double BringUp(int slots) {
    auto sim = std::make_shared<phonesim::SimBus>();
    platform::usb::ScopedProcessBus scope(sim);
    SequencerHost host;
    seqtest::FlashDb db;
    if (!db.Default()) {
        return -1;
    }
    std::vector<std::unique_ptr<CTargetConfig>> targets;
    std::vector<std::unique_ptr<CTestSequencer>> sequencers;
    std::vector<UsbPhone> phones;
    for (int slot = 0; slot < slots; ++slot) {
        auto target = std::make_unique<CTargetConfig>();
        target->SetDefault(kTarget);
        auto seq = std::make_unique<CTestSequencer>();
        host.Attach(*seq, slot);
        seq->SetLoaderResources(seqtest::SimLoaderResources());
        seq->SetTarget(target.get(), ".", "");
        SlotJob job = host.Job(*seq);
        job.usb = true;
        job.appVersion = "7.5.3 Tolvo v0.4 Lite";
        job.flashDb = db.HandOver();
        seq->TakeJob(job);
        seq->detectedMemoryType = MEMORY_TYPE_NAND;
        seq->CreateThread();
        seq->InitSeq();
        CTestSequencer* s = seq.get();
        seq->processLoaderCmd = [s, t = target.get()] {
            s->LD_InitializeDialog();
            s->RegisterProgressCallback();
            const int r =
                s->LD_GetMemoryDevice(t->GetCurrentMemoryDevice()->GetBaseAddress(), MEMORY_QUERY_NAND);
            if (r == 1) {
                s->LD_PrepareLoaderParams(0, 0, 0);
                s->LD_SendParameters();
            }
            s->Step() = kStepDone;
            s->SendFinish();
            s->CloseLinkNow();
            return r;
        };
        UsbPhone phone;
        if (!seqtest::PlugUsbPhone(*sim, "Target=1\nReenumerateDelay=0\n", phone).empty()) {
            return -1;
        }
        phones.push_back(phone);
        targets.push_back(std::move(target));
        sequencers.push_back(std::move(seq));
    }
    const auto start = std::chrono::steady_clock::now();
    for (int slot = 0; slot < slots; ++slot) {
        host.StartUsb(slot, phones[static_cast<std::size_t>(slot)].name, std::to_string(slot + 1));
    }
    const bool done = host.RunUntil(
        [&] {
            for (int slot = 0; slot < slots; ++slot) {
                if (!host.Ended(slot)) {
                    return false;
                }
            }
            return true;
        },
        120000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bool clean = done;
    for (int slot = 0; slot < slots; ++slot) {
        clean = clean && host.Texts(slot, KORVANEAPP_THREADTOMMI_ERROR).empty();
    }
    host.Channel().Close();
    for (auto& s : sequencers) {
        s->Shutdown();
    }
    return clean ? seconds : -1;
}

void BM_BringUpEightAgainstOne(benchmark::State& state) {
    double one = 0;
    double eight = 0;
    for (auto _ : state) {
        one = BringUp(1);
        eight = BringUp(8);
        if (one < 0 || eight < 0) {
            state.SkipWithError("a bring-up failed");
            return;
        }
    }
    state.counters["one_s"] = one;
    state.counters["eight_s"] = eight;
    state.counters["eight_vs_one"] = eight / one;
}
BENCHMARK(BM_BringUpEightAgainstOne)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
