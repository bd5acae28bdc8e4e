/*
 * Plays the boot ROM of a PKI-protected phone, deciding which root key, unlock proofs and signed
 * loaders it accepts. Setup helpers check the configured keys and put the root key's hash into
 * OTP, and each later proof compares that hash again. A proof passes through Certified, which ties
 * its key to the root key; an unlock then verifies a challenge, while a download key is stored in
 * dwl_ and loader data gathers in image_ until the announced length is reached and Finish verifies
 * and starts it. A chip of the first target type without its key in OTP needs SendRootKey first,
 * and chipset unlocks need NewRandom.
 */
#include "phonesim/core/PkiChip.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "phonesim/core/Signature.h"
#include "platform/file/AtomicFile.h"

namespace phonesim {

namespace {

// Results a serial link answers for a refused proof; over USB every refusal is status 9.
constexpr int kRefused = 302;          // malformed, out of order, or a loader whose signature fails
constexpr int kInvalidSignature = 314; // an unlock challenge signed with another key
constexpr int kInvalidRootKey = 316;   // the root key, or a certificate it did not make

// PublicKey builds a key from its modulus alone and assumes this exponent, so ReadPublicKeyModulus
// has to refuse a key file with another one; such a key would load and then fail its signatures.
constexpr uint32_t kExponent = 65537;
constexpr size_t kRandomLength = 16;
// Counts the loader bytes of one block, without the two header bytes in front of them.
constexpr size_t kMaxExecBlock = 1024;
constexpr uint32_t kVerifyMs = 1; // the signature check of a loader before it starts
constexpr uint32_t kRootInOtpRegister = 0x107;
constexpr uint32_t kFirstHashRegister = 0x108;
constexpr uint32_t kFirstHashWord = 10;
constexpr int kSha1 = 0;
constexpr int kSha256 = 1;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BnFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// A key flag packs four fields. In 0x01210100 the low 16 bits give a modulus of 256 bytes, bits 16
// to 19 sign algorithm 1, bits 20 to 23 challenge kind 2, and the top byte key kind 0x01.
uint32_t KeyLength(uint32_t flag) {
    return flag & 0xFFFF;
}
int SignAlgorithm(uint32_t flag) {
    return static_cast<int>((flag >> 16) & 0xF);
}
uint32_t ChallengeKind(uint32_t flag) {
    return (flag >> 20) & 0xF;
}
// Lengths are in bytes, so these are 1024- and 2048-bit keys. RootKeyHashWords relies on the upper
// limit: its message has room for 256 modulus bytes.
bool SupportedLength(size_t bytes) {
    return bytes == 128 || bytes == 256;
}

// Null marks an algorithm number the chip does not know. Callers test for it before they hash or
// verify, which is how a flag with algorithm 3 or higher gets refused.
const EVP_MD* Digest(int signAlgorithm) {
    switch (signAlgorithm) {
    case 0:
        return EVP_sha1();
    case 1:
        return EVP_sha256();
    case 2:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

std::string Hex32(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// The public key of a modulus with the exponent every key of the family has.
Pkey PublicKey(ByteView modulus) {
    // The modulus is read most significant byte first, the order ReadPublicKeyModulus stores and
    // the payloads carry.
    Bn n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    Bn e(BN_new());
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                          OSSL_PARAM_BLD_free);
    if (!n || !e || !build || BN_set_word(e.get(), kExponent) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return nullptr;
    }
    // The builder only refers to the pushed numbers until this call copies them into the parameter
    // array, so n and e must still be alive here.
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                   OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    return Pkey(key);
}

// A PKCS #1 v1.5 signature of `message` under the key of `modulus`.
bool Verify(ByteView modulus, int signAlgorithm, ByteView message, ByteView signature) {
    const EVP_MD* md = Digest(signAlgorithm);
    // An RSA signature is as long as its modulus. Checking this first turns a wrong length into a
    // plain refusal before any key is built.
    if (md == nullptr || signature.size() != modulus.size()) {
        return false;
    }
    const Pkey key = PublicKey(modulus);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Belongs to the digest context once EVP_DigestVerifyInit sets it, so it must not be freed
    // separately.
    EVP_PKEY_CTX* pctx = nullptr;
    // Challenge may yield an empty message, whose data pointer can be null; OpenSSL then gets a
    // valid address with length 0. Only a return of exactly 1 counts as verified, since 0 is a
    // mismatch and other values are errors.
    static const uint8_t kNothing = 0;
    return key && ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            message.empty() ? &kNothing : message.data(), message.size()) == 1;
}

// An empty result means the digest failed. RootKeyHashWords therefore checks for the full 32 or 20
// bytes before it reads words out of it.
Bytes Hash(const EVP_MD* md, ByteView data) {
    Bytes digest(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &n, md, nullptr) != 1) {
        return {};
    }
    return digest;
}

Bytes Joined(ByteView a, ByteView b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

} // namespace

// Stores the modulus big-endian at its full length, 128 or 256 bytes. On failure it returns false
// with `error` set and leaves `modulus` untouched, because the assignment comes after the last
// check.
bool ReadPublicKeyModulus(const std::string& path, Bytes& modulus, std::string& error) {
    std::string pem;
    if (const platform::file::ReadResult read = platform::file::ReadRegularFile(path, kMaxKeyFile, pem);
        !read.Ok()) {
        error = platform::file::Describe(path, read, kMaxKeyFile);
        return false;
    }
    // Searching the text catches plain, RSA-specific and encrypted private key headers alike,
    // before the decoder sees the file.
    if (pem.find("PRIVATE KEY") != std::string::npos) {
        error = "'" + path + "' holds a private key; a phone takes the public key only";
        return false;
    }
    // The memory BIO reads straight from `pem` without copying it, so the string has to outlive
    // the decoding.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    EVP_PKEY* raw = nullptr;
    // The decoder keeps the address of `raw` and fills it in while it runs; from then on the key
    // belongs to this function and is handed to `key` below.
    std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> decoder(
        OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr),
        OSSL_DECODER_CTX_free);
    if (!bio || !decoder || OSSL_DECODER_from_bio(decoder.get(), bio.get()) != 1 || raw == nullptr) {
        error = "no RSA public key in '" + path + "'";
        return false;
    }
    const Pkey key(raw);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    const bool got = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                     EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) == 1;
    // OpenSSL allocates both numbers. They get owners before `got` is tested, so the first is
    // freed even when fetching the second fails.
    const Bn ownN(n);
    const Bn ownE(e);
    const int bytes = EVP_PKEY_get_size(key.get());
    if (!got || !BN_is_word(e, kExponent) || !SupportedLength(static_cast<size_t>(bytes))) {
        error = "'" + path + "' is not a 1024- or 2048-bit RSA key with exponent 65537";
        return false;
    }
    // Padding keeps leading zero bytes, so the stored size equals the key length that flags and
    // payloads are compared with.
    modulus.assign(static_cast<size_t>(bytes), 0);
    BN_bn2binpad(n, modulus.data(), bytes);
    return true;
}

