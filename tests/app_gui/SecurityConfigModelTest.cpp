// The security settings dialog without a window: its rows and combos, the files it writes (golden texts
// over a security object with fixed moduli), the key generation loop, and the same with the real RSA
// side in a scratch folder.

#include "SaveTemporaries.h"
#include "TestSupport.h"
#include "TestTargets.h"

#include "panel/OtpFieldsText.h"
#include "panel/SecurityConfigModel.h"
#include "platform/ui/ScriptedDialogs.h"
#include "security/SecurityFiles.h"
#include "security/SecurityPKI.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <set>

using platform::ui::CScriptedDialogs;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Drives CSecurityConfigModel as the window would: OnInitDialog first, then rows filled through
// RowAt, then OnGenerateKeys, WritePkiIni or WriteOtpFields, whose output is read back from a
// temporary folder. Tests built on Rig put FakeSecurity under the model, so key ids, certificates
// and hash lines come out as fixed texts, and one shared event list shows the order of questions,
// wait cursor and generation. Tests on the SecurityKeys fixture take the security object from
// MakeSecurity instead and look at key files, backups, permissions and refused saves. The files
// are compared as exact text with CRLF line ends, so a changed space in a written line fails here.
constexpr const char* kEol = "\r\n";

// The root modulus of the fixtures: byte i is 7i + 3, the top bit set.
std::vector<uint8_t> FixedModulus(std::size_t length) {
    // The cast keeps the low eight bits, so the pattern wraps: byte 36 is 255 and byte 37, 262,
    // becomes 6. With the top bit set, byte 0 is 0x83 instead of 3, which gives the number its
    // full bit length. The expected hash lines further down depend on these exact bytes.
    std::vector<uint8_t> m(length);
    for (std::size_t i = 0; i < length; ++i) {
        m[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    m[0] |= 0x80;
    return m;
}

// Fixed moduli instead of key files, and a record of what is certified and generated; digests are the
// real ones.
class FakeSecurity : public CSecurityPKI {
public:
    // One MakeCertificate call as the model made it: the four bytes in front of the modulus, the
    // number of bytes after them and the signature algorithm asked for.
    struct Certified {
        std::vector<uint8_t> header;
        std::size_t count;
        int sign;
    };

    // keyLength counts bytes while the stored modulus is hex text, hence the factor two: a length
    // of 128 needs 256 digits. A key stored with another length fails just as an absent one does,
    // so a test that selects the other size has to store a matching modulus first.
    int GetModulus(int keyId, int keyLength, std::string& modulus) override {
        const auto it = moduli.find(keyId);
        if (it == moduli.end() || it->second.size() != 2 * static_cast<std::size_t>(keyLength)) {
            SetError(PKI_ERROR_KEY_FILE_NOT_OPENED);
            return 0;
        }
        modulus = it->second;
        return 1;
    }
    int MakeCertificate(std::span<const uint8_t> source, std::size_t offset, std::size_t count,
                        int signAlgorithm, std::string& certificate) override {
        // The bytes to certify start with the key's flag, low byte first, so the counted part
        // begins at offset 4. A flag of 0x04110100 arrives here as 00 01 11 04.
        EXPECT_EQ(offset, 4u);
        certified.push_back({{source.begin(), source.begin() + 4}, count, signAlgorithm});
        // The text carries both inputs into the written file: header 00 01 11 04 with algorithm 2
        // gives "c00011104s2", so a wrong flag or algorithm shows up in the golden text.
        certificate = "c" + security::BytesToHex(source.first(4)) + "s" + std::to_string(signAlgorithm);
        return 1;
    }
    // Returns 0 for a refusal, 1 for consent. The question is recorded either way, which lets a
    // test see that a declined key was asked about but not generated.
    int ConfirmKeyOverwrite(int keyId) override {
        events->push_back("ask " + std::to_string(keyId));
        return declined.count(keyId) != 0 ? 0 : 1;
    }
    int GenerateKey(int bits, int keyId) override {
        events->push_back("generate " + std::to_string(bits) + " " + std::to_string(keyId));
        // The attempt is recorded before the failure is looked up, so a key that is made to fail
        // still appears in the events.
        if (const auto it = failures.find(keyId); it != failures.end()) {
            SetError(it->second);
            return 0;
        }
        return 1;
    }

    void SetModulus(int keyId, const std::vector<uint8_t>& bytes) {
        moduli[keyId] = security::BytesToHex(bytes);
    }

    // Modulus of each key id as hex text, two digits per byte.
    std::map<int, std::string> moduli;
    std::vector<Certified> certified;
    // Key ids whose overwrite question is answered with no; an id not in the set is agreed to.
    std::set<int> declined;
    // Error text by key id; GenerateKey fails with it for the ids listed and succeeds for the
    // others.
    std::map<int, std::string> failures;
    // Not owned. It has to be set before ConfirmKeyOverwrite or GenerateKey runs, since both write
    // through it unchecked; Rig points it at its own list.
    std::vector<std::string>* events = nullptr;
};

// The model with everything it needs around it. The member order matters: model comes last because
// its initializer uses the target, the security object, the folder and the dialogs, and is
// destroyed first for the same reason. `idle` is the answer the model gets when it asks whether a
// run is active.
struct Rig {
    explicit Rig(int targetId, bool idle = true)
        : target(MakeTarget(targetId, {}, 0)),
          model(*target, security, dir.path().string(),
                {&dialogs, [this](bool busy) { events.push_back(busy ? "busy" : "idle"); },
                 [idle] { return idle; }}) {
        security.events = &events;
        // The default root modulus fits size 0 (1024 bits, 128 bytes) and the HCM and download
        // ones fit size 1 (2048 bits, 256 bytes). Selecting a row with the other size makes
        // GetModulus fail unless the test replaces the modulus.
        security.SetModulus(PKI_KEY_ROOT, FixedModulus(128));
        security.SetModulus(PKI_KEY_HCM, std::vector<uint8_t>(256, 0xAB));
        security.SetModulus(PKI_KEY_DEBUG, std::vector<uint8_t>(128, 0xDE));
        security.SetModulus(PKI_KEY_DWL, std::vector<uint8_t>(256, 0x0D));
    }
    // Arguments are combo indexes, not values: size 0 is 1024 bits and 1 is 2048, sign 0, 1 and 2
    // are SHA1, SHA256 and SHA512. The row is written directly, without OnRowCheck, so the enabled
    // state of its controls is not brought up to date.
    void Select(int row, int size, int sign, int challenge) {
        model.RowAt(row) = {1, size, sign, challenge, true};
    }
    std::string Read(const char* name) const { return testsupport::ReadFile(dir / name); }

    testsupport::TempDir dir;
    std::unique_ptr<CTargetConfig> target;
    CScriptedDialogs dialogs;
    FakeSecurity security;
    std::vector<std::string> events;
    CSecurityConfigModel model;
};

std::string Hex(uint8_t byte, std::size_t count) {
    return security::BytesToHex(std::vector<uint8_t>(count, byte));
}

TEST(SecurityConfigModel, DoesNotOpenWhileARunIsActive) {
    Rig rig(kDunaro3, false);
    EXPECT_FALSE(rig.model.OnInitDialog());
    // The refusal comes before any set-up: the security object has not even been given its key
    // folder.
    EXPECT_EQ(rig.security.GetKeyDirectory(), "");
}

TEST(SecurityConfigModel, RowsStartUnselectedWithTheirCombosByTargetType) {
    Rig dunaro(kDunaro3);
    ASSERT_TRUE(dunaro.model.OnInitDialog());
    EXPECT_EQ(dunaro.security.GetKeyDirectory(), dunaro.dir.path().string());
    EXPECT_THAT(dunaro.model.ChallengeItems(CSecurityConfigModel::Root),
                ElementsAre("None", "Chip SN", "Device SN LSB", "Device SN MSB"));
    EXPECT_THAT(dunaro.model.ChallengeItems(CSecurityConfigModel::Hcm),
                ElementsAre("Random Nb", "Chip SN", "Device SN LSB", "Device SN MSB"));
    EXPECT_THAT(dunaro.model.ChallengeItems(CSecurityConfigModel::Dwl),
                ElementsAre("Random Nb", "Chip SN", "Device SN LSB", "Device SN MSB"));
    Rig velbo(kVelbo1);
    ASSERT_TRUE(velbo.model.OnInitDialog());
    EXPECT_THAT(velbo.model.ChallengeItems(CSecurityConfigModel::Debug),
                ElementsAre("Random Nb", "Product ID", "Magic Number"));
    EXPECT_THAT(velbo.model.ChallengeItems(CSecurityConfigModel::Dwl),
                ElementsAre("None", "Product ID", "Magic Number"));
    EXPECT_THAT(CSecurityConfigModel::SizeItems(), ElementsAre("1024", "2048"));
    EXPECT_THAT(CSecurityConfigModel::SignItems(), ElementsAre("SHA1", "SHA256", "SHA512"));

    // An untouched row still has index 1 in each combo, that is 2048 bits and SHA256. This matters
    // beyond the display, because the root row's sign is used for certificates even while that row
    // is unselected.
    for (int row = 0; row < CSecurityConfigModel::kRowCount; ++row) {
        const CSecurityConfigModel::KeyRow& r = velbo.model.RowAt(row);
        EXPECT_EQ(r.m_bSelected, 0);
        EXPECT_EQ(r.size, 1);
        EXPECT_EQ(r.sign, 1);
        EXPECT_EQ(r.challenge, 1);
        EXPECT_FALSE(velbo.model.IsEnabled(CSecurityConfigModel::ControlsOf(row).size));
    }
    // The selection is stored first and OnRowCheck called after it, since the call passes only the
    // row number. Id 1162 has to stay disabled: ticking one row must not free the controls of
    // another.
    velbo.model.RowAt(CSecurityConfigModel::Hcm).m_bSelected = 1;
    velbo.model.OnRowCheck(CSecurityConfigModel::Hcm);
    EXPECT_TRUE(velbo.model.IsEnabled(1163));
    EXPECT_TRUE(velbo.model.IsEnabled(1167));
    EXPECT_TRUE(velbo.model.IsEnabled(1171));
    EXPECT_FALSE(velbo.model.IsEnabled(1162));
}

TEST(SecurityConfigModel, ATargetWithoutPkiOffersNoKeysAndNoButtons) {
    Rig rig(10); // Dunaro-1
    // The dialog still opens for a target without PKI; only its controls are disabled. The same
    // ids are then checked on a target that has PKI, so the first loop cannot pass merely because
    // the ids are unknown.
    ASSERT_TRUE(rig.model.OnInitDialog());
    for (int id : {1062, 1063, 1064, 1065, 1174, 1175, 1161}) {
        EXPECT_FALSE(rig.model.IsEnabled(id)) << id;
    }
    Rig pki(kVelbo1);
    ASSERT_TRUE(pki.model.OnInitDialog());
    for (int id : {1062, 1063, 1064, 1065, 1174, 1175, 1161}) {
        EXPECT_TRUE(pki.model.IsEnabled(id)) << id;
    }
}

TEST(SecurityConfigModel, PkiIniHoldsTheSelectedKeysInOrder) {
    // With no row selected the file is still written, with its section header and an empty line.
    Rig none(kVelbo1);
    ASSERT_TRUE(none.model.OnInitDialog());
    none.model.WritePkiIni();
    EXPECT_EQ(none.Read("pki_data.ini"), std::string("[pki_keys]") + kEol + kEol);

    Rig hcm(kVelbo1);
    ASSERT_TRUE(hcm.model.OnInitDialog());
    hcm.Select(CSecurityConfigModel::Hcm, 1, 1, 1);
    hcm.model.RowAt(CSecurityConfigModel::Root).sign = SIGN_SHA512; // unselected, still the certificate's
    hcm.model.WritePkiIni();
    // The flag packs the row: a leading byte for the key, then one hex digit for the challenge,
    // one for the sign and four for the modulus length in bytes. HCM with size 1, sign 1 and
    // challenge 1 gives 04, 1, 1 and 0100, since 256 is 0x100.
    EXPECT_EQ(hcm.Read("pki_data.ini"), std::string("[pki_keys]\r\n\r\n") +
                                            "hcm_key_flag        = 0x04110100\r\n" +
                                            "hcm_key_modulus     = " + Hex(0xAB, 256) + kEol +
                                            "hcm_certificate     = c00011104s2\r\n\r\n");
    ASSERT_EQ(hcm.security.certified.size(), 1u);
    EXPECT_THAT(hcm.security.certified[0].header, ElementsAre(0x00, 0x01, 0x11, 0x04));
    EXPECT_EQ(hcm.security.certified[0].count, 256u);
    EXPECT_EQ(hcm.security.certified[0].sign, SIGN_SHA512);
    // One busy and one idle for the whole save, so the wait cursor is taken back once the file is
    // written.
    EXPECT_EQ(hcm.events, (std::vector<std::string>{"busy", "idle"}));

    Rig all(kDunaro3);
    ASSERT_TRUE(all.model.OnInitDialog());
    // Sign and challenge differ from row to row so that swapped digits would show: debug with sign
    // 0 and challenge 2 gives 0x10200080, download with sign 2 and challenge 3 gives 0x08320100.
    // All three certificates end in s1 nevertheless, because the root row's sign, 1, decides them.
    // The root key itself gets no certificate.
    all.Select(CSecurityConfigModel::Root, 0, 1, 0);
    all.Select(CSecurityConfigModel::Hcm, 1, 1, 1);
    all.Select(CSecurityConfigModel::Debug, 0, 0, 2);
    all.Select(CSecurityConfigModel::Dwl, 1, 2, 3);
    all.model.WritePkiIni();
    EXPECT_EQ(all.Read("pki_data.ini"),
              std::string("[pki_keys]\r\n\r\n") + "root_key_flag       = 0x03010080\r\n" +
                  "root_key_modulus    = " + security::BytesToHex(FixedModulus(128)) + "\r\n\r\n" +
                  "hcm_key_flag        = 0x04110100\r\n" + "hcm_key_modulus     = " + Hex(0xAB, 256) + kEol +
                  "hcm_certificate     = c00011104s1\r\n\r\n" + "debug_key_flag      = 0x10200080\r\n" +
                  "debug_key_modulus   = " + Hex(0xDE, 128) + kEol + "debug_certificate   = c80002010s1\r\n" +
                  "arm_jtag_lock       = 0\r\n\r\n" + "dwlexec_key_flag    = 0x08320100\r\n" +
                  "dwlexec_key_modulus = " + Hex(0x0D, 256) + kEol +
                  "dwlexec_certificate = c00013208s1\r\n\r\n");
}

TEST(SecurityConfigModel, OtpFieldsFileNamesTheFeatureBitsAndTheDebugLock) {
    const std::string head0 =
        "target_name Dunaro-3\r\n\r\n### OTP bits contents for PKI features set in MMI\r\n";
    // The rows listed are selected with index 1 in each combo. On Dunaro-3 the bits add up in one
    // line at 0x104: HCM alone gives 0x20, and secure download adds 0x80 to make 0xA0. The debug
    // key sets no bit there but adds the lock line. On Velbo-1 neither debug nor download adds
    // anything to the heading.
    struct Case {
        const char* name;
        int targetId;
        std::vector<int> rows;
        std::string text;
    };
    const Case cases[] = {
        {"no row, first type", kDunaro3, {}, head0},
        {"no row",
         kVelbo1,
         {},
         "target_name Velbo-1\r\n\r\n### OTP bits contents for PKI features set in MMI\r\n"},
        {"HCM and secure download",
         kDunaro3,
         {CSecurityConfigModel::Hcm, CSecurityConfigModel::Dwl},
         head0 + "0x104      0xA0           1\r\n\r\n"},
        {"HCM", kDunaro3, {CSecurityConfigModel::Hcm}, head0 + "0x104      0x20           1\r\n\r\n"},
        {"debug",
         kDunaro3,
         {CSecurityConfigModel::Debug},
         head0 + "\r\n### Lock bit for Unlock DBG\r\narm_jtag_lock    1\r\n"},
        {"debug, other type",
         kVelbo1,
         {CSecurityConfigModel::Debug, CSecurityConfigModel::Dwl},
         "target_name Velbo-1\r\n\r\n### OTP bits contents for PKI features set in MMI\r\n"},
    };
    for (const Case& c : cases) {
        Rig rig(c.targetId);
        ASSERT_TRUE(rig.model.OnInitDialog());
        for (int row : c.rows) {
            rig.Select(row, 1, 1, 1);
        }
        rig.model.WriteOtpFields();
        EXPECT_EQ(rig.Read(kOtpFieldsFileName), c.text) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat((rig.dir / kOtpFieldsFileName).c_str(), &st), 0);
        // The mask drops the file type bits. This file is readable by everyone, unlike the private
        // keys, which the tests below expect at 0600.
        EXPECT_EQ(st.st_mode & 0777, 0644u) << c.name;
    }
}

TEST(SecurityConfigModel, RootKeyHashLinesMatchDigestsMadeWithoutTheCode) {
    // Expected lines computed with another SHA implementation when the fixture was made.
    const std::string first128 = "0x108      0x9AAC600A     1\r\n0x109      0x3E3DB96E     1\r\n"
                                 "0x10A      0x756D8680     1\r\n0x10B      0xBE6F1EC7     1\r\n"
                                 "0x10C      0xB25620BB     1\r\n0x10D      0x038F37A2     1\r\n"
                                 "0x10E      0xF5AF4EDB     1\r\n0x10F      0x72C9971D     1\r\n";
    const std::string first256 = "0x108      0xA18FF842     1\r\n0x109      0x7E8E1B76     1\r\n"
                                 "0x10A      0x5EAB9EC9     1\r\n0x10B      0x84117DE6     1\r\n"
                                 "0x10C      0xD93CD41B     1\r\n0x10D      0xD6E02ECA     1\r\n"
                                 "0x10E      0xB7EA4D7B     1\r\n0x10F      0x20D663CC     1\r\n";
    const std::string other128 =
        "10      0xE6DDE0E4     1\r\n11      0x02D8C7F6     1\r\n12      0x916C1114     1\r\n"
        "13      0x12ED4764     1\r\n14      0x4AA54956     1\r\n";
    const std::string other256 =
        "10      0x2844EAF6     1\r\n11      0x0708CBFD     1\r\n12      0xC484E9BC     1\r\n"
        "13      0x02EEF5AB     1\r\n14      0x99394C99     1\r\n";
    const std::string hashHead = "### OTP bits contents for root key hash\r\n# OTP @    OTP data\r\n";
    const std::string head0 =
        "target_name Dunaro-3\r\n\r\n### OTP bits contents for PKI features set in MMI\r\n";
    const std::string head1 =
        "target_name Velbo-1\r\n\r\n### OTP bits contents for PKI features set in MMI\r\n";
    struct Case {
        int targetId;
        int size;
        std::string text;
    };
    const Case cases[] = {{kDunaro3, 0, head0 + hashHead + first128},
                          {kDunaro3, 1, head0 + hashHead + first256},
                          {kVelbo1, 0, head1 + hashHead + other128},
                          {kVelbo1, 1, head1 + hashHead + other256}};
    for (const Case& c : cases) {
        Rig rig(c.targetId);
        // The stored modulus has to match the chosen size, since the rig's default is 128 bytes
        // and a request for 256 would be refused.
        rig.security.SetModulus(PKI_KEY_ROOT, FixedModulus(c.size == 0 ? 128 : 256));
        ASSERT_TRUE(rig.model.OnInitDialog());
        rig.Select(CSecurityConfigModel::Root, c.size, 1, 1);
        rig.model.WriteOtpFields();
        EXPECT_EQ(rig.Read(kOtpFieldsFileName), c.text) << c.targetId << " " << c.size;
    }

    // A root key whose modulus cannot be read: no hash lines, and the operator is told not to burn the
    // file as it is.
    Rig missing(kDunaro3);
    missing.security.moduli.erase(PKI_KEY_ROOT);
    ASSERT_TRUE(missing.model.OnInitDialog());
    missing.Select(CSecurityConfigModel::Root, 1, 1, 1);
    missing.model.WriteOtpFields();
    // The file is then the same as one written with no row selected, so nothing in it shows that
    // the hash is absent. The message is the operator's only sign, which is why it must also carry
    // the reason.
    EXPECT_EQ(missing.Read(kOtpFieldsFileName), head0);
    EXPECT_THAT(missing.dialogs.Messages(),
                ElementsAre(testing::AllOf(testing::HasSubstr("holds no root key hash"),
                                           testing::HasSubstr(PKI_ERROR_KEY_FILE_NOT_OPENED),
                                           testing::HasSubstr("Do not burn it"))));
}

TEST(SecurityConfigModel, GeneratesTheSelectedKeysUnderTheWaitCursorAndSaysWhyOneFailed) {
    Rig rig(kVelbo1);
    ASSERT_TRUE(rig.model.OnInitDialog());
    // Size 0 becomes 1024 bits and size 1 becomes 2048; sign and challenge play no part in
    // generation. HCM is left unselected and so must not appear in the events at all.
    rig.Select(CSecurityConfigModel::Root, 0, 2, 3);
    rig.Select(CSecurityConfigModel::Debug, 1, 0, 0);
    rig.Select(CSecurityConfigModel::Dwl, 1, 0, 0);
    rig.security.declined = {PKI_KEY_DEBUG};
    rig.model.OnGenerateKeys();
    // Each key is asked about before the cursor turns busy, so no question appears under a wait
    // cursor. The declined debug key (9012) leaves only its question, and the loop goes on to the
    // download key (3456).
    EXPECT_EQ(rig.events,
              (std::vector<std::string>{"ask 7890", "busy", "generate 1024 7890", "idle", "ask 9012",
                                        "ask 3456", "busy", "generate 2048 3456", "idle"}));
    EXPECT_THAT(rig.dialogs.History(), IsEmpty());

    rig.security.declined.clear();
    // Two kinds of failure, two kinds of message: a key file that could not be opened gets a
    // sentence of its own naming the key, another error is shown as it is behind the key's label.
    // The download key succeeds after both and adds no message, so a failure does not end the
    // loop.
    rig.security.failures = {{PKI_KEY_ROOT, PKI_ERROR_KEY_FILE_NOT_OPENED},
                             {PKI_KEY_DEBUG, "Error during the generation of the keys"}};
    rig.model.OnGenerateKeys();
    EXPECT_THAT(rig.dialogs.Messages(),
                ElementsAre("The root key file could not be opened (write-protected?)",
                            "Unlock DBG key: Error during the generation of the keys"));
    EXPECT_EQ(rig.dialogs.History()[0].icon, platform::ui::MessageIcon::None);
}

TEST(SecurityConfigModel, ContextHelpOfTheChallengeAndFieldsTextsFollowsTheTargetType) {
    Rig dunaro(kDunaro3);
    Rig velbo(kVelbo1);
    for (Rig* rig : {&dunaro, &velbo}) {
        ASSERT_TRUE(rig->model.OnInitDialog());
        for (int id : {1062, 1166, 1172, 1161, 1174, 1000}) {
            rig->model.ShowContextHelp(id);
        }
        // Six ids but five messages: an id without a help text shows nothing rather than an empty
        // box.
        ASSERT_EQ(rig->dialogs.History().size(), 5u);
        EXPECT_EQ(rig->dialogs.History()[0].icon, platform::ui::MessageIcon::Information);
    }
    EXPECT_THAT(dunaro.dialogs.Messages()[2], testing::HasSubstr("Four possible choices"));
    EXPECT_THAT(velbo.dialogs.Messages()[2], testing::HasSubstr("Three possible choices"));
    EXPECT_THAT(dunaro.dialogs.Messages()[3], testing::HasSubstr("On Dunaro-2/Dunaro-3"));
    EXPECT_THAT(velbo.dialogs.Messages()[3], testing::HasSubstr("On Velbo-1"));
    EXPECT_EQ(dunaro.dialogs.Messages()[4], velbo.dialogs.Messages()[4]);
    // The trailing blanks and line breaks belong to the text and are compared exactly, so trimming
    // the help string fails here.
    EXPECT_TRUE(dunaro.dialogs.Messages()[4].ends_with(
        "(for the secure download key) \n     \n     \n     \n     \t "));
}

// ---- the real RSA side in a scratch folder

class SecurityKeys : public testing::Test {
protected:
    // The security object asks its overwrite questions through `dialogs`, so that member is
    // declared, and thus built, before it. The busy callback is left empty here, which the model
    // has to accept when it generates or saves.
    SecurityKeys()
        : target(MakeTarget(kDunaro3, {}, 0)), security(CSecurityConfigModel::MakeSecurity(dialogs)),
          model(*target, *security, dir.path().string(), {&dialogs, {}, [] { return true; }}) {}

    // The dialog is opened here and not in the constructor because a fatal assertion cannot be
    // used in a constructor; when it fails here, the test body is skipped. Both keys are 1024 bits
    // to start with: root with SHA256 and challenge 0, HCM with SHA512 and challenge 1.
    void SetUp() override {
        ASSERT_TRUE(model.OnInitDialog());
        model.RowAt(CSecurityConfigModel::Root) = {1, 0, 1, 0, true};
        model.RowAt(CSecurityConfigModel::Hcm) = {1, 0, 2, 1, true};
    }
    std::string Read(const std::string& name) const { return testsupport::ReadFile(dir / name); }
    // Permission bits only, without the file type, so the result compares directly with a value
    // such as 0600.
    static mode_t Mode(const std::filesystem::path& file) {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
        return st.st_mode & 0777;
    }

    testsupport::TempDir dir;
    CScriptedDialogs dialogs;
    std::unique_ptr<CTargetConfig> target;
    std::unique_ptr<CSecurityPKI> security;
    CSecurityConfigModel model;
};

TEST_F(SecurityKeys, GeneratesOwnerOnlyKeysAndAsksBeforeReplacingOne) {
    model.OnGenerateKeys();
    EXPECT_THAT(dialogs.History(), IsEmpty()) << "no key existed";
    const std::string root = Read("root_private_key.pem");
    const std::string hcm = Read("hcm_private_key.pem");
    EXPECT_THAT(root, testing::HasSubstr("BEGIN RSA PRIVATE KEY"));
    EXPECT_EQ(Mode(dir / "root_private_key.pem"), 0600u);
    EXPECT_EQ(Mode(dir / "hcm_private_key.pem"), 0600u);
    std::string modulus;
    // GetModulus takes bytes: 128 of them are the 1024 bits chosen by size index 0.
    ASSERT_EQ(security->GetModulus(PKI_KEY_HCM, 128, modulus), 1) << "a 1024-bit key";

    // Answers are used up in the order the questions come, root before HCM, so one is queued for
    // each key that already exists.
    dialogs.AnswerOkCancel(true);
    dialogs.AnswerOkCancel(true);
    model.OnGenerateKeys();
    ASSERT_EQ(dialogs.History().size(), 2u);
    EXPECT_EQ(dialogs.History()[0].kind, CScriptedDialogs::Kind::Question);
    EXPECT_EQ(dialogs.History()[0].icon, platform::ui::MessageIcon::Error);
    EXPECT_THAT(dialogs.History()[0].text,
                testing::StartsWith(" The root_private_key.pem file already exists!"));
    // Replacing a key keeps the former one under .bck; the new file has to differ, or nothing was
    // generated.
    EXPECT_EQ(Read("root_private_key.pem.bck"), root);
    EXPECT_EQ(Read("hcm_private_key.pem.bck"), hcm);
    EXPECT_NE(Read("root_private_key.pem"), root);

    const std::string newRoot = Read("root_private_key.pem");
    const std::string newHcm = Read("hcm_private_key.pem");
    dialogs.Clear();
    // Cancel for root, OK for HCM. The root backup has to remain the first key: were the backup
    // made before the question, it would now hold the second one.
    dialogs.AnswerOkCancel(false);
    dialogs.AnswerOkCancel(true);
    model.OnGenerateKeys();
    EXPECT_EQ(Read("root_private_key.pem"), newRoot) << "Cancel leaves the key as it is";
    EXPECT_EQ(Read("root_private_key.pem.bck"), root);
    EXPECT_NE(Read("hcm_private_key.pem"), newHcm) << "the next row is still generated";
    // Questions are not among Messages(), so this only says that neither the refusal nor the new
    // key raised an error text.
    EXPECT_THAT(dialogs.Messages(), IsEmpty());
}

TEST_F(SecurityKeys, PkiIniReadsBackWithTheChosenFlags) {
    model.OnGenerateKeys();
    model.WritePkiIni();
    const std::string first = Read("pki_data.ini");

    // A separate object reads the file, so the values checked below come from the file and not
    // from what `security` holds in memory.
    CSecurityPKI reader;
    reader.SetKeyDirectory(dir.path().string());
    ASSERT_EQ(reader.ReadPkiIni(CIniFile((dir / "pki_data.ini").string())), 1) << reader.GetErrorText();
    // The fields are selected, challenge, sign and length in bytes. Root was set to sign 1 and
    // challenge 0, HCM to sign 2 and challenge 1, so exchanging the two would fail.
    EXPECT_EQ(reader.GetRootKeyParams(), (PkiKeyParams{1, 0, 1, 128}));
    EXPECT_EQ(reader.GetHcmKeyParams(), (PkiKeyParams{1, 1, 2, 128}));
    EXPECT_EQ(reader.GetDebugKeyParams(), PkiKeyParams{});
    EXPECT_EQ(reader.GetEnabledKeys(), PKI_MASK_ROOT | PKI_MASK_HCM);
    std::string root;
    ASSERT_EQ(security->GetModulus(PKI_KEY_ROOT, 128, root), 1);
    EXPECT_EQ(reader.GetKeys().root_key_modulus, root);
    EXPECT_EQ(reader.GetKeys().root_key_flag, 0x03010080u);
    // An RSA signature is as long as the modulus of the key that signs: 1024 bits are 128 bytes,
    // or 256 hex digits.
    EXPECT_EQ(reader.GetKeys().hcm_certificate.size(), 256u) << "signed by the 1024-bit root key";

    // Leaving out HCM makes the second file differ from the first, so the backup can be told from
    // the new file.
    model.RowAt(CSecurityConfigModel::Hcm).m_bSelected = 0;
    model.WritePkiIni();
    EXPECT_EQ(Read("pki_data.ini.bck"), first);
    EXPECT_NE(Read("pki_data.ini"), first);
}

// For each of three files, one temporary of a killed save and one of a save still running lie
// beside it. After the model has saved, only the running one may be left, which also shows that
// the save removed its own.
TEST_F(SecurityKeys, EachSaveRemovesWhatKilledSavesOfItsFileLeftAndLeavesARunningOnes) {
    model.OnGenerateKeys();
    const std::vector<std::string> names = {kOtpFieldsFileName, "pki_data.ini", "root_private_key.pem"};
    // The vector keeps the running saves alive until the end of the test; released earlier, they
    // would no longer count as running.
    std::vector<std::unique_ptr<testsupport::LiveSaveTemporary>> running;
    for (const std::string& name : names) {
        testsupport::PlaceKilledSaveTemporary(dir / name);
        running.push_back(std::make_unique<testsupport::LiveSaveTemporary>(dir / name));
    }
    model.WriteOtpFields();
    model.WritePkiIni();
    // The root key already exists, so its generation asks once. HCM is unselected before
    // generating because its key exists too and would need a second answer.
    dialogs.AnswerOkCancel(true); // replace the root key
    model.RowAt(CSecurityConfigModel::Hcm).m_bSelected = 0;
    model.OnGenerateKeys();
    EXPECT_THAT(dialogs.Messages(), IsEmpty());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(testsupport::TemporariesOf(dir / names[i]),
                  std::set<std::string>{running[i]->Path().filename().string()})
            << names[i];
    }
}

