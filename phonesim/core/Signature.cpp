/*
 * Derives identity-dependent bytes for a chip, loads an AES-128 key from a text file, and packs a
 * signature into the answer a host receives. The functions share no state: the caller passes the
 * key and nonce into SignatureAnswer, which either pads the signature in clear or hands a
 * zero-padded copy to one of the two OpenSSL helpers. Failures to read, parse, fit or encrypt come
 * back as an empty optional.
 */
#include "phonesim/core/Signature.h"

#include "platform/file/AtomicFile.h"
#include "platform/text/Hex.h"

#include <memory>
#include <string_view>

#include <openssl/evp.h>

namespace phonesim {

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Returns the ciphertext with its 16-byte tag appended, so the result is 16 bytes longer than
// `plain`.
std::optional<Bytes> Ccm(ByteView plain, const AesKey& key, ByteView nonce) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    Bytes out(plain.size() + 16);
    int len = 0;
    // CCM needs the nonce and tag lengths fixed before the key and nonce are loaded, hence two
    // init calls. The tag can be fetched once the encryption has run.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ccm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_CCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_CCM_SET_TAG, 16, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_CCM_GET_TAG, 16, out.data() + plain.size()) != 1) {
        return std::nullopt;
    }
    return out;
}

// The inverse of the host's block encryption, block by block.
std::optional<Bytes> DecryptBlocks(ByteView data, const AesKey& key) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    Bytes out(data.size() + 16);
    int len = 0;
    int tail = 0;
    // Padding is off because the input is whole blocks of data; with it on, OpenSSL would check
    // and strip the last block as padding.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(len + tail));
    return out;
}

} // namespace

Bytes ChipDigest(const ChipIdentity& chip, std::string_view purpose, size_t length) {
    Bytes out;
    uint32_t round = 0;
    while (out.size() < length) {
        Bytes input(purpose.begin(), purpose.end());
        input.insert(input.end(), chip.productId.begin(), chip.productId.end());
        for (uint32_t w : chip.chipId) {
            PutU32Le(input, w);
        }
        // The round number makes each 32-byte digest differ. For a length of 48, rounds 0 and 1
        // give 64 bytes, cut to 48; a shorter request is thus a prefix of a longer one.
        PutU32Le(input, round++);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int mdLen = 0;
        EVP_Digest(input.data(), input.size(), md, &mdLen, EVP_sha256(), nullptr);
        out.insert(out.end(), md, md + mdLen);
    }
    out.resize(length);
    return out;
}

std::optional<AesKey> ReadAesKeyFile(const std::string& path) {
    std::string text;
    if (!platform::file::ReadRegularFile(path, kMaxKeyFile, text).Ok()) {
        return std::nullopt;
    }
    const std::string_view line = std::string_view(text).substr(0, text.find('\n'));
    // Characters after the 32nd, such as a carriage return, are ignored.
    if (line.size() < 32) {
        return std::nullopt;
    }
    AesKey key{};
    for (size_t i = 0; i < 16; ++i) {
        const int byte = platform::text::HexPairValue(line[2 * i], line[2 * i + 1]);
        if (byte < 0) {
            return std::nullopt;
        }
        key[i] = static_cast<uint8_t>(byte);
    }
    return key;
}

std::optional<Bytes> SignatureAnswer(ByteView signature, size_t returnLength, const AesKey* key, bool ccm,
                                     ByteView nonce) {
    // Without a key, a signature longer than `returnLength` is cut to fit; the AES branches refuse
    // one that exceeds their payload.
    if (key == nullptr) {
        Bytes out(signature.begin(), signature.end());
        out.resize(returnLength, 0);
        return out;
    }
    if (ccm) {
        constexpr size_t kNonce = 13;
        constexpr size_t kPayload = 48;
        // The CCM answer has one valid size: 13 + 48 + 16 = 77 bytes.
        if (returnLength != kNonce + kPayload + 16 || nonce.size() != kNonce || signature.size() > kPayload) {
            return std::nullopt;
        }
        Bytes plain(signature.begin(), signature.end());
        plain.resize(kPayload, 0);
        const auto sealed = Ccm(plain, *key, nonce);
        if (!sealed) {
            return std::nullopt;
        }
        Bytes out(nonce.begin(), nonce.end());
        out.insert(out.end(), sealed->begin(), sealed->end());
        return out;
    }
    // ECB works on whole 16-byte blocks, so a length of 40 is refused while 48 gives three blocks.
    if (returnLength % 16 != 0 || signature.size() > returnLength) {
        return std::nullopt;
    }
    Bytes plain(signature.begin(), signature.end());
    plain.resize(returnLength, 0);
    return DecryptBlocks(plain, *key);
}

} // namespace phonesim
