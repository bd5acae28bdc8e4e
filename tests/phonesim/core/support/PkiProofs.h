#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "MessageHost.h"
#include "phonesim/core/Bytes.h"
#include "phonesim/core/PhoneConfig.h"

class CSecurityPKI;

// Proofs for the PKI chip's tests, made the way the host makes them: by the security core's
// CSecurityPKI from private key files, so the chip (which verifies with OpenSSL on its own) checks the
// host's signatures, certificates and moduli.
namespace phonesim::test {

// The keys of one test program: a 2048-bit root, a 1024-bit HCM key, 2048-bit debug, secure download
// and chipset keys; `rogue` holds another 1024-bit root for certificates the chip must refuse.
struct PkiKeySet {
    EVP_PKEY* root;
    EVP_PKEY* hcm;
    EVP_PKEY* debug;
    EVP_PKEY* dwl;
    EVP_PKEY* chipset;
};
const PkiKeySet& GoodKeys();
EVP_PKEY* RogueRoot();
// The good keys with the root (and so every certificate) replaced by the rogue one.
PkiKeySet RogueKeys();

// A key flag: kind byte, challenge kind, sign algorithm, the key's length.
uint32_t KeyFlag(uint8_t kind, int challengeKind, int signAlgorithm, EVP_PKEY* key);
Bytes ModulusOf(EVP_PKEY* key);
// Writes the key's public half as a PEM file, for a phone's RootPublicKey or ChipsetPublicKey.
void WritePublicKey(const std::filesystem::path& file, EVP_PKEY* key);

// A PKI chip of `base` provisioned with the good root and chipset keys.
PhoneConfig PkiPhone(PhoneConfig base);
// The same of the first target type: the chip of target 11 with NAND flash.
PhoneConfig FirstTypePkiPhone();

Bytes Concat(ByteView a, ByteView b);
// An unlock payload whose signature `signer` made instead of the key its modulus names (a key file that
// does not match its modulus); the signer has the key's length.
Bytes SignedByAnotherKey(const Bytes& unlock, EVP_PKEY* signer, int signAlgorithm, ByteView challenge);

// The VERIF_DWL_EXEC parameters that carry `image`: blocks of at most 1024 bytes, each after its
// length minus one (16 bits, little-endian).
std::vector<Bytes> SignedLoaderBlocks(ByteView image);
// The signed loader as the tool sends it: SET_ADD, then its blocks. The result of the first command
// that fails, else of the last block.
int SendSignedLoader(CommandLink& host, ByteView image, uint32_t address);

class PkiProofs {
public:
    // Installs the keys as the host's key files (owner-only) in `folder`.
    PkiProofs(const std::filesystem::path& folder, const PkiKeySet& keys);
    ~PkiProofs();

    const PkiKeySet& Keys() const { return keys_; }
    // CMD_BR_SEND_ROOT_KEY: the flag and the root modulus.
    Bytes RootKey(uint32_t flag) const;
    // A signature by the key of `keyId` (a PKI_KEY_* identifier).
    Bytes Sign(int keyId, int signAlgorithm, ByteView data) const;
    // UNLOCK_HCM / UNLOCK_DEBUG: flag, modulus, R, the root's certificate, the signature of `challenge`
    // with the flag's sign algorithm.
    Bytes Unlock(int keyId, uint32_t flag, ByteView challenge, int rootSignAlgorithm) const;
    // VERIF_DWL_KEY: the same for the secure download key over `message` (loader and appendix), then
    // the announced length.
    Bytes DwlKey(uint32_t flag, ByteView message, uint32_t announced, int rootSignAlgorithm) const;

private:
    EVP_PKEY* KeyOf(int keyId) const;

    PkiKeySet keys_;
    std::unique_ptr<CSecurityPKI> security_;
};

} // namespace phonesim::test
