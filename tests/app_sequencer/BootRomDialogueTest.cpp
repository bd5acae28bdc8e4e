// The boot-ROM dialogue and the boot-ROM phase on simulated phones: protection and the security object,
// the serial settings, a phone that never answers, the chip signature of protected chips, the OTP burn
// and the report order of a loader download.

#include "BadFiles.h"
#include "DialogueRoads.h"

#include "phonesim/core/Signature.h"
#include "platform/profile/Profile.h"
#include "platform/text/Format.h"
#include "security/SecurityAES.h"
#include "security/SecurityPKI.h"

#include <gmock/gmock.h>

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

namespace seqtest {
namespace {

constexpr const char* kAesKey = "00112233445566778899AABBCCDDEEFF";

class BootRomDialogue : public DialogueFixture {
protected:
    // The dialogue alone, as a step of the worker; false when it ended the run.
    bool Dialogue() {
        return host.Run(*seq, [this] {
            if (const int r = seq->RunBootRomDialogue(); r != 1) {
                throw r;
            }
        });
    }
};

TEST_F(BootRomDialogue, TheProtectionRegisterSetsTheChipsSecurityState) {
    struct Case {
        const char* what;
        int target;
        std::string keys;
        std::string pkiIni; // "" : no pki_data.ini
        std::vector<std::string> infos;
        std::vector<std::string> warnings;
        std::vector<std::string> errors;
        int secure, pki, kind, magic;
    };
    const std::string hcm = "[pki_keys]\nhcm_key_flag=0x04110100\n";
    const Case cases[] = {
        {"OTP 31 0x40000002: PKI mode, 8-byte magic, not secure",
         14,
         "Protection=pki\nChallengeKind=2\nSecure=0",
         "",
         {"Unprotected device detected", "PKI security mode detected"},
         {"Ini file with keys for PKI security not found"},
         {},
         0,
         1,
         2,
         8},
        {"a secure PKI chip needs its keys",
         14,
         "Protection=pki\nChallengeKind=1",
         "",
         {"Protected device detected", "PKI security mode detected"},
         {},
         {"Err 322 - Ini file with keys for PKI security not found"},
         1,
         1,
         1,
         0},
        {"an unlock without a root key to certify it is refused before it is sent",
         14,
         "Protection=pki\nChallengeKind=1",
         hcm,
         {"Protected device detected", "PKI security mode detected"},
         {"Root key not enabled in pki_data.ini"},
         {"Err 000 - Error while signing HCM feature Challenge with OpenSSL"},
         1,
         1,
         1,
         4},
        {"an AES chip of a PKI target",
         14,
         "Protection=aes",
         "",
         {"Protected device detected"},
         {},
         {},
         1,
         0,
         0,
         0},
        {"the AES test reads the secure address",
         7,
         "Protection=aes",
         "",
         {"Protected device detected"},
         {},
         {},
         1,
         0,
         0,
         0},
        {"an open chip", 7, "", "", {}, {}, {}, 0, 0, 0, 0},
        {"Dunaro 0x104 secure download and HCM bits",
         12,
         "Protection=pki",
         "",
         {"Protected device using PKI features detected"},
         {},
         {"Err 322 - Ini file with keys for PKI security not found"},
         1,
         1,
         3,
         0},
        {"Dunaro HCM bit without its key",
         12,
         "Protection=pki",
         "[pki_keys]\nroot_key_flag=0x03010100\n",
         {"Protected device using PKI features detected"},
         {},
         {"Err 000 - Unlock HCM key missing in pki_data.ini while OTP bit is set"},
         1,
         1,
         3,
         16},
        {"Dunaro protected by arm_jtag_lock alone",
         12,
         "",
         "[pki_keys]\narm_jtag_lock=0x1\n",
         {"Protected device using PKI features detected"},
         {"In pki_data.ini file, arm_jtag_lock found set to 1",
          "Device considered as protected only using the Unlock Debug PKI feature"},
         {"Err 602 - Error during get Magic Number"},
         1,
         1,
         3,
         0},
        {"Dunaro unprotected", 12, "", "", {"Unprotected device detected"}, {}, {}, 0, 0, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(dir / "pki_data.ini");
        if (!c.pkiIni.empty()) {
            WorkFile("pki_data.ini", c.pkiIni);
        }
        WorkFile("key.txt", kAesKey);
        FreshSequencer();
        Prepare(c.target, true);
        UsbPhone phone =
            OpenUsb("Target=" + std::to_string(c.target) + "\n" + (c.keys.empty() ? "" : c.keys + "\n") +
                    "AesKeyFile=" + (dir / "key.txt").string());
        EXPECT_EQ(Dialogue(), c.errors.empty());
        std::vector<std::string> security;
        for (const std::string& i : Infos()) {
            if (i.find("detected") != std::string::npos) {
                security.push_back(i);
            }
        }
        EXPECT_EQ(security, c.infos);
        EXPECT_EQ(Warnings(), c.warnings);
        EXPECT_EQ(Errors(), c.errors);
        EXPECT_EQ(seq->SecureChip(), c.secure);
        EXPECT_EQ(seq->PkiProtected(), c.pki);
        EXPECT_EQ(seq->ChallengeKind(), c.kind);
        if (c.errors.empty() || c.magic != 0) {
            EXPECT_EQ(seq->MagicLength(), c.magic);
        }
        // PKI chips get a PKI object, AES-capable targets an AES one on the working folder.
        const bool aesTarget = target->GetAesSupported() != 0;
        if (c.pki == 1) {
            EXPECT_NE(dynamic_cast<const CSecurityPKI*>(seq->Security()), nullptr);
            EXPECT_EQ(seq->Security()->GetKeyDirectory(), dir.path().string());
        } else if (aesTarget) {
            EXPECT_NE(dynamic_cast<const CSecurityAES*>(seq->Security()), nullptr);
        }
        sim->Unplug(phone.name);
    }
}

TEST_F(BootRomDialogue, APkiIniThatIsNoFileIsNamedAndEndsTheRun) {
    struct Case {
        int target;
        testsupport::BadFile kind;
        const char* keys;
    };
    constexpr const char* kPki = "\nProtection=pki\nChallengeKind=1";
    std::vector<testsupport::BadFile> kinds = testsupport::kBadFiles;
    kinds.push_back(testsupport::BadFile::LinkLoop); // was taken for a missing file
    std::vector<Case> cases;
    for (const testsupport::BadFile kind : kinds) {
        cases.push_back({14, kind, kPki});
        // An open Dunaro chip is protected by the arm_jtag_lock the file may hold: it is no
        // "Unprotected device" for a file that cannot be read.
        cases.push_back({12, kind, ""});
    }
    cases.push_back({12, testsupport::BadFile::Fifo, kPki}); // Dunaro reads its arm_jtag_lock first
    const std::filesystem::path ini = dir / "pki_data.ini";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.target << c.keys << " " << testsupport::Name(c.kind));
        std::filesystem::remove(ini);
        testsupport::PlaceBadFile(c.kind, ini, platform::profile::kFileLimit);
        FreshSequencer();
        Prepare(c.target, true);
        UsbPhone phone = OpenUsb("Target=" + std::to_string(c.target) + c.keys);
        bool ended = true;
        EXPECT_TRUE(testsupport::EndsWithoutWaiting({ini}, [&] { ended = !Dialogue(); }));
        EXPECT_TRUE(ended);
        EXPECT_THAT(Warnings(), Contains(testsupport::RefusalText(c.kind, ini, "16 MiB")));
        EXPECT_EQ(Errors(), std::vector<std::string>{"Err 321 - Wrong Pki ini file"});
        EXPECT_THAT(Infos(), Not(Contains("Unprotected device detected")));
        sim->Unplug(phone.name);
        std::filesystem::remove(ini);
    }
}

TEST_F(BootRomDialogue, TheProductIdIsShownLastByteFirstAndKeptAsReceived) {
    Prepare(3, true);
    UsbPhone phone = OpenUsb("Target=3\nSerial=0x1234");
    ASSERT_TRUE(Dialogue());
    const phonesim::Bytes id = phone.Core().GetChip().Identity().productId;
    ASSERT_EQ(id.size(), 5u);
    EXPECT_EQ(seq->ProductIdLength(), 5);
    EXPECT_TRUE(std::equal(id.begin(), id.end(), seq->ProductId().begin()));
    EXPECT_THAT(Infos(),
                Contains(platform::text::Format("Thread Id : 00, Product ID - 0x%02X%02X%02X%02X%02X", id[4],
                                                id[3], id[2], id[1], id[0])));
    EXPECT_THAT(Infos(), Contains(testing::StartsWith("SCROM Version - Tavix")));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_STATUS), ElementsAre("Host Control Mode entered"));
}

