// The sequencer on simulated USB phones through libkvrusb.so loaded by name: the open with its link
// tag, the phone that starts the tagged loader, the load and execute primitives, and a slot that serves
// phone after phone with the images of one set-up.

#include "PhoneRoads.h"

#include "phonesim/loaders/LoaderResources.h"

#include <gmock/gmock.h>

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

namespace seqtest {
namespace {

// Reads by offset from the start of internal RAM, so an image loaded at RamBase() + 0x100 is found
// at 0x100.
std::vector<uint8_t> RamOf(UsbPhone& phone, uint32_t offset, std::size_t n) {
    phonesim::Bytes out;
    phone.Core().GetChip().InternalRam().Read(offset, n, false, out);
    return std::vector<uint8_t>(out.begin(), out.end());
}

std::string TagIn(UsbPhone& phone) {
    const std::vector<uint8_t> tag = RamOf(phone, 64, 4);
    return std::string(tag.begin(), tag.end());
}

// Adds whole USB runs to the roads fixture. Prepare sets up target and sequencer once, after which
// Serve may be called for phone after phone on the same slot. The caller keeps the returned phone
// to inspect it and unplugs it by name before serving the next.
class UsbSequencer : public UsbRoads {
protected:
    void Prepare(int targetId) {
        UseTarget(targetId);
        Start();
        ASSERT_TRUE(seq->InitSeq());
        ScriptLoaderRoad();
    }
    // A phone on the bus, served by the slot as the window serves a phone that arrived.
    UsbPhone Serve(const std::string& keys, const std::string& port = "3") {
        // The phone is on the bus before the slot starts, because StartUsb is given its device
        // name.
        UsbPhone phone = Plug(keys);
        // The worker finishes the previous phone's step after FINISH; the set-up waits for it.
        EXPECT_TRUE(host.Run(*seq, [] {}));
        host.ClearReports(0);
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. A failed start therefore still returns the phone, and the caller's
        // checks run.
        EXPECT_TRUE(host.StartUsb(0, phone.name, port));
        EXPECT_TRUE(host.RunUntilEnded(0));
        return phone;
    }
    uint32_t RamBase() const { return target->GetMemoryDevice(MEMORY_DEVICE_SCRAM)->GetBaseAddress(); }
};

// The link tag follows the USB version the phone reports: 0x0110 gives USBF, while 0x0200 and
// 0x0300 give USBH. The same tag must show in the info text, in the log and at byte 64 of the
// loader in the phone's RAM.
TEST_F(UsbSequencer, TagsTheLoaderWithTheUsbVersionAndThePhoneStartsIt) {
    struct Case {
        const char* usbVersion;
        const char* tag;
    };
    for (const Case& c : {Case{"0x0110", "USBF"}, Case{"0x0200", "USBH"}, Case{"0x0300", "USBH"}}) {
        SCOPED_TRACE(c.usbVersion);
        Prepare(1);
        UsbPhone phone =
            Serve(std::string("Target=1\nUsbVersion=") + c.usbVersion + "\nReenumerateDelay=0\n");
        EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR), IsEmpty());
        EXPECT_THAT(host.Messages(0), Contains(KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE));
        EXPECT_EQ(host.Messages(0).back(), KORVANEAPP_THREADTOMMI_FINISH);
        const std::vector<std::string> infos = host.Texts(0, KORVANEAPP_THREADTOMMI_INFO);
        // Guards the two indexed reads below, which would run past the end if the run had stopped
        // early.
        ASSERT_GE(infos.size(), 2u);
        EXPECT_EQ(infos[0], "Device connected to port: 3");
        EXPECT_EQ(infos[1], std::string("Link type set to ") + c.tag);
        EXPECT_THAT(Log(),
                    testing::HasSubstr(std::string(",0,APPLI,INFO,2,Link type set to ") + c.tag + "\n"));
        EXPECT_EQ(phone.Core().Current(), phonesim::PersonalityKind::MainLoader) << "the tag fits the link";
        EXPECT_EQ(TagIn(phone), c.tag);
        EXPECT_FALSE(loaderVersion.empty());
        ASSERT_TRUE(host.Run(*seq, [] {})); // the worker closes the link after FINISH
        EXPECT_FALSE(seq->LinkOpen());
        sim->Unplug(phone.name);
    }
}

