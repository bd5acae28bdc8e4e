#include "dll_usb/source/UsbManager.h"

#include "platform/clock/Clock.h"
#include "platform/tracefile/TraceFile.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>

namespace usb = platform::usb;

namespace {

constexpr int kDiscoveryTries = 256;
constexpr uint32_t kDiscoveryPauseMs = 100;
constexpr uint32_t kBusyPollMs = 10;
// A device that keeps reporting a transfer state at open gets at most this many ABORTs.
constexpr int kMaxOpenAborts = 3;

} // namespace

std::string CUsbManager::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) {
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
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

void CUsbManager::Trace(std::string_view text) {
    if (traceFile_.empty()) {
        return;
    }
    std::string line = platform::tracefile::FormatElapsed(startTick_, platform::TickMs());
    line += ',';
    line += std::to_string(traceId_);
    line += ",DLL,USB MANAGER,3,";
    line += text;
    platform::tracefile::AppendLine(traceFile_, line);
}

void CUsbManager::SetProgressCallback(void* userData, ProgressCallback callback) {
    progressUserData_ = userData;
    progressCallback_ = callback;
}

// --- Open and close ---

int CUsbManager::Open(LinkRecord* record) {
    Trace(Format("DLL Version %s\n", kKvrUsbVersion));
    std::string path(LinkRecordDevicePath(*record));
    if (opened_.load() != 0) {
        return COMERR_ALREADYINITIALIZED;
    }
    opened_.store(1);
    try {
        device_ = std::make_unique<CDevice>();
    } catch (const std::bad_alloc&) {
        return COMERR_NOMEMORY;
    }
    device_->SetAbortFlag(&AbortFlag());

    if (path.empty()) {
        bool found = false;
        for (int i = 0; i < kDiscoveryTries && !found; ++i) {
            platform::SleepMs(kDiscoveryPauseMs);
            int length = 0;
            found = device_->Discover(usb::kDownloadInterfaceClass, deviceIndex_, path, length);
        }
        if (!found) {
            device_.reset();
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
        return COMERR_NODEVICE;
    }
    Trace(Format("CMD_OPEN Device %s\n", path.c_str()));

    if (!device_->GetDeviceDescriptor()) {
        return COMERR_NODEVICE;
    }
    usbVersion_ = device_->GetUsbVersion();

    int language = 0;
    if (!ReadLanguage(language)) {
        return COMERR_NODEVICE;
    }
    Trace(Format("CMD_STRING LangID %X\n", static_cast<unsigned>(language)));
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
    language = s[2] | (s[3] << 8);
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
            dfuState_ = usb::appIDLE;
            detachStep_ = kDetachWanted;
            return COMERR_NODEVICE;
        }
        switch (device_->LastStatus().state) {
        case usb::appIDLE:
        case usb::appDETACH:
            // Application mode: the first transfer detaches the device into DFU mode.
            dfuState_ = usb::appIDLE;
            detachStep_ = kDetachWanted;
            stateReread_ = 0;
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
            stateReread_ = 1;
            return COM_OK;
        }
    }
}

int CUsbManager::Close() {
    if (opened_.load() == 0) {
        return COMERR_NOTINITIALIZED;
    }
    if (device_) {
        device_->Close();
    }
    opened_.store(0);
    return COM_OK;
}

// --- Commands ---

int CUsbManager::ComSendCmd(int command, int txLength, const uint8_t* tx, int rxLength, int timeoutMs,
                            uint8_t* rx, int* received) {
    (void)timeoutMs; // the USB link has no use for it
    if (opened_.load() == 0 || !device_) {
        return COMERR_NOTINITIALIZED;
    }
    busy_.store(1);
    // Every return, also by an exception, ends the command's state.
    struct CommandEnd {
        CUsbManager& m;
        int command;
        ~CommandEnd() {
            m.eraseProgress_ = 0;
            m.device_->SetWaitProgress(0);
            if (command == CMD_LD_LOAD_DATA) {
                m.downloadRunning_.store(0);
            }
            m.busy_.store(0);
        }
    } end{*this, command};

    LinkPlan plan = PlanLinkCommand(command, txLength, tx, rxLength, rx);
    if (plan.result == COM_OK && !PlanFits(plan)) {
        plan.result = COMERR_BADPARAMETER;
    }
    if (plan.result == COM_OK && plan.eraseProgress) {
        eraseProgress_ = 1;
        device_->SetWaitProgress(1);
        if (progressCallback_ != nullptr) {
            device_->SetProgressCallback(progressUserData_, progressCallback_);
        }
    }
    if (plan.result == COM_OK && plan.dataDownload) {
        downloadRunning_.store(1);
    }
    const int result = RunLinkPlan(plan, *this, rx, received);
    return result == COM_OK && Aborted() ? COMERR_ABORT : result;
}

bool CUsbManager::PlanFits(const LinkPlan& plan) const {
    return std::all_of(plan.steps.begin(), plan.steps.end(), [this](const LinkStep& step) {
        switch (step.kind) {
        case LinkStep::Kind::Message:
            return BlockFits(LinkPayload{step.message.data(), {}, static_cast<int>(step.message.size())}, 0);
        case LinkStep::Kind::Payload:
            return BlockFits(step.payload, 1);
        case LinkStep::Kind::Receive:
            return true;
        }
        return true;
    });
}

bool CUsbManager::BlockFits(const LinkPayload& data, uint8_t phase) const {
    const int packetSize = record_ != nullptr ? record_->packet_size : 0;
    const int block = phase == 1 ? std::min(packetSize, data.length) : data.length;
    if (data.IsFile() && block > static_cast<int>(kMaxFileBlock)) {
        return false;
    }
    return !device_->IsBulkMode() || block <= CDevice::kMaxBulkBlock;
}

int CUsbManager::SendMessage(std::span<const uint8_t> message, int command) {
    return SendPacket(LinkPayload{message.data(), {}, static_cast<int>(message.size())}, 0, command);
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

int CUsbManager::Abort() {
    if (opened_.load() == 0 || !device_) {
        return COMERR_NOTINITIALIZED;
    }
    while (busy_.load() != 0) {
        platform::SleepMs(kBusyPollMs);
    }
    if (!device_->CancelTransfer()) {
        return COMERR_ABORT;
    }
    abortRequested_.store(1);
    return COM_OK;
}
