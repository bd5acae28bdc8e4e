/*
 * Plugs a simulated DFU device into a simulated bus and drives it from the host's side, checking
 * the states, statuses and bytes that come out. Requests go through the raw host to the device,
 * which passes downloaded data to a scripted handler; the handler's preset replies decide busy
 * times and errors. A test plugs the device first and sets a reply before the request that uses
 * it. GETSTATUS matters as much as the data, since it moves a download on from block to block and
 * into its manifestation, while GETSTATE only looks. Time is a test clock that is advanced by
 * hand, so poll times can be compared exactly.
 */
#include "phonesim/usb/DfuDevice.h"

#include "phonesim/usb/SimBus.h"
#include "platform/clock/Clock.h"
#include "tests/phonesim/usb/RawHost.h"
#include "tests/phonesim/usb/ScriptedHandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace usb = platform::usb;
using phonesim::DfuDeviceConfig;
using phonesim::DfuFault;
using phonesim::DfuRequestKind;
using testing::ElementsAre;
using testsupport::RawHost;

namespace {

class DfuDeviceTest : public testing::Test {
protected:
    // The raw host gets the configured interface number, so its requests address the right
    // interface. A test may plug again within one run: device, transport and host are replaced,
    // while the bus, the clock and the handler with its records stay. A failed ASSERT leaves only
    // this helper.
    void Plug(DfuDeviceConfig config = {}) {
        dfu = std::make_shared<phonesim::DfuDevice>(config, handler);
        name = bus.Plug(dfu);
        ASSERT_FALSE(name.empty());
        usb::UsbError error{};
        transport = bus.Open(name, error);
        ASSERT_TRUE(transport);
        host = std::make_unique<RawHost>(RawHost{*transport, config.descriptors.interfaceNumber});
    }

    usb::TransferResult Dnload(uint16_t block, std::vector<uint8_t> data) {
        return host->Out(usb::DFU_DNLOAD, block, std::move(data));
    }

