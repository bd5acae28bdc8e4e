// The loader's memory wrappers, the control block's file, flash reads into files and the boot-ROM
// upload: the failure texts on fake links, files on simulated phones.

#include "DialogueRoads.h"
#include "SaveTemporaries.h"

#include "platform/text/Format.h"

#include <gmock/gmock.h>

#include <set>

using testing::ElementsAre;
using testing::IsEmpty;

namespace seqtest {
namespace {

// Runs single memory wrappers on the worker thread with a fake link in place of a phone, so a test
// can choose the result and the received length of each command.
class MemoryWrappers : public SequencerFixture {
protected:
    void SetUp() override {
        UseTarget(1);
        Start();
        host.advance = false;
        seq->Post(KORVANEAPP_MMITOTHREAD_START, 0, 0); // the worker takes its report window
        // The set-up of each case writes what START reads: it waits until START was handled.
        ASSERT_TRUE(host.Run(*seq, [] {}));
    }
    // The error line (or the warning before a detail text) of one failing call.
    std::string FailureOf(bool usb, int memory, int command, int result, const std::function<void()>& call) {
        UseFakeLink(usb);
        seq->SetMemoryType(memory);
        // The function stays in the fake link after FailureOf has returned, so it captures command
        // and result by value. Every other command succeeds with its full length, which leaves the
        // chosen command as the one that can fail on the link.
        fakelink::S().onSend = [command, result](const fakelink::Call& c, uint8_t*, int* received) {
            *received = c.rxLength;
            return c.command == command ? result : 1;
        };
        host.ClearReports(0);
        // The cases of a table share one sequencer, so the id is set afresh and no case starts
        // with the one an earlier failure left.
        seq->LastErrorId() = 1;
        // Run returns false when its job ends in a failure. If the call succeeds, "no failure"
        // matches none of the expected texts, and the comparison shows what happened.
        if (host.Run(*seq, [&] {
                seq->OpenLink();
                call();
            })) {
            return "no failure";
        }
        const auto warnings = host.Texts(0, KORVANEAPP_THREADTOMMI_WARNING);
        const auto errors = host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR);
        // Some failures put their "Err" line among the warnings and a further text among the
        // errors. The last warning is therefore taken if it begins with "Err", and otherwise the
        // last error.
        return !warnings.empty() && warnings.back().starts_with("Err") ? warnings.back() : errors.back();
    }
};

TEST_F(MemoryWrappers, LinkFailuresAreReportedByTheLinksTextOrTheOperations) {
    struct Case {
        const char* what;
        bool usb;
        int memory;
        int command;
        int result;
        std::function<void(CTestSequencer&)> call;
        const char* error;
    };
    const auto setAddress = [](CTestSequencer& s) { s.LD_SetAddress(0x1000); };
    const auto getRcb = [](CTestSequencer& s) {
        // No LD_InitBbm comes before this call, so the size of the control block is written by
        // hand.
        s.RcbSize() = 64;
        s.LD_GetRcb(2);
    };
    // The same number can give different texts. 610 means a full reservoir on NAND, but on NOR it
    // falls back to the operation's text. 305 is a STALL on USB, while on serial the operation is
    // named.
    const Case cases[] = {
        {"reservoir full on NAND", true, MEMORY_TYPE_NAND, CMD_LD_SET_ADD, 610, setAddress,
         "Err 610 - NandFlash reservoir is Full"},
        {"610 on NOR", true, MEMORY_TYPE_NOR, CMD_LD_SET_ADD, 610, setAddress,
         "Err 610 - Error during LD_SetAddress"},
        {"602", false, MEMORY_TYPE_NAND, CMD_LD_SET_ADD, 602, setAddress,
         "Err 602 - Error during USB communication"},
        {"305 on USB", true, MEMORY_TYPE_NAND, CMD_LD_FORMAT_BBM, 305,
         [](CTestSequencer& s) { s.LD_FormatBbm(2); },
         "Err 305 - Error during USB communication : STALL packet received"},
        {"305 on serial", false, MEMORY_TYPE_NAND, CMD_LD_INIT_FILE_SYSTEM, 305,
         [](CTestSequencer& s) { s.LD_InitFileSystem(); }, "Err 305 - Error during File System Init"},
        {"RCB over USB", true, MEMORY_TYPE_NAND, CMD_LD_GET_RCB, 305, getRcb,
         "Err 305 - Error during USB communication : STALL packet received"},
        {"RCB over serial keeps its blank", false, MEMORY_TYPE_NAND, CMD_LD_GET_RCB, 305, getRcb,
         "Err 305 - Error during Get RCB "},
        {"erase", true, MEMORY_TYPE_NOR, CMD_LD_ERASE, 604,
         [](CTestSequencer& s) { s.LD_EraseFlash(0x1000, 0x20000, 5000); },
         "Err 604 - Error during Flash erase"},
        {"control block too large", true, MEMORY_TYPE_NAND, 0, 1,
         [](CTestSequencer& s) { s.LD_InitBbm(2, s.RcbBuffer(), 20484); },
         "Err 107 - Error during Init Bad Block Management"},
    };
    // In the last case the fake link refuses nothing, as its result is 1. Error 107 comes from the
    // wrapper itself, which turns down a control block of 20484 bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FailureOf(c.usb, c.memory, c.command, c.result, [&] { c.call(*seq); }), c.error);
    }
}

