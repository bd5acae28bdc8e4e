#include "security/SecurityAES.h"

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <malloc.h>
#include <memory>
#include <new>

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

template <size_t N>
std::array<uint8_t, N> Filled(uint8_t value) {
    std::array<uint8_t, N> a;
    a.fill(value);
    return a;
}

const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f";

// The chip's side: AES-128-CCM encryption, 13-byte nonce, 16-byte tag, no associated data.
std::vector<uint8_t> CcmEncrypt(const std::vector<uint8_t>& key, const std::vector<uint8_t>& nonce,
                                const std::vector<uint8_t>& plain) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    std::vector<uint8_t> out(plain.size() + 16);
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ccm(), nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, nullptr), 1);
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &n), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size()), 1);
    return out;
}

// While a test watches, every block handed back to the heap is searched for the key.
std::atomic<bool> g_watchFrees{false};
std::atomic<int> g_freedKeyCopies{0};

constexpr uint8_t kKeyBytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}; // kKeyHex

void LookForTheKey(const void* block, std::size_t size) {
    if (g_watchFrees.load() && block != nullptr &&
        (memmem(block, size, kKeyHex.data(), kKeyHex.size()) != nullptr ||
         memmem(block, size, kKeyBytes, sizeof kKeyBytes) != nullptr)) {
        ++g_freedKeyCopies;
    }
}

class SecurityAes : public ::testing::Test {
protected:
    void SetUp() override {
        WriteKey(kKeyHex + "\r\n");
        for (size_t i = 0; i < 13; ++i) {
            answer[i] = static_cast<uint8_t>(0xA0 + i);
        }
        for (size_t i = 0; i < 48; ++i) {
            plain.push_back(static_cast<uint8_t>(i * 7 + 3));
        }
        const std::vector<uint8_t> sealed =
            CcmEncrypt(FromHex(kKeyHex), {answer.begin(), answer.begin() + 13}, plain);
        std::copy(sealed.begin(), sealed.end(), answer.begin() + 13);
    }

    void WriteKey(const std::string& text) {
        fs::remove_all(dir / "SecretKey.txt");
        testsupport::WriteFile(dir / "SecretKey.txt", text);
        fs::permissions(dir / "SecretKey.txt", fs::perms::owner_read | fs::perms::owner_write);
    }

    // As the sequencer does with the chip's 77-byte answer.
    int Decrypt(CSecurityAES& aes, int count, std::span<uint8_t> out) {
        CcmBlocks blocks{};
        aes.BuildCcmBlocks(std::span<const uint8_t, 13>(answer.data(), 13), blocks);
        return aes.CcmDecryptPayload(std::span<const uint8_t, 64>(answer.data() + 13, 64), blocks, count,
                                     out);
    }

    testsupport::TempDir dir;
    std::array<uint8_t, 77> answer{};
    std::vector<uint8_t> plain;
};

} // namespace

// This program's heap, so that the freed blocks can be looked at.
void* operator new(std::size_t size) {
    if (void* block = std::malloc(size != 0 ? size : 1)) {
        return block;
    }
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
    if (block != nullptr) {
        LookForTheKey(block, malloc_usable_size(block));
    }
    std::free(block);
}

void operator delete(void* block, std::size_t size) noexcept {
    LookForTheKey(block, size);
    std::free(block);
}

TEST_F(SecurityAes, BlockCipherAgainstTheStandardsExample) {
    const std::vector<uint8_t> input = FromHex("00112233445566778899aabbccddeeff");
    for (const std::string& key : {kKeyHex, std::string("000102030405060708090A0B0C0D0E0F"),
                                   kKeyHex + "\nanything on the next line", kKeyHex + "ignored"}) {
        SCOPED_TRACE(key);
        WriteKey(key);
        CSecurityAES aes(dir.path().string());
        std::array<uint8_t, 16> out{};
        ASSERT_EQ(aes.EncryptBlock(std::span<const uint8_t, 16>(input.data(), 16), out), 1)
            << aes.GetErrorText();
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), FromHex("69c4e0d86a7b0430d8cdb78070b4c55a"));
    }
}

// The key is wiped after every operation: no copy of it, as digits or bytes, goes back to the heap.
TEST_F(SecurityAes, KeyLeavesNoCopyInFreedMemory) {
    CSecurityAES aes(dir.path().string());
    const auto input = Filled<16>(0x5A);
    std::array<uint8_t, 16> out{};
    g_freedKeyCopies = 0;
    g_watchFrees = true;
    const int result = aes.EncryptBlock(input, out);
    g_watchFrees = false;
    EXPECT_EQ(result, 1) << aes.GetErrorText();
    EXPECT_EQ(g_freedKeyCopies.load(), 0);
}

TEST_F(SecurityAes, PayloadDecryptsOnATagMatchOnly) {
    CSecurityAES aes(dir.path().string());
    std::array<uint8_t, 48> out{};
    ASSERT_EQ(Decrypt(aes, 48, out), CCM_TAG_MATCH);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), plain);

    std::array<uint8_t, 20> none = Filled<20>(0x55);
    EXPECT_EQ(Decrypt(aes, 0, none), CCM_TAG_MATCH);
    EXPECT_EQ(none, Filled<20>(0x55));
    std::array<uint8_t, 20> part = Filled<20>(0x55);
    ASSERT_EQ(Decrypt(aes, 20, part), CCM_TAG_MATCH);
    EXPECT_EQ(std::vector<uint8_t>(part.begin(), part.end()),
              std::vector<uint8_t>(plain.begin(), plain.begin() + 20));

    // One flipped bit anywhere: no plain text at all.
    for (size_t at : {13 + 48 + 0, 13 + 48 + 15, 13 + 0, 13 + 47, 0, 12}) {
        SCOPED_TRACE(at);
        for (uint8_t bit : {0x01, 0x80}) {
            answer[at] ^= bit;
            std::array<uint8_t, 48> untouched = Filled<48>(0xCC);
            EXPECT_EQ(Decrypt(aes, 48, untouched), CCM_TAG_MISMATCH);
            EXPECT_EQ(untouched, Filled<48>(0xCC));
            answer[at] ^= bit;
        }
    }

    WriteKey("ffffffffffffffffffffffffffffffff");
    EXPECT_EQ(Decrypt(aes, 48, out), CCM_TAG_MISMATCH);
}

