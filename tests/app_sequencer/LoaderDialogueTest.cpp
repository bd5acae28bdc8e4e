// The loader dialogue on simulated USB phones: memory types and their parameter frames, the database
// lookup and its failures, answers no phone gives, transfer sizes, and the loader's OTP, chip ids and
// protected-chip test.

#include "DialogueRoads.h"

#include <gmock/gmock.h>

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

namespace seqtest {
namespace {

// Each test describes its phone by keys and, where the host side has to differ too, by the prepare
// hook. Run then drives the complete dialogue, and the test reads the reports, the sequencer's
// parameters and the returned phone's call counts.
class LoaderDialogue : public DialogueFixture {
protected:
    // A whole run of target `id` on a USB phone of the keys, to the end of the loader road.
    UsbPhone Run(int id, const std::string& keys, int cmd = CMD_TYPE_ERASE | CMD_TYPE_WRITE) {
        // Prepare comes first because the hook changes the target and job it has set up. Both have
        // to be done before StartUsb, when the worker begins to use them.
        Prepare(id, true, cmd);
        if (prepare) {
            prepare();
        }
        // The test's keys are appended last, one per line, so each key but the last needs its own
        // line end.
        UsbPhone phone = Plug("Target=" + std::to_string(id) + "\nReenumerateDelay=0\nRecord=1\n" + keys);
        EXPECT_TRUE(host.StartUsb(0, phone.name, "3"));
        EXPECT_TRUE(host.RunUntilEnded(0));
        return phone;
    }
    // Empty unless a test sets it. Run checks for that, since calling an empty std::function
    // throws.
    std::function<void()> prepare;
};

TEST_F(LoaderDialogue, AnEmmcIsReportedFromItsCardIdentification) {
    prepare = [this] {
        target->SetCurMemory(MEMORY_DEVICE_EMMC1);
        seq->detectedMemoryType = MEMORY_TYPE_EMMC;
    };
    UsbPhone phone = Run(14, "Memory=emmc\nSize=64M\n");
    EXPECT_THAT(Errors(), IsEmpty());
    EXPECT_EQ(framesSent, 1) << "the 84-byte frame was taken";
    // The expected geometry comes from the simulated chip itself, so the test still holds if the
    // card's size in the keys changes.
    const FlashCommonParams geometry = phone.Core().GetChip().EmmcGeometry();
    EXPECT_EQ(seq->Common().NbBlock, geometry.NbBlock);
    EXPECT_EQ(seq->Common().BlockSizeBytes, geometry.BlockSizeBytes);
    const std::vector<std::string> infos = Infos();
    EXPECT_THAT(infos, Contains("eMMC Flash memory detected"));
    EXPECT_THAT(infos, Contains("Card Identification Register (CID) :"));
    EXPECT_THAT(infos, Contains(testing::StartsWith(" - Manufacturer ID : 0x")));
    EXPECT_THAT(infos, Contains(testing::StartsWith(" - Serial Number : 0x")));
}

TEST_F(LoaderDialogue, AnswersNoLoaderShouldGiveEndTheRunClearly) {
    struct Case {
        const char* what;
        std::string keys;
        std::vector<std::string> warnings;
        std::vector<std::string> errors;
    };
    // In a TamperBus key the third field is the offset in the answer and the fourth the bytes, in
    // hex, written there. Byte 52 carries the memory type: 07 is not recognized and 01 comes back
    // as "detected type 1". The four zero bytes from offset 8 make the transfer size 0.
    const Case cases[] = {
        {"no memory", "TamperBus=CMD_LD_GET_MEMORY_DEVICE,1,52,FF", {}, {"Err 000 - Memory not detected !"}},
        {"type 7",
         "TamperBus=CMD_LD_GET_MEMORY_DEVICE,1,52,07",
         {},
         {"Err 000 - Memory type not recognized from Loader !"}},
        {"type 6 with no transfer size",
         "TamperBus1=CMD_LD_GET_MEMORY_DEVICE,1,52,06\nTamperBus2=CMD_LD_GET_MEMORY_DEVICE,1,8,00000000",
         {},
         {"Err 000 - Wrong transfer size 0 received from Loader"}},
        {"a NAND part reported as NOR",
         "TamperBus=CMD_LD_GET_MEMORY_DEVICE,1,52,01",
         {"Flash memory type 2 in database differs from detected type 1",
          "Flash memory ManufID: 0xEC, ID0: 0xA1", "ID1: 0x80, ID2: 0x15, ID3: 0x40"},
         {"Err 700 - Error in SequencerFSM"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshSequencer();
        // The counter belongs to the fixture and not to the sequencer, so it is cleared by hand
        // for each case.
        framesSent = 0;
        UsbPhone phone = Run(1, c.keys);
        EXPECT_EQ(Warnings(), c.warnings);
        EXPECT_EQ(Errors(), c.errors);
        if (!c.errors.empty()) {
            // Checked from both ends: the host counted no parameter frame as sent, and the phone
            // saw no such command. The run has to end before the loader is set up for the wrong
            // memory.
            EXPECT_EQ(framesSent, 0);
            EXPECT_EQ(phone.Core().Calls(CMD_LD_SET_PARAMETERS), 0u) << "no frame of the wrong kind goes";
        }
        sim->Unplug(phone.name);
    }
}

TEST_F(LoaderDialogue, WithoutTheDatabaseAFlashIsUnknown) {
    prepare = [this] {
        job.flashDb.getType = nullptr;
        job.flashDb.getName = nullptr;
        job.flashDb.setParameter = nullptr;
        // The changed job is handed over again, so that the run starts with the three database
        // functions empty. The chip's ids can still be shown, as they come from the phone, but the
        // run cannot go on without the flash's parameters.
        seq->TakeJob(job);
    };
    Run(1, "");
    EXPECT_THAT(Warnings(),
                ElementsAre("FlashDataBase not inialized ", "Flash memory ManufID: 0xEC, ID0: 0xA1",
                            "ID1: 0x80, ID2: 0x15, ID3: 0x40"));
    EXPECT_THAT(Errors(), ElementsAre("Err 700 - Error in SequencerFSM"));
}

TEST_F(LoaderDialogue, TheLoadersTransferSizeBecomesThePacketSize) {
    UsbPhone phone = Run(1, "LoaderTransferSize=2048\nRxBufferType=3\nRxBufferSize=65536\n");
    EXPECT_THAT(Errors(), IsEmpty());
    // The loader's own size has to arrive in two places, the parameters and the packet size of the
    // record. The buffer size is shown in KBytes: 65536 / 1024 = 64.
    EXPECT_EQ(seq->Params().TransferSize, 2048u);
    EXPECT_EQ(seq->Record().packet_size, 2048);
    EXPECT_THAT(Infos(), Contains("DDRAM USB buffer will be used (Tot: 64 KBytes)"));
    EXPECT_THAT(Infos(), Contains("Send Loader and NAND Flash Parameters"));
    EXPECT_THAT(Log(), testing::HasSubstr(",0,APPLI,LOADER,2,----- Loader parameters -----\n"));
}

TEST_F(LoaderDialogue, AnotherLoaderVersionIsWarnedButNotOnDunaro) {
    // Both phones report the same foreign version, so the target alone decides whether there is a
    // warning. In neither case does the difference end the run.
    for (int id : {1, 12}) {
        SCOPED_TRACE(id);
        FreshSequencer();
        UsbPhone phone = Run(id, "LoaderVersion=9.9\n");
        EXPECT_THAT(Errors(), IsEmpty());
        if (id == 1) {
            EXPECT_THAT(Warnings(), ElementsAre(std::string("OSTREL version (") + kSimLoaderVersion +
                                                ") and Loader version (9.9) are different !!!"));
        } else {
            EXPECT_THAT(Warnings(), IsEmpty());
        }
        sim->Unplug(phone.name);
    }
}

// A phone replugged mid-answer sends a byte that is no text: the version is compared as it was sent, up
// to its first 0, and the page and the warning show such a byte as \xNN.
TEST_F(LoaderDialogue, TheLoaderVersionIsComparedAsItWasSent) {
    const std::string same = kSimLoaderVersion;
    struct Case {
        const char* what;
        std::string keys;
        std::string shown;
        std::vector<std::string> warnings;
    };
    // The offset same.size() is the first byte after the program's version, where the keys put a
    // "_" to be overwritten. With a version of five characters that is offset 5. A 01 there makes
    // the text differ; a 00 ends it, so the "9" behind it is not compared. In "9.9", offset 1 is
    // the dot, which C3 replaces.
    const Case cases[] = {
        {"a control byte after the program's version",
         "LoaderVersion=" + same + "_\nTamperBus=CMD_LD_GET_VERSION,1," + std::to_string(same.size()) +
             ",01\n",
         same + "\\x01",
         {"OSTREL version (" + same + ") and Loader version (" + same + "\\x01) are different !!!"}},
        {"a byte past ASCII inside another version",
         "LoaderVersion=9.9\nTamperBus=CMD_LD_GET_VERSION,1,1,C3\n",
         "9\\xC39",
         {"OSTREL version (" + same + ") and Loader version (9\\xC39) are different !!!"}},
        {"the text ends at its first 0",
         "LoaderVersion=" + same + "_9\nTamperBus=CMD_LD_GET_VERSION,1," + std::to_string(same.size()) +
             ",00\n",
         same,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshSequencer();
        UsbPhone phone = Run(1, c.keys);
        EXPECT_THAT(Errors(), IsEmpty());
        EXPECT_THAT(Infos(), Contains("Loader version: " + c.shown));
        // Whole lists are compared, so the last case also shows that equal versions give no
        // warning.
        EXPECT_EQ(Warnings(), c.warnings);
        sim->Unplug(phone.name);
    }
}

TEST_F(LoaderDialogue, DebugOptionsReachTheLoaderAndAreWarned) {
    prepare = [this] {
        target->SetDebugFeaturesEnabled(1);
        target->SetDisableBbm(1);
        target->SetSkipReadErrors(1);
    };
    Run(1, "");
    EXPECT_THAT(Errors(), IsEmpty());
    EXPECT_THAT(Warnings(), ElementsAre(" ** Bad Block Management DISABLED ** ",
                                        " ** Memory read error will be SKIPPED ** "));
    EXPECT_EQ(seq->Params().DisableBbm, 1);
    EXPECT_EQ(seq->Params().SkipReadErrors, 1);
    // An option that was not set has to stay 0, which shows that the flags are passed on one by
    // one.
    EXPECT_EQ(seq->Params().DisableEcc, 0);
}

} // namespace
} // namespace seqtest