// Judges the configuration as a whole and stops at the first problem. Missing keys pass: the chip
// then refuses the proofs that need them at run time.
bool CheckPkiSetup(const PhoneConfig& c, std::string& error) {
    auto fail = [&error](const std::string& why) {
        error = why;
        return false;
    };
    const PkiSetup& p = c.pki;
    if (c.protection != Protection::Pki) {
        if (!p.rootModulus.empty() || !p.chipsetModulus.empty()) {
            return fail("RootPublicKey, ChipsetPublicKey: only a PKI chip (Protection=pki) takes keys");
        }
        return true;
    }
    if ((!p.rootModulus.empty() && !SupportedLength(p.rootModulus.size())) ||
        (!p.chipsetModulus.empty() && !SupportedLength(p.chipsetModulus.size()))) {
        return fail("RootPublicKey, ChipsetPublicKey: keys of 1024 or 2048 bits");
    }
    // Zero means the flag was not configured, and RootKeyFlag derives it from the chip and the key
    // length.
    if (p.rootKeyFlag != 0) {
        if (p.rootModulus.empty()) {
            return fail("RootKeyFlag: no RootPublicKey to go with it");
        }
        // Both root key kinds, 0x01 and 0x03, have bit 24 set. 0x01010100 passes with a 256-byte
        // modulus but fails with one of 128 bytes, as its low half says 256.
        if ((p.rootKeyFlag & 0x01000000u) == 0 || KeyLength(p.rootKeyFlag) != p.rootModulus.size() ||
            Digest(SignAlgorithm(p.rootKeyFlag)) == nullptr) {
            return fail("RootKeyFlag: " + Hex32(p.rootKeyFlag) +
                        " is not a root key flag (bit 24, sign algorithm 0 to 2) of the root key's length");
        }
    }
    if (p.rootKeyInOtp && !c.chip.addressedOtp) {
        return fail("RootKeyInOtp: only chips of the first target type keep their root key in OTP");
    }
    if (!p.secure && c.chip.addressedOtp) {
        return fail("Secure: a PKI chip of the first target type is always secure");
    }
    return true;
}

