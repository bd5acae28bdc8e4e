/*
 * Simulates the device side of USB DFU: control, bulk and reset requests drive a state machine
 * that hands downloaded blocks to a MessageHandler and fetches uploads from it. The public request
 * calls meet in Serve, which takes the lock, checks the attachment, lets elapsed busy time take
 * effect, applies faults, dispatches and records. Results of a download are held back until the
 * host asks with GETSTATUS, which moves the state on. A bus action the handler wants is stored in
 * action_ and given to the caller with the result; the device then answers nothing until Attach
 * gives a new attachment number.
 */
#include "phonesim/usb/DfuDevice.h"

#include "platform/clock/Clock.h"
#include "platform/text/LittleEndian.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace phonesim {

namespace usb = platform::usb;
using usb::TransferResult;
using usb::UsbError;

namespace {

constexpr uint8_t kFiller = 0xEE; // bytes an over-long answer is padded with

// The request a control setup stands for.
DfuRequestKind Classify(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue) {
    // The high byte of wValue is the descriptor type, the low byte its index, which Descriptor
    // looks at later.
    if (bmRequestType == usb::kRequestStandardDeviceIn && bRequest == usb::kGetDescriptor) {
        switch (wValue >> 8) {
        case usb::kDescriptorDevice:
            return DfuRequestKind::DeviceDescriptor;
        case usb::kDescriptorConfiguration:
            return DfuRequestKind::ConfigDescriptor;
        case usb::kDescriptorString:
            return DfuRequestKind::StringDescriptor;
        case usb::kDescriptorDfuFunctional:
            return DfuRequestKind::FunctionalDescriptor;
        default:
            return DfuRequestKind::OtherControl;
        }
    }
    // Both directions pass here; ClassRequest checks that the direction fits the request. The
    // difference matters: a known request the wrong way goes through DfuStall, while OtherControl
    // fails and leaves the DFU state alone.
    if (bmRequestType != usb::kRequestClassInterfaceOut && bmRequestType != usb::kRequestClassInterfaceIn) {
        return DfuRequestKind::OtherControl;
    }
    switch (bRequest) {
    case usb::DFU_DETACH:
        return DfuRequestKind::Detach;
    case usb::DFU_DNLOAD:
        return DfuRequestKind::Dnload;
    case usb::DFU_UPLOAD:
        return DfuRequestKind::Upload;
    case usb::DFU_GETSTATUS:
        return DfuRequestKind::GetStatus;
    case usb::DFU_CLRSTATUS:
        return DfuRequestKind::ClrStatus;
    case usb::DFU_GETSTATE:
        return DfuRequestKind::GetState;
    case usb::DFU_ABORT:
        return DfuRequestKind::Abort;
    default:
        return DfuRequestKind::OtherControl;
    }
}

// The class requests that have the device send; ClassRequest derives the request type it expects
// from this.
bool IsInRequest(DfuRequestKind kind) {
    switch (kind) {
    case DfuRequestKind::Upload:
    case DfuRequestKind::GetStatus:
    case DfuRequestKind::GetState:
        return true;
    default:
        return false;
    }
}

// BulkCount is left out because it changes the announced count and not the bytes; Upload deals
// with it.
bool Shapes(const DfuFault* shape) {
    return shape != nullptr &&
           (shape->action == DfuFault::Action::Short || shape->action == DfuFault::Action::Long);
}

// A short or long answer fault.
void Shape(std::vector<uint8_t>& answer, const DfuFault* shape) {
    // For Short the value is the length kept, and the minimum stops it from growing the answer: 6
    // bytes with value 10 stay 6. For Long it is the number of filler bytes added.
    if (shape != nullptr && shape->action == DfuFault::Action::Short) {
        answer.resize(std::min<std::size_t>(answer.size(), shape->value));
    } else if (shape != nullptr && shape->action == DfuFault::Action::Long) {
        answer.insert(answer.end(), shape->value, kFiller);
    }
}

// Shapes the answer, then copies what fits into the host's buffer.
TransferResult Answer(std::span<const uint8_t> answer, std::span<uint8_t> in, const DfuFault* shape) {
    // The copy is needed because the answer is read-only here; the second call passes no fault,
    // which ends the recursion.
    if (Shapes(shape)) {
        std::vector<uint8_t> shaped(answer.begin(), answer.end());
        Shape(shaped, shape);
        return Answer(shaped, in, nullptr);
    }
    // A smaller buffer cuts the answer without an error, as a control read does: an 18-byte
    // descriptor read into 8 bytes gives 8.
    const std::size_t n = std::min(answer.size(), in.size());
    std::copy_n(answer.begin(), n, in.begin());
    return TransferResult::Done(n);
}

TransferResult Answer(std::initializer_list<uint8_t> answer, std::span<uint8_t> in, const DfuFault* shape) {
    return Answer(std::span<const uint8_t>(answer.begin(), answer.size()), in, shape);
}

// The data stage of a bulk-mode upload: the count of bytes the bulk IN after it carries.
TransferResult AnswerCount(uint32_t count, std::span<uint8_t> in) {
    // The count is four bytes, low byte first: 300 is sent as 2C 01 00 00. No fault is passed on,
    // since Upload has already worked it into the count.
    std::array<uint8_t, 4> field{};
    platform::text::SetU32Le(field.data(), count);
    return Answer(field, in, nullptr);
}

// Counts start at 1. With at = 3 and times = 2 the requests 3 and 4 are hit; times = 0 hits from
// `at` on without end. Testing count >= at first keeps the unsigned subtraction from wrapping.
bool Hits(const DfuFault& fault, uint32_t count) {
    return count >= fault.at && (fault.times == 0 || count - fault.at < fault.times);
}

// The request `count` is the fault's last one: it cannot hit after it.
bool LastHit(const DfuFault& fault, uint32_t count) {
    // With at = 3 and times = 2 this is true from request 4 on, as 4 - 3 >= 1. The test for 0
    // comes first because times - 1 would wrap.
    return fault.times != 0 && count >= fault.at && count - fault.at >= fault.times - 1;
}

} // namespace

