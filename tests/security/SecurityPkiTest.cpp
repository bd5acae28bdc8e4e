#include "security/SecurityPKI.h"

#include "TestKeys.h"
#include "TestSupport.h"
#include "platform/file/AtomicFile.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

using testkeys::Hex;

std::vector<uint8_t> Le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using OwnedKey = std::unique_ptr<EVP_PKEY, KeyFree>;

std::string EncryptedPem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    const unsigned char pass[] = "secret";
    PEM_write_bio_PrivateKey_traditional(bio.get(), key, EVP_aes_128_cbc(), pass, 6, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

OwnedKey ReadPem(const fs::path& file) {
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(file.c_str(), "rb"), std::fclose);
    if (!f) {
        return nullptr;
    }
    return OwnedKey(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
}

class SecurityPki : public ::testing::Test {
protected:
    void SetUp() override {
        pki.SetKeyDirectory(dir.path().string());
        pki.SetWarningSink([this](const std::string& w) { warnings.push_back(w); });
    }

    std::set<std::string> Files() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            names.insert(e.path().filename().string());
        }
        return names;
    }

    void ReadSettings(const std::string& lines) {
        testsupport::WriteFile(dir / "pki_data.ini", "[pki_keys]\r\n" + lines);
        ASSERT_EQ(pki.ReadPkiIni(CIniFile((dir / "pki_data.ini").string())), 1) << pki.GetErrorText();
    }

    testsupport::TempDir dir;
    CSecurityPKI pki;
    std::vector<std::string> warnings;
};

} // namespace

TEST_F(SecurityPki, ModulusComesFromTheKeyInMemory) {
    for (int bits : {1024, 2048}) {
        SCOPED_TRACE(bits);
        testkeys::Install(dir.path(), PKI_KEY_ROOT, bits);
        std::string modulus;
        ASSERT_EQ(pki.GetModulus(PKI_KEY_ROOT, bits / 8, modulus), 1) << pki.GetErrorText();
        EXPECT_EQ(modulus.size(), static_cast<size_t>(bits / 4));
        EXPECT_EQ(modulus, Hex(testkeys::Modulus(testkeys::Key(bits))));
        // No printout of the key anywhere.
        EXPECT_EQ(Files(), std::set<std::string>{"root_private_key.pem"});
    }
}

TEST_F(SecurityPki, ModulusOfAnotherLengthIsRefused) {
    testkeys::Install(dir.path(), PKI_KEY_DWL, 1024);
    std::string modulus = "unchanged";
    EXPECT_EQ(pki.GetModulus(PKI_KEY_DWL, 256, modulus), 0);
    EXPECT_EQ(pki.GetErrorText(), "dwl_private_key.pem holds a 1024-bit key where 2048 bits are expected");
    EXPECT_EQ(pki.GetModulus(PKI_KEY_DWL, 512, modulus), 0);
    EXPECT_EQ(modulus, "unchanged");
}

TEST_F(SecurityPki, SignaturesVerifyUnderThePublicKey) {
    const std::vector<uint8_t> challenge = testkeys::Bytes("0123456789abcdef");
    for (int bits : {1024, 2048}) {
        testkeys::Install(dir.path(), PKI_KEY_HCM, bits);
        for (int algorithm : {SIGN_SHA1, SIGN_SHA256, SIGN_SHA512}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, algorithm " << algorithm);
            std::string signature;
            ASSERT_EQ(pki.SignData(challenge, PKI_KEY_HCM, algorithm, signature), 1) << pki.GetErrorText();
            EXPECT_EQ(signature.size(), static_cast<size_t>(bits / 4));
            EXPECT_EQ(signature.find_first_not_of("0123456789abcdef"), std::string::npos);
            EXPECT_TRUE(testkeys::Verify(testkeys::Key(bits), algorithm, challenge, signature));
            // The digest is the one the algorithm names, not just any.
            EXPECT_FALSE(testkeys::Verify(testkeys::Key(bits), (algorithm + 1) % 3, challenge, signature));
        }
    }
    // Challenge kind 3 on other targets signs an empty challenge.
    std::string signature;
    ASSERT_EQ(pki.SignData({}, PKI_KEY_HCM, SIGN_SHA256, signature), 1);
    EXPECT_TRUE(testkeys::Verify(testkeys::Key(2048), SIGN_SHA256, {}, signature));
}