// A configured flag wins. Otherwise a 256-byte root key gives 0x03010100 on the first target type
// and 0x01010100 on the others. SendRootKey demands exactly this flag, and Certified takes the
// root's sign algorithm from it.
uint32_t RootKeyFlag(const PhoneConfig& c) {
    if (c.pki.rootKeyFlag != 0) {
        return c.pki.rootKeyFlag;
    }
    const uint32_t kind = c.chip.addressedOtp ? 0x03 : 0x01;
    return kind << 24 | static_cast<uint32_t>(kSha256) << 16 |
           static_cast<uint32_t>(c.pki.rootModulus.size());
}

// Returns pairs of OTP word index and expected value, empty without a root key. PresetPkiOtp
// writes them and RootUntrusted compares them, so both sides stay in step when the layout changes
// here.
std::vector<std::pair<uint32_t, uint32_t>> RootKeyHashWords(const PhoneConfig& c, const Otp& otp) {
    const Bytes& modulus = c.pki.rootModulus;
    std::vector<std::pair<uint32_t, uint32_t>> words;
    if (modulus.empty()) {
        return words;
    }
    if (c.chip.addressedOtp) {
        // The hashed message has a fixed 512 bytes: the flag, most significant byte first, then
        // zeros up to byte 256, then the modulus least significant byte first. A 128-byte modulus
        // ends at byte 384 and the rest stays zero.
        Bytes message(512, 0);
        const uint32_t flag = RootKeyFlag(c);
        for (int i = 0; i < 4; ++i) {
            message[static_cast<size_t>(i)] = static_cast<uint8_t>(flag >> (24 - 8 * i));
        }
        std::reverse_copy(modulus.begin(), modulus.end(), message.begin() + 256);
        const Bytes d = Hash(EVP_sha256(), message);
        for (uint32_t i = 0; i < 8 && d.size() == 32; ++i) {
            // The digest goes in last word first: register 0x108 takes bytes 28 to 31 and 0x10F
            // takes bytes 0 to 3, each read big-endian.
            const size_t at = 28 - 4 * i;
            const auto index = otp.IndexOf(kFirstHashRegister + i);
            if (index) {
                words.emplace_back(*index, static_cast<uint32_t>(d[at]) << 24 |
                                               static_cast<uint32_t>(d[at + 1]) << 16 |
                                               static_cast<uint32_t>(d[at + 2]) << 8 | d[at + 3]);
            }
        }
        return words;
    }
    // The other chips hash the bare modulus with SHA-1, without the flag, and keep it in digest
    // order as five little-endian words, 10 to 14.
    const Bytes d = Hash(EVP_sha1(), modulus);
    for (uint32_t i = 0; i < 5 && d.size() == 20; ++i) {
        words.emplace_back(kFirstHashWord + i, ReadU32Le(d, 4 * i));
    }
    return words;
}

// Without the preset the hash words stay as they are, and RootUntrusted refuses the root key until
// OTP holds matching values.
void PresetPkiOtp(const PhoneConfig& c, Otp& otp) {
    if (c.protection != Protection::Pki) {
        return;
    }
    if (c.pki.rootHashPreset) {
        for (const auto& [index, value] : RootKeyHashWords(c, otp)) {
            otp.Preset(index, value);
        }
    }
    if (c.chip.addressedOtp && c.pki.rootKeyInOtp) {
        if (const auto index = otp.IndexOf(kRootInOtpRegister)) {
            otp.Preset(*index, 1);
        }
    }
}

PkiChip::PkiChip(Chip& chip) : chip_(chip) {}

bool PkiChip::Pki() const {
    return chip_.Protected().kind == Protection::Pki;
}

bool PkiChip::FirstType() const {
    return chip_.Identity().addressedOtp;
}

Outcome PkiChip::NotPki() const {
    return Refuse(chip_, kStatusNotDone, "boot ROM: signed request on a chip without PKI protection");
}