// A FIFO or a folder where the save puts pki_data.ini or its backup: the refusal names it and says why,
// under the dialog's own text, and the old file stays.
TEST_F(SecurityKeys, ARefusedPkiIniSaveNamesTheFileInTheWayAndWhy) {
    // What is put in the way, and the end of the message it has to cause. The reason differs by
    // place: at pki_data.ini the new file cannot go in, at the .bck name the old file cannot be
    // kept.
    struct Case {
        const char* name;
        bool fifo; // else a folder
        const char* why;
    } cases[] = {
        {"pki_data.ini", true, " is a FIFO, not a file: no file can take its place"},
        {"pki_data.ini", false, " is a folder, not a file: no file can take its place"},
        {"pki_data.ini.bck", true, " is a FIFO, not a file: the old pki_data.ini cannot be kept there"},
        {"pki_data.ini.bck", false, " is a folder, not a file: the old pki_data.ini cannot be kept there"},
    };
    model.OnGenerateKeys();
    for (const Case& c : cases) {
        const std::filesystem::path inTheWay = dir / c.name;
        // Each case starts without the FIFO or folder of the last one, and the save then writes a
        // fresh pki_data.ini for the case to lose or keep.
        std::filesystem::remove_all(dir / "pki_data.ini");
        std::filesystem::remove_all(dir / "pki_data.ini.bck");
        model.WritePkiIni();
        // When pki_data.ini itself is replaced there is no old text to compare, so `old` stays
        // empty and the check at the end is skipped. That also avoids reading a FIFO, which would
        // block with no writer at the other end.
        const std::string old = c.name == std::string("pki_data.ini") ? "" : Read("pki_data.ini");
        // The name has to be free first: mkfifo fails when the path exists, and a folder cannot be
        // created over a file.
        std::filesystem::remove_all(inTheWay);
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(inTheWay.c_str(), 0644), 0);
        } else {
            std::filesystem::create_directory(inTheWay);
        }
        dialogs.Clear();
        model.WritePkiIni();
        EXPECT_THAT(dialogs.Messages(),
                    ElementsAre("The pki_data.ini file could not be opened (write-protected?)\n" +
                                inTheWay.string() + c.why))
            << c.name;
        if (!old.empty()) {
            EXPECT_EQ(Read("pki_data.ini"), old) << c.name;
        }
    }
}

