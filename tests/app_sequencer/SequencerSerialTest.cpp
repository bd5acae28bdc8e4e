// The sequencer on simulated serial phones (pseudo-terminals in the serial-port map) through
// libkvruart.so loaded by name: the open and its tag, the loader the phone starts, the frames of a
// serial load, and a close asked by the window while the worker waits on the line.

#include "PhoneRoads.h"

#include "platform/serial/SerialPortMap.h"

#include <gmock/gmock.h>

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

namespace seqtest {
namespace {

// Drives the sequencer against a serial phone that each test starts on its own COM number. Prepare
// readies the sequencer alone, StartPhone adds the phone, and StartLoader carries both to a
// running main loader for tests that begin there. Phone state is read through Inspect, and Ram
// takes offsets from the start of internal RAM, not bus addresses.
class SerialSequencer : public PhoneRoads {
protected:
    void SetUp() override { platform::serial::SetScanDevices(false); }
    void Prepare(int targetId) {
        UseTarget(targetId);
        Start();
        ASSERT_TRUE(seq->InitSeq());
        ScriptLoaderRoad();
    }
    void StartPhone(const std::string& keys, int com) { ASSERT_EQ(StartSerialPhone(keys, com, phone), ""); }
    std::vector<uint8_t> Ram(uint32_t offset, std::size_t n) {
        return phone->Inspect([&](phonesim::PhoneCore& core) {
            phonesim::Bytes out;
            core.GetChip().InternalRam().Read(offset, n, false, out);
            return std::vector<uint8_t>(out.begin(), out.end());
        });
    }
    uint32_t Calls(int command) {
        return phone->Inspect([&](phonesim::PhoneCore& core) { return core.Calls(command); });
    }
    phonesim::PersonalityKind Running() {
        return phone->Inspect([](phonesim::PhoneCore& core) { return core.Current(); });
    }
    uint32_t RamBase() const { return target->GetMemoryDevice(MEMORY_DEVICE_SCRAM)->GetBaseAddress(); }
    // The boot ROM of the phone on COM`com` starts the run's first image; the link stays open.
    void StartLoader(int com) {
        // Exactly one link kind is selected, and the port text is set before BindUart and the open
        // that use it.
        seq->SetUsbSelected(0);
        seq->SetUartSelected(1);
        seq->Link().SetPortText(std::to_string(com));
        ASSERT_TRUE(seq->Link().BindUart());
        seq->Post(KORVANEAPP_MMITOTHREAD_START, 0, 0);
        host.advance = false;
        // The three steps run on the worker as one job: open the link, load the boot image at the
        // RAM base, then execute it from that same address.
        ASSERT_TRUE(host.Run(*seq, [&] {
            seq->InitCommunicationWithDevice();
            uint32_t offset = 0;
            seq->DownloadViaBootRom(RamBase(), *seq->BootImage(), 0, offset);
            seq->ExecuteViaBootRom(RamBase(), 0);
        }));
        ASSERT_EQ(Running(), phonesim::PersonalityKind::MainLoader);
        // Drops the reports of the start-up, so a test that follows matches only the texts of its
        // own job.
        host.ClearReports(0);
    }

    std::unique_ptr<phonesim::SerialPhone> phone;
};

// A whole run as the window starts it, from INIT_DONE as the first message to FINISH as the last.
// The three info texts must come in this order and alone.
TEST_F(SerialSequencer, TagsTheLoaderUartAndThePhoneStartsIt) {
    Prepare(1);
    StartPhone("Target=1\n", 3);
    ASSERT_TRUE(host.StartSerial(0, 3));
    ASSERT_TRUE(host.RunUntilEnded(0));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR), IsEmpty());
    const std::vector<uint32_t> messages = host.Messages(0);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), KORVANEAPP_THREADTOMMI_INIT_DONE);
    EXPECT_THAT(messages, Contains(KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE));
    EXPECT_EQ(messages.back(), KORVANEAPP_THREADTOMMI_FINISH);
    const std::vector<std::string> infos = host.Texts(0, KORVANEAPP_THREADTOMMI_INFO);
    EXPECT_THAT(infos, ElementsAre("Device connected to port: 3", "Link type set to UART",
                                   "Boot rom initialization complete"));
    EXPECT_EQ(seq->Link().PortNumber(), 3);
    EXPECT_EQ(Running(), phonesim::PersonalityKind::MainLoader);
    // The loader image is loaded at the RAM base, so the tag at byte 64 of the image is found at
    // RAM offset 64.
    const std::vector<uint8_t> tag = Ram(64, 4);
    EXPECT_EQ(std::string(tag.begin(), tag.end()), "UART");
    EXPECT_FALSE(loaderVersion.empty());
    // The window closed the link at the end of the run; the worker did it.
    ASSERT_TRUE(host.Run(*seq, [] {}));
    EXPECT_FALSE(seq->LinkOpen());
}

TEST_F(SerialSequencer, APortThatIsNotThereIsExplained) {
    Prepare(1);
    // No phone was started on COM9, so the open itself fails. The numbered text arrives as a
    // warning, the plain explanation as the error, and the state machine still ends in SEQ_FINISH.
    ASSERT_TRUE(host.StartSerial(0, 9));
    ASSERT_TRUE(host.RunUntilEnded(0));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_WARNING),
                ElementsAre("Err 501 - Error during Communication initialization"));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR),
                ElementsAre("Selected COM device not currently available"));
    EXPECT_EQ(seq->GetFsmState(), SEQ_FINISH);
}

