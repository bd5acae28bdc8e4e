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

PhoneCore::PhoneCore(const PhoneConfig& config)
    : chip_(config), personality_(std::make_unique<BootRom>(chip_)), recording_(config.record),
      tampers_(config.tampers) {}

PhoneCore::~PhoneCore() = default;

PersonalityKind PhoneCore::Current() const {
    return personality_->Kind();
}

uint32_t PhoneCore::Calls(int command) const {
    const auto it = calls_.find(command);
    return it == calls_.end() ? 0 : it->second;
}

void PhoneCore::Record(int command, ByteView message) {
    if (!recording_) {
        return;
    }
    const ByteView params = message.empty() ? message : message.subspan(1);
    const bool proof = command >= kFirstProof && command <= kLastProof;
    const ByteView kept = proof ? params : params.first(std::min(params.size(), kRecordedParams));
    if (record_.size() >= kRecordLimit) {
        // A long demo run keeps only its recent commands: drop the older half at once.
        record_.erase(record_.begin(), record_.begin() + static_cast<std::ptrdiff_t>(kRecordLimit / 2));
    }
    record_.push_back({command, Bytes(kept.begin(), kept.end())});
}

void PhoneCore::Tamper(int command) {
    const uint32_t call = Calls(command);
    for (const TamperSpec& t : tampers_) {
        if (t.command != command || (t.call != 0 && t.call != call) || t.offset >= pending_.size()) {
            continue;
        }
        const size_t n = std::min(t.bytes.size(), pending_.size() - t.offset);
        std::copy_n(t.bytes.begin(), n, pending_.begin() + t.offset);
        chip_.Log("answer of call " + std::to_string(call) + " of command " + std::to_string(command) +
                  " tampered at byte " + std::to_string(t.offset));
    }
}

std::optional<FaultSpec> PhoneCore::InjectedFault(int command) {
    const uint32_t call = ++calls_[command];
    for (const FaultSpec& f : chip_.Config().faults) {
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
    pending_.clear();
    if (d.starts) {
        ++commands_;
        if (chip_.Config().unplugAtCommand == commands_) {
            chip_.Log("phone pulled off the bus at command " + std::to_string(commands_));
            personality_ = std::make_unique<Mute>(PersonalityKind::Silent);
            busRequest_ = BusRequest{BusRequest::Kind::Leave, 0};
            return {false, 0, 0};
        }
        Record(d.command, message);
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
                const uint32_t announced = personality_->AnnouncedMs(message);
                return {true, fault->status, announced, fault->result, announced / 2};
            }
        }
    } else if (d.command == kLoadData && payloadFault_) {
        personality_->DropPayload();
        const FaultSpec fault = *std::exchange(payloadFault_, std::nullopt);
        lastError_ = fault.status;
        return {true, fault.status, 0, fault.result};
    }
    Reply reply;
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
    if (o.next && o.next->refused) {
        o.status = kStatusNotDone;
        o.next.reset();
    }
    lastError_ = o.status;
    if (o.read) {
        pending_.swap(spare_); // same size as the last answer: nothing to allocate or clear
        o.read->memory->Read(o.read->offset, o.read->length, o.read->raw, pending_);
    } else {
        pending_ = std::move(o.answer);
    }
    if (o.next) {
        Run(*o.next);
    }
    return {true, o.status, o.busyMs, o.result};
}

bool PhoneCore::TakeBlock(ByteView block) {
    const PersonalityKind kind = personality_->Kind();
    if (kind == PersonalityKind::Silent || kind == PersonalityKind::Application || payloadFault_) {
        return false; // Download refuses it whole
    }
    return personality_->TakeBlock(block);
}

void PhoneCore::CutBlocks(uint64_t bytes) {
    personality_->CutBlocks(bytes);
}

PhoneCore::Reply PhoneCore::EndBlocks() {
    pending_.clear();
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
    pending_.clear();
    payloadFault_.reset();
    chip_.Log("now running: application");
}

Bytes PhoneCore::Upload() {
    Bytes answer;
    Upload(answer);
    return answer;
}

void PhoneCore::Upload(Bytes& answer) {
    answer.swap(pending_);
    spare_.swap(pending_);
    pending_.clear();
}

std::optional<BusRequest> PhoneCore::TakeBusRequest() {
    return std::exchange(busRequest_, std::nullopt);
}

void PhoneCore::PowerCycle() {
    chip_.PowerCycle();
    personality_ = std::make_unique<BootRom>(chip_);
    pending_.clear();
    payloadFault_.reset();
    busRequest_.reset(); // what the code that ran asked of the bus went with it
    lastError_ = 0;
}

void PhoneCore::Abort() {
    personality_->DropPayload();
    payloadFault_.reset();
}

} // namespace phonesim
