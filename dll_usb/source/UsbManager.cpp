#include "dll_usb/source/UsbManager.h"

#include "platform/clock/Clock.h"
#include "platform/text/Format.h"
#include "platform/text/LittleEndian.h"
#include "platform/tracefile/TraceFile.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>

namespace usb = platform::usb;

namespace {

constexpr int kDiscoveryTries = 256;
constexpr uint32_t kDiscoveryPauseMs = 100;
constexpr uint32_t kBusyPollMs = 10;
constexpr uint8_t kJumpFirst = UNLOCK_HCM;
constexpr uint8_t kJumpLast = VERIF_DWL_EXEC;
// A device that keeps reporting a transfer state at open gets at most this many ABORTs.
constexpr int kMaxOpenAborts = 3;

// A message as the engine's data.
LinkPayload Bytes(std::span<const uint8_t> message) {
    LinkPayload p;
    p.data = message.data();
    p.length = static_cast<int>(message.size());
    return p;
}

} // namespace

std::string CUsbManager::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = platform::text::VFormat(format, args);
    va_end(args);
    return text;
}

std::atomic<int>& CUsbManager::AbortFlag() {
    static std::atomic<int> flag{0};
    return flag;
}

CUsbManager::CUsbManager(int deviceIndex, uint32_t startTick, int traceId, std::string traceFile)
    : deviceIndex_(deviceIndex), traceFile_(std::move(traceFile)), startTick_(startTick), traceId_(traceId) {}

CUsbManager::~CUsbManager() = default;

std::string CUsbManager::TraceLine(std::string_view text) const {
    std::string line = platform::tracefile::FormatElapsed(startTick_, platform::TickMs());
    line += ',';
    line += std::to_string(traceId_);
    line += ",DLL,USB MANAGER,3,";
    line += text;
    return line;
}

void CUsbManager::Trace(std::string_view text) {
    if (Tracing()) {
        platform::tracefile::AppendLine(traceFile_, TraceLine(text));
    }
}

void CUsbManager::SetProgressCallback(void* userData, ProgressCallback callback) {
    progressUserData_ = userData;
    progressCallback_ = callback;
    if (engine_) {
        engine_->SetProgressCallback(userData, callback);
    }
}

// --- Open and close ---

int CUsbManager::Open(LinkRecord* record) {
    if (Tracing()) {
        Trace(Format("DLL Version %s\n", kKvrUsbVersion));
    }
    std::string path(LinkRecordDevicePath(*record));
    if (opened_.load() != 0) {
        return COMERR_ALREADYINITIALIZED;
    }
    opened_.store(1);
    try {
        device_ = std::make_unique<CDevice>();
        engine_ = std::make_unique<CDfuEngine>(*device_, AbortFlag(), downloadRunning_);
    } catch (const std::bad_alloc&) {
        return COMERR_NOMEMORY;
    }
    device_->SetAbortFlag(&AbortFlag());
    device_->SetCancelFlag(&engine_->AbortRequest());
    engine_->SetProgressCallback(progressUserData_, progressCallback_);
    if (Tracing()) {
        engine_->SetTrace([this](std::string_view text) { pendingTrace_ += TraceLine(text); });
    }

    if (path.empty()) {
        bool found = false;
        for (int i = 0; i < kDiscoveryTries && !found; ++i) {
            if (AbortFlag().load() == 1) {
                return COMERR_ABORT; // the operator stopped: no point looking any further
            }
            platform::SleepMs(kDiscoveryPauseMs);
            int length = 0;
            found = device_->Discover(usb::kDownloadInterfaceClass, deviceIndex_, path, length);
        }
        if (!found) {
            return COMERR_NODEVICE;
        }
    }
    const int result = OpenSteps(record, path);
    if (result != COM_OK) {
        device_->Close();
    }
    return result;
}