    // Declared first and so destroyed last: the test clock stays in place until the bus, the
    // device and the transport are gone.
    platform::ScopedTestClock clock{500};
    phonesim::SimBus bus;
    std::shared_ptr<testsupport::ScriptedHandler> handler = std::make_shared<testsupport::ScriptedHandler>();
    std::shared_ptr<phonesim::DfuDevice> dfu;
    std::string name;
    std::unique_ptr<usb::UsbTransport> transport;
    // Refers to *transport, so it stands after it and is destroyed before it.
    std::unique_ptr<RawHost> host;
};

TEST_F(DfuDeviceTest, DescriptorsOnTheWire) {
    DfuDeviceConfig config;
    config.descriptors.bulk = true;
    config.descriptors.usbVersion = 0x0110;
    config.descriptors.vendorId = 0x1234;
    config.descriptors.productId = 0xABCD;
    config.descriptors.transferSize = 2048;
    config.descriptors.interfaceNumber = 1;
    Plug(config);

    const auto device = host->Descriptor(usb::kDescriptorDevice, 0, 64);
    ASSERT_EQ(device.size(), 18u);
    // Descriptor fields of two bytes are little-endian: 0x0110 arrives as 0x10, 0x01.
    EXPECT_EQ(device[2] | (device[3] << 8), 0x0110);
    EXPECT_EQ(device[8] | (device[9] << 8), 0x1234);
    EXPECT_EQ(device[10] | (device[11] << 8), 0xABCD);
    // String indexes of manufacturer and product, 0 for no serial number, then the number of
    // configurations. The 0 agrees with string 3 being empty further down.
    EXPECT_THAT(std::vector<uint8_t>(device.begin() + 14, device.end()), ElementsAre(1, 2, 0, 1));

    const auto all = host->Descriptor(usb::kDescriptorConfiguration, 0, 4096);
    // Configuration header, interface and functional descriptor of 9 bytes each, then two
    // endpoints of 7: 41 bytes, which the total length in the header must repeat.
    ASSERT_EQ(all.size(), 9u + 9u + 9u + 7u + 7u);
    EXPECT_EQ(all[2] | (all[3] << 8), static_cast<int>(all.size()));
    // The interface right after the header, then the functional descriptor, then the endpoints.
    EXPECT_THAT(std::vector<uint8_t>(all.begin() + 9, all.begin() + 18),
                ElementsAre(9, 4, 1, 0, 2, 0xFE, 0x01, 0x02, 4));
    // Read in pairs after the attribute byte 0x07: 0xE8, 0x03 is a detach timeout of 1000 ms,
    // 0x00, 0x08 the transfer size 2048 set above, and 0x10, 0x01 the DFU version 1.1.
    EXPECT_THAT(std::vector<uint8_t>(all.begin() + 18, all.begin() + 27),
                ElementsAre(9, 0x21, 0x07, 0xE8, 0x03, 0x00, 0x08, 0x10, 0x01));
    // Endpoint 1 out and, with the direction bit 0x80 set, endpoint 1 in. Type 2 is bulk, and the
    // packet size is 64.
    EXPECT_THAT(std::vector<uint8_t>(all.begin() + 27, all.end()),
                ElementsAre(7, 5, 0x01, 2, 64, 0, 0, 7, 5, 0x81, 2, 64, 0, 0));
    EXPECT_EQ(host->Descriptor(usb::kDescriptorConfiguration, 0, 9).size(), 9u) << "cut to wLength";

    // String 0 is the list of languages, here only 0x0409, which the next request then names.
    EXPECT_THAT(host->Descriptor(usb::kDescriptorString, 0, 255), ElementsAre(4, 3, 0x09, 0x04));
    // The length counts the 2 header bytes and three UTF-16 characters: 2 + 3 * 2 = 8. Index 4 is
    // the one the interface descriptor points to.
    EXPECT_THAT(host->Descriptor(usb::kDescriptorString, 4, 255, 0x0409),
                ElementsAre(8, 3, 'D', 0, 'F', 0, 'U', 0));
    EXPECT_TRUE(host->Descriptor(usb::kDescriptorString, 3, 255).empty()) << "no serial number";
    EXPECT_EQ(host->Descriptor(usb::kDescriptorDfuFunctional, 0, 255).size(), 9u);

    phonesim::DfuDescriptors control;
    control.manifestationTolerant = false;
    const auto small = control.ConfigurationDescriptor();
    EXPECT_EQ(small.size(), 27u);
    // Byte 13 is offset 4 of the interface descriptor, which starts at 9.
    EXPECT_EQ(small[13], 0) << "no endpoints in control mode";
    // Byte 20 is offset 2 of the functional descriptor, which starts at 18. Against the 0x07 of
    // the bulk device, bit 0x04 for manifestation tolerance is missing.
    EXPECT_EQ(small[20], 0x03) << "not manifestation tolerant";
}

// --- States ---

struct StateCase {
    uint8_t from;
    DfuRequestKind request;
    bool accepted;
    // The state as GETSTATE shows it right after the request, before a GETSTATUS could move the
    // device on.
    uint8_t to;
};

class StateTable : public DfuDeviceTest, public testing::WithParamInterface<StateCase> {};

TEST_P(StateTable, RequestMovesTheDevice) {
    const StateCase& c = GetParam();
    Plug();
    // The error state is given a status of its own, different from the one a stalled request
    // leaves.
    dfu->SetState(c.from, c.from == usb::dfuERROR ? usb::errWRITE : usb::DFU_OK);
    usb::TransferResult r;
    std::vector<uint8_t> answer(4096);
    switch (c.request) {
    case DfuRequestKind::Detach:
        r = host->Out(usb::DFU_DETACH, 1000);
        break;
    case DfuRequestKind::Dnload:
        r = Dnload(0, {1, 2, 3});
        break;
    case DfuRequestKind::Upload:
        // No upload is scripted, so the 4096 bytes are not filled. In DFU a short answer ends the
        // upload, which is why the accepted Upload rows finish in dfuIDLE.
        r = host->In(usb::DFU_UPLOAD, answer);
        break;
    case DfuRequestKind::ClrStatus:
        r = host->Out(usb::DFU_CLRSTATUS);
        break;
    case DfuRequestKind::Abort:
        r = host->Out(usb::DFU_ABORT);
        break;
    case DfuRequestKind::Reset:
        // A bus reset is no control transfer, so only its error is stored, and the same Ok() check
        // serves all cases.
        r.error = transport->Reset();
        break;
    default:
        FAIL();
    }
    const char* kind = phonesim::RequestKindName(c.request);
    EXPECT_EQ(r.Ok(), c.accepted) << int(c.from) << " " << kind;
    // Read before any GETSTATUS, which would turn dfuDNLOAD-SYNC into the next state and hide the
    // one the row expects.
    EXPECT_EQ(host->GetState(), c.to) << int(c.from) << " " << kind;
    // The stall status is due only when this request caused the error. A device already in
    // dfuERROR is not checked for it, and in appIDLE a refused download changes no state at all.
    if (!c.accepted && c.to == usb::dfuERROR && c.from != usb::dfuERROR) {
        EXPECT_EQ(host->GetStatus().status, usb::errSTALLEDPKT);
    }
}

// Detach and reset work as a pair: appIDLE goes to appDETACH, and only from there does a reset
// lead to dfuIDLE, while a reset in plain appIDLE stays there. Among the requests tried in
// dfuERROR, only CLRSTATUS gets out.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateTable,
    testing::Values(StateCase{usb::appIDLE, DfuRequestKind::Detach, true, usb::appDETACH},
                    StateCase{usb::appIDLE, DfuRequestKind::Dnload, false, usb::appIDLE},
                    StateCase{usb::appIDLE, DfuRequestKind::Reset, true, usb::appIDLE},
                    StateCase{usb::appDETACH, DfuRequestKind::Reset, true, usb::dfuIDLE},
                    StateCase{usb::dfuIDLE, DfuRequestKind::Detach, false, usb::dfuERROR},
                    StateCase{usb::dfuIDLE, DfuRequestKind::Dnload, true, usb::dfuDNLOAD_SYNC},
                    StateCase{usb::dfuIDLE, DfuRequestKind::Upload, true, usb::dfuIDLE},
                    StateCase{usb::dfuIDLE, DfuRequestKind::ClrStatus, true, usb::dfuIDLE},
                    StateCase{usb::dfuIDLE, DfuRequestKind::Abort, true, usb::dfuIDLE},
                    StateCase{usb::dfuDNLOAD_SYNC, DfuRequestKind::Dnload, false, usb::dfuERROR},
                    StateCase{usb::dfuDNLOAD_IDLE, DfuRequestKind::Upload, false, usb::dfuERROR},
                    StateCase{usb::dfuDNLOAD_IDLE, DfuRequestKind::ClrStatus, false, usb::dfuERROR},
                    StateCase{usb::dfuDNLOAD_IDLE, DfuRequestKind::Abort, true, usb::dfuIDLE},
                    StateCase{usb::dfuMANIFEST_SYNC, DfuRequestKind::Abort, true, usb::dfuIDLE},
                    StateCase{usb::dfuMANIFEST_WAIT_RESET, DfuRequestKind::Abort, true, usb::dfuIDLE},
                    StateCase{usb::dfuMANIFEST_WAIT_RESET, DfuRequestKind::Reset, true, usb::dfuIDLE},
                    StateCase{usb::dfuUPLOAD_IDLE, DfuRequestKind::Upload, true, usb::dfuIDLE},
                    StateCase{usb::dfuUPLOAD_IDLE, DfuRequestKind::Abort, true, usb::dfuIDLE},
                    StateCase{usb::dfuERROR, DfuRequestKind::ClrStatus, true, usb::dfuIDLE},
                    StateCase{usb::dfuERROR, DfuRequestKind::Abort, false, usb::dfuERROR},
                    StateCase{usb::dfuERROR, DfuRequestKind::Dnload, false, usb::dfuERROR},
                    StateCase{usb::dfuERROR, DfuRequestKind::Upload, false, usb::dfuERROR}));

