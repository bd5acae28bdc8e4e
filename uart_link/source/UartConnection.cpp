#include "uart_link/source/UartConnection.h"

#include <algorithm>

#include "link/UartLine.h"
#include "platform/clock/Clock.h"
#include "platform/serial/SerialPortMap.h"
#include "platform/tracefile/TraceFile.h"

using platform::serial::IoResult;
using platform::serial::LineSettings;

namespace {

// A connection request is repeated this often until the phone answers.
constexpr int kConnectionProbeMs = 100;
// Payloads go to the line in blocks of this size (a file is never read whole).
constexpr std::size_t kPayloadBlock = 65536;
// Start byte, header and CRC of an answer frame, before escaping.
constexpr std::size_t kFrameOverhead = 13;

// Sequence numbers run on across connections, so that a reopened port never takes a late answer
// meant for the connection before it.
uint8_t NextSequence() {
    static std::atomic<uint8_t> next{0};
    return next.fetch_add(1);
}

} // namespace

// Carries the messages of one command's plan.
class CUartConnection::Channel : public LinkChannel {
public:
    Channel(CUartConnection& connection, int timeoutMs, int rxLength)
        : c_(connection), timeoutMs_(timeoutMs),
          answerBytes_(static_cast<std::size_t>(std::max(rxLength, 0))) {}

    int SendMessage(std::span<const uint8_t> message, int command) override {
        return Keep(c_.Exchange(command, message, nullptr, timeoutMs_, answerBytes_, answer_));
    }
    int SendPayload(const LinkPayload& payload, int command) override {
        return Keep(c_.Exchange(command, {}, &payload, timeoutMs_, 0, answer_));
    }
    int Receive(std::span<uint8_t> into, int& received) override {
        const std::size_t n = std::min(answer_.data.size(), into.size());
        std::copy_n(answer_.data.begin(), n, into.begin());
        received = static_cast<int>(n);
        const bool whole = answer_.data.size() >= into.size();
        if (!whole) {
            c_.Trace("Short answer: " + std::to_string(n) + " of " + std::to_string(into.size()) +
                     " bytes\n");
        }
        answer_.data.clear();
        return whole ? static_cast<int>(COM_OK) : static_cast<int>(COMERR_SHORTRECEPTION);
    }

private:
    // The answer's data waits for the receive that follows; a refusal ends the command.
    int Keep(int result) {
        if (result == COM_OK && answer_.status != COM_OK) {
            result = answer_.status;
        }
        if (result != COM_OK) {
            answer_.data.clear();
        }
        return result;
    }

    CUartConnection& c_;
    int timeoutMs_;
    std::size_t answerBytes_;
    Answer answer_;
};

int CUartConnection::Deadline::Remaining() const {
    if (!limited) {
        return -1;
    }
    const uint32_t spent = platform::TickMs() - start;
    return spent >= spanMs ? 0 : static_cast<int>(std::min<uint64_t>(spanMs - spent, INT32_MAX));
}

CUartConnection::CUartConnection(int slot, uint32_t startTick, std::string traceFile,
                                 const std::atomic<int>& processAbort)
    : slot_(slot), startTick_(startTick), traceFile_(std::move(traceFile)), processAbort_(processAbort) {}

CUartConnection::~CUartConnection() {
    Close();
}

void CUartConnection::Trace(const std::string& text) const {
    if (traceFile_.empty()) {
        return;
    }
    platform::tracefile::AppendLine(traceFile_,
                                    platform::tracefile::FormatElapsed(startTick_, platform::TickMs()) + "," +
                                        std::to_string(slot_) + ",DLL,UART MANAGER,3," + text);
}

int CUartConnection::Open(int com, const LineSettings& settings) {
    std::lock_guard lock(mutex_);
    const std::optional<std::string> path = platform::serial::SerialPortPath(com);
    if (!path) {
        Trace("CMD_OPEN COM" + std::to_string(com) + ": no such port\n");
        return COMERR_COMPORT;
    }
    if (!port_.Open(*path, settings)) {
        Trace("CMD_OPEN COM" + std::to_string(com) + ": " + port_.Error() + "\n");
        return COMERR_COMPORT;
    }
    com_ = com;
    settings_ = settings;
    Trace("CMD_OPEN COM" + std::to_string(com) + " " + *path + " " + DescribeLine(settings) + "\n");
    return COM_OK;
}

