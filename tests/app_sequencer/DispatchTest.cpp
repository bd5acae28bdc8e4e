// The dispatch of a run: the start's decisions, which step machine each phase and memory type runs, the
// execute-and-close, and the bytes of the execute commands.

#include "SequencerFixture.h"

#include "link/LinkCommands.h"
#include "security/SecurityPKI.h"

#include <gmock/gmock.h>

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace seqtest {
namespace {

// Runs single steps of a sequencer on its worker thread and compares what it returns, reports to
// the host and sends over a fake link. The set-up starts target 1, posts START and switches off
// the host's own advancing, so a phase changes only when a test sets it. A test then installs
// hooks or link results, hands a lambda to `host.Run` and reads the reports and the recorded
// calls. `host.Run` returns false when the job was ended by an error, and the link must then be
// opened again before the next transfer. Reports and the fake link's state outlast a job, so they
// are cleared or set back between cases.
class Dispatch : public SequencerFixture {
protected:
    void SetUp() override {
        UseTarget(1);
        UseFakeLink(true);
        Start();
        seq->Post(KORVANEAPP_MMITOTHREAD_START, 0, 0);
        host.advance = false;
        // An empty job has to come through before the reports are cleared, so what the start
        // itself reported cannot turn up in a test's expectations.
        ASSERT_TRUE(host.Run(*seq, [] {}));
        host.ClearReports(0);
    }
    // Every step machine records its name and succeeds.
    void Record(std::vector<std::string>& ran) {
        // The hooks keep a reference to `ran`, so the vector must live as long as they can be
        // called. The name is copied as a pointer, which is enough for string literals. The 1 they
        // return is the success value of a step machine.
        const auto step = [&ran](const char* name) {
            return [&ran, name] {
                ran.push_back(name);
                return 1;
            };
        };
        seq->processBootRomCmd = step("ProcessBootRomCmd");
        seq->ramProcessBootRomCmd = step("RAM_ProcessBootRomCmd");
        seq->processLoaderCmd = step("ProcessLoaderCmd");
        seq->processWriteSignature = step("ProcessWriteSignature");
        seq->ramProcessExecCmd = step("RAM_ProcessExecCmd");
        seq->ldProcessExecCmd = step("LD_ProcessExecCmd");
        seq->processCloseDialog = step("ProcessCloseDialog");
    }
};

// Rows with `none` matter as much as the others: a phase and memory type without a step machine
// must still return 1 and stay silent. Writing the signature is the one phase that runs two
// machines in a row, and the memory type picks the second: execute through the boot ROM for RAM,
// execute through the loader for NOR, a plain close for NAND, Pellix and eMMC, and nothing more
// for S/D-DRAM.
TEST_F(Dispatch, RunsTheStepMachineOfThePhaseAndMemoryType) {
    struct Case {
        int phase;
        int memory;
        std::vector<std::string> ran;
    };
    const std::vector<std::string> none;
    const Case cases[] = {
        {SEQ_STARTED, MEMORY_TYPE_RAM, {"RAM_ProcessBootRomCmd"}},
        {SEQ_STARTED, MEMORY_TYPE_NAND, {"ProcessBootRomCmd"}},
        {SEQ_STARTED, MEMORY_TYPE_SD_DRAM, {"ProcessBootRomCmd"}},
        {SEQ_STARTED, 6, none},
        {SEQ_DWL_LOADER_OF_MAIN_LOADER_DONE, MEMORY_TYPE_RAM, none},
        {SEQ_DWL_LOADER_OF_MAIN_LOADER_DONE, MEMORY_TYPE_NOR, {"ProcessLoaderCmd"}},
        {SEQ_DWL_LOADER_OF_MAIN_LOADER_DONE, MEMORY_TYPE_EMMC, {"ProcessLoaderCmd"}},
        {SEQ_DWL_MAIN_LOADER_DONE, MEMORY_TYPE_PELLIX, {"ProcessLoaderCmd"}},
        {SEQ_DWL_MAIN_LOADER_DONE, MEMORY_TYPE_RAM, none},
        {SEQ_GET_SIGNATURE, MEMORY_TYPE_NAND, none},
        {SEQ_WRITE_SIGNATURE, MEMORY_TYPE_RAM, {"ProcessWriteSignature", "RAM_ProcessExecCmd"}},
        {SEQ_WRITE_SIGNATURE, MEMORY_TYPE_NOR, {"ProcessWriteSignature", "LD_ProcessExecCmd"}},
        {SEQ_WRITE_SIGNATURE, MEMORY_TYPE_NAND, {"ProcessWriteSignature", "ProcessCloseDialog"}},
        {SEQ_WRITE_SIGNATURE, MEMORY_TYPE_PELLIX, {"ProcessWriteSignature", "ProcessCloseDialog"}},
        {SEQ_WRITE_SIGNATURE, MEMORY_TYPE_EMMC, {"ProcessWriteSignature", "ProcessCloseDialog"}},
        {SEQ_WRITE_SIGNATURE, MEMORY_TYPE_SD_DRAM, {"ProcessWriteSignature"}},
        {SEQ_FINISH, MEMORY_TYPE_NOR, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "phase " << c.phase << ", memory " << c.memory);
        std::vector<std::string> ran;
        // Hooks are installed anew for each case because those of the previous pass refer to a
        // vector that no longer exists.
        Record(ran);
        // In the main-loader phase the memory is detected again first.
        seq->detectedMemoryType = c.memory;
        seq->SetMemoryType(c.memory);
        seq->SetFsmState(c.phase);
        // A signature case leaves the step at `kStepDone`. Without this reset the next signature
        // case could pass its step check on the old value.
        seq->Step() = 0;
        host.ClearReports(0);
        int result = 0;
        ASSERT_TRUE(host.Run(*seq, [&] { result = seq->MMICmdFsm(); }));
        EXPECT_EQ(result, 1);
        EXPECT_EQ(ran, c.ran);
        // Only the signature phase reports from the dispatch itself and marks the step done. For
        // the other phases an empty message list shows that the dispatch adds nothing around the
        // step machine.
        if (c.phase == SEQ_WRITE_SIGNATURE) {
            EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_INFO), ElementsAre("Process done"));
            EXPECT_EQ(seq->Step(), kStepDone);
        } else {
            EXPECT_THAT(host.Messages(0), IsEmpty());
        }
    }
}