// Adds the serial result code to the ordinary refusal, so one Outcome serves both kinds of link.
Outcome PkiChip::Refused(int result, const std::string& why) const {
    Outcome o = Refuse(chip_, kStatusNotDone, "boot ROM: " + why);
    o.result = result;
    return o;
}

// Derived from the chip's identity. The first target type has 16 bytes, which Challenge splits in
// two halves; on the others the low two bits of the configured challenge kind choose 0, 4, 8 or 16
// bytes.
Bytes PkiChip::MagicNumber() const {
    static const size_t kLength[] = {0, 4, 8, 16};
    const size_t n = FirstType() ? 16 : kLength[chip_.Protected().challengeKind & 3];
    return n == 0 ? Bytes{} : ChipDigest(chip_.Identity(), "magic", n);
}

// Each call replaces random_, so a signature over an earlier number no longer verifies. Chipset
// unlocks and challenges of kind 0 use the latest one.
Bytes PkiChip::NewRandom() {
    Bytes random(kRandomLength);
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        // No generator at hand: still a number no run has shown before.
        static std::atomic<uint32_t> fallback{0};
        random = ChipDigest(chip_.Identity(), "random" + std::to_string(fallback++), kRandomLength);
    }
    random_ = random;
    return random;
}

// Returns the reason for the distrust, or an empty string when the root key is good. The
// comparison is made on every call, so hash words burnt later take effect at once.
std::string PkiChip::RootUntrusted() const {
    const PhoneConfig& c = chip_.Config();
    if (c.pki.rootModulus.empty()) {
        return "no root key provisioned";
    }
    const Otp& otp = chip_.OtpRegisters();
    for (const auto& [index, value] : RootKeyHashWords(c, otp)) {
        if (otp.Word(index) != value) {
            return "the root key does not match its hash in OTP";
        }
    }
    return {};
}

// Adds the order rule to RootUntrusted: a certificate cannot be judged before the chip knows its
// root key. Certified asks this first, so the missing step is reported before any flaw in the
// payload.
std::string PkiChip::RootUnusable() const {
    const std::string untrusted = RootUntrusted();
    if (!untrusted.empty()) {
        return untrusted;
    }
    // Without the key in OTP, a chip of the first target type knows its root key once it was sent.
    if (FirstType() && !chip_.Config().pki.rootKeyInOtp && !rootAccepted_) {
        return "no root key sent yet";
    }
    return {};
}

Outcome PkiChip::SendRootKey(ByteView p) {
    if (!Pki()) {
        return NotPki();
    }
    const PhoneConfig& c = chip_.Config();
    const Bytes& root = c.pki.rootModulus;
    // The payload is the little-endian flag followed by the modulus. The size test must come
    // first, as the two reads after it depend on the length. With no key provisioned, four bytes
    // holding the expected flag get past here and RootUntrusted refuses them.
    if (p.size() != root.size() + 4 || ReadU32Le(p, 0) != RootKeyFlag(c) ||
        !std::equal(root.begin(), root.end(), p.begin() + 4)) {
        return Refused(kInvalidRootKey, "root key of " + std::to_string(p.size()) +
                                            " bytes is not the provisioned one (flag " +
                                            (p.size() >= 4 ? Hex32(ReadU32Le(p, 0)) : std::string("none")) +
                                            ", " + Hex32(RootKeyFlag(c)) + " expected)");
    }
    const std::string untrusted = RootUntrusted();
    if (!untrusted.empty()) {
        return Refused(kInvalidRootKey, "root key refused: " + untrusted);
    }
    rootAccepted_ = true;
    chip_.Log("boot ROM: root key accepted");
    return {};
}

Outcome PkiChip::UnlockChipset(ByteView p) {
    if (!Pki()) {
        return NotPki();
    }
    const Bytes& key = chip_.Config().pki.chipsetModulus;
    if (key.empty()) {
        return Refused(kRefused, "chipset unlock on a chip without a chipset key");
    }
    // The signature covers the random number itself, so without one there is nothing to verify
    // against.
    if (!random_) {
        return Refused(kRefused, "chipset unlock before a random number was given");
    }
    if (p.size() != key.size()) {
        return Refused(kRefused, "chipset signature of " + std::to_string(p.size()) + " bytes, " +
                                     std::to_string(key.size()) + " expected");
    }
    // This proof carries no flag and no certificate: the chipset key is provisioned directly and
    // the algorithm is fixed to SHA-1.
    if (!Verify(key, kSha1, *random_, p)) {
        return Refused(kInvalidSignature, "chipset signature of the last random number does not verify");
    }
    chip_.Log("boot ROM: chipset unlocked");
    return {};
}