int CUartConnection::ChangeConfig(const LineSettings& settings) {
    std::lock_guard lock(mutex_);
    if (closing_ || !port_.IsOpen()) {
        return COMERR_ABORT;
    }
    if (!port_.Reconfigure(settings)) {
        Trace("CMD_CHANGE_CONFIG: " + port_.Error() + "\n");
        return COMERR_COMPORT;
    }
    settings_ = settings;
    Trace("CMD_CHANGE_CONFIG " + DescribeLine(settings) + "\n");
    return COM_OK;
}

void CUartConnection::Abort() {
    abortCount_.fetch_add(1);
    port_.Wake();
}

void CUartConnection::Close() {
    closing_ = true;
    Abort();
    std::lock_guard lock(mutex_);
    if (port_.IsOpen()) {
        port_.Close();
        Trace("CMD_CLOSE COM" + std::to_string(com_) + "\n");
    }
}

bool CUartConnection::Aborted() const {
    return processAbort_.load() == 1 || closing_.load() || abortCount_.load() != abortSeen_;
}

int CUartConnection::AfterIo(IoResult r) {
    switch (r) {
    case IoResult::Ok:
        return COM_OK;
    case IoResult::Timeout:
        return COMERR_TIMEOUT;
    case IoResult::Lost:
        return COMERR_TRANSFER;
    case IoResult::Woken:
        // Left from an abort before this command, or this command's own: the wake is cleared first and
        // the abort looked at after, so that an abort coming in between is not cleared away with it.
        port_.ClearWake();
        return Aborted() ? COMERR_ABORT : COM_OK;
    }
    return COMERR_TRANSFER;
}

int CUartConnection::SendCommand(int command, int txLength, const uint8_t* tx, int rxLength, int timeoutMs,
                                 uint8_t* rx, int* received) {
    std::lock_guard lock(mutex_);
    if (closing_ || !port_.IsOpen() || processAbort_.load() == 1) {
        return COMERR_ABORT;
    }
    // An abort from now on counts. A wake left from an earlier one ends the first wait, which clears it.
    abortSeen_ = abortCount_.load();
    if (commandStartHook_) {
        commandStartHook_();
    }
    int result = COM_OK;
    if (command == CMD_BR_WAITCON) {
        result = WaitConnection(timeoutMs);
    } else {
        LinkPlan plan = PlanLinkCommand(command, txLength, tx, rxLength, rx);
        // What one frame cannot carry is refused before anything goes out: the phone would drop the
        // frame only once all of it had been streamed.
        for (const LinkStep& step : plan.steps) {
            const std::size_t size = step.kind == LinkStep::Kind::Payload
                                         ? static_cast<std::size_t>(std::max(step.payload.length, 0))
                                         : step.message.size();
            if (plan.result == COM_OK && size > kMaxFrameData) {
                Trace("CMD " + std::to_string(command) + ": " + std::to_string(size) +
                      " bytes do not fit one frame (at most " + std::to_string(kMaxFrameData) + ")\n");
                plan.result = COMERR_BADPARAMETER;
            }
        }
        Channel channel(*this, timeoutMs, rxLength);
        result = RunLinkPlan(plan, channel, rx, received);
    }
    if (result == COM_OK && processAbort_.load() == 1) {
        result = COMERR_ABORT;
    }
    // A synchronisation request that times out is the phone not powered yet: it is tried every 10 ms
    // for as long as the operator takes, and would fill the log.
    const bool unpoweredPhone = command == CMD_BR_UART_SYNCHRO && result == COMERR_TIMEOUT;
    if (result != COM_OK && result != COMERR_SHORTRECEPTION && !unpoweredPhone) {
        Trace("CMD " + std::to_string(command) + " result " + std::to_string(result) + "\n");
    }
    return result;
}