TEST_F(SecurityKeys, AFolderThatTakesNoFileKeepsEveryOldFileWhole) {
    model.OnGenerateKeys();
    model.WritePkiIni();
    model.WriteOtpFields();
    const std::vector<std::string> names = {"root_private_key.pem", "hcm_private_key.pem", "pki_data.ini",
                                            kOtpFieldsFileName};
    std::vector<std::string> before;
    for (const std::string& name : names) {
        before.push_back(Read(name));
    }
    // Both keys exist, so both questions need an OK; otherwise the saves under the limit would not
    // be tried at all.
    dialogs.AnswerOkCancel(true);
    dialogs.AnswerOkCancel(true);
    // No file may grow past 16 bytes while the lambda runs, so a save can begin but not finish.
    // Reading and comparing stay outside it.
    testsupport::WithFileSizeLimit(16, [&] {
        model.OnGenerateKeys();
        model.WritePkiIni();
        model.WriteOtpFields();
    });
    EXPECT_THAT(
        dialogs.Messages(),
        ElementsAre("The root key file could not be opened (write-protected?)",
                    "The HCM key file could not be opened (write-protected?)",
                    "The pki_data.ini file could not be opened (write-protected?)\n" +
                        (dir / "pki_data.ini").string() + " cannot be written (File too large)",
                    "The OTP_fields_for_PKI_security.txt file could not be opened (write-protected?)"));
    // A save that wrote straight into the old file would leave it cut off here; each must still be
    // complete, the private keys above all, as they cannot be made again.
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(Read(names[i]), before[i]) << names[i];
    }
    // The temporaries of these saves have names that begin with a dot, so such a name in the
    // folder means a failed save did not clean up.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_THAT(entry.path().filename().string(), testing::Not(testing::StartsWith(".")))
            << "no temporary left behind";
    }
}

} // namespace