TEST_F(SecurityPki, UnusableKeyFiles) {
    OwnedKey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    struct Case {
        const char* name;
        std::string content; // "" with create false: no file
        bool create;
        std::string error;
    } cases[] = {
        {"missing", "", false, PKI_ERROR_KEY_FILE_NOT_OPENED},
        {"empty", "", true, PKI_ERROR_READING_KEY},
        {"garbage", "-----BEGIN RSA PRIVATE KEY-----\nnot base64 at all\n-----END RSA PRIVATE KEY-----\n",
         true, PKI_ERROR_READING_KEY},
        {"not RSA", testkeys::Pem(ec.get()), true, PKI_ERROR_READING_KEY},
        // Read without asking for a pass phrase on the terminal.
        {"encrypted", EncryptedPem(testkeys::Key(1024)), true, PKI_ERROR_READING_KEY},
        {"512 bits", testkeys::Pem(testkeys::Key(512)), true,
         "root_private_key.pem holds a 512-bit key: only 1024- and 2048-bit keys are supported"},
        // A failed signature is an error, never an answer.
        {"cannot sign", testkeys::UnsignablePem(1024), true, PKI_ERROR_SIGNING},
        {"huge", std::string(64 * 1024 + 1, 'A'), true,
         "root_private_key.pem is larger than 64 KiB: it holds no key of ours"},
    };
    const std::vector<uint8_t> data = testkeys::Bytes("data");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "root_private_key.pem");
        if (c.create) {
            testsupport::WriteFile(dir / "root_private_key.pem", c.content);
            fs::permissions(dir / "root_private_key.pem", fs::perms::owner_read | fs::perms::owner_write);
        }
        std::string out = "unchanged";
        EXPECT_EQ(pki.SignData(data, PKI_KEY_ROOT, SIGN_SHA1, out), 0);
        EXPECT_EQ(pki.GetErrorText(), c.error);
        EXPECT_EQ(pki.MakeCertificate(data, 0, 4, SIGN_SHA1, out), 0);
        EXPECT_EQ(pki.GetErrorText(), c.error);
        if (c.error != PKI_ERROR_SIGNING) {
            EXPECT_EQ(pki.GetModulus(PKI_KEY_ROOT, 128, out), 0);
            EXPECT_EQ(pki.GetErrorText(), c.error);
        }
        EXPECT_EQ(out, "unchanged");
    }
    fs::remove(dir / "root_private_key.pem");
    fs::create_directory(dir / "root_private_key.pem");
    std::string out;
    EXPECT_EQ(pki.SignData(data, PKI_KEY_ROOT, SIGN_SHA1, out), 0);
    EXPECT_EQ(pki.GetErrorText(), PKI_ERROR_KEY_FILE_NOT_OPENED);
}

TEST_F(SecurityPki, UnknownKeyIdentifiersAreRefused) {
    // The root key is there: an unknown identifier must not sign with it.
    testkeys::Install(dir.path(), PKI_KEY_ROOT, 1024);
    const std::vector<uint8_t> data = testkeys::Bytes("data");
    EXPECT_EQ(CSecurityPKI::KeyFileName(4242), "");
    std::string out = "unchanged";
    EXPECT_EQ(pki.SignData(data, 4242, SIGN_SHA1, out), 0);
    EXPECT_EQ(pki.GetErrorText(), "Key identifier 4242 names no key");
    EXPECT_EQ(pki.GetModulus(0, 128, out), 0);
    EXPECT_EQ(pki.GetErrorText(), "Key identifier 0 names no key");
    EXPECT_EQ(out, "unchanged");
    pki.SetOverwriteQuestion([](const std::string&) { return true; });
    EXPECT_EQ(pki.ConfirmKeyOverwrite(4242), 0);
    EXPECT_EQ(pki.GenerateKey(1024, 4242), 0);
    EXPECT_EQ(Files(), (std::set<std::string>{"root_private_key.pem"}));
}

