// The PKI chip as a verifier, at message level: each proof the host sends is accepted only when it
// holds under the chip's public keys, and refused with the result a serial link answers (302, 314,
// 316) and status 9 otherwise. The proofs are made by the security core from private key files.

#include <gtest/gtest.h>

#include <openssl/encoder.h>

#include "Commands.h"
#include "MessageHost.h"
#include "PkiProofs.h"
#include "TestKeys.h"
#include "TestPhones.h"
#include "TestSupport.h"
#include "phonesim/core/FlashParts.h"
#include "phonesim/core/LinkCommands.h"
#include "phonesim/core/PhoneCore.h"
#include "phonesim/core/PhoneKeys.h"
#include "phonesim/loaders/LoaderResources.h"
#include "security/Security.h"

using namespace phonesim;
using namespace phonesim::test;

namespace {

// Link command numbers. Send looks each one up with FindLinkCommand to get the opcode, so a number
// added here must exist in that table.
constexpr int kUnlockDebug = 58;
constexpr int kUnlockChipset = 59;
constexpr int kSendRootKey = 60;
constexpr int kVerifDwlKey = 63;
constexpr int kSecureLoadData = 52;
constexpr int kCheckSecureLoad = 53;
// Key kind bits for KeyFlag. The flag of an unlock or download key says through them which purpose
// the key is certified for.
constexpr uint8_t kHcm = 0x04;
constexpr uint8_t kDwl = 0x08;
constexpr uint8_t kDebug = 0x10;
// The digest under which the root certifies the other keys in these tests. One case below passes
// SIGN_SHA1 instead and must be refused.
constexpr int kRootSign = SIGN_SHA256;

// The default value, status 0 and result 0, is the accepted answer, which is why kOk needs no
// arguments and an empty send loop reports success.
struct Answer {
    uint8_t status = 0;
    int result = 0;
    bool operator==(const Answer&) const = default;
};
// GoogleTest finds this by argument lookup and uses it in failure messages. The cast is needed
// because a uint8_t would be printed as a character.
void PrintTo(const Answer& a, std::ostream* os) {
    *os << "{status " << int(a.status) << ", result " << a.result << "}";
}
constexpr Answer kOk{};
// Status and serial result travel together, so a test fails if the phone refuses for another
// reason than expected. Refused(0) stands for a refusal that carries no serial result.
constexpr Answer Refused(int result) {
    return {kStatusNotDone, result};
}

// The chip of target 14 with Pellix flash (challenge kind 2: an 8-byte magic number).
PhoneConfig Velbo() {
    return PkiPhone(PellixPhone());
}

// The chip of target 11, of the first target type.
PhoneConfig Dunaro() {
    return FirstTypePkiPhone();
}

// Gives 0x03010100 on the first target type and 0x01010100 on the others. The low half is the
// length of the root modulus, 256 bytes.
uint32_t RootFlag(const PhoneConfig& c) {
    return (c.chip.addressedOtp ? 0x03010000u : 0x01010000u) | 256u;
}

// The output buffer is sized from the digest itself, 32 bytes for SHA-256 and 20 for SHA-1, so
// EVP_Digest needs no length back.
Bytes Digest(const EVP_MD* md, ByteView data) {
    Bytes d(static_cast<size_t>(EVP_MD_get_size(md)));
    EVP_Digest(data.data(), data.size(), d.data(), nullptr, md, nullptr);
    return d;
}

// The root-key hash the security dialog's fields file gives, {register name, value}: addresses
// 0x108.. on the first target type, word indexes 10.. on the others.
std::vector<std::pair<uint32_t, uint32_t>> FieldsFileHash(bool firstType, uint32_t flag,
                                                          const Bytes& modulus) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    if (firstType) {
        // The first type hashes a fixed 512-byte message, zero where nothing is set. Bytes 2 and 3
        // are the modulus length, high byte first: 256 gives 01 00 and 128 gives 00 80. With the
        // flag 0x03010100 the message therefore starts 03 01 01 00.
        Bytes message(512, 0);
        message[0] = static_cast<uint8_t>(flag >> 24);
        message[1] = static_cast<uint8_t>(flag >> 16);
        message[2] = modulus.size() == 256 ? 1 : 0;
        message[3] = modulus.size() == 128 ? 0x80 : 0;
        // The modulus goes in from byte 256 with its byte order reversed, so it may be at most 256
        // bytes long. A shorter one leaves zeros behind it.
        for (size_t i = 0; i < modulus.size(); ++i) {
            message[256 + i] = modulus[modulus.size() - 1 - i];
        }
        const Bytes d = Digest(EVP_sha256(), message);
        for (uint32_t i = 0; i < 8; ++i) {
            // The registers take the digest from its end: 0x108 holds bytes 28 to 31 and 0x10F
            // holds bytes 0 to 3, each word with its high byte first.
            const size_t b = 28 - 4 * i;
            out.emplace_back(0x108 + i, uint32_t{d[b]} << 24 | uint32_t{d[b + 1]} << 16 |
                                            uint32_t{d[b + 2]} << 8 | d[b + 3]);
        }
    } else {
        // The other families hash the modulus alone, without the flag. The 20 digest bytes fill
        // registers 10 to 14 in order, low byte first.
        const Bytes d = Digest(EVP_sha1(), modulus);
        for (uint32_t i = 0; i < 5; ++i) {
            out.emplace_back(10 + i, ReadU32Le(d, 4 * i));
        }
    }
    return out;
}