// Splits a proof into flag, modulus, root length, certificate, signature and a tail of `tail`
// bytes, and checks that the root key certified the flag and modulus. The signature is left to the
// caller, which knows what it covers. Returns nothing with `refusal` filled in on failure; the
// parts returned are views into `p` and last only as long as it does.
std::optional<PkiChip::KeyProof> PkiChip::Certified(ByteView p, uint8_t kind, size_t tail, const char* name,
                                                    Outcome& refusal) const {
    const std::string unusable = RootUnusable();
    if (!unusable.empty()) {
        refusal = Refused(kInvalidRootKey, std::string(name) + " key refused: " + unusable);
        return std::nullopt;
    }
    if (p.size() < 4) {
        refusal =
            Refused(kRefused, std::string(name) + " key payload of " + std::to_string(p.size()) + " bytes");
        return std::nullopt;
    }
    KeyProof k;
    k.flag = ReadU32Le(p, 0);
    const size_t l = KeyLength(k.flag);
    // The payload names the length of the root key that made its certificate.
    const size_t r = p.size() >= 8 + l ? ReadU32Le(p, 4 + l) : 0;
    // With a 256-byte key, a 256-byte root key and the 4-byte tail of a download key this is 2 *
    // 256 + 256 + 8 + 4 = 780 bytes. A payload too short to hold the root length field leaves r at
    // 0, which fails the length check below.
    const size_t expected = 2 * l + r + 8 + tail;
    std::string why;
    if (k.flag >> 24 != kind) {
        why = "flag " + Hex32(k.flag) + " is not of key kind " + Hex32(kind);
    } else if (!SupportedLength(l) || Digest(SignAlgorithm(k.flag)) == nullptr) {
        why = "flag " + Hex32(k.flag) + " names no key length or sign algorithm the chip knows";
    } else if (!SupportedLength(r) || p.size() != expected) {
        why = "payload of " + std::to_string(p.size()) + " bytes with root key length field " +
              std::to_string(r) + " (" + std::to_string(expected) + " bytes for it)";
    }
    if (!why.empty()) {
        refusal = Refused(kRefused, std::string(name) + " key: " + why);
        return std::nullopt;
    }
    const PhoneConfig& c = chip_.Config();
    // The payload is well formed here but names another root key size, so it gets the root key
    // result instead of the one for malformed data.
    if (r != c.pki.rootModulus.size()) {
        refusal = Refused(kInvalidRootKey, std::string(name) + " key certificate made by a root key of " +
                                               std::to_string(r) + " bytes, not by this chip's");
        return std::nullopt;
    }
    // The sizes were matched exactly above, so these slices stay inside the payload. The
    // certificate covers flag and modulus together, which keeps a certified key from being reused
    // with another kind or algorithm.
    k.certified = p.subspan(0, 4 + l);
    k.modulus = p.subspan(4, l);
    k.certificate = p.subspan(8 + l, r);
    k.signature = p.subspan(8 + l + r, l);
    k.tail = p.subspan(8 + 2 * l + r, tail);
    if (!Verify(c.pki.rootModulus, SignAlgorithm(RootKeyFlag(c)), k.certified, k.certificate)) {
        refusal =
            Refused(kInvalidRootKey, std::string(name) + " key certificate was not made by the root key");
        return std::nullopt;
    }
    return k;
}

// No value means a random number was called for but none was given, and callers refuse. An empty
// value is different: a valid challenge that adds no bytes to what is signed.
std::optional<Bytes> PkiChip::Challenge(uint32_t kind, bool appendix) const {
    const Bytes magic = MagicNumber();
    switch (kind) {
    case 0:
        // The loader of the other families signs no appendix of kind 0.
        if (appendix && !FirstType()) {
            return Bytes{};
        }
        return random_;
    case 1:
        return chip_.Identity().productId;
    case 2:
        return FirstType() ? Bytes(magic.begin(), magic.begin() + 8) : magic;
    case 3:
        return FirstType() ? Bytes(magic.begin() + 8, magic.end()) : Bytes{};
    default:
        return Bytes{};
    }
}

