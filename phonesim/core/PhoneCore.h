#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phonesim/core/Chip.h"
#include "phonesim/core/Personality.h"
#include "phonesim/core/PhoneConfig.h"

namespace phonesim {

// What the transport must do after a message: leave the bus and come back under the same name
// after `delayMs` (a new personality runs), or leave it for good (the chip crashed or was pulled, or
// the application started: it is up after `delayMs`).
struct BusRequest {
    enum class Kind { Reenumerate, Leave };
    Kind kind = Kind::Reenumerate;
    uint32_t delayMs = 0;
    bool afterStatus = false; // once the status of the message that asked for it has been reported
};

// The simulated phone at message level, independent of the transport: it takes each complete
// message the link library downloads, answers with the status to report (and how long it stays
// busy first), and gives the data of the next upload. The running personality decodes the messages;
// execute commands switch personalities and ask the transport to re-enumerate.
class PhoneCore {
public:
    explicit PhoneCore(const PhoneConfig& config);
    ~PhoneCore();
    PhoneCore(const PhoneCore&) = delete;
    PhoneCore& operator=(const PhoneCore&) = delete;

    struct Reply {
        bool answered = true; // false: the phone says nothing (the request stalls)
        uint8_t status = 0;   // DFU status: 0 or the target code
        uint32_t busyMs = 0;  // the busy time the phone announces
        int result = 0; // a result code a serial link answers as it is (injected, or a refusal); 0: none
        // The work ends sooner than announced: a failure part-way through it.
        std::optional<uint32_t> endsAfterMs = std::nullopt;
    };
    Reply Download(ByteView message);
    // The payload of a write as the USB device receives it, block by block: stored as it comes rather
    // than held whole, with the reply Download would give it whole. TakeBlock is false when the phone
    // takes the message whole (Download); once it took the first block of a download it takes all
    // of them. CutBlocks keeps the first `bytes` taken, for blocks the host sends again.
    bool TakeBlock(ByteView block);
    void CutBlocks(uint64_t bytes);
    Reply EndBlocks();
    // The answer prepared by the last download; empty when there is none. Taking it clears it.
    Bytes Upload();
    // The same into `answer`, whose storage the phone keeps for a later answer.
    void Upload(Bytes& answer);
    // The answer of the next upload when the phone reads it from its memory: its length, taken as
    // Upload takes an answer, and CopyAnswer then copies its bytes from `at` straight into the host's
    // buffer, with no buffer between (until the next message, upload or power cycle). None for an
    // answer the phone builds: Upload hands that over.
    std::optional<uint64_t> TakeMemoryAnswer();
    void CopyAnswer(uint64_t at, std::span<uint8_t> out) const;
    // What the transport must do now, once.
    std::optional<BusRequest> TakeBusRequest();

    // The phone is switched off and on again: boot ROM, RAM cleared, flash and OTP kept.
    void PowerCycle();
    // The phone is switched on into its own software (as it is when it left the factory).
    void StartApplication();
    // The host aborted a transfer: a payload announced by a header will not come.
    void Abort();

    PersonalityKind Current() const;
    Chip& GetChip() { return chip_; }
    const PhoneConfig& Config() const { return chip_.Config(); }
    const std::vector<std::string>& Log() const { return chip_.LogLines(); }
    // Messages that reached the phone, by link command number (payloads and chunks not counted).
    uint32_t Calls(int command) const;

    // The link-level record: every command that reached the phone, in order, with its first
    // parameter bytes (the message after its opcode; the secure boot's proofs, commands 57 to 64, whole),
    // over USB and serial alike. Payloads and the further chunks of a command are not commands.
    static constexpr size_t kRecordedParams = 64;
    // At most this many commands are kept; beyond it the older half goes.
    static constexpr size_t kRecordLimit = 100000;
    struct RecordedCommand {
        int command = 0; // link command number; 0 for a message the running code does not know
        Bytes params;    // at most kRecordedParams, but for the proofs
        bool operator==(const RecordedCommand&) const = default;
    };
    const std::vector<RecordedCommand>& Recorded() const { return record_; }
    void ClearRecord() { record_.clear(); }
    void SetRecording(bool on) { recording_ = on; }

    // Called with each command's number as it reaches the phone, before the phone acts on it, on the
    // thread that delivers it: a test acts at a chosen moment of a run. Set before the phone is used.
    void WatchCommands(std::function<void(int command)> watcher) { watcher_ = std::move(watcher); }

    // Rewrites a field of the answers to a command from now on, beside the configuration's own.
    void TamperBus(const TamperRule& rule) { tampers_.push_back(rule); }

private:
    // What Download makes of the running code's outcome.
    Reply Finish(Outcome o);
    // No answer is pending any more.
    void DropAnswer();
    void Run(const Switch& next);
    std::optional<FaultRule> InjectedFault(int command);
    void Record(int command, ByteView message);
    void Tamper(int command);

    Chip chip_;
    std::unique_ptr<Personality> personality_;
    Bytes pending_;
    // An answer read from memory is read when it is taken, into the taker's storage or buffer.
    std::optional<MemoryAnswer> pendingRead_;
    std::optional<MemoryAnswer> takenRead_;
    std::optional<BusRequest> busRequest_;
    uint8_t lastError_ = 0;
    uint32_t commands_ = 0;
    std::vector<uint32_t> calls_; // by command number: counted on every message, kept flat
    std::optional<FaultRule> payloadFault_;
    bool recording_;
    std::vector<RecordedCommand> record_;
    std::vector<TamperRule> tampers_;
    std::function<void(int command)> watcher_;
};

} // namespace phonesim
