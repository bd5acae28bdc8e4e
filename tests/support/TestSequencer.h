#pragma once

// A sequencer for tests: the per-kind slots and the dialogue steps are hooks a test sets (without one,
// the sequencer's own version runs), the protected steps are public, and a test can run code on the
// worker as a step of a phase, where the error manager's throw ends it as it ends a phase.

#include "app_sequencer/source/Sequencer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace seqtest {

class CTestSequencer : public CSequencer {
public:
    // A job run on the worker by Post; `done` once it ran, `fatal` when the error manager ended it.
    struct Job {
        std::function<void()> body;
        std::atomic<bool> done{false};
        std::atomic<bool> fatal{false};
    };

    CTestSequencer();
    ~CTestSequencer() override;

    // Queues `body` for the worker, after the messages already posted. The worker thread must run
    // (CreateThread); the caller pumps its GUI loop until the job is done (SequencerHost::Run).
    std::shared_ptr<Job> PostJob(std::function<void()> body);

    // Hooks. Empty: the sequencer's own step (for the dialogue steps), or the defaults below.
    std::function<int()> brInitializeDialog;
    std::function<int()> processBootRomCmd;
    std::function<int()> processDwlMainLoader;
    std::function<int()> processLoaderCmd;
    std::function<int()> processGetSignature;
    std::function<int()> processWriteSignature;
    std::function<int()> processCloseDialog;
    std::function<int()> ldProcessExecCmd;
    std::function<int()> ramProcessBootRomCmd;
    std::function<int()> ramProcessExecCmd;
    std::function<int(uint32_t, std::span<const uint8_t>)> verifiedDownload;
    // What DetectMemoryType sets.
    std::atomic<int> detectedMemoryType{MEMORY_TYPE_NOR};

    void ReleaseMemory() override {}
    int LD_DownloadLastData() override { return 1; }
    int ProcessGetSignature() override { return processGetSignature ? processGetSignature() : 1; }
    void DetectMemoryType() override { m_nMemoryType.store(detectedMemoryType.load()); }
    int ProcessCloseDialog() override {
        return processCloseDialog ? processCloseDialog() : CSequencer::ProcessCloseDialog();
    }
    int RAM_ProcessBootRomCmd() override {
        return ramProcessBootRomCmd ? ramProcessBootRomCmd() : CSequencer::RAM_ProcessBootRomCmd();
    }
    int ProcessLoaderCmd() override {
        return processLoaderCmd ? processLoaderCmd() : CSequencer::ProcessLoaderCmd();
    }
    int ProcessWriteSignature() override {
        return processWriteSignature ? processWriteSignature() : CSequencer::ProcessWriteSignature();
    }
    int LD_ProcessExecCmd() override {
        return ldProcessExecCmd ? ldProcessExecCmd() : CSequencer::LD_ProcessExecCmd();
    }
    int RAM_ProcessExecCmd() override {
        return ramProcessExecCmd ? ramProcessExecCmd() : CSequencer::RAM_ProcessExecCmd();
    }

    // The protected operations, for tests.
    using CSequencer::CloseLinkNow;
    using CSequencer::DelayByte;
    using CSequencer::DownloadApplication;
    using CSequencer::DownloadViaBootRom;
    using CSequencer::ExecuteViaBootRom;
    using CSequencer::Fail;
    using CSequencer::HexStringToBytes;
    using CSequencer::InitCommunicationWithDevice;
    using CSequencer::InitMMICmdFsm;
    using CSequencer::LD_ExecuteAndClose;
    using CSequencer::LD_ExecuteCode;
    using CSequencer::LoadData;
    using CSequencer::MMICmdFsm;
    using CSequencer::NeedsLoaderOfMainLoader;
    using CSequencer::ReadWholeFile;
    using CSequencer::RegisterProgressCallback;
    using CSequencer::SetAddressAndExecute;
    // The dialogues and the loader's operations.
    using CSequencer::BR_ChipSetIsSecure;
    using CSequencer::BR_UploadData;
    using CSequencer::BurnOtpRegisters;
    using CSequencer::ChangeBootRomUartConfig;
    using CSequencer::DetectProtection;
    using CSequencer::LD_BurnOtp;
    using CSequencer::LD_ChipSetIsSecure;
    using CSequencer::LD_EraseFlash;
    using CSequencer::LD_ExecuteBootROM;
    using CSequencer::LD_FormatBbm;
    using CSequencer::LD_GetMemoryDevice;
    using CSequencer::LD_GetRcb;
    using CSequencer::LD_InitBbm;
    using CSequencer::LD_InitFileSystem;
    using CSequencer::LD_InitializeDialog;
    using CSequencer::LD_PrepareLoaderParams;
    using CSequencer::LD_ReadFlashToFile;
    using CSequencer::LD_ReadIds;
    using CSequencer::LD_ReadOtp;
    using CSequencer::LD_SendParameters;
    using CSequencer::LD_SetAddress;
    using CSequencer::LD_SetRamConfig;
    using CSequencer::ProcessBurnOTP;
    using CSequencer::ProcessCalcSignature;
    using CSequencer::ProcessDisplayIdCmd;
    using CSequencer::ProcessReadOtpCmd;
    using CSequencer::ProcessWriteOtpCmd;
    using CSequencer::ReadChipSignature;
    using CSequencer::SaveRcbFile;
    using CSequencer::WaitConnection;
    using CSequencer::WaitSynchro;

