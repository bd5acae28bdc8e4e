/*
 * Carries each message from the transport through the simulated phone. Download lets the running
 * personality decode it, counts and records a new command, applies configured faults, then has the
 * personality handle it; Finish turns the outcome into a reply, a waiting answer and possibly a
 * change of personality. The answer waits as bytes in pending_ or as a reference to memory in
 * pendingRead_ until an upload takes it or the next message drops it. Run swaps personality_ and
 * leaves a bus request for the transport to collect. Payloads taken in blocks join the same path
 * at EndBlocks.
 */
#include "phonesim/core/PhoneCore.h"

#include "phonesim/core/BootRom.h"
#include "phonesim/core/LinkCommands.h"
#include "phonesim/core/Loader.h"

#include <algorithm>
#include <utility>

namespace phonesim {

namespace {

constexpr int kGetErrorCode = 32;
constexpr int kLoadData = 22;
// The secure boot's proofs (UNLOCK_HCM to VERIF_DWL_EXEC): kept whole in the record, at most 1026 bytes.
constexpr int kFirstProof = 57;
constexpr int kLastProof = 64;

// Code that answers nothing: a crashed chip, or the phone's own software.
class Mute : public Personality {
public:
    explicit Mute(PersonalityKind kind) : kind_(kind) {}
    PersonalityKind Kind() const override { return kind_; }
    Decoded Decode(ByteView) const override { return {0, false}; }
    Outcome Handle(ByteView) override { return {}; }

private:
    PersonalityKind kind_;
};

} // namespace

// The class declares chip_ ahead of personality_, so the chip exists before the boot ROM is built
// on it and is destroyed after it. Keep that order.
PhoneCore::PhoneCore(const PhoneConfig& config)
    : chip_(config), personality_(std::make_unique<BootRom>(chip_)), recording_(config.record),
      tampers_(config.tampers) {}

PhoneCore::~PhoneCore() = default;

PersonalityKind PhoneCore::Current() const {
    return personality_->Kind();
}

// calls_ reaches only as far as the highest command seen, so a number beyond it, like a negative
// one, counts as 0 calls.
uint32_t PhoneCore::Calls(int command) const {
    const auto at = static_cast<std::size_t>(command);
    return command >= 0 && at < calls_.size() ? calls_[at] : 0;
}

void PhoneCore::Record(int command, ByteView message) {
    if (!recording_) {
        return;
    }
    // An empty message has no opcode to skip, and subspan(1) on it would be out of range.
    const ByteView params = message.empty() ? message : message.subspan(1);
    const bool proof = command >= kFirstProof && command <= kLastProof;
    const ByteView kept = proof ? params : params.first(std::min(params.size(), kRecordedParams));
    // At 100000 entries the first 50000 go, which leaves 50001 after the push. Dropping one entry
    // at a time would shift the whole vector on every further command.
    if (record_.size() >= kRecordLimit) {
        // A long demo run keeps only its recent commands: drop the older half at once.
        record_.erase(record_.begin(), record_.begin() + static_cast<std::ptrdiff_t>(kRecordLimit / 2));
    }
    record_.push_back({command, Bytes(kept.begin(), kept.end())});
}

// Runs once the answer is stored and InjectedFault has counted the call, so Calls gives this
// call's own number. A rule with call 0 fits every call. The first fitting rule turns a memory
// answer into bytes in pending_, where later rules find it and from where Upload hands it out.
void PhoneCore::Tamper(int command) {
    if (tampers_.empty()) {
        return;
    }
    const uint32_t call = Calls(command);
    for (const TamperRule& t : tampers_) {
        if (pendingRead_ && t.command == command && (t.call == 0 || t.call == call)) {
            // The rule rewrites bytes of the answer: it is read now.
            const MemoryAnswer r = *std::exchange(pendingRead_, std::nullopt);
            r.memory->Read(r.offset, r.length, r.raw, pending_);
        }
        if (t.command != command || (t.call != 0 && t.call != call) || t.offset >= pending_.size()) {
            continue;
        }
        // The answer keeps its length: four bytes aimed at offset 6 of an 8-byte answer change
        // bytes 6 and 7 alone.
        const size_t n = std::min(t.bytes.size(), pending_.size() - t.offset);
        std::copy_n(t.bytes.begin(), n, pending_.begin() + t.offset);
        chip_.Log("answer of call " + std::to_string(call) + " of command " + std::to_string(command) +
                  " tampered at byte " + std::to_string(t.offset));
    }
}

// Counts the call as well as looking for a fault, so it must run exactly once for a command.
// Counting starts at 1: a rule for call 3 fires on the third call and on no other near it. The
// first fitting rule wins.
std::optional<FaultRule> PhoneCore::InjectedFault(int command) {
    const auto at = static_cast<std::size_t>(std::max(command, 0));
    if (at >= calls_.size()) {
        calls_.resize(at + 1, 0);
    }
    const uint32_t call = ++calls_[at];
    for (const FaultRule& f : chip_.Config().faults) {
        if (f.command == command && f.call == call) {
            return f;
        }
    }
    return std::nullopt;
}

PhoneCore::Reply PhoneCore::Download(ByteView message) {
    const PersonalityKind kind = personality_->Kind();
    if (kind == PersonalityKind::Silent || kind == PersonalityKind::Application) {
        return {false, 0, 0};
    }
    const Decoded d = personality_->Decode(message);
    DropAnswer();
    if (d.starts) {
        // Counted from 1, so an unplugAtCommand of 0 pulls nothing. The command that meets the
        // pull gets no answer and enters neither the record nor calls_.
        ++commands_;
        if (chip_.Config().unplugAtCommand == commands_) {
            chip_.Log("phone pulled off the bus at command " + std::to_string(commands_));
            personality_ = std::make_unique<Mute>(PersonalityKind::Silent);
            busRequest_ = BusRequest{BusRequest::Kind::Leave, 0};
            return {false, 0, 0};
        }
        Record(d.command, message);
        if (watcher_) {
            watcher_(d.command);
        }
        if (const auto fault = InjectedFault(d.command)) {
            const LinkCommandInfo* info = FindLinkCommand(d.command);
            chip_.Log("injected status " + std::to_string(fault->status) + " on call " +
                      std::to_string(Calls(d.command)) + " of " +
                      std::string(info != nullptr ? info->name : "an unknown command"));
            if (d.command == kLoadData) {
                // A write fails on its data, not on its header.
                payloadFault_ = fault;
            } else {
                // The failure shows half-way through the time the command announces: a long erase
                // that fails ends its wait in error.
                lastError_ = fault->status;
                // The personality is asked for the time but does not handle the command, so
                // nothing is carried out. With 4000 ms announced, the failure shows after 2000 ms.
                const uint32_t announced = personality_->AnnouncedMs(message);
                return {true, fault->status, announced, fault->result, announced / 2};
            }
        }
    } else if (d.command == kLoadData && payloadFault_) {
        // The fault armed by the header is spent on the data that follows. The personality drops
        // the payload it was expecting, and the next write starts without a fault.
        personality_->DropPayload();
        const FaultRule fault = *std::exchange(payloadFault_, std::nullopt);
        lastError_ = fault.status;
        return {true, fault.status, 0, fault.result};
    }
    Reply reply;
    // Answered here without Finish, which would overwrite lastError_ with the status of this very
    // question. The host can therefore ask again and get the same code.
    if (d.command == kGetErrorCode) {
        // The code of the last failure, low byte first.
        pending_ = {lastError_, 0, 0, 0};
    } else {
        reply = Finish(personality_->Handle(message));
    }
    if (d.starts) {
        Tamper(d.command);
    }
    return reply;
}

PhoneCore::Reply PhoneCore::Finish(Outcome o) {
    // A refused switch becomes a plain failure: the status is replaced and Run is skipped, so the
    // current personality stays.
    if (o.next && o.next->refused) {
        o.status = kStatusNotDone;
        o.next.reset();
    }
    lastError_ = o.status;
    DropAnswer();
    if (o.read) {
        pendingRead_ = o.read;
    } else {
        pending_ = std::move(o.answer);
    }
    // Comes after the answer is stored, since Run destroys the personality that produced the
    // outcome; o is this method's own copy.
    if (o.next) {
        Run(*o.next);
    }
    return {true, o.status, o.busyMs, o.result};
}

bool PhoneCore::TakeBlock(ByteView block) {
    const PersonalityKind kind = personality_->Kind();
    // With a write fault armed the blocks are refused too, because the fault is delivered by
    // Download's payload branch.
    if (kind == PersonalityKind::Silent || kind == PersonalityKind::Application || payloadFault_) {
        return false; // Download refuses it whole
    }
    return personality_->TakeBlock(block);
}

void PhoneCore::CutBlocks(uint64_t bytes) {
    personality_->CutBlocks(bytes);
}

PhoneCore::Reply PhoneCore::EndBlocks() {
    DropAnswer();
    return Finish(personality_->EndBlocks());
}

void PhoneCore::Run(const Switch& next) {
    const uint32_t delay = next.delayMs + chip_.Config().reenumerationDelayMs;
    switch (next.kind) {
    case PersonalityKind::BootRom:
        personality_ = std::make_unique<BootRom>(chip_);
        break;
    case PersonalityKind::LoaderOfMainLoader:
    case PersonalityKind::MainLoader:
        personality_ = std::make_unique<Loader>(chip_, *next.image);
        chip_.NoteStarted(next.image->resourceId);
        break;
    case PersonalityKind::Application:
    case PersonalityKind::Silent:
        personality_ = std::make_unique<Mute>(next.kind);
        break;
    }
    chip_.Log(std::string("now running: ") + PersonalityName(next.kind));
    // A silent phone leaves after its own delay alone, while the other cases add the configured
    // one: 100 ms from the switch and 500 ms configured give 600 ms.
    if (next.kind == PersonalityKind::Silent) {
        busRequest_ = BusRequest{BusRequest::Kind::Leave, next.delayMs};
    } else if (next.kind == PersonalityKind::Application && chip_.Config().link == LinkKind::Usb) {
        // The application is no download device: it leaves the bus, and is up after the delay.
        busRequest_ = BusRequest{BusRequest::Kind::Leave, delay};
    } else {
        busRequest_ = BusRequest{BusRequest::Kind::Reenumerate, delay, next.answersFirst};
    }
}

void PhoneCore::StartApplication() {
    personality_ = std::make_unique<Mute>(PersonalityKind::Application);
    DropAnswer();
    payloadFault_.reset();
    chip_.Log("now running: application");
}

Bytes PhoneCore::Upload() {
    Bytes answer;
    Upload(answer);
    return answer;
}

void PhoneCore::Upload(Bytes& answer) {
    takenRead_.reset();
    if (pendingRead_) {
        // Read into the storage the taker brings: no allocation once it has held an answer this long.
        const MemoryAnswer r = *std::exchange(pendingRead_, std::nullopt);
        r.memory->Read(r.offset, r.length, r.raw, answer);
        pending_.clear();
        return;
    }
    // The swap trades storage: the taker gets the answer, and its old buffer becomes pending_,
    // cleared but with its capacity kept.
    answer.swap(pending_);
    pending_.clear();
}

std::optional<uint64_t> PhoneCore::TakeMemoryAnswer() {
    takenRead_ = std::exchange(pendingRead_, std::nullopt);
    if (!takenRead_) {
        return std::nullopt;
    }
    pending_.clear();
    return takenRead_->length;
}

void PhoneCore::CopyAnswer(uint64_t at, std::span<uint8_t> out) const {
    // The position is tested before the subtraction so that it cannot wrap, and at + size is
    // avoided because it could overflow. For an answer of 100 bytes, 20 bytes from 90 do not fit,
    // and all 20 are zeroed.
    if (!takenRead_ || at > takenRead_->length || out.size() > takenRead_->length - at) {
        std::fill(out.begin(), out.end(), 0); // nothing taken there: the host gets no stale bytes
        return;
    }
    takenRead_->memory->Read(takenRead_->offset + at, takenRead_->raw, out);
}

void PhoneCore::DropAnswer() {
    pending_.clear();
    pendingRead_.reset();
}

std::optional<BusRequest> PhoneCore::TakeBusRequest() {
    return std::exchange(busRequest_, std::nullopt);
}

void PhoneCore::PowerCycle() {
    // The chip restarts before the new boot ROM is built on it. The command counts and the record
    // are left alone, so they run on across power cycles.
    chip_.PowerCycle();
    personality_ = std::make_unique<BootRom>(chip_);
    DropAnswer();
    takenRead_.reset(); // its RAM is gone
    payloadFault_.reset();
    busRequest_.reset(); // what the code that ran asked of the bus went with it
    lastError_ = 0;
}

void PhoneCore::Abort() {
    // The aborted call stays counted, so the fault rule that was armed for it does not fire again
    // when the host repeats the write.
    personality_->DropPayload();
    payloadFault_.reset();
}

} // namespace phonesim
