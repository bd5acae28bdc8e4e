// What a verifying PKI chip refuses, and what the tool then says: wrong keys, a loader that does not
// match its signature, proofs bent or replayed by a host, the retry rules of the unlocks and of the
// secure download key, and the errors of the key files and the other security files.

#include "SecureBoot.h"

#include "BadFiles.h"

namespace seqtest {
namespace {

using phonesim::Bytes;
using phonesim::PersonalityKind;
using phonesim::test::Concat;
using phonesim::test::U32;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::IsSupersetOf;

// `text` with the line of `key` taken from `from`.
std::string WithLineOf(const std::string& text, const std::string& from, const std::string& key) {
    // Gives the start and length of the key's line without its line feed. The blank after the key
    // keeps a longer key with the same beginning from matching. The key must be in the text:
    // otherwise the position is npos and the replace below throws.
    auto line = [&key](const std::string& t) {
        const size_t at = t.find(key + " ");
        return std::make_pair(at, t.find('\n', at) - at);
    };
    // Both lines are measured separately because their lengths may differ, for example when
    // certificates come from roots of different sizes.
    const auto [at, n] = line(text);
    const auto [fromAt, fromN] = line(from);
    std::string out = text;
    out.replace(at, n, from.substr(fromAt, fromN));
    return out;
}

// `text` without the line of `key`.
std::string WithoutLineOf(const std::string& text, const std::string& key) {
    // The key must be present here too. The extra 1 takes the line feed along, so no empty line
    // stays behind.
    const size_t at = text.find(key + " ");
    std::string out = text;
    out.erase(at, text.find('\n', at) + 1 - at);
    return out;
}

// The stages build on each other: Download starts with the dialogue and goes on to the loader step
// only when the dialogue succeeded.
enum class Stage {
    Dialogue, // the boot-ROM dialogue and its unlocks
    Download, // then the boot-ROM phase's loader download (its first stage where there are two)
};

// One refusal, played on each link listed. The links have separate expected errors because the
// same refusal can surface differently: a certificate the chip rejects is 316 on serial, while USB
// may show only a general failure. Fields for a link that is not listed are never read.
struct Case {
    const char* what;
    int target;
    std::vector<bool> links; // true: USB
    std::string phoneKeys;
    std::function<void()> prepare; // once the link is open
    Stage stage;
    std::string usbError; // "": the stage succeeds
    std::string serialError;
    // Compared as a subset, so other warnings may appear; the error, in contrast, must be the only
    // one.
    std::vector<std::string> warnings; // among the warnings, on both links
    int usbRootKeys = -1;              // root-key transfers; -1: not counted
    int serialRootKeys = -1;
    // Looked at only for Stage::Download, by asking whether the phone has left its boot ROM.
    bool started = false;                             // the loader runs afterwards
    std::function<void(PkiPhone&, bool usb)> check{}; // further checks
};

// Plays tables of refusals against simulated phones. RunCases rebuilds sequencer, folder and phone
// for each case and link, so that a key or file one case spoiled cannot decide the next. The
// helpers build what the cases need: signatures over chosen bytes, and a pki_data.ini made by a
// different root.
class SecureRefusals : public SecureBootFixture {
public:
    // The working folder as a run finds it: the good keys and pki_data.ini of the target's family,
    // nothing computed before.
    void ResetFolder(int targetId) {
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            if (name.find(".hexa") != std::string::npos || name.rfind("dwl_signature_", 0) == 0 ||
                name == security::SECURE_DATA_NAME) {
                // remove_all, since some cases put a directory under one of these names.
                std::filesystem::remove_all(e.path());
            }
        }
        // The keys come before the ini text, because IniText works from the key files in the
        // folder. The choices are reset as well: cases deselect rows in them.
        InstallKeys(phonesim::test::GoodKeys());
        firstType = targetId == 11;
        choices = DefaultChoices(firstType);
        WriteIni(IniText(choices, firstType));
    }
    // The image the boot ROM's loader step sends first, as it goes (link tag included).
    std::vector<uint8_t> FirstImage() {
        // Follows the selection of the loader step: the boot image when one stage is enough,
        // otherwise the first-stage loader. For the Dunaro family on serial that is the UART or
        // the FB loader, depending on GetExtLoader. A signature made for any other image would be
        // refused for the wrong reason.
        const std::span<const uint8_t> image = [this] {
            if (seq->NeedsLoaderOfMainLoader() == 0) {
                return *seq->BootImage();
            }
            if (target->IsDunaroFamily() == 1 && seq->IsUsbSelected() != 1) {
                return target->GetExtLoader() == 1 ? seq->UartLoaderOfMainLoader() : seq->FbLoader();
            }
            return seq->LoaderOfMainLoader();
        }();
        // Returned as a copy, so that `untagged` keeps its bytes when the link tag is written into
        // the image later.
        return {image.begin(), image.end()};
    }
    bool LoaderStep() {
        // The condition is the one FirstImage uses, so the image signed by a case is the image
        // this step sends.
        return host.Run(*seq, [this] {
            if (seq->NeedsLoaderOfMainLoader() != 0) {
                secure->DwlLoaderOfMainLoader();
            } else {
                secure->DwlMainLoader();
            }
        });
    }
    // A precomputed signature of the secure download key over `image` and the product id.
    void SignedHexa(std::span<const uint8_t> image, int signAlgorithm) {
        // The signature covers the image followed by the product id, so the phone must be open
        // before this is called. It goes into the sha256 file whatever the algorithm, which is how
        // a case puts a SHA-512 signature where a SHA-256 one is expected.
        WriteHexa(SIGN_SHA256, Sign(PKI_KEY_DWL, signAlgorithm, Concat(image, productId)));
    }
    // The keys with another root key, for pki_data.ini texts that root made.
    std::string RogueIni(EVP_PKEY* root) {
        // Only the root differs, so the certificates in the text are made by that root over the
        // usual keys. They are built in a folder of their own to leave the installed key files
        // alone.
        phonesim::test::PkiKeySet keys = phonesim::test::GoodKeys();
        keys.root = root;
        const std::filesystem::path folder = dir / "rogue";
        std::filesystem::create_directories(folder);
        for (int id : {PKI_KEY_ROOT, PKI_KEY_HCM, PKI_KEY_DEBUG, PKI_KEY_DWL, PKI_KEY_CHIPSET}) {
            testkeys::Install(folder, id,
                              id == PKI_KEY_ROOT    ? keys.root
                              : id == PKI_KEY_HCM   ? keys.hcm
                              : id == PKI_KEY_DEBUG ? keys.debug
                              : id == PKI_KEY_DWL   ? keys.dwl
                                                    : keys.chipset);
        }
        security::PkiIniChoices rows = choices;
        // The size row has to fit the root given: 128 bytes is a 1024-bit key, index 0; otherwise
        // index 1 is taken.
        rows.root.sizeIndex = EVP_PKEY_get_size(root) == 128 ? 0 : 1;
        std::string text = IniText(rows, firstType, true, folder);
        // Only the text is wanted; the other root's private key must not stay below the working
        // folder.
        std::filesystem::remove_all(folder);
        return text;
    }

