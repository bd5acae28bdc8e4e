#pragma once

#include "security/Security.h"

#include <array>
#include <string>

// Decrypts the answers of protected chips with the AES-128 key of the folder's SecretKey.txt: single
// blocks with the plain block cipher, 48-byte payloads with AES-128-CCM (13-byte nonce, 16-byte tag,
// no associated data).
//
// SecretKey.txt: the first line begins with the key as 32 hexadecimal digits (either case); what
// follows them is ignored. A file with fewer digits is refused. The key is read afresh for every
// operation and wiped from memory after it.
class CSecurityAES : public CSecurity {
public:
    explicit CSecurityAES(const std::string& folder);
    ~CSecurityAES() override = default;

    // The nonce and the counter blocks A0 to A3 (flags 0x01, nonce, counter 0 to 3).
    void BuildCcmBlocks(std::span<const uint8_t, CCM_NONCE_LENGTH> nonce, CcmBlocks& blocks) override;
    // 16 bytes of cipher text and 16 of encrypted tag. CCM_TAG_MATCH with the plain text copied out,
    // CCM_TAG_MISMATCH with the output untouched, CCM_KEY_FAILED when the key cannot be used.
    int CcmDecryptBlock(std::span<const uint8_t, 2 * AES_BLOCK_LENGTH> input, const CcmBlocks& blocks,
                        std::span<uint8_t, AES_BLOCK_LENGTH> output) override;
    // 48 bytes of cipher text and 16 of encrypted tag; on a match the first `count` (0 to 48) plain
    // text bytes are copied out. A count outside 0 to 48, or larger than the output, gives
    // CCM_NO_OUTCOME and touches nothing.
    int CcmDecryptPayload(std::span<const uint8_t, CCM_PAYLOAD_LENGTH + AES_BLOCK_LENGTH> input,
                          const CcmBlocks& blocks, int count, std::span<uint8_t> output) override;
    // One block encrypted under the key; 0 (output untouched) when the key cannot be used.
    int EncryptBlock(std::span<const uint8_t, AES_BLOCK_LENGTH> input,
                     std::span<uint8_t, AES_BLOCK_LENGTH> output) override;
    // Pairs of characters to bytes, first character the high half: below '9' + 1 its code minus
    // '0', otherwise its upper-case code minus 'A' + 10. No validation (the key file is checked
    // before it gets here).
    void HexToKey(const std::string& hex, std::vector<uint8_t>& bytes) override;

private:
    using Key = std::array<uint8_t, 16>;
    bool LoadKey(Key& key);
    int CcmDecrypt(std::span<const uint8_t> cipherText, std::span<const uint8_t> tag, const CcmBlocks& blocks,
                   std::span<uint8_t> output, std::size_t count);

    std::string m_keyFile;
};