TEST_F(Dispatch, ASignatureWriteThatFailsPassesItsResultOn) {
    std::vector<std::string> ran;
    Record(ran);
    // Replaces one recorded hook after `Record`, so the signature write still succeeds and the
    // failure comes from the second machine, the close that NAND selects.
    seq->processCloseDialog = [] { return 605; };
    seq->SetMemoryType(MEMORY_TYPE_NAND);
    seq->SetFsmState(SEQ_WRITE_SIGNATURE);
    int result = 0;
    // The job itself completes: a step machine's failure travels back as the return value and as
    // `kStepFailed`, not as an aborted run. "Process done" must not be reported then.
    ASSERT_TRUE(host.Run(*seq, [&] { result = seq->MMICmdFsm(); }));
    EXPECT_EQ(result, 605);
    EXPECT_EQ(seq->Step(), kStepFailed);
    EXPECT_THAT(host.Messages(0), IsEmpty());
}

// A signature is requested when it is selected and the chip has no PKI, or when a protected chip
// is written. Erase, upload or OTP reading alone on a protected chip needs none. With PKI the
// selection is dropped with a warning. Erase alone on memory type 0 or 5 still returns 1, but
// gives an info text in place of the authentication status.
TEST_F(Dispatch, TheStartDecidesSignatureAddressesAndMemory) {
    struct Case {
        const char* what;
        int cmd;
        int secure;
        int pki;
        int memory;
        int requested;
        std::vector<std::string> warnings;
        std::vector<std::string> infos; // after "Boot rom initialization complete"
        std::vector<std::string> statuses;
    };
    const std::vector<std::string> none;
    const std::vector<std::string> authentified{"Authentification done"};
    const Case cases[] = {
        {"signature only, open chip", CMD_TYPE_CALCSIG, 0, 0, 1, 1, none, none, authentified},
        {"signature only, PKI",
         CMD_TYPE_CALCSIG,
         0,
         1,
         1,
         0,
         {"CalcSign selection will not be taken into account"},
         none,
         authentified},
        {"erase only, protected chip", CMD_TYPE_ERASE, 1, 0, 1, 0, none, none, authentified},
        {"upload only, protected chip", CMD_TYPE_UPLOAD, 1, 0, 1, 0, none, none, authentified},
        {"read OTP only, protected chip", CMD_TYPE_READ_OTP, 1, 0, 1, 0, none, none, authentified},
        {"erase and signature", CMD_TYPE_ERASE | CMD_TYPE_CALCSIG, 0, 0, 1, 1, none, none, authentified},
        {"write, protected chip", CMD_TYPE_WRITE, 1, 0, 1, 1, none, none, authentified},
        {"write, open chip", CMD_TYPE_WRITE, 0, 0, 1, 0, none, none, authentified},
        {"erase only on RAM",
         CMD_TYPE_ERASE,
         0,
         0,
         0,
         0,
         none,
         {"Only Erase command, not useful for RAM device "},
         none},
        {"erase only on S/D-DRAM",
         CMD_TYPE_ERASE,
         0,
         0,
         5,
         0,
         none,
         {"Only Erase command, not useful for RAM device "},
         none},
        {"erase and write on RAM", CMD_TYPE_ERASE | CMD_TYPE_WRITE, 0, 0, 0, 0, none, none, authentified},
    };
    target->GetScenario()->SetJumpDelay(250);
    // The application address must follow the target's current memory device, not the detected
    // type. It therefore stays at the NAND base while the cases move the detected type between 0,
    // 1 and 5.
    target->SetCurMemory(MEMORY_DEVICE_NAND);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        target->GetScenario()->SetCmdType(c.cmd);
        // Stands in for the boot-ROM dialogue, which is where the protection state of the chip
        // becomes known. The start's decisions have to be taken after this call, or they would use
        // the state of the case before. The last hook stays installed for the external-loader run
        // below.
        seq->brInitializeDialog = [&] {
            seq->SecureChip() = c.secure;
            seq->PkiProtected() = c.pki;
            return 1;
        };
        seq->detectedMemoryType = c.memory;
        host.ClearReports(0);
        int result = 0;
        ASSERT_TRUE(host.Run(*seq, [&] { result = seq->InitMMICmdFsm(); }));
        EXPECT_EQ(result, 1);
        EXPECT_EQ(seq->SignatureRequested(), c.requested);
        EXPECT_EQ(seq->GetMemoryType(), c.memory);
        EXPECT_EQ(host.Texts(0, KORVANEAPP_THREADTOMMI_WARNING), c.warnings);
        // The boot-ROM text comes first in every case, so the table holds only what follows it.
        // Comparing the whole list also catches a text too many.
        std::vector<std::string> infos{"Boot rom initialization complete"};
        infos.insert(infos.end(), c.infos.begin(), c.infos.end());
        EXPECT_EQ(host.Texts(0, KORVANEAPP_THREADTOMMI_INFO), infos);
        EXPECT_EQ(host.Texts(0, KORVANEAPP_THREADTOMMI_STATUS), c.statuses);
        EXPECT_EQ(seq->JumpDelay(), 250);
        EXPECT_EQ(seq->AppAddress(), target->GetMemoryDevice(MEMORY_DEVICE_NAND)->GetBaseAddress());
        EXPECT_EQ(seq->LoaderAddress(), target->GetMemoryDevice(MEMORY_DEVICE_SCRAM)->GetBaseAddress());
    }
    // An external loader is started from its own location.
    target->SetExtLoader(true);
    target->SetLoaderMemory(MEMORY_DEVICE_EXTBUS_CS0);
    target->GetMemoryDevice(MEMORY_DEVICE_EXTBUS_CS0)->SetBaseAddress(0x12340000);
    ASSERT_TRUE(host.Run(*seq, [&] { seq->InitMMICmdFsm(); }));
    EXPECT_EQ(seq->LoaderAddress(), 0x12340000u);

    // A failed boot-ROM dialogue ends the job rather than returning 306 to the caller, and its
    // text arrives as a warning, not as an error.
    seq->brInitializeDialog = [] { return 306; };
    host.ClearReports(0);
    EXPECT_FALSE(host.Run(*seq, [&] { seq->InitMMICmdFsm(); }));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_WARNING),
                ElementsAre("Err 306 - Error in Initialize Boot ROM dialog"));
}

