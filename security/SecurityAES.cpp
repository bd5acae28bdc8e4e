/*
 * Loads a 16-byte AES key from a text file for each operation and uses it through OpenSSL, either
 * to encrypt one block in ECB mode or to decrypt and check a CCM message. Both CCM entry points
 * split their input into cipher text and a trailing 16-byte tag and share CcmDecrypt. The caller
 * fills a CcmBlocks with BuildCcmBlocks first, since decryption takes its nonce from there.
 * Results are built in local buffers and copied out only on success, and the key is wiped as soon
 * as the cipher context has taken it.
 */
#include "security/SecurityAES.h"

#include "platform/text/Hex.h"

#include "platform/path/Path.h"
#include "security/SecureFile.h"
#include "security/SecurityFiles.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace {

constexpr std::size_t kKeyDigits = 32;
constexpr uint8_t kCounterFlags = 0x01; // L = 2: counter field of two bytes

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

} // namespace

CSecurityAES::CSecurityAES(const std::string& folder) {
    SetKeyDirectory(folder);
    m_keyFile = platform::path::Join(folder, security::SECRET_KEY_NAME);
}

// Sets the error text and leaves `key` unchanged on failure. The name is looked up again at every
// call, so a replaced key file takes effect with the next operation.
bool CSecurityAES::LoadKey(Key& key) {
    const std::string path =
        security::FindInFolder(platform::path::Folder(m_keyFile), platform::path::BaseName(m_keyFile));
    platform::file::Fd fd;
    if (!OpenSecretFile(path, fd)) {
        return false;
    }
    char text[kKeyDigits];
    const long n = platform::file::ReadUpTo(fd.Get(), text, sizeof text);
    // Fewer than 32 characters fail here; longer files pass because no more than 32 are read.
    bool ok = n == static_cast<long>(kKeyDigits);
    for (std::size_t i = 0; ok && i < kKeyDigits; ++i) {
        // HexToKey turns any character into some number, so a wrong digit has to be stopped here
        // or it would silently give a different key.
        ok = platform::text::HexDigitValue(text[i]) >= 0;
    }
    if (ok) {
        std::string hex(text, kKeyDigits);
        std::vector<uint8_t> bytes;
        HexToKey(hex, bytes);
        // 32 digits give exactly 16 bytes, the size of `key`.
        std::memcpy(key.data(), bytes.data(), key.size());
        // The vector and the string free their memory without clearing it, so both copies of the
        // key are wiped by hand.
        OPENSSL_cleanse(bytes.data(), bytes.size());
        OPENSSL_cleanse(hex.data(), hex.size());
    } else {
        SetError(platform::path::BaseName(path) + " does not begin with 32 hexadecimal digits");
    }
    OPENSSL_cleanse(text, sizeof text);
    return ok;
}

void CSecurityAES::HexToKey(const std::string& hex, std::vector<uint8_t>& bytes) {
    auto value = [](char c) {
        const int code = static_cast<unsigned char>(c);
        if (code < 58) {
            return code - 48;
        }
        // Letters map after folding to upper case: 'a' is 97, less 32 is 65, less 55 is 10.
        return (code >= 'a' && code <= 'z' ? code - 32 : code) - 55;
    };
    // An odd last character is dropped by the division.
    bytes.assign(hex.size() / 2, 0);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // "3f" gives 3 << 4 | 15 = 0x3F. The mask keeps an out-of-range low value from spilling
        // into the high half.
        bytes[i] = static_cast<uint8_t>(value(hex[2 * i]) << 4 | (value(hex[2 * i + 1]) & 0x0F));
    }
}

int CSecurityAES::EncryptBlock(std::span<const uint8_t, AES_BLOCK_LENGTH> input,
                               std::span<uint8_t, AES_BLOCK_LENGTH> output) {
    Key key{};
    if (!LoadKey(key)) {
        return 0;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    uint8_t block[AES_BLOCK_LENGTH];
    int length = 0;
    // With padding off, one full block in gives one full block out of the update, so no final call
    // is needed.
    const bool ok = ctx &&
                    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), block, &length, input.data(), AES_BLOCK_LENGTH) == 1 &&
                    length == static_cast<int>(AES_BLOCK_LENGTH);
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) {
        // OpenSSL keeps its errors in a queue per thread; entries left there could be taken for
        // the failure of a later, unrelated call.
        ERR_clear_error();
        SetError("AES block encryption failed");
        return 0;
    }
    std::memcpy(output.data(), block, sizeof block);
    return 1;
}

