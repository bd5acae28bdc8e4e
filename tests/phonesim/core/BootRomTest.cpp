/*
 * Drives a simulated phone's boot ROM through a message host and checks result codes, answer
 * bytes, the personality the phone runs afterwards and the bus requests it leaves behind. A
 * typical test builds a PhoneConfig, makes a PhoneCore from it and a MessageHost on top, sets an
 * address, loads data there and then executes or reads back. Result 1 means success. The address
 * set by BrSetAdd is state inside the phone that loads, reads and the execute share, so the order
 * of the calls matters. Some tests bypass the host with Download to send raw frames or to look at
 * the bare status.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "Commands.h"
#include "HostScripts.h"
#include "MessageHost.h"
#include "TestPhones.h"
#include "TestSupport.h"
#include "phonesim/core/LoaderImage.h"
#include "phonesim/core/PhoneCore.h"
#include "phonesim/core/Signature.h"
#include "phonesim/core/TargetChip.h"
#include "security/SecurityAES.h"

using namespace phonesim;
using namespace phonesim::test;

namespace {

// The assertion is fatal to this helper only: on a failed load it returns here and the calling
// test carries on, so its later checks may fail as well.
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

TEST(BootRom, BurnsOtpBitsThatStayAndShowsThemInItsAddressMap) {
    PhoneCore phone(NandPhone());
    MessageHost host(phone);
    // The payload is the register number, then the word low byte first, so register 3 receives
    // 0x12345678. Burning can only set bits: 0x08 is already part of 0x78, and the later
    // 0x80000081 adds bits 0, 7 and 31.
    EXPECT_EQ(host.Send(cmd::BrBurnOtp, Bytes{3, 0x78, 0x56, 0x34, 0x12}).code, 1);
    EXPECT_EQ(host.Send(cmd::BrBurnOtp, Bytes{3, 0x78, 0x56, 0x34, 0x12}).code, 1) << "the same value again";
    EXPECT_EQ(host.Send(cmd::BrBurnOtp, Bytes{3, 0x08, 0, 0, 0}).code, 1) << "bits it holds: nothing changes";
    EXPECT_EQ(host.Send(cmd::BrBurnOtp, Bytes{3, 0x81, 0, 0, 0x80}).code, 1) << "added bits are taken";
    // 512 bits make 16 registers of 32 bits, numbered 0 to 15, so register 20 does not exist.
    EXPECT_EQ(host.Send(cmd::BrBurnOtp, Bytes{20, 1, 0, 0, 0}).code, 600) << "a 512-bit OTP has 16 registers";
    // The registers appear on the bus as consecutive 4-byte words, which puts register 3 at byte
    // 12. The word read there is the OR of the burns: 0x78 | 0x81 = 0xF9 and 0x12 | 0x80 = 0x92.
    ASSERT_EQ(host.Send(cmd::BrSetAdd, U32(0xC2100000 + 3 * 4)).code, 1);
    EXPECT_EQ(host.Send(cmd::BrGetData, {}, 4).rx, (Bytes{0xF9, 0x56, 0x34, 0x92})) << "no bit was cleared";
}

TEST(BootRom, LoadsALoaderInFramesAndRestartsAsIt) {
    PhoneCore phone(NandPhone());
    MessageHost host(phone);
    const Bytes loader = TaggedLoader(161);
    LoadAndExecute(host, loader, 0);

    // Message 1 is a full data frame: two leading bytes and 512 data bytes. The count byte holds
    // the number of words less one, so 512 / 4 - 1 = 127.
    EXPECT_EQ(host.Sent()[1].size(), 514u);
    EXPECT_EQ(host.Sent()[1][1], 127) << "a 512-byte frame counts 128 words";
    EXPECT_EQ(phone.Current(), PersonalityKind::MainLoader);
    // Taking the request also clears it, which is why the second take below must come back empty.
    const auto bus = phone.TakeBusRequest();
    ASSERT_TRUE(bus);
    EXPECT_EQ(bus->kind, BusRequest::Kind::Reenumerate);
    EXPECT_EQ(bus->delayMs, 50u);
    EXPECT_FALSE(phone.TakeBusRequest()) << "asked once";

    // The RAM holds the loader as sent.
    Bytes ram;
    // This reads the memory itself by offset, not through boot ROM commands, so it does not depend
    // on the phone still answering as a boot ROM.
    phone.GetChip().InternalRam().Read(0, loader.size(), false, ram);
    EXPECT_EQ(ram, loader);
}

TEST(BootRom, AnExecuteWithoutARecognisedImageLeavesThePhoneSilent) {
    struct Case {
        const char* name;
        Bytes image;
    };
    // Byte 4000 lies well inside the image, so this case shows that a single changed bit far from
    // the header is enough to lose recognition.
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
        // The load and execute still report success for these images. What went wrong shows only
        // afterwards, when the phone has turned silent, asks to leave the bus and gives no answer
        // at all, not even an error status.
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
    // Setting this address is accepted; the load is what fails, because 256 of the 512 bytes would
    // land beyond the end at 0x1F000.
    ASSERT_EQ(host.Send(cmd::BrSetAdd, U32(0x1F000 - 256)).code, 1);
    EXPECT_NE(host.Send(cmd::BrLoadData, Bytes(512, 0xAA)).code, 1) << "past the internal RAM";
    // Going back to a valid address makes sure the next refusal comes from the count byte and not
    // from the address.
    ASSERT_EQ(host.Send(cmd::BrSetAdd, U32(0)).code, 1);
    // The count is words less one: 3 announces (3 + 1) * 4 = 16 bytes, while 0 announces the 4
    // bytes that follow. The frames go through Download because the test has to choose the count
    // byte itself.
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
    // The word arrives low byte first, so byte 0 holds bits 0 to 7 and byte 3 holds bits 24 to 31.
    // The mask 0xC0 on byte 3 therefore tests bits 30 and 31 together.
    EXPECT_EQ(otp31[0] & 3, 2) << "challenge kind";
    EXPECT_EQ(otp31[3] & 0xC0, 0xC0) << "secure and PKI-protected";
    EXPECT_EQ(host.Send(cmd::BrGetMagicNumber, {}, 8).rx.size(), 8u);
    EXPECT_EQ(host.Send(cmd::BrGetRandom, {}, 16).rx.size(), 16u);

    for (int command : {cmd::UnlockHcm, 58, 59, 60, 63, cmd::VerifDwlExec}) {
        EXPECT_NE(host.Send(command, Bytes(16, 0x5A)).code, 1) << command;
    }
    // The refusal reaches the host as a result other than 1 and the boot ROM keeps running, unlike
    // an open chip, which accepts the execute of a bad image and falls silent.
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

    // The answer's length follows from its form. 77 bytes are a 13-byte nonce and 64 bytes for the
    // CCM decryption; 32 bytes are two AES blocks, the least that can hold a 20-byte signature.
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
        // The digest is computed from the same chip identity the phone was built with, so it is
        // the plain signature the answer must decrypt to.
        const Bytes expected = ChipDigest(config.chip, "signature", 20);
        CSecurityAES aes(dir.path().string());
        Bytes plain(32, 0);
        if (c.aesMode == 1) {
            // The CCM blocks are derived from the nonce at the front of the answer and have to be
            // built before the payload can be decrypted. A matching tag proves that phone and host
            // use the same key.
            CcmBlocks blocks{};
            aes.BuildCcmBlocks(std::span<const uint8_t, CCM_NONCE_LENGTH>(answer.rx.data(), CCM_NONCE_LENGTH),
                               blocks);
            ASSERT_EQ(aes.CcmDecryptPayload(std::span<const uint8_t, 64>(answer.rx.data() + 13, 64), blocks,
                                            20, plain),
                      CCM_TAG_MATCH)
                << c.name;
        } else {
            // The host recovers the signature by encrypting, so the phone must have applied the
            // inverse cipher operation. Each 16-byte block is converted on its own, with no
            // chaining between the two.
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
    // The host asks for 32 bytes although the signature has 20; the remaining 12 must be zero.
    const Bytes answer = host.Send(cmd::BrGetSignature, {}, 32).rx;
    ASSERT_EQ(answer.size(), 32u);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 20), ChipDigest(phone.Config().chip, "signature", 20));
    EXPECT_EQ(Bytes(answer.begin() + 20, answer.end()), Bytes(12, 0));
}

// The Protection key is the chip's factory state; a burn of its protection register is what the boot ROM
// finds at the next boot.
TEST(BootRom, AProtectionBurntIntoTheOtpCountsFromTheNextBoot) {
    // The burnt words are 0x80000000 with bit 31 and 0x40000002 with bit 30 and kind 2. The last
    // case sets both top bits in register 3, where they must have no effect on protection.
    struct Case {
        const char* name;
        Bytes burn; // register 31, then the word low byte first
        bool secure;
        size_t magicLength;
    } cases[] = {
        {"secure bit", {31, 0, 0, 0, 0x80}, true, 0},
        {"PKI bit, challenge kind 2", {31, 0x02, 0, 0, 0x40}, false, 8},
        {"another register", {3, 0, 0, 0, 0xC0}, false, 0},
    };
    for (const Case& c : cases) {
        PhoneCore phone(NandPhone());
        MessageHost host(phone);
        ASSERT_EQ(host.Send(cmd::BrBurnOtp, c.burn).code, 1) << c.name;
        // An open chip is recognised by two signs: its signature matches the plain digest and the
        // magic number is refused. The check is shared because it has to hold before a boot in
        // each case, and after it for the unrelated register.
        auto expectOpen = [&](const char* when) {
            const HostResult signature = host.Send(cmd::BrGetSignature, {}, 32);
            ASSERT_EQ(signature.code, 1) << c.name << when;
            EXPECT_EQ(Bytes(signature.rx.begin(), signature.rx.begin() + 20),
                      ChipDigest(phone.Config().chip, "signature", 20))
                << c.name << when << ": in the clear";
            EXPECT_NE(host.Send(cmd::BrGetMagicNumber, {}, 8).code, 1) << c.name << when << ": no PKI";
        };
        // The burn has succeeded by now, yet the running boot ROM must still act on the state it
        // found when it started.
        expectOpen(", before a boot");
        phone.PowerCycle();
        if (!c.secure && c.magicLength == 0) {
            expectOpen(", after a boot");
            continue;
        }
        // A secure chip encrypts its signature, with a key this phone was not given.
        EXPECT_EQ(host.Send(cmd::BrGetSignature, {}, 32).code == 1, !c.secure) << c.name;
        // The magic number depends on the PKI bit alone, so the chip with just the secure bit must
        // refuse it and return no bytes.
        const HostResult magic = host.Send(cmd::BrGetMagicNumber, {}, 8);
        EXPECT_EQ(magic.code == 1, c.magicLength != 0) << c.name;
        EXPECT_EQ(magic.rx.size(), c.magicLength) << c.name;
    }
}

TEST(BootRom, LoadsAndReadsEveryRamOfTheChip) {
    const PhoneConfig config = RamPhone();
    struct Case {
        const char* name;
        uint32_t address;
        uint32_t base; // of the memory that must hold the data
    } cases[] = {
        {"internal RAM", config.chip.internalRamBase + 0x100, config.chip.internalRamBase},
        {"S/D-DRAM", config.chip.sdramBase + 0x10000, config.chip.sdramBase},
        {"RAM on the external bus", config.memory.base + 0x20000, config.memory.base},
    };
    for (const Case& c : cases) {
        PhoneCore phone(config);
        MessageHost host(phone);
        const Bytes data = Pattern(1536, c.address);
        ASSERT_EQ(BootRomLoad(host, data, c.address), 1) << c.name;
        ASSERT_EQ(host.Send(cmd::BrSetAdd, U32(c.address)).code, 1);
        EXPECT_EQ(host.Send(cmd::BrGetData, {}, 1024).rx, Bytes(data.begin(), data.begin() + 1024)) << c.name;
        // OnBus resolves a bus address to a memory and an offset in it. Subtracting the offset
        // must give the base of the expected memory, so data that went to the wrong RAM is noticed
        // even if it reads back correctly.
        const auto spot = phone.GetChip().OnBus(c.address, data.size(), false);
        ASSERT_TRUE(spot) << c.name;
        EXPECT_EQ(c.address - spot->offset, c.base) << c.name;
        Bytes held;
        spot->memory->Read(spot->offset, data.size(), false, held);
        EXPECT_EQ(held, data) << c.name;
    }
    PhoneCore phone(config);
    MessageHost host(phone);
    EXPECT_NE(BootRomLoad(host, Bytes(512, 1), 0x40000000), 1) << "no RAM there";
    // The first 256 bytes would still fit; a load that crosses the end is refused.
    EXPECT_NE(BootRomLoad(host, Bytes(512, 1), config.chip.sdramBase + config.chip.sdramSize - 256), 1)
        << "past the end of the S/D-DRAM";
}

TEST(BootRom, AnswersTheProtectionRegisterAtTheSecureAddress) {
    struct Case {
        const char* name;
        PhoneConfig config;
        Protection protection;
        uint32_t secureAddress;
    };
    PhoneConfig moved = NorPhone();
    moved.chip.otpSecureAddress = 0x1C000010;
    const Case cases[] = {
        {"open chip, internal RAM at 0", NandPhone(), Protection::None, 0},
        {"AES chip, internal RAM at 0", NandPhone(), Protection::Aes, 0},
        {"AES chip, nothing at 0", NorPhone(), Protection::Aes, 0},
        {"AES chip, the address moved into its RAM", moved, Protection::Aes, 0x1C000010},
    };
    for (const Case& c : cases) {
        PhoneConfig config = c.config;
        config.protection = c.protection;
        PhoneCore phone(config);
        MessageHost host(phone);
        const uint32_t ram = config.chip.internalRamBase;
        // Filling the RAM with 0xFF makes the sources distinguishable: on the open chip a word
        // from RAM would have the top bit set, while the protection word must have it clear.
        ASSERT_EQ(BootRomLoad(host, Bytes(64, 0xFF), ram), 1) << c.name;

        ASSERT_EQ(host.Send(cmd::BrSetAdd, U32(c.secureAddress)).code, 1) << c.name;
        const HostResult word = host.Send(cmd::BrGetData, {}, 4);
        ASSERT_EQ(word.code, 1) << c.name;
        ASSERT_EQ(word.rx.size(), 4u) << c.name;
        EXPECT_EQ((word.rx[3] & 0x80) != 0, c.protection == Protection::Aes) << c.name;
        EXPECT_EQ(word.rx, host.Send(cmd::BrReadOtp, Bytes{31}, 4).rx) << c.name << ": the OTP 31 word";

        // Where the RAM starts at 0, this read begins at the secure address itself, so just the
        // length of 8 instead of 4 decides that RAM is returned.
        ASSERT_EQ(host.Send(cmd::BrSetAdd, U32(ram)).code, 1);
        EXPECT_EQ(host.Send(cmd::BrGetData, {}, 8).rx, Bytes(8, 0xFF)) << c.name << ": longer reads see RAM";
    }
}

TEST(BootRom, AnOpenChipStartsAnApplicationWhenItsLastByteIsIn) {
    const Bytes application = BuildLoaderImage(ImageKind::Application, 900, 0, "app", 3000);
    // The last argument gives the offset and length of a signature area. An open chip does not
    // start such an image by itself, which leaves the host time to write the signature before it
    // sends an execute.
    const Bytes signedApplication = BuildLoaderImage(ImageKind::Application, 901, 0, "app", 3000, {2048, 20});
    PhoneConfig aes = NandPhone();
    aes.protection = Protection::Aes;
    PhoneConfig pki = PellixPhone();
    pki.protection = Protection::Pki;
    PhoneConfig firstType = NandPhone();
    firstType.chip = *ChipForTarget(12, 7);
    struct Case {
        const char* name;
        PhoneConfig config;
        Bytes image;
        uint32_t address;
        bool startsAlone;
    };
    const Case cases[] = {
        {"application in internal RAM", NandPhone(), application, 0, true},
        {"application in S/D-DRAM", NandPhone(), application, 0x20000000, true},
        {"application with a signature area", NandPhone(), signedApplication, 0, false},
        {"loader", NandPhone(), TaggedLoader(161), 0, false},
        {"AES-protected chip", aes, application, 0, false},
        {"PKI-protected chip", pki, application, 0, false},
        {"chip of the first type", firstType, application, firstType.chip.internalRamBase, false},
    };
    for (const Case& c : cases) {
        PhoneCore phone(c.config);
        MessageHost host(phone);
        // This is the start of the final frame. Subtracting 1 first keeps that frame from being
        // empty: 1024 bytes give 512 and 1025 bytes give 1024.
        const size_t last = (c.image.size() - 1) / 512 * 512;
        ASSERT_EQ(BootRomLoad(host,
                              Bytes(c.image.begin(), c.image.begin() + static_cast<std::ptrdiff_t>(last)),
                              c.address),
                  1)
            << c.name;
        EXPECT_EQ(phone.Current(), PersonalityKind::BootRom) << c.name << ": before the last frame";
        // No address is set here: the boot ROM continues where the previous frame ended. No
        // execute follows either, so a change of personality can only come from this frame.
        ASSERT_EQ(host.Send(cmd::BrLoadData,
                            Bytes(c.image.begin() + static_cast<std::ptrdiff_t>(last), c.image.end()))
                      .code,
                  1)
            << c.name;
        EXPECT_EQ(phone.Current(), c.startsAlone ? PersonalityKind::Application : PersonalityKind::BootRom)
            << c.name;
        EXPECT_EQ(phone.TakeBusRequest().has_value(), c.startsAlone) << c.name;
    }
}

TEST(BootRom, AProtectedChipStartsASignedImageOnlyWithItsOwnSignature) {
    constexpr uint32_t kArea = 2048;
    const Bytes image = BuildLoaderImage(ImageKind::Application, 901, 0, "app", 3000, {kArea, 20});
    const ChipIdentity own = NandPhone().chip;
    ChipIdentity other = own;
    // One flipped bit in the chip id is enough to give the other chip a different signature.
    other.chipId[1] ^= 1;
    struct Case {
        const char* name;
        Protection protection;
        std::optional<Bytes> signature; // written into the area before the execute
        bool starts;
    };
    const Case cases[] = {
        {"open chip, area blank", Protection::None, std::nullopt, true},
        {"open chip, another chip's signature", Protection::None, ChipDigest(other, "signature", 20), true},
        {"protected chip, area blank", Protection::Aes, std::nullopt, false},
        {"protected chip, its own signature", Protection::Aes, ChipDigest(own, "signature", 20), true},
        {"protected chip, another chip's signature", Protection::Aes, ChipDigest(other, "signature", 20),
         false},
    };
    for (const Case& c : cases) {
        PhoneConfig config = NandPhone();
        config.protection = c.protection;
        PhoneCore phone(config);
        MessageHost host(phone);
        ASSERT_EQ(BootRomLoad(host, image, 0), 1) << c.name;
        // The signature is loaded over the area of the image already in RAM, as plain digest
        // bytes. The open chip must start whatever the area holds.
        if (c.signature) {
            ASSERT_EQ(BootRomLoad(host, *c.signature, kArea), 1) << c.name;
        }
        // The loads have moved the address on, so it must return to the image's start before the
        // execute.
        ASSERT_EQ(host.Send(cmd::BrSetAdd, U32(0)).code, 1);
        EXPECT_EQ(host.Send(cmd::BrExecute).code == 1, c.starts) << c.name;
        EXPECT_EQ(phone.Current(), c.starts ? PersonalityKind::Application : PersonalityKind::BootRom)
            << c.name;
        if (!c.starts) {
            EXPECT_EQ(host.Send(cmd::BrReadProductId, {}, 5).code, 1)
                << c.name << ": the boot ROM still answers";
        }
    }
}