TEST_F(Dispatch, ExecuteAndCloseFailsWhenTheCloseFails) {
    ASSERT_TRUE(host.Run(*seq, [&] { seq->InitCommunicationWithDevice(); }));
    // Cleared after the link is opened, so the count of two below covers the address and the
    // execute command alone.
    fakelink::S().calls.clear();
    ASSERT_TRUE(host.Run(*seq, [&] { seq->LD_ExecuteAndClose(0x80000000); }));
    EXPECT_FALSE(seq->LinkOpen());
    ASSERT_EQ(fakelink::S().calls.size(), 2u);
    EXPECT_EQ(fakelink::S().calls[0].command, CMD_LD_SET_ADD);
    // The address travels with its lowest byte first: 0x80000000 becomes 00 00 00 80. The single
    // zero byte of the execute command after it is the delay.
    EXPECT_EQ(fakelink::S().calls[0].tx, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x80}));
    EXPECT_EQ(fakelink::S().calls[1].command, CMD_LD_EXECUTE);
    EXPECT_EQ(fakelink::S().calls[1].tx, std::vector<uint8_t>{0});

    // The successful close above left no open link, so the next attempt needs a new one.
    ASSERT_TRUE(host.Run(*seq, [&] { seq->InitCommunicationWithDevice(); }));
    // This result stays in the fake link's shared state until it is set back to 1 further down.
    // Otherwise the refused execute could not be told from a failing close.
    fakelink::S().closeResult = 305;
    host.ClearReports(0);
    EXPECT_FALSE(host.Run(*seq, [&] { seq->LD_ExecuteAndClose(0x80000000); }));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR),
                ElementsAre("Err 305 - Error during comclosedialog()"));

    // An execute refused by the loader ends the run before the close.
    ASSERT_TRUE(host.Run(*seq, [&] { seq->InitCommunicationWithDevice(); }));
    fakelink::S().closeResult = 1;
    fakelink::S().onSend = [](const fakelink::Call& call, uint8_t*, int*) {
        return call.command == CMD_LD_EXECUTE ? 602 : 1;
    };
    host.ClearReports(0);
    EXPECT_FALSE(host.Run(*seq, [&] { seq->LD_ExecuteAndClose(0); }));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR),
                ElementsAre("Err 602 - Error during execute command"));
}

