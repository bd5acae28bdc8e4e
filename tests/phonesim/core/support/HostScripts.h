#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "MessageHost.h"
#include "phonesim/core/PhoneConfig.h"
#include "phonesim/core/Records.h"

// Steps of the loader dialogue as the sequencer runs them, for the phone's tests.
namespace phonesim::test {

// Bytes that differ from position to position and from seed to seed.
Bytes Pattern(size_t n, uint32_t seed);
// A page+spare image: each page of `data` followed by spare bytes whose first byte (the bad-block
// marker position) stays 0xFF.
Bytes WithSpare(const Bytes& data, uint32_t page = 2048, uint32_t spare = 64);

struct Detected {
    int code = 0; // the first result other than 1, else 1
    LoaderParams params{};
    FlashDeviceId id{};
};
// Set address, memory query, and the parameter frame the flash database fills for the phone's part.
Detected DetectMemory(CommandLink& host, const PhoneConfig& phone, uint32_t address, uint32_t query);

// Writes an image one flash block per write command from `offset` (partition mode, number and start
// first), resending at the same address a block the loader reports bad, as the block download does.
// Returns the first other failure, or 1.
int WriteBlocks(CommandLink& host, uint32_t offset, const Bytes& image, uint32_t blockBytes, bool fileSystem,
                uint32_t id = 0x10, uint32_t rawBlockBytes = 64 * (2048 + 64));
// The word lists of the loader's OTP commands on a chip that names its registers by index: a burn of
// the given {register, value} pairs (1, the OTP size in bits, then flag, index and value for each
// register), and a read of every register (its byte count, 1, then 0, index and 0 for each register).
Bytes OtpBurnList(uint32_t otpBits, std::initializer_list<std::pair<uint32_t, uint32_t>> values);
Bytes OtpReadList(uint32_t otpBits);

// Reads `length` bytes from `offset` in frames of `frame` bytes, standard or raw.
Bytes ReadBack(CommandLink& host, uint32_t offset, size_t length, bool raw, size_t frame);

} // namespace phonesim::test