int CUsbManager::OpenSteps(LinkRecord* record, const std::string& path) {
    if (!device_->Open(path)) {
        // Still "no device" for the caller; the log says why, above all a device node this user may not
        // open, which is the first thing a new station meets.
        if (Tracing()) {
            const usb::UsbError error = device_->OpenError();
            Trace(Format("CMD_OPEN Device %s cannot be opened: %s%s\n", path.c_str(), usb::ErrorName(error),
                         error == usb::UsbError::Access
                             ? " (this user has no read and write access to its USB device node)"
                             : ""));
        }
        return COMERR_NODEVICE;
    }
    if (Tracing()) {
        Trace(Format("CMD_OPEN Device %s\n", path.c_str()));
    }

    if (!device_->GetDeviceDescriptor()) {
        return COMERR_NODEVICE;
    }
    usbVersion_ = device_->GetUsbVersion();

    int language = 0;
    if (!ReadLanguage(language)) {
        return COMERR_NODEVICE;
    }
    if (Tracing()) {
        Trace(Format("CMD_STRING LangID %X\n", static_cast<unsigned>(language)));
    }
    // Read for diagnostics only; a device without them is still opened.
    const UsbDeviceDescriptor& d = device_->DeviceDescriptor();
    for (uint8_t index : {d.iManufacturer, d.iProduct, d.iSerialNumber}) {
        if (index != 0) {
            int count = 0;
            device_->GetStringDescriptor(index, language, count);
        }
    }

    uint8_t interfaceString = 0;
    if (!device_->GetConfigurationDescriptor(0, interfaceString)) {
        return COMERR_NODEVICE;
    }
    if (interfaceString != 0 && !ReadInterfaceText(interfaceString, language, record)) {
        return COMERR_NODEVICE;
    }
    Trace("CMD_GET_CONFIGDESCRIPTOR\n");

    if (!device_->GetFunctionnalDescriptor()) {
        return COMERR_NODEVICE;
    }
    Trace("CMD_GET_FUNCTDESCRIPTOR\n");
    return CheckDeviceState();
}

bool CUsbManager::ReadLanguage(int& language) {
    int count = 0;
    if (!device_->GetStringDescriptor(0, 0, count) || count < 4) {
        return false; // the language table holds at least one id after its 2-byte header
    }
    const auto& s = device_->StringBuffer();
    language = platform::text::GetU16Le(&s[2]);
    return true;
}

bool CUsbManager::ReadInterfaceText(uint8_t index, int language, LinkRecord* record) {
    int count = 0;
    if (!device_->GetStringDescriptor(index, language, count) || count < 2) {
        return false;
    }
    const auto& s = device_->StringBuffer();
    const std::size_t size = std::min<std::size_t>(static_cast<std::size_t>(count), s[0]);
    const std::size_t characters = size >= 2 ? (size - 2) / 2 : 0;
    std::string text;
    for (std::size_t i = 0; i < characters; ++i) {
        text += static_cast<char>(s[2 + 2 * i]); // the low byte of each UTF-16 character
    }
    SetLinkRecordInterfaceText(*record, text);
    device_->SetInterfaceName(std::move(text));
    return true;
}

// The device's DFU state decides how the first transfer begins.
int CUsbManager::CheckDeviceState() {
    for (int aborts = 0;;) {
        if (!device_->GetStatus()) {
            engine_->Begin(usb::appIDLE, CDfuEngine::kDetachWanted, false);
            return COMERR_NODEVICE;
        }
        switch (device_->LastStatus().state) {
        case usb::appIDLE:
        case usb::appDETACH:
            // Application mode: the first transfer detaches the device into DFU mode.
            engine_->Begin(usb::appIDLE, CDfuEngine::kDetachWanted, false);
            return COM_OK;
        case usb::dfuDNLOAD_SYNC:
        case usb::dfuDNLOAD_IDLE:
        case usb::dfuMANIFEST_SYNC:
        case usb::dfuMANIFEST_WAIT_RESET:
        case usb::dfuUPLOAD_IDLE:
            // A transfer left half done: abort it and look again.
            if (aborts == kMaxOpenAborts || !device_->AbortDfu()) {
                return COMERR_NODEVICE;
            }
            ++aborts;
            break;
        default:
            // dfuIDLE, dfuDNBUSY, dfuMANIFEST, dfuERROR (the first transfer recovers it), unknown.
            engine_->Begin(device_->LastStatus().state, 0, true);
            return COM_OK;
        }
    }
}

int CUsbManager::Close() {
    if (opened_.load() == 0) {
        return COMERR_NOTINITIALIZED;
    }
    opened_.store(0); // first: an abort on another thread that finds the device closed then knows why
    if (device_) {
        device_->Close();
    }
    return COM_OK;
}

// --- Commands ---