class PkiChecks : public testing::Test {
protected:
    // One command as its message, with the status and the serial result the phone answers.
    static Answer Send(PhoneCore& phone, int command, ByteView payload) {
        // The opcode byte is put before the payload and the message goes straight into the phone
        // core. No host code can therefore repair or reject a malformed payload before the phone
        // judges it.
        Bytes message{phonesim::FindLinkCommand(command)->opcode};
        message.insert(message.end(), payload.begin(), payload.end());
        const PhoneCore::Reply r = phone.Download(message);
        return {r.status, r.result};
    }
    // Goes through MessageHost and returns only the bytes received. A failed command is not
    // reported here and shows up in the caller's comparison.
    static Bytes Ask(PhoneCore& phone, int command, size_t length) {
        MessageHost host(phone);
        return host.Send(command, {}, length).rx;
    }
    // Each call also replaces the challenge inside the phone, so a proof signed over an earlier
    // number stops holding. Tests call it without using the result for just that effect.
    static Bytes Random(PhoneCore& phone) { return Ask(phone, cmd::BrGetRandom, 16); }
    // The name is the register address as the chip takes it: two bytes, high byte first, on the
    // first target type, and one index byte on the others.
    static uint32_t ReadOtp(PhoneCore& phone, const Bytes& name) {
        MessageHost host(phone);
        return ReadU32Le(host.Send(cmd::BrReadOtp, name, 4).rx, 0);
    }

    // The signed loader of the other families: its address, then blocks of at most 1024 bytes, each
    // with its length minus one ahead. The answer of the first block refused, or of the last.
    static Answer SendVerified(PhoneCore& phone, const Bytes& image, uint32_t address) {
        EXPECT_EQ(Send(phone, cmd::BrSetAdd, U32(address)), kOk);
        Answer a;
        // Stops at the first refusal, so a caller that expects kOk knows that every block was
        // taken. A new address is sent on each call, and the blocks follow from there.
        for (const Bytes& block : SignedLoaderBlocks(image)) {
            a = Send(phone, cmd::VerifDwlExec, block);
            if (a != kOk) {
                break;
            }
        }
        return a;
    }
    // The ordinary boot-ROM load in 512-byte frames, without an execute.
    static Answer LoadFrames(PhoneCore& phone, const Bytes& image, uint32_t address) {
        EXPECT_EQ(Send(phone, cmd::BrSetAdd, U32(address)), kOk);
        Answer a;
        for (size_t at = 0; at < image.size() && a == kOk; at += 512) {
            const size_t n = std::min<size_t>(512, image.size() - at);
            // The header counts 32-bit words less one: 512 bytes give 127, and a last frame of 100
            // bytes gives 24. The image length must be a multiple of four for the count to cover
            // the whole frame.
            Bytes frame{static_cast<uint8_t>(n / 4 - 1)};
            frame.insert(frame.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
                         image.begin() + static_cast<std::ptrdiff_t>(at + n));
            a = Send(phone, cmd::BrLoadData, frame);
        }
        return a;
    }

    // Derived from the real key, so that the length in the flag agrees with the modulus sent
    // beside it.
    uint32_t HcmFlag(int challengeKind, int sign = SIGN_SHA256) const {
        return KeyFlag(kHcm, challengeKind, sign, good.Keys().hcm);
    }
    uint32_t DwlFlag(int appendixKind, int sign = SIGN_SHA256) const {
        return KeyFlag(kDwl, appendixKind, sign, good.Keys().dwl);
    }

    // Declared before the two proof makers because both take a subdirectory of it. Members are
    // built in this order and destroyed in reverse, so the key files outlive their users.
    testsupport::TempDir dir;
    PkiProofs good{dir / "good", GoodKeys()};
    // Makes proofs of the same form under other keys, so a refusal of them is about the signer and
    // not about the layout.
    PkiProofs rogue{dir / "rogue", RogueKeys()};
};

TEST_F(PkiChecks, OtpHoldsTheRootKeyHashAsTheFieldsFileLaysItOut) {
    struct Case {
        const char* name;
        PhoneConfig config;
    };
    PhoneConfig openVelbo = Velbo();
    openVelbo.pki.secure = false;
    PhoneConfig dunaroKeyInOtp = Dunaro();
    dunaroKeyInOtp.pki.rootKeyInOtp = true;
    // Each kind of chip appears in two variants that differ in a single setting. The hash
    // registers must match in both, and the checks after them look at that setting.
    const Case cases[] = {{"first target type", Dunaro()},
                          {"first target type, root key in OTP", dunaroKeyInOtp},
                          {"other family", Velbo()},
                          {"other family, not secure", openVelbo}};
    for (const Case& c : cases) {
        PhoneCore phone(c.config);
        const bool first = c.config.chip.addressedOtp;
        for (const auto& [name, value] :
             FieldsFileHash(first, RootFlag(c.config), c.config.pki.rootModulus)) {
            const Bytes address = first ? Bytes{static_cast<uint8_t>(name >> 8), static_cast<uint8_t>(name)}
                                        : Bytes{static_cast<uint8_t>(name)};
            EXPECT_EQ(ReadOtp(phone, address), value) << c.name << ": register " << name;
        }
        if (first) {
            // Register 0x107 is nonzero exactly when the root key itself is in OTP, while the hash
            // from 0x108 on is there either way.
            EXPECT_EQ(ReadOtp(phone, {0x01, 0x07}) != 0, c.config.pki.rootKeyInOtp) << c.name;
            EXPECT_EQ(Ask(phone, cmd::BrGetMagicNumber, 16).size(), 16u) << c.name;
        } else {
            // Word 31 carries two separate bits: bit 30 is set on both variants as the PKI mark,
            // and bit 31 only where the chip is secure.
            const uint32_t otp31 = ReadOtp(phone, {31});
            EXPECT_EQ(otp31 & 0x40000000u, 0x40000000u) << c.name << ": PKI";
            EXPECT_EQ((otp31 & 0x80000000u) != 0, c.config.pki.secure) << c.name;
        }
    }
}