Outcome PkiChip::UnlockFeature(uint8_t kind, const char* name, ByteView p) {
    if (!Pki()) {
        return NotPki();
    }
    Outcome refusal;
    const auto key = Certified(p, kind, 0, name, refusal);
    if (!key) {
        return refusal;
    }
    const auto challenge = Challenge(ChallengeKind(key->flag), false);
    if (!challenge) {
        return Refused(kRefused, std::string(name) + " unlock signs a random number the chip did not give");
    }
    // Uses the key and algorithm from the payload, which Certified has already tied to the root
    // key. A failure here gets its own result, unlike a bad certificate.
    if (!Verify(key->modulus, SignAlgorithm(key->flag), *challenge, key->signature)) {
        return Refused(kInvalidSignature,
                       std::string(name) + " unlock: the signed challenge does not verify");
    }
    chip_.Log(std::string("boot ROM: ") + name + " unlocked");
    return {};
}

// Accepts the key that will judge the next loader. Its signature cannot be verified yet, as it
// covers the loader itself, so it is kept until the data is complete. A refused key leaves an
// earlier accepted one in place.
Outcome PkiChip::VerifDwlKey(ByteView p) {
    if (!Pki()) {
        return NotPki();
    }
    Outcome refusal;
    const auto key = Certified(p, kDwlKind, 4, "secure download", refusal);
    if (!key) {
        return refusal;
    }
    // The first target type announces the loader's length, the others its length minus one.
    const uint64_t total = ReadU32Le(key->tail, 0) + (FirstType() ? 0ull : 1ull);
    // Over a serial link the first target type's loader comes as Intel HEX text.
    const uint64_t room = (FirstType() ? 4ull : 1ull) * chip_.Identity().internalRamSize;
    // The sum is 64 bits wide, so an announced 0xFFFFFFFF plus one does not wrap to zero. With
    // 0x1F000 bytes of internal RAM the limit is 126976 bytes, or 507904 on the first target type.
    if (total == 0 || total > room) {
        return Refused(kRefused, "secure download key announces a loader of " + std::to_string(total) +
                                     " bytes, which the internal RAM cannot take");
    }
    // Modulus and signature are copied because the parsed proof only points into the request,
    // while later blocks still need them.
    dwl_ = DwlKey{Bytes(key->modulus.begin(), key->modulus.end()), SignAlgorithm(key->flag),
                  ChallengeKind(key->flag), Bytes(key->signature.begin(), key->signature.end()), total};
    // Data gathered under the previous key must not count towards the length this one announced.
    image_.reset();
    chip_.Log("boot ROM: secure download key accepted for a loader of " + std::to_string(total) + " bytes");
    return {};
}

Outcome PkiChip::VerifDwlExec(uint32_t address, ByteView p) {
    if (!Pki()) {
        return NotPki();
    }
    if (FirstType()) {
        return Refused(kRefused, "signed loader blocks on a chip that takes its loader through the load");
    }
    if (!dwl_) {
        return Refused(kRefused, "signed loader block before a secure download key was accepted");
    }
    // The header holds the number of loader bytes minus one: a full block of 1024 bytes arrives as
    // 1026 with 1023 in front. A bad block drops what was gathered, and the host starts the loader
    // again under the same key.
    if (p.size() < 3 || p.size() - 2 > kMaxExecBlock || ReadU16Le(p, 0) != p.size() - 3) {
        image_.reset();
        return Refused(kRefused, "signed loader block of " + std::to_string(p.size()) +
                                     " bytes with a header that does not count it");
    }
    // The first block fixes the address, and the whole announced length is checked against
    // internal RAM at once. Addresses of later blocks are not looked at; their data is simply
    // appended.
    if (!image_) {
        const auto spot = chip_.OnBus(address, dwl_->total, false);
        if (!spot || spot->memory != &chip_.InternalRam()) {
            return Refused(kRefused, "signed loader of " + std::to_string(dwl_->total) + " bytes at " +
                                         Hex32(address) + " outside the internal RAM");
        }
        image_ = Image{address, {}};
    }
    image_->data.insert(image_->data.end(), p.begin() + 2, p.end());
    if (image_->data.size() > dwl_->total) {
        image_.reset();
        return Refused(kRefused, "signed loader longer than the " + std::to_string(dwl_->total) +
                                     " bytes its key announced");
    }
    // For an announced 2500 bytes, blocks of 1024 and 1024 return an empty Outcome, and the last
    // 452 lead to Finish, whose verdict answers that block.
    return image_->data.size() == dwl_->total ? Finish() : Outcome{};
}

