/*
 * Turns the PKI settings into per-key parameters and a mask of enabled keys, and does the RSA work
 * with PEM private keys kept in one folder. ReadPkiIni fills the key lengths that SignData passes
 * to ReadKey as the expected size, so a key file that disagrees with the settings is refused;
 * until then the length is 0 and either supported size passes. GetModulus gets its expected length
 * from the caller, and MakeCertificate is a SignData call with the root key. A private key is
 * loaded afresh for each operation and freed when it ends. GenerateKey asks nobody before it
 * replaces a file, so a caller that wants the question must call ConfirmKeyOverwrite first.
 */
#include "security/SecurityPKI.h"

#include "platform/path/Path.h"
#include "security/SecureFile.h"
#include "security/SecurityFiles.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A PEM key of 2048 bits takes under 2 KiB; anything far larger is not a key of ours.
constexpr off_t kMaxKeyFile = 64 * 1024;

// One row of the key table. An identifier without a row has no file name, and KnownKey turns that
// into an error.
struct KeyFile {
    int keyId;
    const char* fileName;
};

// Searched by identifier, so the order of the rows does not matter.
const KeyFile kKeyFiles[] = {
    {PKI_KEY_ROOT, "root_private_key.pem"},   {PKI_KEY_HCM, "hcm_private_key.pem"},
    {PKI_KEY_DEBUG, "dbg_private_key.pem"},   {PKI_KEY_DWL, "dwl_private_key.pem"},
    {PKI_KEY_CHIPSET, "chp_private_key.pem"},
};

// These deleters let unique_ptr release OpenSSL objects on each early return of the methods below.
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BnDeleter {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};

// Keys are stored without a pass phrase. Without this callback OpenSSL would ask for one on the
// terminal and block the worker; an encrypted key simply fails to read.
int NoPassphrase(char*, int, int, void*) {
    // The result is the length of the pass phrase put into the buffer; 0 means that none is given.
    return 0;
}