// The memory type picks the frame size: 10000 bytes make 3 frames of 4096 on NAND and 20 of 512 on
// RAM. Each frame reports 1 + start * 100 / size in whole numbers, so the NAND frames at 0, 4096
// and 8192 give 1, 41 and 82.
TEST_F(SerialSequencer, TheLoaderTakesFramesOf4096BytesOr512OnRam) {
    Prepare(1);
    StartPhone("Target=1\n", 4);
    StartLoader(4);
    struct Case {
        int memory;
        uint32_t frames;
        std::vector<std::string> progress;
    };
    const Case cases[] = {
        {MEMORY_TYPE_NAND, 3, {"1", "41", "82"}},
        {MEMORY_TYPE_RAM, 20, {"1",  "6",  "11", "16", "21", "26", "31", "36", "41", "47",
                               "52", "57", "62", "67", "72", "77", "82", "88", "93", "98"}},
    };
    // Keeps the image away from the RAM base, where StartLoader put the loader that has to receive
    // it.
    const uint32_t at = RamBase() + 0x8000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memory);
        std::vector<uint8_t> image(10000);
        for (std::size_t i = 0; i < image.size(); ++i) {
            // The memory type shifts the pattern, so bytes left by the first case do not pass for
            // those of the second at the same address.
            image[i] = static_cast<uint8_t>(i * 7 + c.memory);
        }
        seq->SetMemoryType(c.memory);
        host.ClearReports(0);
        // The phone counts calls over its whole life, so each case compares against the count
        // before it.
        const uint32_t before = Calls(CMD_LD_LOAD_DATA);
        ASSERT_TRUE(host.Run(*seq, [&] {
            // A failed ASSERT leaves only the lambda, which skips the load; the checks after the
            // job still run.
            ASSERT_EQ(QueryMemory(at, 6), 1);
            seq->LoadData(1, at, image);
        }));
        EXPECT_EQ(Calls(CMD_LD_LOAD_DATA) - before, c.frames);
        EXPECT_EQ(host.Texts(0, KORVANEAPP_THREADTOMMI_PROGRESS), c.progress);
        EXPECT_EQ(Ram(0x8000, image.size()), image);
        EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR), IsEmpty());
    }
}

TEST_F(SerialSequencer, AWriteFailureNamesTheFrame) {
    Prepare(1);
    // Makes the phone answer the second boot ROM load command with 605. The 3000 bytes would need
    // six frames, and the second starts at byte 512, which is the index the status text names.
    StartPhone("Target=1\nInject1=CMD_BR_LOAD_DATA,2,605\n", 5);
    seq->SetUsbSelected(0);
    seq->SetUartSelected(1);
    seq->Link().SetPortText("5");
    ASSERT_TRUE(seq->Link().BindUart());
    seq->Post(KORVANEAPP_MMITOTHREAD_START, 0, 0);
    host.advance = false;
    ASSERT_TRUE(host.Run(*seq, [&] { seq->InitCommunicationWithDevice(); }));
    host.ClearReports(0);
    EXPECT_FALSE(host.Run(*seq, [&] {
        uint32_t offset = 0;
        seq->DownloadViaBootRom(RamBase(), std::vector<uint8_t>(3000, 1), 0, offset);
    }));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_STATUS), ElementsAre("Index: 512 / Frame size: 512"));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR),
                ElementsAre("Err 605 - Write flash error during Load command"));
    EXPECT_FALSE(seq->LinkOpen());
}

TEST_F(SerialSequencer, TheWindowsCloseDuringASendIsRunByTheWorker) {
    Prepare(1);
    SilentLine line(6);
    seq->SetUsbSelected(0);
    seq->SetUartSelected(1);
    seq->Link().SetPortText("6");
    ASSERT_TRUE(seq->Link().BindUart());
    seq->Post(KORVANEAPP_MMITOTHREAD_START, 0, 0);
    host.advance = false;
    ASSERT_TRUE(host.Run(*seq, [&] { seq->InitCommunicationWithDevice(); }));
    ASSERT_TRUE(seq->LinkOpen());
    std::atomic<int> result{0};
    // PostJob returns at once, unlike host.Run, so the test thread stays free to close while the
    // send is pending. The job writes to a local by reference and must be done before the test
    // returns.
    const auto job = seq->PostJob([&] {
        std::vector<uint8_t> id(5);
        result = seq->Link().Send(CMD_BR_READ_PRODUCT_ID, {}, id, 60000); // the line stays silent
    });
    // Waits until the request is on the line. A close issued earlier could come before the send
    // and would not test breaking it off.
    ASSERT_TRUE(host.RunUntil([&] { return line.RequestCame(); }));
    seq->CloseSeq(); // the GUI thread: the send is broken off, the worker closes
    ASSERT_TRUE(host.RunUntil([&] { return job->done.load(); }, 10000));
    // 300 is what Send returns when the close breaks it off.
    EXPECT_EQ(result.load(), 300);
    // An empty job queues behind the close, so the link is checked after the worker has dealt with
    // it.
    ASSERT_TRUE(host.Run(*seq, [] {}));
    EXPECT_FALSE(seq->LinkOpen());
    EXPECT_THAT(Log(), testing::HasSubstr(",0,APPLI,CALL,2,CSequencer::CloseSeq()\n"));
}

} // namespace
} // namespace seqtest