TEST_F(DfuDeviceTest, StateAndStatusAreAnsweredInEveryState) {
    Plug();
    for (uint8_t state = usb::appIDLE; state <= usb::dfuERROR; ++state) {
        dfu->SetState(state, state == usb::dfuERROR ? usb::errVERIFY : usb::DFU_OK);
        // Forced into a sync or busy state with nothing to do, the device moves on at once.
        const bool moves = state == usb::dfuDNLOAD_SYNC || state == usb::dfuDNBUSY ||
                           state == usb::dfuMANIFEST_SYNC || state == usb::dfuMANIFEST;
        // The raw host gives -1 when the request itself failed, so this checks for an answer, not
        // for a particular state.
        EXPECT_NE(host->GetState(), -1) << int(state);
        const auto status = host->GetStatus();
        EXPECT_TRUE(status.ok) << int(state);
        if (!moves) {
            EXPECT_EQ(status.state, state);
            EXPECT_EQ(status.status, state == usb::dfuERROR ? usb::errVERIFY : usb::DFU_OK);
        }
    }
}

TEST_F(DfuDeviceTest, ClassRequestsToAnotherInterfaceOrTheWrongWayAreStalled) {
    Plug();
    std::vector<uint8_t> one(1);
    // Three ways to be wrong: a proper GETSTATE for interface 1 while the device has 0, a GETSTATE
    // marked as host to device, and a vendor request instead of a class request.
    EXPECT_EQ(transport->Control(0xA1, usb::DFU_GETSTATE, 0, 1, one).error, usb::UsbError::Pipe);
    EXPECT_EQ(transport->Control(0x21, usb::DFU_GETSTATE, 0, 0, one).error, usb::UsbError::Pipe);
    EXPECT_EQ(transport->Control(0x40, 0x10, 0, 0, one).error, usb::UsbError::Pipe);
    EXPECT_EQ(host->GetState(), usb::dfuERROR);
}

// --- Downloads ---