TEST_F(SecurityAes, PayloadCountBeyondThePlainText) {
    CSecurityAES aes(dir.path().string());
    std::array<uint8_t, 64> big{};
    EXPECT_EQ(Decrypt(aes, 49, big), CCM_NO_OUTCOME);
    EXPECT_EQ(Decrypt(aes, -1, big), CCM_NO_OUTCOME);
    std::array<uint8_t, 16> small{};
    EXPECT_EQ(Decrypt(aes, 17, small), CCM_NO_OUTCOME);
    EXPECT_EQ(big, (std::array<uint8_t, 64>{}));
}

TEST_F(SecurityAes, SingleBlock) {
    std::vector<uint8_t> one(plain.begin(), plain.begin() + 16);
    const std::vector<uint8_t> nonce(answer.begin(), answer.begin() + 13);
    std::vector<uint8_t> sealed = CcmEncrypt(FromHex(kKeyHex), nonce, one);
    CSecurityAES aes(dir.path().string());
    CcmBlocks blocks{};
    aes.BuildCcmBlocks(std::span<const uint8_t, 13>(nonce.data(), 13), blocks);
    std::array<uint8_t, 16> out{};
    ASSERT_EQ(aes.CcmDecryptBlock(std::span<const uint8_t, 32>(sealed.data(), 32), blocks, out),
              CCM_TAG_MATCH);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), one);

    sealed[31] ^= 0x10;
    std::array<uint8_t, 16> untouched{};
    EXPECT_EQ(aes.CcmDecryptBlock(std::span<const uint8_t, 32>(sealed.data(), 32), blocks, untouched),
              CCM_TAG_MISMATCH);
    EXPECT_EQ(untouched, (std::array<uint8_t, 16>{}));
}

TEST_F(SecurityAes, CounterBlocks) {
    CSecurityAES aes(dir.path().string());
    CcmBlocks blocks;
    std::memset(&blocks, 0x77, sizeof blocks);
    aes.BuildCcmBlocks(std::span<const uint8_t, 13>(answer.data(), 13), blocks);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&blocks);
    EXPECT_TRUE(std::equal(answer.begin(), answer.begin() + 13, raw));
    for (int i = 0; i < 4; ++i) {
        const uint8_t* a = raw + 16 + 16 * i;
        EXPECT_EQ(a[0], 0x01);
        EXPECT_TRUE(std::equal(answer.begin(), answer.begin() + 13, a + 1));
        EXPECT_EQ(a[14], 0x00);
        EXPECT_EQ(a[15], i);
    }
}

TEST_F(SecurityAes, KeyFileThatCannotBeUsed) {
    struct Case {
        const char* name;
        std::string content; // written unless missing or a folder
        bool missing;
        bool folder;
    } cases[] = {
        {"missing", "", true, false},
        {"a folder", "", false, true},
        {"empty", "", false, false},
        {"31 digits", kKeyHex.substr(0, 31), false, false},
        {"31 digits on the first line", kKeyHex.substr(0, 31) + "\n0", false, false},
        {"not hexadecimal", "0001020304050607080g0a0b0c0d0e0f", false, false},
        {"blank inside", "00010203 405060708090a0b0c0d0e0f", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "SecretKey.txt");
        if (c.folder) {
            fs::create_directory(dir / "SecretKey.txt");
        } else if (!c.missing) {
            WriteKey(c.content);
        }
        CSecurityAES aes(dir.path().string());
        std::array<uint8_t, 16> in{};
        std::array<uint8_t, 16> out = Filled<16>(0x42);
        EXPECT_EQ(aes.EncryptBlock(in, out), 0);
        EXPECT_EQ(out, Filled<16>(0x42));
        std::array<uint8_t, 48> payload{};
        EXPECT_EQ(Decrypt(aes, 48, payload), CCM_KEY_FAILED);
        EXPECT_EQ(payload, (std::array<uint8_t, 48>{}));
        CcmBlocks blocks{};
        std::array<uint8_t, 32> block{};
        EXPECT_EQ(aes.CcmDecryptBlock(block, blocks, out), CCM_KEY_FAILED);
        EXPECT_FALSE(aes.GetErrorText().empty());
    }
}

TEST_F(SecurityAes, KeyFileFoundInAnotherCaseAndWarnedAboutWhenOthersCanReadIt) {
    fs::rename(dir / "SecretKey.txt", dir / "secretkey.txt");
    fs::permissions(dir / "secretkey.txt", fs::perms::others_read, fs::perm_options::add);
    CSecurityAES aes(dir.path().string());
    std::array<uint8_t, 48> out{};
    EXPECT_EQ(Decrypt(aes, 48, out), CCM_TAG_MATCH);
    EXPECT_EQ(Decrypt(aes, 48, out), CCM_TAG_MATCH);
    const std::vector<std::string> warnings = aes.TakeWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("secretkey.txt can be read by other users"), std::string::npos);
    EXPECT_EQ(warnings[0].find(kKeyHex), std::string::npos);
}