int CUsbManager::ComSendCmd(int command, int txLength, const uint8_t* tx, int rxLength, int timeoutMs,
                            uint8_t* rx, int* received) {
    (void)timeoutMs; // the USB link has no use for it
    if (opened_.load() == 0 || !device_) {
        return COMERR_NOTINITIALIZED;
    }
    // The link carries one command at a time: a command sent from a progress report of another would
    // run its transfers inside the other's, take its number and answer, and clear an abort asked of it.
    if (commands_.fetch_add(1) != 0) {
        commands_.fetch_sub(1);
        return COMERR_BADPARAMETER;
    }
    command_ = command;
    LinkPlan& plan = plan_;
    // Every return, also by an exception, ends the command's state.
    struct CommandEnd {
        CUsbManager& m;
        int command;
        LinkPlan& plan;
        bool ended = false;
        bool End() {
            ended = true;
            return m.EndCommand(command, plan);
        }
        ~CommandEnd() {
            if (!ended) {
                m.EndCommand(command, plan);
            }
        }
    } end{*this, command, plan};

    PlanLinkCommand(plan, command, txLength, tx, rxLength, rx);
    if (plan.result == COM_OK && !PlanFits(plan)) {
        plan.result = COMERR_BADPARAMETER;
    }
    if (plan.result == COM_OK && plan.eraseProgress) {
        device_->SetWaitProgress(1);
        // Also when none is registered now: a callback taken back is not called with its old pointer.
        device_->SetProgressCallback(progressUserData_, progressCallback_);
    }
    if (plan.result == COM_OK && plan.dataDownload) {
        downloadRunning_.store(1);
    }
    answerFollows_ = std::any_of(plan.steps.begin(), plan.steps.end(),
                                 [](const LinkStep& step) { return step.kind == LinkStep::Kind::Receive; });
    const int result = RunLinkPlan(plan, *this, rx, received);
    const bool aborted = end.End();
    return result == COM_OK && aborted ? COMERR_ABORT : result;
}

bool CUsbManager::EndCommand(int command, LinkPlan& plan) {
    device_->SetWaitProgress(0);
    if (command == CMD_LD_LOAD_DATA) {
        downloadRunning_.store(0);
    }
    // A payload file is not held open past its command.
    for (LinkStep& step : plan.steps) {
        step.payload.opened.reset();
    }
    // With the abort's lock: an abort that found this command running is seen here at the latest, and
    // its mark goes with the command, so that it cannot stop the next one.
    const std::lock_guard lock(abortMutex_);
    const bool aborted = Aborted();
    engine_->ClearAbort();
    commands_.fetch_sub(1);
    return aborted;
}

bool CUsbManager::PlanFits(const LinkPlan& plan) const {
    return std::all_of(plan.steps.begin(), plan.steps.end(), [this](const LinkStep& step) {
        switch (step.kind) {
        case LinkStep::Kind::Message:
            return BlockFits(Bytes(step.message), 0);
        case LinkStep::Kind::Payload:
            return BlockFits(step.payload, 1);
        case LinkStep::Kind::Receive:
            return true;
        }
        return true;
    });
}

bool CUsbManager::BlockFits(const LinkPayload& data, uint8_t phase) const {
    const LinkRecord* record = record_.load();
    const int packetSize = record != nullptr ? record->packet_size : 0;
    const int block = phase == 1 ? std::min(packetSize, data.length) : data.length;
    if (data.IsFile() && block > static_cast<int>(kMaxFileBlock)) {
        return false;
    }
    if (device_->IsBulkMode()) {
        return block <= CDevice::kMaxBulkBlock;
    }
    // Control mode: a message goes in as many requests as it needs, a payload block in one.
    const int request =
        std::min<int>(device_->FunctionalDescriptor().wTransferSize, CDfuEngine::kMaxDownloadRequest);
    return block == 0 || (request > 0 && (phase == 0 || block <= request));
}

int CUsbManager::SendMessage(std::span<const uint8_t> message, int command) {
    return SendPacket(Bytes(message), 0, command);
}

int CUsbManager::SendPayload(const LinkPayload& payload, int command) {
    return SendPacket(payload, 1, command);
}

int CUsbManager::Receive(std::span<uint8_t> into, int& received) {
    return ReceivePacket(static_cast<int>(into.size()), into.data(), received);
}

void CUsbManager::SetDriverMode(uint8_t mode) {
    device_->SetDriverMode(mode);
}

// --- Send and receive ---