TEST_F(PkiChecks, TheRootKeyHoldsOnlyWhileItsHashIsBurnt) {
    for (PhoneConfig config : {Dunaro(), Velbo()}) {
        const bool first = config.chip.addressedOtp;
        // Starts with unburnt hash registers, so the test decides what they hold. The loop takes
        // each config by value and may change it.
        config.pki.rootHashPreset = false;
        const Bytes rootKey = good.RootKey(RootFlag(config));
        // Writes the hash the way a host would, one register per frame: an index byte, then the
        // value with its low byte first. Address 0x108 becomes index 8, and index 10 stays 10. The
        // ASSERT leaves only the lambda.
        auto burn = [&](PhoneCore& phone, const Bytes& modulus) {
            for (const auto& [name, value] : FieldsFileHash(first, RootFlag(config), modulus)) {
                Bytes frame{static_cast<uint8_t>(first ? name - 0x100 : name)}; // 0x108.. are indexes 8..
                PutU32Le(frame, value);
                ASSERT_EQ(Send(phone, cmd::BrBurnOtp, frame), kOk);
            }
        };

        PhoneCore blank(config);
        EXPECT_EQ(Send(blank, kSendRootKey, rootKey), Refused(316)) << first << ": no hash burnt";
        PhoneCore other(config);
        // The download key belongs to the good set but is not the root. A complete hash is thus
        // present and simply does not match, which is a different case from the blank chip.
        burn(other, ModulusOf(GoodKeys().dwl));
        EXPECT_EQ(Send(other, kSendRootKey, rootKey), Refused(316)) << first << ": another key's hash";
        const Bytes random = Random(other);
        // This proof is genuine, yet it is refused with 316, because the root key that would vouch
        // for it was not accepted.
        EXPECT_EQ(Send(other, cmd::UnlockHcm, good.Unlock(PKI_KEY_HCM, HcmFlag(0), random, kRootSign)),
                  Refused(316))
            << first;
        PhoneCore burnt(config);
        burn(burnt, config.pki.rootModulus);
        EXPECT_EQ(Send(burnt, kSendRootKey, rootKey), kOk) << first << ": its own hash burnt";
    }
}

TEST_F(PkiChecks, TakesOnlyItsOwnRootKey) {
    const PhoneConfig config = Dunaro();
    const Bytes rootKey = good.RootKey(RootFlag(config));
    struct Case {
        const char* name;
        Bytes payload;
    };
    const Case refused[] = {
        {"another flag (SHA-1)", good.RootKey(0x03000100)},
        {"the rogue root", rogue.RootKey(0x03010080)},
        {"one byte short", Bytes(rootKey.begin(), rootKey.end() - 1)},
        {"a modulus byte changed",
         [&] {
             Bytes b = rootKey;
             b[100] ^= 1;
             return b;
         }()},
        {"nothing", {}},
    };
    for (const Case& c : refused) {
        // A new phone for every payload, so that no attempt can influence the next one.
        PhoneCore phone(config);
        EXPECT_EQ(Send(phone, kSendRootKey, c.payload), Refused(316)) << c.name;
    }
    PhoneCore phone(config);
    const Bytes random = Random(phone);
    // The same bytes are sent before and after the root key. Only the root key can therefore
    // explain the change from 316 to kOk.
    const Bytes hcm = good.Unlock(PKI_KEY_HCM, HcmFlag(0), random, kRootSign);
    EXPECT_EQ(Send(phone, cmd::UnlockHcm, hcm), Refused(316)) << "no root key sent yet";
    EXPECT_EQ(Send(phone, kSendRootKey, rootKey), kOk);
    EXPECT_EQ(Send(phone, cmd::UnlockHcm, hcm), kOk);

    phone.PowerCycle();
    // A new random number is needed here. Without one the proof would be refused for the missing
    // challenge, and the test could not show that the root key is gone.
    const Bytes next = Random(phone);
    EXPECT_EQ(Send(phone, cmd::UnlockHcm, good.Unlock(PKI_KEY_HCM, HcmFlag(0), next, kRootSign)),
              Refused(316))
        << "a new boot-ROM run has no root key";

    PhoneConfig keyInOtp = config;
    keyInOtp.pki.rootKeyInOtp = true;
    // No root key is sent to this phone at all, and the unlock is accepted nevertheless.
    PhoneCore otp(keyInOtp);
    const Bytes r = Random(otp);
    EXPECT_EQ(Send(otp, cmd::UnlockHcm, good.Unlock(PKI_KEY_HCM, HcmFlag(0), r, kRootSign)), kOk)
        << "the root key is in OTP";
}