// The first target type's counterpart of VerifDwlExec, working on data that came through an
// ordinary load. It changes `outcome` only when the load breaks the sequence, overruns the
// announced length or completes the loader; on other chips, or without a download key, it does
// nothing.
void PkiChip::Loaded(uint32_t address, ByteView data, Outcome& outcome) {
    if (!Pki() || !FirstType() || !dwl_) {
        return;
    }
    if (!image_) {
        image_ = Image{address, {}};
    }
    const uint32_t busy = outcome.busyMs;
    // Loads must be contiguous. After 2000 bytes at 0x1000 the next one has to start at 0x17D0.
    // The data is appended in the next condition, so a load that does not follow on adds nothing.
    if (address != image_->address + image_->data.size()) {
        image_.reset();
        outcome = Refused(kRefused, "signed loader load at " + Hex32(address) + " does not follow on");
    } else if (image_->data.insert(image_->data.end(), data.begin(), data.end());
               image_->data.size() > dwl_->total) {
        image_.reset();
        outcome = Refused(kRefused, "signed loader longer than the " + std::to_string(dwl_->total) +
                                        " bytes its key announced");
    } else if (image_->data.size() == dwl_->total) {
        outcome = Finish();
    }
    // Refused and Finish build a fresh Outcome, so the time of the load itself is brought back
    // when it is the longer one.
    outcome.busyMs = std::max(busy, outcome.busyMs);
}

// Checks a complete text in one call and leaves image_ alone. It only gives the verdict; writing
// or starting anything is up to the caller.
bool PkiChip::SecureLoadVerified(ByteView text) {
    if (!dwl_) {
        chip_.Warn("boot ROM: secure load before a secure download key was accepted");
        return false;
    }
    const auto appendix = Challenge(dwl_->appendixKind, true);
    // The length is compared before the signature. The appendix goes after the text, in the order
    // in which it was signed.
    if (text.size() != dwl_->total || !appendix ||
        !Verify(dwl_->modulus, dwl_->signAlgorithm, Joined(text, *appendix), dwl_->signature)) {
        chip_.Warn("boot ROM: secure load of " + std::to_string(text.size()) + " bytes (" +
                   std::to_string(dwl_->total) + " announced) whose signature does not verify");
        return false;
    }
    chip_.Log("boot ROM: secure load verified");
    return true;
}

// Needs dwl_ and a complete image_, which both callers ensure. The key stays accepted afterwards,
// whatever the verdict.
Outcome PkiChip::Finish() {
    // Taking the image out first means every return below leaves image_ empty, so the next block
    // begins a new loader.
    const Image image = std::move(*image_);
    image_.reset();
    const auto appendix = Challenge(dwl_->appendixKind, true);
    // A missing random number counts as a failed signature, so a chip that is not secure still
    // starts such a loader.
    const bool verified = appendix && Verify(dwl_->modulus, dwl_->signAlgorithm,
                                             Joined(image.data, *appendix), dwl_->signature);
    if (!verified && chip_.Protected().pkiSecure) {
        return Refused(kRefused, "signed loader of " + std::to_string(image.data.size()) +
                                     " bytes whose signature does not verify: not started");
    }
    // The gathered data reaches memory only after the verdict, so a secure chip does not write a
    // loader it refuses.
    const auto spot = chip_.OnBus(image.address, image.data.size(), false);
    if (!spot) {
        return Refused(kRefused, "signed loader outside RAM");
    }
    spot->memory->Write(spot->offset, image.data, false);
    Outcome o;
    if (!verified) {
        // An open chip says so, and runs it all the same.
        o = Refused(kRefused,
                    "signed loader whose signature does not verify, started on a chip that is not secure");
    } else {
        chip_.Log("boot ROM: signed loader verified");
    }
    // Set for both verdicts that get this far, so on an open chip the Outcome carries a refusal
    // and a started image together.
    o.next = StartImage(chip_, *spot->memory, spot->offset, 0);
    // The boot ROM reports its verdict before it jumps, once the check is over: a host polling the
    // status sees it end and the result, then the phone leaves.
    o.next->answersFirst = true;
    o.busyMs = kVerifyMs;
    return o;
}

} // namespace phonesim
