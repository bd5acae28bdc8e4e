#include "dll_usb/source/DfuEngine.h"

#include <algorithm>
#include <array>

namespace usb = platform::usb;

namespace {

constexpr int kMaxUploadRequest = static_cast<int>(CDevice::kUploadArea);
constexpr int kMaxRecoveries = 3;
// A phone that stops answering or answers nonsense must not hold the slot: a transfer gives up after
// this many failed requests in a row, or this many passes that moved no data and waited for nothing.
constexpr int kMaxFailedRequests = 3;
constexpr int kMaxIdlePasses = 100;
// A status 15 after a short poll time is a request the device did not finish.
constexpr uint32_t kShortPollMs = 1000;
constexpr uint16_t kDetachFailed = 13;
constexpr uint16_t kUploadFailed = 12;
constexpr uint16_t kDetachInvalid = 255;
constexpr uint8_t kAbortDriverMode = 2;
// Payload totals for which the phone's loaders take no progress.
constexpr std::array<uint32_t, 2> kSilentTotals = {0x20000, 0x21000};

enum class StatusEffect { Keep, Error, Stop, NotDone };

// What a GETSTATUS answer's bStatus does to the transfer.
constexpr StatusEffect ComputeEffect(uint8_t status) {
    if (status == usb::errNOTDONE) {
        return StatusEffect::NotDone;
    }
    if (status == usb::errWRITE || status == usb::errVERIFY ||
        ((status & 0x0F) == usb::errWRITE && status >= 0x13 && status <= 0x93)) {
        return StatusEffect::Stop; // write errors, with their detail in the high four bits
    }
    constexpr std::array<uint8_t, 16> kErrors = {2,  4,  5,  6,    8,    10,   11,   12,
                                                 13, 14, 15, 0x12, 0x22, 0x32, 0x42, 0x52};
    return std::find(kErrors.begin(), kErrors.end(), status) != kErrors.end() ? StatusEffect::Error
                                                                              : StatusEffect::Keep;
}

// Every GETSTATUS answer is looked up: the effects of all 256 codes, worked out at compile time.
constexpr std::array<StatusEffect, 256> kEffects = [] {
    std::array<StatusEffect, 256> effects{};
    for (std::size_t s = 0; s < effects.size(); ++s) {
        effects[s] = ComputeEffect(static_cast<uint8_t>(s));
    }
    return effects;
}();

StatusEffect EffectOf(uint8_t status) {
    return kEffects[status];
}

} // namespace

struct CDfuEngine::Transfer {
    bool upload = false;
    // A download: the bytes, and how far the device has them.
    const LinkPayload* data = nullptr;
    uint8_t phase = 0;
    int packetSize = 0;
    int total = 0;
    int sent = 0;               // bytes whose requests' status cycles are over
    int pending = 0;            // bytes of the request in flight: accepted, its status cycle not over
    bool pendingCounts = false; // that request counts for the progress
    bool endAccepted = false;   // the zero-length request that ends the download went through
    bool owed = false;          // the device said it is still working on the download: its verdict is due
    uint32_t progressSum = 0;
    std::vector<uint8_t> fileBlock;
    // An upload.
    uint8_t* into = nullptr;
    int length = 0;
    int received = 0;
    // How it goes.
    uint16_t counter = 0;
    bool done = false;
    bool lost = false;
    bool progressed = false; // this pass moved data or waited the time the device asked for
    int recoveries = 0;
    int failedRequests = 0;
    int idlePasses = 0;
};

CDfuEngine::CDfuEngine(CDevice& device, const std::atomic<int>& abortFlag,
                       const std::atomic<uint8_t>& downloadRunning)
    : device_(device), abortFlag_(abortFlag), downloadRunning_(downloadRunning) {}

void CDfuEngine::Begin(uint16_t state, uint16_t detachStep, bool stateReread) {
    state_ = state;
    detachStep_ = detachStep;
    stateReread_ = stateReread;
}

void CDfuEngine::SetProgressCallback(void* userData, ProgressCallback callback) {
    progressUserData_ = userData;
    progressCallback_ = callback;
}

bool CDfuEngine::Tolerant() const {
    return (device_.FunctionalDescriptor().bmAttributes & usb::kDfuManifestationTolerant) != 0;
}

// --- The download ---