// What the handler gets to ask for bus events. The device passes it along in calls made with
// mutex_ held, so it takes no lock and just notes the wish; Serve picks it up at the end of the
// request, or EndDownload puts it aside until the status is read.
class DfuDevice::Link final : public DeviceLink {
public:
    explicit Link(DfuDevice& device) : device_(device) {}

    void Reenumerate(std::optional<uint32_t> delayMs, std::optional<DfuDescriptors> descriptors) override {
        // One action can wait at a time, and a later wish replaces an earlier one. Without a delay
        // the configured one counts.
        device_.action_ =
            BusAction{BusAction::Kind::Reenumerate, delayMs.value_or(device_.config_.reenumerateDelayMs)};
        // The new set is parked until Attach, so the running request still sees the old
        // descriptors. Without a set, one parked earlier stays.
        if (descriptors) {
            device_.nextDescriptors_ = std::move(descriptors);
        }
    }

    void Unplug() override { device_.action_ = BusAction{BusAction::Kind::Unplug, 0}; }

    const DfuDescriptors& Descriptors() const override { return device_.config_.descriptors; }

private:
    DfuDevice& device_;
};

// faultCounts_ runs parallel to config_.faults, one entry at the same index, and liveFaults_
// counts the entries not yet spent. AddFault and ClearFaults have to keep all three in step.
DfuDevice::DfuDevice(DfuDeviceConfig config, std::shared_ptr<MessageHandler> handler)
    : config_(std::move(config)), handler_(std::move(handler)), link_(std::make_unique<Link>(*this)),
      faultCounts_(config_.faults.size()), liveFaults_(config_.faults.size()) {
    Restart(config_.startState, config_.startStatus);
}

// Defined here because destroying link_ needs the complete Link type.
DfuDevice::~DfuDevice() = default;

DfuDevice::Setup DfuDevice::ControlSetup(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                                         uint16_t wIndex, std::size_t length) {
    // wLength has 16 bits on the wire, so a longer buffer is noted as 0xFFFF; the data span itself
    // keeps its full size.
    return {Classify(bmRequestType, bRequest, wValue),
            bmRequestType,
            bRequest,
            wValue,
            wIndex,
            static_cast<uint16_t>(std::min<std::size_t>(length, 0xFFFF))};
}

DeviceResult DfuDevice::Control(uint64_t attachment, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                                uint16_t wIndex, std::span<uint8_t> data) {
    const Setup setup = ControlSetup(bmRequestType, bRequest, wValue, wIndex, data.size());
    // The direction bit decides whether the one buffer is filled by the device or read by it; the
    // other span stays empty.
    if ((bmRequestType & usb::kRequestDirectionIn) != 0) {
        return Serve(setup, data, {}, attachment);
    }
    return Serve(setup, {}, data, attachment);
}

DeviceResult DfuDevice::ControlOut(uint64_t attachment, uint8_t bmRequestType, uint8_t bRequest,
                                   uint16_t wValue, uint16_t wIndex, std::span<const uint8_t> data) {
    return Serve(ControlSetup(bmRequestType, bRequest, wValue, wIndex, data.size()), {}, data, attachment);
}

DeviceResult DfuDevice::BulkOut(uint64_t attachment, std::span<const uint8_t> data) {
    return Serve({DfuRequestKind::BulkOut}, {}, data, attachment);
}

DeviceResult DfuDevice::BulkIn(uint64_t attachment, std::span<uint8_t> data) {
    return Serve({DfuRequestKind::BulkIn}, data, {}, attachment);
}

DeviceResult DfuDevice::BusReset(uint64_t attachment) {
    return Serve({DfuRequestKind::Reset}, {}, {}, attachment);
}

