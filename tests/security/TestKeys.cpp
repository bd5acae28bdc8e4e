/*
 * Builds the RSA keys that tests use and checks signatures against them through OpenSSL. Keys come
 * from one cache held for the life of the program; PEM text, moduli and key files are derived from
 * a key on each call. Both PEM writers go through a memory BIO, and installing a key writes that
 * same PEM text to disk. Failed OpenSSL calls wrapped in EXPECT_EQ are reported as test failures
 * but do not stop the function.
 */
#include "TestKeys.h"

#include "TestSupport.h"
#include "security/SecurityPKI.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <initializer_list>
#include <map>
#include <memory>

namespace testkeys {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// What `write` puts into a memory BIO.
template <class Write>
std::string Written(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    EXPECT_EQ(write(bio.get()), 1);
    char* data = nullptr;
    // The BIO keeps ownership of these bytes, so they are copied into the string before it is
    // freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

} // namespace

EVP_PKEY* Key(int bits, int slot) {
    // The map owns the keys, so callers must not free the pointer they get. Nothing locks it
    // against calls from several threads. A failed generation leaves a null entry, which the next
    // call tries again.
    static std::map<std::pair<int, int>, std::unique_ptr<EVP_PKEY, KeyFree>> keys;
    auto& key = keys[{bits, slot}];
    if (!key) {
        key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    }
    return key.get();
}

std::string Pem(EVP_PKEY* key) {
    return Written([key](BIO* bio) {
        return PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

std::string PublicPem(EVP_PKEY* key) {
    return Written([key](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key); });
}

std::string UnsignablePem(int bits) {
    EVP_PKEY* key = Key(bits);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                          OSSL_PARAM_BLD_free);
    // The builder keeps only pointers to the numbers pushed, so they must live until
    // OSSL_PARAM_BLD_to_param has run.
    std::vector<std::unique_ptr<BIGNUM, decltype(&BN_free)>> numbers;
    for (const char* name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D}) {
        // Starting from null makes OpenSSL allocate a copy, so the cached key itself stays intact.
        BIGNUM* bn = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
        numbers.emplace_back(bn, BN_free);
        OSSL_PARAM_BLD_push_BN(build.get(), name, bn);
    }
    numbers.emplace_back(BN_new(), BN_free);
    BN_zero(numbers.back().get());
    for (const char* name :
         {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        OSSL_PARAM_BLD_push_BN(build.get(), name, numbers.back().get());
    }
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                   OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()), 1);
    std::unique_ptr<EVP_PKEY, KeyFree> broken(raw);
    return Pem(broken.get());
}

void Install(const std::filesystem::path& folder, int keyId, int bits) {
    // Uses slot 0, so a test can verify against Key(bits).
    Install(folder, keyId, Key(bits));
}

void Install(const std::filesystem::path& folder, int keyId, EVP_PKEY* key) {
    const std::filesystem::path file = folder / CSecurityPKI::KeyFileName(keyId);
    testsupport::WriteFile(file, Pem(key));
    std::filesystem::permissions(file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::vector<uint8_t> Modulus(EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n), 1);
    std::vector<uint8_t> out(static_cast<size_t>(EVP_PKEY_get_size(key)));
    // Pads with leading zeros to the key's size: a 2048-bit key gives 256 bytes.
    BN_bn2binpad(n, out.data(), static_cast<int>(out.size()));
    BN_free(n);
    return out;
}

bool Verify(EVP_PKEY* key, int signAlgorithm, std::span<const uint8_t> data,
            const std::string& signatureHex) {
    // 2 selects SHA-512, 1 SHA-256, and any other value SHA-1.
    const EVP_MD* md = signAlgorithm == 2 ? EVP_sha512() : signAlgorithm == 1 ? EVP_sha256() : EVP_sha1();
    const std::vector<uint8_t> sig = FromHex(signatureHex);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    // An empty span may hold a null pointer, so a real address goes with the zero length.
    static const uint8_t nothing = 0;
    // The padding is set on pctx, which exists only after the init and belongs to ctx. Comparing
    // with 1 turns OpenSSL's negative error results into false too.
    return EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
           EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.empty() ? &nothing : data.data(),
                            data.size()) == 1;
}

std::vector<uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    // An odd last digit is dropped: "abc" gives the single byte 0xab. A pair that does not start
    // with a hexadecimal digit, such as "zz", makes std::stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // High half first: 0x3f becomes "3f".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

} // namespace testkeys