DfuTransferResult CDfuEngine::Download(const LinkPayload& data, uint8_t phase, int packetSize) {
    Transfer t;
    t.data = &data;
    t.phase = phase;
    t.packetSize = packetSize;
    t.total = std::max(data.length, 0);
    targetCode_ = 0;
    notDoneStop_ = false;
    state_ = usb::appIDLE;
    stateReread_ = true;

    while (!t.done && state_ != kStop && !Aborted() && !t.lost) {
        if (stateReread_) {
            state_ = Request(t, device_.GetState()) ? device_.LastState() : kStop;
            stateReread_ = false;
        }
        // Once the phone reported an error and is out of dfuERROR, its answers no longer move this
        // transfer: it ends here with that code.
        if (targetCode_ != 0 && state_ != usb::dfuERROR && state_ != kStop) {
            state_ = kStop;
            break;
        }
        switch (state_) {
        case usb::dfuIDLE:
            OnIdle(t);
            break;
        case usb::dfuDNLOAD_SYNC:
            OnDnloadSync(t);
            break;
        case usb::dfuDNBUSY:
            OnDnBusy(t);
            break;
        case usb::dfuDNLOAD_IDLE:
            OnDnloadIdle(t);
            break;
        case usb::dfuMANIFEST:
            t.done = true; // a device that is not manifestation tolerant: the transfer fails there
            break;
        default:
            CommonState(t);
            break;
        }
        EndPass(t);
    }
    return Finish(t);
}

// dfuIDLE: the first request of the download, or, after a recovery, the request the device dropped
// with its error. A download whose end went through is over once the device is back here.
void CDfuEngine::OnIdle(Transfer& t) {
    if (t.endAccepted) {
        t.done = true;
        return;
    }
    t.pending = 0;
    SendNext(t, true);
}

void CDfuEngine::OnDnloadSync(Transfer& t) {
    stateReread_ = false;
    if (!Request(t, device_.GetStatus())) {
        state_ = usb::dfuERROR;
        detachStep_ = kDetachFailed;
    } else if (targetCode_ == 0) {
        Interpret(device_.LastStatus().status, device_.LastStatus().state);
    }
}

void CDfuEngine::OnDnBusy(Transfer& t) {
    const uint32_t poll = device_.LastStatus().pollTimeout;
    t.progressed = t.progressed || poll > 0;
    if (!Waited(t)) {
        return;
    }
    if (Request(t, device_.GetStatus())) {
        uint8_t status = device_.LastStatus().status;
        if (status == usb::errSTALLEDPKT && poll < kShortPollMs) {
            status = usb::errNOTDONE;
        }
        if (targetCode_ == 0) {
            Interpret(status, device_.LastStatus().state);
        }
    }
}

// dfuDNLOAD-IDLE: the device has the last request; the next one goes.
void CDfuEngine::OnDnloadIdle(Transfer& t) {
    Acknowledge(t);
    SendNext(t, false);
}

void CDfuEngine::SendNext(Transfer& t, bool fromIdle) {
    const auto failed = [&] {
        state_ = usb::dfuERROR;
        detachStep_ = kDetachFailed;
        stateReread_ = !fromIdle;
    };
    const bool ended = t.sent >= t.total || (t.phase == 1 && downloadRunning_.load() == 0);
    if (ended) {
        // The zero-length request that ends the download.
        int none = 0;
        int transferSize = 0;
        if (!Request(t, device_.DnloadBlock(nullptr, 0, t.counter, none, transferSize))) {
            failed();
            return;
        }
        t.endAccepted = true;
        t.progressed = true;
        state_ = usb::dfuMANIFEST_SYNC;
        return;
    }
    const int moved = SendData(t);
    if (moved < 0) {
        failed();
        return;
    }
    t.pending = moved;
    t.pendingCounts = !fromIdle;
    t.progressed = t.progressed || moved > 0;
    if (t.phase == 1 && !fromIdle) {
        state_ = usb::dfuDNLOAD_SYNC;
    } else {
        stateReread_ = true;
    }
}

// One request with data from where the device has it: a message from its first byte not yet
// acknowledged (as much as one request carries), or the payload's next block, which must go whole.
// Returns the bytes it moved, -1 when it failed.
int CDfuEngine::SendData(Transfer& t) {
    int transferSize = std::min<int>(device_.FunctionalDescriptor().wTransferSize, kMaxDownloadRequest);
    if (t.phase == 0) {
        int written = t.sent;
        if (!Request(t, device_.DnloadBlock(t.data->data, t.total, t.counter, written, transferSize))) {
            return -1;
        }
        return written - t.sent;
    }
    const int block = std::min(t.packetSize, t.total - t.sent);
    const uint8_t* bytes =
        t.data->Block(static_cast<std::size_t>(t.sent), static_cast<std::size_t>(block), t.fileBlock);
    if (bytes == nullptr) {
        t.lost = true; // the payload file cannot be read any more
        return -1;
    }
    int written = 0;
    if (!Request(t, device_.DnloadBlock(bytes, block, t.counter, written, transferSize))) {
        return -1;
    }
    return written == block ? block : -1;
}