// Tells two refusals apart: 302 where there is nothing to verify against or the length is wrong,
// and 314 where a signature of the right form does not hold for the current random number.
TEST_F(PkiChecks, ChipsetUnlockSignsTheLastRandomNumber) {
    PhoneCore phone(Velbo());
    EXPECT_EQ(Send(phone, kUnlockChipset, Bytes(256, 1)), Refused(302)) << "no random number yet";
    const Bytes first = Random(phone);
    const Bytes signature = good.Sign(PKI_KEY_CHIPSET, SIGN_SHA1, first);
    EXPECT_EQ(Send(phone, kUnlockChipset, Bytes(signature.begin(), signature.end() - 1)), Refused(302));
    EXPECT_EQ(Send(phone, kUnlockChipset, good.Sign(PKI_KEY_DEBUG, SIGN_SHA1, first)), Refused(314))
        << "another key";
    EXPECT_EQ(Send(phone, kUnlockChipset, good.Sign(PKI_KEY_CHIPSET, SIGN_SHA256, first)), Refused(314))
        << "another digest";
    // Accepted after three refused attempts on the same random number, so a refusal does not use
    // the challenge up.
    EXPECT_EQ(Send(phone, kUnlockChipset, signature), kOk);

    const Bytes second = Random(phone);
    EXPECT_NE(second, first);
    EXPECT_EQ(Send(phone, kUnlockChipset, signature), Refused(314)) << "replayed after a new random number";
    EXPECT_EQ(Send(phone, kUnlockChipset, good.Sign(PKI_KEY_CHIPSET, SIGN_SHA1, second)), kOk);

    phone.PowerCycle();
    // A restart forgets the random number, hence 302 instead of the 314 that a mere new number
    // gives.
    EXPECT_EQ(Send(phone, kUnlockChipset, good.Sign(PKI_KEY_CHIPSET, SIGN_SHA1, second)), Refused(302))
        << "replayed after a restart";
    EXPECT_NE(Random(phone), second) << "a new run gives new numbers";

    PhoneConfig noKey = Velbo();
    // Without a chipset key even a correct signature over the current number is refused, with the
    // same 302 as a missing random number.
    noKey.pki.chipsetModulus.clear();
    PhoneCore bare(noKey);
    const Bytes r = Random(bare);
    EXPECT_EQ(Send(bare, kUnlockChipset, good.Sign(PKI_KEY_CHIPSET, SIGN_SHA1, r)), Refused(302));
}

TEST_F(PkiChecks, UnlocksSignWhatTheirChallengeKindNames) {
    // keyId selects the private key that signs and kind is the purpose bit in the flag, so the two
    // must agree. challengeKind is both part of the flag and the index into the challenges below.
    struct Case {
        const char* name;
        PhoneConfig config;
        int command;
        int keyId;
        uint8_t kind;
        int challengeKind;
        int sign;
    };
    const Case cases[] = {
        {"HCM, random number", Velbo(), cmd::UnlockHcm, PKI_KEY_HCM, kHcm, 0, SIGN_SHA256},
        {"HCM, product id", Velbo(), cmd::UnlockHcm, PKI_KEY_HCM, kHcm, 1, SIGN_SHA1},
        {"debug, magic number", Velbo(), kUnlockDebug, PKI_KEY_DEBUG, kDebug, 2, SIGN_SHA512},
        {"debug, kind 3: nothing", Velbo(), kUnlockDebug, PKI_KEY_DEBUG, kDebug, 3, SIGN_SHA256},
        {"first type, HCM, magic bytes 0-7", Dunaro(), cmd::UnlockHcm, PKI_KEY_HCM, kHcm, 2, SIGN_SHA256},
        {"first type, debug, magic bytes 8-15", Dunaro(), kUnlockDebug, PKI_KEY_DEBUG, kDebug, 3, SIGN_SHA1},
        {"first type, debug, product id", Dunaro(), kUnlockDebug, PKI_KEY_DEBUG, kDebug, 1, SIGN_SHA256},
    };
    for (const Case& c : cases) {
        PhoneCore phone(c.config);
        const bool first = c.config.chip.addressedOtp;
        // The first target type needs its root key before it can judge an unlock. The other family
        // gets by without this step.
        if (first) {
            ASSERT_EQ(Send(phone, kSendRootKey, good.RootKey(RootFlag(c.config))), kOk);
        }
        const Bytes magic = Ask(phone, cmd::BrGetMagicNumber, first ? 16 : 8);
        const Bytes random = Random(phone);
        // Indexed by challenge kind. The first target type has 16 magic bytes and splits them over
        // kinds 2 and 3; the other family has 8 for kind 2, and its kind 3 signs an empty message.
        const Bytes challenges[] = {
            random,
            c.config.chip.productId,
            first ? Bytes(magic.begin(), magic.begin() + 8) : magic,
            first ? Bytes(magic.begin() + 8, magic.end()) : Bytes{},
        };
        EVP_PKEY* key = c.keyId == PKI_KEY_HCM ? good.Keys().hcm : good.Keys().debug;
        const uint32_t flag = KeyFlag(c.kind, c.challengeKind, c.sign, key);
        const Bytes& challenge = challenges[c.challengeKind];
        EXPECT_EQ(Send(phone, c.command, good.Unlock(c.keyId, flag, challenge, kRootSign)), kOk) << c.name;
        // Signed over something else: the challenge of another kind.
        const Bytes& other = challenges[(c.challengeKind + 1) % 4];
        EXPECT_EQ(Send(phone, c.command, good.Unlock(c.keyId, flag, Concat(other, Bytes{1}), kRootSign)),
                  Refused(314))
            << c.name;
    }
}