    void RunCases(const std::vector<Case>& cases) {
        // Each run gets its own COM number, counted up on USB runs too, so no two serial phones
        // share one.
        int com = 70;
        for (const Case& c : cases) {
            for (bool usb : c.links) {
                SCOPED_TRACE(std::string(c.what) + (usb ? ", USB" : ", serial"));
                // The order matters: the folder is filled before Prepare, the untagged image is
                // taken before the link opens, and `prepare` comes last because it may need the
                // product id and the tagged image.
                Fresh();
                ResetFolder(c.target);
                Prepare(c.target, usb);
                untagged = FirstImage();
                PkiPhone phone = Open(usb, PhoneKeys(c.target, c.phoneKeys), com++);
                productId = phone.ProductId();
                if (c.prepare) {
                    c.prepare();
                }
                // The loader step is skipped after a failed dialogue, so an unexpected dialogue
                // error shows as itself and not as a later failure.
                bool ok = Dialogue();
                if (ok && c.stage == Stage::Download) {
                    ok = LoaderStep();
                }
                const std::string& error = usb ? c.usbError : c.serialError;
                EXPECT_EQ(ok, error.empty());
                if (error.empty()) {
                    EXPECT_THAT(Errors(), IsEmpty());
                } else {
                    EXPECT_THAT(Errors(), ElementsAre(error));
                }
                EXPECT_THAT(Warnings(), IsSupersetOf(c.warnings));
                // -1 leaves the transfers unchecked; 0 is a real expectation, namely that the root
                // key was not sent at all.
                if (const int roots = usb ? c.usbRootKeys : c.serialRootKeys; roots >= 0) {
                    EXPECT_EQ(phone.Calls(CMD_BR_SEND_ROOT_KEY), static_cast<uint32_t>(roots));
                }
                if (c.stage == Stage::Download) {
                    EXPECT_EQ(phone.Current() != PersonalityKind::BootRom, c.started);
                }
                if (c.check) {
                    c.check(phone, usb);
                }
                // Checked for each case, since Fresh clears the reports and TearDown would see
                // only those of the last one.
                ExpectNoSecretsLeft();
                if (usb) {
                    // Unplugged so that the next USB case finds only its own phone on the bus.
                    sim->Unplug(phone.usb.name);
                }
            }
        }
    }