// The delay byte is the delay divided by 100, rounded down and capped at 255: 99 gives 0, 25499
// gives 254, and 0xFFFFFFFF would give 42949672 but is sent as 255. At stage 0 a delay of zero
// selects a different command without a parameter, while 99 still uses the delayed one with byte
// 0. Stage 1 has one command and sends the byte even when it is zero.
TEST_F(Dispatch, ExecuteCommandsCarryTheDelayInHundredsOfMilliseconds) {
    struct Case {
        int stage;
        uint32_t delay;
        int command;
        std::vector<uint8_t> tx;
    };
    const Case cases[] = {
        {0, 0, CMD_BR_EXECUTE, {}},
        {0, 99, CMD_BR_EXECUTE_DELAYED, {0}},
        {0, 100, CMD_BR_EXECUTE_DELAYED, {1}},
        {0, 25499, CMD_BR_EXECUTE_DELAYED, {254}},
        {0, 25500, CMD_BR_EXECUTE_DELAYED, {255}},
        {0, 0xFFFFFFFF, CMD_BR_EXECUTE_DELAYED, {255}},
        {1, 0, CMD_LD_EXECUTE, {0}},
        {1, 25499, CMD_LD_EXECUTE, {254}},
        {1, 25500, CMD_LD_EXECUTE, {255}},
    };
    // One opening serves all the cases, since setting the address and executing leaves the link
    // open; closing belongs to `LD_ExecuteAndClose`.
    ASSERT_TRUE(host.Run(*seq, [&] { seq->InitCommunicationWithDevice(); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stage " << c.stage << ", delay " << c.delay);
        fakelink::S().calls.clear();
        int result = 0;
        ASSERT_TRUE(
            host.Run(*seq, [&] { result = seq->SetAddressAndExecute(c.stage, 0x1C000000, c.delay); }));
        EXPECT_EQ(result, 1);
        ASSERT_EQ(fakelink::S().calls.size(), 2u);
        EXPECT_EQ(fakelink::S().calls[0].command, c.stage == 0 ? SET_ADD : CMD_LD_SET_ADD);
        EXPECT_EQ(fakelink::S().calls[0].tx, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x1C}));
        EXPECT_EQ(fakelink::S().calls[1].command, c.command);
        EXPECT_EQ(fakelink::S().calls[1].tx, c.tx);
        EXPECT_EQ(fakelink::S().calls[1].timeoutMs, 1000);
    }
    fakelink::S().calls.clear();
    // Starts at -1 so that the 0 expected below can only have come from the job. Both calls get a
    // stage that does not exist and must return 0 before anything reaches the link.
    int result = -1;
    ASSERT_TRUE(host.Run(*seq, [&] {
        result = seq->SetAddressAndExecute(2, 0, 0) + seq->LoadData(-1, 0, std::vector<uint8_t>(10));
    }));
    EXPECT_EQ(result, 0) << "no such stage";
    EXPECT_THAT(fakelink::S().calls, IsEmpty());

    fakelink::S().onSend = [](const fakelink::Call& call, uint8_t*, int*) {
        return call.command == SET_ADD ? 602 : 1;
    };
    host.ClearReports(0);
    EXPECT_FALSE(host.Run(*seq, [&] { seq->ExecuteViaBootRom(0, 0); }));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR),
                ElementsAre("Err 602 - Error during set address"));
}