// Sends damaged variants of one valid proof to one phone. A malformed message gives 302, a
// certificate that does not hold gives 316, and a bad signature over the challenge gives 314.
TEST_F(PkiChecks, RefusesUnlocksThatDoNotHold) {
    PhoneCore phone(Velbo());
    const Bytes random = Random(phone);
    const Bytes hcm = good.Unlock(PKI_KEY_HCM, HcmFlag(0), random, kRootSign);
    // The lengths of the HCM key and of the root key. The message is the flag at 0, the modulus at
    // 4, the R field at 132, the certificate at 136 and the signature at 392, which makes 520
    // bytes.
    const size_t l = 128;
    const size_t r = 256;
    ASSERT_EQ(hcm.size(), 2 * l + r + 8);
    // Returns a changed copy and leaves the proof alone, so each case differs from the valid
    // message in one byte only.
    auto changed = [&hcm](size_t at, uint8_t x) {
        Bytes b = hcm;
        b[at] ^= x;
        return b;
    };
    // The HCM key file holds another key than its modulus names.
    const Bytes otherSigner = SignedByAnotherKey(hcm, RogueRoot(), SIGN_SHA256, random);
    Bytes rField = hcm;
    // The R field has its low byte first, so setting its first byte turns the root length 256 into
    // 257.
    rField[l + 4] = 0x01; // 257

    struct Case {
        const char* name;
        int command;
        Bytes payload;
        Answer expected;
    };
    // The untouched proof comes last on purpose. Being accepted after all the refusals, it shows
    // that none of them spoiled the random number it was signed over.
    const Case cases[] = {
        {"the HCM key sent as the debug key", kUnlockDebug, hcm, Refused(302)},
        {"one byte short", cmd::UnlockHcm, Bytes(hcm.begin(), hcm.end() - 1), Refused(302)},
        {"one byte more", cmd::UnlockHcm, Concat(hcm, Bytes{0}), Refused(302)},
        {"R field off", cmd::UnlockHcm, rField, Refused(302)},
        {"a flag of another length", cmd::UnlockHcm, changed(1, 0x01), Refused(302)},
        {"certificate by the rogue root", cmd::UnlockHcm,
         rogue.Unlock(PKI_KEY_HCM, HcmFlag(0), random, kRootSign), Refused(316)},
        {"certificate byte changed", cmd::UnlockHcm, changed(l + 8 + 5, 0x40), Refused(316)},
        {"modulus byte changed", cmd::UnlockHcm, changed(4 + 9, 0x02), Refused(316)},
        {"flag's challenge kind changed", cmd::UnlockHcm, changed(2, 0x10), Refused(316)},
        {"certificate with the root's SHA-1", cmd::UnlockHcm,
         good.Unlock(PKI_KEY_HCM, HcmFlag(0), random, SIGN_SHA1), Refused(316)},
        {"signed by another key than its modulus", cmd::UnlockHcm, otherSigner, Refused(314)},
        {"signature byte changed", cmd::UnlockHcm, changed(hcm.size() - 3, 0x80), Refused(314)},
        {"the proof as it was made", cmd::UnlockHcm, hcm, kOk},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Send(phone, c.command, c.payload), c.expected) << c.name;
    }

    // The old proof meets three states in turn: another random number gives 314, none after the
    // restart gives 302, and a fresh one gives 314 again.
    Random(phone);
    EXPECT_EQ(Send(phone, cmd::UnlockHcm, hcm), Refused(314)) << "replayed after a new random number";
    phone.PowerCycle();
    EXPECT_EQ(Send(phone, cmd::UnlockHcm, hcm), Refused(302)) << "replayed after a restart: no random number";
    Random(phone);
    EXPECT_EQ(Send(phone, cmd::UnlockHcm, hcm), Refused(314)) << "replayed after a restart";

    PhoneCore open(NandPhone());
    EXPECT_EQ(Send(open, cmd::UnlockHcm, hcm), Refused(0)) << "a chip without PKI protection";
}

