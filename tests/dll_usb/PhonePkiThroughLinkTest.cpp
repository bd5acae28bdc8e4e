// The PKI chip driven through libkvrusb.so: the proofs the security core makes are accepted and the
// verified loader starts; every refusal reaches the tool as 602 (status 9 in dfuERROR) and starts
// nothing.

#include "tests/dll_usb/PhoneLink.h"

#include "PkiProofs.h"
#include "TestPhones.h"
#include "security/Security.h"

namespace kvrusbtest {
namespace {

namespace cmd = phonesim::test::cmd;
using phonesim::Bytes;
using phonesim::PersonalityKind;
using phonesim::PhoneConfig;
using phonesim::test::Concat;
using phonesim::test::KeyFlag;
using phonesim::test::PkiProofs;
using phonesim::test::SendSignedLoader;
using phonesim::test::U32;

constexpr int kUnlockDebug = UNLOCK_DEBUG;
constexpr int kUnlockChipset = CMD_BR_UNLOCK_CHIPSET;
constexpr int kSendRootKey = CMD_BR_SEND_ROOT_KEY;
constexpr int kVerifDwlKey = VERIF_DWL_KEY;
constexpr int kRootSign = SIGN_SHA256;

class PkiThroughLink : public PhoneLinkTest, public testing::WithParamInterface<bool> {
protected:
    // Asking replaces the number the chip checks proofs against, so a proof must be signed over
    // the latest answer: a call slipped in between signing and sending gets the proof refused.
    Bytes Random() { return host.Send(cmd::BrGetRandom, {}, 16).rx; }
    // The phone runs the loader it was sent: it answers the loader's version request.
    void ExpectLoaderRunning() {
        // Starting the loader takes the phone off the bus, so the old dialogue is closed and the
        // same name opened again before anything is asked of the loader.
        Reopen();
        EXPECT_EQ(Core().Current(), PersonalityKind::MainLoader);
        EXPECT_EQ(host.Send(cmd::LdGetVersion, {}, 64).code, COM_OK);
    }
    // The kind names what the proof signs: here 0 goes with the random number and 3 with the
    // second half of a 16-byte magic number. The flag is built from the good key even when the
    // rogue set signs, so a rogue proof differs by its signer and certificate.
    uint32_t HcmFlag(int challengeKind) const {
        return KeyFlag(0x04, challengeKind, SIGN_SHA256, good.Keys().hcm);
    }
    uint32_t DebugFlag(int challengeKind) const {
        return KeyFlag(0x10, challengeKind, SIGN_SHA512, good.Keys().debug);
    }
    // The kind tells what follows the loader in the signed message. In the tests that start a
    // verified loader, 1 goes with the product id and 0 with the random number.
    uint32_t DwlFlag(int appendixKind) const {
        return KeyFlag(0x08, appendixKind, SIGN_SHA256, good.Keys().dwl);
    }