TEST_F(BootRomDialogue, SerialCharacterFormatFollowsTheUserSettings) {
    struct Case {
        int databit, parity, stopbit;
        std::vector<phonesim::Bytes> format; // CMD_BR_CHANGE_UART_CONFIG parameters
        const char* error;
    };
    const Case cases[] = {
        {3, 1, 2, {{0x0C}}, nullptr},
        {3, 2, 0, {{0x18}}, nullptr},
        {2,
         0,
         0,
         {},
         "Err 001 - Error during change UART config with Bootrom. Change of word length forbidden"},
        {3, 3, 0, {}, "Err 001 - Error during change UART config with Bootrom (bad parity)"},
        {3, 0, 1, {}, "Err 001 - Error during change UART config with Bootrom. Bad number of stop bits"},
    };
    int com = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.databit << c.parity << c.stopbit);
        FreshSequencer();
        Prepare(1, false);
        LinkRecord& user = *target->GetLinkConfig(LINK_BR_USER)->GetLinkRecord();
        user.databit = c.databit;
        user.parity = c.parity;
        user.stopbit = c.stopbit;
        auto phone = OpenSerial("Target=1", ++com);
        EXPECT_EQ(Dialogue(), c.error == nullptr);
        phone->Inspect([&](phonesim::PhoneCore& core) {
            EXPECT_EQ(ParamsOf(core, CMD_BR_CHANGE_BAUDRATE).size(), 1u) << "the baud rate changed first";
            EXPECT_EQ(ParamsOf(core, CMD_BR_CHANGE_UART_CONFIG), c.format);
            return 0;
        });
        if (c.error != nullptr) {
            EXPECT_THAT(Errors(), ElementsAre(c.error));
        } else {
            EXPECT_THAT(Errors(), IsEmpty());
            EXPECT_EQ(seq->Record().parity, c.parity);
            EXPECT_EQ(seq->Record().stopbit, c.stopbit);
        }
    }
}

