#include "security/PkiIni.h"
#include "security/SecurityFiles.h"
#include "security/SecurityPKI.h"

#include "TestKeys.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

using testkeys::Hex;

std::vector<uint8_t> FlagAndModulus(uint32_t flag, const std::vector<uint8_t>& modulus) {
    std::vector<uint8_t> m = {static_cast<uint8_t>(flag), static_cast<uint8_t>(flag >> 8),
                              static_cast<uint8_t>(flag >> 16), static_cast<uint8_t>(flag >> 24)};
    m.insert(m.end(), modulus.begin(), modulus.end());
    return m;
}

class PkiIniWriter : public ::testing::Test {
protected:
    void SetUp() override { pki.SetKeyDirectory(dir.path().string()); }

    testsupport::TempDir dir;
    CSecurityPKI pki;
};

} // namespace

TEST_F(PkiIniWriter, OnlyTheHcmRowOnOtherTargets) {
    testkeys::Install(dir.path(), PKI_KEY_ROOT, 2048);
    testkeys::Install(dir.path(), PKI_KEY_HCM, 2048);
    security::PkiIniChoices choices;
    choices.hcm = {true, 1, 1, 1};
    const std::string text = security::BuildPkiIniText(pki, choices, false);

    const std::vector<uint8_t> modulus = testkeys::Modulus(testkeys::Key(2048));
    const std::string head =
        "[pki_keys]\r\n\r\nhcm_key_flag        = 0x04110100\r\nhcm_key_modulus     = " + Hex(modulus) +
        "\r\nhcm_certificate     = ";
    ASSERT_EQ(text.substr(0, head.size()), head);
    const std::string certificate = text.substr(head.size(), 512);
    EXPECT_EQ(text.substr(head.size() + 512), "\r\n\r\n");
    // Signed by the root key with the root row's sign algorithm (SHA-256 by default).
    EXPECT_TRUE(testkeys::Verify(testkeys::Key(2048), SIGN_SHA256, FlagAndModulus(0x04110100u, modulus),
                                 certificate));

    EXPECT_EQ(security::BuildPkiIniText(pki, {}, false), "[pki_keys]\r\n\r\n");
}

TEST_F(PkiIniWriter, RoundTripsThroughTheReader) {
    for (bool firstTargetType : {true, false}) {
        SCOPED_TRACE(firstTargetType);
        testkeys::Install(dir.path(), PKI_KEY_ROOT, 2048);
        testkeys::Install(dir.path(), PKI_KEY_HCM, 1024);
        testkeys::Install(dir.path(), PKI_KEY_DEBUG, 2048);
        testkeys::Install(dir.path(), PKI_KEY_DWL, 1024);
        security::PkiIniChoices choices;
        choices.root = {true, 1, 0, 0};
        choices.hcm = {true, 0, 2, 1};
        choices.debug = {true, 1, 1, 2};
        choices.dwl = {true, 0, 0, 3};
        ASSERT_TRUE(security::WritePkiIni(dir.path().string(),
                                          security::BuildPkiIniText(pki, choices, firstTargetType)));

        CSecurityPKI reader;
        reader.SetKeyDirectory(dir.path().string());
        ASSERT_EQ(reader.ReadPkiIni(CIniFile(security::FindPkiIni(dir.path().string()))), 1);
        const PkiKeys keys = reader.GetKeys();
        EXPECT_EQ(keys.root_key_flag, firstTargetType ? 0x03000100u : 0x01000100u);
        EXPECT_EQ(keys.hcm_key_flag, 0x04120080u);
        EXPECT_EQ(keys.debug_key_flag, 0x10210100u);
        EXPECT_EQ(keys.dwlexec_key_flag, 0x08300080u);
        EXPECT_EQ(reader.GetRootKeyParams(), (PkiKeyParams{1, 0, 0, 256}));
        EXPECT_EQ(reader.GetHcmKeyParams(), (PkiKeyParams{1, 1, 2, 128}));
        EXPECT_EQ(reader.GetDebugKeyParams(), (PkiKeyParams{1, 2, 1, 256}));
        EXPECT_EQ(reader.GetDwlKeyParams(), (PkiKeyParams{1, 3, 0, 128}));
        EXPECT_EQ(reader.GetEnabledKeys(), PKI_MASK_ROOT | PKI_MASK_HCM | PKI_MASK_DEBUG | PKI_MASK_DWL);

        EXPECT_EQ(keys.root_key_modulus, Hex(testkeys::Modulus(testkeys::Key(2048))));
        struct Certified {
            const std::string& modulus;
            const std::string& certificate;
            uint32_t flag;
            int bits;
        } certified[] = {
            {keys.hcm_key_modulus, keys.hcm_certificate, keys.hcm_key_flag, 1024},
            {keys.debug_key_modulus, keys.debug_certificate, keys.debug_key_flag, 2048},
            {keys.dwlexec_key_modulus, keys.dwlexec_certificate, keys.dwlexec_key_flag, 1024},
        };
        for (const Certified& c : certified) {
            const std::vector<uint8_t> modulus = testkeys::Modulus(testkeys::Key(c.bits));
            EXPECT_EQ(c.modulus, Hex(modulus));
            EXPECT_TRUE(testkeys::Verify(testkeys::Key(2048), SIGN_SHA1, FlagAndModulus(c.flag, modulus),
                                         c.certificate));
        }
        std::string jtag;
        CIniFile(security::FindPkiIni(dir.path().string())).ReadString("pki_keys", "arm_jtag_lock", jtag);
        EXPECT_EQ(jtag, firstTargetType ? "0" : "");
    }
}