// The two early returns come before faults and recording, so a request to a missing endpoint or an
// old attachment is neither counted nor kept.
DeviceResult DfuDevice::Serve(const Setup request, std::span<uint8_t> in, std::span<const uint8_t> out,
                              uint64_t attachment) {
    std::lock_guard lock(mutex_);
    const bool pipe = request.kind == DfuRequestKind::BulkOut || request.kind == DfuRequestKind::BulkIn;
    if (pipe && !config_.descriptors.bulk) {
        return {TransferResult::Failed(UsbError::NotSupported), std::nullopt}; // no such endpoint
    }
    // Numbers grow with each Attach, so a caller still holding the number from before a
    // re-enumeration is turned away even when the device is back. 0 means off the bus.
    if (attachment_ == 0 || attachment != attachment_) {
        return {TransferResult::Failed(UsbError::NoDevice), std::nullopt};
    }
    // Has to run before the dispatch, so that the request meets the state the elapsed time has led
    // to.
    Settle();
    const DfuFault* act = nullptr;
    const DfuFault* shape = nullptr;
    // Faults that cannot hit any more are not walked: a long run under a spent fault pays nothing.
    for (std::size_t i = 0; liveFaults_ != 0 && i < config_.faults.size(); ++i) {
        const DfuFault& fault = config_.faults[i];
        FaultCount& count = faultCounts_[i];
        if (count.spent || fault.request != request.kind) {
            continue;
        }
        // Counted even when another fault already acts on this request, so the numbering of one
        // fault does not depend on the others.
        ++count.seen;
        // Marking it spent does not cancel the hit on this request, which is tested next; it
        // spares the walk for later ones.
        if (LastHit(fault, count.seen)) {
            count.spent = true;
            --liveFaults_;
        }
        if (!Hits(fault, count.seen)) {
            continue;
        }
        const bool shaping = fault.action == DfuFault::Action::Short ||
                             fault.action == DfuFault::Action::Long ||
                             fault.action == DfuFault::Action::BulkCount;
        // A fault that shapes the answer lets the request run, and the last hit of that sort wins.
        // Among the others the first hit wins, and it can keep the request from running at all.
        if (shaping) {
            shape = &fault;
        } else if (act == nullptr) {
            act = &fault;
        }
    }

    TransferResult result;
    if (act != nullptr && act->action == DfuFault::Action::Fail) {
        // The state machine does not see the request, so an open block or a due reply stays as it
        // was.
        result = TransferResult::Failed(UsbError::Io);
    } else if (act != nullptr && act->action == DfuFault::Action::Stall) {
        // On a pipe or a reset just the transfer fails. A control request goes through DfuStall,
        // which also drops an unfinished block and, in DFU mode, enters dfuERROR.
        result = (request.kind == DfuRequestKind::BulkOut || request.kind == DfuRequestKind::BulkIn ||
                  request.kind == DfuRequestKind::Reset)
                     ? TransferResult::Failed(UsbError::Pipe)
                     : DfuStall();
    } else if (act != nullptr && act->action == DfuFault::Action::Unplug) {
        result = TransferResult::Failed(UsbError::NoDevice);
        action_ = BusAction{BusAction::Kind::Unplug, 0};
    } else {
        result = Dispatch(request, in, out, shape);
    }

    // Taking the action out also clears it, so it is reported once. The result of the current
    // request still reaches the host, and later requests get NoDevice until Attach.
    std::optional<BusAction> action = std::exchange(action_, std::nullopt);
    if (action) {
        attachment_ = 0; // gone from now on; the bus takes it off
    }
    // Comes after the dispatch because the record includes the state the request left behind.
    if (config_.record) {
        Record(request, in, out, result);
    }
    return {result, action};
}

void DfuDevice::Record(const Setup& setup, std::span<const uint8_t> in, std::span<const uint8_t> out,
                       const TransferResult& result) {
    KeptRequest kept;
    DfuRequestRecord& request = kept.request;
    request.kind = setup.kind;
    request.bmRequestType = setup.bmRequestType;
    request.bRequest = setup.bRequest;
    request.wValue = setup.wValue;
    request.wIndex = setup.wIndex;
    request.wLength = setup.wLength;
    request.length = result.count;
    request.result = result.error;
    request.stateAfter = state_;
    const bool inbound = setup.kind == DfuRequestKind::BulkIn || (setup.bmRequestType & 0x80) != 0;
    const uint8_t* bytes = inbound ? in.data() : out.data();
    // Inbound, the bytes really answered count; outbound, what the host sent is kept even if the
    // request failed.
    const std::size_t moved = inbound ? result.count : out.size();
    // The cast needs kRecordedBytes to stay at 255 or below.
    kept.count = static_cast<uint8_t>(std::min(moved, kRecordedBytes));
    // An empty span may have a null pointer, which memcpy must not be given.
    if (kept.count > 0) {
        std::memcpy(kept.bytes.data(), bytes, kept.count);
    }
    // Once full, records_ is a ring with the oldest entry at recordsStart_. With room for 4, the
    // fifth request overwrites slot 0 and the order becomes 1, 2, 3, 0; Requests reads it that
    // way.
    if (records_.size() < kMaxRecords) {
        records_.push_back(std::move(kept));
    } else {
        // The record keeps the last requests only: the oldest makes room.
        records_[recordsStart_] = std::move(kept);
        recordsStart_ = (recordsStart_ + 1) % kMaxRecords;
    }
}

