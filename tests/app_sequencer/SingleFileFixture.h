#pragma once

// The single-binary sequencer of slot 0 for tests: its steps public, the host playing its window on a
// test clock, the flash database bound from libkvrdb.so, and an application image in a folder of its
// own. Steps run on the test thread against fake link functions (the error manager's throw caught),
// or whole runs go through the dispatch on simulated phones through the loaded link libraries.

#include "FakeLink.h"
#include "FlashDb.h"
#include "SequencerHost.h"
#include "TestSupport.h"

#include "app_sequencer/source/SingleFileSequencer.h"
#include "app_target/source/TargetConfig.h"
#include "phonesim/core/LoaderImage.h"
#include "phonesim/usb/SimBus.h"
#include "platform/clock/Clock.h"
#include "platform/usb/UsbBus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace seqtest {

class CSingleTestSequencer : public CSingleFileSequencer {
public:
    ~CSingleTestSequencer() override { Shutdown(); }

    using CSequencer::UseLinkFunctions;
    using CSingleFileSequencer::EraseRange;
    using CSingleFileSequencer::LD_Init;
    using CSingleFileSequencer::LocationMemoryType;
    using CSingleFileSequencer::ProcessEraseCmd;
    using CSingleFileSequencer::ProcessUploadCmd;
    using CSingleFileSequencer::ProcessWriteCmd;
    using CSingleFileSequencer::SetReservoirControlBlock;
    using CSingleFileSequencer::WriteSignatureBlocks;

    void UseWindow(platform::WindowChannel* window) { m_Report.UseWindow(window); }
    void OpenFakeLink() { m_Link.Open(0, 0, 0, ""); }
    void SetMemoryType(int type) { m_nMemoryType.store(type); }
    void SetAppAddress(uint32_t address) { m_nAppAddress = address; }
    FlashCommonParams& Common() { return m_FlashCommon; }
    NorFlashParams& Nor() { return m_NorParams; }
    LoaderParams& Params() { return m_LoaderParams; }
    void SetPage(int page, int spare) {
        m_nDetectedPageSize = page;
        m_nDetectedSpareSize = spare;
    }
    int& SignatureRequested() { return m_bSignatureRequested; }
    int& SignatureLength() { return m_nSignatureLength; }
    uint32_t& SignatureOffset() { return m_nSignatureOffset; }
    std::array<uint8_t, 32>& Signature() { return m_Signature; }
    std::vector<uint8_t>& App() { return m_AppFile; }
    int RcbSize() const { return m_nRcbSize; }
    int BbmKind() const { return m_nBbmKind; }
    void SetProductId(std::vector<uint8_t> id) {
        std::copy(id.begin(), id.end(), m_ProductId.begin());
        m_nProductIdLength = static_cast<int>(id.size());
    }
};

// An application stand-in the phones recognise, of `bodySize` bytes after its header; its signature
// area (offset 0: none) of `length` bytes may lie inside or beyond it.
std::vector<uint8_t> AppImage(std::size_t bodySize, uint32_t signatureOffset = 0, uint32_t length = 0);

class SingleFileFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Target `id` with its location `location` current, the command mask and the application image.
    void UseTarget(int id, int location, int cmd, const std::vector<uint8_t>& app);
    // Hands the target, files and database to the sequencer as the window does before a run.
    void SetUpRun();
    // Steps on the test thread against fake link functions of that link.
    void UseFakeLink(bool usb);
    // Runs `body`; true when the error manager ended it.
    bool Fatal(const std::function<void()>& body);
    // The geometry the steps on the test thread work on.
    void UseGeometry(int memoryType, uint32_t block, uint32_t blocks, int page = 0, int spare = 0);

    std::vector<std::string> Texts(uint32_t message) const { return host.Texts(0, message); }
    std::vector<std::string> Errors() const { return Texts(KORVANEAPP_THREADTOMMI_ERROR); }
    std::vector<std::string> Infos() const { return Texts(KORVANEAPP_THREADTOMMI_INFO); }
    std::vector<std::string> Warnings() const { return Texts(KORVANEAPP_THREADTOMMI_WARNING); }
    std::filesystem::path AppFolder() const { return dir / "app"; }
    std::string AppFile() const { return (AppFolder() / "app.bin").string(); }

    platform::ScopedTestClock clock{100000};
    testsupport::TempDir dir;
    std::string log = (dir / "main.csv").string();
    std::unique_ptr<CTargetConfig> target;
    FlashDb database;
    SequencerHost host{&*clock};
    std::unique_ptr<CSingleTestSequencer> seq;
};

// The same with a simulated USB bus as the process bus and serial phones on pseudo-terminals.
class SingleFileRoads : public SingleFileFixture {
protected:
    void SetUp() override;
    // Plugs a phone (recording) and serves it as the window serves a phone that arrived for slot 0,
    // until the run ended and the worker is idle.
    void ServeUsb(const std::string& keys);
    // Starts a serial phone on COM7 and runs the slot until it ended.
    void ServeSerial(const std::string& keys);
    // The phone of the run, between two requests.
    template <class F>
    auto WithPhone(F&& f) {
        if (serialPhone) {
            return serialPhone->Inspect(f);
        }
        return f(usbPhone.Core());
    }
    // Bytes of the phone's flash, or of the RAM at a bus address.
    std::vector<uint8_t> FlashOf(uint64_t offset, uint64_t n);
    std::vector<uint8_t> RamAt(uint32_t address, uint64_t n);
    // The chip's signature, from its identity.
    std::vector<uint8_t> ChipSignature();

    std::shared_ptr<phonesim::SimBus> sim = std::make_shared<phonesim::SimBus>();
    platform::usb::ScopedProcessBus scope{sim};
    UsbPhone usbPhone;
    std::unique_ptr<phonesim::SerialPhone> serialPhone;
};

} // namespace seqtest
