#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "phonesim/core/Bytes.h"
#include "phonesim/core/PhoneConfig.h"

// The chip signature the boot ROM computes, and the form in which an AES chip hands it out.
namespace phonesim {

using AesKey = std::array<uint8_t, 16>;

// `length` bytes that depend only on the chip's identity (SHA-256 of it, extended as needed).
Bytes ChipDigest(const ChipIdentity& chip, std::string_view purpose, size_t length);

// The largest key file a phone reads: a key is a line or a PEM block. A FIFO or a device (/dev/zero)
// is never read, nor a larger file.
inline constexpr std::size_t kMaxKeyFile = 64 * 1024;

// A key file as the host keeps it: the first 32 characters of the first line as hexadecimal digits.
std::optional<AesKey> ReadAesKeyFile(const std::string& path);

// The signature answer of `returnLength` bytes. Open chips send the signature followed by zeros.
// AES chips in CCM mode send a 13-byte nonce, the 48-byte payload (signature and zeros) encrypted
// with AES-128-CCM (16-byte tag, no associated data) and the tag; other AES chips send each
// 16-byte block so that the host's AES block encryption turns it back into the signature.
std::optional<Bytes> SignatureAnswer(ByteView signature, size_t returnLength, const AesKey* key, bool ccm,
                                     ByteView nonce);

} // namespace phonesim
