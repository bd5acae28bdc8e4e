/*
 * Drives CDevice, the host side of a USB firmware download, against a simulated phone on a
 * simulated bus, and compares its results with the requests the phone recorded. A test describes
 * the phone and its faults in a DfuDeviceConfig, plugs it in, opens it by the name the bus
 * returned and reads the descriptors, since transfer mode, interface number and detach timeout
 * come from them. The scripted handler behind the phone collects finished downloads, supplies
 * upload answers and sets the replies with their poll times. Waits run on a test clock, so hours
 * are counted without being slept.
 */
#include "dll_usb/source/Device.h"

#include "phonesim/usb/DfuDevice.h"
#include "phonesim/usb/SimBus.h"
#include "platform/clock/Clock.h"
#include "tests/phonesim/usb/ScriptedHandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace usb = platform::usb;
using phonesim::DfuDeviceConfig;
using phonesim::DfuFault;
using phonesim::DfuRequestKind;
using phonesim::DfuRequestRecord;
using testing::ElementsAre;

namespace {

// Counts up from first and wraps at 256: in Bytes(300) the byte at index 255 is 0. Neighbouring
// bytes differ, so a shifted or repeated block shows up in a comparison.
std::vector<uint8_t> Bytes(std::size_t n, uint8_t first = 1) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(first + i);
    }
    return v;
}

// The counters a transfer keeps across its download requests.
struct Transfer {
    CDevice& device;
    std::vector<uint8_t> data;
    // Goes in as the largest block and comes back as the length just sent. With 10 bytes and a
    // size of 4 it reads 4, 4, 2 and then 0.
    int size = 4096; // transfer size
    uint16_t counter = 0;
    int written = 0;

    // Each call sends the next block from where written stands. Once written has reached length,
    // the call sends the zero-length request that ends the download.
    bool Dnload(int length) { return device.DnloadBlock(data.data(), length, counter, written, size); }
    bool Dnload() { return Dnload(static_cast<int>(data.size())); }
};

// Holds the bus, the phone, its handler and the device under test. gtest builds a new fixture for
// each test, so no recorded request or counter carries over.
class DeviceTest : public testing::Test {
protected:
    // The handler is shared with the phone, so a test may still script replies after plugging in.
    void Plug(DfuDeviceConfig config = {}) {
        dfu = std::make_shared<phonesim::DfuDevice>(config, handler);
        name = bus->Plug(dfu);
        // A fatal assertion in a helper leaves just the helper; the calling test goes on and
        // reports its own failures as well.
        ASSERT_FALSE(name.empty());
    }

    // Open and the descriptor reads of the open sequence.
    void OpenConfigured() {
        ASSERT_TRUE(device.Open(name));
        // These reads set up what later calls rely on: the configuration descriptor gives the mode
        // and the interface number, the functional descriptor the timeout that Detach sends.
        ASSERT_TRUE(device.GetDeviceDescriptor());
        uint8_t iInterface = 0;
        ASSERT_TRUE(device.GetConfigurationDescriptor(0, iInterface));
        ASSERT_TRUE(device.GetFunctionnalDescriptor());
        // Drops the requests of the opening, so the tests see just the ones they cause themselves.
        dfu->ClearRequests();
    }

    // Picks the recorded requests of one kind and keeps their order, so index 0 is the earliest.
    std::vector<DfuRequestRecord> Requests(DfuRequestKind kind) const {
        std::vector<DfuRequestRecord> out;
        for (auto& r : dfu->Requests()) {
            if (r.kind == kind) {
                out.push_back(r);
            }
        }
        return out;
    }

    // The order of the requests across kinds, for tests where the sequence itself matters.
    std::vector<DfuRequestKind> Kinds() const {
        std::vector<DfuRequestKind> out;
        for (auto& r : dfu->Requests()) {
            out.push_back(r.kind);
        }
        return out;
    }

    // Sends a whole message in control mode and runs the first status request of its manifestation.
    void SendMessage(const std::vector<uint8_t>& message) {
        // The message has to fit into one block of 4096 bytes, because a single Dnload call must
        // send it whole before the zero-length one ends it. The status request after the first
        // block takes the phone out of dfuDNLOAD_SYNC, which it must leave before it accepts the
        // next request.
        Transfer t{device, message};
        ASSERT_TRUE(t.Dnload());
        ASSERT_TRUE(device.GetStatus());
        ASSERT_TRUE(t.Dnload());
        ASSERT_TRUE(device.GetStatus());
    }

    // Declared first, so the test clock is in place before the bus and the device are built and
    // outlives both.
    platform::ScopedTestClock clock{1000};
    std::shared_ptr<phonesim::SimBus> bus = std::make_shared<phonesim::SimBus>();
    std::shared_ptr<testsupport::ScriptedHandler> handler = std::make_shared<testsupport::ScriptedHandler>();
    std::shared_ptr<phonesim::DfuDevice> dfu;
    std::string name;
    // Shares the bus with the fixture and, as the last member, is destroyed first.
    CDevice device{bus};
};