TEST_F(MemoryWrappers, TheBbmVersionIsCheckedOnlyOnAFlashWithBlocks) {
    UseFakeLink(true);
    seq->SetMemoryType(MEMORY_TYPE_NAND);
    fakelink::S().onSend = [](const fakelink::Call& c, uint8_t*, int* received) {
        *received = c.rxLength;
        return 1;
    };
    // No blocks: version 5 goes to the loader as it is.
    ASSERT_TRUE(host.Run(*seq, [this] {
        seq->OpenLink();
        seq->LD_InitBbm(5, seq->RcbBuffer(), 64);
    }));
    const auto sent = fakelink::CallsOf(CMD_LD_INIT_BBM);
    ASSERT_EQ(sent.size(), 1u);
    // Two 32-bit values, low byte first: 0, then the version 5.
    EXPECT_EQ(sent[0].tx, (std::vector<uint8_t>{0, 0, 0, 0, 5, 0, 0, 0}));
    EXPECT_EQ(sent[0].rxLength, 64);
    // With a block count set, the same version 5 that has just passed is refused.
    seq->Common().NbBlock = 1024;
    host.ClearReports(0);
    EXPECT_FALSE(host.Run(*seq, [this] {
        seq->OpenLink();
        seq->LD_InitBbm(5, seq->RcbBuffer(), 64);
    }));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR),
                ElementsAre("Err 000 - Unknown SW Boot minor Version found in the ptt file: 5 !!"));
    // The refusal leaves no size behind, although the call before it was answered in full with 64
    // bytes.
    EXPECT_EQ(seq->RcbSize(), 0);
    // A short control block is not the phone's.
    fakelink::S().onSend = [](const fakelink::Call& c, uint8_t*, int* received) {
        *received = c.rxLength - 4;
        // The link reports success although 60 of the 64 bytes arrived, so the wrapper has to
        // compare the lengths itself. It then fails with 307.
        return 1;
    };
    host.ClearReports(0);
    EXPECT_FALSE(host.Run(*seq, [this] {
        seq->OpenLink();
        // The block count is still 1024, so the version check applies here too. The target's
        // default version passes it, and the call gets as far as the short answer.
        seq->LD_InitBbm(target->GetDefaultBbmVersion(), seq->RcbBuffer(), 64);
    }));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_WARNING),
                ElementsAre("Err 307 - Error during Init Bad Block Management"));
}