TEST_F(BootRomDialogue, ASilentSerialPhoneIsWaitedForUntilStop) {
    // The connection request (the serial library's own wait) and the synchronisation of Dunaro: the
    // phone may be powered any time later; the window's STOP (the abort flag and the abort function)
    // ends the wait.
    for (int id : {1, 10}) {
        SCOPED_TRACE(id);
        FreshSequencer();
        Prepare(id, false);
        SilentLine line(60 + id);
        ASSERT_TRUE(host.StartSerial(0, 60 + id));
        ASSERT_TRUE(host.RunUntil([&] { return line.RequestCame(); }));
        clock->Advance(600000);
        EXPECT_FALSE(host.RunUntil([&] { return host.Ended(0); }, 300)) << "still waiting";
        seq->Link().Functions().ComSetAbort(1);
        seq->Link().Functions().ComAbortDialog(0);
        ASSERT_TRUE(host.RunUntilEnded(0, 10000));
        seq->Link().Functions().ComSetAbort(0);
        EXPECT_THAT(Errors(), ElementsAre("Err 300 - Error in Initialize Boot ROM dialog"));
        if (id == 10) {
            EXPECT_THAT(Infos(), Contains("Please power up the target."));
            EXPECT_THAT(Infos(), Contains("Abort received in WaitSynchro"));
        }
        EXPECT_THAT(Log(), Not(testing::HasSubstr("UART MANAGER,3,CMD 51 result 306")))
            << "an unpowered phone fills no log";
    }
}

TEST_F(BootRomDialogue, ProtectedChipsSignaturesEqualThePhonesPlainOne) {
    for (int id : {14, 7}) {
        SCOPED_TRACE(id);
        FreshSequencer();
        WorkFile("key.txt", kAesKey);
        WorkFile("SecretKey.txt", kAesKey);
        Prepare(id, true, CMD_TYPE_CALCSIG);
        UsbPhone phone = Plug("Target=" + std::to_string(id) +
                              "\nProtection=aes\nAesKeyFile=" + (dir / "key.txt").string());
        ASSERT_TRUE(host.StartUsb(0, phone.name, "3"));
        ASSERT_TRUE(host.RunUntilEnded(0));
        EXPECT_THAT(Errors(), IsEmpty());
        EXPECT_EQ(host.Messages(0).back(), KORVANEAPP_THREADTOMMI_FINISH);
        const phonesim::ChipIdentity& chip = phone.Core().GetChip().Identity();
        const phonesim::Bytes plain = phonesim::ChipDigest(chip, "signature", chip.signatureLength);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), seq->Signature().begin()));
        EXPECT_THAT(Infos(), Contains(testing::StartsWith("Encrypted signature[3-0]: 0x")));
        EXPECT_THAT(Infos(), Contains(platform::text::Format("Decrypted signature[3-0]: 0x%02x%02x%02x%02x",
                                                             plain[3], plain[2], plain[1], plain[0])));
    }
}