// The chip gets a signed download key first, with the announced length and the signature over the
// loader, and then the loader in blocks. The verdict falls on the blocks, and an accepted loader
// is running without a separate execute.
TEST_F(PkiChecks, StartsASignedLoaderOnlyWhenItsSignatureHolds) {
    const PhoneConfig config = Velbo();
    const uint32_t ram = config.chip.internalRamBase;
    const Bytes loader = TaggedLoader(239);
    ASSERT_NE(loader.size() % 1024, 0u) << "a short last block";
    const uint32_t length = static_cast<uint32_t>(loader.size());

    // How the loader sent differs from the one signed.
    enum class Change { None, AfterSigning, SignedOtherBytes };
    // last is the answer that ended the transfer and started tells whether the loader runs. They
    // are separate because a chip that is not secure refuses with 302 and runs the loader anyway,
    // while an overlong announcement is accepted and starts nothing.
    struct Case {
        const char* name;
        int appendixKind;
        Change change;
        uint32_t announced; // as the host sends it: the length minus one
        bool secure;
        Answer last;
        bool started;
    };
    // With one byte too many announced, every block is accepted but the loader is not complete for
    // the chip, so it stays in the boot ROM. With one too few, the transfer ends in 302.
    const Case cases[] = {
        {"no appendix", 0, Change::None, length - 1, true, kOk, true},
        {"product id appendix", 1, Change::None, length - 1, true, kOk, true},
        {"magic number appendix", 2, Change::None, length - 1, true, kOk, true},
        {"a byte changed after signing", 0, Change::AfterSigning, length - 1, true, Refused(302), false},
        {"signed over other bytes", 1, Change::SignedOtherBytes, length - 1, true, Refused(302), false},
        {"announced one byte longer", 0, Change::None, length, true, kOk, false},
        {"announced one byte shorter", 0, Change::None, length - 2, true, Refused(302), false},
        // A loader changed after signing would fail its own check once started: the other bytes here.
        {"not secure: signed over other bytes, and run all the same", 0, Change::SignedOtherBytes, length - 1,
         false, Refused(302), true},
    };
    for (const Case& c : cases) {
        PhoneConfig phoneConfig = config;
        phoneConfig.pki.secure = c.secure;
        PhoneCore phone(phoneConfig);
        const Bytes magic = Ask(phone, cmd::BrGetMagicNumber, 8);
        // Indexed by appendix kind: nothing, the product id, or the magic number read from this
        // very phone. The appendix is signed along with the loader but is not sent with it.
        const Bytes appendixes[] = {{}, phoneConfig.chip.productId, magic};
        Bytes message = Concat(loader, appendixes[c.appendixKind]);
        if (c.change == Change::SignedOtherBytes) {
            // Spoils the signature and leaves the loader intact, which is what allows the chip
            // that is not secure to start it.
            message.push_back(0x33);
        }
        // Accepted even in the cases that fail later, because the loader has not been sent yet and
        // the signature over it cannot be judged.
        EXPECT_EQ(
            Send(phone, kVerifDwlKey, good.DwlKey(DwlFlag(c.appendixKind), message, c.announced, kRootSign)),
            kOk)
            << c.name;
        Bytes sent = loader;
        if (c.change == Change::AfterSigning) {
            // Byte 3000 lies in the third block of 1024, so the change sits inside the transfer
            // and not at its edge.
            sent[3000] ^= 0x04;
        }
        EXPECT_EQ(SendVerified(phone, sent, ram), c.last) << c.name;
        EXPECT_EQ(phone.Current(), c.started ? PersonalityKind::MainLoader : PersonalityKind::BootRom)
            << c.name;
        if (!c.started) {
            // A refused load must leave nothing behind: no request to leave the bus, and no way to
            // start the same address by an ordinary execute.
            EXPECT_FALSE(phone.TakeBusRequest()) << c.name;
            EXPECT_EQ(Send(phone, cmd::BrSetAdd, U32(ram)), kOk);
            EXPECT_EQ(Send(phone, cmd::BrExecute, {}), Refused(0)) << c.name << ": an unverified execute";
        }
    }
}

TEST_F(PkiChecks, RefusesSignedLoaderBlocksOutOfOrder) {
    const PhoneConfig config = Velbo();
    const uint32_t ram = config.chip.internalRamBase;
    const Bytes loader = TaggedLoader(239);
    const uint32_t announced = static_cast<uint32_t>(loader.size() - 1);
    const Bytes key = good.DwlKey(DwlFlag(0), loader, announced, kRootSign);

    PhoneCore phone(config);
    // The blocks are refused with 302 while no download key has been accepted. Only the address
    // before them is taken.
    EXPECT_EQ(SendVerified(phone, loader, ram), Refused(302)) << "no secure download key";
    EXPECT_EQ(Send(phone, kVerifDwlKey, rogue.DwlKey(DwlFlag(0), loader, announced, kRootSign)), Refused(316))
        << "certificate by the rogue root";
    EXPECT_EQ(Send(phone, kVerifDwlKey, Bytes(key.begin(), key.end() - 1)), Refused(302)) << "one byte short";
    // The announced length is checked when the key arrives, before a single byte of the loader is
    // sent.
    EXPECT_EQ(Send(phone, kVerifDwlKey, good.DwlKey(DwlFlag(0), loader, 0x7FFFFFFF, kRootSign)), Refused(302))
        << "more than the RAM takes";
    EXPECT_EQ(Send(phone, kVerifDwlKey, key), kOk);
    // The address itself is accepted. The four-byte block sent next would fit into the 16 bytes
    // left, but a loader of the announced length would not.
    EXPECT_EQ(Send(phone, cmd::BrSetAdd, U32(config.chip.internalRamBase + config.chip.internalRamSize - 16)),
              kOk);
    EXPECT_EQ(Send(phone, cmd::VerifDwlExec, Concat(Bytes{3, 0}, Bytes(4, 0))), Refused(302))
        << "beyond the RAM";
    EXPECT_EQ(Send(phone, cmd::BrSetAdd, U32(ram)), kOk);
    // The header is the block length minus one, low byte first: 4 announces five bytes while four
    // follow.
    EXPECT_EQ(Send(phone, cmd::VerifDwlExec, Concat(Bytes{4, 0}, Bytes(4, 0))), Refused(302))
        << "a header that does not count the block";
    // 0x03FF announces 1024 bytes, the largest block, and 1025 follow.
    EXPECT_EQ(Send(phone, cmd::VerifDwlExec, Concat(Bytes{0xFF, 0x03}, Bytes(1025, 0))), Refused(302))
        << "a block over 1024 bytes";
    phone.PowerCycle();
    EXPECT_EQ(SendVerified(phone, loader, ram), Refused(302)) << "the key of the last run is forgotten";
    EXPECT_EQ(phone.Current(), PersonalityKind::BootRom);

    // The first target type accepts the key, so the refusal of the blocks after it is about the
    // command and not about a missing key.
    PhoneCore first(Dunaro());
    EXPECT_EQ(Send(first, kSendRootKey, good.RootKey(RootFlag(first.Config()))), kOk);
    EXPECT_EQ(Send(first, kVerifDwlKey,
                   good.DwlKey(DwlFlag(1), Concat(loader, first.Config().chip.productId),
                               static_cast<uint32_t>(loader.size()), kRootSign)),
              kOk);
    EXPECT_EQ(SendVerified(first, loader, first.Config().chip.internalRamBase), Refused(302))
        << "the first target type takes its signed loader through the load";
}