// --- Configuration read ---

struct ConfigCase {
    const char* what;
    bool bulk;
    std::string interfaceString;
    // Without a value the answer comes whole.
    std::optional<uint32_t> shortAnswer; // the configuration answer cut to this many bytes
    bool ok;
    bool bulkMode;
    uint8_t iInterface; // 99: left as the caller had it
};

class ConfigurationRead : public DeviceTest, public testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigurationRead, SetsModeAndInterfaceString) {
    const ConfigCase& c = GetParam();
    DfuDeviceConfig config;
    config.descriptors.bulk = c.bulk;
    config.descriptors.interfaceString = c.interfaceString;
    if (c.shortAnswer) {
        // The third value of a Short fault is the number of bytes that still arrive.
        config.faults.push_back({DfuFault::Action::Short, DfuRequestKind::ConfigDescriptor, *c.shortAnswer});
    }
    Plug(config);
    ASSERT_TRUE(device.Open(name));
    // A value that none of the configured descriptors uses, so an untouched output can be told
    // from a written one.
    uint8_t iInterface = 99;
    EXPECT_EQ(device.GetConfigurationDescriptor(0, iInterface), c.ok) << c.what;
    EXPECT_EQ(device.IsBulkMode(), c.bulkMode) << c.what;
    EXPECT_EQ(iInterface, c.iInterface) << c.what;
    if (c.ok) {
        const auto whole = config.descriptors.ConfigurationDescriptor();
        ASSERT_EQ(device.ConfigurationDescriptor().size(), whole.size()) << c.what;
        // The stored descriptor has its full length even after a short answer, and the bytes that
        // did not come read as zero. With an answer of 12, bytes 0 to 11 must match and the rest
        // must be 0.
        const std::size_t came = std::min<std::size_t>(whole.size(), c.shortAnswer.value_or(0xFFFF));
        for (std::size_t i = 0; i < whole.size(); ++i) {
            EXPECT_EQ(device.ConfigurationDescriptor()[i], i < came ? whole[i] : 0)
                << c.what << " byte " << i;
        }
    }
}

// The configuration descriptor takes 9 bytes and the interface descriptor the next 9. An answer of
// 8 does not even cover the first and fails; 12 covers it but cuts the second short, so the mode
// stays control; 18 covers both, which is enough to find the endpoints and the interface string.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigurationRead,
    testing::Values(ConfigCase{"no endpoints: control mode", false, "DFU", {}, true, false, 4},
                    ConfigCase{"endpoints: bulk mode", true, "DFU", {}, true, true, 4},
                    ConfigCase{"no interface string", false, "", {}, true, false, 99},
                    ConfigCase{"answer of 8 bytes", true, "DFU", 8u, false, false, 99},
                    ConfigCase{"answer of 12 bytes: interface not looked at", true, "DFU", 12u, true, false,
                               99},
                    ConfigCase{"answer of 18 bytes: interface read", true, "DFU", 18u, true, true, 4}));

TEST_F(DeviceTest, ClassRequestsGoToTheFirstInterface) {
    DfuDeviceConfig config;
    // An interface number other than 0, so a request that ignored the descriptor would show a
    // wrong wIndex.
    config.descriptors.interfaceNumber = 3;
    Plug(config);
    OpenConfigured();
    EXPECT_EQ(device.InterfaceNumber(), 3);
    ASSERT_TRUE(device.GetState());
    ASSERT_TRUE(device.GetStatus());
    for (const auto& r : dfu->Requests()) {
        EXPECT_EQ(r.wIndex, 3);
        EXPECT_EQ(r.result, usb::UsbError::None);
    }
    // Also makes sure that the loop above had requests to look at.
    EXPECT_THAT(Kinds(), ElementsAre(DfuRequestKind::GetState, DfuRequestKind::GetStatus));
}

