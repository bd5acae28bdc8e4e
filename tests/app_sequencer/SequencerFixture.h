#pragma once

// A sequencer of slot 0 with the host playing its window, on a test clock, against a built-in target.

#include "FakeLink.h"
#include "SequencerHost.h"
#include "TestSupport.h"

#include "app_target/source/TargetConfig.h"
#include "platform/clock/Clock.h"
#include "platform/tracefile/TraceFile.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace seqtest {

inline constexpr uint32_t kStartTick = 100000;

class SequencerFixture : public testing::Test {
protected:
    // Target `id` (built-in values), the LOADER resources (the simulated phones' unless a test gives
    // others), the slot bound to the host; the worker is not started yet.
    void UseTarget(int id) {
        target = std::make_unique<CTargetConfig>();
        target->SetDefault(id);
        seq->SetLoaderResources(loaderResources);
        seq->Reporter().SetStartTick(kStartTick);
        ASSERT_TRUE(seq->SetTarget(target.get(), dir.path().string(), log));
    }
    // The fake link functions in place of a library, on the link of that kind.
    void UseFakeLink(bool usb) {
        fakelink::Reset();
        seq->Link().UseFunctions(fakelink::Functions());
        seq->SetUsbSelected(usb ? 1 : 0);
        seq->SetUartSelected(usb ? 0 : 1);
    }
    void Start() { seq->CreateThread(); }
    // A new sequencer on slot 0 in place of the one there (the old one's worker stops first), the
    // slot's reports cleared: the next case of a table starts afresh.
    void FreshSequencer() {
        seq.reset();
        seq = std::make_unique<CTestSequencer>();
        host.Attach(*seq, 0);
        host.ClearReports(0);
    }
    // The window goes first: a worker still inside a report is released, then it stops.
    void TearDown() override {
        host.Channel().Close();
        if (seq) {
            seq->Shutdown(); // the worker stops while the hooks can still reach the sequencer
        }
        seq.reset();
    }
    // The main log as written so far.
    std::string Log() const {
        return std::filesystem::exists(log) ? testsupport::ReadFile(log) : std::string();
    }
    // The time field of a log line at `ms` after the start tick.
    static std::string At(uint32_t ms) { return platform::tracefile::FormatElapsed(ms); }

    LoaderResourceTable loaderResources = SimLoaderResources();
    platform::ScopedTestClock clock{kStartTick};
    testsupport::TempDir dir;
    std::string log = (dir / "main.csv").string();
    std::unique_ptr<CTargetConfig> target;
    SequencerHost host{&*clock};
    // Declared after the host: its worker stops before the host's channel goes.
    std::unique_ptr<CTestSequencer> seq = [this] {
        auto s = std::make_unique<CTestSequencer>();
        host.Attach(*s, 0);
        return s;
    }();
};

} // namespace seqtest