// Null for an unknown algorithm, which the callers must test before use. The digests are OpenSSL's
// own constant objects and are not freed.
const EVP_MD* DigestOf(int signAlgorithm) {
    switch (signAlgorithm) {
    case SIGN_SHA1:
        return EVP_sha1();
    case SIGN_SHA256:
        return EVP_sha256();
    case SIGN_SHA512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

// Takes bytes, not bits: 128 stands for a 1024-bit key and 256 for a 2048-bit one.
bool IsSupportedLength(int bytes) {
    return bytes == PKI_KEY_LENGTH_1024 || bytes == PKI_KEY_LENGTH_2048;
}

// Eight digits, the "0x" and the terminator take 11 characters, so the buffer of 16 is enough for
// any 32-bit value.
std::string Hex32(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// Why a flag cannot be used, or "" when it can.
std::string FlagProblem(const PkiKeyParams& p) {
    // Both faults are reported together. A length of 64 with algorithm 3 gives "a key length of 64
    // bytes (only 128 and 256 are supported) and sign algorithm 3 (only 0 to 2 are supported)".
    std::string problem;
    if (!IsSupportedLength(p.key_length)) {
        problem =
            "a key length of " + std::to_string(p.key_length) + " bytes (only 128 and 256 are supported)";
    }
    // An upper bound is enough: the value comes from a masked four-bit field and cannot be
    // negative.
    if (p.sign_algorithm > SIGN_SHA512) {
        problem += problem.empty() ? "" : " and ";
        problem += "sign algorithm " + std::to_string(p.sign_algorithm) + " (only 0 to 2 are supported)";
    }
    return problem;
}

} // namespace

// Defined here because the header only forward-declares evp_pkey_st and does not include OpenSSL.
void CSecurityPKI::KeyDeleter::operator()(evp_pkey_st* key) const {
    EVP_PKEY_free(key);
}

// The empty result for an unknown identifier is what KnownKey and KeyFilePath test for.
std::string CSecurityPKI::KeyFileName(int keyId) {
    for (const KeyFile& k : kKeyFiles) {
        if (k.keyId == keyId) {
            return k.fileName;
        }
    }
    return {};
}

// An unknown identifier gives an empty path, not one built from the folder alone.
std::string CSecurityPKI::KeyFilePath(int keyId) const {
    const std::string name = KeyFileName(keyId);
    return name.empty() ? std::string() : platform::path::Join(m_keyFolder, name);
}

bool CSecurityPKI::KnownKey(int keyId) {
    if (!KeyFileName(keyId).empty()) {
        return true;
    }
    // An unknown identifier must not fall back on another key's file (the root key's, say).
    SetError("Key identifier " + std::to_string(keyId) + " names no key");
    return false;
}

// Works in stages: clear the old state, find and open the file, copy the raw values into m_keys,
// then decode the flags. When the root flag is refused, m_keys already holds the raw values, but
// no key is enabled and all parameters are still cleared.
int CSecurityPKI::ReadPkiIni(CIniFile ini) {
    // Ties a settings name to the raw flag and to the parameters decoded from it through member
    // pointers, so the loops below treat the four keys alike.
    struct FlagRule {
        const char* key;
        uint32_t PkiKeys::*flag;
        PkiKeyParams CSecurityPKI::*params;
        uint32_t enableBit; // of the flag; also the key's bit in the mask
        bool root;
    };
    // The root key must stay first: its refusal returns before another key's parameters or mask
    // bit have been set.
    static const FlagRule kFlags[] = {
        {"root_key_flag", &PkiKeys::root_key_flag, &CSecurityPKI::m_rootParams, PKI_MASK_ROOT, true},
        {"hcm_key_flag", &PkiKeys::hcm_key_flag, &CSecurityPKI::m_hcmParams, PKI_MASK_HCM, false},
        {"dwlexec_key_flag", &PkiKeys::dwlexec_key_flag, &CSecurityPKI::m_dwlParams, PKI_MASK_DWL, false},
        {"debug_key_flag", &PkiKeys::debug_key_flag, &CSecurityPKI::m_debugParams, PKI_MASK_DEBUG, false},
    };
    struct TextRule {
        const char* key;
        std::string PkiKeys::*text;
    };
    static const TextRule kTexts[] = {
        {"root_key_modulus", &PkiKeys::root_key_modulus},
        {"hcm_key_modulus", &PkiKeys::hcm_key_modulus},
        {"hcm_certificate", &PkiKeys::hcm_certificate},
        {"dwlexec_key_modulus", &PkiKeys::dwlexec_key_modulus},
        {"dwlexec_certificate", &PkiKeys::dwlexec_certificate},
        {"debug_key_modulus", &PkiKeys::debug_key_modulus},
        {"debug_certificate", &PkiKeys::debug_certificate},
    };

    // Nothing of an earlier read survives, whatever happens below.
    m_keys = PkiKeys{};
    for (const FlagRule& r : kFlags) {
        ClearKeyParams(this->*r.params);
    }
    ClearKeyParams(m_chipsetParams);
    m_enabledKeys = 0;

    // A name whose status cannot be taken (a link loop) is there all the same: only a missing file reads
    // as one without keys.
    std::string path = ini.GetFileName();
    // With an error code, exists() gives false and a clear code for a missing file, but false and
    // a set code when the status cannot be taken. Only the first case starts the search for
    // another letter case.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) {
        path = security::FindInFolder(platform::path::Folder(path), platform::path::BaseName(path));
    }
    if (std::filesystem::exists(path, ec) || ec) {
        // The store reads an unreadable file as empty; a file that is there but cannot be read (not a
        // regular file, above the settings files' limit, no right to read it) must not pass for one
        // without keys.
        ini.Open(path);
        if (const std::string problem = ini.ReadProblem(); !problem.empty()) {
            SetError(problem);
            return 0;
        }
    }

    for (const FlagRule& r : kFlags) {
        int value = 0;
        ini.ReadInt(security::PKI_SECTION, r.key, value, 16);
        // The cast keeps the bit pattern, so a value read as negative still has its top bit set as
        // a flag.
        m_keys.*r.flag = static_cast<uint32_t>(value);
    }
    int chipset = 0;
    ini.ReadInt(security::PKI_SECTION, "chipset_key_flag", chipset, 16);
    m_keys.chipset_key_flag = static_cast<uint32_t>(chipset);
    for (const TextRule& r : kTexts) {
        ini.ReadLongString(security::PKI_SECTION, r.key, m_keys.*r.text);
    }

    for (const FlagRule& r : kFlags) {
        const uint32_t flag = m_keys.*r.flag;
        // A zero or missing flag leaves the key with its cleared parameters and without a bit in
        // the mask.
        if (flag == 0) {
            continue;
        }
        // The flag packs several fields. With 0x110100 in its low 24 bits, bits 20 to 23 give
        // challenge kind 1, bits 16 to 19 give sign algorithm 1, and the low 16 bits give 0x0100,
        // a length of 256 bytes.
        PkiKeyParams p;
        p.enabled = (flag & r.enableBit) != 0 ? 1 : 0;
        p.challenge_kind = static_cast<int>((flag >> 20) & 0xF);
        p.sign_algorithm = static_cast<int>((flag >> 16) & 0xF);
        p.key_length = static_cast<int>(flag & 0xFFFF);
        const std::string problem = FlagProblem(p);
        // The root key's flag is checked even when its enable bit is clear, because the other
        // keys' certificates are signed with the root key.
        if (!problem.empty() && r.root) {
            // The root key's length sizes every certificate and the root key transfer.
            SetError(std::string(r.key) + " " + Hex32(flag) + " names " + problem);
            return 0;
        }
        // For the other keys a bad flag costs just that key: it is warned about, reset and left
        // out of the mask, and the read still succeeds. A key that is not enabled causes no
        // warning.
        if (!problem.empty() && p.enabled == 1) {
            Warn(std::string(r.key) + " " + Hex32(flag) + " names " + problem + ": the key is not used");
            p = PkiKeyParams{};
        }
        this->*r.params = p;
        if (p.enabled == 1) {
            m_enabledKeys |= r.enableBit;
        }
    }
    // This flag is not decoded. Any value other than 0 enables the key with fixed parameters:
    // random challenge, SHA-1 and 2048 bits.
    if (m_keys.chipset_key_flag != 0) {
        m_chipsetParams = PkiKeyParams{1, CHALLENGE_RANDOM, SIGN_SHA1, PKI_KEY_LENGTH_2048};
        m_enabledKeys |= PKI_MASK_CHIPSET;
    }
    return 1;
}

// The default covers the root key. It also catches unknown identifiers, but ReadKey refuses those
// before it looks at the length.
int CSecurityPKI::FlagLength(int keyId) const {
    switch (keyId) {
    case PKI_KEY_HCM:
        return m_hcmParams.key_length;
    case PKI_KEY_DEBUG:
        return m_debugParams.key_length;
    case PKI_KEY_DWL:
        return m_dwlParams.key_length;
    case PKI_KEY_CHIPSET:
        return m_chipsetParams.key_length;
    default:
        return m_rootParams.key_length;
    }
}

// Lengths are in bytes and the messages in bits. A 128-byte key where 256 is expected is reported
// as a 1024-bit key where 2048 bits are expected; an expected length of 0 skips that comparison.
bool CSecurityPKI::SizeMatches(int keyId, int actualLength, int expectedLength) {
    if (!IsSupportedLength(actualLength)) {
        SetError(KeyFileName(keyId) + " holds a " + std::to_string(actualLength * 8) +
                 "-bit key: only 1024- and 2048-bit keys are supported");
        return false;
    }
    if (expectedLength != 0 && actualLength != expectedLength) {
        SetError(KeyFileName(keyId) + " holds a " + std::to_string(actualLength * 8) + "-bit key where " +
                 std::to_string(expectedLength * 8) + " bits are expected");
        return false;
    }
    return true;
}

// Checks run from cheap to costly: identifier, file size, PEM parse, key type, key length. The
// returned pointer owns the key, and null means failure.
CSecurityPKI::KeyPtr CSecurityPKI::ReadKey(int keyId, int expectedLength) {
    if (!KnownKey(keyId)) {
        return nullptr;
    }
    const std::string path = KeyFilePath(keyId);
    platform::file::Fd fd;
    std::uint64_t size = 0;
    if (!OpenSecretFile(path, fd, &size)) {
        return nullptr;
    }
    // Refused before reading, so a large file is not cut off at the buffer's end and parsed in
    // part. The limit also keeps the length within the int that the memory BIO takes.
    if (size > static_cast<std::uint64_t>(kMaxKeyFile)) {
        SetError(KeyFileName(keyId) + " is larger than 64 KiB: it holds no key of ours");
        return nullptr;
    }
    // Read into a buffer of ours, wiped after the parse: a stdio buffer would leave the key's text in
    // freed memory.
    std::vector<char> text(static_cast<std::size_t>(kMaxKeyFile));
    const long length = platform::file::ReadUpTo(fd.Get(), text.data(), text.size());
    KeyPtr key;
    if (length >= 0) {
        // The memory BIO reads straight from `text` without a copy. It is freed at the end of this
        // block, before the buffer is wiped.
        std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(text.data(), static_cast<int>(length)));
        if (bio) {
            key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
        }
    }
    // Wipes the whole buffer and comes before the returns below, so a failed read or parse leaves
    // no key text behind either.
    OPENSSL_cleanse(text.data(), text.size());
    // A failed read also ends here, with a null key. The type is checked because a PEM file can
    // hold another kind of key, such as an EC key, which has no RSA modulus.
    if (!key || EVP_PKEY_is_a(key.get(), "RSA") != 1) {
        ERR_clear_error();
        SetError(PKI_ERROR_READING_KEY);
        return nullptr;
    }
    // For an RSA key this size is the modulus length in bytes, 256 for 2048 bits.
    if (!SizeMatches(keyId, EVP_PKEY_get_size(key.get()), expectedLength)) {
        return nullptr;
    }
    return key;
}