TEST_F(DeviceTest, DescriptorsAreHandedUp) {
    DfuDeviceConfig config;
    config.descriptors.usbVersion = 0x0110;
    config.descriptors.transferSize = 2048;
    config.descriptors.detachTimeout = 700;
    Plug(config);
    OpenConfigured();
    EXPECT_EQ(device.GetUsbVersion(), 0x0110);
    EXPECT_EQ(device.DeviceDescriptor().idVendor, config.descriptors.vendorId);
    EXPECT_EQ(device.DeviceDescriptor().iManufacturer, 1);
    const DfuFunctionalDescriptor& f = device.FunctionalDescriptor();
    EXPECT_EQ(f.bLength, 9);
    EXPECT_EQ(f.bDescriptorType, 0x21);
    EXPECT_EQ(f.bmAttributes, usb::kDfuCanDownload | usb::kDfuCanUpload | usb::kDfuManifestationTolerant);
    // The nine descriptor bytes have no such field: in them the detach timeout follows the
    // attributes directly. The values after it are right only if the bytes are unpacked field by
    // field.
    EXPECT_EQ(f.filler, 0);
    EXPECT_EQ(f.wDetachTimeOut, 700);
    EXPECT_EQ(f.wTransferSize, 2048);
    EXPECT_EQ(f.bcdDFUVersion, 0x0110);

    int count = 0;
    ASSERT_TRUE(device.GetStringDescriptor(0, 0, count));
    // String 0 lists the languages: two header bytes and one 16-bit id, low byte first.
    EXPECT_EQ(count, 4);
    EXPECT_EQ(device.StringBuffer()[2] | (device.StringBuffer()[3] << 8), 0x0409);
    ASSERT_TRUE(device.GetStringDescriptor(4, 0x0409, count));
    // Two header bytes and three UTF-16 characters for "DFU": 2 + 3 * 2 = 8.
    EXPECT_EQ(count, 8);
    EXPECT_EQ(device.StringBuffer()[2], 'D');
    EXPECT_FALSE(device.GetStringDescriptor(9, 0x0409, count));
}

TEST_F(DeviceTest, ShortDescriptorAnswersAreNotReadAsWholeOnes) {
    DfuDeviceConfig config;
    config.descriptors.usbVersion = 0x0110;
    config.descriptors.manifestationTolerant = false;
    // Three bytes cover length, type and the low byte of the USB version, so 0x0110 is read as
    // 0x0010 and the fields after it stay 0.
    config.faults.push_back({DfuFault::Action::Short, DfuRequestKind::DeviceDescriptor, 3});
    // Two bytes are just the header of a string descriptor, without any text or language id.
    config.faults.push_back({DfuFault::Action::Short, DfuRequestKind::StringDescriptor, 2});
    Plug(config);
    ASSERT_TRUE(device.Open(name));
    ASSERT_TRUE(device.GetDeviceDescriptor());
    EXPECT_EQ(device.GetUsbVersion(), 0x0010); // only the low byte came
    EXPECT_EQ(device.DeviceDescriptor().idVendor, 0);
    int count = 0;
    ASSERT_TRUE(device.GetStringDescriptor(0, 0, count));
    EXPECT_EQ(count, 2); // too short for a language id: the open sequence refuses it
    EXPECT_EQ(device.StringBuffer()[2], 0);
    EXPECT_EQ(device.StringBuffer()[3], 0);
    uint8_t iInterface = 0;
    ASSERT_TRUE(device.GetConfigurationDescriptor(0, iInterface));
    ASSERT_TRUE(device.GetFunctionnalDescriptor());
    // This descriptor comes whole; the bit is clear because the configuration above switched it
    // off.
    EXPECT_EQ(device.FunctionalDescriptor().bmAttributes & usb::kDfuManifestationTolerant, 0);
}

// --- Downloads ---

TEST_F(DeviceTest, ControlModeDownloadSendsBlocksOfTheTransferSizeThenTheEnd) {
    Plug();
    OpenConfigured();
    // Ten bytes in blocks of 4 go out as 4, 4 and 2, and a fourth request of length 0 ends the
    // download.
    Transfer t{device, Bytes(10), 4};
    std::vector<int> sizes;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(t.Dnload());
        sizes.push_back(t.size);
        // The phone has to be asked for its status after each block before it takes the next one.
        ASSERT_TRUE(device.GetStatus());
    }
    EXPECT_EQ(t.written, 10);
    // The closing zero-length request is counted like a block.
    EXPECT_EQ(t.counter, 4);
    EXPECT_THAT(sizes, ElementsAre(4, 4, 2, 0));
    const auto dnloads = Requests(DfuRequestKind::Dnload);
    ASSERT_EQ(dnloads.size(), 4u);
    for (uint16_t i = 0; i < 4; ++i) {
        // 0x21 is a class request to an interface, from host to device.
        EXPECT_EQ(dnloads[i].bmRequestType, 0x21);
        EXPECT_EQ(dnloads[i].wValue, i);
    }
    EXPECT_THAT(dnloads[1].data, ElementsAre(5, 6, 7, 8));
    EXPECT_EQ(dnloads[2].wLength, 2);
    EXPECT_EQ(dnloads[3].wLength, 0);
    // The handler gets the blocks joined into one download, and not before the zero-length
    // request.
    ASSERT_EQ(handler->downloads.size(), 1u);
    EXPECT_EQ(handler->downloads[0], t.data);
    EXPECT_EQ(dfu->State(), usb::dfuIDLE);
}

