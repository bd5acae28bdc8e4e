#pragma once

#include "app_sequencer/source/FlashGeometry.h"
#include "app_sequencer/source/LoaderParams.h"
#include "app_sequencer/source/PhaseSteps.h"
#include "app_sequencer/source/PhoneLink.h"
#include "app_sequencer/source/RunImages.h"
#include "app_sequencer/source/RunReporter.h"
#include "app_sequencer/source/SequencerMessages.h"
#include "app_sequencer/source/SequencerTypes.h"
#include "app_sequencer/source/SlotJob.h"
#include "app_target/source/IniFile.h"
#include "app_target/source/Partition.h"
#include "app_target/source/TargetConfig.h"
#include "dll_flashdb/source/KvrDb.h"
#include "platform/thread/WindowChannel.h"
#include "platform/thread/WorkerThread.h"
#include "security/Security.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform::file {
class PendingFile;
}

// One download run on one device slot: a worker thread fed by the window's thread messages, which
// reports back through the window's channel. It holds the phase machine and the run state every step
// shares: the target, the loader images and the application file, the memory type, the chip's security
// state, the phase of the run and the step of the step machines. The link to the phone (CPhoneLink) and
// the reports (CRunReporter) are pieces of their own.
//
// Threads. The window calls the set-up operations on the GUI thread while the worker waits between
// messages, and posts thread messages; everything else runs on the worker. Only the worker closes its
// link: CloseSeq from another thread asks the worker to do it. The phase and the memory type are
// atomic, since the window reads them while a run goes on.
//
// The class is abstract: the partition and single-binary sequencers fill the per-kind slots. A derived
// class with members of its own calls Shutdown() first in its destructor, so that the worker is gone
// before those members are.
class CSequencer : public platform::WorkerThread {
public:
    CSequencer();
    ~CSequencer() override;
    CSequencer(const CSequencer&) = delete;
    CSequencer& operator=(const CSequencer&) = delete;

    // ---- Thread

    // Re-arms the sequencer for a run: clears the per-run flags and which image the boot ROM receives
    // first. Called by CreateThread, and directly by the window for every later run, always before
    // SetTarget and InitSeq.
    virtual bool InitInstance();
    // First START of the slot: InitInstance on the caller's thread, then the message loop. A later call
    // only re-arms.
    bool CreateThread();
    // Ends the sequencer: the link's transfer in hand is aborted (serial), the worker finishes the
    // message in hand and stops, and a link still open is closed. Idempotent.
    void Shutdown();

    // ---- Set-up, GUI thread, while the worker waits

    // The run's job, taken whole: its tables, link, page size, flash database, version text, start tick
    // and report window (the worker takes the window when it handles its first START).
    virtual void TakeJob(const SlotJob& job);
    void SetUsbSelected(int flag) { m_bUsbSelected = flag != 0 ? 1 : 0; }
    void SetUartSelected(int flag) { m_bUartSelected = flag != 0 ? 1 : 0; }
    int IsUsbSelected() const { return m_bUsbSelected; }
    // The one question every step asks of the run's link: USB, else serial.
    bool UsesUsb() const { return m_bUsbSelected == 1; }
    void SetSequencerId(int slot) {
        m_nSequencerId = slot;
        m_Report.SetSlot(slot);
    }
    int GetSequencerId() const { return m_nSequencerId; }
    // Keeps the run's target (not owned), working folder and main log; false and nothing kept without
    // a target.
    bool SetTarget(CTargetConfig* target, const std::string& workFolder, const std::string& logFile);
    // The program's LOADER resources, read by InitSeq.
    void SetLoaderResources(LoaderResourceTable resources) { m_LoaderResources = std::move(resources); }
    // Reads the run's loader images and the application file, which stay until the next InitSeq (every
    // phone of the run gets them). Images that `shared` holds for the same target, folder and link are
    // taken instead of read again, and images read whole are left in `shared`: the slots of a run hold
    // one copy. False on a read error (traced).
    bool InitSeq(SharedRunImages& shared);
    // The same, read for this slot alone.
    bool InitSeq();
    // Lets the last run go: the slot's share of its images and of the release START held for it (the
    // job's held files); only while the worker is idle.
    virtual void DropLastRun() { DropImages(); }

