#pragma once

#include "security/Security.h"

#include <functional>
#include <memory>
#include <string>

struct evp_pkey_st;

// The RSA side: the key settings of pki_data.ini, the private keys of the key folder (PEM, PKCS #1),
// PKCS #1 v1.5 signatures, moduli, certificates and key generation.
//
// Key sizes: only 1024- and 2048-bit keys (128 and 256 bytes) are taken. Once pki_data.ini has been
// read, a key file must also hold a key of the length its flag names; before that (the security
// dialog signs before it writes the file) either size is taken.
class CSecurityPKI : public CSecurity {
public:
    // Asked before an existing key file is replaced; true to go on.
    using OverwriteQuestion = std::function<bool(const std::string& message)>;

    CSecurityPKI() = default;
    ~CSecurityPKI() override = default;

    // "root_private_key.pem", "hcm_private_key.pem", "dbg_private_key.pem", "dwl_private_key.pem",
    // "chp_private_key.pem"; "" for an identifier outside the table, which every operation refuses.
    static std::string KeyFileName(int keyId);
    std::string KeyFilePath(int keyId) const;

    void SetOverwriteQuestion(OverwriteQuestion question) { m_overwriteQuestion = std::move(question); }

    PkiKeys GetKeys() const override { return m_keys; }
    PkiKeyParams GetRootKeyParams() const override { return m_rootParams; }
    PkiKeyParams GetHcmKeyParams() const override { return m_hcmParams; }
    PkiKeyParams GetDwlKeyParams() const override { return m_dwlParams; }
    PkiKeyParams GetDebugKeyParams() const override { return m_debugParams; }
    PkiKeyParams GetChipsetKeyParams() const override { return m_chipsetParams; }

    // Reads section pki_keys of the file the store names (or of a copy of it named in another letter
    // case), decodes the flags and rebuilds the mask from nothing. Missing keys read as 0 or empty.
    // A key whose flag names a length other than 128 or 256 bytes or an unknown sign algorithm is
    // disabled with a warning. Returns 0 (with the reason) when the file exists but cannot be read,
    // or when the root key's flag is such: every certificate depends on the root key's length.
    int ReadPkiIni(CIniFile ini) override;
    void ClearKeyParams(PkiKeyParams& params) const override { params = PkiKeyParams{}; }
    uint32_t GetEnabledKeys() const override { return m_enabledKeys; }
    void SetEnabledKeys(uint32_t mask) override { m_enabledKeys = mask; }

    // PKCS #1 v1.5 signature of the data's digest with the key's private key, as many bytes as the
    // key's modulus. `signature` is changed only on success.
    int SignData(std::span<const uint8_t> data, int keyId, int signAlgorithm,
                 std::string& signature) override;
    // The key's modulus, exactly 2 x keyLength characters; the key file must hold a key of that length.
    int GetModulus(int keyId, int keyLength, std::string& modulus) override;
    // The root key's signature over the first four source bytes followed by `count` bytes at `offset`
    // (the key's little-endian flag and its modulus).
    int MakeCertificate(std::span<const uint8_t> source, std::size_t offset, std::size_t count,
                        int signAlgorithm, std::string& certificate) override;
    // SHA-1 (20 bytes), SHA-256 (32) or SHA-512 (64); empty for another algorithm.
    void ComputeDigest(std::span<const uint8_t> data, int signAlgorithm,
                       std::vector<uint8_t>& digest) override;
    // A new key pair (public exponent 65537) into the key file, owner-only. The old key file becomes
    // "<key file>.bck" only once the new key is safely written; on failure nothing changes.
    int GenerateKey(int bits, int keyId) override;
    // 1 when the key file does not exist or the question answers yes; 0 otherwise (also when no
    // question is set: a key is never replaced unasked).
    int ConfirmKeyOverwrite(int keyId) override;

private:
    struct KeyDeleter {
        void operator()(evp_pkey_st* key) const;
    };
    using KeyPtr = std::unique_ptr<evp_pkey_st, KeyDeleter>;

    // True for an identifier of the key table; else false with the error set.
    bool KnownKey(int keyId);
    // Loads the key file of the identifier; expectedLength 0 takes either supported size.
    KeyPtr ReadKey(int keyId, int expectedLength);
    // The length pki_data.ini names for the key, or 0 before the file was read.
    int FlagLength(int keyId) const;
    bool SizeMatches(int keyId, int actualLength, int expectedLength);

    PkiKeys m_keys;
    PkiKeyParams m_rootParams;
    PkiKeyParams m_hcmParams;
    PkiKeyParams m_dwlParams;
    PkiKeyParams m_debugParams;
    PkiKeyParams m_chipsetParams;
    uint32_t m_enabledKeys = 0;
    OverwriteQuestion m_overwriteQuestion;
};