// The text depends on the result and the link together: 305 is a STALL on USB but a plain load
// error on serial. A write-flash text appears for 605 on serial and for 301 on USB. The status
// line with index and frame size is left out just where the text blames USB communication.
TEST_F(Dispatch, AFailedFrameIsReportedByItsCauseAndLink) {
    struct Case {
        bool usb;
        int result;
        std::vector<std::string> statuses;
        const char* error;
    };
    const Case cases[] = {
        {true, 305, {}, "Err 305 - Error during USB communication : STALL packet received"},
        {false, 305, {"Index: 512 / Frame size: 512"}, "Err 305 - Error during load command"},
        {true, 602, {}, "Err 602 - Error during USB communication"},
        {false, 605, {"Index: 512 / Frame size: 512"}, "Err 605 - Write flash error during Load command"},
        {true, 301, {"Index: 512 / Frame size: 512"}, "Err 301 - Write flash error during Load command"},
        {false, 306, {"Index: 512 / Frame size: 512"}, "Err 306 - Error during load command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.usb ? "USB " : "serial ") << c.result);
        seq->SetUsbSelected(c.usb ? 1 : 0);
        seq->SetUartSelected(c.usb ? 0 : 1);
        seq->LastErrorId() = c.result; // no detail text
        ASSERT_TRUE(host.Run(*seq, [&] { seq->InitCommunicationWithDevice(); }));
        int frames = 0;
        fakelink::S().onSend = [&](const fakelink::Call& call, uint8_t*, int*) {
            // The command is tested first, so `frames` counts load frames only and the address
            // command does not shift it. The 2000 bytes go in frames of 512, so the second one
            // starts at index 512, as the status line says, and one progress value has been
            // reported by then.
            return call.command == CMD_BR_LOAD_DATA && ++frames == 2 ? c.result : 1;
        };
        host.ClearReports(0);
        EXPECT_FALSE(host.Run(*seq, [&] { seq->LoadData(0, 0x1000, std::vector<uint8_t>(2000, 7)); }));
        EXPECT_EQ(host.Texts(0, KORVANEAPP_THREADTOMMI_STATUS), c.statuses);
        EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR), ElementsAre(c.error));
        EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_PROGRESS), ElementsAre("1"));
        // The hook refers to `frames` and `c` of this pass. It has to go before the next pass
        // opens the link again.
        fakelink::S().onSend = nullptr;
    }
}