// The algorithm is checked before the key file is opened, and `signature` is assigned last, so the
// caller's string survives each failure.
int CSecurityPKI::SignData(std::span<const uint8_t> data, int keyId, int signAlgorithm,
                           std::string& signature) {
    const EVP_MD* md = DigestOf(signAlgorithm);
    if (md == nullptr) {
        SetError("Sign algorithm " + std::to_string(signAlgorithm) + " is not supported");
        return 0;
    }
    KeyPtr key = ReadKey(keyId, FlagLength(keyId));
    if (!key) {
        return 0;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx) {
        SetError(PKI_ERROR_MEMORY_ALLOCATION);
        return 0;
    }
    std::vector<uint8_t> out(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())));
    // Goes in as the room in `out` and comes back as the number of bytes written.
    std::size_t length = out.size();
    // An empty span may have a null data pointer; this byte gives OpenSSL a valid address with a
    // length of 0, so empty input is signed as an empty message.
    static const uint8_t kNothing = 0;
    EVP_PKEY_CTX* pctx = nullptr;
    // The order matters: the init call sets pctx, which the padding call needs. pctx belongs to
    // ctx and must not be freed here. The last test holds the signature to the modulus length, so
    // a 256-byte key gives 512 hexadecimal digits.
    const bool signed_ = EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key.get()) == 1 &&
                         EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
                         EVP_DigestSign(ctx.get(), out.data(), &length,
                                        data.empty() ? &kNothing : data.data(), data.size()) == 1 &&
                         length == out.size();
    if (!signed_) {
        ERR_clear_error();
        SetError(PKI_ERROR_SIGNING);
        return 0;
    }
    signature = security::BytesToHex(out);
    return 1;
}