TEST_F(DeviceTest, FailedControlDownloadKeepsTheBlockForTheResend) {
    DfuDeviceConfig config;
    // The last value picks the request that fails, counted from 1: the first download request
    // fails and the second goes through.
    config.faults.push_back({DfuFault::Action::Fail, DfuRequestKind::Dnload, 0, 1});
    Plug(config);
    OpenConfigured();
    Transfer t{device, Bytes(6)};
    EXPECT_FALSE(t.Dnload());
    // The block number moves on even though the request failed, while written and size stay as
    // they were. The resend therefore carries the same six bytes under wValue 1.
    EXPECT_EQ(t.counter, 1);
    EXPECT_EQ(t.written, 0);
    EXPECT_EQ(t.size, 4096);
    ASSERT_TRUE(t.Dnload());
    EXPECT_EQ(t.written, 6);
    const auto dnloads = Requests(DfuRequestKind::Dnload);
    ASSERT_EQ(dnloads.size(), 2u);
    EXPECT_EQ(dnloads[1].wValue, 1);
    EXPECT_EQ(dnloads[1].wLength, 6);
}

TEST_F(DeviceTest, BulkModeDownloadAnnouncesTheBlockAndWritesItOnThePipe) {
    DfuDeviceConfig config;
    config.descriptors.bulk = true;
    Plug(config);
    OpenConfigured();
    Transfer t{device, Bytes(300)};
    ASSERT_TRUE(t.Dnload());
    EXPECT_EQ(t.written, 300);
    EXPECT_EQ(t.size, 300);
    EXPECT_EQ(t.counter, 1);
    ASSERT_TRUE(device.GetStatus());
    ASSERT_TRUE(t.Dnload());
    EXPECT_EQ(t.size, 0);
    EXPECT_EQ(t.counter, 2);
    // In bulk mode a block takes two steps: a control request announces its length, then the data
    // goes over the pipe. The closing request has no pipe write after it.
    EXPECT_THAT(Kinds(), ElementsAre(DfuRequestKind::Dnload, DfuRequestKind::BulkOut,
                                     DfuRequestKind::GetStatus, DfuRequestKind::Dnload));
    const auto dnloads = Requests(DfuRequestKind::Dnload);
    // The length is sent as two bytes, low byte first: 300 is 0x012C, so 0x2C and then 0x01.
    EXPECT_THAT(dnloads[0].data, ElementsAre(300 & 0xFF, 300 >> 8));
    EXPECT_EQ(dnloads[0].wValue, 0);
    EXPECT_EQ(dnloads[1].wLength, 0);
    EXPECT_EQ(dnloads[1].wValue, 1);
    EXPECT_EQ(Requests(DfuRequestKind::BulkOut)[0].length, 300u);
    ASSERT_TRUE(device.GetStatus());
    ASSERT_EQ(handler->downloads.size(), 1u);
    EXPECT_EQ(handler->downloads[0], t.data);
}

TEST_F(DeviceTest, BulkBlocksOf64KiBAreRefusedBeforeSending) {
    DfuDeviceConfig config;
    config.descriptors.bulk = true;
    Plug(config);
    OpenConfigured();
    // 0x10000 does not fit the two-byte length; its low 16 bits are 0. The counter starts at 7 to
    // show that a block refused before sending does not use up a number, unlike a request that
    // fails on the bus.
    Transfer t{device, Bytes(0x10000), 0x10000, 7};
    EXPECT_FALSE(t.Dnload());
    EXPECT_TRUE(dfu->Requests().empty());
    EXPECT_EQ(t.counter, 7);
    EXPECT_EQ(t.written, 0);
    // The largest length that two bytes can announce.
    ASSERT_TRUE(t.Dnload(0xFFFF));
    EXPECT_EQ(t.written, 0xFFFF);
    EXPECT_THAT(Requests(DfuRequestKind::Dnload)[0].data, ElementsAre(0xFF, 0xFF));
}

// --- Uploads ---

struct UploadCase {
    const char* what;
    bool bulk;
    std::size_t answer; // bytes the phone answers
    int expected;       // the caller's buffer
    std::optional<DfuFault> fault;
    bool ok;
    // Bytes stored in the caller's buffer, which can be fewer than the phone answered.
    int received;
};

class Upload : public DeviceTest, public testing::WithParamInterface<UploadCase> {};

