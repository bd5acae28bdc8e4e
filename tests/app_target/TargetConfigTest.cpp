/*
 * Checks how a target record moves between memory and the sections of an ini file, and how it
 * answers for odd values. IniIn puts text into a file for ReadConfig, Take flattens the record
 * into named texts for comparison, and KeysOf lists the keys WriteConfig produced. Comparing whole
 * files byte for byte covers what the getters don't show. The remaining tests deal with resets,
 * indexes out of range, clamped lengths and use from several threads.
 */
#include "app_target/source/TargetConfig.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using Snapshot = std::vector<std::pair<std::string, std::string>>;

// Everything a caller can see of a record, sub-records included, as named texts for readable failures.
Snapshot Take(const CTargetConfig& t) {
    // Pairs are added in a fixed order, so two snapshots compare position by position. A getter
    // that isn't listed here is not compared, so a new field needs its own line.
    Snapshot s;
    // Takes strings and numbers alike by streaming them, which puts integers of different widths
    // into one list as decimal text.
    auto add = [&s](const std::string& name, const auto& value) {
        std::ostringstream out;
        out << value;
        s.emplace_back(name, out.str());
    };
    add("name", t.GetTargetName());
    add("id", t.GetTargetId());
    add("type", t.GetTargetType());
    add("visible", t.GetTargetVisible());
    add("cur_memory", t.GetCurMemory());
    add("loader_memory", t.GetLoaderMemory());
    add("secondloader_memory", t.GetSecondLoaderMemory());
    add("ext_loader", t.GetExtLoader());
    add("loader_file", t.GetLoaderFile());
    add("extloader_path", t.GetExtLoaderPath());
    add("upload_file", t.GetUploadFile());
    add("upload_path", t.GetUploadPath());
    add("otp_file", t.GetOtpFile());
    add("app_type", t.GetAppType());
    add("partition_mode", t.GetPartitionMode());
    add("usb_in_use", t.GetTargetUsbIsInUse());
    add("mainloader", t.GetMainLoaderId());
    add("loaderofmainloader", t.GetLoaderOfMainLoaderId());
    add("uartloader", t.GetUartLoaderOfMainLoaderId());
    add("fbloader", t.GetFbLoaderId());
    add("sig_length", t.GetSignatureLength());
    add("sig_return", t.GetSignatureReturn());
    add("aes_mode", t.GetTargetAesMode());
    add("loadmaxram", t.GetBootRomLoadMaxRam());
    add("bbm", t.GetDefaultBbmVersion());
    add("otp_length", t.GetOtpLength());
    add("otp_secure", t.GetOtpSecureAddress());
    add("stop_point", t.GetStopPoint());
    add("check_burn", t.GetCheckBurnOtpWithLoader());
    add("usb", t.GetTargetUsb());
    add("uart", t.GetTargetUart());
    add("synchro", t.GetBootRomUartSynchroMode());
    add("stop_parity", t.GetBootRomUartChangeStopParity());
    add("uartchange", t.GetTargetUartChangeConfig());
    add("read_version", t.GetBootRomReadVersion());
    add("param_needed", t.GetBootRomParamNeeded());
    add("ld_read_otp", t.GetLoaderReadOtp());
    add("ld_burn_otp", t.GetLoaderBurnOtp());
    add("br_read_otp", t.GetBootRomReadOtp());
    add("br_burn_otp", t.GetBootRomBurnOtp());
    add("plentry_lock", t.GetPlEntryOtpLock());
    add("ebi", t.GetEbiAvailable());
    add("sdi", t.GetSdiAvailable());
    add("nfi", t.GetNfiAvailable());
    add("nor", t.GetNorAvailable());
    add("pellix", t.GetPellixAvailable());
    add("calcsig", t.GetCalcSigAvailable());
    add("aes", t.GetAesSupported());
    add("pki", t.GetPkiSupported());
    add("semi", t.GetSemiProtec());
    add("two_step", t.GetTwoStepLoader());
    add("linux", t.GetTargetLinux());
    add("morvik", t.GetTargetMorvik());
    const CScenario* sc = t.GetScenario();
    add("cmd_type", sc->GetCmdType());
    add("jump_delay", sc->GetJumpDelay());
    add("eraseupload", sc->GetEraseUploadOption());
    add("upload_mode", sc->GetUploadMode());
    add("offset", sc->GetOffset());
    add("length", sc->GetLength());
    // One entry per int, so arrays of different sizes give snapshots of different lengths and
    // can't compare equal.
    for (std::size_t i = 0; i < sc->GetOtpArray().size(); ++i) {
        add("otp[" + std::to_string(i) + "]", sc->GetOtpArray()[i]);
    }
    for (int i = 0; i < kLinkConfigCount; ++i) {
        const LinkRecord* r = t.GetLinkConfig(i)->GetLinkRecord();
        // The index in the prefix tells the records apart, so a failure names the link that
        // differs.
        const std::string p = "link" + std::to_string(i) + ".";
        add(p + "type", r->type);
        add(p + "port", r->port);
        add(p + "baudrate", r->baudrate);
        add(p + "databit", r->databit);
        add(p + "parity", r->parity);
        add(p + "stopbit", r->stopbit);
        add(p + "ctrlflow", r->ctrlflow);
    }
    for (int i = 0; i < kMemoryDeviceCount; ++i) {
        const CMemoryDevice* m = t.GetMemoryDevice(i);
        const std::string p = "mem" + std::to_string(i) + ".";
        add(p + "name", m->GetLocationName());
        add(p + "base", m->GetBaseAddress());
        add(p + "type", m->GetSpecificLocationType());
        add(p + "page", m->GetPageSize());
        add(p + "file", m->GetAppFile());
        add(p + "path", m->GetAppPath());
    }
    return s;
}