TransferResult DfuDevice::Dispatch(const Setup& request, std::span<uint8_t> in, std::span<const uint8_t> out,
                                   const DfuFault* shape) {
    switch (request.kind) {
    case DfuRequestKind::BulkOut:
        return ReceiveBulk(out);
    case DfuRequestKind::BulkIn:
        return SendBulk(in);
    case DfuRequestKind::Reset:
        return BusReset();
    case DfuRequestKind::DeviceDescriptor:
    case DfuRequestKind::ConfigDescriptor:
    case DfuRequestKind::StringDescriptor:
    case DfuRequestKind::FunctionalDescriptor:
        return Descriptor(request, in, shape);
    case DfuRequestKind::OtherControl:
        // Fails without DfuStall, so an unknown control request does not disturb a running
        // download.
        return TransferResult::Failed(UsbError::Pipe);
    default:
        return ClassRequest(request, in, out, shape);
    }
}

TransferResult DfuDevice::Descriptor(const Setup& request, std::span<uint8_t> in, const DfuFault* shape) {
    const DfuDescriptors& d = config_.descriptors;
    const uint8_t index = static_cast<uint8_t>(request.wValue & 0xFF);
    switch (request.kind) {
    case DfuRequestKind::DeviceDescriptor:
        return Answer(d.DeviceDescriptor(), in, shape);
    case DfuRequestKind::ConfigDescriptor:
        // There is a single configuration, so index 0 is the one that exists.
        if (index != 0) {
            return TransferResult::Failed(UsbError::Pipe);
        }
        return Answer(d.ConfigurationDescriptor(), in, shape);
    case DfuRequestKind::FunctionalDescriptor:
        return Answer(d.FunctionalDescriptor(), in, shape);
    default:
        // String requests end up here. The language in wIndex is not looked at; an index without a
        // text fails the pipe and leaves the DFU state alone.
        if (auto text = d.StringDescriptor(index)) {
            return Answer(std::move(*text), in, shape);
        }
        return TransferResult::Failed(UsbError::Pipe);
    }
}

TransferResult DfuDevice::ClassRequest(const Setup& request, std::span<uint8_t> in,
                                       std::span<const uint8_t> out, const DfuFault* shape) {
    const bool wantsIn = IsInRequest(request.kind);
    const uint8_t expectedType = wantsIn ? usb::kRequestClassInterfaceIn : usb::kRequestClassInterfaceOut;
    // For interface requests wIndex names the interface. A wrong one, or the wrong direction,
    // counts as a protocol error and may end in dfuERROR.
    if (request.bmRequestType != expectedType || request.wIndex != config_.descriptors.interfaceNumber) {
        return DfuStall();
    }
    switch (request.kind) {
    case DfuRequestKind::Detach:
        // Valid in the application states; the device stays in appDETACH until a bus reset brings
        // it to dfuIDLE.
        if (state_ == usb::appIDLE || state_ == usb::appDETACH) {
            state_ = usb::appDETACH;
            return TransferResult::Done(0);
        }
        return DfuStall();
    case DfuRequestKind::Dnload:
        return Dnload(request.wValue, out);
    case DfuRequestKind::Upload:
        return Upload(in, shape);
    case DfuRequestKind::GetStatus:
        return GetStatus(in, shape);
    case DfuRequestKind::ClrStatus:
        if (state_ == usb::dfuERROR || state_ == usb::dfuIDLE) {
            // The download in hand stays: the host goes on with it after recovering.
            state_ = usb::dfuIDLE;
            status_ = usb::DFU_OK;
            return TransferResult::Done(0);
        }
        return DfuStall();
    case DfuRequestKind::GetState:
        return Answer({state_}, in, shape);
    case DfuRequestKind::Abort:
        // An abort does not leave dfuERROR; that takes CLRSTATUS or a bus reset.
        if (!InDfuMode() || state_ == usb::dfuERROR) {
            return DfuStall();
        }
        // Restart comes first, so a handler that took the blocks hears of the cut before it hears
        // of the abort.
        Restart(usb::dfuIDLE, usb::DFU_OK);
        if (handler_) {
            handler_->OnAbort();
        }
        return TransferResult::Done(0);
    default:
        return DfuStall();
    }
}

