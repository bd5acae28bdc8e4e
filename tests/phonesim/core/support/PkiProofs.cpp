/*
 * Builds the payloads and phone configurations that exercise a PKI chip's key and signature
 * checks. PkiPhone puts the moduli of GoodKeys into the phone, so proofs from a PkiProofs holding
 * the same set match it, while RogueKeys changes the root alone. Unlock assembles a payload around
 * a certificate and a signature from CSecurityPKI; DwlKey extends it, and SignedByAnotherKey swaps
 * its signature for one made directly with OpenSSL.
 */
#include "PkiProofs.h"

#include <gtest/gtest.h>

#include "link/LinkCommands.h"

#include "TestKeys.h"
#include "TestPhones.h"
#include "TestSupport.h"
#include "phonesim/core/TargetChip.h"
#include "security/SecurityPKI.h"

namespace phonesim::test {

const PkiKeySet& GoodKeys() {
    static const PkiKeySet keys{testkeys::Key(2048, 0), testkeys::Key(1024, 0), testkeys::Key(2048, 1),
                                testkeys::Key(2048, 2), testkeys::Key(2048, 3)};
    return keys;
}

EVP_PKEY* RogueRoot() {
    return testkeys::Key(1024, 1);
}

PkiKeySet RogueKeys() {
    PkiKeySet keys = GoodKeys();
    // This root has 1024 bits against the good root's 2048, so certificates made with it take 128
    // bytes instead of 256.
    keys.root = RogueRoot();
    return keys;
}

uint32_t KeyFlag(uint8_t kind, int challengeKind, int signAlgorithm, EVP_PKEY* key) {
    // The fields are not masked, so challengeKind and signAlgorithm must each stay within 0 to 15
    // or they spill into the field above. Kind 2, challenge kind 1, algorithm 1 and a 2048-bit key
    // (256 bytes) give 0x02110100.
    return static_cast<uint32_t>(kind) << 24 | static_cast<uint32_t>(challengeKind) << 20 |
           static_cast<uint32_t>(signAlgorithm) << 16 | static_cast<uint32_t>(EVP_PKEY_get_size(key));
}

Bytes ModulusOf(EVP_PKEY* key) {
    return testkeys::Modulus(key);
}

void WritePublicKey(const std::filesystem::path& file, EVP_PKEY* key) {
    testsupport::WriteFile(file, testkeys::PublicPem(key));
}

PhoneConfig PkiPhone(PhoneConfig base) {
    base.protection = Protection::Pki;
    base.pki.rootModulus = ModulusOf(GoodKeys().root);
    base.pki.chipsetModulus = ModulusOf(GoodKeys().chipset);
    return base;
}

PhoneConfig FirstTypePkiPhone() {
    PhoneConfig c = NandPhone();
    c.chip = *ChipForTarget(11, 7);
    return PkiPhone(c);
}

Bytes Concat(ByteView a, ByteView b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

Bytes SignedByAnotherKey(const Bytes& unlock, EVP_PKEY* signer, int signAlgorithm, ByteView challenge) {
    const EVP_MD* md = signAlgorithm == SIGN_SHA512   ? EVP_sha512()
                       : signAlgorithm == SIGN_SHA256 ? EVP_sha256()
                                                      : EVP_sha1();
    Bytes signature(static_cast<size_t>(EVP_PKEY_get_size(signer)));
    size_t length = signature.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, signer), 1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &length, challenge.data(), challenge.size()), 1);
    // Cuts the old signature off by the new one's length, which works only while the signature
    // ends the payload and both keys have the same size. A DwlKey payload does not fit, as its
    // announced length comes last.
    Bytes out(unlock.begin(), unlock.end() - static_cast<std::ptrdiff_t>(signature.size()));
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
}

std::vector<Bytes> SignedLoaderBlocks(ByteView image) {
    std::vector<Bytes> blocks;
    // An image of 2500 bytes gives blocks of 1024, 1024 and 452 bytes with prefixes 1023, 1023 and
    // 451. An empty image gives no block, so the prefix never wraps below zero.
    for (size_t at = 0; at < image.size(); at += 1024) {
        const ByteView data = image.subspan(at, std::min<size_t>(1024, image.size() - at));
        Bytes block;
        PutU16Le(block, static_cast<uint16_t>(data.size() - 1));
        block.insert(block.end(), data.begin(), data.end());
        blocks.push_back(std::move(block));
    }
    return blocks;
}