void CDfuEngine::Acknowledge(Transfer& t) {
    if (t.pending == 0) {
        return;
    }
    t.sent += t.pending;
    if (t.phase == 1 && t.pendingCounts) {
        // The first block of a payload (sent from dfuIDLE) is not counted.
        t.progressSum += static_cast<uint32_t>(t.pending);
        ReportProgress(t.progressSum, static_cast<uint32_t>(t.total));
    }
    t.pending = 0;
}

void CDfuEngine::StartOver(Transfer& t) {
    if (t.upload || (t.sent == 0 && t.pending == 0 && !t.endAccepted)) {
        return;
    }
    t.sent = 0;
    t.pending = 0;
    t.endAccepted = false;
    t.owed = false;
    t.counter = 0; // block 0 starts a new download on the device
}

// --- The states both transfers meet ---

void CDfuEngine::OnAppState(Transfer& t) {
    if (state_ == usb::appIDLE) {
        if (detachStep_ == kDetachWanted) {
            if (Request(t, device_.Detach())) {
                state_ = usb::appDETACH;
                detachStep_ = kResetWanted;
            } else {
                state_ = kStop;
            }
        } else {
            detachStep_ = kDetachInvalid;
            if (!t.upload) {
                state_ = usb::dfuERROR;
            }
        }
    } else if (detachStep_ == kResetWanted || detachStep_ == kDetachWanted) {
        // Detached (by us, or already when found): the reset starts DFU mode.
        Request(t, device_.ResetDevice());
        StartOver(t);
        stateReread_ = true;
    }
}

void CDfuEngine::OnManifestSync(Transfer& t) {
    // A tolerant device is back in dfuIDLE: a download is over; an upload goes on to its request.
    const auto endInIdle = [&] {
        t.owed = false;
        if (Tolerant()) {
            state_ = usb::dfuIDLE;
            t.done = !t.upload;
        }
    };
    if (!Request(t, device_.GetStatus())) {
        state_ = usb::dfuERROR;
        detachStep_ = kDetachFailed;
        return;
    }
    const DfuStatusFields first = device_.LastStatus();
    if (targetCode_ == 0) {
        Interpret(first.status, first.state);
    }
    if (notDoneStop_ && state_ == kStop) {
        Request(t, device_.ClearStatus());
        endInIdle();
        return;
    }
    // Still working on what it was sent: its verdict is due, and losing it now loses the command.
    t.owed = t.owed || first.pollTimeout > 0 || first.state == usb::dfuMANIFEST;
    t.progressed = t.progressed || first.pollTimeout > 0;
    if (!Waited(t)) {
        return;
    }
    // A failed request leaves the preset status behind, which says nothing: the next pass asks again.
    if (!Request(t, device_.GetStatus())) {
        return;
    }
    uint8_t status = device_.LastStatus().status;
    if (status == usb::errSTALLEDPKT && first.pollTimeout < kShortPollMs) {
        status = usb::errNOTDONE;
    }
    if (targetCode_ == 0) {
        Interpret(status, device_.LastStatus().state);
    }
    if (targetCode_ != 0 && targetCode_ != usb::errSTALLEDPKT) {
        Request(t, device_.GetStatus());
    }
    endInIdle();
}

// dfuERROR: ask why, clear it and go on; the third time the transfer stops.
void CDfuEngine::OnError(Transfer& t) {
    if (!Request(t, device_.GetStatus())) {
        state_ = kStop;
        detachStep_ = kDetachFailed;
        return;
    }
    stateReread_ = true;
    ++t.recoveries;
    if (!Waited(t)) {
        return;
    }
    if (device_.LastStatus().state == usb::dfuERROR) {
        Request(t, device_.ClearStatus());
    }
    if (t.recoveries >= kMaxRecoveries) {
        state_ = kStop;
    }
}

// Left by a transfer of someone else: abort it (which drops what the device holds) and look again.
void CDfuEngine::OnLeftOver(Transfer& t) {
    Request(t, device_.AbortDfu());
    StartOver(t);
    stateReread_ = true;
}