TransferResult DfuDevice::Dnload(uint16_t block, std::span<const uint8_t> out) {
    if (state_ != usb::dfuIDLE && state_ != usb::dfuDNLOAD_IDLE) {
        return DfuStall();
    }
    // In dfuIDLE, bytes may still be held from before an error. With 3 blocks of 4096 held, block
    // 3 goes on at 12288, while block 0 throws all of them away. In dfuDNLOAD_IDLE a block number
    // 0 is an ordinary next block, so numbers may wrap.
    if (state_ == usb::dfuIDLE && block == 0) {
        CutDownload(0); // block 0 starts a new download
    }
    // A download without data ends the transfer. With nothing held the handler is not called, but
    // the manifestation states are still passed through.
    if (out.empty()) {
        EndDownload();
        return TransferResult::Done(0);
    }
    // Marks where this block begins, so that a failed one can be cut off again and the earlier
    // blocks kept.
    blockStart_ = held_;
    if (!config_.descriptors.bulk) {
        BlockReceived(out);
        return TransferResult::Done(out.size());
    }
    // Bulk mode: the data stage announces the block that follows on bulk OUT.
    const std::size_t announced = out.size() == 2 ? platform::text::GetU16Le(out.data()) : 0;
    // The announcement is two bytes, low byte first: 00 10 stands for 4096. Another length, or a
    // size of 0, stalls.
    if (announced == 0) {
        return DfuStall();
    }
    blockExpected_ = announced;
    blockOpen_ = true;
    block_.clear();
    state_ = usb::dfuDNLOAD_SYNC;
    return TransferResult::Done(out.size());
}

void DfuDevice::BlockReceived(std::span<const uint8_t> block) {
    // The handler sees the block at once, but its reply is kept until the host asks with
    // GETSTATUS.
    blockReply_ = handler_ ? handler_->OnDownloadBlock(block, *link_) : DfuReply{};
    // The reply to the first block decides for the whole download whether the handler keeps the
    // bytes; `taken` in later replies is ignored.
    if (held_ == 0) {
        taken_ = blockReply_.taken;
    }
    if (!taken_) {
        download_.insert(download_.end(), block.begin(), block.end());
    }
    // held_ counts the bytes in both cases. When the handler does not take them, it equals
    // download_.size().
    held_ += block.size();
    blockReplyDue_ = true;
    state_ = usb::dfuDNLOAD_SYNC;
}

void DfuDevice::DropBlock() {
    // In these states the host has not seen the block's final status. A block that is merely
    // announced has added nothing yet, so the cut changes nothing; in dfuDNLOAD_IDLE the block was
    // accepted and stays.
    if (blockOpen_ || state_ == usb::dfuDNLOAD_SYNC || state_ == usb::dfuDNBUSY) {
        CutDownload(blockStart_);
    }
    block_.clear();
    blockOpen_ = false;
    blockReplyDue_ = false;
}

// Can only shorten. With 8192 bytes held and the last block starting at 4096, a cut to 4096
// removes that block.
void DfuDevice::CutDownload(std::size_t bytes) {
    if (bytes >= held_) {
        return;
    }
    // Bytes the handler took are in its hands, so it has to do the cutting. After a cut to 0 the
    // next first block decides anew who keeps the data.
    if (taken_) {
        handler_->OnDownloadCut(bytes);
        taken_ = bytes != 0;
    } else {
        download_.resize(bytes);
    }
    held_ = bytes;
}

void DfuDevice::EndDownload() {
    manifestReply_ = DfuReply{};
    if (held_ != 0 && handler_) {
        // The handler runs now, in the request that ends the download; its status and timing come
        // out with the GETSTATUS requests that follow.
        manifestReply_ = taken_ ? handler_->OnTakenDownload(*link_) : handler_->OnDownload(download_, *link_);
        // Left in action_, the wish would take the device off the bus with this very request,
        // before the host could read the status. FinishManifestation or Restart puts it back.
        if (manifestReply_.busRequestAfterStatus) {
            actionAfterManifest_ = std::exchange(action_, std::nullopt);
        }
    }
    // Cleared directly and not through CutDownload: the handler has been given the whole download
    // and must not be told that it was cut.
    download_.clear();
    held_ = 0;
    taken_ = false;
    manifestDue_ = true;
    manifestDone_ = false;
    state_ = usb::dfuMANIFEST_SYNC;
}

TransferResult DfuDevice::ReceiveBulk(std::span<const uint8_t> out) {
    // Data without an open announcement fails the pipe and leaves the state alone, unlike too much
    // data below, which is a DFU error.
    if (state_ != usb::dfuDNLOAD_SYNC || !blockOpen_) {
        return TransferResult::Failed(UsbError::Pipe);
    }
    const std::size_t had = block_.size();
    // With 4096 announced and 4000 in hand, a transfer of 512 is too long and loses the whole
    // block.
    if (had + out.size() > blockExpected_) {
        return DfuStall();
    }
    if (had == 0 && out.size() == blockExpected_) {
        // The whole block in one transfer: straight from the host's buffer to where it goes.
        blockOpen_ = false;
        BlockReceived(out);
    } else {
        block_.insert(block_.end(), out.begin(), out.end());
        // Pieces gather until the announced size is reached exactly; until then blockOpen_ stays
        // set, and a GETSTATUS would fail the block.
        if (block_.size() == blockExpected_) {
            blockOpen_ = false;
            BlockReceived(block_);
            block_.clear();
        }
    }
    return TransferResult::Done(out.size());
}