// The keys of one section, in file order.
std::vector<std::string> KeysOf(const std::string& text, const std::string& section) {
    std::vector<std::string> keys;
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        // getline removes the line feed only; the carriage return of a CRLF file would otherwise
        // make the header comparison below fail.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line.front() == '[') {
            // Each header line sets the flag anew, and the match is exact:
            // [target#00_scenario_config] ends the section [target#00] although it begins with the
            // same letters.
            inside = line == "[" + section + "]";
        } else if (inside && line.find('=') != std::string::npos) {
            // The key ends at the first equals sign, so a value may contain others.
            keys.push_back(line.substr(0, line.find('=')));
        }
    }
    return keys;
}

// The file is written before the store is built on it. Calling again with the same name replaces
// the contents, which the table-driven tests rely on to start each row afresh.
CIniFile IniIn(const testsupport::TempDir& dir, const std::string& name, const std::string& contents) {
    testsupport::WriteFile(dir / name, contents);
    return CIniFile((dir / name).string());
}

} // namespace

TEST(TargetConfig, WrittenIntoAnEmptyFileReadsBackFieldForField) {
    testsupport::TempDir dir;
    const CIniFile source(testsupport::Fixture("app_target/target_full.ini").string());
    CTargetConfig original;
    EXPECT_EQ(original.ReadConfig("target#03", source), 1);
    // These two values prove that the fixture was really read; two records full of zeros would
    // also compare equal further down.
    EXPECT_EQ(original.GetTargetName(), "Bench-7");
    EXPECT_EQ(original.GetScenario()->GetCmdType(), 0x1A3);

    const CIniFile first((dir / "first.ini").string());
    // The section name is an argument and not part of the record, so what was read from target#03
    // can be stored as target#00.
    original.WriteConfig("target#00", first);
    CTargetConfig copy;
    copy.ReadConfig("target#00", first);
    EXPECT_EQ(Take(copy), Take(original));

    // Fields without a getter (fbloader_file, ptt_file, loader_id, otp_address) survive too: the copy
    // writes the same file.
    const CIniFile second((dir / "second.ini").string());
    copy.WriteConfig("target#00", second);
    const std::string written = testsupport::ReadFile(dir / "first.ini");
    EXPECT_EQ(testsupport::ReadFile(dir / "second.ini"), written);
    // Equal files alone would not show a field lost on the first read, since both would lack it.
    // These four texts show that the values without getters were there to be copied.
    EXPECT_NE(written.find("fbloader_file=C:\\loaders\\fb.bin\r\n"), std::string::npos);
    EXPECT_NE(written.find("ptt_file=D:\\img\\table.ptt\r\n"), std::string::npos);
    EXPECT_NE(written.find("loader_id=-1\r\n"), std::string::npos);
    EXPECT_NE(written.find("otp_address=0xC2100000\r\n"), std::string::npos);

    // A save with nothing changed rewrites nothing.
    copy.WriteConfig("target#00", first);
    // Both records hold the same values by now, so neither save may touch the file.
    original.WriteConfig("target#00", first);
    EXPECT_EQ(testsupport::ReadFile(dir / "first.ini"), written);
    // Nor does saving back into the file the record was read from.
    const std::string fixture = testsupport::ReadFile(testsupport::Fixture("app_target/target_full.ini"));
    // Works on a copy in the temporary folder, so a failing save can't damage the fixture that
    // other tests read.
    const CIniFile again = IniIn(dir, "again.ini", fixture);
    original.WriteConfig("target#03", again);
    EXPECT_EQ(testsupport::ReadFile(dir / "again.ini"), fixture);
}