// Here the signed loader goes through the plain 512-byte load and starts once it is complete and
// verified. The first target type is told the full length, where the other family is told the
// length minus one.
TEST_F(PkiChecks, FirstTypeVerifiesTheOrdinaryLoad) {
    const PhoneConfig config = Dunaro();
    const uint32_t ram = config.chip.internalRamBase;
    const Bytes loader = TaggedLoader(232);
    const uint32_t length = static_cast<uint32_t>(loader.size());
    struct Case {
        const char* name;
        uint32_t announced;
        bool tamper;
        bool newRandom; // asked again after the loader was signed
        Answer last;
        bool started;
    };
    // Announcing 512 bytes more leaves each frame accepted but the loader unfinished, so it does
    // not start. Announcing four bytes fewer makes the load end in 302.
    const Case cases[] = {
        {"signed over the loader and the last random number", length, false, false, kOk, true},
        {"a byte changed after signing", length, true, false, Refused(302), false},
        {"another random number since", length, false, true, Refused(302), false},
        {"announced one frame longer", length + 512, false, false, kOk, false},
        {"announced shorter", length - 4, false, false, Refused(302), false},
    };
    for (const Case& c : cases) {
        PhoneCore phone(config);
        ASSERT_EQ(Send(phone, kSendRootKey, good.RootKey(RootFlag(config))), kOk);
        const Bytes random = Random(phone);
        ASSERT_EQ(Send(phone, kVerifDwlKey,
                       good.DwlKey(DwlFlag(0), Concat(loader, random), c.announced, kRootSign)),
                  kOk)
            << c.name;
        // Asked after the key was accepted but before the load. The refusal that follows shows
        // that the signature is held against the random number current at the load.
        if (c.newRandom) {
            Random(phone);
        }
        Bytes sent = loader;
        if (c.tamper) {
            sent[100] ^= 0x20;
        }
        EXPECT_EQ(LoadFrames(phone, sent, ram), c.last) << c.name;
        EXPECT_EQ(phone.Current(), c.started ? PersonalityKind::MainLoader : PersonalityKind::BootRom)
            << c.name;
        if (c.started) {
            // A started loader has to leave the bus and come back as a new device, so the phone
            // must be asking for a re-enumeration.
            const auto bus = phone.TakeBusRequest();
            ASSERT_TRUE(bus) << c.name;
            EXPECT_EQ(bus->kind, BusRequest::Kind::Reenumerate) << c.name;
        } else {
            EXPECT_EQ(Send(phone, cmd::BrSetAdd, U32(ram)), kOk);
            EXPECT_EQ(Send(phone, cmd::BrExecute, {}), Refused(0)) << c.name;
        }
    }

    // Without a download key the frames are stored all the same, and the protection takes effect
    // at the execute.
    PhoneCore plain(config);
    EXPECT_EQ(LoadFrames(plain, loader, ram), kOk) << "a load without a secure download key";
    EXPECT_EQ(Send(plain, cmd::BrSetAdd, U32(ram)), kOk);
    EXPECT_EQ(Send(plain, cmd::BrExecute, {}), Refused(0)) << "is not started";
}

// Over a serial link the loader is sent as text. Loading and judging are separate here: the text
// goes in with one command, and a second one has the phone verify it.
TEST_F(PkiChecks, FirstTypeJudgesTheSecureSerialLoad) {
    PhoneConfig config = Dunaro();
    config.link = LinkKind::Serial;
    const LoaderResource* hex = FindLoaderResource(233);
    const Bytes text(hex->data, hex->data + hex->size);
    // answer is the byte the phone uploads after the check: 0 when the text was accepted and 52
    // when it was not.
    struct Case {
        const char* name;
        bool withKey;
        bool tamper;
        bool newRandom; // asked again after the text was signed
        uint8_t answer;
    };
    const Case cases[] = {
        {"signed text", true, false, false, 0},
        {"a character changed", true, true, false, 52},
        {"another random number since", true, false, true, 52},
        {"no secure download key", false, false, false, 52},
    };
    for (const Case& c : cases) {
        PhoneCore phone(config);
        ASSERT_EQ(Send(phone, kSendRootKey, good.RootKey(RootFlag(config))), kOk);
        const Bytes random = Random(phone);
        if (c.withKey) {
            ASSERT_EQ(Send(phone, kVerifDwlKey,
                           good.DwlKey(DwlFlag(0), Concat(text, random), static_cast<uint32_t>(text.size()),
                                       kRootSign)),
                      kOk);
        }
        if (c.newRandom) {
            Random(phone);
        }
        Bytes sent = text;
        if (c.tamper) {
            // Swaps the character for another digit, so it differs in either case and the fault
            // lies in the signature rather than in an odd character.
            sent[40] = sent[40] == '0' ? '1' : '0';
        }
        // Each piece is accepted even when the text is tampered with or no key was sent, because
        // nothing is judged until the check command.
        for (size_t at = 0; at < sent.size(); at += 1024) {
            const size_t n = std::min<size_t>(1024, sent.size() - at);
            ASSERT_EQ(Send(phone, kSecureLoadData, ByteView(sent).subspan(at, n)), kOk);
        }
        // The check command is itself answered with kOk in every case. The verdict is only in the
        // byte uploaded next, so a host that looked at the status alone would miss a refusal.
        EXPECT_EQ(Send(phone, kCheckSecureLoad, {}), kOk) << c.name;
        EXPECT_EQ(phone.Upload(), Bytes{c.answer}) << c.name;
        EXPECT_EQ(phone.Current(),
                  c.answer == 0 ? PersonalityKind::LoaderOfMainLoader : PersonalityKind::BootRom)
            << c.name;
    }
}