// Every download test runs twice: with a phone that has the device hold each download until its end,
// and with one that takes the blocks as they arrive, which must end up with the same bytes.
class Downloads : public DfuDeviceTest, public testing::WithParamInterface<bool> {
protected:
    // Set before the device is plugged in, so the handler already follows the chosen way when the
    // first block arrives.
    void SetUp() override { handler->take = GetParam(); }
};

TEST_P(Downloads, ControlDownloadCollectsBlocksUntilTheZeroLengthEnd) {
    Plug();
    ASSERT_TRUE(Dnload(0, {1, 2}).Ok());
    // The GETSTATUS between blocks is required: it takes the device from dfuDNLOAD-SYNC to
    // dfuDNLOAD-IDLE, and a further block sent in the sync state would be stalled.
    EXPECT_EQ(host->GetStatus().state, usb::dfuDNLOAD_IDLE);
    ASSERT_TRUE(Dnload(1, {3}).Ok());
    EXPECT_EQ(host->GetStatus().state, usb::dfuDNLOAD_IDLE);
    EXPECT_TRUE(handler->downloads.empty());
    ASSERT_TRUE(Dnload(2, {}).Ok());
    ASSERT_EQ(handler->downloads.size(), 1u);
    EXPECT_THAT(handler->downloads[0], ElementsAre(1, 2, 3));
    // The handler sees the single blocks whether or not it takes them; the empty end is not among
    // them.
    EXPECT_THAT(handler->blocks, ElementsAre(ElementsAre(1, 2), ElementsAre(3)));
    // The handler already has the download, but the device waits here until a GETSTATUS starts the
    // manifestation. With no busy time scripted, that same request reports dfuIDLE.
    EXPECT_EQ(host->GetState(), usb::dfuMANIFEST_SYNC);
    const auto status = host->GetStatus();
    EXPECT_EQ(status.state, usb::dfuIDLE);
    EXPECT_EQ(status.poll, 0u);
}

TEST_P(Downloads, BlockZeroStartsAfreshAnotherBlockGoesOnAfterRecovery) {
    Plug();
    ASSERT_TRUE(Dnload(0, {1, 2}).Ok());
    ASSERT_TRUE(host->GetStatus().ok);
    handler->blockReply = {usb::errWRITE, 0};
    // The transfer succeeds even though the block fails; the error shows only in the status that
    // follows.
    ASSERT_TRUE(Dnload(1, {3}).Ok());
    EXPECT_EQ(host->GetStatus().state, usb::dfuERROR);
    ASSERT_TRUE(host->Out(usb::DFU_CLRSTATUS).Ok());
    handler->blockReply = {};
    ASSERT_TRUE(Dnload(2, {3}).Ok()); // resent under the next number: the download goes on
    ASSERT_TRUE(host->GetStatus().ok);
    ASSERT_TRUE(Dnload(3, {}).Ok());
    ASSERT_EQ(handler->downloads.size(), 1u);
    EXPECT_THAT(handler->downloads[0], ElementsAre(1, 2, 3)) << "the failed block is not doubled";
    EXPECT_EQ(host->GetStatus().state, usb::dfuIDLE);

    // In dfuIDLE a block other than 0 is accepted too. Nothing is in hand after the finished
    // download, so it starts a new one.
    ASSERT_TRUE(Dnload(1, {8}).Ok());
    ASSERT_TRUE(host->Out(usb::DFU_ABORT).Ok());
    EXPECT_EQ(dfu->PendingDownload(), 0u) << "ABORT drops the download in hand";

    ASSERT_TRUE(Dnload(0, {6}).Ok());
    ASSERT_TRUE(host->GetStatus().ok);
    handler->blockReply = {usb::errWRITE, 0};
    ASSERT_TRUE(Dnload(1, {5}).Ok());
    EXPECT_EQ(host->GetStatus().state, usb::dfuERROR);
    ASSERT_TRUE(host->Out(usb::DFU_CLRSTATUS).Ok());
    handler->blockReply = {};
    // Only the 6 is left: the failed 5 was taken back, and CLRSTATUS keeps the good blocks.
    EXPECT_EQ(dfu->PendingDownload(), 1u);
    ASSERT_TRUE(Dnload(0, {9}).Ok()); // in dfuIDLE, block 0 drops what was in hand
    ASSERT_TRUE(host->GetStatus().ok);
    ASSERT_TRUE(Dnload(1, {}).Ok());
    EXPECT_THAT(handler->downloads.back(), ElementsAre(9));
    if (GetParam()) {
        // Each value is the length the download is cut back to: 2 when block {3} failed after {1,
        // 2}, 0 at the ABORT, 1 when {5} failed after {6}, and 0 when block 0 began again.
        EXPECT_THAT(handler->cuts, ElementsAre(2, 0, 1, 0)) << "failed blocks, ABORT, block 0";
    }
}

