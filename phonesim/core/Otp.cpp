/*
 * Stores the registers as 32-bit words that are only ever ORed into, and translates between a
 * host's register names and word indexes. Callers resolve a name with IndexOf before using an
 * index.
 */
#include "phonesim/core/Otp.h"

#include <algorithm>

namespace phonesim {

// At least 32 words exist whatever the size: 64 bits give registers_ 2, yet word 31 can be held.
Otp::Otp(uint32_t bits, bool byAddress)
    : registers_(bits / 32), byAddress_(byAddress), words_(std::max<uint32_t>(bits / 32, 32), 0) {}

uint32_t Otp::NameOf(uint32_t index) const {
    if (!byAddress_) {
        return index;
    }
    // Register addresses: 0x100.. for the first 24 words, 0x200.. for the others.
    return index < 24 ? 0x100 + index : 0x200 + (index - 24);
}

// Reverses NameOf: 0x117 gives 23, 0x200 gives 24, and the gap between gives none.
std::optional<uint32_t> Otp::IndexOf(uint32_t name) const {
    if (!byAddress_) {
        return name < words_.size() ? std::optional<uint32_t>(name) : std::nullopt;
    }
    uint32_t index = 0;
    if (name >= 0x100 && name < 0x118) {
        index = name - 0x100;
    } else if (name >= 0x200 && name < 0x200 + 40) {
        index = name - 0x200 + 24;
    } else {
        return std::nullopt;
    }
    return index < words_.size() ? std::optional<uint32_t>(index) : std::nullopt;
}

// Ignores the lock.
void Otp::Preset(uint32_t index, uint32_t value) {
    if (index < words_.size()) {
        words_[index] |= value;
    }
}

Otp::BurnResult Otp::Burn(uint32_t index, uint32_t value) {
    // The range is tested before the lock, so a bad index reports OutOfRange even on a locked
    // chip.
    if (index >= words_.size() || (index >= registers_ && index != 31)) {
        return BurnResult::OutOfRange;
    }
    if ((lock_ & kOtpLockBit) != 0) {
        return BurnResult::Locked;
    }
    words_[index] |= value;
    return BurnResult::Ok;
}

} // namespace phonesim