TransferResult DfuDevice::Upload(std::span<uint8_t> in, const DfuFault* shape) {
    if (state_ != usb::dfuIDLE && state_ != usb::dfuUPLOAD_IDLE) {
        return DfuStall();
    }
    state_ = usb::dfuIDLE; // one answer per request, however long it is
    // SendBulk prefers a direct answer, so one left from an earlier upload would hide the new one.
    directAnswer_.reset();
    // An answer the handler copies itself goes straight into the host's buffer (unless a fault
    // shapes it, which needs it in hand).
    const std::optional<std::size_t> direct =
        handler_ && shape == nullptr ? handler_->OnUploadLength(*link_) : std::nullopt;
    if (direct) {
        if (!config_.descriptors.bulk) {
            // What does not fit is lost, since the next upload asks the handler for a new answer.
            const std::size_t n = std::min(*direct, in.size());
            handler_->CopyUpload(0, in.first(n));
            return TransferResult::Done(n);
        }
        // Only the length is kept; SendBulk has the handler copy the bytes when the host reads
        // them.
        directAnswer_ = direct;
        bulkAnswer_.clear();
        bulkAnswerPos_ = 0;
        const auto count = static_cast<uint32_t>(*direct);
        return AnswerCount(count, in);
    }
    if (handler_) {
        handler_->OnUpload(answer_, *link_);
    } else {
        answer_.clear();
    }
    if (!config_.descriptors.bulk) {
        return Answer(answer_, in, shape);
    }
    // Shaped before the count is taken, so a short or long answer announces its real size.
    // BulkCount alone makes the two differ: 100 bytes announced as 120 leave the host waiting for
    // 20 that end in a timeout.
    Shape(answer_, shape);
    const uint32_t count = (shape != nullptr && shape->action == DfuFault::Action::BulkCount)
                               ? shape->value
                               : static_cast<uint32_t>(answer_.size());
    bulkAnswer_.swap(answer_); // the answer before goes back to the handler next time
    bulkAnswerPos_ = 0;
    return AnswerCount(count, in);
}

TransferResult DfuDevice::SendBulk(std::span<uint8_t> in) {
    if (directAnswer_) {
        if (bulkAnswerPos_ >= *directAnswer_) {
            return TransferResult::Failed(UsbError::Timeout);
        }
        // The answer goes out in as many reads as the host's buffer needs: 1000 bytes into 512
        // give 512, then 488, then a timeout.
        const std::size_t n = std::min(in.size(), *directAnswer_ - bulkAnswerPos_);
        handler_->CopyUpload(bulkAnswerPos_, in.first(n));
        bulkAnswerPos_ += n;
        return TransferResult::Done(n);
    }
    if (bulkAnswerPos_ >= bulkAnswer_.size()) {
        return TransferResult::Failed(UsbError::Timeout); // nothing to send: the host waits in vain
    }
    const std::size_t n = std::min(in.size(), bulkAnswer_.size() - bulkAnswerPos_);
    std::copy_n(bulkAnswer_.begin() + static_cast<std::ptrdiff_t>(bulkAnswerPos_), n, in.begin());
    bulkAnswerPos_ += n;
    return TransferResult::Done(n);
}

// The request that carries a download forward. The first one after a block starts the busy time
// from the stored reply; one after that time finds the sync state again, set by Settle, with no
// reply due, and finishes. During the busy time it just reports the time left.
TransferResult DfuDevice::GetStatus(std::span<uint8_t> in, const DfuFault* shape) {
    switch (state_) {
    case usb::dfuDNLOAD_SYNC:
        if (blockOpen_) { // announced bulk data never came
            DropBlock();
            state_ = usb::dfuERROR;
            status_ = usb::errNOTDONE;
        } else if (blockReplyDue_) {
            blockReplyDue_ = false;
            BeginBusy(blockReply_, usb::dfuDNBUSY);
        } else {
            FinishBlock(afterBusyStatus_);
        }
        break;
    case usb::dfuMANIFEST_SYNC:
        if (manifestDue_) {
            manifestDue_ = false;
            BeginBusy(manifestReply_, usb::dfuMANIFEST);
        } else {
            FinishManifestation(afterBusyStatus_);
        }
        break;
    default:
        break;
    }
    // Read after the switch, so the answer shows the new state. The field has 24 bits, hence the
    // cap; 300 ms are sent as 2C 01 00.
    const uint32_t poll = Busy() ? std::min<uint32_t>(Left(announcedUntil_), 0xFFFFFF) : 0;
    std::array<uint8_t, usb::kDfuStatusLength> answer{status_, 0, 0, 0, state_, 0};
    platform::text::SetU24Le(&answer[1], poll);
    return Answer(answer, in, shape);
}