TEST_F(Dispatch, SmallLoadsGoInOneCommandWithoutProgress) {
    ASSERT_TRUE(host.Run(*seq, [&] { seq->InitCommunicationWithDevice(); }));
    // All three sizes stay below the 512-byte frame. Size 0 is the edge case: the boot-ROM stage
    // still sends one load command, with no data, whereas the loader stage further down sends
    // none.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{511}}) {
        SCOPED_TRACE(size);
        fakelink::S().calls.clear();
        host.ClearReports(0);
        ASSERT_TRUE(host.Run(*seq, [&] { seq->LoadData(0, 0x1000, std::vector<uint8_t>(size, 3)); }));
        const auto loads = fakelink::CallsOf(CMD_BR_LOAD_DATA);
        ASSERT_EQ(loads.size(), 1u);
        EXPECT_EQ(loads[0].tx.size(), size);
        EXPECT_EQ(loads[0].timeoutMs, 1000);
        EXPECT_THAT(host.Messages(0), IsEmpty());
    }
    // At the loader over USB an empty image sends nothing after the address.
    fakelink::S().calls.clear();
    ASSERT_TRUE(host.Run(*seq, [&] { seq->LoadData(1, 0x1000, {}); }));
    ASSERT_EQ(fakelink::S().calls.size(), 1u);
    EXPECT_EQ(fakelink::S().calls[0].command, CMD_LD_SET_ADD);
    // A big one goes whole, with the time-out of a long transfer.
    fakelink::S().calls.clear();
    ASSERT_TRUE(host.Run(*seq, [&] { seq->LoadData(1, 0x1000, std::vector<uint8_t>(300000, 1)); }));
    const auto loads = fakelink::CallsOf(CMD_LD_LOAD_DATA);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].tx.size(), 300000u);
    // The loader stage over USB does not split the image, so one command has to last for all
    // 300000 bytes; the 1000 ms of the small loads does not apply to it.
    EXPECT_EQ(loads[0].timeoutMs, 600000);
}

// The signature offset is a little-endian 32-bit value at byte 68 of the image, and the area it
// names must end inside the image. With 20 signature bytes and 73 image bytes, offset 53 ends
// exactly at 73 and is accepted, while 54 ends at 74 and is refused. An image of 72 bytes just
// holds the field but is still too short. Offset 0xFFFFFFFF plus 20 would wrap to 19 in 32 bits,
// so it must not pass as a small end.
TEST_F(Dispatch, SignedImagesNameTheirSignatureAreaInside) {
    seq->SignatureLength() = 20;
    struct Case {
        std::size_t size;
        uint32_t offset;
        const char* error; // "" accepted
    };
    const Case cases[] = {
        {72, 0, "Err 000 - Application file too short Signature offset not found "},
        {73, 0, ""},
        {73, 53, ""},
        {73, 54, "Err 000 -  Wrong signature offset 0x00000036"},
        {4096, 0xFFFFFFFF, "Err 000 -  Wrong signature offset 0xffffffff"},
    };
    ASSERT_TRUE(host.Run(*seq, [&] { seq->InitCommunicationWithDevice(); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, offset " << c.offset);
        std::vector<uint8_t> image(c.size, 0x33);
        // The field takes bytes 68 to 71, so a shorter image has no room for it and the write
        // would run past the vector.
        if (c.size >= 72) {
            CSequencer::WriteU32Le(c.offset, image.data() + 68);
        }
        host.ClearReports(0);
        // 7 is not an offset of any case, so an accepted image proves that the download really set
        // the value.
        uint32_t found = 7;
        const bool ok = host.Run(*seq, [&] { seq->DownloadViaBootRom(0x1000, image, 1, found); });
        EXPECT_EQ(ok, c.error[0] == '\0');
        if (ok) {
            EXPECT_EQ(found, c.offset);
            char status[40];
            std::snprintf(status, sizeof status, "Signature offset 0x%08x", c.offset);
            EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_STATUS), ElementsAre(status));
        } else {
            EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR), ElementsAre(c.error));
            // A refused image ends the job, and the next case needs an open link again.
            ASSERT_TRUE(host.Run(*seq, [&] { seq->InitCommunicationWithDevice(); }));
        }
    }
    // A signature longer than the image leaves no place for it.
    seq->SignatureLength() = 100;
    std::vector<uint8_t> image(80, 0);
    host.ClearReports(0);
    uint32_t found = 0;
    EXPECT_FALSE(host.Run(*seq, [&] { seq->DownloadViaBootRom(0x1000, image, 1, found); }));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR),
                ElementsAre("Err 000 -  Wrong signature offset 0x00000000"));
}