TEST_P(Upload, StoresAtMostTheExpectedLength) {
    const UploadCase& c = GetParam();
    DfuDeviceConfig config;
    config.descriptors.bulk = c.bulk;
    config.descriptors.transferSize = 4096;
    if (c.fault) {
        config.faults.push_back(*c.fault);
    }
    Plug(config);
    OpenConfigured();
    handler->uploads.push_back(Bytes(c.answer));
    // Room behind the expected length lets an overrun show up as a changed byte instead of
    // corrupting memory.
    std::vector<uint8_t> buffer(static_cast<std::size_t>(c.expected) + 16, 0xAA); // 16 guard bytes
    uint16_t counter = 0;
    int received = 0;
    int size = 0;
    EXPECT_EQ(device.UploadBlock(buffer.data(), counter, received, size, c.expected), c.ok) << c.what;
    EXPECT_EQ(received, c.received) << c.what;
    // The block number moves on in the failing cases too.
    EXPECT_EQ(counter, 1) << c.what;
    const auto answer = Bytes(c.answer);
    for (int i = 0; i < c.received; ++i) {
        EXPECT_EQ(buffer[static_cast<std::size_t>(i)], answer[static_cast<std::size_t>(i)]) << c.what;
    }
    // Everything behind the stored bytes must be untouched, both the unused part of the expected
    // length and the guard.
    for (std::size_t i = static_cast<std::size_t>(c.received); i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], 0xAA) << c.what << ": byte " << i << " written";
    }
    const auto uploads = Requests(DfuRequestKind::Upload);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].wValue, 0);
    EXPECT_EQ(uploads[0].bmRequestType, 0xA1);
    // Bulk mode first asks for a four-byte count and fetches the data from the pipe afterwards;
    // control mode asks for a whole transfer size at once.
    EXPECT_EQ(uploads[0].wLength, c.bulk ? 4 : 4096);
    // The phone must be idle again after each case, including the refused count and the answer
    // that fills wLength.
    EXPECT_EQ(dfu->State(), usb::dfuIDLE);
}

// The limits of the bulk area are met from both sides: 32768 bytes are accepted, and a count of
// 32769 is refused with nothing stored. A longer answer than the buffer is no failure; it is cut
// to the expected length, so 100 bytes for a buffer of 4 give 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, Upload,
    testing::Values(UploadCase{"control, as expected", false, 8, 8, {}, true, 8},
                    UploadCase{"control, shorter than expected", false, 3, 8, {}, true, 3},
                    UploadCase{"control, longer than the buffer", false, 100, 4, {}, true, 4},
                    UploadCase{"control, answer fills wLength", false, 4096, 4096, {}, true, 4096},
                    UploadCase{"bulk, as expected", true, 20, 20, {}, true, 20},
                    UploadCase{"bulk, longer than the buffer", true, 100, 4, {}, true, 4},
                    UploadCase{"bulk, count above the area", true, 8, 8,
                               DfuFault{DfuFault::Action::BulkCount, DfuRequestKind::Upload, 32769}, false,
                               0},
                    UploadCase{"bulk, count field cut short", true, 8, 8,
                               DfuFault{DfuFault::Action::Short, DfuRequestKind::Upload, 2}, true, 2},
                    UploadCase{"bulk, 32768 bytes", true, 32768, 32768, {}, true, 32768}));

TEST_F(DeviceTest, BulkCountAboveTheAreaReadsNothingFromThePipe) {
    DfuDeviceConfig config;
    config.descriptors.bulk = true;
    config.faults.push_back({DfuFault::Action::BulkCount, DfuRequestKind::Upload, 40000});
    Plug(config);
    OpenConfigured();
    handler->uploads.push_back(Bytes(40000));
    // Large enough for the whole count, so the refusal comes from the limit of the bulk area and
    // not from the caller's length.
    std::vector<uint8_t> buffer(40000);
    uint16_t counter = 0;
    int received = 0;
    int size = 0;
    EXPECT_FALSE(device.UploadBlock(buffer.data(), counter, received, size, 40000));
    // The count is checked before the pipe is read.
    EXPECT_TRUE(Requests(DfuRequestKind::BulkIn).empty());
}

// --- Status and state ---

struct StatusCase {
    const char* what;
    std::optional<DfuFault> fault;
    bool ok;
    // What LastStatus must hold afterwards, whether from the answer or from the preset.
    DfuStatusFields fields;
};

class Status : public DeviceTest, public testing::WithParamInterface<StatusCase> {};

TEST_P(Status, FailedRequestLeavesThePreset) {
    const StatusCase& c = GetParam();
    DfuDeviceConfig config;
    // Starting in an error state makes a real answer differ from the preset in both status and
    // state.
    config.startState = usb::dfuERROR;
    config.startStatus = usb::errWRITE;
    if (c.fault) {
        config.faults.push_back(*c.fault);
    }
    Plug(config);
    OpenConfigured();
    EXPECT_EQ(device.GetStatus(), c.ok) << c.what;
    EXPECT_EQ(device.LastStatus().status, c.fields.status) << c.what;
    EXPECT_EQ(device.LastStatus().pollTimeout, c.fields.pollTimeout) << c.what;
    EXPECT_EQ(device.LastStatus().state, c.fields.state) << c.what;
    EXPECT_EQ(device.LastStatus().string, c.fields.string) << c.what;
}

