#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Commands.h"
#include "MessageHost.h"
#include "TestPhones.h"
#include "TestSupport.h"
#include "phonesim/core/PhoneCore.h"
#include "phonesim/core/Signature.h"
#include "security/SecurityAES.h"

using namespace phonesim;
using namespace phonesim::test;

namespace {

void LoadAndExecute(MessageHost& host, const Bytes& image, uint32_t address) {
    ASSERT_EQ(LoadViaBootRom(host, image, address), 1);
}

} // namespace

TEST(BootRom, AnswersTheChipIdentity) {
    PhoneCore phone(NandPhone());
    MessageHost host(phone);
    EXPECT_EQ(host.Send(cmd::SetTimeout, Bytes{255}).code, 1);
    EXPECT_TRUE(host.Sent().empty()) << "the time-out never reaches a USB phone";

    EXPECT_EQ(host.Send(cmd::BrReadProductId, {}, 5).rx, phone.Config().chip.productId);
    EXPECT_EQ(host.Send(cmd::BrReadVersion, {}, 8).rx, phone.Config().chip.romVersion);
    EXPECT_EQ(host.Send(cmd::BrReadOtp, Bytes{31}, 4).rx, (Bytes{0, 0, 0, 0})) << "an open chip";
}

TEST(BootRom, BurnsOtpOnceAndShowsItInItsAddressMap) {
    PhoneCore phone(NandPhone());
    MessageHost host(phone);
    EXPECT_EQ(host.Send(cmd::BrBurnOtp, Bytes{3, 0x78, 0x56, 0x34, 0x12}).code, 1);
    EXPECT_EQ(host.Send(cmd::BrBurnOtp, Bytes{3, 0x78, 0x56, 0x34, 0x12}).code, 1) << "the same value again";

    struct Refused {
        Bytes frame;
        const char* why;
    } refused[] = {
        {{3, 1, 0, 0, 0}, "register 3 already holds another value"},
        {{20, 1, 0, 0, 0}, "a 512-bit OTP has 16 registers"},
    };
    for (const Refused& r : refused) {
        EXPECT_EQ(host.Send(cmd::BrBurnOtp, r.frame).code, 600) << r.why;
    }
    ASSERT_EQ(host.Send(cmd::BrSetAdd, U32(0xC2100000 + 3 * 4)).code, 1);
    EXPECT_EQ(host.Send(cmd::BrGetData, {}, 4).rx, (Bytes{0x78, 0x56, 0x34, 0x12}));
}

TEST(BootRom, LoadsALoaderInFramesAndRestartsAsIt) {
    PhoneCore phone(NandPhone());
    MessageHost host(phone);
    const Bytes loader = TaggedLoader(161);
    LoadAndExecute(host, loader, 0);

    EXPECT_EQ(host.Sent()[1].size(), 514u);
    EXPECT_EQ(host.Sent()[1][1], 127) << "a 512-byte frame counts 128 words";
    EXPECT_EQ(phone.Current(), PersonalityKind::MainLoader);
    const auto bus = phone.TakeBusRequest();
    ASSERT_TRUE(bus);
    EXPECT_EQ(bus->kind, BusRequest::Kind::Reenumerate);
    EXPECT_EQ(bus->delayMs, 50u);
    EXPECT_FALSE(phone.TakeBusRequest()) << "asked once";

    // The RAM holds the loader as sent.
    Bytes ram;
    phone.GetChip().InternalRam().Read(0, loader.size(), false, ram);
    EXPECT_EQ(ram, loader);
}

TEST(BootRom, AnExecuteWithoutARecognisedImageLeavesThePhoneSilent) {
    struct Case {
        const char* name;
        Bytes image;
    };
    Bytes flipped = TaggedLoader(161);
    flipped[4000] ^= 0x01;
    std::vector<Case> cases = {
        {"blank RAM", Bytes(1024, 0)},
        {"one byte changed", flipped},
        {"no link tag written", TaggedLoader(161, "----")},
        {"a serial link tag", TaggedLoader(161, "UART")},
    };
    for (const Case& c : cases) {
        PhoneCore phone(NandPhone());
        MessageHost host(phone);
        LoadAndExecute(host, c.image, 0);
        EXPECT_EQ(phone.Current(), PersonalityKind::Silent) << c.name;
        const auto bus = phone.TakeBusRequest();
        ASSERT_TRUE(bus) << c.name;
        EXPECT_EQ(bus->kind, BusRequest::Kind::Leave) << c.name;
        EXPECT_FALSE(phone.Download(Bytes{0x56}).answered) << c.name;
    }
}