int CSecurityPKI::GetModulus(int keyId, int keyLength, std::string& modulus) {
    if (!IsSupportedLength(keyLength)) {
        SetError("A key length of " + std::to_string(keyLength) +
                 " bytes is not supported (only 128 and 256)");
        return 0;
    }
    KeyPtr key = ReadKey(keyId, keyLength);
    if (!key) {
        return 0;
    }
    // Null on entry makes OpenSSL allocate the number; ownership passes to `n` below.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &raw) != 1) {
        ERR_clear_error();
        SetError(PKI_ERROR_READING_KEY);
        return 0;
    }
    std::unique_ptr<BIGNUM, BnDeleter> n(raw);
    std::vector<uint8_t> bytes(static_cast<std::size_t>(keyLength));
    // Writes the number big-endian and fills with zero bytes on the left, so the text has a fixed
    // width: 256 digits for a 128-byte key. A number that does not fit gives -1 and is refused.
    if (BN_bn2binpad(n.get(), bytes.data(), keyLength) != keyLength) {
        SetError(PKI_ERROR_READING_KEY);
        return 0;
    }
    modulus = security::BytesToHex(bytes);
    return 1;
}

int CSecurityPKI::MakeCertificate(std::span<const uint8_t> source, std::size_t offset, std::size_t count,
                                  int signAlgorithm, std::string& certificate) {
    // Testing the offset first keeps the subtraction from wrapping, and subtracting avoids an
    // overflow in offset + count. With 264 bytes and offset 8, a count of 256 passes and 257 is
    // refused.
    if (source.size() < 4 || offset > source.size() || count > source.size() - offset) {
        SetError("Certificate source of " + std::to_string(source.size()) + " bytes has no " +
                 std::to_string(count) + " key bytes at offset " + std::to_string(offset));
        return 0;
    }
    // The signed message is 4 + count bytes long; source bytes between the first four and `offset`
    // are left out.
    std::vector<uint8_t> message(source.begin(), source.begin() + 4);
    message.insert(message.end(), source.begin() + static_cast<std::ptrdiff_t>(offset),
                   source.begin() + static_cast<std::ptrdiff_t>(offset + count));
    return SignData(message, PKI_KEY_ROOT, signAlgorithm, certificate);
}