// A status answer has six bytes. One of five counts as failed and none of it is taken over: status
// 15 and state 0 remain, so a stale good status cannot pass for a new one.
INSTANTIATE_TEST_SUITE_P(
    Cases, Status,
    testing::Values(
        StatusCase{"answered", {}, true, {usb::errWRITE, 0, usb::dfuERROR, 0}},
        StatusCase{
            "failed", DfuFault{DfuFault::Action::Fail, DfuRequestKind::GetStatus}, false, {15, 0, 0, 15}},
        StatusCase{
            "stalled", DfuFault{DfuFault::Action::Stall, DfuRequestKind::GetStatus}, false, {15, 0, 0, 15}},
        StatusCase{"answer of 5 bytes",
                   DfuFault{DfuFault::Action::Short, DfuRequestKind::GetStatus, 5},
                   false,
                   {15, 0, 0, 15}}));

TEST_F(DeviceTest, StateRequestsAndAbortFollowTheDevice) {
    Plug();
    OpenConfigured();
    Transfer t{device, Bytes(3)};
    ASSERT_TRUE(t.Dnload());
    ASSERT_TRUE(device.GetState());
    // Asking for the state does not move the phone on; the status request below does.
    EXPECT_EQ(device.LastState(), usb::dfuDNLOAD_SYNC);
    ASSERT_TRUE(device.GetStatus());
    EXPECT_EQ(device.LastStatus().state, usb::dfuDNLOAD_IDLE);
    ASSERT_TRUE(device.AbortDfu());
    ASSERT_TRUE(device.GetState());
    EXPECT_EQ(device.LastState(), usb::dfuIDLE);
    // The aborted download is dropped: the handler receives no data and is told of the abort once.
    EXPECT_TRUE(handler->downloads.empty());
    EXPECT_EQ(handler->aborts, 1);
}

TEST_F(DeviceTest, DetachAndResetBringAnApplicationModeDeviceIntoDfuMode) {
    DfuDeviceConfig config;
    config.startState = usb::appIDLE;
    config.descriptors.detachTimeout = 250;
    Plug(config);
    OpenConfigured();
    ASSERT_TRUE(device.GetStatus());
    EXPECT_EQ(device.LastStatus().state, usb::appIDLE);
    ASSERT_TRUE(device.Detach());
    // The timeout sent is the one from the functional descriptor, so the descriptors have to be
    // read before Detach is called.
    EXPECT_EQ(Requests(DfuRequestKind::Detach)[0].wValue, 250);
    ASSERT_TRUE(device.GetState());
    EXPECT_EQ(device.LastState(), usb::appDETACH);
    // Detach alone leaves the phone in appDETACH; it takes the bus reset to enter DFU mode.
    ASSERT_TRUE(device.ResetDevice());
    ASSERT_TRUE(device.GetState());
    EXPECT_EQ(device.LastState(), usb::dfuIDLE);
}

TEST_F(DeviceTest, DriverModeAndCancelNeedNoDevice) {
    Plug();
    // Cancelling fails until a device is open. After that it succeeds even with no transfer
    // running, and like SetDriverMode it sends the phone nothing.
    EXPECT_FALSE(device.CancelTransfer());
    OpenConfigured();
    ASSERT_TRUE(device.SetDriverMode(100));
    EXPECT_EQ(device.DriverMode(), 100);
    EXPECT_TRUE(device.CancelTransfer());
    EXPECT_TRUE(dfu->Requests().empty());
}

// --- Poll-timeout wait ---

TEST_F(DeviceTest, ShortPollTimeoutsWaitOneMillisecondMore) {
    Plug();
    OpenConfigured();
    for (uint32_t t : {0u, 1u, 250u, 999u}) {
        // Status 0 and the poll time to announce.
        handler->reply = {0, t};
        SendMessage(Bytes(1));
        ASSERT_EQ(device.LastStatus().pollTimeout, t);
        const uint64_t before = clock->SleptMs();
        device.WaitPollTimeout();
        // The extra millisecond applies to times above 0: 250 sleeps 251 and 999 sleeps 1000,
        // while 0 does not sleep at all.
        EXPECT_EQ(clock->SleptMs() - before, t == 0 ? 0 : t + 1) << "t = " << t;
        // Ends the manifestation, so the next round starts from an idle phone.
        ASSERT_TRUE(device.GetStatus());
        ASSERT_EQ(device.LastStatus().state, usb::dfuIDLE);
    }
}

// One wait of a second or more, with what it must report, how long it may sleep and where it
// leaves the phone.
struct LongWaitCase {
    const char* what;
    // Status, announced milliseconds and, if given, the milliseconds after which the phone is
    // really done. Without the third value it stays busy throughout.
    phonesim::DfuReply reply; // of the download whose manifestation is waited for
    bool progress;            // wait progress on with a callback
    bool abort;
    std::vector<int> values;
    uint64_t slept;
    // 1 once the phone reported an error during the wait, otherwise 0.
    int mark;
    uint8_t stateAfter;
    bool block = false; // the wait is for a download block (dfuDNBUSY), not for a manifestation
};