TEST_F(Dispatch, AddressesAndProgressDoNotWrapAt32Bits) {
    ASSERT_TRUE(host.Run(*seq, [&] { seq->InitCommunicationWithDevice(); }));
    // An image at the top of the address space that would end past the internal RAM.
    CMemoryDevice* ram = target->GetMemoryDevice(MEMORY_DEVICE_SCRAM);
    const uint32_t limit = target->GetBootRomLoadMaxRam();
    // The image is 0x2000 bytes longer than the limit, so it ends at 0xFFFFF000 + 0x2000 =
    // 0x100001000. Cut to 32 bits that is 0x1000, which would look as if it lay below the end of
    // the RAM. The download has to fail before the first load frame.
    ram->SetBaseAddress(0xFFFFF000u - limit);
    uint32_t offset = 0;
    EXPECT_FALSE(host.Run(*seq, [&] {
        seq->DownloadViaBootRom(ram->GetBaseAddress(), std::vector<uint8_t>(limit + 0x2000, 1), 0, offset);
    }));
    EXPECT_THAT(fakelink::CallsOf(CMD_BR_LOAD_DATA), IsEmpty());

    // Progress of an image past 42 MB, on a serial link in 4096-byte frames.
    ASSERT_TRUE(host.Run(*seq, [&] { seq->InitCommunicationWithDevice(); }));
    // Serial is chosen because the loader stage sends an image whole over USB, and progress needs
    // many frames.
    seq->SetUsbSelected(0);
    seq->SetUartSelected(1);
    seq->SetMemoryType(MEMORY_TYPE_NAND);
    fakelink::S().onSend = [](const fakelink::Call&, uint8_t*, int*) { return 1; };
    host.ClearReports(0);
    // 45000000 times 100 is 4500000000, more than 32 bits hold (4294967295), so a percentage
    // computed that way would fall back to a small number near the end.
    const std::vector<uint8_t> big(45000000, 0);
    ASSERT_TRUE(host.Run(
        *seq, [&] { seq->LoadData(1, 0, big); }, 120000));
    const std::vector<std::string> progress = host.Texts(0, KORVANEAPP_THREADTOMMI_PROGRESS);
    // One progress value per frame, with the short last frame counted by rounding up: 10986 full
    // frames and one of 1344 bytes make 10987.
    ASSERT_EQ(progress.size(), (big.size() + 4095) / 4096);
    int previous = 0;
    for (const std::string& p : progress) {
        const int value = std::stoi(p);
        // A wrapped product would show up as a value lower than the one before it, which a check
        // of the final 100 alone might miss.
        ASSERT_GE(value, previous);
        ASSERT_LE(value, 100);
        previous = value;
    }
    EXPECT_EQ(progress.back(), "100");
}

TEST_F(Dispatch, AVerifiedDownloadWithoutRootKeySendsNothing) {
    ASSERT_TRUE(host.Run(*seq, [&] { seq->InitCommunicationWithDevice(); }));
    auto security = std::make_unique<CSecurityPKI>();
    // Only the download key is enabled and the root key is left out, so the signing has to stop
    // for want of the root key. The sequencer takes ownership of the object, and `security` is
    // empty after the move.
    security->SetEnabledKeys(PKI_MASK_DWL);
    seq->SetSecurity(std::move(security));
    seq->PkiProtected() = 1;
    fakelink::S().calls.clear();
    uint32_t offset = 0;
    const std::vector<uint8_t> image(1000, 0x5A);
    EXPECT_FALSE(host.Run(*seq, [&] { seq->DownloadViaBootRom(0x1C000000, image, 0, offset); }));
    // The flag is set although the download fails, which shows that the verified path was entered
    // and that the failure comes from there. The warning names the cause, and the error is what
    // ends the job.
    EXPECT_EQ(seq->VerifiedDownloadFlag(), 1);
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_WARNING),
                ElementsAre("Root key not enabled in pki_data.ini"));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR),
                ElementsAre("Err 000 - Error while signing loader"));
    EXPECT_THAT(fakelink::S().calls, IsEmpty()) << "no key, certificate or loader goes truncated";
}

} // namespace
} // namespace seqtest
