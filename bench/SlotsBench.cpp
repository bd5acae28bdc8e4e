// The run engine of the main window headless, on simulated USB phones with the timing of a real phone on
// USB 2.0 (Timing=usb2) through libkvrusb.so: eight phones plugged into a run against one, from plug-in
// to every slot waiting for its board reset. The ratio stays near 1 when no slot waits on the GUI thread
// or on the main log; the GUI thread's time per job (worker reports and device events) is its cost.
#include "LoaderRoad.h"
#include "RunFakes.h"
#include "SequencerHost.h"
#include "WindowDevices.h"

#include "run/SlotWorkersOf.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A window's run on `slots` phones.
class SlotsRun {
public:
    explicit SlotsRun(int slots) : slots_(slots) {
        rig_.panel.target = std::make_unique<CTargetConfig>();
        rig_.panel.target->SetDefault(1);
        rig_.panel.target->GetScenario()->SetCmdType(CMD_TYPE_WRITE);
        rig_.panel.haveTables = false;
        rig_.view.SetChecked(mainctl::Erase, false);
        for (int slot = 0; slot < 8; ++slot) {
            runfakes::ScriptLoaderRoad(sequencers_.Port(slot).Sequencer(),
                                       [this] { return rig_.panel.target.get(); });
        }
        devices_ = std::make_unique<runfakes::WindowDevices>(*rig_.engine, rig_.log, rig_.view, rig_.dialogs,
                                                             [this] { return rig_.panel.target.get(); });
        rig_.Press(std::to_string(slots));
        if (!rig_.engine->IsRunning()) {
            failed_ = "START refused";
        }
    }
    ~SlotsRun() {
        devices_.reset();
        rig_.engine->Close();
        sequencers_.Shutdown();
    }

    const std::string& Failed() const { return failed_; }

    // Plugs the phones, runs until every slot finished, then unplugs them and waits until every slot is
    // free again. The wall time of the first part in seconds, or negative on a failure.
    double Road() {
        std::vector<seqtest::UsbPhone> phones(static_cast<std::size_t>(slots_));
        const auto start = Clock::now();
        for (auto& phone : phones) {
            if (!seqtest::PlugUsbPhone(*bus_, "Target=1\nTiming=usb2\nReenumerateDelay=0\n", phone).empty()) {
                return -1;
            }
        }
        if (!Pump([&] { return All(FINISH); })) {
            return -1;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        for (auto& phone : phones) {
            bus_->Unplug(phone.name);
        }
        if (!Pump([&] { return All(FREE) && Idle(); })) {
            return -1;
        }
        return seconds;
    }

    double GuiSeconds() const { return guiSeconds_; }
    std::size_t Jobs() const { return jobs_; }

private:
    bool All(MmiState state) const {
        for (int slot = 0; slot < slots_; ++slot) {
            if (rig_.engine->GetMmiState(slot) != state) {
                return false;
            }
        }
        return true;
    }
    bool Idle() {
        for (int slot = 0; slot < slots_; ++slot) {
            if (!sequencers_.Slot(slot).State().idle) {
                return false;
            }
        }
        return true;
    }
    // The GUI loop: jobs are timed as they run.
    bool Pump(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (Clock::now() >= deadline) {
                return false;
            }
            const auto t = Clock::now();
            const std::size_t ran = rig_.gui.ProcessPending();
            if (ran > 0) {
                guiSeconds_ += std::chrono::duration<double>(Clock::now() - t).count();
                jobs_ += ran;
            }
            rig_.engine->Tick();
            bus_->RunDue(); // phones come back when due, not at the bus thread's next look
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return true;
    }

    int slots_;
    std::shared_ptr<phonesim::SimBus> bus_ = std::make_shared<phonesim::SimBus>();
    platform::usb::ScopedProcessBus scope_{bus_};
    CSlotWorkersOf<seqtest::CTestSequencer> sequencers_{seqtest::SimLoaderResources()};
    runfakes::RunRig rig_{&sequencers_};
    std::unique_ptr<runfakes::WindowDevices> devices_;
    std::string failed_;
    double guiSeconds_ = 0;
    std::size_t jobs_ = 0;
};

void EightPhonesAgainstOne(benchmark::State& state) {
    double alone = 0;
    double together = 0;
    double gui = 0;
    std::size_t jobs = 0;
    {
        // The first road of the process loads the link library and the simulated phones' code.
        SlotsRun warmUp(1);
        if (!warmUp.Failed().empty() || warmUp.Road() < 0) {
            state.SkipWithError("the warm-up road failed");
            return;
        }
    }
    for (auto _ : state) {
        // One run at a time: each holds the process bus.
        {
            SlotsRun one(1);
            const double a = one.Failed().empty() ? one.Road() : -1;
            if (a < 0) {
                state.SkipWithError(("one phone: " + one.Failed()).c_str());
                return;
            }
            alone += a;
        }
        SlotsRun eight(8);
        const double b = eight.Failed().empty() ? eight.Road() : -1;
        if (b < 0) {
            state.SkipWithError(("eight phones: " + eight.Failed()).c_str());
            return;
        }
        together += b;
        gui += eight.GuiSeconds();
        jobs += eight.Jobs();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["one_ms"] = alone * 1000 / n;
    state.counters["eight_ms"] = together * 1000 / n;
    state.counters["eight_over_one"] = alone > 0 ? together / alone : 0;
    state.counters["gui_us_per_job"] = jobs > 0 ? gui * 1e6 / static_cast<double>(jobs) : 0;
    state.counters["jobs_of_eight"] = static_cast<double>(jobs) / n;
}
BENCHMARK(EightPhonesAgainstOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