int CUartConnection::WaitConnection(int timeoutMs) {
    const uint32_t start = platform::TickMs();
    for (;;) {
        int probe = kConnectionProbeMs;
        if (timeoutMs >= 0) {
            const int64_t spent = platform::TickMs() - start;
            probe = static_cast<int>(std::clamp<int64_t>(timeoutMs - spent, 0, kConnectionProbeMs));
        }
        Answer answer;
        int r = Exchange(CMD_BR_WAITCON, {}, nullptr, probe, 0, answer);
        if (r == COM_OK) {
            r = answer.status;
        }
        // A frame damaged on the line either way (noise while the phone powers up) is asked again.
        if (r != COMERR_TIMEOUT && r != COMERR_CHECKSUM) {
            return r;
        }
        if (timeoutMs >= 0 && platform::TickMs() - start >= static_cast<uint32_t>(timeoutMs)) {
            return COMERR_TIMEOUT;
        }
    }
}

int CUartConnection::Exchange(int command, std::span<const uint8_t> message, const LinkPayload* payload,
                              int timeoutMs, std::size_t answerBytes, Answer& answer) {
    const uint8_t sequence = NextSequence();
    const std::size_t length =
        payload != nullptr ? static_cast<std::size_t>(payload->length) : message.size();
    Deadline deadline;
    if (timeoutMs >= 0) {
        // The time the frames themselves take on the line comes on top of the phone's time: the
        // answer's here, at its longest (every byte escaped), the request's as its escaped bytes go
        // out (WriteOut).
        deadline.limited = true;
        deadline.start = platform::TickMs();
        deadline.spanMs =
            static_cast<uint64_t>(timeoutMs) + LineTimeMs(settings_, 2 * (answerBytes + kFrameOverhead));
    }
    // What waits unread is a late answer to an earlier request: of no use any more.
    port_.Flush();
    decoder_.Reset();

    CFrameEncoder encoder;
    encoder.Begin(FrameKind::Request, sequence, static_cast<uint8_t>(command), 0,
                  static_cast<uint32_t>(length));
    if (payload != nullptr) {
        std::vector<uint8_t> block;
        for (std::size_t offset = 0; offset < length; offset += kPayloadBlock) {
            const std::size_t n = std::min(kPayloadBlock, length - offset);
            const uint8_t* data = payload->Block(offset, n, block);
            if (data == nullptr) {
                // The phone drops the frame cut short here when the next one starts.
                Trace("CMD " + std::to_string(command) + ": the payload cannot be read at " +
                      std::to_string(offset) + "\n");
                return COMERR_BADPARAMETER;
            }
            encoder.Add({data, n});
            if (const int r = WriteOut(encoder.Take(), deadline); r != COM_OK) {
                return r;
            }
        }
    } else {
        encoder.Add(message);
    }
    encoder.Finish();
    if (const int r = WriteOut(encoder.Take(), deadline); r != COM_OK) {
        return r;
    }
    return AwaitAnswer(sequence, command, deadline, answer);
}

int CUartConnection::WriteOut(const std::vector<uint8_t>& bytes, Deadline& deadline) {
    if (deadline.limited) {
        deadline.spanMs += LineTimeMs(settings_, bytes.size());
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t n = 0;
        const IoResult r = port_.Write(bytes.data() + done, bytes.size() - done, deadline.Remaining(), n);
        done += n;
        if (const int result = AfterIo(r); result != COM_OK) {
            return result;
        }
    }
    return COM_OK;
}

int CUartConnection::AwaitAnswer(uint8_t sequence, int command, const Deadline& deadline, Answer& answer) {
    std::vector<uint8_t> buffer(16384);
    for (;;) {
        std::size_t got = 0;
        const IoResult r = port_.ReadSome(buffer.data(), buffer.size(), deadline.Remaining(), got);
        if (r != IoResult::Ok) {
            if (const int result = AfterIo(r); result != COM_OK) {
                return result;
            }
            continue;
        }
        std::span<const uint8_t> rest(buffer.data(), got);
        while (!rest.empty()) {
            std::size_t used = 0;
            const CFrameDecoder::Event e = decoder_.Feed(rest, used);
            rest = rest.subspan(used);
            if (e == CFrameDecoder::Event::Damaged) {
                return COMERR_CHECKSUM;
            }
            if (e == CFrameDecoder::Event::Frame && decoder_.Frame().sequence == sequence &&
                decoder_.Frame().command == static_cast<uint8_t>(command)) {
                UartFrame frame = decoder_.TakeFrame();
                answer.status = frame.status;
                answer.data = std::move(frame.data);
                return COM_OK;
            }
            // Any other frame answers an earlier request: it is passed over.
        }
    }
}