TEST(TargetConfig, NewKeysFollowTheWritingOrder) {
    testsupport::TempDir dir;
    CTargetConfig t;
    t.ReadConfig("target#03", CIniFile(testsupport::Fixture("app_target/target_full.ini").string()));
    // The file doesn't exist yet, so the keys appear in the order WriteConfig issues them. In a
    // file that already has them, values are changed in place and the order would prove nothing.
    const CIniFile ini((dir / "korvane.ini").string());
    t.WriteConfig("target#00", ini);
    const std::string text = testsupport::ReadFile(dir / "korvane.ini");

    // The complete list, compared for equality: a key that is added, dropped or moved in
    // WriteConfig must be changed here too. It works only because the fixture gives each of these
    // keys a value other than zero or empty, as others are not written.
    const std::vector<std::string> expected{"target_name",
                                            "target_id",
                                            "target_type",
                                            "target_aes_mode",
                                            "ext_loader",
                                            "target_usb",
                                            "target_usb_is_in_use",
                                            "loader_id",
                                            "loaderofmainloader_id",
                                            "plentryuartloaderofmainloader_id",
                                            "mainloader_id",
                                            "fbloader_id",
                                            "loader_file",
                                            "fbloader_file",
                                            "app_type",
                                            "partition_mode",
                                            "upload_file",
                                            "upload_path",
                                            "extloader_path",
                                            "ptt_file",
                                            "otp_file",
                                            "cur_memory",
                                            "loader_memory",
                                            "secondloader_memory",
                                            "otp_length",
                                            "otp_secure_address",
                                            "otp_address",
                                            "signature_length",
                                            "signature_return",
                                            "stop_point",
                                            "bootrom_uart_synchro_mode",
                                            "target_uart",
                                            "bootrom_uart_change_stop&parity",
                                            "plentry_otp_lock",
                                            "loader_read_otp",
                                            "loader_burn_otp",
                                            "bootrom_read_otp",
                                            "bootrom_burn_otp",
                                            "bootrom_param_needed",
                                            "bootrom_read_version",
                                            "ebi_available",
                                            "sdi_available",
                                            "nfi_available",
                                            "nor_available",
                                            "pellix_available",
                                            "calcsig_available",
                                            "aes_supported",
                                            "pki_supported",
                                            "semi_protec",
                                            "two_step_loader",
                                            "target_linux",
                                            "target_morvik",
                                            "target_uartchangeconfig",
                                            "target_visible",
                                            "default_bbm_version",
                                            "bootrom_loadmaxram",
                                            "check_burn_otp_with_loader"};
    EXPECT_EQ(KeysOf(text, "target#00"), expected);

    // Sub-sections follow the target's own keys, in the order they are read.
    std::vector<std::size_t> at;
    for (const char* s :
         {"[target#00]", "[target#00_scenario_config]", "[target#00_scenario_config_upload_erase_config]",
          "[target#00_link_BR_dflt]", "[target#00_link_LD_dflt]", "[target#00_link_LD_user]",
          "[target#00_memory_device_scram]", "[target#00_memory_device_user]", "[target#00_memory_device_0]",
          "[target#00_memory_device_4]", "[target#00_memory_device_7]"}) {
        // The closing bracket is part of the search text, so [target#00] can't match the start of
        // a longer section name. A missing section gives npos, the largest size_t, which could
        // pass the order check if it came last; the next line catches that.
        at.push_back(text.find(s));
        EXPECT_NE(at.back(), std::string::npos) << s;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
    // Zero and empty values are left out: a missing key already reads as them.
    EXPECT_EQ(text.find("[target#00_memory_device_1]"), std::string::npos);
    EXPECT_EQ(text.find("[target#00_link_BR_user]"), std::string::npos); // type 0, the only key, is 0
    EXPECT_EQ(text.find("base_address=0x0\r\n"), std::string::npos);
}

TEST(TargetConfig, StoredTextsReadAsTheirForms) {
    testsupport::TempDir dir;
    struct Case {
        const char* line;
        // A plain function pointer is enough because the lambdas capture nothing, and it lets one
        // table cover different getters. Unsigned results are cast to int on both sides.
        int (*get)(const CTargetConfig&);
        int expected;
    } cases[] = {
        {"ext_loader=2", [](const CTargetConfig& t) { return t.GetExtLoader(); }, 1},
        {"ext_loader=0x1", [](const CTargetConfig& t) { return t.GetExtLoader(); }, 0}, // decimal stops at x
        {"ext_loader=yes", [](const CTargetConfig& t) { return t.GetExtLoader(); }, 0},
        {"partition_mode=0x10", [](const CTargetConfig& t) { return t.GetPartitionMode(); }, 0},
        {"mainloader_id=-1", [](const CTargetConfig& t) { return t.GetMainLoaderId(); }, -1},
        {"signature_return=4D", [](const CTargetConfig& t) { return t.GetSignatureReturn(); }, 77},
        {"signature_return=0x4d", [](const CTargetConfig& t) { return t.GetSignatureReturn(); }, 77},
        {"otp_secure_address=C3100000",
         [](const CTargetConfig& t) { return static_cast<int>(t.GetOtpSecureAddress()); },
         static_cast<int>(0xC3100000u)},
        {"bootrom_loadmaxram=99999999999",
         [](const CTargetConfig& t) { return static_cast<int>(t.GetBootRomLoadMaxRam()); }, -1},
        {"target_type=-1", [](const CTargetConfig& t) { return t.GetTargetType(); }, -1},
        {"target_type= 4 ", [](const CTargetConfig& t) { return t.GetTargetType(); }, 4},
    };
    // The rows show two number forms. In a decimal key reading stops at the x, so 0x10 gives 0; in
    // a hexadecimal key the prefix is optional, so 4D and 0x4d both give 4 * 16 + 13 = 77. A value
    // too big for 32 bits ends as 0xFFFFFFFF, which is -1 after the cast. ext_loader is a flag,
    // and 2 reads as 1.
    for (const Case& c : cases) {
        // A new record for each row, so no value from the row before can satisfy the check.
        CTargetConfig t;
        t.ReadConfig("target#00", IniIn(dir, "k.ini", std::string("[target#00]\r\n") + c.line + "\r\n"));
        EXPECT_EQ(c.get(t), c.expected) << c.line;
    }

    // Hexadecimal keys are written with the prefix and upper-case digits, -1 as its 32 bits.
    CTargetConfig t;
    t.ReadConfig("target#00", IniIn(dir, "in.ini",
                                    "[target#00]\r\nsignature_return=4d\r\notp_address=c3100000\r\n"
                                    "mainloader_id=-1\r\nbootrom_loadmaxram=-1\r\n"));
    // Writes to a new file, so the texts are freshly formatted and none of the lower-case input
    // can remain.
    const CIniFile out((dir / "out.ini").string());
    t.WriteConfig("target#00", out);
    const std::string text = testsupport::ReadFile(dir / "out.ini");
    EXPECT_NE(text.find("signature_return=0x4D\r\n"), std::string::npos);
    EXPECT_NE(text.find("otp_address=0xC3100000\r\n"), std::string::npos);
    // The same -1 has two written forms: mainloader_id is a decimal key and keeps its sign,
    // bootrom_loadmaxram is a hexadecimal one.
    EXPECT_NE(text.find("mainloader_id=-1\r\n"), std::string::npos);
    EXPECT_NE(text.find("bootrom_loadmaxram=0xFFFFFFFF\r\n"), std::string::npos);
}

TEST(TargetConfig, MissingSectionGivesZerosNotDefaults) {
    testsupport::TempDir dir;
    CTargetConfig t;
    // Set before the read to show at the end that ReadConfig leaves it alone.
    t.SetFormatBbm(1);
    // The result is 1 even though the section is missing, so a caller can't use it to tell whether
    // a target was stored.
    EXPECT_EQ(t.ReadConfig("target#05", IniIn(dir, "k.ini", "[target#00]\r\ntarget_name=x\r\n")), 1);
    EXPECT_EQ(t.GetTargetName(), "");
    EXPECT_EQ(t.GetTargetType(), 0);
    // Reset gives 1 for this field and the next two. A missing key reads as 0 instead, which means
    // ReadConfig overwrites defaults and does not merge with them.
    EXPECT_EQ(t.GetTargetVisible(), 0);
    EXPECT_EQ(t.GetTargetUartChangeConfig(), 0);
    EXPECT_EQ(t.GetBootRomUartChangeStopParity(), 0);
    EXPECT_EQ(t.GetMainLoaderId(), 0);
    EXPECT_EQ(t.GetFbLoaderId(), 0);
    EXPECT_EQ(t.GetOtpLength(), 0);
    EXPECT_EQ(t.GetScenario()->GetCmdType(), 0);
    // With a length of 0 the size is (3 * 0 + 32) / 32 = 1.
    EXPECT_EQ(t.GetScenario()->GetOtpArray().size(), 1u); // the lock word alone
    EXPECT_EQ(t.GetLinkConfig(LINK_BR_DFLT)->GetLinkRecord()->type, 0);
    // Base address 0 is a real location. An absent device is marked by kLocationAbsent, so code
    // must not test for 0 to find out whether a device exists.
    EXPECT_EQ(t.GetMemoryDevice(MEMORY_DEVICE_NAND)->GetBaseAddress(), 0u); // present at 0, not absent
    EXPECT_EQ(t.GetFormatBbm(), 1); // run-time switches are not part of the file
}

TEST(TargetConfig, ConstructionResetAndDerivedAnswers) {
    CTargetConfig t;
    EXPECT_EQ(t.GetTargetType(), TARGET_TYPE_NONE);
    EXPECT_EQ(t.IsDunaroFamily(), 0);
    // The switches are summed to check in one go that a new record has none of them on.
    EXPECT_EQ(t.GetFormatBbm() + t.GetDebugFeaturesEnabled() + t.GetDisableBbm() + t.GetForceInternalRam() +
                  t.GetDisableEcc() + t.GetSkipReadErrors() + t.GetCheckBurnOtpWithLoader(),
              0);

    testsupport::TempDir dir;
    t.ReadConfig("t",
                 IniIn(dir, "k.ini",
                       "[t]\r\ntarget_name=x\r\nebi_available=0\r\nnor_available=1\r\npellix_available=1\r\n"
                       "loader_burn_otp=0\r\nbootrom_burn_otp=1\r\nbootrom_read_otp=0\r\n"
                       "otp_file=o.txt\r\ncur_memory=7\r\ncheck_burn_otp_with_loader=1\r\n"));
    // The file stores 1 for nor_available and pellix_available, yet both getters answer 0 while
    // ebi_available is 0. The answers are derived, so they can differ from the stored text.
    EXPECT_EQ(t.GetNorAvailable(), 0);
    EXPECT_EQ(t.GetPellixAvailable(), 0);
    // Burning counts as supported with the bootrom flag alone, although the loader flag is 0.
    // Reading has neither: bootrom_read_otp is 0 and loader_read_otp is missing.
    EXPECT_EQ(t.IsBurnOtpSupported(), 1);
    EXPECT_EQ(t.IsReadOtpSupported(), 0);
    EXPECT_EQ(t.IsDunaroFamily(), 1);

    t.SetDisableEcc(1);
    // Reset is partial. It clears the name and the burn flag and sets three fields to 1, but the
    // OTP file, the current memory, the burn check and the ECC switch keep their values. Code that
    // reuses a record must set those itself.
    t.Reset();
    EXPECT_EQ(t.GetTargetName(), "");
    EXPECT_EQ(t.GetTargetVisible(), 1);
    EXPECT_EQ(t.GetTargetUartChangeConfig(), 1);
    EXPECT_EQ(t.GetBootRomUartChangeStopParity(), 1);
    EXPECT_EQ(t.GetBootRomBurnOtp(), 0);
    EXPECT_EQ(t.GetOtpFile(), "o.txt");
    EXPECT_EQ(t.GetCurMemory(), 7);
    EXPECT_EQ(t.GetCheckBurnOtpWithLoader(), 1);
    EXPECT_EQ(t.GetDisableEcc(), 1);
}

TEST(TargetConfig, OutOfRangeIndexesGiveAnAbsentRecordAndAreKept) {
    testsupport::TempDir dir;
    // The three memory indexes are 12, -3 and -1, none of which names a device. The one section
    // present gives device 0 a name, so a lookup that wrongly falls back to the first device would
    // be noticed.
    const std::string contents = "[t]\r\ncur_memory=12\r\nloader_memory=-3\r\nsecondloader_memory=-1\r\n"
                                 "[t_memory_device_scram]\r\nlocation_name=Internal RAM\r\n";
    const CIniFile ini = IniIn(dir, "k.ini", contents);
    CTargetConfig t;
    t.ReadConfig("t", ini);

    // Covers an index above the range, two below it and 10 given directly. The caller gets a
    // usable pointer in each case and needs no null check.
    for (CMemoryDevice* m : {t.GetCurrentMemoryDevice(), t.GetLoaderMemoryDevice(),
                             t.GetMemoryDevice(t.GetSecondLoaderMemory()), t.GetMemoryDevice(10)}) {
        EXPECT_EQ(m->GetBaseAddress(), kLocationAbsent);
        EXPECT_EQ(m->GetLocationName(), "");
        // Writing through an absent record must have no lasting effect: the next lookup, after the
        // loop, still shows an empty file name.
        m->SetAppFile("dropped.bin");
    }
    EXPECT_EQ(t.GetCurrentMemoryDevice()->GetAppFile(), "");
    // A const reference selects the const overloads, which must give the same answers as the
    // others.
    const CTargetConfig& view = t;
    EXPECT_EQ(view.GetCurrentMemoryDevice()->GetBaseAddress(), kLocationAbsent);
    EXPECT_EQ(view.GetMemoryDevice(0)->GetLocationName(), "Internal RAM");

    // Link indexes run from 0 to 3, so -1 and 4 are the nearest ones outside at either end.
    for (int index : {-1, 4, 1000}) {
        EXPECT_EQ(t.GetLinkConfig(index)->GetLinkRecord()->type, 0) << index;
        // The absent link is not filled with zeros: its type is 0, but its packet size is 1026.
        EXPECT_EQ(view.GetLinkConfig(index)->GetLinkRecord()->packet_size, 1026) << index;
    }

    // The stored indexes go back to the file as they came.
    t.WriteConfig("t", ini);
    // Identical bytes show two things: the lookups didn't correct the indexes in the record, and
    // nothing set on an absent device reached the file.
    EXPECT_EQ(testsupport::ReadFile(dir / "k.ini"), contents);
    EXPECT_EQ(t.GetCurMemory(), 12);
}

TEST(TargetConfig, OtpLengthIsClampedWhereItSizesArrays) {
    testsupport::TempDir dir;
    struct Case {
        const char* stored;
        int length;
        // Follows (3 * length + 32) / 32, rounded down, from the clamped length: 2048 gives 6176 /
        // 32 = 193, and 40 gives 152 / 32 = 4. Lengths above 2048 count as 2048 and negative ones
        // as 0, which still leaves one int.
        std::size_t arraySize;
    } cases[] = {
        {"512", 512, 49}, {"2048", 2048, 193}, {"99999999", 2048, 193}, {"-32", 0, 1}, {"40", 40, 4}};
    for (const Case& c : cases) {
        const std::string contents = std::string("[t]\r\notp_length=") + c.stored + "\r\n";
        const CIniFile ini = IniIn(dir, "k.ini", contents);
        CTargetConfig t;
        t.ReadConfig("t", ini);
        EXPECT_EQ(t.GetOtpLength(), c.length) << c.stored;
        EXPECT_EQ(t.GetScenario()->GetOtpArray().size(), c.arraySize) << c.stored;
        t.WriteConfig("t", ini);
        // The clamp holds in memory only. Saving an otherwise unchanged record leaves a stored
        // 99999999 or -32 as it was, and does not replace it with 2048 or 0.
        EXPECT_EQ(testsupport::ReadFile(dir / "k.ini"), contents) << c.stored;
    }
}

TEST(TargetConfig, LongTextIsCutOnReading) {
    testsupport::TempDir dir;
    const std::string longName(300, 'n');
    const CIniFile ini = IniIn(dir, "k.ini", "[t]\r\ntarget_name=" + longName + "\r\n");
    CTargetConfig t;
    t.ReadConfig("t", ini);
    // Of 300 characters the first 254 are kept and the other 46 are dropped without an error.
    EXPECT_EQ(t.GetTargetName(), longName.substr(0, 254));
}

TEST(TargetConfig, WorkersReadWhileOneClearsTheFormatRequest) {
    CTargetConfig t;
    t.SetDefault(14);
    t.SetFormatBbm(1);
    t.SetDebugFeaturesEnabled(1);
    std::vector<std::thread> workers;
    // Atomic because four threads add to it; with a plain int the additions themselves would be a
    // data race.
    std::atomic<int> seen{0};
    for (int w = 0; w < 4; ++w) {
        // The worker number is copied because the loop variable changes while the thread runs. The
        // record and the counter are taken by reference, which is valid because the threads are
        // joined before either goes out of scope.
        workers.emplace_back([&t, &seen, w] {
            for (int i = 0; i < 1000; ++i) {
                // A single worker clears the request halfway through its loop while the others may
                // be reading it, so setter and getter have to work together without a lock held by
                // the caller.
                if (w == 0 && i == 500) {
                    t.SetFormatBbm(0);
                }
                // Index -1 sends the four threads through the lookup of an absent device at the
                // same time. The comparison adds 0 as long as they get the absent address.
                seen += t.GetFormatBbm() + t.GetDisableBbm() + t.GetCurrentMemoryDevice()->GetPageSize() +
                        static_cast<int>(t.GetMemoryDevice(-1)->GetBaseAddress() != kLocationAbsent);
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    // The joins above come first, so the cleared value is certain to be visible here.
    EXPECT_EQ(t.GetFormatBbm(), 0);
    // An upper bound, since the exact sum depends on timing: 4 workers * 1000 rounds * at most 1
    // for the request. It holds only if the other three terms add nothing, so a wrong value from
    // one of them can push the sum over 4000.
    EXPECT_LE(seen.load(), 4000);
}
