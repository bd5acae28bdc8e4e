#pragma once

// The single-binary sequencer of slot 0 for tests: its steps public, the host playing its window on a
// test clock, the flash database bound from libkvrdb.so, and an application image in a folder of its
// own. Steps run on the test thread against fake link functions (the error manager's throw caught),
// or whole runs go through the dispatch on simulated phones through the loaded link libraries.

#include "StepsFixture.h"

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
#include <span>
#include <string>
#include <vector>

namespace seqtest {

class CSingleTestSequencer : public CStepsTestSequencer<CSingleFileSequencer> {
public:
    using CSingleFileSequencer::EraseRange;
    using CSingleFileSequencer::LD_Init;
    using CSingleFileSequencer::LocationMemoryType;
    using CSingleFileSequencer::ProcessEraseCmd;
    using CSingleFileSequencer::ProcessUploadCmd;
    using CSingleFileSequencer::ProcessWriteCmd;
    using CSingleFileSequencer::SetReservoirControlBlock;
    using CSingleFileSequencer::WriteSignatureBlocks;

    void SetAppAddress(uint32_t address) { m_nAppAddress = address; }
    NorFlashParams& Nor() { return m_NorParams; }
    uint32_t& SignatureOffset() { return m_nSignatureOffset; }
    std::span<const uint8_t>& App() { return m_AppFile; }
    int RcbSize() const { return m_nRcbSize; }
    int BbmKind() const { return m_nBbmKind; }
    int Step() const { return m_nStep; }
    int& SecureChip() { return m_bSecureChip; }
    int& PkiProtected() { return m_bPkiProtected; }
    void SetSecurity(std::unique_ptr<CSecurity> security) { m_pSecurity = std::move(security); }

    // In place of the boot ROM's verified download, which needs the key files (unset: the real one).
    std::function<int(uint32_t address, std::span<const uint8_t> data)> verifiedDownload;

protected:
    int VerifiedDownload(uint32_t address, std::span<const uint8_t> data) override {
        return verifiedDownload ? verifiedDownload(address, data)
                                : CSingleFileSequencer::VerifiedDownload(address, data);
    }
};

// An application stand-in the phones recognise, of `bodySize` bytes after its header; its signature
// area (offset 0: none) of `length` bytes may lie inside or beyond it.
std::vector<uint8_t> AppImage(std::size_t bodySize, uint32_t signatureOffset = 0, uint32_t length = 0);

class SingleFileFixture : public StepsFixture<CSingleTestSequencer> {
protected:
    void SetUp() override;

    // Target `id` with its location `location` current, the command mask and the application image.
    void UseTarget(int id, int location, int cmd, const std::vector<uint8_t>& app);
    // Hands the target, files and database to the sequencer as the window does before a run.
    void SetUpRun();
    // The geometry the steps on the test thread work on.
    void UseGeometry(int memoryType, uint32_t block, uint32_t blocks, int page = 0, int spare = 0);

    std::filesystem::path AppFolder() const { return dir / appFolderName; }
    std::string AppFile() const { return (AppFolder() / "app.bin").string(); }

    std::string appFolderName = "app"; // under the scratch folder, as this machine names it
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