// Digits are read up to the first other character, so 7a gives 7 and x gives 0. A number too large
// for an int, such as 99999999999, also gives 0 rather than a cut value. The info text still shows
// the port as it was typed.
TEST_F(UsbSequencer, TakesThePortNumberFromItsLeadingDigits) {
    Prepare(1);
    struct Case {
        const char* text;
        int port;
    };
    for (const Case& c : {Case{"12", 12}, Case{"x", 0}, Case{"7a", 7}, Case{"", 0}, Case{"99999999999", 0}}) {
        SCOPED_TRACE(c.text);
        UsbPhone phone = Serve("Target=1\nReenumerateDelay=0\n", c.text);
        EXPECT_EQ(seq->Link().PortNumber(), c.port);
        EXPECT_EQ(seq->Record().port, c.port);
        EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_INFO),
                    Contains(std::string("Device connected to port: ") + c.text));
        sim->Unplug(phone.name);
    }
}

// Copying the target's default boot ROM record over the current one must replace the link settings
// but not what belongs to this phone. Port 5, the device path and version 0x0110 survive, while
// packet_size comes from the copied record, and the second open works without setting anything
// again.
TEST_F(UsbSequencer, ASecondOpenOfTheRunKeepsPortPathAndUsbVersion) {
    Prepare(1);
    UsbPhone phone = Plug("Target=1\nUsbVersion=0x0110\n");
    seq->SetUsbSelected(1);
    seq->SetUartSelected(0);
    seq->Link().SetDevicePath(phone.name);
    seq->Link().SetPortText("5");
    ASSERT_TRUE(seq->Link().BindUsb());
    ASSERT_TRUE(host.Run(*seq, [&] { seq->InitCommunicationWithDevice(); }));
    EXPECT_EQ(seq->Record().usb_version, 0x0110);
    // Closing and copying run as one job on the worker, so the record is replaced only after the
    // link is closed.
    ASSERT_TRUE(host.Run(*seq, [&] {
        seq->CloseSeq();
        seq->CloseSeq(); // closes nothing
        seq->CopyRecord(*target->GetLinkConfig(LINK_BR_DFLT)->GetLinkRecord());
    }));
    EXPECT_FALSE(seq->LinkOpen());
    EXPECT_EQ(LinkRecordDevicePath(seq->Record()), phone.name);
    EXPECT_EQ(seq->Record().port, 5);
    EXPECT_EQ(seq->Record().usb_version, 0x0110);
    EXPECT_EQ(seq->Record().packet_size, target->GetLinkConfig(LINK_BR_DFLT)->GetLinkRecord()->packet_size);
    ASSERT_TRUE(host.Run(*seq, [&] { seq->InitCommunicationWithDevice(); }));
    EXPECT_TRUE(seq->LinkOpen());
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR), IsEmpty());
}

// The two error numbers tell how far the open got. Paths of 1024 and 5000 characters are refused
// with 000, while 1023 characters get as far as the library, which answers 108.
TEST_F(UsbSequencer, RefusesADevicePathItWouldHaveToCut) {
    Prepare(1);
    seq->SetUsbSelected(1);
    seq->SetUartSelected(0);
    ASSERT_TRUE(seq->Link().BindUsb());
    seq->Post(KORVANEAPP_MMITOTHREAD_START, 0, 0);
    host.advance = false;
    for (std::size_t length : {std::size_t{1024}, std::size_t{5000}}) {
        seq->Link().SetDevicePath(std::string(length, 'p'));
        // Each length must produce its own single error, so the reports of the previous attempt
        // are dropped first.
        host.ClearReports(0);
        EXPECT_FALSE(host.Run(*seq, [&] { seq->InitCommunicationWithDevice(); }));
        EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR),
                    ElementsAre("Err 000 - Error during Communication initialization"));
    }
    // 1023 characters fit: the library is asked, and finds no such device.
    seq->Link().SetDevicePath(std::string(1023, 'p'));
    host.ClearReports(0);
    EXPECT_FALSE(host.Run(*seq, [&] { seq->InitCommunicationWithDevice(); }));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR),
                ElementsAre("Err 108 - Error during Communication initialization"));
}

// A phone whose device node this user may not open fails as no device, and the main log says which
// device and why.
TEST_F(UsbSequencer, APhoneThatCannotBeOpenedIsNamedInTheMainLog) {
    Prepare(1);
    UsbPhone phone = Serve("Target=1\nAccessDenied=1\n");
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR),
                ElementsAre("Err 108 - Error during Communication initialization"));
    // The window's error is the same 108 as for a missing device, so only this log line tells the
    // two apart.
    EXPECT_THAT(Log(), testing::HasSubstr(",0,DLL,USB MANAGER,3,CMD_OPEN Device " + phone.name +
                                          " cannot be opened: access denied"));
    sim->Unplug(phone.name);
}