TEST_F(BootRomDialogue, ASignatureAnswerCutShortIsRefused) {
    WorkFile("key.txt", kAesKey);
    WorkFile("SecretKey.txt", kAesKey);
    Prepare(14, true, CMD_TYPE_CALCSIG);
    // Control mode cuts every answer at wTransferSize: the 77-byte answer arrives as 76.
    UsbPhone phone =
        Plug("Target=14\nProtection=aes\nTransferSize=76\nAesKeyFile=" + (dir / "key.txt").string());
    ASSERT_TRUE(host.StartUsb(0, phone.name, "3"));
    ASSERT_TRUE(host.RunUntilEnded(0));
    EXPECT_THAT(Errors(), ElementsAre("Err 000 - Error signature received too short"));
}

TEST_F(BootRomDialogue, ASecureChipWithoutAesKeyObjectCannotDecrypt) {
    // Without an object, or with the PKI one (whose neutral decryption would hand the buffer on as it
    // is), in CCM mode (target 14) and block by block (target 3).
    for (int id : {14, 3}) {
        for (bool pki : {false, true}) {
            SCOPED_TRACE(std::to_string(id) + (pki ? " PKI object" : " no object"));
            FreshSequencer();
            Prepare(id, true, CMD_TYPE_CALCSIG);
            UsbPhone phone = OpenUsb("Target=" + std::to_string(id));
            seq->SecureChip() = 1;
            seq->SetSecurity(pki ? std::make_unique<CSecurityPKI>() : nullptr);
            EXPECT_FALSE(host.Run(*seq, [this] { seq->ProcessCalcSignature(); }));
            EXPECT_THAT(Errors(), ElementsAre("Err 000 - Error during data decryption"));
            sim->Unplug(phone.name);
        }
    }
}

TEST_F(BootRomDialogue, ASignatureLongerThanItsRoomIsRefused) {
    Prepare(14, true, CMD_TYPE_CALCSIG);
    UsbPhone phone = OpenUsb("Target=14");
    seq->SignatureLength() = 33;
    EXPECT_FALSE(host.Run(*seq, [this] { seq->ProcessCalcSignature(); }));
    EXPECT_THAT(Errors(), ElementsAre("Err 000 - Signature length 33 not supported"));
    EXPECT_EQ(phone.Core().Calls(CMD_BR_GET_SIGNATURE), 0u);
}

TEST_F(BootRomDialogue, ReportsOfAOneStageLoaderDownloadComeInOrder) {
    Prepare(3, true);
    host.advance = false;
    UsbPhone phone = Plug("Target=3\nReenumerateDelay=0\n");
    ASSERT_TRUE(host.StartUsb(0, phone.name, "3"));
    ASSERT_TRUE(host.RunUntil([&] {
        const auto m = host.Messages(0);
        return !m.empty() && (m.back() == KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE ||
                              m.back() == KORVANEAPP_THREADTOMMI_ERROR);
    }));
    const std::vector<std::string> infos = Infos();
    ASSERT_EQ(infos.size(), 9u);
    EXPECT_EQ(infos[0], "Device connected to port: 3");
    EXPECT_EQ(infos[1], "Link type set to USBH");
    EXPECT_THAT(infos[2], testing::StartsWith("Thread Id : 00, Product ID - 0x"));
    EXPECT_THAT(infos[3], testing::StartsWith("SCROM Version - "));
    EXPECT_THAT(infos[4], testing::StartsWith("Chipset Version - "));
    EXPECT_EQ(
        std::vector<std::string>(infos.begin() + 5, infos.end()),
        (std::vector<std::string>{"Boot rom initialization complete", "Downloading Loader in Internal RAM",
                                  "Main Loader has been uploaded.", "Main Loader has been started."}));
    // One progress text per 512-byte frame, between the download's start and its end.
    const auto reports = host.Reports(0);
    std::size_t progress = 0;
    bool afterStart = false;
    for (const Report& r : reports) {
        afterStart = afterStart || r.text == "Downloading Loader in Internal RAM";
        if (r.message == KORVANEAPP_THREADTOMMI_PROGRESS) {
            EXPECT_TRUE(afterStart);
            ++progress;
        }
    }
    EXPECT_EQ(progress, (seq->MainLoader().size() + 511) / 512);
    EXPECT_EQ(host.Messages(0).back(), KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE);
    EXPECT_EQ(reports.back().phase, SEQ_DWL_MAIN_LOADER_DONE);
    EXPECT_THAT(Log(), testing::HasSubstr(",0,APPLI,CALL,2,CSequencer::ProcessDwlMainLoader()\n"));
    EXPECT_THAT(Log(), testing::HasSubstr(",0,APPLI,END CALL,2,CSequencer::ProcessBootRomCmd(), Result=1\n"));
}

