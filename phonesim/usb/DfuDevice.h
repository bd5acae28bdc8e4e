#pragma once

#include "phonesim/usb/DfuDescriptors.h"
#include "phonesim/usb/DfuFault.h"
#include "phonesim/usb/MessageHandler.h"
#include "platform/usb/UsbProtocol.h"
#include "platform/usb/UsbTypes.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace phonesim {

struct DfuDeviceConfig {
    DfuDescriptors descriptors;
    // DFU state (and status) at every arrival: dfuIDLE for a phone in download mode, appIDLE for one
    // that must be detached first; any other state to test how a host meets it.
    uint8_t startState = platform::usb::dfuIDLE;
    uint8_t startStatus = platform::usb::DFU_OK;
    // Delay of a re-enumeration the handler asks for without one.
    uint32_t reenumerateDelayMs = 50;
    std::vector<DfuFault> faults;
    bool record = true;
    // The device node is not this user's to open: the bus lists the device, and every open fails with
    // access denied (as libusb_open on a node without read and write permission).
    bool accessDenied = false;
};

// One request as the device saw it.
struct DfuRequestRecord {
    DfuRequestKind kind = DfuRequestKind::OtherControl;
    uint8_t bmRequestType = 0; // control requests only
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    std::size_t length = 0;    // bytes moved in the data stage or on the pipe
    std::vector<uint8_t> data; // their first kRecordedBytes
    platform::usb::UsbError result = platform::usb::UsbError::None;
    uint8_t stateAfter = 0;
};

inline constexpr std::size_t kRecordedBytes = 64;
// The record holds the last requests only, so that a long run does not grow it without bound.
inline constexpr std::size_t kMaxRecords = 20000;

// What a request asks of the bus once the device's lock is released.
struct BusAction {
    enum class Kind { Reenumerate, Unplug };
    Kind kind = Kind::Unplug;
    uint32_t delayMs = 0;
};

struct DeviceResult {
    platform::usb::TransferResult transfer;
    std::optional<BusAction> action;
};

// A USB download device that speaks DFU 1.1 with the host's driver access, with a MessageHandler (the
// phone) behind it:
//  - standard GET_DESCRIPTOR for the device, configuration (interface right after the header,
//    functional descriptor, bulk endpoints in bulk mode), string and DFU functional descriptors;
//  - DFU class requests to its interface; GETSTATE and GETSTATUS are answered in every state, also
//    while busy (bwPollTimeout counts down on the platform clock);
//  - control mode: DNLOAD data stages are the blocks; bulk mode: a DNLOAD's two data bytes announce
//    the block (low byte first) and the block follows on bulk OUT; a bulk-mode UPLOAD answers the byte
//    count (4 bytes, little-endian) and the data follows on bulk IN;
//  - a download starts with a DNLOAD of block number 0 in dfuIDLE; a DNLOAD of another number in
//    dfuIDLE goes on with the download in hand (the host resends a block after a recovered error; a
//    block the device failed is not kept); ABORT and a bus reset drop it; a handler that takes the
//    blocks of a download gets each as it arrives (bulk OUT data straight from the host's buffer) and
//    hears of every cut instead;
//  - UPLOAD is answered in dfuIDLE (and dfuUPLOAD-IDLE) and leaves the device in dfuIDLE, whatever the
//    length; any wValue is accepted;
//  - a device that is not manifestation tolerant stays in dfuMANIFEST after a download until ABORT or
//    a bus reset;
//  - a request the current state does not allow is stalled and, in DFU mode, leads to dfuERROR with
//    errSTALLEDPKT; CLRSTATUS (in dfuERROR or dfuIDLE) and ABORT (in every DFU state but dfuERROR)
//    return to dfuIDLE.
// Requests are recorded (the last kMaxRecords) unless the configuration turns the record off.
// Thread-safe: one lock serialises the requests and the bus's calls.
class DfuDevice {
public:
    explicit DfuDevice(DfuDeviceConfig config = {}, std::shared_ptr<MessageHandler> handler = nullptr);
    ~DfuDevice();
    DfuDevice(const DfuDevice&) = delete;
    DfuDevice& operator=(const DfuDevice&) = delete;

    // Host side, through the bus's transport. `attachment` is the one the transport was opened on:
    // requests of an earlier attachment fail with NoDevice.
    DeviceResult Control(uint64_t attachment, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                         uint16_t wIndex, std::span<uint8_t> data);
    // An OUT control request whose data stage is only read.
    DeviceResult ControlOut(uint64_t attachment, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                            uint16_t wIndex, std::span<const uint8_t> data);
    // Both fail with NotSupported (unrecorded) on a device without bulk endpoints.
    DeviceResult BulkOut(uint64_t attachment, std::span<const uint8_t> data);
    DeviceResult BulkIn(uint64_t attachment, std::span<uint8_t> data);
    DeviceResult BusReset(uint64_t attachment);

    // Bus side. Attach starts a new attachment (fresh DFU state, descriptors of a pending
    // re-enumeration applied) and returns its number; Detach ends it.
    uint64_t Attach();
    void Detach(std::optional<DfuDescriptors> next = std::nullopt);
    bool Attached() const;
    uint64_t Attachment() const;
    // The cable is out: the device is off the bus (Detach first) and the phone behind it has no power.
    // What it asked of the bus and the download in hand are dropped with it.
    void PowerOff();