int CUsbManager::SendPacket(const LinkPayload& data, uint8_t phase, int command) {
    const LinkRecord* record = record_.load();
    if (record == nullptr || record->packet_size <= 0) {
        return COMERR_NOTINITIALIZED;
    }
    if (!BlockFits(data, phase)) {
        return COMERR_BADPARAMETER;
    }
    const DfuTransferResult r = engine_->Download(data, phase, record->packet_size);
    if (Aborted()) {
        return COMERR_ABORT;
    }
    if (phase == 1 && downloadRunning_.load() == 0) {
        return COMERR_ABORT; // stopped by an abort after the block in flight: the payload is not whole
    }
    if ((r.state != usb::dfuIDLE && r.state != CDfuEngine::kStop) || engine_->NotDoneStop()) {
        return COMERR_TRANSFER;
    }
    if (device_->TargetErrorMark() != 0) {
        device_->SetTargetErrorMark(0);
        const int fetched = FetchErrorCode();
        if (fetched != COM_OK) {
            return fetched;
        }
    }
    if (engine_->TargetCode() != 0) {
        return ResultOfCode(engine_->TargetCode(), true);
    }
    // Stopping without a code counts as delivered only when the phone had the whole message and left
    // right after it (a jump); a transfer the engine gave up on is lost.
    if (!r.delivered) {
        return COMERR_TRANSFER;
    }
    if (r.state == CDfuEngine::kStop && command >= kJumpFirst && command <= kJumpLast) {
        return COMERR_TRANSFER; // the jump commands must be seen to arrive
    }
    return COM_OK;
}

// After a long wait that ended in dfuERROR the phone keeps the reason: ask for it.
int CUsbManager::FetchErrorCode() {
    const uint8_t opcode = kGetErrorCodeOpcode;
    const DfuTransferResult sent = engine_->Download(Bytes({&opcode, 1}), 0, 1);
    const bool sentOk = sent.delivered && !engine_->NotDoneStop() &&
                        (sent.state == usb::dfuIDLE || sent.state == CDfuEngine::kStop);
    std::array<uint8_t, 4> answer{};
    DfuTransferResult read;
    if (sentOk && !Aborted()) {
        read = engine_->Upload(answer.data(), static_cast<int>(answer.size()));
        FlushTrace();
    }
    if (Aborted()) {
        return COMERR_ABORT;
    }
    if (!read.delivered || read.state != usb::dfuIDLE || read.received < 2) {
        return COMERR_TRANSFER; // without the code the command cannot be taken as done
    }
    engine_->SetTargetCode(platform::text::GetU16Le(answer.data()));
    return COM_OK;
}

int CUsbManager::ReceivePacket(int length, uint8_t* buffer, int& received) {
    const DfuTransferResult r = engine_->Upload(buffer, length);
    FlushTrace();
    if (Aborted()) {
        return COMERR_ABORT;
    }
    if (r.lost || r.state != usb::dfuIDLE) {
        return COMERR_TRANSFER;
    }
    received = r.received;
    const uint16_t code = engine_->TargetCode();
    return code == 0 ? COM_OK : ResultOfCode(code, false);
}

int CUsbManager::ResultOfCode(uint16_t code, bool send) {
    const int mapped = send ? MapTargetCode(code, command_) : MapReceiveTargetCode(code);
    if (mapped != COM_OK) {
        return mapped;
    }
    if (send && answerFollows_ && MapReceiveTargetCode(code) != COM_OK) {
        return COM_OK; // the command's answer reports it
    }
    if (Tracing()) {
        const LinkCommandInfo* info = FindLinkCommand(command_);
        Trace(Format("Target code %u without a result on the %s of command %d %s: COMERR_TRANSFER\n",
                     static_cast<unsigned>(code), send ? "send" : "receive", command_,
                     info != nullptr ? info->name : ""));
    }
    return COMERR_TRANSFER;
}

void CUsbManager::FlushTrace() {
    if (!pendingTrace_.empty()) {
        platform::tracefile::AppendLine(traceFile_, pendingTrace_);
        pendingTrace_.clear();
    }
}

int CUsbManager::Abort() {
    if (opened_.load() == 0 || !device_) {
        return COMERR_NOTINITIALIZED;
    }
    // Only a command running now is asked to stop; an abort while none runs is served by the cancel
    // alone. The command in flight stops at its next pass (a long wait looks once a second), or ends
    // with COMERR_ABORT if it had no pass left.
    bool asked = false;
    {
        const std::lock_guard lock(abortMutex_);
        if (commands_.load() != 0) {
            engine_->RequestAbort();
            asked = true;
        }
    }
    // The wait for it is bounded: a worker whose progress report waits for this very thread would
    // never end it.
    for (uint32_t waited = 0; asked && waited < kAbortWaitMs; waited += kBusyPollMs) {
        if (commands_.load() == 0) {
            break;
        }
        platform::SleepMs(kBusyPollMs);
    }
    if (device_->CancelTransfer()) {
        return COM_OK;
    }
    return opened_.load() == 0 ? COMERR_NOTINITIALIZED : COMERR_ABORT; // closed meanwhile, or refused
}