// busyMs is how long the device really works, pollTimeoutMs what it tells the host; without busyMs
// the two are the same. If both are 0 the work finishes at once, and the same GETSTATUS shows the
// outcome.
void DfuDevice::BeginBusy(const DfuReply& reply, uint8_t busyState) {
    const uint32_t busy = reply.busyMs.value_or(reply.pollTimeoutMs);
    if (reply.pollTimeoutMs == 0 && busy == 0) {
        if (busyState == usb::dfuDNBUSY) {
            FinishBlock(reply.status);
        } else {
            FinishManifestation(reply.status);
        }
        return;
    }
    const uint32_t now = platform::TickMs();
    busyUntil_ = now + busy;
    // The host is never told less than the real time: poll 100 with busy 500 announces 500, poll
    // 100 with busy 20 announces 100 although the device is ready after 20.
    announcedUntil_ = now + std::max(busy, reply.pollTimeoutMs);
    // A failure stays hidden while the device is busy and shows up when the work is finished.
    afterBusyStatus_ = reply.status;
    state_ = busyState;
    status_ = usb::DFU_OK;
}

void DfuDevice::FinishBlock(uint8_t status) {
    state_ = status == usb::DFU_OK ? usb::dfuDNLOAD_IDLE : usb::dfuERROR;
    status_ = status;
    if (status != usb::DFU_OK) {
        CutDownload(blockStart_); // a block the device failed is not kept: the host sends it again
    }
}

void DfuDevice::FinishManifestation(uint8_t status) {
    // Serve takes the action at the end of the current request, so a host reading the status gets
    // it before the device leaves.
    if (actionAfterManifest_) {
        action_ = std::exchange(actionAfterManifest_, std::nullopt);
    }
    status_ = status;
    if (status != usb::DFU_OK) {
        state_ = usb::dfuERROR;
    } else if (config_.descriptors.manifestationTolerant) {
        state_ = usb::dfuIDLE;
    } else {
        state_ = usb::dfuMANIFEST; // waits for a reset
        manifestDone_ = true;
    }
}

bool DfuDevice::Busy() const {
    // dfuMANIFEST has two meanings: still working, or done and waiting for a reset. manifestDone_
    // tells them apart; without it, a finished device would count as busy.
    return state_ == usb::dfuDNBUSY || (state_ == usb::dfuMANIFEST && !manifestDone_);
}

// Moves a device whose busy time is over on to the state it then is in. The clock is read only while
// it is busy: every request passes here.
void DfuDevice::Settle() {
    if (!Busy() || Left(busyUntil_) != 0) {
        return;
    }
    if (state_ == usb::dfuDNBUSY) {
        // Back to the sync state with the reply already used, so the next GETSTATUS goes to
        // FinishBlock.
        state_ = usb::dfuDNLOAD_SYNC;
    } else if (state_ == usb::dfuMANIFEST && !manifestDone_) {
        // A tolerant device waits for a GETSTATUS to finish; the other kind finishes here, on
        // whatever request comes first after the time is over.
        if (config_.descriptors.manifestationTolerant) {
            state_ = usb::dfuMANIFEST_SYNC;
        } else {
            FinishManifestation(afterBusyStatus_);
        }
    }
}

TransferResult DfuDevice::BusReset() {
    if (state_ == usb::appIDLE) {
        return TransferResult::Done(0);
    }
    // After a detach, or in DFU mode: the device restarts in DFU mode.
    Restart(usb::dfuIDLE, usb::DFU_OK);
    if (handler_) {
        handler_->OnAbort();
    }
    return TransferResult::Done(0);
}

TransferResult DfuDevice::DfuStall() {
    // A block whose status the host has not seen yet is failed with the request: it is sent again.
    DropBlock();
    // DropBlock had to run first, because it tells an unfinished block by the state this
    // overwrites. In the application states there is no error state to enter, so the state stays.
    if (InDfuMode()) {
        state_ = usb::dfuERROR;
        status_ = usb::errSTALLEDPKT;
    }
    return TransferResult::Failed(UsbError::Pipe);
}

void DfuDevice::Restart(uint8_t state, uint8_t status) {
    if (actionAfterManifest_) {
        // Reset before the reply was asked for: the phone has started its new code all the same.
        action_ = std::exchange(actionAfterManifest_, std::nullopt);
    }
    state_ = state;
    status_ = status;
    // Tells a handler that took blocks to let them go, and empties download_ otherwise; the fields
    // of the block in progress follow.
    CutDownload(0);
    block_.clear();
    blockStart_ = 0;
    blockExpected_ = 0;
    blockOpen_ = false;
    blockReplyDue_ = false;
    manifestDue_ = false;
    manifestDone_ = false;
    busyUntil_ = announcedUntil_ = platform::TickMs();
    afterBusyStatus_ = usb::DFU_OK;
    bulkAnswer_.clear();
    bulkAnswerPos_ = 0;
    directAnswer_.reset();
}