    bool firstType = false;
    security::PkiIniChoices choices;
    std::vector<uint8_t> untagged;
    Bytes productId;
};

const std::vector<bool> kBothLinks = {true, false};

// Each case makes one thing wrong in keys, signature or pki_data.ini and leaves the rest valid, so
// the refusal can be traced to it. Where the chip refuses, the host's text and the number of
// root-key transfers are checked; where the host itself notices the gap, nothing may have been
// sent.
TEST_F(SecureRefusals, TheChipRefusesWhatItsKeysDoNotProve) {
    const std::string notStarted = "Err 000 - Error during download data via Boot ROM";
    const std::string wrongSignature = "Error during VERIF_DWL_EXEC Feature. Wrong binary signature";
    const std::string precomputed =
        "  Signature file dwl_signature_sha256.hexa found: use pre-computed signature";
    auto flipped = [](std::vector<uint8_t> image) {
        // Changes one bit and keeps the length, so only the signature can tell the two images
        // apart. The signature is made over the changed copy and the original is sent, which is
        // the same mismatch as a stale file.
        image.back() ^= 0x01;
        return image;
    };
    RunCases({
        {"a loader byte changed after its signature was made (stale .hexa)",
         14,
         kBothLinks,
         "",
         [&] { SignedHexa(flipped(FirstImage()), SIGN_SHA256); },
         Stage::Download,
         notStarted,
         notStarted,
         {precomputed, wrongSignature}},
        {"a .hexa made over the image before its link tag was written",
         14,
         kBothLinks,
         "",
         [this] {
             // Without a difference the signature below would be valid and the case would prove
             // nothing.
             EXPECT_NE(untagged, FirstImage());
             SignedHexa(untagged, SIGN_SHA256);
         },
         Stage::Download,
         notStarted,
         notStarted,
         {precomputed, wrongSignature}},
        {"a .hexa of another digest",
         14,
         kBothLinks,
         "",
         [this] { SignedHexa(FirstImage(), SIGN_SHA512); },
         Stage::Download,
         notStarted,
         notStarted,
         {precomputed, wrongSignature}},
        {"a secure download key certified by another root of the root's length",
         14,
         kBothLinks,
         "",
         [this] {
             // Just the certificate line is exchanged. Flag, modulus and the key's own signature
             // stay right, and the other root has the same 2048 bits, so no length gives it away.
             const std::string good = testsupport::ReadFile(dir / security::PKI_INI_NAME);
             WriteIni(WithLineOf(good, RogueIni(testkeys::Key(2048, 4)), "dwlexec_certificate"));
         },
         Stage::Download,
         notStarted,
         "Err 316 - The Secure DWL key certificate is not valid",
         {"Error during VERIF_DWL_KEY command. Valid root key to be sent"},
         2,
         1,
         false,
         [](PkiPhone& phone, bool usb) {
             // Two calls: the refused one and the repeat after the root key. No load address
             // follows, so no part of the loader was sent.
             EXPECT_EQ(phone.Calls(VERIF_DWL_KEY), 2u);
             EXPECT_EQ(phone.Calls(SET_ADD), 0u);
             (void)usb;
         }},
        {"first type, the modulus of another root in pki_data.ini",
         11,
         kBothLinks,
         "",
         [this] { WriteIni(RogueIni(phonesim::test::RogueRoot())); },
         Stage::Dialogue,
         "Err 316 - Invalid root key sent to BootRom",
         "Err 316 - Invalid root key sent to BootRom",
         {"Error during Unlock HCM Feature. Valid root key to be sent"},
         1,
         1},
        {"an HCM key file that does not match its modulus",
         14,
         kBothLinks,
         "",
         [this] { testkeys::Install(dir.path(), PKI_KEY_HCM, testkeys::Key(1024, 2)); },
         Stage::Dialogue,
         "Err 602 - Error during UNLOCK_HCM command execution",
         "Err 314 - The signed challenge is not valid",
         {"Error during Unlock HCM Feature. Valid root key to be sent"},
         2,
         1},
        {"a chipset signature by another key",
         14,
         kBothLinks,
         "",
         [this] { testkeys::Install(dir.path(), PKI_KEY_CHIPSET, testkeys::Key(2048, 5)); },
         Stage::Dialogue,
         "Err 602 - Error during Unlock Chipset",
         "Err 314 - Error during Unlock Chipset",
         {},
         0,
         0},
        {"no secure download key on a PKI chip: a plain load it will not start",
         14,
         kBothLinks,
         "",
         [this] {
             // Without the row the host has no key to announce and falls back to the plain load.
             // The data goes out, and the refusal comes only at the execute command.
             choices.dwl.selected = false;
             WriteIni(IniText(choices, false));
         },
         Stage::Download,
         "Err 602 - Error during execute command",
         "Err 602 - Error during execute command",
         {},
         -1,
         -1,
         false,
         [](PkiPhone& phone, bool) {
             EXPECT_EQ(phone.Calls(VERIF_DWL_KEY), 0u);
             EXPECT_GT(phone.Calls(CMD_BR_LOAD_DATA), 0u);
         }},
        {"first type, 0x104 bit 7 without a secure download key",
         11,
         kBothLinks,
         "",
         [this] {
             // The first type differs from the case above: the host stops with 320 by itself,
             // before the chip has seen any load command.
             choices.dwl.selected = false;
             WriteIni(IniText(choices, true));
         },
         Stage::Download,
         "Err 320 - Secure DWL key missing in pki_data.ini while OTP bit is set",
         "Err 320 - Secure DWL key missing in pki_data.ini while OTP bit is set",
         {},
         -1,
         -1,
         false,
         [](PkiPhone& phone, bool) {
             // The sum is zero only if none of the three commands was sent.
             EXPECT_EQ(phone.Calls(VERIF_DWL_KEY) + phone.Calls(CMD_BR_LOAD_DATA) +
                           phone.Calls(CMD_BR_SECURE_LOAD_DATA),
                       0u)
                 << "nothing sent";
         }},
        {"first type, a loader whose signature fails",
         11,
         kBothLinks,
         "",
         [this] { SignedHexa(testkeys::Bytes("another loader"), SIGN_SHA256); },
         Stage::Download,
         "Err 602 - Error during USB communication",
         "Err 314 - Invalid signature in secure download",
         {precomputed}},
        {"first type, HCM bit without hcm_key_flag",
         11,
         kBothLinks,
         "",
         [this] {
             // The missing key is found in the dialogue, so neither an unlock nor a root key goes
             // out.
             choices.hcm.selected = false;
             WriteIni(IniText(choices, true));
         },
         Stage::Dialogue,
         "Err 000 - Unlock HCM key missing in pki_data.ini while OTP bit is set",
         "Err 000 - Unlock HCM key missing in pki_data.ini while OTP bit is set",
         {},
         0,
         0,
         false,
         [](PkiPhone& phone, bool) { EXPECT_EQ(phone.Calls(UNLOCK_HCM), 0u) << "before any unlock"; }},
    });
}

// Refusals are injected as command, call number and result: UNLOCK_HCM,1,316 answers the first
// call with 316. After 314 or 316 the root key is sent once and the proof repeated; 316 twice ends
// the run after one transfer, 302 twice after two. A 305 is not retried at all: no warning and no
// root key.
TEST_F(SecureRefusals, RefusedProofsGoAgainAfterTheRootKeyOnce) {
    const std::string retried = "Error during Unlock HCM Feature. Valid root key to be sent";
    RunCases({
        {"UNLOCK_HCM refused 316 twice",
         14,
         {false},
         "Inject=UNLOCK_HCM,1,316\nInject1=UNLOCK_HCM,2,316",
         nullptr,
         Stage::Dialogue,
         "",
         "Err 316 - The HCM key certificate is not valid",
         {retried},
         -1,
         1},
        {"UNLOCK_HCM refused 302 twice",
         14,
         {false},
         "Inject=UNLOCK_HCM,1,302\nInject1=UNLOCK_HCM,2,302",
         nullptr,
         Stage::Dialogue,
         "",
         "Err 302 - Error during UNLOCK_HCM command execution",
         {retried},
         -1,
         2},
        {"UNLOCK_HCM refused 314, then taken",
         14,
         {false},
         "Inject=UNLOCK_HCM,1,314",
         nullptr,
         Stage::Dialogue,
         "",
         "",
         {retried},
         -1,
         1,
         false,
         [](PkiPhone& phone, bool) { EXPECT_EQ(phone.Calls(UNLOCK_HCM), 2u); }},
        {"UNLOCK_HCM failing 305",
         14,
         {false},
         "Inject=UNLOCK_HCM,1,305",
         nullptr,
         Stage::Dialogue,
         "",
         "Err 305 - Error during UNLOCK_HCM command execution",
         {},
         -1,
         0},
        {"VERIF_DWL_KEY refused twice",
         14,
         {true},
         "Inject=VERIF_DWL_KEY,1,602\nInject1=VERIF_DWL_KEY,2,602",
         nullptr,
         Stage::Download,
         "Err 000 - Error during download data via Boot ROM",
         "",
         {"Error during VERIF_DWL_KEY command. Valid root key to be sent"},
         2,
         -1,
         false,
         [](PkiPhone& phone, bool) {
             // The key was refused on the repeat as well, and the download must stop before it
             // sets an address.
             EXPECT_EQ(phone.Calls(SET_ADD), 0u) << "no loader after a refused key";
         }},
        {"VERIF_DWL_KEY refused 316, then taken",
         14,
         {false},
         "Inject=VERIF_DWL_KEY,1,316",
         nullptr,
         Stage::Download,
         "",
         "",
         {"Error during VERIF_DWL_KEY command. Valid root key to be sent"},
         -1,
         1,
         true},
    });
}

// Payloads the sequencer made, sent again by the test through the loaded library: bent, replayed after
// a restart, or a loader of another length than its key announced.
TEST_F(SecureRefusals, BentOrReplayedProofsStartNothing) {
    int com = 90;
    for (bool usb : kBothLinks) {
        SCOPED_TRACE(usb ? "USB" : "serial");
        Fresh();
        ResetFolder(14);
        Prepare(14, usb);
        // The first block is lost on the way: the secure download key is accepted, nothing runs.
        PkiPhone phone = Open(usb, PhoneKeys(14, "Inject=VERIF_DWL_EXEC,1,602"), com++);
        ASSERT_TRUE(Dialogue());
        // Taken after the link was opened, so it holds the link tag and is the image whose
        // signature the key announces.
        const std::vector<uint8_t> loader = FirstImage();
        const uint32_t ram = target->GetMemoryDevice(MEMORY_DEVICE_SCRAM)->GetBaseAddress();
        // Starts at 1 so that the 0 expected below must come from the download itself. The
        // injected 602 meets the first loader block, after the key proof was accepted and
        // recorded.
        int r = 1;
        ASSERT_TRUE(host.Run(*seq, [&] { r = secure->Verified(ram, loader); }));
        EXPECT_EQ(r, 0);
        // The payloads are taken from the phone's record, so the test can resend exactly what the
        // sequencer made. at(0) throws if a command was never sent.
        const Bytes hcm = phone.Params(UNLOCK_HCM).at(0);
        const Bytes debug = phone.Params(UNLOCK_DEBUG).at(0);
        const Bytes dwlKey = phone.Params(VERIF_DWL_KEY).at(0);
        // Goes straight to the library and past the sequencer's retries, so the result is the
        // chip's answer to this one payload.
        auto send = [&](int command, const Bytes& params) {
            int result = 0;
            EXPECT_TRUE(host.Run(*seq, [&] { result = seq->Link().Send(command, params, {}, 1000); }));
            return result;
        };
        // Cuts the loader or pads it with zeros to the length given, then plays the whole
        // exchange: key proof, address, blocks. The key proof is repeated each time so that each
        // attempt starts from a fresh announcement.
        auto loaderOf = [&](size_t length) {
            Bytes image(loader.begin(), loader.end());
            image.resize(length, 0);
            int result = send(VERIF_DWL_KEY, dwlKey);
            EXPECT_EQ(result, 1);
            result = send(SET_ADD, U32(ram));
            for (const Bytes& block : phonesim::test::SignedLoaderBlocks(image)) {
                // Stops at the first refused block, so a later answer cannot hide it.
                if (result == 1) {
                    result = send(VERIF_DWL_EXEC, block);
                }
            }
            return result;
        };

        // The counter-check: the unchanged payload is accepted, so the refusals that follow come
        // from the bending alone.
        EXPECT_EQ(send(UNLOCK_DEBUG, debug), 1) << "as the sequencer made it";
        Bytes bentR = debug;
        // The proof starts with a 4-byte flag and a 256-byte modulus, so R is at offset 260. It is
        // 256 for the 2048-bit root; 128 contradicts the certificate that follows.
        CSequencer::WriteU32Le(128, bentR.data() + 4 + 256);
        EXPECT_NE(send(UNLOCK_DEBUG, bentR), 1) << "an R field off";
        EXPECT_NE(send(UNLOCK_DEBUG, Bytes(debug.begin(), debug.end() - 1)), 1) << "one byte short";
        // The result 1 only says that the blocks sent were taken. That nothing runs is shown by
        // the phone still being in its boot ROM.
        EXPECT_EQ(loaderOf(loader.size() - 1), 1) << "a block short: still waiting for the rest";
        EXPECT_EQ(phone.Current(), PersonalityKind::BootRom);
        EXPECT_NE(loaderOf(loader.size() + 1), 1) << "a byte more than announced";
        EXPECT_EQ(phone.Current(), PersonalityKind::BootRom);

        // A new boot-ROM run has a new random number: the HCM unlock signed the old one.
        phone.Inspect([](phonesim::PhoneCore& core) {
            core.PowerCycle();
            return 0;
        });
        std::array<uint8_t, 16> random{};
        // The new random number is asked for before the replay, so the old proof is held against a
        // number of the new run. The HCM row of this target signs the random number, which is why
        // this payload is the one replayed.
        ASSERT_TRUE(
            host.Run(*seq, [&] { EXPECT_EQ(seq->Link().Send(CMD_BR_GET_RANDOM, {}, random, 1000), 1); }));
        EXPECT_NE(send(UNLOCK_HCM, hcm), 1) << "replayed after a restart";
        EXPECT_EQ(phone.Current(), PersonalityKind::BootRom);
        ExpectNoSecretsLeft();
        if (usb) {
            sim->Unplug(phone.usb.name);
        }
    }
}

// A chip that is not secure says the signature failed and runs the loader all the same.
TEST_F(SecureRefusals, AChipThatIsNotSecureRunsALoaderWhoseSignatureFails) {
    int com = 95;
    for (bool usb : kBothLinks) {
        SCOPED_TRACE(usb ? "USB" : "serial");
        Fresh();
        ResetFolder(14);
        Prepare(14, usb);
        // 512 digits are the 256 bytes of a 2048-bit signature, so the host accepts the file and
        // only the chip can find the signature wrong.
        WriteHexa(SIGN_SHA256, std::string(512, 'a'));
        // A whole run and not single steps, because the point is that it goes on past the failed
        // check: the warning appears, one frame is sent and the main loader is running.
        PkiPhone phone = Road(usb, PhoneKeys(14, "Secure=0"), com++);
        EXPECT_THAT(Errors(), IsEmpty());
        EXPECT_THAT(Warnings(), Contains("VERIF_DWL_EXEC command: binary signature verification failed"));
        EXPECT_EQ(framesSent, 1);
        EXPECT_EQ(phone.Current(), PersonalityKind::MainLoader);
        // Not secure: the unlocks that protect features are not needed.
        EXPECT_EQ(phone.Calls(UNLOCK_HCM) + phone.Calls(UNLOCK_DEBUG), 0u);
        ExpectNoSecretsLeft();
        if (usb) {
            sim->Unplug(phone.usb.name);
        }
    }
}

// The key files and the other security files: each failure with its own text, the values computed
// from the key files kept in secure_data.txt, and a file that cannot be written only warned about.
TEST_F(SecureRefusals, KeyAndSecurityFileFailures) {
    // One bad file, on serial only. `run` picks how far to go, and an empty `error` means the run
    // must survive, with the problem at most in the warnings. `secureData` is the exact text
    // expected in secure_data.txt; empty also covers a file that is not there.
    struct FileCase {
        const char* what;
        std::function<void()> prepare;
        std::function<bool()> run; // false: the run ended
        std::string error;
        std::vector<std::string> warnings{};
        std::string secureData{}; // secure_data.txt afterwards
    };
    auto dialogue = [this] { return Dialogue(); };
    // The loader step runs only after a good dialogue, so a dialogue failure is not covered up by
    // a second error.
    auto download = [this] { return Dialogue() && LoaderStep(); };
    // Sent twice to show that a missing modulus is worked out again for each transfer: the line
    // then stands twice in secure_data.txt.
    auto rootKeyTwice = [this] {
        return Dialogue() && host.Run(*seq, [this] {
            secure->SendRootKey();
            secure->SendRootKey();
        });
    };
    const std::string ini = (dir / security::PKI_INI_NAME).string();
    const std::string rootModulus = security::BytesToHex(testkeys::Modulus(phonesim::test::GoodKeys().root));
    const std::string hcmPem = (dir / "hcm_private_key.pem").string();
    // A certificate is deterministic: the root key's PKCS #1 v1.5 signature over flag and modulus.
    const phonesim::test::PkiKeySet& keys = phonesim::test::GoodKeys();
    // Can be computed before any case runs, because the same key and data give the same signature.
    // The flag is built as the dialog builds it, with 0x80 in its low bits for the 1024-bit HCM
    // key.
    const std::string hcmCertificate =
        security::PkiLine("hcm_certificate", Sign(PKI_KEY_ROOT, SIGN_SHA256,
                                                  Concat(U32(FlagOf(0x04, DefaultChoices(false).hcm)),
                                                         testkeys::Modulus(keys.hcm)))) +
        "\r\n";
    const std::string hexaProblem =
        "Err 000 - dwl_signature_sha256.hexa does not hold a signature of at most 512 "
        "hexadecimal digits after its 27-character prefix";
    const FileCase cases[] = {
        {"a missing HCM key file", [&] { std::filesystem::remove(hcmPem); }, dialogue,
         "Err 317 - Could not open the hcm_private_key.pem file"},
        {"an HCM key file without a key, readable by others",
         [&] {
             testsupport::WriteFile(hcmPem, "not a key\n");
             // Readable by everyone on purpose: the warning about permissions must appear along
             // with the error about the content.
             std::filesystem::permissions(hcmPem, std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::group_read |
                                                      std::filesystem::perms::others_read);
         },
         dialogue,
         "Err 318 - Error during reading the key in hcm_private_key.pem",
         {hcmPem + " can be read by other users: make it readable by its owner only (chmod 600)"}},
        {"an HCM key OpenSSL cannot sign with",
         [&] {
             // The key can be read but not used, so the failure comes at signing and not at
             // reading. Owner-only permissions keep the permission warning out of this case.
             testsupport::WriteFile(hcmPem, testkeys::UnsignablePem(1024));
             std::filesystem::permissions(hcmPem, std::filesystem::perms::owner_read);
         },
         dialogue,
         "Err 000 - Error while signing HCM feature Challenge with OpenSSL",
         {PKI_ERROR_SIGNING}},
        {"no root modulus in pki_data.ini: from the key file, once per transfer",
         [&] { WriteIni(WithoutLineOf(testsupport::ReadFile(ini), "root_key_modulus")); },
         rootKeyTwice,
         "",
         {"  Root key modulus not found in pki_data.ini"},
         security::PkiLine("root_key_modulus", rootModulus) + "\r\n" +
             security::PkiLine("root_key_modulus", rootModulus) + "\r\n"},
        {"no HCM certificate in pki_data.ini: made with the root key",
         [&] { WriteIni(WithoutLineOf(testsupport::ReadFile(ini), "hcm_certificate")); },
         dialogue,
         "",
         {"  Unlock HCM key certificate not found in pki_data.ini"},
         hcmCertificate},
        {"pki_data.ini changed under the run to a root key of no supported length",
         [] {},
         [&] {
             // True here contradicts the error this case expects, so a dialogue that fails early
             // makes the test fail and cannot pass for the refusal looked for.
             if (!Dialogue()) {
                 return true;
             }
             std::string text = testsupport::ReadFile(ini);
             // The low bits of the root flag are the key length in bytes: 0x0100 is 256, and
             // 0x0040 makes it 64. The replacement has the same 10 characters, so nothing else in
             // the file moves.
             const size_t at = text.find("0x01010100");
             text.replace(at, 10, "0x01010040");
             WriteIni(text);
             // The dialogue has already succeeded with the good file; the error shows that the
             // root-key step reads pki_data.ini again.
             return host.Run(*seq, [this] { secure->SendRootKey(); });
         },
         "Err 321 - Wrong Pki ini file",
         {"root_key_flag 0x01010040 names a key length of 64 bytes (only 128 and 256 are supported)"}},
        {"a .hexa over 512 digits", [this] { WriteHexa(SIGN_SHA256, std::string(514, 'a')); }, download,
         hexaProblem},
        {"a .hexa that is not hexadecimal", [this] { WriteHexa(SIGN_SHA256, std::string(511, 'a') + "g"); },
         download, hexaProblem},
        {"a .hexa of the wrong length", [this] { WriteHexa(SIGN_SHA256, std::string(256, 'a')); }, download,
         "Err 000 - Key has wrong length (256 instead of 512)"},
        {"secure_data.txt cannot be written",
         [&] {
             // Taking the modulus away forces the host to compute it and to try to keep it. With a
             // directory under the file's name that write fails, but the root key still goes out.
             WriteIni(WithoutLineOf(testsupport::ReadFile(ini), "root_key_modulus"));
             std::filesystem::create_directory(dir / security::SECURE_DATA_NAME);
         },
         rootKeyTwice,
         "",
         {"Could not write secure_data.txt: root_key_modulus not kept"}},
        {"secure_data.txt a FIFO: never waited for",
         [&] {
             WriteIni(WithoutLineOf(testsupport::ReadFile(ini), "root_key_modulus"));
             // Opening a FIFO for writing normally blocks until someone reads it, which would hang
             // the worker.
             testsupport::PlaceBadFile(testsupport::BadFile::Fifo, dir / security::SECURE_DATA_NAME, 0);
         },
         rootKeyTwice,
         "",
         {"Could not write secure_data.txt: root_key_modulus not kept"}},
        {"secure_data.txt a link to /dev/zero: the line is not kept",
         [&] {
             WriteIni(WithoutLineOf(testsupport::ReadFile(ini), "root_key_modulus"));
             // Writing to the device would succeed and keep nothing, so the warning must come from
             // noticing what kind of file it is.
             testsupport::PlaceBadFile(testsupport::BadFile::DevZeroLink, dir / security::SECURE_DATA_NAME,
                                       0);
         },
         rootKeyTwice,
         "",
         {"Could not write secure_data.txt: root_key_modulus not kept"}},
        {"a .hexa that is no file is named, not computed",
         [this] {
             // An existing name that is no regular file is an error and does not count as missing;
             // otherwise the host would quietly compute a signature in its place.
             testsupport::PlaceBadFile(testsupport::BadFile::Fifo, dir / "dwl_signature_sha256.hexa", 0);
         },
         download,
         "Err 000 - " +
             testsupport::RefusalText(testsupport::BadFile::Fifo, dir / "dwl_signature_sha256.hexa", "")},
        {"the computed loader signature cannot be kept",
         [this] { std::filesystem::create_directory(dir / "dwl_signature_sha256.txt"); },
         download,
         "",
         {"Could not write dwl_signature_sha256.txt: the computed signature is not kept"}},
    };
    int com = 100;
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        ResetFolder(14);
        Prepare(14, false);
        PkiPhone phone = Open(false, PhoneKeys(14), com++);
        // Spoils the files after folder, sequencer and phone are ready, so only the steps in `run`
        // meet the bad file.
        c.prepare();
        const std::filesystem::path data = dir / security::SECURE_DATA_NAME;
        bool ran = false;
        // Guards against a hang: the two paths are the ones the cases turn into a FIFO. `ran`
        // starts as false, so a run that never finished does not count as a success.
        EXPECT_TRUE(testsupport::EndsWithoutWaiting({data, dir / "dwl_signature_sha256.hexa"},
                                                    [&] { ran = c.run(); }));
        EXPECT_EQ(ran, c.error.empty());
        if (c.error.empty()) {
            EXPECT_THAT(Errors(), IsEmpty());
        } else {
            EXPECT_THAT(Errors(), ElementsAre(c.error));
            // Holds for the download cases too: a bad .hexa is found before the key proof is sent.
            EXPECT_EQ(phone.Calls(VERIF_DWL_KEY), 0u) << "nothing of it reached the chip";
        }
        EXPECT_THAT(Warnings(), IsSupersetOf(c.warnings));
        // The type is checked first because the name may now be a directory, a FIFO or a link to
        // /dev/zero, and reading the last two would block or never end.
        const std::string kept = std::filesystem::is_regular_file(data) ? testsupport::ReadFile(data) : "";
        EXPECT_EQ(kept, c.secureData);
        // Picks out the case in which the root key signs a certificate; that use of the key must
        // be named in the log.
        if (c.secureData == hcmCertificate) {
            EXPECT_NE(
                Log().find("PKI signature made with root_private_key.pem, sha256, of the certificate of "
                           "hcm_private_key.pem"),
                std::string::npos);
        }
        ExpectNoSecretsLeft();
        // Removes whatever stands under the name, directory or FIFO included; for a link, the link
        // goes and not the device behind it.
        std::filesystem::remove_all(data);
    }
}

} // namespace
} // namespace seqtest
