#pragma once

#include "app_target/source/LinkRecord.h"
#include "dll_usb/source/Device.h"
#include "dll_usb/source/DfuEngine.h"
#include "link/LinkCommands.h"
#include "link/ProgressCallback.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

inline constexpr char kKvrUsbVersion[] = "USB_QVRM_2.5.2";

// One opened USB download device: the open sequence, the command dispatch over the link command table,
// the transfers through its CDfuEngine, abort and the trace lines. Created by the exported open,
// destroyed by the exported close. One worker thread runs the open and the commands; Abort,
// StopDownload and the flags they read may come from another thread.
class CUsbManager : private LinkChannel {
public:
    // A payload file is read one block of at most this size at a time.
    static constexpr std::size_t kMaxFileBlock = 65536;
    // How long an abort waits for the command in flight to end (it asked the command to stop).
    static constexpr uint32_t kAbortWaitMs = 2000;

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
    // From another thread: asks the command in flight to stop (it ends with COMERR_ABORT), waits a
    // bounded time for it to end, then cancels the device's transfers.
    int Abort();

    void SetProgressCallback(void* userData, ProgressCallback callback);
    bool IsDownloadRunning() const { return downloadRunning_.load() != 0; }
    void StopDownload() { downloadRunning_.store(0); }
    uint16_t GetUsbVersion() const { return usbVersion_; }
    void SetRecord(LinkRecord* record) { record_.store(record); }
    bool IsOpened() const { return opened_.load() != 0; }
    // The device object; null before Open created it.
    CDevice* Device() const { return device_.get(); }

    // Appends "<time>,<trace id>,DLL,USB MANAGER,3,<text>" to the trace file; the text ends the line.
    void Trace(std::string_view text);

    // The process-wide abort flag of the library.
    static std::atomic<int>& AbortFlag();

private:
    static std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
    bool Tracing() const { return !traceFile_.empty(); }
    std::string TraceLine(std::string_view text) const;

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
    // Whether the device can take the block: a bulk block must be announced in 16 bits; a control-mode
    // payload block must fit one request of the device's transfer size (the phone takes each request
    // of a payload as one block); a file is read one block of at most 64 KiB at a time.
    bool BlockFits(const LinkPayload& data, uint8_t phase) const;

    int SendPacket(const LinkPayload& data, uint8_t phase, int command);
    int ReceivePacket(int length, uint8_t* buffer, int& received);
    int FetchErrorCode();
    // The result of a target code for the command: its mapping (a code the receive maps is left to the
    // command's answer), or COMERR_TRANSFER for a code without one: the phone reported a failure the
    // table does not name.
    int ResultOfCode(uint16_t code, bool send);
    // Writes the lines an upload left in one append.
    void FlushTrace();
    bool Aborted() const { return engine_ && engine_->Aborted(); }
    // Ends the command's state; whether it was aborted, decided with the abort's lock held.
    bool EndCommand(int command, LinkPlan& plan);

    std::unique_ptr<CDevice> device_;
    std::unique_ptr<CDfuEngine> engine_;
    std::atomic<LinkRecord*> record_{nullptr};
    std::atomic<uint8_t> downloadRunning_{0};
    std::atomic<uint8_t> opened_{0};
    // Commands running (at most one), for Abort on another thread.
    std::atomic<int> commands_{0};
    // Orders Abort's look at commands_ and its request with the end of a command, which clears the
    // request: an abort either finds the command running and is seen by it, or finds none.
    std::mutex abortMutex_;
    int command_ = 0;            // the command in flight, for its trace lines
    LinkPlan plan_;              // the last command's plan: its storage serves the next one
    bool answerFollows_ = false; // the command reads an answer after its messages
    void* progressUserData_ = nullptr;
    ProgressCallback progressCallback_ = nullptr;
    uint16_t usbVersion_ = 0;
    int deviceIndex_ = 0;
    std::string traceFile_;
    std::string pendingTrace_; // lines of an upload, written at once when it ends
    uint32_t startTick_ = 0;
    int traceId_ = 0;
};
