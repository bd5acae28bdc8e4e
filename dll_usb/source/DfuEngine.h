#pragma once

#include "dll_usb/source/Device.h"
#include "link/LinkCommands.h"
#include "link/ProgressCallback.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What one transfer came to.
struct DfuTransferResult {
    uint16_t state = 0;     // the final engine state: a DFU state, or CDfuEngine::kStop
    uint16_t code = 0;      // the target code the phone reported (0: none)
    bool delivered = false; // download: every byte and the end of the transfer were accepted; upload: the
                            // answer came
    bool lost = false;      // the engine gave up: the device left the bus, stopped answering or did not
                            // recover
    int received = 0;       // upload: bytes stored in the caller's buffer
};

// The DFU 1.1 transfer engine of one device: a message or payload as one DFU download (detach and reset
// of a device in application mode, the status cycle of every request, the device's poll times,
// recovery from dfuERROR), an answer as one upload. It owns the transfer state between the transfers
// of a command (the state the next transfer starts from, the pending detach, the phone's target code).
//
// A request the device accepted is only taken as arrived once its status cycle is over: a request the
// device drops on an error is sent again after the recovery, never skipped.
class CDfuEngine {
public:
    // Engine state beyond the DFU states: the transfer ends.
    static constexpr uint16_t kStop = 255;
    // Detach steps: a detach is wanted, then the reset after it.
    static constexpr uint16_t kDetachWanted = 6;
    static constexpr uint16_t kResetWanted = 7;
    // A download request carries at most this many bytes, whatever the device declares.
    static constexpr int kMaxDownloadRequest = 4096;

    // `abortFlag`: the library's process-wide flag (1: abort). `downloadRunning`: cleared by another
    // thread to end a payload after the block in flight.
    CDfuEngine(CDevice& device, const std::atomic<int>& abortFlag,
               const std::atomic<uint8_t>& downloadRunning);
    CDfuEngine(const CDfuEngine&) = delete;
    CDfuEngine& operator=(const CDfuEngine&) = delete;

    // How the first transfer begins, as the open sequence found the device.
    void Begin(uint16_t state, uint16_t detachStep, bool stateReread);
    void SetProgressCallback(void* userData, ProgressCallback callback);
    // Receives the trace-file texts of the uploads; none: nothing is formatted.
    void SetTrace(std::function<void(std::string_view)> trace) { trace_ = std::move(trace); }

    // One message (phase 0) or payload (phase 1, in blocks of `packetSize`). Clears the target code.
    DfuTransferResult Download(const LinkPayload& data, uint8_t phase, int packetSize);
    // One answer of up to `length` bytes into `buffer`.
    DfuTransferResult Upload(uint8_t* buffer, int length);

    // The code of the command's send, kept for its receive; the error-code fetch replaces it.
    uint16_t TargetCode() const { return targetCode_; }
    void SetTargetCode(uint16_t code) { targetCode_ = code; }
    // The phone reported errNOTDONE outside dfuERROR during the last download.
    bool NotDoneStop() const { return notDoneStop_; }

    // From any thread: a transfer running now ends at its next pass (long waits look once a second).
    // Cleared by ClearAbort when a command ends.
    void RequestAbort() { abortRequested_.store(1); }
    void ClearAbort() { abortRequested_.store(0); }
    bool Aborted() const { return abortFlag_.load() == 1 || abortRequested_.load() != 0; }
    // The flag RequestAbort sets, for the device's long waits.
    const std::atomic<int>& AbortRequest() const { return abortRequested_; }

    // The transfer state, for tests and traces.
    uint16_t State() const { return state_; }

private:
    struct Transfer;

    // The states of a download, one handler each.
    void OnIdle(Transfer& t);
    void OnDnloadSync(Transfer& t);
    void OnDnBusy(Transfer& t);
    void OnDnloadIdle(Transfer& t);
    // The states an upload meets too.
    void OnAppState(Transfer& t);
    void OnManifestSync(Transfer& t);
    void OnError(Transfer& t);
    void OnLeftOver(Transfer& t);
    void OnUploadIdle(Transfer& t);
    void CommonState(Transfer& t);

    // The next request of a download: the data from where the device has it, or the end.
    void SendNext(Transfer& t, bool fromIdle);
    int SendData(Transfer& t);
    void Acknowledge(Transfer& t);
    // The device dropped the download in hand (ABORT, reset): it starts again from its first byte.
    void StartOver(Transfer& t);
    void Interpret(uint8_t status, uint8_t state);
    // Waits the poll time the device asked for; false when the transfer cannot go on after it.
    bool Waited(Transfer& t);
    bool Request(Transfer& t, bool ok);
    void EndPass(Transfer& t);
    DfuTransferResult Finish(Transfer& t);
    void ReportProgress(uint32_t sum, uint32_t total);
    bool Tolerant() const;

    CDevice& device_;
    const std::atomic<int>& abortFlag_;
    const std::atomic<uint8_t>& downloadRunning_;
    std::atomic<int> abortRequested_{0};
    std::function<void(std::string_view)> trace_;
    void* progressUserData_ = nullptr;
    ProgressCallback progressCallback_ = nullptr;

    uint16_t state_ = 0;
    uint16_t detachStep_ = 0;
    uint16_t targetCode_ = 0;
    bool stateReread_ = false;
    bool notDoneStop_ = false;
};