TEST_F(MemoryWrappers, ControlBlockFilesAreNamedAfterTheImageAndTheChip) {
    struct Case {
        const char* appFile;
        std::vector<uint8_t> productId;
        int after;
        const char* name;
    };
    // The name drops the folder, written with either slash, and the last extension alone, so
    // "modem.v2.bin" keeps "modem.v2". The product id is written last byte first: 1, 2, 3, 4, 5
    // becomes 0x0504030201. An id that is empty or begins with 0 is replaced by the thread's
    // number.
    const Case cases[] = {
        {"C:\\img\\modem.bin", {1, 2, 3, 4, 5}, 0, "modem_0x0504030201.rcb.before.bin"},
        {"img/modem.v2.bin", {1, 2, 3, 4, 5, 6, 7, 8}, 1, "modem.v2_0x0807060504030201.rcb.after.bin"},
        {"modem.bin", {0, 2, 3, 4, 5, 6, 7, 8}, 1, "modem_Thread0.rcb.after.bin"},
        {"", {}, 0, "_Thread0.rcb.before.bin"},
    };
    const std::vector<uint8_t> data = {9, 8, 7, 6};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        target->GetCurrentMemoryDevice()->SetAppFile(c.appFile);
        seq->SetProductId(c.productId);
        int r = 0;
        host.ClearReports(0);
        ASSERT_TRUE(host.Run(*seq, [&] { r = seq->SaveRcbFile(c.after, data); }));
        EXPECT_EQ(r, 1);
        const std::filesystem::path file = dir / "temp" / c.name;
        EXPECT_EQ(testsupport::ReadFile(file), std::string("\x09\x08\x07\x06"));
        EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_INFO), ElementsAre(file.string()));
    }
    // A temp that is a file: warned, nothing written.
    std::filesystem::remove_all(dir / "temp");
    // A plain file named temp keeps the folder from being made. The save returns 0 with a warning,
    // but the job itself succeeds: a control block that cannot be saved does not end the run.
    testsupport::WriteFile(dir / "temp", "x");
    host.ClearReports(0);
    // Starts at 1, the value for success, so the 0 below must come from the call.
    int r = 1;
    ASSERT_TRUE(host.Run(*seq, [&] { r = seq->SaveRcbFile(0, data); }));
    EXPECT_EQ(r, 0);
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_WARNING),
                ElementsAre("Error while creating .\\temp\\ directory"));
}

class PhoneFiles : public DialogueFixture {};