    // The sequencer's own boot-ROM dialogue (the hook is the overridden slot).
    int RunBootRomDialogue() { return CSequencer::BR_InitializeDialog(); }

    // Members a test reads or sets.
    void** LinkHandle() { return m_Link.HandleCell(); }
    bool LinkOpen() const { return m_Link.IsOpen(); }
    LinkRecord& Record() { return m_Link.Record(); }
    LinkRecord* CopyRecord(const LinkRecord& source) { return m_Link.CopyRecord(source); }
    // The images as the slot sees them (the tagged one is the slot's own copy).
    const std::span<const uint8_t>* BootImage() const { return m_pBootImage; }
    const std::span<const uint8_t>& MainLoader() const { return m_MainLoader; }
    const std::span<const uint8_t>& LoaderOfMainLoader() const { return m_LoaderOfMainLoader; }
    const std::span<const uint8_t>& FbLoader() const { return m_FbLoader; }
    const std::span<const uint8_t>& UartLoaderOfMainLoader() const { return m_UartLoaderOfMainLoader; }
    const std::span<const uint8_t>& AppFile() const { return m_AppFile; }
    // The run's images the slot holds (shared with the other slots of the run).
    const RunImages* Images() const { return m_pImages.get(); }
    int& Step() { return m_nStep; }
    int& SignatureRequested() { return m_bSignatureRequested; }
    int& SecureChip() { return m_bSecureChip; }
    int& PkiProtected() { return m_bPkiProtected; }
    int& SignatureLength() { return m_nSignatureLength; }
    int& LastErrorId() { return m_Report.LastErrorId(); }
    int JumpDelay() const { return m_nJumpDelay; }
    uint32_t AppAddress() const { return m_nAppAddress; }
    uint32_t LoaderAddress() const { return m_nLoaderAddress; }
    int LoaderFileRead() const { return m_bLoaderFileRead; }
    void SetMemoryType(int type) { m_nMemoryType.store(type); }
    void SetSecurity(std::unique_ptr<CSecurity> security) { m_pSecurity = std::move(security); }
    int& SecureDwlOtpBit() { return m_bSecureDwlOtpBit; }
    int VerifiedDownloadFlag() const { return m_bVerifiedDownload; }
    int ChallengeKind() const { return m_nChallengeKind; }
    int HcmOtpBit() const { return m_bHcmOtpBit; }
    int JtagLocked() const { return m_bJtagLocked; }
    int MagicLength() const { return m_nMagicLength; }
    std::span<const uint8_t> ProductId() const { return std::span(m_ProductId).first(16); }
    int ProductIdLength() const { return m_nProductIdLength; }
    std::array<uint8_t, 32>& Signature() { return m_Signature; }
    const CSecurity* Security() const { return m_pSecurity.get(); }
    LoaderParams& Params() { return m_LoaderParams; }
    FlashDeviceId& DeviceId() { return m_FlashDeviceId; }
    FlashCommonParams& Common() { return m_FlashCommon; }
    int DetectedPageSize() const { return m_nDetectedPageSize; }
    std::array<uint8_t, 20480>& RcbBuffer() { return m_RcbBuffer; }
    int& RcbSize() { return m_nRcbSize; }
    std::array<int, 500>& OtpBuffer() { return m_OtpBuffer; }
    void SetProductId(std::span<const uint8_t> id) {
        m_ProductId.fill(0);
        std::copy(id.begin(), id.end(), m_ProductId.begin());
        m_nProductIdLength = static_cast<int>(id.size());
    }
    const platform::Library* UsbLib() const { return m_Link.UsbLibrary(); }
    const platform::Library* UartLib() const { return m_Link.UartLibrary(); }
    const platform::Library* LinkLib() const { return m_Link.Library(); }
    // Sends the phase result a loader step machine sends itself on USB (FINISH before the close).
    void SendFinish();
    // Opens the link again with the record of the last open (as the loader dialogue does once the
    // phone came back); the link's result.
    int OpenLink();

protected:
    void OnMessage(const platform::ThreadMessage& message) override;
    int BR_InitializeDialog() override {
        return brInitializeDialog ? brInitializeDialog() : CSequencer::BR_InitializeDialog();
    }
    int ProcessBootRomCmd() override {
        return processBootRomCmd ? processBootRomCmd() : CSequencer::ProcessBootRomCmd();
    }
    int ProcessDwlMainLoader() override {
        return processDwlMainLoader ? processDwlMainLoader() : CSequencer::ProcessDwlMainLoader();
    }
    int VerifiedDownload(uint32_t address, std::span<const uint8_t> data) override {
        return verifiedDownload ? verifiedDownload(address, data)
                                : CSequencer::VerifiedDownload(address, data);
    }

private:
    std::mutex jobsMutex_;
    std::vector<std::shared_ptr<Job>> jobs_;
};

// The thread message that runs a test's job (ours, beside the window's).
inline constexpr uint32_t kRunTestJob = WM_APP + 250;

} // namespace seqtest