class LongWait : public DeviceTest, public testing::WithParamInterface<LongWaitCase> {};

TEST_P(LongWait, StepsBySecondsAndEndsWhenTheDeviceIsDone) {
    const LongWaitCase& c = GetParam();
    Plug();
    OpenConfigured();
    if (c.block) {
        handler->blockReply = c.reply;
        // One block of 4 out of 10 bytes leaves the download open, so the wait falls into
        // dfuDNBUSY and not into the manifestation.
        Transfer t{device, Bytes(10), 4};
        ASSERT_TRUE(t.Dnload());
        ASSERT_TRUE(device.GetStatus());
        ASSERT_EQ(device.LastStatus().state, usb::dfuDNBUSY);
    } else {
        handler->reply = c.reply;
        SendMessage(Bytes(5));
        ASSERT_EQ(device.LastStatus().state, usb::dfuMANIFEST);
    }
    std::vector<int> values;
    if (c.progress) {
        device.SetWaitProgress(1);
        device.SetProgressCallback(
            &values, [](void* user, int value) { static_cast<std::vector<int>*>(user)->push_back(value); });
    }
    // Raised before the wait begins, so the wait has to end at its first look at the flag.
    std::atomic<int> abortFlag{c.abort ? 1 : 0};
    device.SetAbortFlag(&abortFlag);
    // The count of ClrStatus requests below must cover the wait alone.
    dfu->ClearRequests();
    const uint64_t before = clock->SleptMs();
    device.WaitPollTimeout();
    EXPECT_EQ(values, c.values) << c.what;
    EXPECT_EQ(clock->SleptMs() - before, c.slept) << c.what;
    EXPECT_EQ(device.TargetErrorMark(), c.mark) << c.what;
    EXPECT_EQ(dfu->State(), c.stateAfter) << c.what;
    // An error found during the wait is cleared with exactly one request, which takes the phone
    // from dfuERROR back to dfuIDLE.
    EXPECT_EQ(Requests(DfuRequestKind::ClrStatus).size(), c.mark == 1 ? 1u : 0u) << c.what;
}

// Progress values grow by a hundredth of the announced time with each tick: 5000 ms gives 0, 50,
// 100, 150, and 0xFFFFFF ms gives a step of 167772. The phone is asked as the seconds pass, so the
// time slept follows what it really needs: 3000 ms when an hour was announced but the block took
// three seconds. A raised abort flag ends the wait after the first second.
INSTANTIATE_TEST_SUITE_P(
    Cases, LongWait,
    testing::Values(
        LongWaitCase{"5 s erase, busy throughout",
                     {0, 5000},
                     true,
                     false,
                     {0, 50, 100, 150},
                     5000,
                     0,
                     usb::dfuMANIFEST},
        LongWaitCase{
            "no progress without the switch", {0, 5000}, false, false, {}, 5000, 0, usb::dfuMANIFEST},
        LongWaitCase{"erase fails after 2 s",
                     {usb::errERASE, 5000, 2000},
                     true,
                     false,
                     {0, 50, 100},
                     2000,
                     1,
                     usb::dfuIDLE},
        LongWaitCase{
            "erase done after 3 s", {0, 5000, 3000}, true, false, {0, 50, 100, 150}, 3000, 0, usb::dfuIDLE},
        LongWaitCase{"abort flag", {0, 5000}, true, true, {0}, 1000, 0, usb::dfuMANIFEST},
        // A block: the device is done once it asks for no more time in dfuDNLOAD-IDLE, also when what
        // it announced first was a corrupted poll time of hours.
        LongWaitCase{"block busy throughout", {0, 5000}, false, false, {}, 5000, 0, usb::dfuDNBUSY, true},
        LongWaitCase{"block done after 3 s of an hour announced",
                     {0, 3600000, 3000},
                     false,
                     false,
                     {},
                     3000,
                     0,
                     usb::dfuDNLOAD_IDLE,
                     true},
        LongWaitCase{"corrupted poll time of the longest wait, block done at once",
                     {0, 0xFFFFFF, 0},
                     true,
                     false,
                     {0, 167772},
                     1000,
                     0,
                     usb::dfuDNLOAD_IDLE,
                     true},
        LongWaitCase{"block fails after 2 s",
                     {usb::errWRITE, 5000, 2000},
                     false,
                     false,
                     {},
                     2000,
                     1,
                     usb::dfuIDLE,
                     true}));