TEST(BootRom, RefusesLoadsItCannotPlace) {
    PhoneCore phone(NandPhone());
    MessageHost host(phone);
    ASSERT_EQ(host.Send(cmd::BrSetAdd, U32(0x1F000 - 256)).code, 1);
    EXPECT_NE(host.Send(cmd::BrLoadData, Bytes(512, 0xAA)).code, 1) << "past the internal RAM";
    ASSERT_EQ(host.Send(cmd::BrSetAdd, U32(0)).code, 1);
    EXPECT_NE(phone.Download(Bytes{0x4C, 3, 1, 2, 3, 4}).status, 0) << "count byte says 16 bytes, 4 came";
    EXPECT_EQ(phone.Download(Bytes{0x4C, 0, 1, 2, 3, 4}).status, 0);
    EXPECT_NE(phone.Download(Bytes{0x77}).status, 0) << "no such boot ROM command";
}

TEST(BootRom, PkiChipRefusesWhatItCannotVerify) {
    PhoneConfig config = NandPhone();
    config.protection = Protection::Pki;
    PhoneCore phone(config);
    MessageHost host(phone);

    const Bytes otp31 = host.Send(cmd::BrReadOtp, Bytes{31}, 4).rx;
    ASSERT_EQ(otp31.size(), 4u);
    EXPECT_EQ(otp31[0] & 3, 2) << "challenge kind";
    EXPECT_EQ(otp31[3] & 0xC0, 0xC0) << "secure and PKI-protected";
    EXPECT_EQ(host.Send(cmd::BrGetMagicNumber, {}, 8).rx.size(), 8u);
    EXPECT_EQ(host.Send(cmd::BrGetRandom, {}, 16).rx.size(), 16u);

    for (int command : {cmd::UnlockHcm, 58, 59, 60, 63, cmd::VerifDwlExec}) {
        EXPECT_NE(host.Send(command, Bytes(16, 0x5A)).code, 1) << command;
    }
    EXPECT_NE(LoadViaBootRom(host, TaggedLoader(161), 0), 1);
    EXPECT_EQ(phone.Current(), PersonalityKind::BootRom) << "an unsigned loader is not started";
}

TEST(BootRom, AesChipHandsOutItsSignatureSoTheHostKeyOpensIt) {
    testsupport::TempDir dir;
    const std::string keyHex = "000102030405060708090A0B0C0D0E0F";
    const std::filesystem::path keyFile = dir / "SecretKey.txt";
    testsupport::WriteFile(keyFile, keyHex + "\n");
    std::filesystem::permissions(keyFile,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    struct Case {
        const char* name;
        uint32_t returnLength;
        int aesMode;
    } cases[] = {{"AES-CCM answer", 77, 1}, {"block answer", 32, 0}};
    for (const Case& c : cases) {
        PhoneConfig config = NandPhone();
        config.protection = Protection::Aes;
        config.aesKeyFile = keyFile.string();
        config.chip.signatureReturn = c.returnLength;
        config.chip.aesMode = c.aesMode;
        PhoneCore phone(config);
        MessageHost host(phone);
        EXPECT_EQ(host.Send(cmd::BrReadOtp, Bytes{31}, 4).rx[3] & 0x80, 0x80) << c.name << ": secure chip";

        const HostResult answer = host.Send(cmd::BrGetSignature, {}, c.returnLength);
        ASSERT_EQ(answer.rx.size(), c.returnLength) << c.name;
        const Bytes expected = ChipDigest(config.chip, "signature", 20);
        CSecurityAES aes(dir.path().string());
        Bytes plain(32, 0);
        if (c.aesMode == 1) {
            CcmBlocks blocks{};
            aes.BuildCcmBlocks(std::span<const uint8_t, CCM_NONCE_LENGTH>(answer.rx.data(), CCM_NONCE_LENGTH),
                               blocks);
            ASSERT_EQ(aes.CcmDecryptPayload(std::span<const uint8_t, 64>(answer.rx.data() + 13, 64), blocks,
                                            20, plain),
                      CCM_TAG_MATCH)
                << c.name;
        } else {
            for (size_t b = 0; b < 2; ++b) {
                ASSERT_EQ(aes.EncryptBlock(std::span<const uint8_t, 16>(answer.rx.data() + 16 * b, 16),
                                           std::span<uint8_t, 16>(plain.data() + 16 * b, 16)),
                          1);
            }
        }
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 20), expected) << c.name;
    }
}

TEST(BootRom, OpenChipSendsItsSignatureInTheClear) {
    PhoneCore phone(NandPhone());
    MessageHost host(phone);
    const Bytes answer = host.Send(cmd::BrGetSignature, {}, 32).rx;
    ASSERT_EQ(answer.size(), 32u);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 20), ChipDigest(phone.Config().chip, "signature", 20));
    EXPECT_EQ(Bytes(answer.begin() + 20, answer.end()), Bytes(12, 0));
}