TEST_P(Downloads, ABlockWhoseStatusIsStalledIsDroppedAndComesAgain) {
    DfuDeviceConfig config;
    // Stalls the second GETSTATUS only, the one asking about the second block.
    config.faults.push_back({DfuFault::Action::Stall, DfuRequestKind::GetStatus, 0, 2});
    Plug(config);
    ASSERT_TRUE(Dnload(0, {1, 2}).Ok());
    ASSERT_TRUE(host->GetStatus().ok);
    ASSERT_TRUE(Dnload(1, {3, 4}).Ok());
    // Both blocks count as soon as they are received, before their status is asked for.
    EXPECT_EQ(dfu->PendingDownload(), 4u);
    EXPECT_FALSE(host->GetStatus().ok) << "its status was not reported";
    // The host never learned that the block arrived and will send it again. Kept, it would give 1,
    // 2, 3, 4, 3, 4 in the end.
    EXPECT_EQ(dfu->PendingDownload(), 2u);
    EXPECT_EQ(host->GetStatus().state, usb::dfuERROR);
    ASSERT_TRUE(host->Out(usb::DFU_CLRSTATUS).Ok());
    ASSERT_TRUE(Dnload(2, {3, 4}).Ok());
    ASSERT_TRUE(host->GetStatus().ok);
    ASSERT_TRUE(Dnload(3, {}).Ok());
    ASSERT_EQ(handler->downloads.size(), 1u);
    EXPECT_THAT(handler->downloads[0], ElementsAre(1, 2, 3, 4));
}

TEST_P(Downloads, EmptyTransferEndsWithoutAMessage) {
    Plug();
    // With nothing in hand, the block number does not matter, and there is no message to pass to
    // the handler.
    ASSERT_TRUE(Dnload(5, {}).Ok()); // accepted in dfuIDLE
    EXPECT_EQ(host->GetStatus().state, usb::dfuIDLE);
    EXPECT_TRUE(handler->downloads.empty());
}

TEST_F(DfuDeviceTest, BlockBusyTimeCountsDown) {
    Plug();
    // A block reply is a status and a busy time in milliseconds.
    handler->blockReply = {usb::DFU_OK, 300};
    ASSERT_TRUE(Dnload(0, {1}).Ok());
    auto s = host->GetStatus();
    EXPECT_EQ(s.state, usb::dfuDNBUSY);
    EXPECT_EQ(s.poll, 300u);
    clock->Advance(100);
    s = host->GetStatus();
    EXPECT_EQ(s.state, usb::dfuDNBUSY);
    // The poll time is what remains, not the full time again: 300 - 100 = 200.
    EXPECT_EQ(s.poll, 200u);
    clock->Advance(200);
    // Once the time is up the device is back in the sync state, and it takes one more GETSTATUS to
    // reach dfuDNLOAD-IDLE.
    EXPECT_EQ(host->GetState(), usb::dfuDNLOAD_SYNC);
    s = host->GetStatus();
    EXPECT_EQ(s.state, usb::dfuDNLOAD_IDLE);
    EXPECT_EQ(s.poll, 0u);

    // An error is held back until the busy time is over, and its code reaches the host unchanged.
    handler->blockReply = {0x23, 50};
    ASSERT_TRUE(Dnload(1, {2}).Ok());
    EXPECT_EQ(host->GetStatus().state, usb::dfuDNBUSY);
    clock->Advance(50);
    s = host->GetStatus();
    EXPECT_EQ(s.state, usb::dfuERROR);
    EXPECT_EQ(s.status, 0x23);
}

struct ManifestCase {
    const char* what;
    bool tolerant;
    // Status and busy time, then optionally the time after which the work is really done if that
    // is earlier than announced.
    phonesim::DfuReply reply;
    std::vector<std::pair<uint32_t, RawHost::Status>> steps; // after advancing the clock, a GETSTATUS answers
};

class Manifestation : public DfuDeviceTest, public testing::WithParamInterface<ManifestCase> {};

TEST_P(Manifestation, ReportsTheReplyOfTheDownload) {
    const ManifestCase& c = GetParam();
    DfuDeviceConfig config;
    config.descriptors.manifestationTolerant = c.tolerant;
    Plug(config);
    // Must be in place before the empty block, which hands the download to the handler and fetches
    // this reply.
    handler->reply = c.reply;
    ASSERT_TRUE(Dnload(0, {0x45}).Ok());
    ASSERT_TRUE(host->GetStatus().ok);
    ASSERT_TRUE(Dnload(1, {}).Ok());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        // The steps are relative to each other: 0, 1000 and 1500 put the last GETSTATUS at 2500
        // ms.
        clock->Advance(c.steps[i].first);
        const auto s = host->GetStatus();
        EXPECT_EQ(s.state, c.steps[i].second.state) << c.what << " step " << i;
        EXPECT_EQ(s.poll, c.steps[i].second.poll) << c.what << " step " << i;
        EXPECT_EQ(s.status, c.steps[i].second.status) << c.what << " step " << i;
    }
}