bool DfuDevice::InDfuMode() const {
    // DFU numbers its states with appIDLE and appDETACH below dfuIDLE, so one comparison is
    // enough.
    return state_ >= usb::dfuIDLE;
}

uint32_t DfuDevice::Left(uint32_t until) const {
    // The signed difference survives the wrap of the 32-bit tick count: until 0x10 and now
    // 0xFFFFFFF0 leave 32 ms. It holds for spans below 2^31 ms, about 24 days.
    const auto left = static_cast<int32_t>(until - platform::TickMs());
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

uint64_t DfuDevice::Attach() {
    std::lock_guard lock(mutex_);
    // Parked descriptors take effect here, before the new attachment number is handed out. Faults,
    // their counts and the records carry over.
    if (nextDescriptors_) {
        config_.descriptors = std::move(*nextDescriptors_);
        nextDescriptors_.reset();
    }
    Restart(config_.startState, config_.startStatus);
    attachment_ = ++lastAttachment_;
    return attachment_;
}

void DfuDevice::Detach(std::optional<DfuDescriptors> next) {
    std::lock_guard lock(mutex_);
    attachment_ = 0;
    // Without a new set, one parked by the handler stays for the next Attach.
    if (next) {
        nextDescriptors_ = std::move(next);
    }
}

void DfuDevice::PowerOff() {
    std::lock_guard lock(mutex_);
    // Waiting bus actions are dropped before anything else, so the Restart in the next Attach
    // cannot bring them back.
    action_.reset();
    actionAfterManifest_.reset();
    CutDownload(0);
    if (handler_) {
        handler_->OnPowerLost();
    }
}

bool DfuDevice::Attached() const {
    std::lock_guard lock(mutex_);
    return attachment_ != 0;
}

uint64_t DfuDevice::Attachment() const {
    std::lock_guard lock(mutex_);
    return attachment_;
}

// Returns a copy, since Attach may replace the set once the lock is released.
DfuDescriptors DfuDevice::Descriptors() const {
    std::lock_guard lock(mutex_);
    return config_.descriptors;
}

bool DfuDevice::AccessDenied() const {
    std::lock_guard lock(mutex_);
    return config_.accessDenied;
}

void DfuDevice::SetAccessDenied(bool denied) {
    std::lock_guard lock(mutex_);
    config_.accessDenied = denied;
}

uint8_t DfuDevice::State() const {
    std::lock_guard lock(mutex_);
    // Settle is not run here, so a device whose busy time is over still shows the busy state until
    // the next request.
    return state_;
}

uint8_t DfuDevice::Status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void DfuDevice::SetState(uint8_t state, uint8_t status) {
    std::lock_guard lock(mutex_);
    // Goes through Restart, so a download in hand and a pending upload answer are lost too.
    Restart(state, status);
}

uint32_t DfuDevice::ReenumerateDelayMs() const {
    std::lock_guard lock(mutex_);
    return config_.reenumerateDelayMs;
}

void DfuDevice::AddFault(const DfuFault& fault) {
    std::lock_guard lock(mutex_);
    config_.faults.push_back(fault);
    // The new fault counts from now on; requests served before do not bring it closer to its hit.
    faultCounts_.emplace_back();
    ++liveFaults_;
}

void DfuDevice::ClearFaults() {
    std::lock_guard lock(mutex_);
    config_.faults.clear();
    faultCounts_.clear();
    liveFaults_ = 0;
}

std::vector<DfuRequestRecord> DfuDevice::Requests() const {
    std::lock_guard lock(mutex_);
    std::vector<DfuRequestRecord> requests;
    requests.reserve(records_.size());
    for (std::size_t i = 0; i < records_.size(); ++i) {
        // Starts at the oldest entry and wraps. Until the ring is full recordsStart_ is 0, and
        // this is the plain order.
        const KeptRequest& kept = records_[(recordsStart_ + i) % records_.size()];
        requests.push_back(kept.request);
        requests.back().data.assign(kept.bytes.begin(), kept.bytes.begin() + kept.count);
    }
    return requests;
}

void DfuDevice::ClearRequests() {
    std::lock_guard lock(mutex_);
    records_.clear();
    // Has to go back to 0 with the entries, because records_ then fills from the front again.
    recordsStart_ = 0;
}

void DfuDevice::SetRecording(bool on) {
    std::lock_guard lock(mutex_);
    config_.record = on;
}

std::size_t DfuDevice::PendingDownload() const {
    std::lock_guard lock(mutex_);
    // Includes bytes the handler took, which are not in download_.
    return held_;
}

} // namespace phonesim
