/*
 * Builds the text that lists OTP register values for the chosen key features, and the bytes that
 * the root key hash is taken over. The target type picks the algorithm, the message layout, and
 * the register numbers and byte order, so a caller has to pass the same value to all three
 * functions. The digest is not computed here: the text takes it as a parameter.
 */
#include "panel/OtpFieldsText.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr const char* kEol = "\r\n";
constexpr std::size_t kFirstTypeMessage = 512;
constexpr std::size_t kFirstTypeModulusAt = 256;
constexpr std::size_t kSha256Length = 32;
constexpr std::size_t kSha1Length = 20;

// Digest bytes at..at+3 as eight upper-case hexadecimal digits.
std::string Group(std::span<const uint8_t> digest, std::size_t a, std::size_t b, std::size_t c,
                  std::size_t d) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", digest[a], digest[b], digest[c], digest[d]);
    return text;
}

std::string Line(const char* format, unsigned name, const std::string& digits) {
    char text[64];
    std::snprintf(text, sizeof text, format, name, digits.c_str());
    return std::string(text) + kEol;
}

} // namespace

int RootKeyHashAlgorithm(bool firstTargetType) {
    return firstTargetType ? SIGN_SHA256 : SIGN_SHA1;
}

// The second type hashes the modulus as it stands. The first type hashes a fixed 512-byte block:
// four header bytes, zeros up to 256, then the modulus with its byte order reversed. A 128-byte
// modulus fills 256 to 383 and the rest stays zero; of one longer than 256 bytes only the first
// 256 are taken.
std::vector<uint8_t> RootKeyHashMessage(bool firstTargetType, const security::PkiKeyChoice& root,
                                        std::span<const uint8_t> modulus) {
    if (!firstTargetType) {
        return {modulus.begin(), modulus.end()};
    }
    const bool big = root.sizeIndex != 0;
    std::vector<uint8_t> message(kFirstTypeMessage, 0);
    message[0] = 0x03;
    // The challenge index goes in the high four bits: challenge 2 and sign 1 give 0x21.
    message[1] = static_cast<uint8_t>(root.challengeIndex * 16 + root.signIndex);
    message[2] = big ? 1 : 0;
    message[3] = big ? 0 : 0x80;
    const std::size_t n = std::min(modulus.size(), kFirstTypeMessage - kFirstTypeModulusAt);
    std::reverse_copy(modulus.begin(), modulus.begin() + static_cast<std::ptrdiff_t>(n),
                      message.begin() + static_cast<std::ptrdiff_t>(kFirstTypeModulusAt));
    return message;
}

std::string OtpFieldsText(bool firstTargetType, const security::PkiIniChoices& choices,
                          std::span<const uint8_t> rootDigest) {
    std::string out = std::string("target_name ") + (firstTargetType ? "Dunaro-3" : "Velbo-1") + kEol + kEol;
    out += std::string("### OTP bits contents for PKI features set in MMI") + kEol;
    if (firstTargetType) {
        // Both features share one register line: together they give 0xA0, and with neither no line
        // is written.
        const unsigned features = (choices.hcm.selected ? 0x20u : 0u) | (choices.dwl.selected ? 0x80u : 0u);
        if (features != 0) {
            char text[64];
            std::snprintf(text, sizeof text, "0x104      0x%X           1", features);
            out += std::string(text) + kEol + kEol;
        }
    }
    const std::size_t digestLength = firstTargetType ? kSha256Length : kSha1Length;
    // A digest of any other length leaves the whole section out without a message.
    if (choices.root.selected && rootDigest.size() == digestLength) {
        out += std::string("### OTP bits contents for root key hash") + kEol;
        out += std::string("# OTP @    OTP data") + kEol;
        if (firstTargetType) {
            // Register 0x108 holds the digest's last four bytes, 0x10F its first four.
            for (std::size_t i = 0; i < 8; ++i) {
                // i = 0 starts at byte 28 and i = 7 at byte 0; the bytes within a group keep their
                // order.
                const std::size_t at = 28 - 4 * i;
                out += Line("0x%X      0x%s     1", static_cast<unsigned>(0x108 + i),
                            Group(rootDigest, at, at + 1, at + 2, at + 3));
            }
        } else {
            // Each group of four is a little-endian word.
            for (std::size_t i = 0; i < 5; ++i) {
                // Digest bytes 01 02 03 04 at the start become 0x04030201 for register 10.
                const std::size_t at = 4 * i;
                out += Line("%u      0x%s     1", static_cast<unsigned>(10 + i),
                            Group(rootDigest, at + 3, at + 2, at + 1, at));
            }
        }
    }
    if (firstTargetType && choices.debug.selected) {
        out += std::string(kEol) + "### Lock bit for Unlock DBG" + kEol;
        out += std::string("arm_jtag_lock    1") + kEol;
    }
    return out;
}