namespace {

// Which flushes a key generation made: of a folder or not, and whether the new key had its name then.
std::vector<std::pair<bool, bool>> g_flushes;
std::string g_oldKey;
fs::path g_keyFile;

int RecordingSync(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    const bool named = fs::exists(g_keyFile) && testsupport::ReadFile(g_keyFile) != g_oldKey;
    g_flushes.emplace_back(S_ISDIR(st.st_mode), named);
    return ::fsync(fd);
}

} // namespace

TEST_F(SecurityPki, GeneratedKeyIsOnTheDiskWithItsNameBeforeItIsReported) {
    testkeys::Install(dir.path(), PKI_KEY_DWL, 1024);
    g_keyFile = dir / "dwl_private_key.pem";
    g_oldKey = testsupport::ReadFile(g_keyFile);
    g_flushes.clear();
    platform::file::SetSyncCallForTesting(RecordingSync);
    const int generated = pki.GenerateKey(1024, PKI_KEY_DWL);
    platform::file::SetSyncCallForTesting(nullptr);
    ASSERT_EQ(generated, 1) << pki.GetErrorText();
    // The new key's data and the old one's backup before the new key takes the name, then the folder
    // that holds the renames.
    EXPECT_EQ(g_flushes, (std::vector<std::pair<bool, bool>>{{false, false}, {false, false}, {true, true}}));
}

TEST_F(SecurityPki, KeyFileMustHaveTheLengthItsFlagNames) {
    ReadSettings("hcm_key_flag = 0x04010100\r\nchipset_key_flag = 1\r\nroot_key_flag = 0x01010080\r\n");
    testkeys::Install(dir.path(), PKI_KEY_HCM, 1024);
    testkeys::Install(dir.path(), PKI_KEY_CHIPSET, 1024);
    testkeys::Install(dir.path(), PKI_KEY_ROOT, 1024);
    const std::vector<uint8_t> challenge(16, 0x5A);
    std::string signature;
    EXPECT_EQ(pki.SignData(challenge, PKI_KEY_HCM, SIGN_SHA256, signature), 0);
    EXPECT_EQ(pki.GetErrorText(), "hcm_private_key.pem holds a 1024-bit key where 2048 bits are expected");
    // The chipset key is always a 2048-bit key.
    EXPECT_EQ(pki.SignData(challenge, PKI_KEY_CHIPSET, SIGN_SHA1, signature), 0);
    testkeys::Install(dir.path(), PKI_KEY_CHIPSET, 2048);
    ASSERT_EQ(pki.SignData(challenge, PKI_KEY_CHIPSET, SIGN_SHA1, signature), 1) << pki.GetErrorText();
    EXPECT_TRUE(testkeys::Verify(testkeys::Key(2048), SIGN_SHA1, challenge, signature));
    EXPECT_EQ(pki.SignData(challenge, PKI_KEY_ROOT, SIGN_SHA1, signature), 1);
    // A key the file does not name takes either size.
    testkeys::Install(dir.path(), PKI_KEY_DEBUG, 1024);
    EXPECT_EQ(pki.SignData(challenge, PKI_KEY_DEBUG, SIGN_SHA1, signature), 1);
    EXPECT_EQ(pki.SignData(challenge, PKI_KEY_DEBUG, 3, signature), 0);
    EXPECT_EQ(pki.GetErrorText(), "Sign algorithm 3 is not supported");
}

