#include "PkiProofs.h"

#include <gtest/gtest.h>

#include "MessageHost.h"
#include "TestKeys.h"
#include "TestSupport.h"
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
    keys.root = RogueRoot();
    return keys;
}

uint32_t KeyFlag(uint8_t kind, int challengeKind, int signAlgorithm, EVP_PKEY* key) {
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

PkiProofs::PkiProofs(const std::filesystem::path& folder, const PkiKeySet& keys)
    : keys_(keys), security_(std::make_unique<CSecurityPKI>()) {
    std::filesystem::create_directories(folder);
    for (int id : {PKI_KEY_ROOT, PKI_KEY_HCM, PKI_KEY_DEBUG, PKI_KEY_DWL, PKI_KEY_CHIPSET}) {
        testkeys::Install(folder, id, KeyOf(id));
    }
    security_->SetKeyDirectory(folder.string());
}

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
    EXPECT_EQ(security_->MakeCertificate(out, 4, modulus.size(), rootSignAlgorithm, certificate), 1)
        << security_->GetErrorText();
    PutU32Le(out, static_cast<uint32_t>(EVP_PKEY_get_size(keys_.root)));
    const Bytes certificateBytes = testkeys::FromHex(certificate);
    out.insert(out.end(), certificateBytes.begin(), certificateBytes.end());
    const Bytes signature = Sign(keyId, static_cast<int>((flag >> 16) & 0xF), challenge);
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
}

Bytes PkiProofs::DwlKey(uint32_t flag, ByteView message, uint32_t announced, int rootSignAlgorithm) const {
    Bytes out = Unlock(PKI_KEY_DWL, flag, message, rootSignAlgorithm);
    PutU32Le(out, announced);
    return out;
}

} // namespace phonesim::test