// In the case that announces 5000 ms, the second step still counts down from the announcement,
// 5000 - 1000 = 4000. The third comes at 2000 ms, past the real 1200, and finds dfuIDLE long
// before the announced end. The intolerant device stops at dfuMANIFEST with poll 0, however much
// time goes by.
INSTANTIATE_TEST_SUITE_P(
    Cases, Manifestation,
    testing::Values(ManifestCase{"done at once", true, {}, {{0, {true, 0, 0, usb::dfuIDLE}}}},
                    ManifestCase{"busy 2500 ms",
                                 true,
                                 {0, 2500},
                                 {{0, {true, 0, 2500, usb::dfuMANIFEST}},
                                  {1000, {true, 0, 1500, usb::dfuMANIFEST}},
                                  {1500, {true, 0, 0, usb::dfuIDLE}}}},
                    ManifestCase{"announces 5000 ms, done after 1200",
                                 true,
                                 {0, 5000, 1200},
                                 {{0, {true, 0, 5000, usb::dfuMANIFEST}},
                                  {1000, {true, 0, 4000, usb::dfuMANIFEST}},
                                  {1000, {true, 0, 0, usb::dfuIDLE}}}},
                    ManifestCase{"erase error after its busy time",
                                 true,
                                 {usb::errERASE, 1500},
                                 {{0, {true, 0, 1500, usb::dfuMANIFEST}},
                                  {1500, {true, usb::errERASE, 0, usb::dfuERROR}}}},
                    ManifestCase{"error at once", true, {0x13, 0}, {{0, {true, 0x13, 0, usb::dfuERROR}}}},
                    ManifestCase{"not tolerant: stays in dfuMANIFEST",
                                 false,
                                 {0, 200},
                                 {{0, {true, 0, 200, usb::dfuMANIFEST}},
                                  {200, {true, 0, 0, usb::dfuMANIFEST}},
                                  {1000, {true, 0, 0, usb::dfuMANIFEST}}}}));

TEST_F(DfuDeviceTest, NotTolerantDeviceNeedsAReset) {
    DfuDeviceConfig config;
    config.descriptors.manifestationTolerant = false;
    Plug(config);
    ASSERT_TRUE(Dnload(0, {1}).Ok());
    ASSERT_TRUE(host->GetStatus().ok);
    ASSERT_TRUE(Dnload(1, {}).Ok());
    // The default reply has no busy time, so a tolerant device would be in dfuIDLE by now.
    EXPECT_EQ(host->GetStatus().state, usb::dfuMANIFEST);
    EXPECT_FALSE(Dnload(0, {2}).Ok());
    // Puts the state back after the refused download, so that the reset is tried from dfuMANIFEST
    // itself.
    dfu->SetState(usb::dfuMANIFEST);
    EXPECT_EQ(transport->Reset(), usb::UsbError::None);
    EXPECT_EQ(host->GetState(), usb::dfuIDLE);
    EXPECT_EQ(handler->aborts, 1);
}

TEST_F(DfuDeviceTest, AReenumerationWithTheReplyWaitsUntilTheManifestationIsReported) {
    struct Case {
        const char* what;
        // Whether the device leaves the bus only after the host has read the outcome, or as soon
        // as the handler asks.
        bool afterStatus;
        uint8_t status;
        std::vector<bool> answered; // GETSTATUS after GETSTATUS, 10 ms apart (the reply's busy time)
    };
    const Case cases[] = {
        {"at once", false, 0, {false}},
        {"after the status", true, 0, {true, true, false}},
        {"after an error status", true, 0x09, {true, true, false}},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh device, as the one before has dropped off the bus.
        Plug();
        // With afterStatus set, the first GETSTATUS reports the 10 ms of work, the second, 10 ms
        // later, the outcome, and the third finds no device. Without it even the first goes
        // unanswered.
        handler->reply = {c.status, 10, std::nullopt, c.afterStatus};
        handler->onDownload = [](phonesim::DeviceLink& link) { link.Reenumerate(50); };
        ASSERT_TRUE(Dnload(0, {0x5A}).Ok()) << c.what;
        ASSERT_TRUE(host->GetStatus().ok) << c.what;
        ASSERT_TRUE(Dnload(1, {}).Ok()) << c.what;
        RawHost::Status last;
        for (std::size_t i = 0; i < c.answered.size(); ++i) {
            const RawHost::Status s = host->GetStatus();
            EXPECT_EQ(s.ok, c.answered[i]) << c.what << " status " << i;
            // Keeps the last status that was answered, so the failed request at the end does not
            // wipe out the outcome.
            last = s.ok ? s : last;
            clock->Advance(10);
        }
        if (c.afterStatus) {
            EXPECT_EQ(last.status, c.status) << c.what << ": the host saw the reply";
        }
        // A case advances the clock by 30 ms at most, less than the 50 given to Reenumerate, so
        // the device cannot be back yet.
        EXPECT_FALSE(dfu->Attached()) << c.what;
    }
}