TEST_F(PhoneFiles, ABootRomUploadReadsAboutAHundredFramesIntoAWholeFile) {
    Prepare(1, true);
    UsbPhone phone = OpenUsb("Target=1");
    std::vector<uint8_t> pattern(1000);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // The step 31 is odd, so the byte values repeat after 256 bytes and not sooner. A frame of
        // 8 bytes that is lost, doubled or out of place therefore shows in the file.
        pattern[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    // The chip's RAM is addressed from 0, the upload command by the full address, hence 0x100 here
    // and base + 0x100 below.
    phone.Core().GetChip().InternalRam().Write(0x100, pattern, false);
    const uint32_t base = target->GetMemoryDevice(MEMORY_DEVICE_SCRAM)->GetBaseAddress();
    const std::string out = (dir / "ram.bin").string();
    // Beside it, what an upload killed half-way left, and the file of an upload that still runs.
    testsupport::PlaceKilledSaveTemporary(out);
    // Has to live until the folder is checked, since it stands for an upload still at work.
    const testsupport::LiveSaveTemporary running(out);
    const uint32_t before = phone.Core().Calls(CMD_BR_GET_DATA);
    ASSERT_TRUE(host.Run(*seq, [&] { seq->BR_UploadData(base + 0x100, 1000, out); }));
    // One temporary may remain, that of the running upload. The killed one's must be cleared away,
    // and this upload's own must be gone once the file is whole.
    EXPECT_EQ(testsupport::TemporariesOf(out), std::set<std::string>{running.Path().filename().string()});
    // 1000 bytes in frames of 8 make 125 reads. The count from before is subtracted so that
    // earlier reads do not matter.
    EXPECT_EQ(phone.Core().Calls(CMD_BR_GET_DATA) - before, 125u);
    const auto progress = host.Texts(0, KORVANEAPP_THREADTOMMI_PROGRESS);
    ASSERT_EQ(progress.size(), 125u);
    EXPECT_EQ(progress.front(), "1");
    // The last frame starts at byte 992, which is 99 whole percent; with 1 added it reads 100.
    EXPECT_EQ(progress.back(), "100");
    EXPECT_EQ(testsupport::ReadFile(out), std::string(pattern.begin(), pattern.end()));

    // A file that cannot be made ends the run; a read that fails half-way leaves no file.
    host.ClearReports(0);
    const std::string nowhere = (dir / "missing" / "x.bin").string();
    // The parent folder does not exist and is not created by the upload.
    EXPECT_FALSE(host.Run(*seq, [&] { seq->BR_UploadData(base, 1000, nowhere); }));
    EXPECT_THAT(Errors(), ElementsAre("Err 000 - Error while creating upload file " + nowhere));
}

TEST_F(PhoneFiles, AFailedUploadLeavesNoFile) {
    Prepare(1, true);
    // The third read fails with 602. Two frames of 8 bytes are through by then, which gives the
    // index 16 in the status text.
    UsbPhone phone = OpenUsb("Target=1\nInject1=CMD_BR_GET_DATA,3,602");
    const std::string out = (dir / "ram.bin").string();
    const uint32_t base = target->GetMemoryDevice(MEMORY_DEVICE_SCRAM)->GetBaseAddress();
    EXPECT_FALSE(host.Run(*seq, [&] { seq->BR_UploadData(base, 1000, out); }));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_STATUS), ElementsAre("Index: 16 / Frame size: 8"));
    EXPECT_THAT(Errors(), ElementsAre("Err 602 - Error during upload command"));
    // The 16 bytes already read must not be left under the final name, where they could pass for a
    // complete upload.
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(PhoneFiles, AFlashReadIsCheckedFramedAndWrittenWhole) {
    Prepare(1, true);
    // Replaces the loader's work by its first part: the dialogue is opened and the memory
    // detected, which the reads need, but nothing is erased or written. The sequencer holds this
    // function itself, so it captures a plain pointer and not an owning one.
    seq->processLoaderCmd = [s = seq.get()] {
        s->LD_InitializeDialog();
        const int r = s->LD_GetMemoryDevice(0, MEMORY_QUERY_NAND);
        s->Step() = kStepDone;
        s->SendFinish(); // the link stays open for the reads below
        return r;
    };
    UsbPhone phone = Plug("Target=1\nReenumerateDelay=0\nEccCounts=2,0\n");
    ASSERT_TRUE(host.StartUsb(0, phone.name, "3"));
    // Waits for the finish that the replaced function sends. The reads afterwards run as separate
    // jobs on the same link.
    ASSERT_TRUE(host.RunUntilEnded(0));
    ASSERT_THAT(Errors(), IsEmpty());
    // A length that is not a multiple of the frame: a shorter last frame, progress from 1.
    host.ClearReports(0);
    int r = 0;
    ASSERT_TRUE(
        host.Run(*seq, [&] { r = seq->LD_ReadFlashToFile(0, 10000, 4096, (dir / "f.bin").string()); }));
    EXPECT_EQ(r, 1);
    // The frames are 4096, 4096 and 1808 bytes long. Each text is the whole percent at which a
    // frame starts, plus 1: offsets 0, 4096 and 8192 of 10000 give 0, 40 and 81, shown as 1, 41
    // and 82.
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_PROGRESS), ElementsAre("1", "41", "82"));
    EXPECT_THAT(Infos(), testing::Contains("-> 2 ECC correction has been succesfully performed"));
    phonesim::Bytes flash;
    // The expected bytes are taken straight from the simulated chip, not over the link, so a fault
    // in the transfer cannot hide in both copies.
    phone.Core().GetChip().Flash()->Read(0, 10000, false, flash);
    EXPECT_EQ(testsupport::ReadFile(dir / "f.bin"), std::string(flash.begin(), flash.end()));
    // Frames no answer can carry are refused before anything is sent; no file appears.
    const uint32_t readBuffer = seq->Params().ReadBufferSize;
    // A frame of 0 would make no progress, 6 is no multiple of 4, and the third is 4 bytes larger
    // than the read buffer.
    for (uint32_t frame : {0u, 6u, readBuffer + 4}) {
        SCOPED_TRACE(frame);
        host.ClearReports(0);
        EXPECT_FALSE(
            host.Run(*seq, [&] { seq->LD_ReadFlashToFile(0, 100, frame, (dir / "g.bin").string()); }));
        EXPECT_THAT(Errors(),
                    ElementsAre(platform::text::Format("Err 000 - Wrong read frame size %d", frame)));
        EXPECT_FALSE(std::filesystem::exists(dir / "g.bin"));
    }
}

} // namespace
} // namespace seqtest
