// Whole runs on PKI chips that verify: the unlocks, the root key where the chip needs it and the signed
// loader, from START to the loader's parameter frame, each proof read back from the phone's record and
// verified with OpenSSL.

#include "SecureBoot.h"

namespace seqtest {
namespace {

using phonesim::Bytes;
using phonesim::PersonalityKind;
using phonesim::test::Concat;
using phonesim::test::U32;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

// One run of the suite. `target` is the id of a built-in target and also picks which key,
// challenge and loader checks apply, while `usb` chooses between the USB and the serial link.
struct RoadCase {
    int target;
    bool usb;
};

class SecureRoads : public SecureBootFixture, public testing::WithParamInterface<RoadCase> {
protected:
    // The loader phase: its dialogue and parameter frame, then `application` written to the NAND.
    int ProgrammingRoad(CTestSequencer& s, std::span<const uint8_t> application) {
        s.LD_InitializeDialog();
        s.RegisterProgressCallback();
        const uint32_t base = target->GetCurrentMemoryDevice()->GetBaseAddress();
        // Any result but 1 is handed back before a parameter frame goes out, so framesSent stays
        // as it was and the test's count of one frame fails.
        if (const int r = s.LD_GetMemoryDevice(base, MemoryQueryCodeOf(s.GetMemoryType())); r != 1) {
            return r;
        }
        s.LD_PrepareLoaderParams(0, 0, 0);
        s.LD_SendParameters();
        // This road stands in for the processLoaderCmd hook on target 14, so it has to count its
        // own frame for the check that holds for every case.
        framesSent++;
        // A NAND is addressed from its first byte.
        s.LD_EraseFlash(0, s.GetFlashCommon().BlockSizeBytes, 1000);
        s.DownloadApplication(0, application);
        s.Step() = kStepDone;
        if (s.IsUsbSelected() == 1) {
            s.SendFinish();
            s.CloseLinkNow();
        }
        return 1;
    }
};

TEST_P(SecureRoads, TheChipTakesEveryProofAndStartsTheSignedLoader) {
    const RoadCase& c = GetParam();
    // Only target 11 takes the first-type branch; 14 and 15 share the other one and differ in the
    // loader's challenge.
    const bool firstType = c.target == 11;
    const phonesim::test::PkiKeySet& keys = phonesim::test::GoodKeys();
    security::PkiIniChoices choices = DefaultChoices(firstType);
    if (c.target == 15) {
        choices.dwl.challengeIndex = CHALLENGE_RANDOM; // no appendix on this family
    }
    WriteIni(IniText(choices, firstType));
    Prepare(c.target, c.usb);
    // The pattern starts 3, 10, 17 and, as 7 is odd, runs through all 256 byte values before it
    // repeats. The buffer stays in scope because the flash is compared with it at the end.
    Bytes application(3 * 2048);
    for (size_t i = 0; i < application.size(); ++i) {
        application[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    if (c.target == 14) {
        // The hook must be in place before Road runs the sequencer. It holds `application` by
        // reference and the sequencer by plain pointer, so both have to outlive that run.
        seq->processLoaderCmd = [this, s = seq.get(), &application] {
            return ProgrammingRoad(*s, application);
        };
    }
    PkiPhone phone = Road(c.usb, PhoneKeys(c.target), 60 + c.target);

    EXPECT_THAT(Errors(), IsEmpty());
    if (firstType) {
        // Nothing told the chip its root key yet: the first unlock is refused and goes again after it.
        EXPECT_THAT(Warnings(), ElementsAre("Error during Unlock HCM Feature. Valid root key to be sent",
                                            "  Signature file dwl_signature_sha256.hexa not found"));
    } else {
        // ElementsAre pins the number and order of the warnings too, so one extra warning fails
        // the run.
        EXPECT_THAT(Warnings(), ElementsAre("  Signature file dwl_signature_sha256.hexa not found",
                                            "VERIF_DWL_EXEC command: binary signature verification OK"));
    }
    EXPECT_EQ(framesSent, 1);
    EXPECT_EQ(phone.Current(), PersonalityKind::MainLoader);
    EXPECT_THAT(Infos(), Contains("Main Loader has been started."));
    // The chip started the verified loader itself: no boot-ROM execute follows it.
    EXPECT_EQ(phone.Calls(CMD_BR_EXECUTE) + phone.Calls(CMD_BR_EXECUTE_DELAYED), 0u);
    if (c.target == 15) {
        EXPECT_EQ(phone.Calls(CMD_LD_ERASE), 1u) << "only the main loader's own erase";
    }

    const std::vector<Bytes> randoms = Shown("Random Nb");
    const std::vector<Bytes> magic = Shown("Magic Nb");
    const Bytes productId = phone.ProductId();
    // A fatal check, because magic[0] is indexed in both branches below.
    ASSERT_EQ(magic.size(), 1u);
    const std::vector<Bytes> dwlKey = phone.Params(VERIF_DWL_KEY);
    ASSERT_EQ(dwlKey.size(), 1u);
    int signatures = 0;
    Bytes loader;
    if (firstType) {
        EXPECT_EQ(phone.Calls(CMD_BR_UNLOCK_CHIPSET) + phone.Calls(UNLOCK_DEBUG), 0u);
        const std::vector<Bytes> hcm = phone.Params(UNLOCK_HCM);
        // The refused attempt and the one repeated after the root key are both on record; the
        // second is the one verified. Its challenge is bytes 8 to 15 of the magic number, whereas
        // the debug unlock of the other family signs all of it.
        ASSERT_EQ(hcm.size(), 2u);
        ExpectProof(hcm[1], FlagOf(0x04, choices.hcm), keys.hcm, SIGN_SHA256,
                    std::span(magic[0]).subspan(8, 8));
        const std::vector<Bytes> roots = phone.Params(CMD_BR_SEND_ROOT_KEY);
        // Over USB the download reads 0x107 and sends the root key once more.
        ASSERT_EQ(roots.size(), c.usb ? 2u : 1u);
        // A root key message is the flag word followed by the key's modulus, with no signature,
        // and a repeated one must be identical.
        for (const Bytes& r : roots) {
            EXPECT_EQ(r, Concat(U32(FlagOf(0x03, choices.root)), testkeys::Modulus(keys.root)));
        }
        // The comparison works both ways: the last OTP read must be address 0x107, high byte
        // first, over USB and must be something else over serial.
        EXPECT_EQ(phone.Params(CMD_BR_READ_OTP).back() == Bytes({0x01, 0x07}), c.usb);
        // The signed image depends on the road: the boot image over USB, otherwise one of two
        // serial loaders chosen by the target's external loader setting.
        const std::span<const uint8_t> first =
            c.usb ? *seq->BootImage()
                  : (target->GetExtLoader() == 1 ? seq->UartLoaderOfMainLoader() : seq->FbLoader());
        loader.assign(first.begin(), first.end());
        ASSERT_FALSE(randoms.empty());
        // The signed message is the loader followed by the last random number shown, but the
        // length field counts the loader alone.
        ExpectProof(dwlKey[0], FlagOf(0x08, choices.dwl), keys.dwl, SIGN_SHA256,
                    Concat(loader, randoms.back()), U32(static_cast<uint32_t>(loader.size())));
        EXPECT_EQ(phone.Calls(VERIF_DWL_EXEC), 0u) << "the first type loads its signed loader as usual";
        EXPECT_EQ(phone.Calls(CMD_BR_CHECK_SECURE_LOAD), c.usb ? 0u : 1u);
        // Two HCM attempts and the loader; sending the root key again over USB adds none.
        signatures = 3;
    } else {
        ASSERT_EQ(randoms.size(), 2u) << "the dialogue's, and a fresh one for the HCM unlock";
        const std::vector<Bytes> chipset = phone.Params(CMD_BR_UNLOCK_CHIPSET);
        ASSERT_EQ(chipset.size(), 1u);
        // The chipset unlock is checked as a bare SHA-1 signature over the dialogue's random
        // number, with no flag word or key in front.
        EXPECT_TRUE(testkeys::Verify(keys.chipset, SIGN_SHA1, randoms[0], security::BytesToHex(chipset[0])));
        const std::vector<Bytes> hcm = phone.Params(UNLOCK_HCM);
        ASSERT_EQ(hcm.size(), 1u);
        ExpectProof(hcm[0], FlagOf(0x04, choices.hcm), keys.hcm, SIGN_SHA256, randoms[1]);
        const std::vector<Bytes> debug = phone.Params(UNLOCK_DEBUG);
        ASSERT_EQ(debug.size(), 1u);
        ExpectProof(debug[0], FlagOf(0x10, choices.debug), keys.debug, SIGN_SHA512, magic[0]);
        EXPECT_EQ(phone.Calls(CMD_BR_SEND_ROOT_KEY), 0u) << "a chip of this family knows its root key";
        // The tagged image, as it went.
        loader.assign(seq->BootImage()->begin(), seq->BootImage()->end());
        // The signature covers the whole tagged image, yet the length field leaves out one byte:
        // an image of 1001 bytes is declared as 1000. Target 14 appends the product id to the
        // message, target 15 appends nothing.
        ExpectProof(dwlKey[0], FlagOf(0x08, choices.dwl), keys.dwl, SIGN_SHA256,
                    Concat(loader, c.target == 14 ? productId : Bytes{}),
                    U32(static_cast<uint32_t>(loader.size() - 1)));
        const uint32_t ram = target->GetMemoryDevice(MEMORY_DEVICE_SCRAM)->GetBaseAddress();
        EXPECT_THAT(phone.Params(SET_ADD), ElementsAre(U32(ram)));
        Bytes sent;
        for (const Bytes& block : phone.Params(VERIF_DWL_EXEC)) {
            // Each block opens with a low-byte-first length that leaves out one byte after it. A
            // 515-byte block therefore carries 512, as 00 02. That uncounted byte belongs to the
            // image, so copying starts at offset 2.
            ASSERT_GE(block.size(), 3u);
            EXPECT_EQ(block[0] | block[1] << 8, static_cast<int>(block.size()) - 3);
            sent.insert(sent.end(), block.begin() + 2, block.end());
        }
        EXPECT_EQ(sent, loader);
        EXPECT_EQ(phone.Calls(CMD_BR_LOAD_DATA), 0u);
        // Chipset, HCM, debug and loader, one signature each.
        signatures = 4;
    }
    // The computed signature is kept, in the form a precomputed one is read.
    const size_t l = testkeys::Modulus(keys.dwl).size();
    const size_t r = testkeys::Modulus(keys.root).size();
    // The signature follows 8 bytes and the two moduli, and an RSA signature is as long as its
    // key's modulus. With 256-byte moduli it would fill bytes 520 to 775.
    EXPECT_EQ(testsupport::ReadFile(dir / "dwl_signature_sha256.txt"),
              "sha256(dwl_msg_chall.txt)= " +
                  security::BytesToHex(std::span(dwlKey[0]).subspan(8 + l + r, l)));

    // One main-log line for each signature made, without key material.
    std::istringstream mainLog(Log());
    int traced = 0;
    for (std::string line; std::getline(mainLog, line);) {
        if (line.find(",INFO,2,PKI signature made with ") != std::string::npos) {
            ++traced;
            EXPECT_NE(line.find("product id " + security::BytesToHex(productId)), std::string::npos) << line;
        }
    }
    EXPECT_EQ(traced, signatures);

    if (c.target == 14) {
        Bytes flash;
        // Read back from address 0, where ProgrammingRoad wrote the application.
        phone.Inspect([&](phonesim::PhoneCore& core) {
            return core.GetChip().Flash()->Read(0, application.size(), false, flash).ok();
        });
        EXPECT_EQ(flash, application);
    }
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, SecureRoads,
                         testing::Values(RoadCase{14, true}, RoadCase{14, false}, RoadCase{15, true},
                                         RoadCase{15, false}, RoadCase{11, true}, RoadCase{11, false}),
                         [](const testing::TestParamInfo<RoadCase>& c) {
                             // Gives names such as Usb14 and Serial11; GoogleTest needs them
                             // unique and free of punctuation.
                             return std::string(c.param.usb ? "Usb" : "Serial") +
                                    std::to_string(c.param.target);
                         });

} // namespace
} // namespace seqtest
