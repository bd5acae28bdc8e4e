#pragma once

// What the partition and the single-binary fixtures share: a sequencer of slot 0 with its steps public
// and the host playing its window on a test clock, the flash database bound from libkvrdb.so, a scratch
// folder and its main log. Steps run on the test thread against fake link functions (the error
// manager's throw caught), or whole runs go through the dispatch on simulated phones.

#include "FakeLinkSteps.h"
#include "FlashDb.h"
#include "SequencerHost.h"
#include "TestSupport.h"

#include "app_sequencer/source/Sequencer.h"
#include "app_target/source/TargetConfig.h"
#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace seqtest {

// A sequencer of kind `Base` whose run state the steps' tests set and read.
template <class Base>
class CStepsTestSequencer : public Base {
public:
    ~CStepsTestSequencer() override { this->Shutdown(); }

    // The window of the steps run on the test thread.
    void UseWindow(platform::WindowChannel* window) { this->m_Report.UseWindow(window); }
    void OpenFakeLink() { this->m_Link.Open(0, 0, 0, ""); }
    void SetMemoryType(int type) { this->m_nMemoryType.store(type); }
    FlashCommonParams& Common() { return this->m_FlashCommon; }
    LoaderParams& Params() { return this->m_LoaderParams; }
    void SetPage(int page, int spare) {
        this->m_nDetectedPageSize = page;
        this->m_nDetectedSpareSize = spare;
    }
    int& SignatureRequested() { return this->m_bSignatureRequested; }
    int& SignatureLength() { return this->m_nSignatureLength; }
    std::array<uint8_t, 32>& Signature() { return this->m_Signature; }
    void SetProductId(std::vector<uint8_t> id) {
        std::copy(id.begin(), id.end(), this->m_ProductId.begin());
        this->m_nProductIdLength = static_cast<int>(id.size());
    }
};

template <class Sequencer>
class StepsFixture : public testing::Test {
protected:
    void SetUp() override {
        seq = std::make_unique<Sequencer>();
        host.Attach(*seq, 0);
        ASSERT_TRUE(database.Default());
    }
    // The window goes first: a worker still inside a report is released, then it stops.
    void TearDown() override {
        host.Channel().Close();
        if (seq) {
            seq->Shutdown();
        }
        seq.reset();
    }

    // Steps on the test thread against fake link functions of that link.
    void UseFakeLink(bool usb) { UseFakeLinkSteps(*seq, host, usb); }
    // Runs `body`; true when the error manager ended it.
    bool Fatal(const std::function<void()>& body) { return EndedByErrorManager(*seq, body); }

    std::vector<std::string> Texts(uint32_t message) const { return host.Texts(0, message); }
    std::vector<std::string> Errors() const { return Texts(KORVANEAPP_THREADTOMMI_ERROR); }
    std::vector<std::string> Infos() const { return Texts(KORVANEAPP_THREADTOMMI_INFO); }
    std::vector<std::string> Warnings() const { return Texts(KORVANEAPP_THREADTOMMI_WARNING); }

    static constexpr uint32_t kStartTick = 100000;
    platform::ScopedTestClock clock{kStartTick};
    testsupport::TempDir dir;
    std::string log = (dir / "main.csv").string();
    std::unique_ptr<CTargetConfig> target;
    FlashDb database;
    SequencerHost host{&*clock};
    std::unique_ptr<Sequencer> seq;
};

} // namespace seqtest
