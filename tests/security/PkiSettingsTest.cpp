#include "security/SecurityFiles.h"
#include "security/SecurityPKI.h"

#include "BadFiles.h"
#include "TestSupport.h"
#include "platform/profile/Profile.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

struct Decoded {
    PkiKeyParams root, hcm, dwl, debug, chipset;
    uint32_t mask;
};

Decoded Read(CSecurityPKI& pki) {
    return {pki.GetRootKeyParams(),  pki.GetHcmKeyParams(),     pki.GetDwlKeyParams(),
            pki.GetDebugKeyParams(), pki.GetChipsetKeyParams(), pki.GetEnabledKeys()};
}

std::string Ini(const std::string& lines) {
    return "[pki_keys]\r\n" + lines;
}

} // namespace

TEST(PkiSettings, FlagDecoding) {
    const PkiKeyParams none{};
    struct Case {
        const char* name;
        std::string lines;
        Decoded expected;
        size_t warnings;
    } cases[] = {
        {"section only", "", {none, none, none, none, none, 0}, 0},
        {"root of the first target type",
         "root_key_flag       = 0x03100100\r\n",
         {{1, 1, 0, 256}, none, none, none, none, PKI_MASK_ROOT},
         0},
        {"root of other targets",
         "root_key_flag = 0x01020080\r\n",
         {{1, 0, 2, 128}, none, none, none, none, PKI_MASK_ROOT},
         0},
        {"HCM", "hcm_key_flag = 0x04120080\r\n", {none, {1, 1, 2, 128}, none, none, none, PKI_MASK_HCM}, 0},
        {"HCM without its enable bit",
         "hcm_key_flag = 0x00120080\r\n",
         {none, {0, 1, 2, 128}, none, none, none, 0},
         0},
        {"HCM without 0x",
         "hcm_key_flag = 04120080\r\n",
         {none, {1, 1, 2, 128}, none, none, none, PKI_MASK_HCM},
         0},
        {"secure download",
         "dwlexec_key_flag = 0x08220100\r\n",
         {none, none, {1, 2, 2, 256}, none, none, PKI_MASK_DWL},
         0},
        {"debug",
         "debug_key_flag = 0x10010100\r\n",
         {none, none, none, {1, 0, 1, 256}, none, PKI_MASK_DEBUG},
         0},
        {"chipset",
         "chipset_key_flag = 1\r\n",
         {none, none, none, none, {1, 0, 0, 256}, PKI_MASK_CHIPSET},
         0},
        {"chipset flag value does not matter",
         "chipset_key_flag = 0xFFFFFFFF\r\n",
         {none, none, none, none, {1, 0, 0, 256}, PKI_MASK_CHIPSET},
         0},
        // The kind byte's bit of another key does not enable this one.
        {"HCM flag with the debug bit",
         "hcm_key_flag = 0x10120080\r\n",
         {none, {0, 1, 2, 128}, none, none, none, 0},
         0},
        {"HCM of 512 bytes is not used",
         "hcm_key_flag = 0x04120200\r\n",
         {none, none, none, none, none, 0},
         1},
        {"debug with sign algorithm 3 is not used",
         "debug_key_flag = 0x10030100\r\n",
         {none, none, none, none, none, 0},
         1},
        {"unusable key does not disable the others",
         "hcm_key_flag = 0x04110400\r\ndwlexec_key_flag = 0x08010080\r\n",
         {none, none, {1, 0, 1, 128}, none, none, PKI_MASK_DWL},
         1},
        {"all keys",
         "root_key_flag = 0x01000080\r\nhcm_key_flag = 0x04000080\r\ndwlexec_key_flag = 0x08000080\r\n"
         "debug_key_flag = 0x10000080\r\nchipset_key_flag = 0x1\r\n",
         {{1, 0, 0, 128}, {1, 0, 0, 128}, {1, 0, 0, 128}, {1, 0, 0, 128}, {1, 0, 0, 256}, 0x3D000000u},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        testsupport::WriteFile(dir / "pki_data.ini", Ini(c.lines));
        CSecurityPKI pki;
        pki.SetKeyDirectory(dir.path().string());
        ASSERT_EQ(pki.ReadPkiIni(CIniFile((dir / "pki_data.ini").string())), 1) << pki.GetErrorText();
        const Decoded d = Read(pki);
        EXPECT_EQ(d.root, c.expected.root);
        EXPECT_EQ(d.hcm, c.expected.hcm);
        EXPECT_EQ(d.dwl, c.expected.dwl);
        EXPECT_EQ(d.debug, c.expected.debug);
        EXPECT_EQ(d.chipset, c.expected.chipset);
        EXPECT_EQ(d.mask, c.expected.mask);
        EXPECT_EQ(pki.TakeWarnings().size(), c.warnings);
    }
}

TEST(PkiSettings, RootFlagTheFileCannotWorkWithIsAWrongFile) {
    // Every certificate and the root key transfer are sized by the root key's length.
    for (const char* flag : {"0x03100200", "0x01000000", "0x01030100"}) {
        SCOPED_TRACE(flag);
        testsupport::TempDir dir;
        testsupport::WriteFile(dir / "pki_data.ini", Ini(std::string("root_key_flag = ") + flag + "\r\n"));
        CSecurityPKI pki;
        EXPECT_EQ(pki.ReadPkiIni(CIniFile((dir / "pki_data.ini").string())), 0);
        EXPECT_NE(pki.GetErrorText().find("root_key_flag"), std::string::npos) << pki.GetErrorText();
        EXPECT_EQ(pki.GetEnabledKeys(), 0u);
    }
}

TEST(PkiSettings, FileAsTheDialogWritesItOnWindows) {
    // CRLF lines, blanks before '=', written as PKI_data.ini and read as pki_data.ini.
    testsupport::TempDir dir;
    std::filesystem::copy_file(testsupport::Fixture("security/PKI_data.ini"), dir / "PKI_data.ini");
    const std::string folder = dir.path().string();
    EXPECT_EQ(security::FindPkiIni(folder), (dir / "PKI_data.ini").string());

    CSecurityPKI pki;
    pki.SetKeyDirectory(folder);
    ASSERT_EQ(pki.ReadPkiIni(CIniFile((dir / "pki_data.ini").string())), 1) << pki.GetErrorText();
    const PkiKeys keys = pki.GetKeys();
    EXPECT_EQ(keys.root_key_flag, 0x03100100u);
    EXPECT_EQ(keys.hcm_key_flag, 0x04120080u);
    EXPECT_EQ(keys.debug_key_flag, 0x10010100u);
    EXPECT_EQ(keys.dwlexec_key_flag, 0x08220080u);
    EXPECT_EQ(keys.chipset_key_flag, 0u);
    EXPECT_EQ(keys.root_key_modulus.size(), 512u);
    EXPECT_EQ(keys.hcm_key_modulus.size(), 256u);
    EXPECT_EQ(keys.debug_key_modulus.size(), 512u);
    EXPECT_EQ(keys.dwlexec_key_modulus.size(), 256u);
    for (const std::string* cert :
         {&keys.hcm_certificate, &keys.debug_certificate, &keys.dwlexec_certificate}) {
        EXPECT_EQ(cert->size(), 512u);
    }
    EXPECT_EQ(keys.root_key_modulus.substr(0, 10), "4813494d13");
    EXPECT_EQ(pki.GetEnabledKeys(), PKI_MASK_ROOT | PKI_MASK_HCM | PKI_MASK_DEBUG | PKI_MASK_DWL);

    // Other settings of the same section are read by the boot-ROM dialogue through the same name.
    CIniFile ini(security::FindPkiIni(folder));
    int jtag = -1;
    ini.ReadInt(security::PKI_SECTION, "arm_jtag_lock", jtag, 16);
    EXPECT_EQ(jtag, 0);
}

TEST(PkiSettings, LongTextsAreCutAt512Characters) {
    testsupport::TempDir dir;
    const std::string value = std::string(512, 'a') + "b";
    testsupport::WriteFile(dir / "pki_data.ini",
                           Ini("root_key_modulus = " + value + "\r\nhcm_certificate=" + value + "\r\n"));
    CSecurityPKI pki;
    ASSERT_EQ(pki.ReadPkiIni(CIniFile((dir / "pki_data.ini").string())), 1);
    EXPECT_EQ(pki.GetKeys().root_key_modulus, std::string(512, 'a'));
    EXPECT_EQ(pki.GetKeys().hcm_certificate, std::string(512, 'a'));
}

TEST(PkiSettings, SecondReadKeepsNothingOfTheFirst) {
    testsupport::TempDir dir;
    std::filesystem::copy_file(testsupport::Fixture("security/PKI_data.ini"), dir / "first.ini");
    testsupport::WriteFile(dir / "second.ini", Ini("hcm_key_flag = 0x04000100\r\n"));
    CSecurityPKI pki;
    ASSERT_EQ(pki.ReadPkiIni(CIniFile((dir / "first.ini").string())), 1);
    const PkiKeys first = pki.GetKeys();
    ASSERT_EQ(pki.ReadPkiIni(CIniFile((dir / "first.ini").string())), 1);
    EXPECT_EQ(pki.GetKeys(), first);

    pki.SetEnabledKeys(0xFFFFFFFFu);
    ASSERT_EQ(pki.ReadPkiIni(CIniFile((dir / "second.ini").string())), 1);
    PkiKeys expected;
    expected.hcm_key_flag = 0x04000100u;
    EXPECT_EQ(pki.GetKeys(), expected);
    EXPECT_EQ(pki.GetRootKeyParams(), PkiKeyParams{});
    EXPECT_EQ(pki.GetDebugKeyParams(), PkiKeyParams{});
    EXPECT_EQ(pki.GetHcmKeyParams(), (PkiKeyParams{1, 0, 0, 256}));
    EXPECT_EQ(pki.GetEnabledKeys(), PKI_MASK_HCM);

    // A file that went away reads as one without keys; the caller checks that it exists.
    ASSERT_EQ(pki.ReadPkiIni(CIniFile((dir / "gone.ini").string())), 1);
    EXPECT_EQ(pki.GetKeys(), PkiKeys{});
    EXPECT_EQ(pki.GetEnabledKeys(), 0u);
}

TEST(PkiSettings, AFileThatCannotBeReadIsAnErrorThatNamesIt) {
    std::vector<testsupport::BadFile> kinds = testsupport::kBadFiles;
    kinds.push_back(testsupport::BadFile::LinkLoop); // was read as a file without keys
    for (const testsupport::BadFile kind : kinds) {
        SCOPED_TRACE(testsupport::Name(kind));
        testsupport::TempDir dir;
        const std::filesystem::path file = dir / "pki_data.ini";
        testsupport::PlaceBadFile(kind, file, platform::profile::kFileLimit);
        CSecurityPKI pki;
        pki.SetEnabledKeys(PKI_MASK_HCM);
        int read = 1;
        EXPECT_TRUE(
            testsupport::EndsWithoutWaiting({file}, [&] { read = pki.ReadPkiIni(CIniFile(file.string())); }));
        EXPECT_EQ(read, 0);
        EXPECT_EQ(pki.GetErrorText(), testsupport::RefusalText(kind, file, "16 MiB"));
        EXPECT_EQ(pki.GetEnabledKeys(), 0u);
    }
}