TEST_F(SecurityPki, CertificateIsTheRootSignatureOverFlagAndModulus) {
    testkeys::Install(dir.path(), PKI_KEY_ROOT, 2048);
    const std::vector<uint8_t> modulus = testkeys::Modulus(testkeys::Key(1024));
    const std::vector<uint8_t> message = Concat(Le32(0x04110080u), modulus);
    for (int algorithm : {SIGN_SHA1, SIGN_SHA256, SIGN_SHA512}) {
        SCOPED_TRACE(algorithm);
        // The payload layout of the unlocks: flag, modulus, then other fields behind.
        std::vector<uint8_t> payload = Concat(message, std::vector<uint8_t>(12, 0xEE));
        std::string certificate;
        ASSERT_EQ(pki.MakeCertificate(payload, 4, modulus.size(), algorithm, certificate), 1)
            << pki.GetErrorText();
        EXPECT_EQ(certificate.size(), 512u);
        EXPECT_TRUE(testkeys::Verify(testkeys::Key(2048), algorithm, message, certificate));
        std::string direct;
        ASSERT_EQ(pki.SignData(message, PKI_KEY_ROOT, algorithm, direct), 1);
        EXPECT_EQ(certificate, direct);
    }
    // Key bytes taken from further on in the buffer.
    const std::vector<uint8_t> spaced =
        Concat(Concat(Le32(0x04110080u), std::vector<uint8_t>(8, 0)), modulus);
    std::string certificate;
    ASSERT_EQ(pki.MakeCertificate(spaced, 12, modulus.size(), SIGN_SHA256, certificate), 1);
    EXPECT_TRUE(testkeys::Verify(testkeys::Key(2048), SIGN_SHA256, message, certificate));

    std::string out = "unchanged";
    EXPECT_EQ(pki.MakeCertificate(message, 4, modulus.size() + 1, SIGN_SHA256, out), 0);
    EXPECT_EQ(pki.MakeCertificate(message, message.size() + 1, 0, SIGN_SHA256, out), 0);
    EXPECT_EQ(pki.MakeCertificate(std::vector<uint8_t>(3), 0, 0, SIGN_SHA256, out), 0);
    EXPECT_EQ(out, "unchanged");
}

