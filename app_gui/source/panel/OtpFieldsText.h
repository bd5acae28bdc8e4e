#pragma once

// OTP_fields_for_PKI_security.txt: the OTP register values that go with the security settings, in the
// OTP file format of the target type (register addresses on the first target type, word indexes on the
// others), so that the file can be read as an OTP file.

#include "security/PkiIni.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr const char* kOtpFieldsFileName = "OTP_fields_for_PKI_security.txt";

// The digest burnt as the root key hash is of this algorithm: SHA-256 on the first target type, SHA-1
// on the others.
int RootKeyHashAlgorithm(bool firstTargetType);

// What that digest is taken over, for the root key's `modulus` (big-endian). First target type: 512
// bytes, the root key flag big-endian (0x03, challenge and sign algorithm, the key length), zeros, and
// from byte 256 on the modulus least significant byte first. Others: the modulus itself.
std::vector<uint8_t> RootKeyHashMessage(bool firstTargetType, const security::PkiKeyChoice& root,
                                        std::span<const uint8_t> modulus);

// The file's text, CRLF line ends. `rootDigest`: the root key hash (32 bytes on the first target type,
// 20 on the others); without one (no root key, or its modulus could not be read) the file has no hash
// lines.
std::string OtpFieldsText(bool firstTargetType, const security::PkiIniChoices& choices,
                          std::span<const uint8_t> rootDigest);
