#pragma once

#include "app_target/source/IniFile.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace platform::file {
class Fd;
}

// Key identifiers: they choose the key file and the texts of the errors.
enum PkiKeyId : int {
    PKI_KEY_ROOT = 7890,
    PKI_KEY_HCM = 5678,
    PKI_KEY_DEBUG = 9012,
    PKI_KEY_DWL = 3456,
    PKI_KEY_CHIPSET = 1234,
};

enum SignAlgorithm : int {
    SIGN_SHA1 = 0,
    SIGN_SHA256 = 1,
    SIGN_SHA512 = 2,
};

enum ChallengeKind : int {
    CHALLENGE_RANDOM = 0,
    CHALLENGE_PRODUCT_ID = 1,
    CHALLENGE_MAGIC = 2,
    CHALLENGE_MAGIC_HIGH = 3,
};

// Bits of the enabled-keys mask.
inline constexpr uint32_t PKI_MASK_ROOT = 0x01000000u;
inline constexpr uint32_t PKI_MASK_HCM = 0x04000000u;
inline constexpr uint32_t PKI_MASK_DWL = 0x08000000u;
inline constexpr uint32_t PKI_MASK_DEBUG = 0x10000000u;
inline constexpr uint32_t PKI_MASK_CHIPSET = 0x20000000u;

// The only RSA key sizes the chips take, in bytes (1024 and 2048 bits).
inline constexpr int PKI_KEY_LENGTH_1024 = 128;
inline constexpr int PKI_KEY_LENGTH_2048 = 256;

// Error words left in the last-error text; the sequencer turns them into its fatal errors 317 to 319.
inline constexpr const char* PKI_ERROR_KEY_FILE_NOT_OPENED = "KEY_FILE_NOT_OPENED";
inline constexpr const char* PKI_ERROR_READING_KEY = "ERROR_READING_KEY";
inline constexpr const char* PKI_ERROR_MEMORY_ALLOCATION = "MEMORY_ALLOCATION_ERROR";
// OpenSSL refused to sign: not one of the three words above, so the sequencer ends the run with the
// step's own error text.
inline constexpr const char* PKI_ERROR_SIGNING = "ERROR_SIGNING_DATA";

// Section `pki_keys` of pki_data.ini as read. Flags are 0 and texts empty when absent.
struct PkiKeys {
    uint32_t root_key_flag = 0;
    std::string root_key_modulus;
    uint32_t hcm_key_flag = 0;
    std::string hcm_key_modulus;
    std::string hcm_certificate;
    uint32_t dwlexec_key_flag = 0;
    std::string dwlexec_key_modulus;
    std::string dwlexec_certificate;
    uint32_t debug_key_flag = 0;
    std::string debug_key_modulus;
    std::string debug_certificate;
    uint32_t chipset_key_flag = 0;

    bool operator==(const PkiKeys&) const = default;
};

// One key's flag, decoded.
struct PkiKeyParams {
    int enabled = 0;
    int challenge_kind = 0;
    int sign_algorithm = 0;
    int key_length = 0; // bytes

    bool operator==(const PkiKeyParams&) const = default;
};

inline constexpr std::size_t CCM_NONCE_LENGTH = 13;
inline constexpr std::size_t AES_BLOCK_LENGTH = 16;
inline constexpr std::size_t CCM_PAYLOAD_LENGTH = 48;

// The nonce and the counter blocks A0 to A3 of one CCM answer (flags 0x01, nonce, 16-bit counter).
struct CcmBlocks {
    uint8_t nonce[CCM_NONCE_LENGTH];
    uint8_t unused[3];
    uint8_t a0[AES_BLOCK_LENGTH];
    uint8_t a1[AES_BLOCK_LENGTH];
    uint8_t a2[AES_BLOCK_LENGTH];
    uint8_t a3[AES_BLOCK_LENGTH];
};
static_assert(sizeof(CcmBlocks) == 80);
static_assert(offsetof(CcmBlocks, a0) == 16 && offsetof(CcmBlocks, a3) == 64);

// Results of the CCM decryptions.
inline constexpr int CCM_NO_OUTCOME = 1;
inline constexpr int CCM_KEY_FAILED = 3; // the key could not be used: no block was encrypted
inline constexpr int CCM_TAG_MATCH = 8;
inline constexpr int CCM_TAG_MISMATCH = 16;