// The longest wait a phone can announce (0xFFFFFF ms, over four hours): the ticks keep growing and
// stay in range.
TEST_F(DeviceTest, TicksOfTheLongestPollTimeoutNeverWrap) {
    Plug();
    OpenConfigured();
    handler->reply = {0, 0xFFFFFF};
    SendMessage(Bytes(5));
    ASSERT_EQ(device.LastStatus().pollTimeout, 0xFFFFFFu);
    std::vector<int> values;
    device.SetWaitProgress(1);
    device.SetProgressCallback(
        &values, [](void* user, int value) { static_cast<std::vector<int>*>(user)->push_back(value); });
    device.WaitPollTimeout();
    // 0xFFFFFF is 16777215 ms, and one-second steps give 16777 ticks.
    ASSERT_EQ(values.size(), 16777u);
    EXPECT_EQ(values.front(), 0);
    // With steps of 167772 the last tick would reach 16776 * 167772 = 2814543072, beyond a 32-bit
    // int. A wrapped value would be negative and break the order; equal neighbours are accepted.
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
}

// --- Discovery and open ---

TEST_F(DeviceTest, DiscoveryTakesTheMemberIndexInLocationOrder) {
    // Plugged in against the order of the locations, so a search in plug order would return the
    // wrong phone for index 0.
    const std::string second = bus->Plug(std::make_shared<phonesim::DfuDevice>(), "1-2");
    const std::string first = bus->Plug(std::make_shared<phonesim::DfuDevice>(), "1-1");
    std::string path;
    int length = 0;
    ASSERT_TRUE(device.Discover(usb::kDownloadInterfaceClass, 0, path, length));
    EXPECT_EQ(path, first);
    EXPECT_EQ(length, static_cast<int>(first.size()));
    ASSERT_TRUE(device.Discover(usb::kDownloadInterfaceClass, 1, path, length));
    EXPECT_EQ(path, second);
    EXPECT_FALSE(device.Discover(usb::kDownloadInterfaceClass, 2, path, length));
    EXPECT_FALSE(device.Discover(usb::kDownloadInterfaceClass, -1, path, length));
    usb::Guid other = usb::kDownloadInterfaceClass;
    // One changed bit makes it a different interface class, for which the bus has no device.
    other.data1 ^= 1;
    EXPECT_FALSE(device.Discover(other, 0, path, length));
    // The failed search for the other class leaves the download class in place.
    EXPECT_EQ(device.GetInterfaceGuid(), usb::kDownloadInterfaceClass);
}

TEST_F(DeviceTest, OpenMatchesTheNameWithoutRegardToCase) {
    Plug();
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    ASSERT_TRUE(device.Open(upper));
    EXPECT_TRUE(device.GetDeviceDescriptor());
    // A second user of the same bus, to show that an opened interface is held exclusively until it
    // is closed.
    CDevice second(bus);
    EXPECT_FALSE(second.Open(name)) << "the download interface is held by the first";
    EXPECT_TRUE(device.Close());
    // Nothing is open any more, so a second close reports failure.
    EXPECT_FALSE(device.Close());
    EXPECT_TRUE(second.Open(name));
    // One character above the limit is refused, as is an empty name.
    EXPECT_FALSE(device.Open(std::string(CDevice::kMaxDevicePath + 1, 'x')));
    EXPECT_FALSE(device.Open(""));
}

TEST_F(DeviceTest, RequestsFailOnceTheDeviceHasLeft) {
    Plug();
    OpenConfigured();
    // Runs when the download is complete: the phone leaves the bus and comes back 100 ms later.
    handler->onDownload = [](phonesim::DeviceLink& link) { link.Reenumerate(100); };
    Transfer t{device, Bytes(1)};
    ASSERT_TRUE(t.Dnload());
    ASSERT_TRUE(device.GetStatus());
    // The phone jumps once the download is complete: the zero-length request still succeeds.
    ASSERT_TRUE(t.Dnload());
    EXPECT_FALSE(device.GetState());
    EXPECT_FALSE(device.GetStatus());
    // The failed request leaves the preset and not the last good status.
    EXPECT_EQ(device.LastStatus().status, 15);
    // The phone returns when the test clock has moved on by the 100 ms.
    clock->Advance(100);
    // No Close was called in between, so Open has to cope with the connection to the phone that
    // left.
    ASSERT_TRUE(device.Open(name)) << "back under the same name";
    ASSERT_TRUE(device.GetState());
    EXPECT_EQ(device.LastState(), usb::dfuIDLE);
}

TEST_F(DeviceTest, UnplugInTheMiddleOfATransfer) {
    DfuDeviceConfig config;
    // The phone disappears at the second download request; the first block still arrives.
    config.faults.push_back({DfuFault::Action::Unplug, DfuRequestKind::Dnload, 0, 2});
    Plug(config);
    OpenConfigured();
    Transfer t{device, Bytes(10), 4};
    ASSERT_TRUE(t.Dnload());
    ASSERT_TRUE(device.GetStatus());
    EXPECT_FALSE(t.Dnload());
    // Just the first block counts, because written does not move for the failed one.
    EXPECT_EQ(t.written, 4);
    EXPECT_TRUE(bus->Devices().empty());
    EXPECT_FALSE(device.GetStatus());
}

} // namespace