// Reports failure by leaving `digest` empty and sets no error text, so callers must check the
// size.
void CSecurityPKI::ComputeDigest(std::span<const uint8_t> data, int signAlgorithm,
                                 std::vector<uint8_t>& digest) {
    digest.clear();
    const EVP_MD* md = DigestOf(signAlgorithm);
    if (md == nullptr) {
        return;
    }
    std::vector<uint8_t> out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int length = 0;
    static const uint8_t kNothing = 0;
    if (EVP_Digest(data.empty() ? &kNothing : data.data(), data.size(), out.data(), &length, md, nullptr) !=
        1) {
        ERR_clear_error();
        return;
    }
    out.resize(length);
    digest = std::move(out);
}

// The file system is not touched until the new key exists as complete PEM text, so a failed
// generation leaves the old key file as it was.
int CSecurityPKI::GenerateKey(int bits, int keyId) {
    if (!KnownKey(keyId)) {
        return 0;
    }
    if (bits != 8 * PKI_KEY_LENGTH_1024 && bits != 8 * PKI_KEY_LENGTH_2048) {
        SetError("A key of " + std::to_string(bits) + " bits is not supported (only 1024 and 2048)");
        return 0;
    }
    // The function is variadic and reads the RSA size as a size_t, so the cast is needed: a plain
    // int would have the wrong type.
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
    // Secure-heap memory is wiped when freed: the private key text leaves no copy behind.
    std::unique_ptr<BIO, BioDeleter> pem(BIO_new(BIO_s_secmem()));
    if (!key || !pem ||
        PEM_write_bio_PrivateKey_traditional(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        ERR_clear_error();
        SetError("Error during the generation of the keys");
        return 0;
    }
    // Points into the BIO's own memory, so `pem` must stay alive until the temporary file has been
    // written.
    char* text = nullptr;
    const long size = BIO_get_mem_data(pem.get(), &text);
    if (size <= 0 || text == nullptr) {
        SetError("Error during the generation of the keys");
        return 0;
    }

    const std::string path = KeyFilePath(keyId);
    const std::string backup = path + ".bck";
    // The key text goes to a temporary file beside the target, readable and writable by the owner
    // only, before the existing key file is touched.
    const std::unique_ptr<platform::file::PendingFile> temp =
        security::detail::WriteTempBeside(path, text, static_cast<std::size_t>(size), S_IRUSR | S_IWUSR);
    if (!temp) {
        SetError(PKI_ERROR_KEY_FILE_NOT_OPENED);
        return 0;
    }
    // The old key becomes the backup (replacing an older one) only now that the new one is safe.
    switch (security::detail::ReplaceWithBackup(*temp, path, path, backup)) {
    case security::detail::ReplaceResult::Ok:
        break;
    case security::detail::ReplaceResult::BackupFailed:
        SetError(KeyFileName(keyId) + " could not be kept as " + platform::path::BaseName(backup));
        return 0;
    case security::detail::ReplaceResult::RenameFailed:
        SetError(PKI_ERROR_KEY_FILE_NOT_OPENED);
        return 0;
    // Here the new key file is already in place, yet the result is 0 because its directory entry
    // may not survive a power failure.
    case security::detail::ReplaceResult::NotFlushed:
        SetError(KeyFileName(keyId) + " is written but its folder could not be flushed to the disk");
        return 0;
    }
    return 1;
}

// Answers whether GenerateKey may go ahead; it changes no file itself.
int CSecurityPKI::ConfirmKeyOverwrite(int keyId) {
    if (!KnownKey(keyId)) {
        return 0;
    }
    // Only a key file that is not there at all is replaced unasked: one that is there but cannot be
    // opened (another user's, say) would still become the backup, and the older backup would be lost.
    const std::string path = KeyFilePath(keyId);
    // lstat does not follow links, so a link to a missing file counts as existing and leads to the
    // question.
    if (struct stat st{}; ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        return 1;
    }
    const std::string message = " The " + KeyFileName(keyId) +
                                " file already exists!\n OK to overwrite it?\n \n If OK, other files "
                                "(pki_data.ini, OTP_fields_for_PKI_security.txt)\n will have to be "
                                "(re)generated to take into account the new key.";
    // An unset question counts as a no; calling an empty std::function would throw.
    return m_overwriteQuestion && m_overwriteQuestion(message) ? 1 : 0;
}