void CSecurityAES::BuildCcmBlocks(std::span<const uint8_t, CCM_NONCE_LENGTH> nonce, CcmBlocks& blocks) {
    std::memset(&blocks, 0, sizeof blocks);
    std::memcpy(blocks.nonce, nonce.data(), CCM_NONCE_LENGTH);
    uint8_t* counters[] = {blocks.a0, blocks.a1, blocks.a2, blocks.a3};
    for (std::size_t i = 0; i < std::size(counters); ++i) {
        counters[i][0] = kCounterFlags;
        std::memcpy(counters[i] + 1, nonce.data(), CCM_NONCE_LENGTH);
        counters[i][14] = 0;
        // Only the low counter byte differs between blocks, 0 to 3. In CCM block 0 masks the tag
        // and blocks 1 to 3 cover up to 48 bytes of text, which is the payload size.
        counters[i][15] = static_cast<uint8_t>(i);
    }
}

// Only the nonce of `blocks` is used; OpenSSL derives the counter blocks itself. `count` must not
// exceed the size of the cipher text or of `output`, which the callers ensure.
int CSecurityAES::CcmDecrypt(std::span<const uint8_t> cipherText, std::span<const uint8_t> tag,
                             const CcmBlocks& blocks, std::span<uint8_t> output, std::size_t count) {
    Key key{};
    if (!LoadKey(key)) {
        return CCM_KEY_FAILED;
    }
    // The plain text stays in scratch until the tag has been checked.
    std::vector<uint8_t> plain(cipherText.size());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // The order matters: the cipher is chosen first, then the nonce and tag lengths are set, and
    // only then are key and nonce given, because CCM depends on these lengths.
    const bool ready = ctx &&
                       EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ccm(), nullptr, nullptr, nullptr) == 1 &&
                       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN,
                                           static_cast<int>(CCM_NONCE_LENGTH), nullptr) == 1 &&
                       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                                           const_cast<uint8_t*>(tag.data())) == 1 &&
                       EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), blocks.nonce) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    if (!ready) {
        ERR_clear_error();
        SetError("AES-CCM decryption could not be set up");
        return CCM_KEY_FAILED;
    }
    int length = 0;
    // In CCM the update call itself checks the tag, so the whole cipher text goes in at once and
    // no final call follows.
    const bool match = EVP_DecryptUpdate(ctx.get(), plain.data(), &length, cipherText.data(),
                                         static_cast<int>(cipherText.size())) > 0;
    int result = CCM_TAG_MISMATCH;
    if (match) {
        // With a count of 0 the tag is still checked, but an empty output may have a null pointer,
        // which memcpy must not get.
        if (count > 0) {
            std::memcpy(output.data(), plain.data(), count);
        }
        result = CCM_TAG_MATCH;
    } else {
        ERR_clear_error();
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return result;
}

int CSecurityAES::CcmDecryptBlock(std::span<const uint8_t, 2 * AES_BLOCK_LENGTH> input,
                                  const CcmBlocks& blocks, std::span<uint8_t, AES_BLOCK_LENGTH> output) {
    return CcmDecrypt(input.first<AES_BLOCK_LENGTH>(), input.last<AES_BLOCK_LENGTH>(), blocks, output,
                      AES_BLOCK_LENGTH);
}

int CSecurityAES::CcmDecryptPayload(std::span<const uint8_t, CCM_PAYLOAD_LENGTH + AES_BLOCK_LENGTH> input,
                                    const CcmBlocks& blocks, int count, std::span<uint8_t> output) {
    // The negative test comes first, since the cast to an unsigned size would turn -1 into a huge
    // number.
    if (count < 0 || count > static_cast<int>(CCM_PAYLOAD_LENGTH) ||
        static_cast<std::size_t>(count) > output.size()) {
        SetError("AES-CCM payload: " + std::to_string(count) + " bytes asked of 48 into a buffer of " +
                 std::to_string(output.size()));
        return CCM_NO_OUTCOME;
    }
    // All 48 bytes are decrypted even for a smaller count, because the tag covers the whole
    // payload.
    return CcmDecrypt(input.first<CCM_PAYLOAD_LENGTH>(), input.last<AES_BLOCK_LENGTH>(), blocks, output,
                      static_cast<std::size_t>(count));
}