void CDfuEngine::CommonState(Transfer& t) {
    switch (state_) {
    case usb::appIDLE:
    case usb::appDETACH:
        OnAppState(t);
        break;
    case usb::dfuMANIFEST_SYNC:
        OnManifestSync(t);
        break;
    case usb::dfuERROR:
        OnError(t);
        break;
    case usb::dfuMANIFEST_WAIT_RESET:
    case usb::dfuUPLOAD_IDLE:
        OnLeftOver(t);
        break;
    case kStop:
        break;
    default: // out of this transfer's context, or a state DFU does not know
        stateReread_ = true;
        break;
    }
}

void CDfuEngine::Interpret(uint8_t status, uint8_t state) {
    state_ = state;
    switch (EffectOf(status)) {
    case StatusEffect::Error:
        state_ = usb::dfuERROR;
        break;
    case StatusEffect::Stop:
        state_ = kStop;
        break;
    case StatusEffect::NotDone:
        if (state != usb::dfuERROR) {
            state_ = kStop;
            notDoneStop_ = true;
        }
        break;
    case StatusEffect::Keep:
        break;
    }
    targetCode_ = status;
}

bool CDfuEngine::Waited(Transfer& t) {
    if (!device_.WaitPollTimeout()) {
        t.lost = true;
        return false;
    }
    if (device_.TargetErrorMark() != 0) {
        // The device failed during the wait: the transfer ends, and the code it keeps decides.
        state_ = kStop;
        return false;
    }
    return true;
}

bool CDfuEngine::Request(Transfer& t, bool ok) {
    t.failedRequests = ok ? 0 : t.failedRequests + 1;
    return ok;
}

void CDfuEngine::EndPass(Transfer& t) {
    if (device_.DeviceGone()) {
        // Nothing more can be asked of a device that left the bus.
        state_ = kStop;
        t.lost = true;
    }
    t.idlePasses = t.progressed ? 0 : t.idlePasses + 1;
    t.progressed = false;
    if (t.failedRequests >= kMaxFailedRequests || t.idlePasses >= kMaxIdlePasses) {
        t.lost = true;
    }
}

DfuTransferResult CDfuEngine::Finish(Transfer& t) {
    if (abortRequested_.load() != 0 && !device_.DeviceGone()) {
        device_.SetDriverMode(kAbortDriverMode);
        device_.AbortDfu();
    } else if (t.lost && !device_.DeviceGone()) {
        device_.AbortDfu(); // drop what the device holds of this transfer
    }
    stateReread_ = true;
    DfuTransferResult r;
    r.state = state_;
    r.code = targetCode_;
    r.delivered = t.upload ? t.done : t.endAccepted && !t.owed;
    r.lost = t.lost;
    r.received = t.received;
    return r;
}

void CDfuEngine::ReportProgress(uint32_t sum, uint32_t total) {
    if (progressCallback_ == nullptr || total == 0 ||
        std::find(kSilentTotals.begin(), kSilentTotals.end(), total) != kSilentTotals.end()) {
        return;
    }
    // In 64 bits: the tenths would overflow 32 bits beyond 429 MB.
    const uint64_t s = sum;
    const uint64_t value = total < 10 ? s * 100 / total : (s / 10) * 100 / (total / 10) + 1;
    progressCallback_(progressUserData_, static_cast<int>(value));
}

// --- The upload ---

DfuTransferResult CDfuEngine::Upload(uint8_t* buffer, int length) {
    if (trace_) {
        trace_("DFU_Upload (" + std::to_string(length) + ")\n");
    }
    Transfer t;
    t.upload = true;
    t.into = buffer;
    t.length = length;
    state_ = usb::appIDLE;
    stateReread_ = true;

    while (!t.done && state_ != kStop && !Aborted() && !t.lost) {
        if (stateReread_) {
            if (Request(t, device_.GetState())) {
                state_ = device_.LastState();
                if (trace_) {
                    trace_("Current DFU STATE : " + std::to_string(state_) + "\n");
                }
            } else {
                state_ = kStop;
            }
            stateReread_ = false;
        }
        if (state_ == usb::dfuIDLE) {
            OnUploadIdle(t);
        } else {
            CommonState(t);
        }
        EndPass(t);
    }
    return Finish(t);
}

void CDfuEngine::OnUploadIdle(Transfer& t) {
    int received = 0;
    int transferSize = std::min<int>(device_.FunctionalDescriptor().wTransferSize, kMaxUploadRequest);
    if (Request(t, device_.UploadBlock(t.into, t.counter, received, transferSize, t.length))) {
        state_ = usb::dfuIDLE;
        t.done = true;
        t.received = received;
    } else {
        state_ = kStop;
        detachStep_ = kUploadFailed;
        stateReread_ = true;
    }
}