// --- Bulk mode ---

TEST_P(Downloads, BulkBlocksFollowTheirAnnouncement) {
    DfuDeviceConfig config;
    config.descriptors.bulk = true;
    Plug(config);
    // In bulk mode the control request carries only the size of the block, low byte first: {5, 0}
    // announces 5 bytes. They may come in several transfers, here 2 and 3.
    ASSERT_TRUE(Dnload(0, {5, 0}).Ok());
    const std::vector<uint8_t> part1{1, 2}, part2{3, 4, 5};
    ASSERT_TRUE(transport->BulkOut(part1).Ok());
    ASSERT_TRUE(transport->BulkOut(part2).Ok());
    EXPECT_EQ(host->GetStatus().state, usb::dfuDNLOAD_IDLE);
    ASSERT_TRUE(Dnload(1, {}).Ok());
    EXPECT_THAT(handler->downloads.at(0), ElementsAre(1, 2, 3, 4, 5));
    EXPECT_EQ(host->GetStatus().state, usb::dfuIDLE);

    // Data that never came, too much data, data nobody announced, an announcement of another size.
    ASSERT_TRUE(Dnload(0, {4, 0}).Ok());
    // Asking for the status while all 4 announced bytes are outstanding ends the block in error.
    auto s = host->GetStatus();
    EXPECT_EQ(s.state, usb::dfuERROR);
    EXPECT_EQ(s.status, usb::errNOTDONE);
    ASSERT_TRUE(host->Out(usb::DFU_CLRSTATUS).Ok());
    ASSERT_TRUE(Dnload(0, {1, 0}).Ok());
    // Two bytes against an announcement of one.
    EXPECT_EQ(transport->BulkOut(part1).error, usb::UsbError::Pipe);
    EXPECT_EQ(host->GetState(), usb::dfuERROR);
    ASSERT_TRUE(host->Out(usb::DFU_CLRSTATUS).Ok());
    EXPECT_EQ(transport->BulkOut(part1).error, usb::UsbError::Pipe);
    EXPECT_FALSE(Dnload(0, {1, 2, 3}).Ok());
}

// The parameter goes into handler->take, and the test names end in "taken" or "held" accordingly.
INSTANTIATE_TEST_SUITE_P(Handlers, Downloads, testing::Bool(),
                         [](const auto& c) { return c.param ? "taken" : "held"; });

TEST_F(DfuDeviceTest, BulkUploadAnnouncesTheCountThenSendsOnBulkIn) {
    DfuDeviceConfig config;
    config.descriptors.bulk = true;
    Plug(config);
    handler->uploads.push_back({10, 11, 12, 13, 14, 15});
    std::vector<uint8_t> count(4);
    ASSERT_TRUE(host->In(usb::DFU_UPLOAD, count).Ok());
    // The size of the upload as four bytes, low byte first. The state is dfuIDLE right after it,
    // though the data is still waiting on the bulk endpoint.
    EXPECT_THAT(count, ElementsAre(6, 0, 0, 0));
    EXPECT_EQ(host->GetState(), usb::dfuIDLE);
    std::vector<uint8_t> data(4);
    // The host's buffer sets the pieces: 6 bytes read 4 at a time come as 4 and 2.
    ASSERT_EQ(transport->BulkIn(data).count, 4u);
    EXPECT_THAT(data, ElementsAre(10, 11, 12, 13));
    ASSERT_EQ(transport->BulkIn(data).count, 2u);
    EXPECT_EQ(transport->BulkIn(data).error, usb::UsbError::Timeout) << "nothing left";
}

// --- Faults and record ---