// Covers the way from key files and section keys to the phone's configuration. No proofs are sent,
// so it runs without the PkiChecks fixture.
TEST(PkiKeys, ThePhoneTakesPublicKeyFilesFromItsSection) {
    testsupport::TempDir dir;
    WritePublicKey(dir / "root.pub", GoodKeys().root);
    // The chipset key in the other PEM form, "RSA PUBLIC KEY".
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> encoder(
        OSSL_ENCODER_CTX_new_for_pkey(GoodKeys().chipset, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific",
                                      nullptr),
        OSSL_ENCODER_CTX_free);
    // A null pointer makes OSSL_ENCODER_to_data allocate the buffer itself. The caller owns it, so
    // it is copied into a string and then released with OPENSSL_free.
    unsigned char* pem = nullptr;
    size_t pemLength = 0;
    ASSERT_EQ(OSSL_ENCODER_to_data(encoder.get(), &pem, &pemLength), 1);
    const std::string chipsetPem(reinterpret_cast<const char*>(pem), pemLength);
    OPENSSL_free(pem);
    // Makes sure the file really has the second PEM form. Otherwise the test could pass without
    // ever reading it.
    ASSERT_NE(chipsetPem.find("BEGIN RSA PUBLIC KEY"), std::string::npos);
    testsupport::WriteFile(dir / "chp.pub", chipsetPem);
    testsupport::WriteFile(dir / "root.pem", testkeys::Pem(GoodKeys().root));
    testsupport::WriteFile(dir / "garbage.pub",
                           "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");

    // The test directory is passed as the base for key files, so "root.pub" is found as a bare
    // name. The chipset file is given by its full path, and both ways must work.
    auto read = [&dir](std::vector<PhoneKey> keys, PhoneConfig& config, std::string& error) {
        return ReadPhoneConfig(keys, dir.path(), "pki", FlashPartFromDatabase, config, error);
    };
    PhoneConfig config;
    std::string error;
    ASSERT_TRUE(read({{"Target", "14"},
                      {"Protection", "pki"},
                      {"RootPublicKey", "root.pub"},
                      {"ChipsetPublicKey", (dir / "chp.pub").string()},
                      {"Secure", "0"},
                      {"RootHashPreset", "0"}},
                     config, error))
        << error;
    EXPECT_EQ(config.pki.rootModulus, ModulusOf(GoodKeys().root));
    EXPECT_EQ(config.pki.chipsetModulus, ModulusOf(GoodKeys().chipset));
    EXPECT_FALSE(config.pki.secure);
    EXPECT_FALSE(config.pki.rootHashPreset);
    EXPECT_FALSE(config.pki.rootKeyInOtp);
    EXPECT_EQ(config.pki.rootKeyFlag, 0u) << "the default flag";

    // Reads into the config that the first call left with secure switched off. It is expected to
    // be on again, so keys absent from a section must fall back to their defaults.
    ASSERT_TRUE(read({{"Target", "12"},
                      {"Protection", "pki"},
                      {"RootPublicKey", "root.pub"},
                      {"RootKeyFlag", "0x03110100"},
                      {"RootKeyInOtp", "1"}},
                     config, error))
        << error;
    EXPECT_EQ(config.pki.rootKeyFlag, 0x03110100u);
    EXPECT_TRUE(config.pki.rootKeyInOtp);
    EXPECT_TRUE(config.pki.secure);

    struct Case {
        std::vector<PhoneKey> keys;
        const char* key;
    };
    // Besides unreadable files, the list holds combinations that contradict each other: a flag
    // announcing 0x80 = 128 bytes for a 256-byte root key, a flag or an OTP root key with no key
    // file, and Secure=0 on target 11.
    const Case refused[] = {
        {{{"Protection", "pki"}, {"RootPublicKey", "missing.pub"}}, "RootPublicKey"},
        {{{"Protection", "pki"}, {"RootPublicKey", "root.pem"}}, "RootPublicKey"}, // a private key
        {{{"Protection", "pki"}, {"ChipsetPublicKey", "garbage.pub"}}, "ChipsetPublicKey"},
        {{{"Protection", "pki"}, {"RootPublicKey", "root.pub"}, {"RootKeyFlag", "0x01010080"}},
         "RootKeyFlag"},
        {{{"Protection", "pki"}, {"RootKeyFlag", "0x01010100"}}, "RootKeyFlag"},
        {{{"Protection", "pki"}, {"RootKeyInOtp", "1"}}, "RootKeyInOtp"},
        {{{"Target", "11"}, {"Protection", "pki"}, {"Secure", "0"}}, "Secure"},
        {{{"Protection", "pki"}, {"Secure", "2"}}, "Secure"},
        {{{"RootPublicKey", "root.pub"}}, "RootPublicKey"}, // not a PKI chip
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(read(c.keys, config, error)) << c.key;
        // The message must name the key at fault, since several keys of a section may be involved.
        EXPECT_NE(error.find(c.key), std::string::npos) << c.key << ": " << error;
    }
    // Read once more, because after the loop error holds the message of the last case and not that
    // of the private key file.
    read({{"Protection", "pki"}, {"RootPublicKey", "root.pem"}}, config, error);
    EXPECT_EQ(error.find("BEGIN"), std::string::npos) << "no key material in the message: " << error;
}

} // namespace