    // The slot's link and its reports, as the window reaches them: the binding, the phone's port and
    // the abort functions; the report window and the start tick.
    CPhoneLink& Link() { return m_Link; }
    CRunReporter& Reporter() { return m_Report; }

    // ---- State

    int GetFsmState() const { return m_nPhase.load(); }
    // Stores the phase and traces its name.
    void SetFsmState(int phase);
    int GetMemoryType() const { return m_nMemoryType.load(); }
    std::span<int> GetOtpBuffer() { return m_OtpBuffer; }
    void ClearOtpBufferFilled() { m_bOtpBufferFilled = 0; }
    // A copy of the detected flash's common record.
    FlashCommonParams GetFlashCommon() const { return m_FlashCommon; }
    int IsProgressForwarded() const { return m_bProgressForwarded.load(); }
    void SetProgressForwarded(int flag) { m_bProgressForwarded.store(flag != 0 ? 1 : 0); }
    // 0 base, 1 single binary, 2 partition.
    uint8_t Kind() const { return SequencerKind; }

    // Closes the link. On the worker at once; from another thread the link's transfer in hand is aborted
    // (serial) and the worker closes the link after the message it is handling.
    void CloseSeq();

    // ---- Reports and trace

    // The steps' names for the reporter (see CRunReporter).
    intptr_t SendToMmi(uint32_t message, const std::string& text, int slot) {
        return m_Report.Send(message, text, slot);
    }
    // One line of the main log: tag "INFO", or the given tag.
    void SeqTraceInfo(const std::string& text) { m_Report.Trace(text, "INFO"); }
    void SeqTraceLevel(const std::string& text, const std::string& tag) { m_Report.Trace(text, tag); }
    // One of the status texts 0..3; others send nothing. Returns 1.
    int ShowStatus(int index) {
        m_Report.ShowStatus(index);
        return 1;
    }
    // The progress callback registered in the USB link library (user data: the sequencer).
    static void OnProgress(void* user, int value);

    // ---- Byte helpers

    static void WriteU32Le(uint32_t value, uint8_t* out);
    static void ReadU32Le(const uint8_t* in, uint32_t& out);
    // Converts `count` hexadecimal digits into count / 2 bytes. Returns "" on success, else the error
    // text, with `out` emptied; it never throws, so the GUI thread can call it.
    static std::string HexStringToBytes(const std::string& text, int count, std::vector<uint8_t>& out);
    static void ByteToHex(uint8_t value, char* out);

    // ---- Per-kind slots, in slot order

    // Frees the buffers of the kind's own steps (never the run's images, which the next phone of the
    // slot gets again).
    virtual void ReleaseMemory() = 0;
    virtual int ProcessCloseDialog() { return 0; }
    virtual int RAM_ProcessBootRomCmd() { return 0; }
    virtual int ProcessLoaderCmd() { return 0; }
    virtual int ProcessWriteSignature() { return 0; }
    virtual int LD_ProcessExecCmd() { return 0; }
    virtual int RAM_ProcessExecCmd() { return 0; }
    virtual int LD_DownloadLastData() = 0;
    virtual int ProcessGetSignature() = 0;
    // Sets m_nMemoryType from the target's current location.
    virtual void DetectMemoryType() = 0;

protected:
    // The messages of the loop, one at a time.
    void OnMessage(const platform::ThreadMessage& message) override;
    // The phase machine: the work of one thread message. Catches the throw of Fail.
    int SequencerFsm(uint32_t message);
    [[noreturn]] void FailPhase(int result) { Fail(result, "Error in SequencerFSM"); }
    // The slot's share of the last run's images (InitSeq reads the next run's after it).
    void DropImages();

    // The one fatal-error path of a run: phase SEQ_FINISH, link closed, a one-second wait, the report,
    // then OSTREL_PROCESS_ERROR thrown. Never returns.
    [[noreturn]] void Fail(int errorId, const std::string& msg);
    // The worker's form: converts or ends the run with the error text.
    void HexStringToBytes(const std::string& text, int count, uint8_t* out);

