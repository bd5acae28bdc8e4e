#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "phonesim/core/Personality.h"

// The boot ROM of a PKI chip as a verifier: it holds public keys only (the root key, whose hash it
// finds in its OTP, and the chipset key) and checks every proof a host sends with them, PKCS #1 v1.5
// with exponent 65537: the root key, the unlocks, the secure download key and the loader it signs.
namespace phonesim {

// The modulus (big-endian) of the RSA public key in a PEM file ("PUBLIC KEY" or "RSA PUBLIC KEY"),
// 1024 or 2048 bits with exponent 65537. A file holding a private key is refused: a phone needs none.
bool ReadPublicKeyModulus(const std::string& path, Bytes& modulus, std::string& error);

// Checks the PKI keys of a configuration against each other and the chip.
bool CheckPkiSetup(const PhoneConfig& config, std::string& error);

// The root key flag the chip expects: the configured one, else kind 0x01 (0x03 on the first target
// type), SHA-256 and the key's length.
uint32_t RootKeyFlag(const PhoneConfig& config);

// The root-key hash words as the OTP fields file lays them out, {register index, value}: on the first
// target type registers 0x108..0x10F from the SHA-256 of the 512-byte message (flag big-endian, the
// modulus reversed at byte 256), 0x108 holding digest bytes 28..31; on the others words 10..14, each a
// little-endian group of the SHA-1 of the modulus. Empty without a root key.
std::vector<std::pair<uint32_t, uint32_t>> RootKeyHashWords(const PhoneConfig& config, const Otp& otp);

// The factory PKI contents of the OTP: the root-key hash (unless left blank for a burn), and on the
// first target type register 0x107 when the root key is kept in OTP.
void PresetPkiOtp(const PhoneConfig& config, Otp& otp);

// What one boot-ROM run of a PKI chip has been shown. A new run (a new boot ROM) starts with nothing:
// no root key accepted, nothing unlocked, no secure download key, no random number.
class PkiChip {
public:
    explicit PkiChip(Chip& chip);

    // The chip's magic number: 16 bytes on the first target type, else 4, 8 or 16 by its challenge kind
    // (none for kind 0).
    Bytes MagicNumber() const;
    // A new random number; it replaces the previous one, which nothing verifies against any more.
    Bytes NewRandom();

    Outcome SendRootKey(ByteView params);
    Outcome UnlockChipset(ByteView params);
    Outcome UnlockHcm(ByteView params) { return UnlockFeature(kHcmKind, "HCM", params); }
    Outcome UnlockDebug(ByteView params) { return UnlockFeature(kDebugKind, "debug", params); }
    Outcome VerifDwlKey(ByteView params);
    // One block of the signed loader, to go at `address` when it is the first.
    Outcome VerifDwlExec(uint32_t address, ByteView params);

    // A frame of the ordinary load reached RAM at `address`. On the first target type with a secure
    // download key accepted it belongs to the signed loader: the last one verifies and starts it, or
    // refuses it through `outcome`.
    void Loaded(uint32_t address, ByteView data, Outcome& outcome);
    // The text of a secure serial load (first target type): true when the secure download key's
    // signature holds over it.
    bool SecureLoadVerified(ByteView text);

private:
    static constexpr uint8_t kHcmKind = 0x04;
    static constexpr uint8_t kDwlKind = 0x08;
    static constexpr uint8_t kDebugKind = 0x10;

    // A key payload: flag (4), modulus (L), R (4), certificate (R), signature (L), then `tail` bytes.
    struct KeyProof {
        uint32_t flag = 0;
        ByteView certified; // flag and modulus, what the certificate signs
        ByteView modulus;
        ByteView certificate;
        ByteView signature;
        ByteView tail;
    };
    struct DwlKey {
        Bytes modulus;
        int signAlgorithm = 0;
        uint32_t appendixKind = 0;
        Bytes signature;
        uint64_t total = 0; // bytes of the loader it signs
    };
    struct Image {
        uint32_t address = 0;
        Bytes data;
    };

    bool Pki() const;
    bool FirstType() const;
    Outcome NotPki() const;
    Outcome Refused(int result, const std::string& why) const;
    // Empty when the provisioned root key matches its hash in OTP, else why not.
    std::string RootUntrusted() const;
    // Empty when the root key may certify keys in this run, else why not.
    std::string RootUnusable() const;
    // The key proof, checked and certified by the root key; none with `refusal` set.
    std::optional<KeyProof> Certified(ByteView params, uint8_t kind, size_t tail, const char* name,
                                      Outcome& refusal) const;
    // What a key of challenge kind `kind` signs: the unlock challenge, or the loader's message appendix.
    // None when it needs a random number and there is none.
    std::optional<Bytes> Challenge(uint32_t kind, bool appendix) const;
    Outcome UnlockFeature(uint8_t kind, const char* name, ByteView params);
    // The whole signed loader arrived: verify it, and start it or refuse it.
    Outcome Finish();

    Chip& chip_;
    bool rootAccepted_ = false;
    std::optional<Bytes> random_;
    std::optional<DwlKey> dwl_;
    std::optional<Image> image_;
};

} // namespace phonesim