TEST_F(BootRomDialogue, TheStopPointHoldsTheWorkerUntilTheBoxIsClosed) {
    Prepare(3, true);
    target->SetStopPoint(1);
    host.advance = false;
    UsbPhone phone = Plug("Target=3\nReenumerateDelay=0\n");
    std::vector<int> phaseAtBox;
    host.onReport = [&](const Report& r) {
        if (r.message == KORVANEAPP_THREADTOMMI_STOP_POINT) {
            phaseAtBox.push_back(r.phase);
        }
    };
    ASSERT_TRUE(host.StartUsb(0, phone.name, "3"));
    ASSERT_TRUE(host.RunUntil([&] {
        const auto m = host.Messages(0);
        return !m.empty() && m.back() == KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE;
    }));
    EXPECT_THAT(
        host.Texts(0, KORVANEAPP_THREADTOMMI_STOP_POINT),
        ElementsAre("Loader downloaded: \n    Possible to attach T32 to device target\n\n    Click ok to "
                    "continue..."));
    EXPECT_THAT(phaseAtBox, ElementsAre(SEQ_STARTED)) << "the phase result waits for the box";
}

class BootRomBurn : public DialogueFixture {
protected:
    // Only burn OTP, through the boot ROM of target `id`, with the scenario's entries set.
    void BurnRun(int id, const std::vector<OtpRegEntry>& entries, const std::string& keys) {
        Prepare(id, true, CMD_TYPE_BURN_OTP);
        const int bits = target->GetOtpLength();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].burn == 0 && entries[i].value == 0) {
                continue;
            }
            target->GetScenario()->SetOtpValue(static_cast<int>(3 * i), entries[i].burn, 3 * bits);
            target->GetScenario()->SetOtpValue(static_cast<int>(3 * i + 1), entries[i].address, 3 * bits);
            target->GetScenario()->SetOtpValue(static_cast<int>(3 * i + 2), entries[i].value, 3 * bits);
        }
        phone = Plug("Target=" + std::to_string(id) + "\nReenumerateDelay=0\nRecord=1\n" + keys);
        ASSERT_TRUE(host.StartUsb(0, phone.name, "3"));
        ASSERT_TRUE(host.RunUntilEnded(0));
    }
    std::vector<phonesim::Bytes> Burns() { return ParamsOf(phone.Core(), CMD_BR_BURN_OTP); }
    UsbPhone phone;
};

TEST_F(BootRomBurn, OnlyTickedRegistersWithAValueAreBurnt) {
    std::vector<OtpRegEntry> entries(16, OtpRegEntry{0, 0, 0});
    entries[3] = {1, 3, 0x12345678};
    entries[4] = {0, 4, 0x0BADF00D}; // a value, not ticked
    entries[5] = {1, 5, 0};          // ticked, nothing to burn
    BurnRun(1, entries, "");
    EXPECT_THAT(Errors(), IsEmpty());
    EXPECT_THAT(Burns(), ElementsAre(phonesim::Bytes{3, 0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(phone.Core().GetChip().OtpRegisters().Word(3), 0x12345678u);
    EXPECT_EQ(phone.Core().GetChip().OtpRegisters().Word(4), 0u);
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_STATUS), Contains("Burn OTP done"));
    // No loader: the run ends in the boot ROM.
    EXPECT_EQ(host.Messages(0).back(), KORVANEAPP_THREADTOMMI_FINISH);
    EXPECT_EQ(phone.Core().Calls(CMD_BR_LOAD_DATA), 0u);
    EXPECT_EQ(phone.Core().Calls(CMD_BR_READ_OTP), 1u) << "the burn's check that the phone is there";
}

TEST_F(BootRomBurn, NothingToBurnSendsNothing) {
    BurnRun(1, {}, "");
    EXPECT_THAT(Errors(), IsEmpty());
    EXPECT_TRUE(Burns().empty());
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_STATUS), Contains("Burn OTP done"));
}