TEST_F(DfuDeviceTest, FaultsHitTheirRequestsByCount) {
    DfuDeviceConfig config;
    // The last two numbers are the first request to hit and how many to hit. 2, 2 fails the second
    // and third GETSTATE; the stall below leaves the count out and hits the third GETSTATUS once.
    // Each fault counts only requests of its own kind.
    config.faults.push_back({DfuFault::Action::Fail, DfuRequestKind::GetState, 0, 2, 2});
    config.faults.push_back({DfuFault::Action::Stall, DfuRequestKind::GetStatus, 0, 3});
    Plug(config);
    std::vector<int> states;
    for (int i = 0; i < 5; ++i) {
        states.push_back(host->GetState());
    }
    EXPECT_THAT(states, ElementsAre(usb::dfuIDLE, -1, -1, usb::dfuIDLE, usb::dfuIDLE));
    EXPECT_TRUE(host->GetStatus().ok);
    EXPECT_TRUE(host->GetStatus().ok);
    EXPECT_FALSE(host->GetStatus().ok);
    EXPECT_EQ(host->GetStatus().state, usb::dfuERROR) << "a stall puts the device into dfuERROR";

    const auto records = dfu->Requests();
    // Five GETSTATE and four GETSTATUS, with the failed ones recorded too. Index 1 is therefore
    // the second GETSTATE and index 7 the third GETSTATUS.
    ASSERT_EQ(records.size(), 9u);
    EXPECT_EQ(records[1].result, usb::UsbError::Io);
    EXPECT_EQ(records[1].stateAfter, usb::dfuIDLE) << "a lost request leaves the device as it was";
    EXPECT_EQ(records[7].result, usb::UsbError::Pipe);
    dfu->ClearRequests();
    dfu->SetRecording(false);
    host->GetState();
    EXPECT_TRUE(dfu->Requests().empty());
}

TEST_F(DfuDeviceTest, FaultForEveryRequestFromTheNth) {
    DfuDeviceConfig config;
    // A count of 0 means without end, where the 1 or 2 used elsewhere stops after that many hits.
    config.faults.push_back({DfuFault::Action::Fail, DfuRequestKind::GetState, 0, 2, 0});
    Plug(config);
    EXPECT_EQ(host->GetState(), usb::dfuIDLE);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(host->GetState(), -1);
    }
}

// Faults that are spent are passed over, but one added later (while requests run, or after a clear)
// counts from its addition and is seen.
TEST_F(DfuDeviceTest, FaultAddedAfterOthersAreSpentIsSeen) {
    DfuDeviceConfig config;
    // Hits the first GETSTATE and is then spent, which gives the -1, dfuIDLE, dfuIDLE at the start
    // of the expected list.
    config.faults.push_back({DfuFault::Action::Fail, DfuRequestKind::GetState, 0, 1, 1});
    config.faults.push_back({DfuFault::Action::Fail, DfuRequestKind::GetStatus, 0, 0, 1}); // never hits
    Plug(config);
    std::vector<int> states;
    for (int i = 0; i < 3; ++i) {
        states.push_back(host->GetState());
    }
    EXPECT_TRUE(host->GetStatus().ok);
    // Three GETSTATE have gone by already, yet this one counts from here: the next passes, the one
    // after it fails, and the third passes again.
    dfu->AddFault({DfuFault::Action::Fail, DfuRequestKind::GetState, 0, 2, 1});
    for (int i = 0; i < 3; ++i) {
        states.push_back(host->GetState());
    }
    dfu->ClearFaults();
    dfu->AddFault({DfuFault::Action::Fail, DfuRequestKind::GetState, 0, 1, 0});
    for (int i = 0; i < 2; ++i) {
        states.push_back(host->GetState());
    }
    // The three runs in order: 3 states with the first fault, 3 with the added one, and 2 after
    // the clear, where a fault without end fails both.
    EXPECT_THAT(states, ElementsAre(-1, usb::dfuIDLE, usb::dfuIDLE, usb::dfuIDLE, -1, usb::dfuIDLE, -1, -1));
}

TEST_F(DfuDeviceTest, RecordHoldsTheRequestFields) {
    Plug();
    ASSERT_TRUE(Dnload(7, {0xAA, 0xBB}).Ok());
    // Index 0 is the download itself, so plugging in and opening the device leave no requests in
    // the record.
    const auto r = dfu->Requests().at(0);
    EXPECT_EQ(r.kind, DfuRequestKind::Dnload);
    EXPECT_EQ(r.bmRequestType, 0x21);
    EXPECT_EQ(r.bRequest, usb::DFU_DNLOAD);
    EXPECT_EQ(r.wValue, 7);
    EXPECT_EQ(r.wIndex, 0);
    EXPECT_EQ(r.wLength, 2);
    EXPECT_EQ(r.length, 2u);
    EXPECT_THAT(r.data, ElementsAre(0xAA, 0xBB));
    // The state straight after the request: no GETSTATUS has been sent to move it on.
    EXPECT_EQ(r.stateAfter, usb::dfuDNLOAD_SYNC);
}

} // namespace
