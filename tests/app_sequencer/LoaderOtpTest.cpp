// OTP registers and chip identifiers through the loader, on simulated USB phones of both OTP families
// (registers by index, target 1; by address, Dunaro target 12), and the word lists on fake links.

#include "DialogueRoads.h"

#include "platform/text/Format.h"

#include <gmock/gmock.h>

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

namespace seqtest {
namespace {

// Each test gives Run a target, fault keys and entries. Run fills the scenario, puts its own burn
// and read sequence in place of the loader phase and plays it against a simulated phone. The test
// then compares three things: the reports, the sequencer's OTP buffer and the words the phone
// itself holds.
class LoaderOtp : public DialogueFixture {
protected:
    // Burn, read and the ids in the loader phase of target `id`, with the scenario's entries.
    UsbPhone Run(int id, const std::string& keys, const std::vector<OtpRegEntry>& entries, int lockWord = 0) {
        Prepare(id, true, CMD_TYPE_BURN_OTP | CMD_TYPE_READ_OTP);
        const int bits = target->GetOtpLength();
        CScenario& s = *target->GetScenario();
        // The scenario keeps OTP values as a flat list of triples: burn flag, address, value.
        // Register 5 thus sits at 15, 16 and 17. The last argument is a size in bits, three words
        // for each 32-bit register and one more for the lock word: 64 bits of OTP give 3 * 64 + 32
        // = 224 bits, or seven words.
        for (std::size_t i = 0; i < entries.size(); ++i) {
            s.SetOtpValue(static_cast<int>(3 * i), entries[i].burn, 3 * bits + 32);
            s.SetOtpValue(static_cast<int>(3 * i + 1), entries[i].address, 3 * bits + 32);
            s.SetOtpValue(static_cast<int>(3 * i + 2), entries[i].value, 3 * bits + 32);
        }
        s.SetOtpValue(static_cast<int>(OtpLockWordIndex(bits)), lockWord, 3 * bits + 32);
        // The boot ROM does not burn: the loader does.
        target->SetCheckBurnOtpWithLoader(1);
        // The lambda holds raw pointers, so the sequencer and target must outlive the run; Run
        // waits for its end below before it returns.
        seq->processLoaderCmd = [s = seq.get(), t = target.get()] {
            s->LD_InitializeDialog();
            int r = s->ProcessWriteOtpCmd();
            // 1 is success: the read follows only a burn that gave 1, and the ids only a read that
            // gave 1, so r is the result of the last step tried.
            if (r == 1) {
                r = s->ProcessReadOtpCmd();
            }
            if (r == 1 && t->IsDunaroFamily() == 1) {
                r = s->ProcessDisplayIdCmd();
            }
            // These run whatever r holds: a burn or read that returned another result still marks
            // the step done, sends the finish and closes the link.
            s->Step() = kStepDone;
            s->SendFinish();
            s->CloseLinkNow();
            return r;
        };
        // The caller's keys come after the fixed ones, one to a line, so a test adds its faults
        // without touching the phone's basic set-up.
        UsbPhone phone = Plug("Target=" + std::to_string(id) + "\nReenumerateDelay=0\nRecord=1\n" + keys);
        EXPECT_TRUE(host.StartUsb(0, phone.name, "3"));
        EXPECT_TRUE(host.RunUntilEnded(0));
        return phone;
    }
    // Entries with the addresses of the target's family.
    static std::vector<OtpRegEntry> Entries(bool dunaro, std::initializer_list<std::pair<int, int>> burns,
                                            int n) {
        // Every register gets an entry with its address, burnt or not; the burn flag and value
        // stay 0 unless `burns` names the index. The indexes in `burns` must be below n, as they
        // are not checked.
        std::vector<OtpRegEntry> e(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            e[static_cast<std::size_t>(i)] = {0, dunaro ? CTargetConfig::GetOtpAddress(i) : i, 0};
        }
        for (const auto& [index, value] : burns) {
            e[static_cast<std::size_t>(index)].burn = 1;
            e[static_cast<std::size_t>(index)].value = value;
        }
        return e;
    }
};

// Registers 2 and 5 are ticked among 16 on target 1 and 64 on target 12. The phone must hold just
// what was asked for, and the buffer must afterwards agree with the phone in every register, not
// only the two burnt.
TEST_F(LoaderOtp, BurntValuesAreReadBackAsThePhoneHoldsThem) {
    for (int id : {1, 12}) {
        SCOPED_TRACE(id);
        FreshSequencer();
        const bool dunaro = id == 12;
        const int n = id == 12 ? 64 : 16;
        UsbPhone phone = Run(id, "", Entries(dunaro, {{2, 0x1234}, {5, 0x0BAD}}, n), dunaro ? 0x03 : 0);
        EXPECT_THAT(Errors(), IsEmpty());
        EXPECT_THAT(Warnings(), IsEmpty());
        const phonesim::Otp& otp = phone.Core().GetChip().OtpRegisters();
        EXPECT_EQ(otp.Word(2), 0x1234u);
        EXPECT_EQ(otp.Word(5), 0x0BADu);
        EXPECT_EQ(otp.Word(3), 0u) << "not ticked";
        const auto& buffer = seq->OtpBuffer();
        // The flag is expected to be 0 even for registers 2 and 5: after the read the buffer no
        // longer carries the burn request, only what was read.
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(buffer[static_cast<std::size_t>(3 * i)], 0);
            EXPECT_EQ(static_cast<uint32_t>(buffer[static_cast<std::size_t>(3 * i + 2)]),
                      otp.Word(static_cast<uint32_t>(i)))
                << i;
        }
        const std::vector<std::string> infos = Infos();
        EXPECT_THAT(infos, Contains("Burning OTP registers"));
        EXPECT_THAT(infos, Contains("Reading OTP registers done"));
        // The lock word follows the 64 triples, at index 3 * 64 = 192. Only this family has it
        // checked here, and only for it does Run ask for the ids.
        if (dunaro) {
            EXPECT_EQ(buffer[3 * 64], 0x03);
            EXPECT_EQ(otp.LockWord(), 0x03u);
            EXPECT_THAT(infos, Contains("Lock bits have been burnt"));
            const phonesim::ChipIdentity& chip = phone.Core().GetChip().Identity();
            EXPECT_THAT(infos, Contains(platform::text::Format("Device id 0x%08x%08x%08x%08x",
                                                               chip.deviceId[0], chip.deviceId[1],
                                                               chip.deviceId[2], chip.deviceId[3])));
            EXPECT_THAT(infos, Contains(platform::text::Format("Chip id 0x%08x%08x", chip.chipId[0],
                                                               chip.chipId[1])));
        }
        // Takes this round's phone off the bus before another is plugged.
        sim->Unplug(phone.name);
    }
}

TEST_F(LoaderOtp, StatusBitsAndRecordsOfARegisterBurnAreWarned) {
    // Status 0x0C and, in the record of register 0, code 0x0A (records follow the command and size words).
    UsbPhone phone = Run(1, "TamperBus1=CMD_LD_BURN_OTP,1,0,0C\nTamperBus2=CMD_LD_BURN_OTP,1,8,0A000000",
                         Entries(false, {{0, 0x42}}, 16));
    // A burn the chip turns down gives warnings, not an error. Status 0x0C joins two bits: 0x08,
    // which the next test uses alone for registers not burnt, and 0x04 for the general lock bit.
    // The third line comes from the record at byte 8, after two 4-byte words, and names the
    // address and value of the entry, 0x000 and 0x42.
    EXPECT_THAT(Errors(), IsEmpty());
    EXPECT_THAT(Warnings(), ElementsAre("Burning OTP not possible: General lock bit set",
                                        "Following OTP registers have not been burnt",
                                        "Register already written: @ 0x000 value to be burnt: 0x00000042"));
}

TEST_F(LoaderOtp, LockBitsFollowOnlyAWholeRegisterBurn) {
    // The register burn says a register was not burnt: the lock word is left, the run ends.
    UsbPhone phone = Run(12, "TamperBus=CMD_LD_BURN_OTP,1,0,08", Entries(true, {{1, 0x9}}, 64), 0xC0);
    EXPECT_THAT(Errors(), ElementsAre("Err 000 - Lock bits not burnt: OTP registers were not all burnt"));
    // On this family the registers and the lock word go in two burn commands, in that order. A
    // count of 1 shows that the run ended between them.
    EXPECT_EQ(phone.Core().Calls(CMD_LD_BURN_OTP), 1u);
    EXPECT_EQ(phone.Core().GetChip().OtpRegisters().LockWord(), 0u);
}

TEST_F(LoaderOtp, ALockBitThatDidNotBurnIsNamed) {
    // No register is ticked, yet the lock word's burn is still the second one, so the tamper key
    // names call 2. Bytes 40000000 are the word 0x40, low byte first, put at byte 4 of the answer,
    // while 0xC0 asked for two bits.
    UsbPhone phone = Run(12, "TamperBus=CMD_LD_BURN_OTP,2,4,40000000", Entries(true, {}, 64), 0xC0);
    EXPECT_THAT(Errors(), IsEmpty());
    // The general message still comes; the warning that starts with "But" qualifies it.
    EXPECT_THAT(Infos(), Contains("Lock bits have been burnt"));
    EXPECT_THAT(Warnings(), ElementsAre("But SEC BOOT LOCK bit not burn"));
}

TEST_F(LoaderOtp, ARefusedWordListNeverReachesTheBurn) {
    // The first load of data answers 602. The list has to be in the phone before the burn command
    // is sent, so a failed load ends the run with that code and leaves the registers untouched.
    UsbPhone phone = Run(1, "Inject1=CMD_LD_LOAD_DATA,1,602", Entries(false, {{0, 1}}, 16));
    EXPECT_THAT(Errors(), ElementsAre("Err 602 - Error during USB communication"));
    EXPECT_EQ(phone.Core().Calls(CMD_LD_BURN_OTP), 0u);
}

// The word lists themselves, for two registers, on fake links.
class OtpLists : public SequencerFixture {
protected:
    // Target `id` with 64 bits of OTP (two registers), read back from a settings file.
    void UseTwoRegisters(int id) {
        UseTarget(id);
        const std::string ini = (dir / "t.ini").string();
        // The whole section is written before one key in it is changed, so that reading it back
        // gives the target its other settings again along with the new length.
        target->WriteConfig("t", CIniFile(ini));
        CIniFile(ini).WriteInt("t", "otp_length", 64, 10);
        target->ReadConfig("t", CIniFile(ini));
        ASSERT_EQ(target->GetOtpLength(), 64);
        CScenario& s = *target->GetScenario();
        // Two triples and the lock word: register 0 is ticked with address 0x11 and value 0xAAAA,
        // register 1 is not ticked but has 0x22 and 0xBBBB, and 0x05 is the lock word. The values
        // all differ from one another apart from the flags, so a misplaced word shows in the
        // lists.
        const int values[] = {1, 0x11, 0xAAAA, 0, 0x22, 0xBBBB, 0x05};
        for (int k = 0; k < 7; ++k) {
            s.SetOtpValue(k, values[k], 3 * 64 + 32);
        }
        UseFakeLink(true);
        Start();
        host.advance = false;
        seq->Post(KORVANEAPP_MMITOTHREAD_START, 0, 0); // the worker takes its report window
        ASSERT_TRUE(host.Run(*seq, [this] { seq->OpenLink(); }));
    }
    static std::vector<uint32_t> Words(const std::vector<uint8_t>& bytes) {
        // Only whole words count: 10 bytes give two words and the last two bytes are left out.
        std::vector<uint32_t> w(bytes.size() / 4);
        for (std::size_t i = 0; i < w.size(); ++i) {
            CSequencer::ReadU32Le(bytes.data() + 4 * i, w[i]);
        }
        return w;
    }
};

TEST_F(OtpLists, BothFamiliesSendTheirWordLists) {
    struct Case {
        int target;
        std::vector<std::vector<uint32_t>> loads;
        std::vector<uint32_t> read;
    };
    // Target 1 sends one list: 1, the length in bits, then the triples, without the lock word.
    // Target 12 sends 1 and the triples, then a second list of 2 and the lock word. A read begins
    // with the byte count of what follows: 28 is seven words, a 1 and two triples. Those triples
    // carry the registers' own addresses, not the scenario's 0x11 and 0x22.
    const Case cases[] = {
        {1, {{1, 64, 1, 0x11, 0xAAAA, 0, 0x22, 0xBBBB}}, {28, 1, 0, 0, 0, 0, 1, 0}},
        {12, {{1, 1, 0x11, 0xAAAA, 0, 0x22, 0xBBBB}, {2, 0x05}}, {28, 1, 0, 0x100, 0, 0, 0x101, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        FreshSequencer();
        UseTwoRegisters(c.target);
        // Every answer as long as asked for, status 0.
        fakelink::S().onSend = [](const fakelink::Call& call, uint8_t* rx, int* received) {
            // A call may bring no answer buffer, but its length is reported all the same. The
            // zeros matter too: a status of 0x08 would stop the second family before its lock word
            // list.
            if (rx != nullptr) {
                std::fill_n(rx, call.rxLength, 0);
            }
            *received = call.rxLength;
            return 1;
        };
        EXPECT_TRUE(host.Run(*seq, [this] {
            EXPECT_EQ(seq->LD_BurnOtp(), 1);
            EXPECT_EQ(seq->LD_ReadOtp(), 1);
        }));
        std::vector<std::vector<uint32_t>> loads;
        for (const fakelink::Call& call : fakelink::CallsOf(CMD_LD_LOAD_DATA)) {
            loads.push_back(Words(call.tx));
        }
        // Both steps have run by now, yet only the burn's lists are expected: the read carries its
        // list in its own command.
        EXPECT_EQ(loads, c.loads);
        const auto reads = fakelink::CallsOf(CMD_LD_READ_OTP);
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(Words(reads[0].tx), c.read);
        // The leading size word is not part of the answer: eight words sent, 4 * 7 = 28 bytes
        // back.
        EXPECT_EQ(reads[0].rxLength, static_cast<int>(4 * (c.read.size() - 1)));
        EXPECT_EQ(reads.size(), c.target == 12 ? 2u : 1u);
        if (c.target == 12) {
            // The lock word is read on its own: 8 bytes follow, a 2 and an empty word for the
            // value.
            EXPECT_EQ(Words(reads[1].tx), (std::vector<uint32_t>{8, 2, 0}));
        }
    }
}

TEST_F(OtpLists, OnlyAWholeAnswerToAReadThatSucceededIsTheChipsOtp) {
    struct Case {
        int result;
        int shortBy;
        int expected; // result of the read, or -1 when the run ends
        const char* error;
    };
    // Results 301 and 600 go back to the caller without a warning. The others end the run, and so
    // does a result of 1 when the answer is 4 bytes short: success alone is not enough.
    const Case cases[] = {
        {301, 0, 301, nullptr},
        {600, 0, 600, nullptr},
        {305, 0, -1, "Err 305 - Error during USB communication : STALL packet received"},
        {306, 0, -1, "Err 306 - Link error during read OTP"},
        {0, 0, -1, "Err 000 - Link error during read OTP"},
        {1, 4, -1, "Err 001 - Return data size error during read OTP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        FreshSequencer();
        UseTwoRegisters(1);
        fakelink::S().onSend = [&c](const fakelink::Call& call, uint8_t*, int* received) {
            *received = call.rxLength - c.shortBy;
            // Only the read gets the case's result; other commands succeed, so nothing else can
            // end the run first.
            return call.command == CMD_LD_READ_OTP ? c.result : 1;
        };
        int r = 0;
        // When the run ends early the assignment is never reached and r stays 0, so `ran` tells
        // the two outcomes apart.
        const bool ran = host.Run(*seq, [&] { r = seq->LD_ReadOtp(); });
        if (c.expected >= 0) {
            EXPECT_TRUE(ran);
            EXPECT_EQ(r, c.expected);
            EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_WARNING), IsEmpty());
        } else {
            EXPECT_FALSE(ran);
            const std::vector<std::string> errors = host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR);
            const std::vector<std::string> warnings = host.Texts(0, KORVANEAPP_THREADTOMMI_WARNING);
            // The text may arrive as an error or as a warning; the case fixes its wording, not
            // which of the two it is.
            EXPECT_TRUE(std::find(errors.begin(), errors.end(), c.error) != errors.end() ||
                        std::find(warnings.begin(), warnings.end(), c.error) != warnings.end());
        }
    }
}

} // namespace
} // namespace seqtest