TEST_F(BootRomBurn, ARefusedRegisterIsExplainedAndEndsTheRun) {
    struct Case {
        int target;
        int index;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {1, 12, {"OTP Reg 11 to 15 cannot be burnt", "Check allowed OTP access rights"}},
        {5, 24, {"OTP Reg 24 to 31 cannot be burnt", "Check allowed OTP access rights"}},
        {1, 2, {"OTP register cannot be burnt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        FreshSequencer();
        std::vector<OtpRegEntry> entries(static_cast<std::size_t>(c.index + 2), OtpRegEntry{0, 0, 0});
        entries[static_cast<std::size_t>(c.index)] = {1, c.index, 0x55};
        entries[static_cast<std::size_t>(c.index + 1)] = {1, c.index + 1, 0x66};
        BurnRun(c.target, entries, "Inject1=CMD_BR_BURN_OTP,1,600");
        EXPECT_EQ(Warnings(), c.warnings);
        EXPECT_THAT(Errors(), ElementsAre("Err 600 - Error in SequencerFSM"));
        EXPECT_EQ(Burns().size(), 1u) << "the registers after it are left";
        sim->Unplug(phone.name);
    }
}

TEST_F(BootRomBurn, APhoneLostDuringTheBurnIsNoBurnDone) {
    std::vector<OtpRegEntry> entries(4, OtpRegEntry{0, 0, 0});
    entries[2] = {1, 2, 0x77};
    // Find the burn's place among the phone's commands on a first phone, then lose a second one there.
    BurnRun(1, entries, "");
    std::size_t at = 0;
    const auto& record = phone.Core().Recorded();
    while (at < record.size() && record[at].command != CMD_BR_BURN_OTP) {
        ++at;
    }
    ASSERT_LT(at, record.size());
    sim->Unplug(phone.name);
    FreshSequencer();
    BurnRun(1, entries, "UnplugAtCommand=" + std::to_string(at + 1));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_STATUS), Not(Contains("Burn OTP done")));
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_THAT(Errors()[0], testing::HasSubstr("Error during burn OTP"));
}

TEST_F(BootRomBurn, ASignatureAloneComesFromTheBootRomAlsoWhenTheLoaderBurnsOtp) {
    Prepare(1, true, CMD_TYPE_CALCSIG);
    target->SetCheckBurnOtpWithLoader(1);
    phone = Plug("Target=1\nReenumerateDelay=0\n");
    ASSERT_TRUE(host.StartUsb(0, phone.name, "3"));
    ASSERT_TRUE(host.RunUntilEnded(0));
    EXPECT_THAT(Errors(), IsEmpty());
    EXPECT_EQ(phone.Core().Calls(CMD_BR_GET_SIGNATURE), 1u);
    EXPECT_EQ(phone.Core().Calls(CMD_BR_LOAD_DATA), 0u);
    EXPECT_EQ(host.Messages(0).back(), KORVANEAPP_THREADTOMMI_FINISH);
}

// Where the loader burns the OTP registers, a burn alone brings it up and the boot ROM burns nothing.
TEST_F(BootRomBurn, AnOtpBurnTheLoaderDoesBringsTheLoaderUpAndBurnsNothingThroughTheBootRom) {
    struct Case {
        const char* what;
        int target;
        int burnWithLoader;
    };
    const Case cases[] = {
        {"the target's setting", 1, 1},
        {"a Dunaro target", 12, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshSequencer();
        Prepare(c.target, true, CMD_TYPE_BURN_OTP);
        target->SetCheckBurnOtpWithLoader(c.burnWithLoader);
        const int bits = target->GetOtpLength();
        target->GetScenario()->SetOtpValue(9, 1, 3 * bits);
        target->GetScenario()->SetOtpValue(10, 3, 3 * bits);
        target->GetScenario()->SetOtpValue(11, 0x12345678, 3 * bits);
        phone = Plug("Target=" + std::to_string(c.target) + "\nReenumerateDelay=0\nRecord=1\n");
        ASSERT_TRUE(host.StartUsb(0, phone.name, "3"));
        ASSERT_TRUE(host.RunUntilEnded(0));
        EXPECT_THAT(Errors(), IsEmpty());
        EXPECT_THAT(Burns(), IsEmpty());
        EXPECT_GT(phone.Core().Calls(CMD_BR_LOAD_DATA), 0u) << "the loader was brought up";
        sim->Unplug(phone.name);
    }
}

} // namespace
} // namespace seqtest
