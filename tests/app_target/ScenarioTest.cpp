/*
 * Checks the scenario record in memory and as ini text. SetDefault or ReadConfig sizes its OTP
 * array from an OTP length in bits, and reads and writes of single ints then pass both a bound in
 * bits and the array's own size. WriteConfig puts the values into two sections of a CIniFile,
 * which ReadConfig must restore with the same length.
 */
#include "app_target/source/Scenario.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

TEST(Scenario, DefinedRightAfterConstruction) {
    const CScenario s;
    EXPECT_EQ(s.GetCmdType(), 0);
    EXPECT_EQ(s.GetJumpDelay(), 0);
    EXPECT_EQ(s.GetEraseUploadOption(), 0);
    EXPECT_EQ(s.GetUploadMode(), 0);
    EXPECT_EQ(s.GetOffset(), 0u);
    EXPECT_EQ(s.GetLength(), 0u);
    EXPECT_TRUE(s.GetOtpArray().empty());
    // The bound admits int 0, but the array is still empty, so its size decides and the read gives
    // 0.
    EXPECT_EQ(s.GetOtpValue(0, 3 * 512 + 32), 0);

    CScenario d;
    d.SetDefault(512);
    EXPECT_EQ(d.GetCmdType(), CMD_TYPE_ERASE | CMD_TYPE_WRITE);
    EXPECT_EQ(d.GetEraseUploadOption(), ERASE_UPLOAD_BINARY);
    // 49 ints come from 512 bits: (3 * 512 + 32) / 32 = 49, that is 48 ints of entries and the
    // lock word at index 48.
    EXPECT_EQ(d.GetOtpArray(), std::vector<int>(49, 0));
}

TEST(Scenario, BoundedOtpAccess) {
    CScenario s;
    s.SetDefault(512);
    s.SetOtpValue(16, 7, 3 * 512);         // burn flag of entry 5
    s.SetOtpValue(48, 0x41, 3 * 512 + 32); // the lock word
    s.SetOtpValue(48, 9, 3 * 512);         // outside the bound: nothing
    // A bound of 1 << 20 bits would cover 32768 ints, so index 49 is stopped by the array's size
    // alone.
    s.SetOtpValue(49, 9, 1 << 20);         // beyond the array whatever the bound
    s.SetOtpValue(-1, 9, 1 << 20);
    // 512 bits hold ints 0 to 15, so 16 is the first one outside and reads 0 although it holds 7.
    EXPECT_EQ(s.GetOtpValue(16, 512), 0);
    EXPECT_EQ(s.GetOtpValue(16, 3 * 512), 7);
    EXPECT_EQ(s.GetOtpValue(48, 3 * 512 + 32), 0x41);
    EXPECT_EQ(s.GetOtpValue(49, 1 << 20), 0);
    EXPECT_EQ(s.GetOtpValue(0, -64), 0);

    std::vector<int> buffer(4, 0);
    CScenario::SetOtpBufferValue(3, 5, 1 << 20, buffer);
    CScenario::SetOtpBufferValue(4, 5, 1 << 20, buffer); // the buffer's own size holds
    CScenario::SetOtpBufferValue(2, 5, 64, buffer);      // bound 64 bits: ints 0 and 1 only
    EXPECT_EQ(buffer, (std::vector<int>{0, 0, 0, 5}));
}

TEST(Scenario, EveryOtpIntSurvivesARestart) {
    testsupport::TempDir dir;
    const CIniFile ini((dir / "korvane.ini").string());
    CScenario s;
    s.SetDefault(512);
    s.SetCmdType(0x1A3);
    s.SetEraseUploadOption(ERASE_UPLOAD_CUSTOM);
    s.SetOffset(0x20000);
    s.SetLength(0xFFFFFFFF);
    const int all = 3 * 512 + 32;
    s.SetOtpValue(3 * 10, 1, all);              // entry 10: burn flag,
    s.SetOtpValue(3 * 10 + 1, 10, all);         // address,
    s.SetOtpValue(3 * 10 + 2, -559038737, all); // value 0xDEADBEEF
    s.SetOtpValue(48, 0x81, all);
    s.WriteConfig("target#00_scenario_config", ini, 512);

    const std::string text = testsupport::ReadFile(dir / "korvane.ini");
    // One unbroken run of keys also shows that zero ints are left out: 32 is followed directly by
    // 48.
    EXPECT_NE(text.find("otpreg_value30=0x1\r\notpreg_value31=0xA\r\notpreg_value32=0xDEADBEEF\r\n"
                        "otpreg_value48=0x81\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("[target#00_scenario_config_upload_erase_config]\r\neraseupload_option=3\r\n"
                        "offset=0x20000\r\nlength=0xFFFFFFFF\r\n"),
              std::string::npos);

    CScenario back;
    // The length must match the one used for writing, because it sizes the array that is compared
    // next.
    back.ReadConfig("target#00_scenario_config", ini, 512);
    EXPECT_EQ(back.GetOtpArray(), s.GetOtpArray());
    EXPECT_EQ(back.GetCmdType(), 0x1A3);
    EXPECT_EQ(back.GetLength(), 0xFFFFFFFFu);

    // Writing the same values again must neither duplicate a key nor change a byte.
    s.WriteConfig("target#00_scenario_config", ini, 512);
    EXPECT_EQ(testsupport::ReadFile(dir / "korvane.ini"), text);
}

TEST(Scenario, FilesOfEarlierSavesStillRead) {
    testsupport::TempDir dir;
    struct Case {
        const char* contents;
        int otpLength;
        int cmdType;
        std::vector<int> otp; // leading ints; the rest must be 0
    } cases[] = {
        // Only the first N ints stored: they come back, the others read 0.
        {"[s]\r\ncmd_type=0x3\r\notpreg_value00=0x1\r\notpreg_value01=0x100\r\notpreg_value02=0x55\r\n",
         512,
         3,
         {1, 0x100, 0x55}},
        {"[s]\r\ncmd_type=1A3\r\n", 512, 0x1A3, {}},
        {"[s]\r\n", 0, 0, {}},
        {"[s]\r\ncmd_type=0x3\r\notpreg_value00=0x1\r\n", 0, 3, {1}}, // no OTP words: the lock word alone
    };
    for (const Case& c : cases) {
        testsupport::WriteFile(dir / "k.ini", c.contents);
        CScenario s;
        s.ReadConfig("s", CIniFile((dir / "k.ini").string()), c.otpLength);
        EXPECT_EQ(s.GetCmdType(), c.cmdType) << c.contents;
        EXPECT_EQ(s.GetEraseUploadOption(), 0) << c.contents;
        // A length of 512 gives 49 ints and 0 gives 1, so a row's leading ints must fit that size
        // or the copy below overruns.
        std::vector<int> expected(OtpArraySize(c.otpLength), 0);
        std::copy(c.otp.begin(), c.otp.end(), expected.begin());
        EXPECT_EQ(s.GetOtpArray(), expected) << c.contents;
    }

    // A default scenario into a file without the keys writes the command mask and the option only.
    const CIniFile ini((dir / "w.ini").string());
    CScenario d;
    d.SetDefault(0);
    d.WriteConfig("s", ini, 0);
    EXPECT_EQ(testsupport::ReadFile(dir / "w.ini"),
              "[s]\r\ncmd_type=0x3\r\n[s_upload_erase_config]\r\neraseupload_option=2\r\n");
}