// Tagging and failed runs must not wear out or alter the images of the set-up. The slot serves a
// failing phone, then a good one, then another after ReleaseMemory, all without a new InitSeq, and
// the last two must hold identical bytes.
TEST_F(UsbSequencer, EveryPhoneOfTheSlotGetsTheSameTaggedImage) {
    Prepare(1);
    // Copied before any run, so the expected bytes do not depend on what serving a phone does to
    // the image.
    const std::vector<uint8_t> sent(seq->BootImage()->begin(), seq->BootImage()->end());
    // An error run first, then two phones served with START and EXEC_BR_CMD alone.
    UsbPhone failing = Serve("Target=1\nReenumerateDelay=0\nInject1=CMD_BR_LOAD_DATA,3,602\n");
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR),
                ElementsAre("Err 602 - Error during USB communication"));
    sim->Unplug(failing.name);
    std::vector<uint8_t> expected = sent;
    // The expected image differs from the original in the four tag bytes only. These phones name
    // no UsbVersion and are tagged USBH.
    std::copy_n("USBH", 4, expected.begin() + 64);
    UsbPhone second = Serve("Target=1\nReenumerateDelay=0\n");
    EXPECT_EQ(host.Messages(0).back(), KORVANEAPP_THREADTOMMI_FINISH);
    // Read before the cable goes: the phone then loses its RAM.
    EXPECT_EQ(RamOf(second, 0, expected.size()), expected);
    sim->Unplug(second.name);
    seq->ReleaseMemory(); // the window frees the slot
    UsbPhone third = Serve("Target=1\nReenumerateDelay=0\n", "4");
    EXPECT_EQ(host.Messages(0).back(), KORVANEAPP_THREADTOMMI_FINISH);
    EXPECT_EQ(RamOf(third, 0, expected.size()), expected);
    EXPECT_EQ(third.Core().Current(), phonesim::PersonalityKind::MainLoader);
}

// Starts below whole runs: OpenBootRom leaves a phone in its boot ROM with the link open and the
// reports cleared, and the tests then call single load and execute steps as worker jobs.
class UsbPrimitives : public UsbSequencer {
protected:
    // A phone in its boot ROM with the link open.
    void OpenBootRom(const std::string& keys = "Target=1\n") {
        Prepare(1);
        phone = Plug(keys);
        seq->SetUsbSelected(1);
        seq->SetUartSelected(0);
        seq->Link().SetDevicePath(phone.name);
        ASSERT_TRUE(seq->Link().BindUsb());
        seq->Post(KORVANEAPP_MMITOTHREAD_START, 0, 0);
        host.advance = false;
        ASSERT_TRUE(host.Run(*seq, [&] { seq->InitCommunicationWithDevice(); }));
        host.ClearReports(0);
    }
    // The i >> 8 term keeps the pattern from repeating every 256 bytes: with seed 3, byte 0 is 3
    // but byte 256 is 4. Without it, 512-byte frames stored in the wrong order would read back the
    // same.
    static std::vector<uint8_t> Pattern(std::size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        for (std::size_t i = 0; i < n; ++i) {
            v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
        }
        return v;
    }
    UsbPhone phone;
};

// The sizes sit around the frame limit: 511 bytes go in one frame without progress, 512 in one
// frame with it. At 513 the second frame starts at 512 and reports 1 + 512 * 100 / 513 = 100. For
// 5000 bytes ten frames are needed, the last starting at 4608 and reporting 93.
TEST_F(UsbPrimitives, BootRomLoadsGoIn512ByteFramesWithProgressAboveOneFrame) {
    struct Case {
        std::size_t size;
        uint32_t frames;
        std::vector<std::string> progress;
    };
    const Case cases[] = {
        {511, 1, {}},
        {512, 1, {"1"}},
        {513, 2, {"1", "100"}},
        {5000, 10, {"1", "11", "21", "31", "41", "52", "62", "72", "82", "93"}},
    };
    OpenBootRom();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        host.ClearReports(0);
        const uint32_t before = phone.Core().Calls(CMD_BR_LOAD_DATA);
        // The size also seeds the pattern, so a case cannot pass on what an earlier one left at
        // the same address.
        const std::vector<uint8_t> data = Pattern(c.size, static_cast<uint8_t>(c.size));
        ASSERT_TRUE(host.Run(*seq, [&] { seq->LoadData(0, RamBase() + 0x100, data); }));
        EXPECT_EQ(phone.Core().Calls(CMD_BR_LOAD_DATA) - before, c.frames);
        EXPECT_EQ(host.Texts(0, KORVANEAPP_THREADTOMMI_PROGRESS), c.progress);
        EXPECT_EQ(RamOf(phone, 0x100, c.size), data);
    }
}

