#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace phonesim {

// The chip's one-time-programmable registers and their lock word. As in real OTP a burn only sets bits:
// a register takes added bits, never loses one (a burn of bits it holds already changes nothing); the
// OTP LOCK bit of the lock word freezes them all. Register 31 exists on
// every chip, since the boot ROM reads its protection state there, also where the user registers
// end before it.
class Otp {
public:
    static constexpr uint32_t kOtpLockBit = 0x01;

    // `byAddress`: registers are named by their address (0x100.., 0x200..) instead of their index.
    Otp(uint32_t bits, bool byAddress);

    uint32_t Registers() const { return registers_; }
    bool ByAddress() const { return byAddress_; }
    // Index of the register a host names (by address or by index); none when there is no such one.
    std::optional<uint32_t> IndexOf(uint32_t name) const;
    uint32_t NameOf(uint32_t index) const;

    uint32_t Word(uint32_t index) const { return index < words_.size() ? words_[index] : 0; }
    // Factory contents (protection bits), not a burn.
    void Preset(uint32_t index, uint32_t value);

    enum class BurnResult { Ok, Locked, OutOfRange };
    BurnResult Burn(uint32_t index, uint32_t value);

    uint32_t LockWord() const { return lock_; }
    void BurnLock(uint32_t bits) { lock_ |= bits; }

private:
    uint32_t registers_;
    bool byAddress_;
    std::vector<uint32_t> words_;
    uint32_t lock_ = 0;
};

} // namespace phonesim
