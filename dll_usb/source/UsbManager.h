#pragma once

#include "app_target/source/LinkRecord.h"
#include "dll_usb/source/Device.h"
#include "link/LinkCommands.h"
#include "link/ProgressCallback.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

inline constexpr char kKvrUsbVersion[] = "USB_QVRM_2.5.2";

// One opened USB download device: the open sequence, the command dispatch over the link command table,
// the DFU transfer engine, abort and the trace lines. Created by the exported open, destroyed by the
// exported close. One worker thread runs the open and the commands; Abort, StopDownload and the flags
// they read may come from another thread.
class CUsbManager : private LinkChannel {
public:
    // Engine state values beyond the DFU states.
    static constexpr uint16_t kStop = 255;
    // Detach steps: a detach is wanted, then the reset after it.
    static constexpr uint16_t kDetachWanted = 6;
    static constexpr uint16_t kResetWanted = 7;
    // A payload file is read one block of at most this size at a time.
    static constexpr std::size_t kMaxFileBlock = 65536;

    // `traceFile`: where trace lines go (none when empty).
    CUsbManager(int deviceIndex, uint32_t startTick, int traceId, std::string traceFile);
    ~CUsbManager() override;
    CUsbManager(const CUsbManager&) = delete;
    CUsbManager& operator=(const CUsbManager&) = delete;

    // The open sequence: discovery when the record has no device path, then the descriptors, strings
    // and the device's DFU state. Writes the interface text into the record.
    int Open(LinkRecord* record);
    int Close();
    int ComSendCmd(int command, int txLength, const uint8_t* tx, int rxLength, int timeoutMs, uint8_t* rx,
                   int* received);
    // Waits until no command runs, then cancels the device's transfers and marks the abort.
    int Abort();

    void SetProgressCallback(void* userData, ProgressCallback callback);
    bool IsDownloadRunning() const { return downloadRunning_.load() != 0; }
    void StopDownload() { downloadRunning_.store(0); }
    uint16_t GetUsbVersion() const { return usbVersion_; }
    void SetRecord(LinkRecord* record) { record_ = record; }
    bool IsOpened() const { return opened_.load() != 0; }
    // The device object; null before Open created it.
    CDevice* Device() const { return device_.get(); }

    // Appends "<time>,<trace id>,DLL,USB MANAGER,3,<text>" to the trace file; the text ends the line.
    void Trace(std::string_view text);

    // The process-wide abort flag of the library.
    static std::atomic<int>& AbortFlag();

private:
    struct Transfer;

    static std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // LinkChannel: how a command's messages go to the device.
    int SendMessage(std::span<const uint8_t> message, int command) override;
    int SendPayload(const LinkPayload& payload, int command) override;
    int Receive(std::span<uint8_t> into, int& received) override;
    void SetDriverMode(uint8_t mode) override;

    int OpenSteps(LinkRecord* record, const std::string& path);
    bool ReadLanguage(int& language);
    bool ReadInterfaceText(uint8_t index, int language, LinkRecord* record);
    int CheckDeviceState();
    // Every message and payload block of the command can go to this device.
    bool PlanFits(const LinkPlan& plan) const;
    // Whether the device can take the block (a bulk block must be announced in 16 bits; a file is read one
    // block of at most 64 KiB at a time).
    bool BlockFits(const LinkPayload& data, uint8_t phase) const;

    // The transfer engine.
    int SendPacket(const LinkPayload& data, uint8_t phase, int command);
    int ReceivePacket(int length, uint8_t* buffer, int& received);
    int FetchErrorCode();
    uint16_t DFU_Dnload(const LinkPayload& data, uint8_t phase);
    uint16_t DFU_Upload(uint8_t* buffer, int& length);
    uint8_t InterpretStatus(uint8_t status, uint8_t state);
    bool Request(Transfer& t, bool ok);
    void EndPass(Transfer& t);
    void CommonState(Transfer& t);
    void DetachOrReset(Transfer& t);
    void ManifestSync(Transfer& t);
    void Recover(Transfer& t);
    void ReportProgress(uint32_t sum, uint32_t total);
    bool Aborted() const { return AbortFlag().load() == 1; }

    std::unique_ptr<CDevice> device_;
    LinkRecord* record_ = nullptr;
    std::atomic<uint8_t> busy_{0};
    std::atomic<uint8_t> downloadRunning_{0};
    std::atomic<uint8_t> opened_{0};
    void* progressUserData_ = nullptr;
    ProgressCallback progressCallback_ = nullptr;
    uint16_t dfuState_ = 0;
    uint16_t detachStep_ = 0;
    uint16_t targetCode_ = 0;
    uint16_t usbVersion_ = 0;
    int stateReread_ = 0;
    std::atomic<int> abortRequested_{0};
    int notDoneStop_ = 0;
    int eraseProgress_ = 0;
    int transferPhase_ = 0;
    bool transferLost_ = false; // the last transfer gave up on a device that stopped answering
    int deviceIndex_ = 0;
    std::string traceFile_;
    uint32_t startTick_ = 0;
    int traceId_ = 0;
};