// A load at the RAM base may be exactly the limit long. One byte more is refused by the sequencer
// itself, before the address command goes out.
TEST_F(UsbPrimitives, TheInternalRamLimitHoldsAtItsBaseOnly) {
    OpenBootRom();
    const uint32_t limit = target->GetBootRomLoadMaxRam();
    uint32_t offset = 0;
    const std::vector<uint8_t> whole = Pattern(limit, 3);
    ASSERT_TRUE(host.Run(*seq, [&] { seq->DownloadViaBootRom(RamBase(), whole, 0, offset); }));
    EXPECT_EQ(RamOf(phone, 0, limit), whole);
    // Adding 511 before the division rounds up, so a last partial frame counts as one. The phone
    // is fresh, so its total is the count of this load.
    EXPECT_EQ(phone.Core().Calls(CMD_BR_LOAD_DATA), (limit + 511) / 512);

    const uint32_t before = phone.Core().Calls(SET_ADD);
    const std::vector<uint8_t> tooLong = Pattern(limit + 1, 4);
    EXPECT_FALSE(host.Run(*seq, [&] { seq->DownloadViaBootRom(RamBase(), tooLong, 0, offset); }));
    char expected[80];
    std::snprintf(expected, sizeof expected,
                  "Err 000 - Data to load in Internal RAM should be less than 0x%X", limit);
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR), ElementsAre(expected));
    EXPECT_EQ(phone.Core().Calls(SET_ADD), before) << "nothing was sent";
}

// The second of four frames is answered with 602. Progress stops at 1 because a frame's value is
// reported only once the frame was taken; the second would have added 26. Unlike the serial road,
// no status text names the frame.
TEST_F(UsbPrimitives, APhoneThatRefusesAFrameIsAUsbCommunicationError) {
    OpenBootRom("Target=1\nInject1=CMD_BR_LOAD_DATA,2,602\n");
    EXPECT_FALSE(host.Run(*seq, [&] { seq->LoadData(0, RamBase(), Pattern(2000, 1)); }));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_STATUS), IsEmpty());
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR),
                ElementsAre("Err 602 - Error during USB communication"));
    EXPECT_EQ(host.Texts(0, KORVANEAPP_THREADTOMMI_PROGRESS), std::vector<std::string>{"1"});
    // The worker closes the link after the error, so an empty job is run to wait for that before
    // looking.
    ASSERT_TRUE(host.Run(*seq, [] {}));
    EXPECT_FALSE(seq->LinkOpen());
}

TEST_F(UsbPrimitives, TheLoaderTakesAnImageInOneCommandOverUsb) {
    OpenBootRom("Target=1\nReenumerateDelay=0\n");
    ASSERT_TRUE(host.Run(*seq, [&] {
        uint32_t offset = 0;
        seq->DownloadViaBootRom(RamBase(), *seq->BootImage(), 0, offset);
        seq->ExecuteViaBootRom(RamBase(), 0);
        // The started loader comes back on the bus as a new connection, so the boot ROM link is
        // given up here and opened again below.
        seq->CloseLinkNow();
    }));
    // Opening before the phone is back on the bus would find no device.
    ASSERT_TRUE(host.RunUntil([&] { return sim->Devices().size() == 1; }));
    const uint32_t at = RamBase() + 0x8000;
    const std::vector<uint8_t> image = Pattern(20000, 9);
    host.ClearReports(0);
    ASSERT_TRUE(host.Run(*seq, [&] {
        ASSERT_EQ(seq->OpenLink(), 1);
        ASSERT_EQ(QueryMemory(at, 6), 1);
        seq->DownloadApplication(at, image);
        seq->LoadData(1, at, {}); // nothing after the address
    }));
    // Over USB the 20000 bytes go in one load command, where the serial road would cut them into
    // frames. The empty load adds an address command but no load command, and no progress either.
    EXPECT_EQ(phone.Core().Calls(CMD_LD_LOAD_DATA), 1u);
    EXPECT_EQ(phone.Core().Calls(CMD_LD_SET_ADD), 3u);
    EXPECT_EQ(RamOf(phone, 0x8000, image.size()), image);
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_PROGRESS), ElementsAre("1"));
    EXPECT_THAT(host.Texts(0, KORVANEAPP_THREADTOMMI_ERROR), IsEmpty());

    // With the progress callback registered, the link's own progress of the transfer reaches the
    // window on NOR memory.
    seq->SetMemoryType(MEMORY_TYPE_NOR);
    // Cleared so that the progress list below holds only the second transfer, with the link's
    // values first and the sequencer's single 1 last.
    host.ClearReports(0);
    ASSERT_TRUE(host.Run(*seq, [&] {
        seq->RegisterProgressCallback();
        seq->DownloadApplication(at, image);
    }));
    const std::vector<std::string> progress = host.Texts(0, KORVANEAPP_THREADTOMMI_PROGRESS);
    EXPECT_GT(progress.size(), 1u);
    EXPECT_EQ(progress.back(), "1") << "the sequencer's own, after the link's";
    EXPECT_EQ(RamOf(phone, 0x8000, image.size()), image);
}

} // namespace
} // namespace seqtest