int SendSignedLoader(CommandLink& host, ByteView image, uint32_t address) {
    // With an empty image no block follows, and this result is what the caller gets.
    int r = host.Send(SET_ADD, U32(address)).code;
    for (const Bytes& block : SignedLoaderBlocks(image)) {
        if (r != COM_OK) {
            break;
        }
        r = host.Send(VERIF_DWL_EXEC, block).code;
    }
    return r;
}

PkiProofs::PkiProofs(const std::filesystem::path& folder, const PkiKeySet& keys)
    : keys_(keys), security_(std::make_unique<CSecurityPKI>()) {
    std::filesystem::create_directories(folder);
    for (int id : {PKI_KEY_ROOT, PKI_KEY_HCM, PKI_KEY_DEBUG, PKI_KEY_DWL, PKI_KEY_CHIPSET}) {
        testkeys::Install(folder, id, KeyOf(id));
    }
    security_->SetKeyDirectory(folder.string());
}

// Defined here because the header only forward-declares CSecurityPKI, and unique_ptr needs the
// complete type to delete it.
PkiProofs::~PkiProofs() = default;

EVP_PKEY* PkiProofs::KeyOf(int keyId) const {
    switch (keyId) {
    case PKI_KEY_HCM:
        return keys_.hcm;
    case PKI_KEY_DEBUG:
        return keys_.debug;
    case PKI_KEY_DWL:
        return keys_.dwl;
    case PKI_KEY_CHIPSET:
        return keys_.chipset;
    // PKI_KEY_ROOT lands here, and so does an identifier not listed above.
    default:
        return keys_.root;
    }
}

Bytes PkiProofs::RootKey(uint32_t flag) const {
    Bytes out = U32(flag);
    const Bytes modulus = ModulusOf(keys_.root);
    out.insert(out.end(), modulus.begin(), modulus.end());
    return out;
}

Bytes PkiProofs::Sign(int keyId, int signAlgorithm, ByteView data) const {
    std::string hex;
    EXPECT_EQ(security_->SignData(data, keyId, signAlgorithm, hex), 1) << security_->GetErrorText();
    return testkeys::FromHex(hex);
}

Bytes PkiProofs::Unlock(int keyId, uint32_t flag, ByteView challenge, int rootSignAlgorithm) const {
    EVP_PKEY* key = KeyOf(keyId);
    Bytes out = U32(flag);
    const Bytes modulus = ModulusOf(key);
    out.insert(out.end(), modulus.begin(), modulus.end());
    std::string certificate;
    // The certificate covers the modulus alone, which starts at offset 4 behind the flag. With a
    // 1024-bit key and a 2048-bit root the whole payload is 4 + 128 + 4 + 256 + 128 = 520 bytes.
    EXPECT_EQ(security_->MakeCertificate(out, 4, modulus.size(), rootSignAlgorithm, certificate), 1)
        << security_->GetErrorText();
    PutU32Le(out, static_cast<uint32_t>(EVP_PKEY_get_size(keys_.root)));
    const Bytes certificateBytes = testkeys::FromHex(certificate);
    out.insert(out.end(), certificateBytes.begin(), certificateBytes.end());
    // Takes the algorithm back out of bits 16 to 19, where KeyFlag put it, so flag and signature
    // agree.
    const Bytes signature = Sign(keyId, static_cast<int>((flag >> 16) & 0xF), challenge);
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
}

Bytes PkiProofs::DwlKey(uint32_t flag, ByteView message, uint32_t announced, int rootSignAlgorithm) const {
    Bytes out = Unlock(PKI_KEY_DWL, flag, message, rootSignAlgorithm);
    // Appended after signing, so a test can announce a length that differs from the message
    // without spoiling the signature.
    PutU32Le(out, announced);
    return out;
}

} // namespace phonesim::test