    // Inspection and set-up for tests.
    DfuDescriptors Descriptors() const;
    uint8_t State() const;
    uint8_t Status() const;
    void SetState(uint8_t state, uint8_t status = platform::usb::DFU_OK);
    uint32_t ReenumerateDelayMs() const;
    // Whether the bus refuses to open the device (access denied); a test may change it at any time.
    bool AccessDenied() const;
    void SetAccessDenied(bool denied);
    void AddFault(const DfuFault& fault);
    void ClearFaults();
    std::vector<DfuRequestRecord> Requests() const;
    void ClearRequests();
    void SetRecording(bool on);
    // Bytes of the download in hand (not yet ended by a zero-length DNLOAD).
    std::size_t PendingDownload() const;

private:
    class Link;
    using Result = platform::usb::TransferResult;

    // What the device tells a request by (the rest of a record comes with its result).
    struct Setup {
        DfuRequestKind kind = DfuRequestKind::OtherControl;
        uint8_t bmRequestType = 0;
        uint8_t bRequest = 0;
        uint16_t wValue = 0;
        uint16_t wIndex = 0;
        uint16_t wLength = 0;
    };
    static Setup ControlSetup(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                              std::size_t length);

    DeviceResult Serve(Setup request, std::span<uint8_t> in, std::span<const uint8_t> out,
                       uint64_t attachment);
    void Record(const Setup& request, std::span<const uint8_t> in, std::span<const uint8_t> out,
                const Result& result);
    Result Dispatch(const Setup& request, std::span<uint8_t> in, std::span<const uint8_t> out,
                    const DfuFault* shape);
    Result Descriptor(const Setup& request, std::span<uint8_t> in, const DfuFault* shape);
    Result ClassRequest(const Setup& request, std::span<uint8_t> in, std::span<const uint8_t> out,
                        const DfuFault* shape);
    Result Dnload(uint16_t block, std::span<const uint8_t> out);
    Result Upload(std::span<uint8_t> in, const DfuFault* shape);
    Result GetStatus(std::span<uint8_t> in, const DfuFault* shape);
    Result ReceiveBulk(std::span<const uint8_t> out);
    Result SendBulk(std::span<uint8_t> in);
    Result BusReset();
    Result DfuStall();
    // A block of the download in hand has come whole.
    void BlockReceived(std::span<const uint8_t> block);
    // A block not yet reported to the host is dropped (the host sends it again).
    void DropBlock();
    // Keeps the first `bytes` of the download in hand (0: drops it), also of one the handler takes.
    void CutDownload(std::size_t bytes);
    bool Busy() const;
    void EndDownload();
    void BeginBusy(const DfuReply& reply, uint8_t busyState);
    void FinishBlock(uint8_t status);
    void FinishManifestation(uint8_t status);
    void Restart(uint8_t state, uint8_t status);
    void Settle();
    bool InDfuMode() const;
    uint32_t Left(uint32_t until) const;

    mutable std::mutex mutex_;
    DfuDeviceConfig config_;
    std::shared_ptr<MessageHandler> handler_;
    std::unique_ptr<Link> link_;
    struct FaultCount {
        uint32_t seen = 0;  // requests of the fault's kind so far
        bool spent = false; // past its last request
    };
    std::vector<FaultCount> faultCounts_; // of each fault
    std::size_t liveFaults_ = 0;          // faults not spent
    // The record: the last kMaxRecords requests, oldest at recordsStart_ once it is full. Each keeps
    // its bytes inline, so recording a request allocates nothing.
    struct KeptRequest {
        DfuRequestRecord request; // its data left empty
        std::array<uint8_t, kRecordedBytes> bytes{};
        uint8_t count = 0;
    };
    std::vector<KeptRequest> records_;
    std::size_t recordsStart_ = 0;

    uint64_t attachment_ = 0; // 0 while off the bus
    uint64_t lastAttachment_ = 0;
    std::optional<DfuDescriptors> nextDescriptors_;
    std::optional<BusAction> action_;              // asked for by the handler or a fault during the request
    std::optional<BusAction> actionAfterManifest_; // asked for with a download's reply, due once reported

    uint8_t state_ = platform::usb::dfuIDLE;
    uint8_t status_ = platform::usb::DFU_OK;
    std::vector<uint8_t> download_; // the download in hand, unless the handler takes its blocks
    std::size_t held_ = 0;          // its bytes, held here or taken by the handler
    bool taken_ = false;            // the handler takes its blocks as they arrive
    std::size_t blockStart_ = 0;    // where its last block begins
    std::size_t blockExpected_ = 0;
    std::vector<uint8_t> block_; // a bulk-mode block that comes in several pieces
    bool blockOpen_ = false;     // a bulk-mode block was announced and is not complete
    bool blockReplyDue_ = false; // the last block's reply is still to be reported
    DfuReply blockReply_;
    bool manifestDue_ = false;  // the download's reply is still to be reported
    bool manifestDone_ = false; // a device that is not tolerant finished its manifestation
    DfuReply manifestReply_;
    uint32_t busyUntil_ = 0; // platform ticks
    uint32_t announcedUntil_ = 0;
    uint8_t afterBusyStatus_ = platform::usb::DFU_OK;
    std::vector<uint8_t> answer_;     // the last UPLOAD's answer: its storage serves the next one
    std::vector<uint8_t> bulkAnswer_; // data of a bulk-mode UPLOAD still to be read
    std::size_t bulkAnswerPos_ = 0;
    std::optional<std::size_t> directAnswer_; // a bulk-mode answer the handler copies as it is read
};

} // namespace phonesim