    // ---- Link

    // Opens the link to the phone of the run and writes the link tag into the loader image the boot ROM
    // (or, on Dunaro over serial, the loader of the main loader) starts. Returns 1; failures are fatal.
    int InitCommunicationWithDevice();
    // Closes the link now (worker only).
    void CloseLinkNow();
    // Registers OnProgress for the open USB link (a serial library has no progress); again after every
    // open.
    void RegisterProgressCallback();
    bool IsDunaroTarget() const;
    // 1 when the boot ROM receives a loader of the main loader first.
    int NeedsLoaderOfMainLoader() const;

    // ---- Images

    // The whole of a regular file, or false and an empty buffer when it cannot be opened (a FIFO or a
    // device is never waited on) or read in full.
    static bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& buffer);
    // A copy of the LOADER resource of that id; false and an empty buffer when there is none.
    bool LoadLoaderResource(int id, std::vector<uint8_t>& image) const;
    // The loader images the target and the link call for; false when one is missing, or too short for
    // what it must hold (traced).
    bool ReadLoaderImages(RunImages& images);
    enum class LoaderImage { Fb, Main, LoaderOfMain, UartLoaderOfMain };
    // Which loader the boot ROM receives first, and which one takes the link tag.
    LoaderImage BootImageKind() const;
    LoaderImage TaggedImageKind() const;
    static std::vector<uint8_t>& ImageIn(RunImages& images, LoaderImage kind);
    // The LOADER resource id an image is read from, and the target's key that names it.
    std::pair<int, const char*> ResourceOf(LoaderImage kind) const;
    std::span<const uint8_t>& ViewOf(LoaderImage kind);
    // The views below over the run's images in m_pImages, the tagged one over the slot's own copy.
    void ViewImages();
    // The slot's copy of the image that receives the link tag (the boot image, or the main loader on
    // Dunaro over serial); none before the images are read.
    std::vector<uint8_t>* TaggedImage();
    // The open link's tag into the image at its place (an image too short for it is left as it is).
    void TagImage(std::vector<uint8_t>& image) const;
    // The tag of the open link: "UART", "USBF" (USB 1.10) or "USBH".
    const char* LinkTag() const { return m_Link.Tag(UsesUsb()); }
    // The file the chosen kind of link library is loaded from.
    std::string LinkLibraryName() const;
    // A copy of the main loader with the link tag, for the boot ROM to start it: on a two-stage target
    // the run's tag went into the loader of the main loader, which tells the main loader its link.
    std::vector<uint8_t> MainLoaderForBootRom() const;

    // ---- Dispatch of a run

    // Start of a run: boot-ROM dialogue, signature decision, addresses, memory type. Returns 1.
    int InitMMICmdFsm();
    // The step machine of the current phase and memory type; 1 when there is none.
    int MMICmdFsm();
    // Starts code through the loader, then closes the link.
    void LD_ExecuteAndClose(uint32_t address);

    // ---- Boot-ROM dialogue (SequencerBootRom.cpp)

    // Waits for the boot ROM and sets it up: serial settings, protection, security object, identity,
    // challenges, unlocks. 1; the wait's failure (300 aborted, or the link's own) is returned.
    virtual int BR_InitializeDialog();
    // The wait for the connection: as long as the phone takes to answer, until the run is stopped. 1, 300
    // aborted, or the link's failure.
    int WaitConnection();
    // Serial synchronisation, tried again and again until the phone answers or the run is stopped. 1 or
    // 300.
    int WaitSynchro();
    // The run is being stopped from outside the link: the worker's end, or a close asked by the window.
    bool WaitBrokenOff() const { return m_bShutDown.load() || m_Link.CloseAsked(); }
    void ChangeBootRomUartConfig();
    // Mode 0: the protection register; mode 1: the protected-chip test at the target's secure address.
    void DetectProtection(int mode);
    // OTP 0x104 (Dunaro) or OTP 31 into m_RxBuffer.
    void ReadProtectionRegister();
    void BR_ChipSetIsSecure(uint32_t address);
    // pki_data.ini of the working folder into the security object.
    void ReadPkiSettings();
    void ReadProductId();
    void ReadScromVersion();
    void GetMagicNumber();
    void GetRandomChallenge();
    void RunUnlockSequence();
    // The signed unlocks the enabled keys and the protection flags call for (SequencerSecureBoot.cpp).
    virtual void RunPkiUnlock();
    // The chip signature through the boot ROM, decrypted on a protected chip: signature_length bytes
    // into `out` (32 bytes of room). 1.
    int ReadChipSignature(std::span<uint8_t, 32> out);
    // The names the single-binary sequencer knows them by.
    int ReadSignature(std::span<uint8_t, 32> out) { return ReadChipSignature(out); }

    // ---- Boot-ROM command sequence and loader phases (SequencerBootRomSteps.cpp)

    // The boot-ROM phase: its steps walked (m_nStep). 1, or the refusal of an OTP burn.
    virtual int ProcessBootRomCmd();
    // The boot-ROM phase as a list of steps (ProcessBootRomCmd walks it).
    static std::span<const PhaseStep<CSequencer>> BootRomSteps();
    // The OTP registers of the scenario through the boot ROM: 1, or the chip's refusal.
    int ProcessBurnOTP();
    int BurnOtpRegisters();
    int BurnOtpRegister(int index, uint32_t value);
    void ProcessCalcSignature();
    // The first stage of a two-stage loader through the boot ROM. 1.
    int ProcessDwlLoaderOfMainLoader();
    // The main loader: through the boot ROM, or through the running loader of the main loader. 1.
    virtual int ProcessDwlMainLoader();
    // The application asked to be started, through the boot ROM. 1; a failed execute ends the run.
    int LaunchApplicationFromBootRom();
    bool CanBurnOtp() const;
    // The target's stop point: the box (the loader text, or `text`) goes to the window, the worker waits
    // until it is closed.
    void ShowStopPoint(const char* text = nullptr);
    // The signed loader download of a PKI chip, which the chip checks and starts itself
    // (SequencerSecureBoot.cpp). 1, or 0 when the chip refused the key or the loader.
    virtual int VerifiedDownload(uint32_t address, std::span<const uint8_t> data);

    // ---- Secure boot of PKI chips (SequencerSecureBoot.cpp): root key, signed unlocks, signed loader.
    // Each step either returns or ends the run through Fail.

    // pki_data.ini read again, then the root key; the chip's refusal is fatal.
    void SendRootKey();
    // First target type: the root key, when the chip does not hold it (NAND location, or 0x107 reads 0).
    void SendRootKeyIfNeeded();
    void UnlockChipset();
    void UnlockHcm();
    void UnlockDebug();
    // The bytes a key of challenge kind `kind` signs; kind 0 asks the boot ROM for a fresh random number.
    std::span<const uint8_t> GetChallenge(int kind);
    // The key's modulus as `length` bytes at `destination`: from pki_data.ini, else from its key file
    // (then kept in secure_data.txt). 1, or 0 with the security object's error text.
    int GetKeyModulusBytes(int keyId, int length, uint8_t* destination);
    // The key's certificate (the root key's signature over the flag and the modulus the payload holds
    // at `keyOffset`) as R bytes at `destinationOffset` of the payload. 1, or 0.
    int GetKeyCertificateBytes(int keyId, std::span<uint8_t> payload, int rootSignAlgorithm,
                               std::size_t keyOffset, std::size_t destinationOffset);
    // A failure of the key machinery as the run's fatal error (317, 318, 319, or 0 with the step's text).
    [[noreturn]] void FailSecurity(const std::string& error, int keyId);
    // What the loader signature covers after the loader (secure download key's challenge kind).
    std::span<const uint8_t> GetMessageAppendix(int kind);
    // The loader signature over `image` and the appendix: precomputed (.hexa) or made now.
    void GetLoaderSignature(int kind, int signAlgorithm, std::span<const uint8_t> image,
                            std::string& signature);
    int SecureLoaderDownload(uint32_t address, std::span<const uint8_t> image);
    // The loader in VERIF_DWL_EXEC blocks; 1 when the chip took it (or, not secure, runs it anyway).
    int SendVerifDwlExec(std::span<const uint8_t> image);

    // ---- Loader dialogue (SequencerLoader.cpp)

    // Binds the link to the running loader, reads its version, and on serial changes its speed. 1.
    int LD_InitializeDialog();
    int LD_ChangeBaudRate(int linkIndex);
    // RamConfig to the main loader; the link result.
    int LD_SetRamConfig();
    // Asks the loader for the memory at `address` (a MemoryQueryCode); looks a flash up in the
    // database. 1, or 700 for a flash the database does not know (reported, not fatal).
    int LD_GetMemoryDevice(uint32_t address, uint32_t code);
    // Completes the parameter block before it is sent: transfer sizes, write test, options. 1.
    int LD_PrepareLoaderParams(uint32_t testAddress, uint32_t testSize, int mainLoaderFlag);
    // The parameter frame; the loader's answer replaces the block. 1.
    int LD_SendParameters();
    // Sends the phone back to its boot ROM. 1.
    int LD_ExecuteBootROM(uint32_t delay);
    // Reads the OTP word at `address` through the loader; `isProtected` 1 for a protected chip. The
    // link result of the read.
    int LD_ChipSetIsSecure(uint32_t address, int& isProtected);
    // A flash range into a file that appears only whole. The result of the last read or of the ECC
    // status request.
    int LD_ReadFlashToFile(uint32_t start, uint32_t length, uint32_t frameSize, const std::string& fileName);
    // Drops the read file (nothing of it is left) and its frame buffer.
    void CloseReadFile();

    // ---- Loader memory operations (SequencerMemory.cpp): 1, failures end the run

    int LD_SetAddress(uint32_t address);
    int LD_EraseFlash(uint32_t address, uint32_t length, int timeoutMs);
    // The reservoir control block of `length` bytes (at most 20480 and the buffer) into `buffer`.
    int LD_InitBbm(int version, std::span<uint8_t> buffer, int length);
    int LD_FormatBbm(uint32_t argument);
    // CMD_LD_SET_PARTITION_MODE: 1 for page+spare (raw) data, else 0, then the partition id.
    int LD_SetPartitionMode(uint8_t fileSystem, uint32_t partitionId);
    int LD_InitFileSystem();
    // The one-shot Format BBM switch of the run's target, for one phone: the first that claims it formats
    // the reservoir; a failed format puts the switch back for another phone. 1, failures end the run.
    int LD_FormatBbmOnce(uint32_t argument);
    // m_nRcbSize bytes of reservoir control block into m_RcbBuffer.
    int LD_GetRcb(int version);
    // The control block into the working folder's temp folder; 1 written, 0 not (warned, never fatal).
    int SaveRcbFile(int after, std::span<const uint8_t> data);
    // A range of the phone's memory through the boot ROM into a file that appears only whole.
    int BR_UploadData(uint32_t address, uint32_t length, const std::string& path);
    void ReleaseUpload();
    int IsNandOrPellix() const;
    int IsNand() const;
    int IsNor() const;
    int IsRam() const;
    // NOR and S/D-DRAM: the loader takes bus addresses there (the location's base plus the offset).
    int IsBusAddressed() const;
    // The run's geometry as the loader reported it, and the gate that ends the run on one the steps
    // cannot work on ("Unsupported flash geometry").
    FlashGeometry Geometry() const;
    void GateGeometry(uint32_t minBlockBytes, bool rawReads);
    // The failure of a loader command: 602 and (USB) 305 with the link's texts, else `text`.
    [[noreturn]] void FailLink(int result, const std::string& text);
    // The cause text of a file error (errno) for the operator.
    static std::string FileErrorText(int error);

    // ---- OTP registers through the loader and chip identifiers (SequencerOtp.cpp)

    int ProcessWriteOtpCmd();
    int LD_BurnOtp();
    // A word list (overwritten with the answer). 1; 301, 302, 600 returned; 107 without memory.
    int LD_ProgramOTPReg(std::span<uint32_t> list);
    int LD_ProgramOTPLock(std::span<uint32_t> list);
    int ProcessReadOtpCmd();
    int LD_ReadOtp();
    // A read list: its first count - 1 words are overwritten with the answer.
    int LD_ReadOTPReg(std::span<uint32_t> list);
    int LD_ReadOTPLock(std::span<uint32_t> list);
    int ProcessDisplayIdCmd();
    int LD_ReadIds();
    // A burn list to the loader and its answer: 1, or the chip's refusal (301, 302, 600).
    int SendOtpList(std::span<const uint8_t> send, std::span<uint8_t> answer, int& received,
                    const char* linkError);
    // One OTP read list and its texts (registers or lock bits).
    int ReadOtpList(std::span<uint32_t> list, const char* call, const char* reading, const char* linkError,
                    const char* sizeError, const char* done);

    // ---- Load and execute primitives (stage 0 boot ROM, 1 loader)

    int SetAddressAndExecute(int stage, uint32_t address, uint32_t delayBase);
    int LoadData(int stage, uint32_t address, std::span<const uint8_t> data);
    int DownloadViaBootRom(uint32_t address, std::span<const uint8_t> data, int isSigned,
                           uint32_t& signatureOffset);
    int ExecuteViaBootRom(uint32_t address, uint32_t delayBase);
    int DownloadApplication(uint32_t address, std::span<const uint8_t> data);
    int LD_ExecuteCode(uint32_t address, uint32_t delay);
    // The application started through the loader at the location's base with the jump delay (100 ms
    // when none) when the run executes; without execute on USB the loader runs there and the link is
    // closed.
    void LD_ExecuteApplication();
    // The delay byte of an execute command.
    static uint8_t DelayByte(uint32_t delayBase);
    // The names the single-binary sequencer knows them by.
    int BR_LoadData(int stage, uint32_t address, std::span<const uint8_t> data) {
        return LoadData(stage, address, data);
    }
    int BR_DownloadImage(uint32_t address, std::span<const uint8_t> data, int isSigned, uint32_t& offset) {
        return DownloadViaBootRom(address, data, isSigned, offset);
    }
    int BR_ExecuteCode(uint32_t address, uint32_t delayBase) { return ExecuteViaBootRom(address, delayBase); }

    // The loader records of a run cleared (each boot-ROM phase starts without them).
    void ClearLoaderRecords();
    // Opens the link again for a later dialogue of the run (a cell still open is closed first); a
    // failure ends the run with `text`.
    void ReopenLink(const std::string& text);
    // Closes the link through the library; a failure ends the run ("Error during comclosedialog()").
    void CloseLinkChecked();

    // ---- Members

    CPhoneLink m_Link;     // the slot's link to its phone
    CRunReporter m_Report; // reports to the window and main-log lines
    int m_nSequencerId = 0;
    CTargetConfig* m_pTarget = nullptr;
    std::unique_ptr<CSecurity> m_pSecurity;
    std::array<int, 500> m_OtpBuffer{};
    uint8_t m_bOtpBufferFilled = 0;
    std::string m_strAppVersion;
    std::string m_strWorkFolder;
    std::array<uint8_t, 256> m_ProductId{};
    int m_bBootRomOpened = 0;
    int m_bUsbSelected = 0;
    int m_bUartSelected = 1;
    int m_bLoaderFileRead = 0;
    int m_bSecureChip = 0;
    std::atomic<int> m_bProgressForwarded{0};
    int m_bSignatureRequested = 0;
    int m_bPkiProtected = 0;
    int m_bHcmOtpBit = 0;
    int m_bJtagLocked = 0;
    int m_bSecureDwlOtpBit = 0;
    int m_bVerifiedDownload = 0;
    int m_nMagicLength = 0;
    std::array<uint8_t, 17> m_MagicNumber{};
    std::array<uint8_t, 17> m_RandomChallenge{};
    CIniFile m_IniFile;
    int m_nChallengeKind = 0;
    std::array<uint8_t, 1026> m_RxBuffer{};
    uint8_t SequencerKind = SEQUENCER_KIND_BASE;
    uint32_t m_nAppAddress = 0;
    uint32_t m_nLoaderAddress = 0;
    std::array<uint8_t, 32> m_Signature{};
    // The run's images, held from InitSeq to the next InitSeq and shared read-only with the other slots
    // of the run; the views see them, but the one of the tagged image, which sees the slot's own copy.
    // m_pBootImage names the view of the one the boot ROM receives first.
    SharedRunImages m_pImages;
    std::vector<uint8_t> m_TaggedCopy;
    const std::span<const uint8_t>* m_pBootImage = nullptr;
    std::span<const uint8_t> m_FbLoader;
    std::span<const uint8_t> m_MainLoader;
    std::span<const uint8_t> m_LoaderOfMainLoader;
    std::span<const uint8_t> m_UartLoaderOfMainLoader;
    std::span<const uint8_t> m_AppFile;
    int m_nPageSize = 0;
    std::array<uint8_t, 20480> m_RcbBuffer{};
    int m_nRcbSize = 0;
    int m_bFormatBbm = 0;
    std::atomic<int> m_nMemoryType{MEMORY_TYPE_NOT_DETECTED};
    int m_nSignatureLength = 0;
    int m_nSignatureReturnLength = 0;
    int m_nProductIdLength = 0;
    int m_nJumpDelay = 0;
    int m_nBootMinorVersion = 0;
    KVRDB_GetFlashType_t m_pfnGetFlashType = nullptr;
    KVRDB_GetFlashName_t m_pfnGetFlashName = nullptr;
    KVRDB_SetEmbeddedFlashParameter_t m_pfnSetEmbeddedFlashParameter = nullptr;
    void** m_pFlashDatabase = nullptr;
    std::atomic<int> m_nPhase{SEQ_NONE};
    int m_nStep = 0;
    ProgressCallback m_pfnProgress = &CSequencer::OnProgress;
    LoaderResourceTable m_LoaderResources;
    // The loader's records of the run: cleared at each boot-ROM phase, filled by the loader dialogue.
    LoaderParams m_LoaderParams{};
    FlashDeviceId m_FlashDeviceId{};
    FlashCommonParams m_FlashCommon{};
    NorFlashParams m_NorParams{};
    NandFlashParams m_NandParams{};
    PellixFlashParams m_PellixParams{};
    int m_nDetectedPageSize = 0;
    int m_nDetectedSpareSize = 0;
    int m_bUsbError = 0; // a loader read failed on the USB link
    // A flash read into a file (LD_ReadFlashToFile) and a boot-ROM upload (BR_UploadData): the file
    // appears only once whole.
    std::unique_ptr<platform::file::PendingFile> m_pReadFile;
    std::vector<uint8_t> m_ReadFrame;
    std::unique_ptr<platform::file::PendingFile> m_pUploadFile;
    std::vector<uint8_t> m_UploadBuffer;
    std::string m_strLoaderSignature; // the last loader signature, hexadecimal

private:
    // The secure boot's own helpers (SequencerSecureBoot.cpp).
    struct PkiUnlockFeature;
    void UnlockFeature(const PkiUnlockFeature& feature);
    // The byte source of challenge kinds 1 to 3, shared by the unlocks and the loader's appendix.
    std::span<const uint8_t> ChallengeBytes(int kind) const;
    CSecurity& Pki();
    // The root key's length R; refused before anything is sent when the root key is not enabled.
    int RootKeyLength(int keyId);
    void SignOrFail(std::span<const uint8_t> data, int keyId, int signAlgorithm, const std::string& what,
                    std::string& signature);
    void TraceSignature(int keyId, int signAlgorithm, const std::string& what);
    void ForwardSecurityWarnings();
    void KeepSecureData(const char* key, const std::string& value);

    // Set before the worker is stopped for good.
    std::atomic<bool> m_bShutDown{false};
};