// The interface of the security classes: CSecurityPKI implements the RSA side (settings, keys,
// signatures), CSecurityAES the decryption of protected-chip answers; each keeps the neutral result
// below for the other's operations. One object is used by one thread.
//
// Operations return 1 on success and 0 on failure with the reason in GetErrorText(). Byte strings of
// keys (moduli, certificates, signatures) are lower-case hexadecimal text, most significant byte first.
// Nothing here ever prints a key: warnings (for example a key file that other users can read) go to
// the warning sink, or are kept for TakeWarnings() when no sink is set.
class CSecurity {
public:
    using WarningSink = std::function<void(const std::string&)>;

    CSecurity() = default;
    CSecurity(const CSecurity&) = delete;
    CSecurity& operator=(const CSecurity&) = delete;
    virtual ~CSecurity() = default;

    // The folder that holds the key files and the other security files.
    void SetKeyDirectory(const std::string& folder) { m_keyFolder = folder; }
    const std::string& GetKeyDirectory() const { return m_keyFolder; }
    std::string GetErrorText() const { return m_lastError; }

    void SetWarningSink(WarningSink sink) { m_warningSink = std::move(sink); }
    std::vector<std::string> TakeWarnings();

    virtual PkiKeys GetKeys() const { return PkiKeys{}; }
    virtual PkiKeyParams GetRootKeyParams() const { return {}; }
    virtual PkiKeyParams GetHcmKeyParams() const { return {}; }
    virtual PkiKeyParams GetDwlKeyParams() const { return {}; }
    virtual PkiKeyParams GetDebugKeyParams() const { return {}; }
    virtual PkiKeyParams GetChipsetKeyParams() const { return {}; }
    virtual int ReadPkiIni(CIniFile ini);
    virtual void ClearKeyParams(PkiKeyParams& params) const;
    virtual uint32_t GetEnabledKeys() const { return 1; }
    virtual void SetEnabledKeys(uint32_t mask);

    virtual int SignData(std::span<const uint8_t> data, int keyId, int signAlgorithm, std::string& signature);
    virtual int GetModulus(int keyId, int keyLength, std::string& modulus);
    virtual int MakeCertificate(std::span<const uint8_t> source, std::size_t offset, std::size_t count,
                                int signAlgorithm, std::string& certificate);
    virtual void ComputeDigest(std::span<const uint8_t> data, int signAlgorithm,
                               std::vector<uint8_t>& digest);
    virtual int GenerateKey(int bits, int keyId);
    virtual int ConfirmKeyOverwrite(int keyId);

    virtual void BuildCcmBlocks(std::span<const uint8_t, CCM_NONCE_LENGTH> nonce, CcmBlocks& blocks);
    virtual int CcmDecryptBlock(std::span<const uint8_t, 2 * AES_BLOCK_LENGTH> input, const CcmBlocks& blocks,
                                std::span<uint8_t, AES_BLOCK_LENGTH> output);
    virtual int CcmDecryptPayload(std::span<const uint8_t, CCM_PAYLOAD_LENGTH + AES_BLOCK_LENGTH> input,
                                  const CcmBlocks& blocks, int count, std::span<uint8_t> output);
    virtual int EncryptBlock(std::span<const uint8_t, AES_BLOCK_LENGTH> input,
                             std::span<uint8_t, AES_BLOCK_LENGTH> output);
    virtual void HexToKey(const std::string& hex, std::vector<uint8_t>& bytes);

protected:
    void SetError(std::string text) { m_lastError = std::move(text); }
    void Warn(const std::string& text);
    // Warns about `subject` once in the object's life (a key file is read again for every operation).
    void WarnOnce(const std::string& subject, const std::string& text);
    // Opens a key file for reading; KEY_FILE_NOT_OPENED when it cannot be, a warning when other users
    // can read it. `size`, when given, gets the length of the file opened.
    bool OpenSecretFile(const std::string& path, platform::file::Fd& fd, std::uint64_t* size = nullptr);

    std::string m_keyFolder;
    std::string m_lastError;

private:
    WarningSink m_warningSink;
    std::vector<std::string> m_warnings;
    std::set<std::string> m_warnedSubjects;
};
