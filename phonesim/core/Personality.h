#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "phonesim/core/Bytes.h"
#include "phonesim/core/Chip.h"
#include "phonesim/core/LoaderImage.h"

namespace phonesim {

enum class PersonalityKind {
    BootRom,
    LoaderOfMainLoader,
    MainLoader,
    Application, // the phone's own software: not a download device any more
    Silent,      // crashed or gone: answers nothing
};

const char* PersonalityName(PersonalityKind kind);

// What runs next, after the phone has left the bus for `delayMs`.
struct Switch {
    PersonalityKind kind = PersonalityKind::Silent;
    std::optional<LoaderImageInfo> image; // the loader to run
    uint32_t delayMs = 0;                 // the jump delay the host asked for
    // The chip will not start the image (a protected chip, an image without its signature): the
    // running code stays and refuses the command.
    bool refused = false;
    bool answersFirst = false; // the host sees the message's result before the phone leaves
};

// An answer read from memory: `length` bytes at `offset` of `memory`, in the raw view when `raw`.
// The core reads it into the storage of its earlier answers, so that a long read-back allocates
// nothing per answer.
struct MemoryAnswer {
    const Memory* memory = nullptr;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool raw = false;
};

// The phone's answer to one downloaded message.
struct Outcome {
    uint8_t status = 0;  // DFU status: 0, or the target code the host maps to its result
    uint32_t busyMs = 0; // time the work takes before the status is final, as the phone announces it
    int result = 0;      // the result a serial link answers instead of the status's (302, 314, 316); 0: none
    Bytes answer;        // data of the next upload
    std::optional<MemoryAnswer> read; // or where it is read from (a range already checked)
    std::optional<Switch> next;
};

struct Decoded {
    int command = 0;    // link command number; 0 for a message the personality does not know
    bool starts = true; // false for the continuation of a command (payload, further chunks)
};

// The code running on the phone, decoding the messages of the link by its own vocabulary.
class Personality {
public:
    virtual ~Personality() = default;
    virtual PersonalityKind Kind() const = 0;
    virtual Decoded Decode(ByteView message) const = 0;
    virtual Outcome Handle(ByteView message) = 0;
    // Forgets a payload that was announced, when the phone refuses it without taking it in.
    virtual void DropPayload() {}
    // A payload taken block by block as the transport receives it (stored as it comes, not held
    // whole), with the outcome Handle would give the whole payload at its end. TakeBlock is false
    // when this code takes no payload that way now (the transport then hands it over whole); once it
    // took the first block of a download it takes all of them. CutBlocks keeps the first `bytes` taken
    // (the rest comes again).
    virtual bool TakeBlock(ByteView block) {
        (void)block;
        return false;
    }
    virtual void CutBlocks(uint64_t bytes) { (void)bytes; }
    virtual Outcome EndBlocks() { return {}; }
    // The busy time the phone would announce for a message it is about to carry out.
    virtual uint32_t AnnouncedMs(ByteView message) const {
        (void)message;
        return 0;
    }
};

// A message of a personality's command table: its parameter bytes must number between min and max
// (and be a multiple of `multiple`), else the phone answers `refusal`.
template <typename Owner>
struct CommandEntry {
    uint8_t opcode;
    int command;
    size_t minParams;
    size_t maxParams;
    uint8_t refusal;
    Outcome (Owner::*handler)(ByteView params);
};

template <typename Owner>
const CommandEntry<Owner>* FindCommand(std::span<const CommandEntry<Owner>> table, ByteView message) {
    for (const CommandEntry<Owner>& e : table) {
        if (!message.empty() && e.opcode == message[0]) {
            return &e;
        }
    }
    return nullptr;
}

// Decides what an execute at `offset` of `memory` starts: a loader or application stand-in whose
// header and CRC hold and that can talk over the phone's link, or nothing (the chip crashes). A loader
// started by a running one talks on its link (`startedBy`, its tag), whatever its own tag holds.
Switch StartImage(Chip& chip, Memory& memory, uint64_t offset, uint32_t delayMs,
                  std::string_view startedBy = {});
// The image at `offset` of `memory` when it is one the phone recognises (header and CRC hold).
std::optional<LoaderImageInfo> ImageAt(const Chip& chip, const Memory& memory, uint64_t offset);

// A refusal: the status and a log line saying why.
Outcome Refuse(Chip& chip, uint8_t status, const std::string& why);

// Generic refusal of a message the running code does not accept.
constexpr uint8_t kStatusNotDone = 9;

} // namespace phonesim