TEST_F(SecurityPki, Digests) {
    const std::vector<uint8_t> abc = testkeys::Bytes("abc");
    struct Case {
        int algorithm;
        const char* digest;
    } cases[] = {
        {SIGN_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {SIGN_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {SIGN_SHA512, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                      "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {7, ""},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> digest = {1};
        pki.ComputeDigest(abc, c.algorithm, digest);
        EXPECT_EQ(Hex(digest), c.digest) << c.algorithm;
    }
}

TEST_F(SecurityPki, GeneratedKeyReplacesTheOldOneKeptAsBackup) {
    testkeys::Install(dir.path(), PKI_KEY_HCM, 2048);
    const std::string old = testsupport::ReadFile(dir / "hcm_private_key.pem");
    ASSERT_EQ(pki.GenerateKey(1024, PKI_KEY_HCM), 1) << pki.GetErrorText();

    EXPECT_EQ(testsupport::ReadFile(dir / "hcm_private_key.pem.bck"), old);
    const std::string fresh = testsupport::ReadFile(dir / "hcm_private_key.pem");
    EXPECT_EQ(fresh.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "hcm_private_key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    OwnedKey key = ReadPem(dir / "hcm_private_key.pem");
    ASSERT_TRUE(key);
    EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "RSA"));
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    EXPECT_EQ(Files(), (std::set<std::string>{"hcm_private_key.pem", "hcm_private_key.pem.bck"}));

    // The new key works for the operations that follow.
    std::string modulus;
    EXPECT_EQ(pki.GetModulus(PKI_KEY_HCM, 128, modulus), 1);
    EXPECT_EQ(modulus, Hex(testkeys::Modulus(key.get())));

    // Generating a key where none was makes no backup.
    ASSERT_EQ(pki.GenerateKey(1024, PKI_KEY_DWL), 1);
    EXPECT_FALSE(fs::exists(dir / "dwl_private_key.pem.bck"));
}

TEST_F(SecurityPki, FailedGenerationChangesNothing) {
    EXPECT_EQ(pki.GenerateKey(4096, PKI_KEY_ROOT), 0);
    EXPECT_EQ(pki.GenerateKey(512, PKI_KEY_ROOT), 0);
    EXPECT_TRUE(Files().empty());

    // The backup cannot be made: the old key stays and no temporary file is left.
    testkeys::Install(dir.path(), PKI_KEY_ROOT, 1024);
    const std::string old = testsupport::ReadFile(dir / "root_private_key.pem");
    fs::create_directories(dir / "root_private_key.pem.bck" / "inside");
    EXPECT_EQ(pki.GenerateKey(1024, PKI_KEY_ROOT), 0);
    EXPECT_EQ(pki.GetErrorText(), "root_private_key.pem could not be kept as root_private_key.pem.bck");
    EXPECT_EQ(testsupport::ReadFile(dir / "root_private_key.pem"), old);
    EXPECT_EQ(Files(), (std::set<std::string>{"root_private_key.pem", "root_private_key.pem.bck"}));

    CSecurityPKI nowhere;
    nowhere.SetKeyDirectory((dir / "no such folder").string());
    EXPECT_EQ(nowhere.GenerateKey(1024, PKI_KEY_ROOT), 0);
    EXPECT_EQ(nowhere.GetErrorText(), PKI_ERROR_KEY_FILE_NOT_OPENED);
}

TEST_F(SecurityPki, OverwriteIsAskedOnlyForAnExistingKey) {
    std::vector<std::string> asked;
    bool answer = true;
    pki.SetOverwriteQuestion([&](const std::string& message) {
        asked.push_back(message);
        return answer;
    });
    EXPECT_EQ(pki.ConfirmKeyOverwrite(PKI_KEY_DWL), 1);
    EXPECT_TRUE(asked.empty());

    testkeys::Install(dir.path(), PKI_KEY_DWL, 1024);
    EXPECT_EQ(pki.ConfirmKeyOverwrite(PKI_KEY_DWL), 1);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0],
              " The dwl_private_key.pem file already exists!\n OK to overwrite it?\n \n If OK, other files "
              "(pki_data.ini, OTP_fields_for_PKI_security.txt)\n will have to be (re)generated to take "
              "into account the new key.");
    answer = false;
    EXPECT_EQ(pki.ConfirmKeyOverwrite(PKI_KEY_DWL), 0);

    CSecurityPKI unasked;
    unasked.SetKeyDirectory(dir.path().string());
    EXPECT_EQ(unasked.ConfirmKeyOverwrite(PKI_KEY_DWL), 0);

    // A key file that is there but cannot be opened (a link to itself here; in use, a key of another
    // user) would still be moved over the older backup: it is asked for as well.
    fs::remove(dir / "dwl_private_key.pem");
    fs::create_symlink("dwl_private_key.pem", dir / "dwl_private_key.pem");
    asked.clear();
    answer = true;
    EXPECT_EQ(pki.ConfirmKeyOverwrite(PKI_KEY_DWL), 1);
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(unasked.ConfirmKeyOverwrite(PKI_KEY_DWL), 0);
}

TEST_F(SecurityPki, KeyThatOthersCanReadGivesOneWarning) {
    testkeys::Install(dir.path(), PKI_KEY_DEBUG, 1024);
    const std::vector<uint8_t> data = testkeys::Bytes("x");
    std::string out;
    ASSERT_EQ(pki.SignData(data, PKI_KEY_DEBUG, SIGN_SHA1, out), 1);
    EXPECT_TRUE(warnings.empty());

    fs::permissions(dir / "dbg_private_key.pem", fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::add);
    ASSERT_EQ(pki.SignData(data, PKI_KEY_DEBUG, SIGN_SHA1, out), 1);
    ASSERT_EQ(pki.GetModulus(PKI_KEY_DEBUG, 128, out), 1);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], (dir / "dbg_private_key.pem").string() +
                               " can be read by other users: make it readable by its owner only (chmod 600)");
}
