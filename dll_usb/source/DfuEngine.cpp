// The DFU transfer engine of CUsbManager: every message, payload and answer as DFU 1.1 transfers.

#include "dll_usb/source/UsbManager.h"

#include <algorithm>
#include <array>

namespace usb = platform::usb;

namespace {

constexpr int kMaxDownloadRequest = 4096;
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
StatusEffect EffectOf(uint8_t status) {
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

} // namespace

struct CUsbManager::Transfer {
    bool upload = false;
    bool done = false;
    bool lost = false;
    bool progressed = false; // this pass moved data or waited the time the device asked for
    int recoveries = 0;
    int failedRequests = 0;
    int idlePasses = 0;
};

// --- Send and receive ---

int CUsbManager::SendPacket(const LinkPayload& data, uint8_t phase, int command) {
    if (record_ == nullptr || record_->packet_size <= 0) {
        return COMERR_NOTINITIALIZED;
    }
    if (!BlockFits(data, phase)) {
        return COMERR_BADPARAMETER;
    }
    const uint16_t state = DFU_Dnload(data, phase);
    if (Aborted()) {
        return COMERR_ABORT;
    }
    if (transferLost_ || (state != usb::dfuIDLE && state != kStop) || notDoneStop_ != 0) {
        return COMERR_TRANSFER;
    }
    if (device_->TargetErrorMark() != 0) {
        device_->SetTargetErrorMark(0);
        const int fetched = FetchErrorCode();
        if (fetched != COM_OK) {
            return fetched;
        }
    }
    if (targetCode_ != 0) {
        return MapTargetCode(targetCode_, command);
    }
    if (state == kStop && command >= UNLOCK_HCM && command <= VERIF_DWL_EXEC) {
        return COMERR_TRANSFER; // the jump commands must be seen to arrive
    }
    return COM_OK;
}

// After a long wait that ended in dfuERROR the phone keeps the reason: ask for it.
int CUsbManager::FetchErrorCode() {
    const uint8_t opcode = kGetErrorCodeOpcode;
    const uint16_t sent = DFU_Dnload(LinkPayload{&opcode, {}, 1}, 0);
    const bool sentOk = !transferLost_ && (sent == usb::dfuIDLE || sent == kStop) && notDoneStop_ == 0;
    std::array<uint8_t, 4> answer{};
    int length = static_cast<int>(answer.size());
    const bool readOk = sentOk && DFU_Upload(answer.data(), length) == usb::dfuIDLE && !transferLost_;
    if (Aborted()) {
        return COMERR_ABORT;
    }
    if (!readOk || length < 2) {
        return COMERR_TRANSFER; // without the code the command cannot be taken as done
    }
    targetCode_ = static_cast<uint16_t>(answer[0] | (answer[1] << 8));
    return COM_OK;
}

int CUsbManager::ReceivePacket(int length, uint8_t* buffer, int& received) {
    int count = length;
    const uint16_t state = DFU_Upload(buffer, count);
    if (Aborted()) {
        return COMERR_ABORT;
    }
    if (transferLost_ || state != usb::dfuIDLE) {
        return COMERR_TRANSFER;
    }
    received = count;
    return MapReceiveTargetCode(targetCode_);
}

uint8_t CUsbManager::InterpretStatus(uint8_t status, uint8_t state) {
    dfuState_ = state;
    switch (EffectOf(status)) {
    case StatusEffect::Error:
        dfuState_ = usb::dfuERROR;
        break;
    case StatusEffect::Stop:
        transferPhase_ = 0;
        dfuState_ = kStop;
        break;
    case StatusEffect::NotDone:
        if (state != usb::dfuERROR) {
            dfuState_ = kStop;
            notDoneStop_ = 1;
        }
        break;
    case StatusEffect::Keep:
        break;
    }
    return status;
}

// --- Pieces shared by both transfers ---

bool CUsbManager::Request(Transfer& t, bool ok) {
    t.failedRequests = ok ? 0 : t.failedRequests + 1;
    return ok;
}

void CUsbManager::EndPass(Transfer& t) {
    if (abortRequested_.load() != 0 && dfuState_ == usb::dfuERROR) {
        dfuState_ = kStop;
    }
    t.idlePasses = t.progressed ? 0 : t.idlePasses + 1;
    t.progressed = false;
    if (t.failedRequests >= kMaxFailedRequests || t.idlePasses >= kMaxIdlePasses) {
        t.lost = true;
    }
}

void CUsbManager::DetachOrReset(Transfer& t) {
    if (dfuState_ == usb::appIDLE) {
        if (detachStep_ == kDetachWanted) {
            if (Request(t, device_->Detach())) {
                dfuState_ = usb::appDETACH;
                detachStep_ = kResetWanted;
            } else {
                dfuState_ = kStop;
            }
        } else {
            detachStep_ = kDetachInvalid;
            if (!t.upload) {
                dfuState_ = usb::dfuERROR;
            }
        }
    } else if (detachStep_ == kResetWanted || detachStep_ == kDetachWanted) {
        // Detached (by us, or already when found): the reset starts DFU mode.
        Request(t, device_->ResetDevice());
        stateReread_ = 1;
    }
}

void CUsbManager::ManifestSync(Transfer& t) {
    const bool tolerant =
        (device_->FunctionalDescriptor().bmAttributes & usb::kDfuManifestationTolerant) != 0;
    // A tolerant device is back in dfuIDLE: a download is over; an upload goes on to its request.
    auto endInIdle = [&] {
        if (tolerant) {
            dfuState_ = usb::dfuIDLE;
            t.done = !t.upload;
        }
    };
    if (!Request(t, device_->GetStatus())) {
        dfuState_ = usb::dfuERROR;
        detachStep_ = kDetachFailed;
        return;
    }
    if (targetCode_ == 0) {
        targetCode_ = InterpretStatus(device_->LastStatus().status, device_->LastStatus().state);
    }
    if (notDoneStop_ != 0 && dfuState_ == kStop) {
        Request(t, device_->ClearStatus());
        endInIdle();
        return;
    }
    const uint32_t poll = device_->LastStatus().pollTimeout;
    t.progressed = t.progressed || poll > 0;
    device_->WaitPollTimeout();
    // A failed request leaves the preset status (errSTALLEDPKT), which is taken like an answer.
    Request(t, device_->GetStatus());
    uint8_t status = device_->LastStatus().status;
    if (status == usb::errSTALLEDPKT && poll < kShortPollMs) {
        status = usb::errNOTDONE;
    }
    if (targetCode_ == 0) {
        targetCode_ = InterpretStatus(status, device_->LastStatus().state);
    }
    if (targetCode_ != 0 && targetCode_ != usb::errSTALLEDPKT) {
        Request(t, device_->GetStatus());
    }
    endInIdle();
}

void CUsbManager::Recover(Transfer& t) {
    if (!Request(t, device_->GetStatus())) {
        dfuState_ = kStop;
        detachStep_ = kDetachFailed;
        return;
    }
    stateReread_ = 1;
    ++t.recoveries;
    device_->WaitPollTimeout();
    if (device_->LastStatus().state == usb::dfuERROR) {
        Request(t, device_->ClearStatus());
    }
    if (t.recoveries >= kMaxRecoveries) {
        dfuState_ = kStop;
    }
}

// The states both transfers meet alike.
void CUsbManager::CommonState(Transfer& t) {
    switch (dfuState_) {
    case usb::appIDLE:
    case usb::appDETACH:
        DetachOrReset(t);
        break;
    case usb::dfuMANIFEST_SYNC:
        ManifestSync(t);
        break;
    case usb::dfuERROR:
        Recover(t);
        break;
    case usb::dfuMANIFEST_WAIT_RESET:
    case usb::dfuUPLOAD_IDLE:
        // Left by a transfer of someone else: abort it and look again.
        Request(t, device_->AbortDfu());
        stateReread_ = 1;
        break;
    case kStop:
        break;
    default: // out of this transfer's context, or a state DFU does not know
        stateReread_ = 1;
        break;
    }
}

void CUsbManager::ReportProgress(uint32_t sum, uint32_t total) {
    if (progressCallback_ == nullptr || total == 0 ||
        std::find(kSilentTotals.begin(), kSilentTotals.end(), total) != kSilentTotals.end()) {
        return;
    }
    // In 64 bits: the tenths would overflow 32 bits beyond 429 MB.
    const uint64_t s = sum;
    const uint64_t value = total < 10 ? s * 100 / total : (s / 10) * 100 / (total / 10) + 1;
    progressCallback_(progressUserData_, static_cast<int>(value));
}

// --- The download ---

uint16_t CUsbManager::DFU_Dnload(const LinkPayload& data, uint8_t phase) {
    const bool tolerant =
        (device_->FunctionalDescriptor().bmAttributes & usb::kDfuManifestationTolerant) != 0;
    const int wTransferSize = device_->FunctionalDescriptor().wTransferSize;
    const int payloadTotal = data.length;
    int total = data.length;
    targetCode_ = 0;
    notDoneStop_ = 0;
    transferPhase_ = phase;
    int blockSize = phase == 1 ? std::min(record_->packet_size, total) : total;
    int transferSize = std::min(wTransferSize, kMaxDownloadRequest);
    abortRequested_.store(0);
    dfuState_ = usb::appIDLE;
    uint16_t counter = 0;
    stateReread_ = 1;

    Transfer t;
    std::vector<uint8_t> buffer; // a block read from a payload file
    int position = 0;            // payload: where the current block begins
    int written = 0;             // message: bytes sent so far; payload: of the current block
    uint32_t progressSum = 0;

    // One DNLOAD: the message from `written` on, or the current payload block (nothing once it is
    // written: the zero-length DNLOAD that ends the transfer). Returns the bytes it moved, -1 on failure.
    auto dnload = [&]() -> int {
        const int before = written;
        bool ok = false;
        if (phase == 0) {
            ok = device_->DnloadBlock(data.data, total, counter, written, transferSize);
        } else if (blockSize == 0 || written >= blockSize) {
            int none = 0;
            static const uint8_t kNothing = 0;
            ok = device_->DnloadBlock(&kNothing, 0, counter, none, transferSize);
            return Request(t, ok) ? 0 : -1;
        } else {
            const uint8_t* block =
                data.Block(static_cast<std::size_t>(position), static_cast<std::size_t>(blockSize), buffer);
            if (block == nullptr) {
                t.lost = true; // the payload file cannot be read any more
                return -1;
            }
            ok = device_->DnloadBlock(block, blockSize, counter, written, transferSize);
        }
        if (!Request(t, ok)) {
            return -1;
        }
        t.progressed = t.progressed || written > before;
        return written - before;
    };

    while (!t.done && dfuState_ != kStop && !Aborted() && !t.lost) {
        if (stateReread_ != 0) {
            dfuState_ = Request(t, device_->GetState()) ? device_->LastState() : kStop;
            stateReread_ = 0;
        }
        // Once the phone reported an error and is out of dfuERROR, its answers no longer move this
        // transfer: it ends here with that code.
        if (targetCode_ != 0 && dfuState_ != usb::dfuERROR && dfuState_ != kStop) {
            dfuState_ = kStop;
            break;
        }
        switch (dfuState_) {
        case usb::dfuIDLE: {
            const int moved = dnload();
            if (moved < 0) {
                dfuState_ = usb::dfuERROR;
                detachStep_ = kDetachFailed;
            } else {
                if (phase == 1) {
                    position += moved;
                }
                stateReread_ = 1;
            }
            break;
        }
        case usb::dfuDNLOAD_SYNC:
            if (!Request(t, device_->GetStatus())) {
                dfuState_ = usb::dfuERROR;
                detachStep_ = kDetachFailed;
            } else if (targetCode_ == 0) {
                targetCode_ = InterpretStatus(device_->LastStatus().status, device_->LastStatus().state);
            }
            stateReread_ = 0;
            break;
        case usb::dfuDNBUSY: {
            const uint32_t poll = device_->LastStatus().pollTimeout;
            t.progressed = t.progressed || poll > 0;
            device_->WaitPollTimeout();
            if (Request(t, device_->GetStatus())) {
                uint8_t status = device_->LastStatus().status;
                if (status == usb::errSTALLEDPKT && poll < kShortPollMs) {
                    status = usb::errNOTDONE;
                }
                if (targetCode_ == 0) {
                    targetCode_ = InterpretStatus(status, device_->LastStatus().state);
                }
            }
            break;
        }
        case usb::dfuDNLOAD_IDLE: {
            if (phase == 1) {
                written = 0;
                transferSize = std::min(wTransferSize, kMaxDownloadRequest);
                if (position >= total || downloadRunning_.load() == 0) {
                    blockSize = 0; // the end of the payload
                    total = 0;
                } else {
                    blockSize = std::min(blockSize, total - position);
                }
            }
            const int moved = dnload();
            if (moved < 0) {
                dfuState_ = usb::dfuERROR;
                detachStep_ = kDetachFailed;
                stateReread_ = 1;
            } else if (moved == 0 && tolerant && phase == 0) {
                dfuState_ = usb::dfuMANIFEST_SYNC;
            } else if (phase == 1 && total != 0) {
                if (written != blockSize) {
                    dfuState_ = usb::dfuERROR;
                } else {
                    position += written;
                    dfuState_ = usb::dfuDNLOAD_SYNC;
                    progressSum += static_cast<uint32_t>(written);
                    ReportProgress(progressSum, static_cast<uint32_t>(payloadTotal));
                }
            } else if (total != 0 || phase == 0) {
                stateReread_ = 1;
            } else {
                dfuState_ = usb::dfuMANIFEST_SYNC;
            }
            break;
        }
        case usb::dfuMANIFEST:
            t.done = true; // a device that is not manifestation tolerant: the transfer fails there
            break;
        default:
            CommonState(t);
            break;
        }
        EndPass(t);
    }

    if (abortRequested_.load() != 0) {
        device_->SetDriverMode(kAbortDriverMode);
        device_->AbortDfu();
        abortRequested_.store(0);
    }
    if (t.lost) {
        device_->AbortDfu(); // drop what the device holds of this transfer
    }
    transferLost_ = t.lost;
    stateReread_ = 1;
    return dfuState_;
}

// --- The upload ---

uint16_t CUsbManager::DFU_Upload(uint8_t* buffer, int& length) {
    Trace(Format("DFU_Upload (%d)\n", length));
    int transferSize = std::min<int>(device_->FunctionalDescriptor().wTransferSize, kMaxUploadRequest);
    abortRequested_.store(0);
    dfuState_ = usb::appIDLE;
    stateReread_ = 1;
    uint16_t counter = 0;
    Transfer t;
    t.upload = true;

    while (!t.done && dfuState_ != kStop && !Aborted() && !t.lost) {
        if (stateReread_ != 0) {
            if (Request(t, device_->GetState())) {
                dfuState_ = device_->LastState();
                Trace(Format("Current DFU STATE : %d\n", dfuState_));
            } else {
                dfuState_ = kStop;
            }
            stateReread_ = 0;
        }
        switch (dfuState_) {
        case usb::dfuIDLE: {
            int received = 0;
            if (Request(t, device_->UploadBlock(buffer, counter, received, transferSize, length))) {
                dfuState_ = usb::dfuIDLE;
                t.done = true;
                length = received;
            } else {
                dfuState_ = kStop;
                detachStep_ = kUploadFailed;
                stateReread_ = 1;
            }
            break;
        }
        default:
            CommonState(t);
            break;
        }
        EndPass(t);
    }
    if (t.lost) {
        device_->AbortDfu();
    }
    transferLost_ = t.lost;
    stateReread_ = 1;
    return dfuState_;
}