    // Each key set gets a directory of its own under the fixture's, which the base class has ready
    // before these members are built.
    PkiProofs good{dir / "good", phonesim::test::GoodKeys()};
    PkiProofs rogue{dir / "rogue", phonesim::test::RogueKeys()};
};

// Target 14 from a simulator section with its public key files: chipset, HCM and debug unlocks, the
// secure download key and the signed loader in blocks, which the chip starts.
TEST_P(PkiThroughLink, OtherFamilyUnlocksAndStartsTheSignedLoader) {
    // The simulator section below names these files, so they are written before the phone is
    // plugged.
    phonesim::test::WritePublicKey(dir / "root.pub", good.Keys().root);
    phonesim::test::WritePublicKey(dir / "chp.pub", good.Keys().chipset);
    PlugPhone(std::string("Target=14\nProtection=pki\n") + (GetParam() ? "Mode=bulk\n" : "") +
              "RootPublicKey=" + (dir / "root.pub").string() +
              "\nChipsetPublicKey=" + (dir / "chp.pub").string() + "\n");
    ASSERT_EQ(Open(), COM_OK);
    const PhoneConfig& config = Config();
    const Bytes otp31 = host.Send(cmd::BrReadOtp, Bytes{31}, 4).rx;
    ASSERT_EQ(otp31.size(), 4u);
    // The top two bits of the last byte must both be set: 0xC5 would pass, 0x80 would not.
    EXPECT_EQ(otp31[3] & 0xC0, 0xC0) << "secure and PKI-protected";

    // Read once and signed last, for the debug unlock: the random numbers fetched in between do
    // not make it stale.
    const Bytes magic = host.Send(cmd::BrGetMagicNumber, {}, 8).rx;
    ASSERT_EQ(magic.size(), 8u);
    const Bytes first = Random();
    EXPECT_EQ(host.Send(kUnlockChipset, good.Sign(PKI_KEY_CHIPSET, SIGN_SHA1, first)).code, COM_OK);
    const Bytes second = Random();
    EXPECT_EQ(host.Send(cmd::UnlockHcm, good.Unlock(PKI_KEY_HCM, HcmFlag(0), second, kRootSign)).code,
              COM_OK);
    EXPECT_EQ(host.Send(kUnlockDebug, good.Unlock(PKI_KEY_DEBUG, DebugFlag(2), magic, kRootSign)).code,
              COM_OK);

    const Bytes loader = phonesim::test::TaggedLoader(239);
    const Bytes message = Concat(loader, config.chip.productId);
    // The announced length is one less than the loader's size, matching what SendSignedLoader
    // delivers. Announcing the full size would leave the chip waiting for one more byte, as the
    // refusals test shows.
    EXPECT_EQ(host.Send(kVerifDwlKey,
                        good.DwlKey(DwlFlag(1), message, static_cast<uint32_t>(loader.size() - 1), kRootSign))
                  .code,
              COM_OK);
    EXPECT_EQ(SendSignedLoader(host, loader, config.chip.internalRamBase), COM_OK);
    ExpectLoaderRunning();
}

// Target 11, of the first target type: the root key once 0x107 reads 0, the HCM unlock, and the
// ordinary load of a loader signed with the last random number, which the chip starts.
TEST_P(PkiThroughLink, FirstTypeTakesTheRootKeyAndStartsTheVerifiedLoad) {
    PlugPhone(phonesim::test::FirstTypePkiPhone(), GetParam());
    ASSERT_EQ(Open(), COM_OK);
    const PhoneConfig& config = Config();
    // This OTP address takes two bytes, high byte first: 0x01, 0x07 is 0x107.
    EXPECT_EQ(host.Send(cmd::BrReadOtp, Bytes{0x01, 0x07}, 4).rx, Bytes(4, 0)) << "no root key in OTP";
    EXPECT_EQ(host.Send(kSendRootKey, good.RootKey(0x03010100)).code, COM_OK);
    const Bytes magic = host.Send(cmd::BrGetMagicNumber, {}, 16).rx;
    ASSERT_EQ(magic.size(), 16u);
    // The proof covers only bytes 8 to 15 of the magic number, which is why its size is asserted
    // first.
    EXPECT_EQ(host.Send(cmd::UnlockHcm, good.Unlock(PKI_KEY_HCM, HcmFlag(3),
                                                    Bytes(magic.begin() + 8, magic.end()), kRootSign))
                  .code,
              COM_OK);

    const Bytes loader = phonesim::test::TaggedLoader(232);
    const Bytes random = Random();
    // The signature covers the loader and then the random number, but the announced length counts
    // the loader alone, here in full because the loop below sends every byte of it.
    EXPECT_EQ(host.Send(kVerifDwlKey, good.DwlKey(DwlFlag(0), Concat(loader, random),
                                                  static_cast<uint32_t>(loader.size()), kRootSign))
                  .code,
              COM_OK);
    int r = host.Send(cmd::BrSetAdd, U32(config.chip.internalRamBase)).code;
    // Pieces of at most 512 bytes; a loader of 1200 would go as 512, 512 and 176. The loop stops
    // at the first refusal, so r keeps that code. No execute command follows: the chip starts the
    // loader after the last piece.
    for (size_t at = 0; at < loader.size() && r == COM_OK; at += 512) {
        r = host.Send(cmd::BrLoadData,
                      Bytes(loader.begin() + static_cast<std::ptrdiff_t>(at),
                            loader.begin() + static_cast<std::ptrdiff_t>(std::min(loader.size(), at + 512))))
                .code;
    }
    EXPECT_EQ(r, COM_OK);
    ExpectLoaderRunning();
}

// The steps build on each other: which random number is current and which download key was last
// accepted decide the later answers, so their order matters.
TEST_P(PkiThroughLink, RefusalsComeThroughAs602AndStartNothing) {
    PlugPhone(phonesim::test::PkiPhone(phonesim::test::PellixPhone()), GetParam());
    ASSERT_EQ(Open(), COM_OK);
    const uint32_t ram = Config().chip.internalRamBase;
    const Bytes loader = phonesim::test::TaggedLoader(239);
    const uint32_t announced = static_cast<uint32_t>(loader.size() - 1);
    const Bytes random = Random();
    const Bytes hcm = good.Unlock(PKI_KEY_HCM, HcmFlag(0), random, kRootSign);
    Bytes rField = hcm;
    // One bit of byte 133 changes and the length stays right, so only the content can be the
    // reason for the refusal.
    rField[128 + 5] ^= 0x01;
    Bytes tampered = loader;
    tampered[2000] ^= 0x01;

    EXPECT_EQ(host.Send(kSendRootKey, rogue.RootKey(0x01010080)).code, 602) << "the rogue root";
    EXPECT_EQ(host.Send(kUnlockChipset, good.Sign(PKI_KEY_DEBUG, SIGN_SHA1, random)).code, 602)
        << "chipset signature by another key";
    EXPECT_EQ(host.Send(cmd::UnlockHcm, rogue.Unlock(PKI_KEY_HCM, HcmFlag(0), random, kRootSign)).code, 602)
        << "certificate by the rogue root";
    EXPECT_EQ(host.Send(cmd::UnlockHcm, rField).code, 602) << "R field off";
    EXPECT_EQ(host.Send(cmd::UnlockHcm, Bytes(hcm.begin(), hcm.end() - 1)).code, 602) << "one byte short";
    // The untouched proof passes over the same random number, so the refusals above came from
    // their defects and did not use the number up.
    EXPECT_EQ(host.Send(cmd::UnlockHcm, hcm).code, COM_OK);
    // The answer is dropped on purpose; asking is enough to make the proof over the earlier number
    // stale.
    Random();
    EXPECT_EQ(host.Send(cmd::UnlockHcm, hcm).code, 602) << "replayed after a new random number";

    EXPECT_EQ(host.Send(kVerifDwlKey, rogue.DwlKey(DwlFlag(0), loader, announced, kRootSign)).code, 602)
        << "secure download key certified by the rogue root";
    EXPECT_EQ(SendSignedLoader(host, loader, ram), 602) << "no secure download key accepted";
    // A good key has to be in place first, or the tampered loader would be refused for want of a
    // key and not for its changed byte.
    EXPECT_EQ(host.Send(kVerifDwlKey, good.DwlKey(DwlFlag(0), loader, announced, kRootSign)).code, COM_OK);
    EXPECT_EQ(SendSignedLoader(host, tampered, ram), 602) << "a byte changed after signing";
    // Announced is the size less one, so one more leaves the chip a byte short after the whole
    // send: it neither verifies nor starts the loader, and the execute that follows is refused.
    EXPECT_EQ(host.Send(kVerifDwlKey, good.DwlKey(DwlFlag(0), loader, announced + 1, kRootSign)).code,
              COM_OK);
    EXPECT_EQ(SendSignedLoader(host, loader, ram), COM_OK) << "shorter than announced: waits for the rest";
    EXPECT_EQ(phonesim::test::LoadViaBootRom(host, loader, ram), 602) << "an unverified execute";
    EXPECT_EQ(Core().Current(), PersonalityKind::BootRom);

    Core().PowerCycle();
    EXPECT_EQ(host.Send(cmd::UnlockHcm, hcm).code, 602) << "replayed after a restart";
    EXPECT_EQ(Core().Current(), PersonalityKind::BootRom);
}

TEST_P(PkiThroughLink, ANotSecureChipRunsALoaderWhoseSignatureFailed) {
    PhoneConfig config = phonesim::test::PkiPhone(phonesim::test::PellixPhone());
    // Set before the phone is plugged with this configuration; it is the one departure from the
    // chip in the refusals test.
    config.pki.secure = false;
    PlugPhone(config, GetParam());
    ASSERT_EQ(Open(), COM_OK);
    const Bytes loader = phonesim::test::TaggedLoader(239);
    // The signed message has an extra byte 1 at its end, so the signature cannot match the loader
    // sent. The key's own certificate is good, hence COM_OK here and the failure only at the load.
    ASSERT_EQ(host.Send(kVerifDwlKey, good.DwlKey(DwlFlag(0), Concat(loader, Bytes{1}),
                                                  static_cast<uint32_t>(loader.size() - 1), kRootSign))
                  .code,
              COM_OK);
    EXPECT_EQ(SendSignedLoader(host, loader, Config().chip.internalRamBase), 602)
        << "the last block reports the failure";
    // Unlike on the secure chip, 602 does not mean that nothing started: the loader runs all the
    // same.
    ExpectLoaderRunning();
}

INSTANTIATE_TEST_SUITE_P(Modes, PkiThroughLink, testing::Values(false, true),
                         [](const auto& c) { return c.param ? "bulk" : "control"; });

} // namespace
} // namespace kvrusbtest