TEST_F(PkiIniWriter, MissingKeyFilesLeaveEmptyValues) {
    security::PkiIniChoices choices;
    choices.root = {true, 1, 1, 0};
    choices.hcm = {true, 1, 1, 1};
    // No key file at all.
    EXPECT_EQ(security::BuildPkiIniText(pki, choices, false), "[pki_keys]\r\n\r\n"
                                                              "root_key_flag       = 0x01010100\r\n"
                                                              "root_key_modulus    = \r\n\r\n"
                                                              "hcm_key_flag        = 0x04110100\r\n"
                                                              "hcm_key_modulus     = \r\n"
                                                              "hcm_certificate     = \r\n\r\n");
    // The HCM key without the root key: its modulus, no certificate.
    testkeys::Install(dir.path(), PKI_KEY_HCM, 2048);
    choices.root.selected = false;
    EXPECT_EQ(security::BuildPkiIniText(pki, choices, false),
              "[pki_keys]\r\n\r\nhcm_key_flag        = 0x04110100\r\nhcm_key_modulus     = " +
                  Hex(testkeys::Modulus(testkeys::Key(2048))) + "\r\nhcm_certificate     = \r\n\r\n");
    // A key file of another size than the row names counts as missing.
    choices.hcm.sizeIndex = 0;
    EXPECT_NE(security::BuildPkiIniText(pki, choices, false).find("hcm_key_modulus     = \r\n"),
              std::string::npos);
}

TEST_F(PkiIniWriter, PreviousFileIsKeptAsBackup) {
    const std::string folder = dir.path().string();
    testsupport::WriteFile(dir / "PKI_data.ini", "[pki_keys]\r\nroot_key_flag=0x01000080\r\n");
    ASSERT_TRUE(security::WritePkiIni(folder, "first"));
    EXPECT_EQ(testsupport::ReadFile(dir / "pki_data.ini"), "first");
    EXPECT_EQ(testsupport::ReadFile(dir / "pki_data.ini.bck"), "[pki_keys]\r\nroot_key_flag=0x01000080\r\n");
    EXPECT_FALSE(fs::exists(dir / "PKI_data.ini"));

    ASSERT_TRUE(security::WritePkiIni(folder, "second"));
    EXPECT_EQ(testsupport::ReadFile(dir / "pki_data.ini"), "second");
    EXPECT_EQ(testsupport::ReadFile(dir / "pki_data.ini.bck"), "first");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

    EXPECT_FALSE(security::WritePkiIni((dir / "no such folder").string(), "third"));
}
