// The DFU transfer engine behind every command: request sequences, payload blocks and progress, the
// phone's error codes, recovery, the error-code fetch after a long wait, abort, and the limits that
// keep a phone that stops answering from holding the slot.

#include "tests/dll_usb/KvrUsbFixture.h"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <filesystem>

namespace kvrusbtest {
namespace {

using phonesim::DfuReply;
using testing::ElementsAre;
using testing::ElementsAreArray;

// "GETSTATE", "DNLOAD 1", ... for the requests the device saw.
std::vector<std::string> Sequence(const phonesim::DfuDevice& device) {
    std::vector<std::string> out;
    for (const DfuRequestRecord& r : device.Requests()) {
        std::string s = phonesim::RequestKindName(r.kind);
        if (r.kind == DfuRequestKind::Dnload) {
            s += " " + std::to_string(r.length);
        }
        out.push_back(s);
    }
    return out;
}

std::vector<int> g_progress;
void Record(void* user, int value) {
    (void)user;
    g_progress.push_back(value);
}

// A phone that refuses the n-th block it is sent (the header's block is the first).
class FailingBlocks : public testsupport::ScriptedHandler {
public:
    FailingBlocks(std::size_t which, DfuReply refusal) : which_(which), reply_(refusal) {}
    DfuReply OnDownloadBlock(std::span<const uint8_t> block, phonesim::DeviceLink& link) override {
        ScriptedHandler::OnDownloadBlock(block, link);
        std::lock_guard lock(mutex);
        return blocks.size() == which_ ? reply_ : DfuReply{};
    }

private:
    std::size_t which_;
    DfuReply reply_;
};

class Engine : public KvrUsbTest {
protected:
    void SetUp() override {
        KvrUsbTest::SetUp();
        g_progress.clear();
    }
    void RegisterProgress(ProgressCallback callback = Record) {
        ASSERT_EQ(Link().ComRegisterProgressCallback(&cell, this, callback), COM_OK);
    }
    std::vector<int> BlockSizes() {
        std::lock_guard lock(handler->mutex);
        std::vector<int> sizes;
        for (const auto& b : handler->blocks) {
            sizes.push_back(static_cast<int>(b.size()));
        }
        return sizes;
    }
};

// --- Request sequences ---

TEST_F(Engine, OneByteMessageOnAManifestationTolerantDevice) {
    Opened();
    EXPECT_EQ(Send(CMD_BR_EXECUTE, {}, 0).result, COM_OK);
    EXPECT_THAT(Sequence(*dfu), ElementsAre("GETSTATE", "DNLOAD 1", "GETSTATE", "GETSTATUS", "DNLOAD 0",
                                            "GETSTATUS", "GETSTATUS"));
    EXPECT_EQ(Requests(DfuRequestKind::Dnload)[1].wValue, 1) << "block numbers count on";
    EXPECT_THAT(Downloads(), ElementsAre(std::vector<uint8_t>{0x4A}));
    EXPECT_EQ(dfu->State(), usb::dfuIDLE);
}

TEST_F(Engine, DeviceThatIsNotManifestationTolerantFails) {
    DfuDeviceConfig config;
    config.descriptors.manifestationTolerant = false;
    Opened(config);
    EXPECT_EQ(Send(CMD_BR_EXECUTE, {}, 0).result, COMERR_TRANSFER);
    EXPECT_THAT(Downloads(), ElementsAre(std::vector<uint8_t>{0x4A}));
}

TEST_F(Engine, MessageLongerThanTheTransferSizeGoesInPieces) {
    Opened();
    const std::vector<uint8_t> tx = Bytes(5000);
    EXPECT_EQ(Send(CMD_LD_SET_PARAMETERS, tx, 0).result, COM_OK);
    std::vector<std::size_t> lengths;
    for (const auto& r : Requests(DfuRequestKind::Dnload)) {
        lengths.push_back(r.length);
    }
    EXPECT_THAT(lengths, ElementsAre(4096u, 905u, 0u));
    ASSERT_EQ(Downloads().size(), 1u);
    EXPECT_EQ(Downloads()[0].size(), 5001u);
}

TEST_F(Engine, ApplicationModeDeviceIsDetachedByTheFirstTransfer) {
    DfuDeviceConfig config;
    config.startState = usb::appIDLE;
    Opened(config);
    EXPECT_EQ(Send(CMD_BR_EXECUTE, {}, 0).result, COM_OK);
    const auto seq = Sequence(*dfu);
    ASSERT_GE(seq.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(seq.begin(), seq.begin() + 4),
                ElementsAre("GETSTATE", "DETACH", "RESET", "GETSTATE"));
    EXPECT_THAT(Downloads(), ElementsAre(std::vector<uint8_t>{0x4A}));
}

// --- Payloads ---

TEST_F(Engine, PayloadGoesInPacketSizeBlocksWithProgress) {
    Opened();
    RegisterProgress();
    record.packet_size = 1026;
    const std::vector<uint8_t> payload = Bytes(10000);

    EXPECT_EQ(Send(CMD_LD_LOAD_DATA, payload, 0).result, COM_OK);

    EXPECT_THAT(BlockSizes(), ElementsAre(5, 1026, 1026, 1026, 1026, 1026, 1026, 1026, 1026, 1026, 766))
        << "the header, then the payload";
    ASSERT_EQ(Downloads().size(), 2u);
    EXPECT_EQ(Downloads()[1], payload);
    EXPECT_THAT(g_progress, ElementsAre(11, 21, 31, 42, 52, 62, 72, 83, 90));
}

struct ProgressCase {
    const char* what;
    int total;
    int packetSize;
    std::vector<int> progress;
};

class PayloadProgress : public Engine, public testing::WithParamInterface<ProgressCase> {};

TEST_P(PayloadProgress, Values) {
    const ProgressCase& c = GetParam();
    Opened();
    RegisterProgress();
    record.packet_size = c.packetSize;
    EXPECT_EQ(Send(CMD_LD_LOAD_DATA, Bytes(static_cast<std::size_t>(c.total)), 0).result, COM_OK);
    EXPECT_EQ(g_progress, c.progress) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Totals, PayloadProgress,
                         testing::Values(ProgressCase{"exactly 0x20000 reports nothing", 0x20000, 0x1000, {}},
                                         ProgressCase{"exactly 0x21000 reports nothing", 0x21000, 0x1000, {}},
                                         ProgressCase{"under 10 bytes", 8, 2, {25, 50, 75}},
                                         ProgressCase{"one block only", 100, 4096, {}}),
                         [](const auto& c) { return CaseName(c.param.what); });

TEST_F(Engine, PayloadFromAFileIsReadBlockByBlock) {
    Opened();
    record.packet_size = 4000;
    const std::vector<uint8_t> content = Bytes(10000, 5);
    const auto file = dir / "image.bin";
    testsupport::WriteFile(file, std::string(content.begin(), content.end()));
    const std::string path = file.string();

    // Another program replaces the file while it goes out: what was opened is what the phone gets.
    static std::filesystem::path replaced;
    replaced = file;
    testsupport::WriteFile(dir / "other.bin", std::string(10000, 'x'));
    RegisterProgress([](void*, int) {
        std::error_code ec; // once: the later reports find nothing to rename
        std::filesystem::rename(replaced.parent_path() / "other.bin", replaced, ec);
    });

    EXPECT_EQ(SendRaw(CMD_LD_LOAD_DATA, -1, path.c_str(), 0).result, COM_OK);
    EXPECT_THAT(BlockSizes(), ElementsAre(5, 4000, 4000, 2000));
    ASSERT_EQ(Downloads().size(), 2u);
    EXPECT_EQ(Downloads()[1], content);
}

// A payload named by a path that is no regular file (a FIFO would block the command) is refused.
TEST_F(Engine, PayloadFromAFifoIsRefused) {
    Opened();
    const std::string path = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(SendRaw(CMD_LD_LOAD_DATA, -1, path.c_str(), 0).result, COMERR_BADPARAMETER);
    EXPECT_EQ(Count(DfuRequestKind::Dnload), 0u);
}

TEST_F(Engine, PacketSizeNotSetFailsTheTransfer) {
    Opened();
    record.packet_size = 0;
    EXPECT_EQ(Send(CMD_BR_EXECUTE, {}, 0).result, COMERR_NOTINITIALIZED);
    record.packet_size = -5;
    EXPECT_EQ(Send(CMD_BR_EXECUTE, {}, 0).result, COMERR_NOTINITIALIZED);
    EXPECT_EQ(Count(DfuRequestKind::Dnload), 0u);
}

// --- The phone's error codes ---

struct TargetCodeCase {
    int code;
    int command;
    int result;
};

class TargetCodes : public Engine, public testing::WithParamInterface<TargetCodeCase> {};

// The phone reports the code at the end of the command's first message; each command gets parameters
// its rule accepts. A code without a row for the command still fails it (305), unless the command's
// answer maps it.
TEST_P(TargetCodes, MapByCommand) {
    const TargetCodeCase& c = GetParam();
    Opened();
    handler->reply = DfuReply{static_cast<uint8_t>(c.code)};
    const LinkCommandInfo* info = FindLinkCommand(c.command);
    ASSERT_NE(info, nullptr);
    std::vector<uint8_t> tx = Bytes(8);
    int rx = 0;
    switch (info->rule) {
    case PackRule::NineBytes:
        tx = Bytes(9);
        break;
    case PackRule::DataRead:
        tx.clear();
        rx = 16;
        break;
    case PackRule::BlockInit:
        rx = 16;
        break;
    default:
        break;
    }
    EXPECT_EQ(Send(c.command, tx, rx).result, c.result) << "code " << c.code << ", command " << c.command;
}

INSTANTIATE_TEST_SUITE_P(
    FirstMatchWins, TargetCodes,
    testing::Values(
        TargetCodeCase{9, 2, COMERR_TARGET_USB}, TargetCodeCase{12, 22, COMERR_TARGET_USB},
        TargetCodeCase{9, 36, COMERR_TARGET_USB}, TargetCodeCase{12, 39, COMERR_TARGET_USB},
        TargetCodeCase{5, 8, COMERR_TARGET_OTP}, TargetCodeCase{2, 36, COMERR_TARGET_OTP},
        TargetCodeCase{14, 39, COMERR_TARGET_OTP}, TargetCodeCase{8, 19, COMERR_TARGET_RESERVOIR_FULL},
        TargetCodeCase{8, 20, COMERR_TRANSFER}, TargetCodeCase{14, 20, COMERR_TARGET_MEMORY_DEVICE},
        TargetCodeCase{4, 21, COMERR_TARGET_ERASE}, TargetCodeCase{4, 22, COMERR_TRANSFER},
        TargetCodeCase{3, 22, COMERR_TARGET_WRITE}, TargetCodeCase{7, 22, COMERR_TARGET_WRITE_VERIFY},
        TargetCodeCase{0x13, 22, COMERR_TARGET_WRITE_ADDRESS}, TargetCodeCase{0x23, 22, COMERR_TARGET_BBM},
        TargetCodeCase{0x33, 22, COMERR_TARGET_WRITE_DMA},
        TargetCodeCase{0x43, 22, COMERR_TARGET_WRITE_LENGTH},
        TargetCodeCase{0x53, 22, COMERR_TARGET_RCB_FULL},
        TargetCodeCase{0x63, 22, COMERR_TARGET_WRITE_TIMEOUT},
        TargetCodeCase{0x73, 22, COMERR_TARGET_WRITE_PROTECTED},
        TargetCodeCase{0x83, 22, COMERR_TARGET_HEADER_ENCRYPTION},
        TargetCodeCase{0x93, 22, COMERR_TARGET_BAD_BLOCK_INFO}, TargetCodeCase{3, 23, COMERR_TRANSFER},
        TargetCodeCase{2, 23, COMERR_TARGET_READ}, TargetCodeCase{0x12, 23, COMERR_TARGET_READ_RANGE},
        TargetCodeCase{0x22, 23, COMERR_TARGET_READ_DMA},
        TargetCodeCase{0x32, 23, COMERR_TARGET_READ_TIMEOUT},
        TargetCodeCase{0x42, 23, COMERR_TARGET_READ_ADDRESS},
        TargetCodeCase{0x52, 23, COMERR_TARGET_READ_OTHER}, TargetCodeCase{6, 28, COMERR_TARGET_BBM},
        TargetCodeCase{2, 28, COMERR_TARGET_READ}, TargetCodeCase{6, 43, COMERR_TARGET_CRC},
        TargetCodeCase{2, 43, COMERR_TARGET_READ}, TargetCodeCase{1, 42, COMERR_TRANSFER},
        TargetCodeCase{6, 21, COMERR_TRANSFER}),
    [](const auto& c) {
        return "code" + std::to_string(c.param.code) + "_command" + std::to_string(c.param.command);
    });

// A block the phone refuses with a write error ends the payload at once.
TEST_F(Engine, WriteErrorDuringAPayloadStopsIt) {
    handler = std::make_shared<FailingBlocks>(3, DfuReply{0x23});
    Opened();
    record.packet_size = 1000;
    EXPECT_EQ(Send(CMD_LD_LOAD_DATA, Bytes(5000), 0).result, COMERR_TARGET_BBM);
    EXPECT_THAT(BlockSizes(), ElementsAre(5, 1000, 1000)) << "nothing after the refused block";
}

TEST_F(Engine, ReceiveAfterASendWithCodeTwoFails) {
    Opened();
    handler->reply = DfuReply{usb::errFILE}; // no row for command 2's send: its answer reports it
    QueueUpload(Bytes(4));
    const Answer a = Send(CMD_BR_CHANGE_BAUDRATE, Bytes(4), 4);
    EXPECT_EQ(a.result, COMERR_TARGET_READ);
    EXPECT_EQ(a.received, 4) << "the answer came";
}

// The phone reports errNOTDONE outside dfuERROR: the message did not arrive.
TEST_F(Engine, NotDoneOutsideErrorFails) {
    Plug();
    int statuses = 0;
    TamperBus tampering(sim, [&](uint8_t request, std::span<uint8_t> data, usb::TransferResult& r) {
        if (request == usb::DFU_GETSTATUS && r.Ok() && data.size() >= 6 && data[4] == usb::dfuIDLE &&
            ++statuses == 2) {
            data[0] = usb::errNOTDONE; // the first status of the manifestation
            data[4] = usb::dfuMANIFEST_SYNC;
        }
    });
    auto tamper = std::shared_ptr<usb::UsbBus>(&tampering, [](usb::UsbBus*) {});
    usb::ScopedProcessBus scoped(tamper);
    ASSERT_EQ(Open(), COM_OK);
    EXPECT_EQ(Send(CMD_BR_EXECUTE, {}, 0).result, COMERR_TRANSFER);
    EXPECT_EQ(Link().ComCloseDialog(&cell), COM_OK);
}

// --- Recovery ---

struct RecoveryCase {
    const char* what;
    int command;
    DfuFault fault;
    DfuReply blockReply;
    int result;
    std::size_t clearStatus; // CLRSTATUS requests of the transfer
};

class Recovery : public Engine, public testing::WithParamInterface<RecoveryCase> {};

TEST_P(Recovery, ThreePassesThenStop) {
    const RecoveryCase& c = GetParam();
    Opened();
    dfu->AddFault(c.fault);
    handler->blockReply = c.blockReply;
    const std::vector<uint8_t> tx =
        Bytes(c.command == UNLOCK_HCM || c.command == CMD_BR_UNLOCK_CHIPSET ? 4 : 1);
    EXPECT_EQ(Send(c.command, tx, 0).result, c.result) << c.what;
    EXPECT_EQ(Count(DfuRequestKind::ClrStatus), c.clearStatus) << c.what;
}

const DfuFault kStallEveryDnload{DfuFault::Action::Stall, DfuRequestKind::Dnload, 0, 1, 0};
const DfuFault kStallThreeDnloads{DfuFault::Action::Stall, DfuRequestKind::Dnload, 0, 1, 3};
const DfuFault kClearStatusFails{DfuFault::Action::Fail, DfuRequestKind::ClrStatus, 0, 1, 0};

INSTANTIATE_TEST_SUITE_P(
    Transfers, Recovery,
    testing::Values(
        RecoveryCase{"device in error three times in one transfer: the engine gave up, the message is lost",
                     CMD_LD_SET_PARTITION_NUMBER,
                     kStallThreeDnloads,
                     {},
                     COMERR_TRANSFER,
                     3},
        RecoveryCase{"a jump command must be seen to arrive",
                     CMD_BR_UNLOCK_CHIPSET,
                     kStallEveryDnload,
                     {},
                     COMERR_TRANSFER,
                     3},
        RecoveryCase{"a send-only jump command too", UNLOCK_HCM, kStallEveryDnload, {}, COMERR_TRANSFER, 3},
        RecoveryCase{"CRC error, device stays in error", CMD_LD_CHECK_CRC, kClearStatusFails,
                     DfuReply{usb::errPROG}, COMERR_TARGET_CRC, 3},
        RecoveryCase{"CRC error, device recovers: the code ends the transfer", CMD_LD_CHECK_CRC,
                     DfuFault{DfuFault::Action::Fail, DfuRequestKind::Dnload, 0, 99, 1},
                     DfuReply{usb::errPROG}, COMERR_TARGET_CRC, 1}),
    [](const auto& c) { return CaseName(c.param.what); });

TEST_F(Engine, FailedDownloadInIdleIsSentAgainUnderTheNextBlockNumber) {
    Opened();
    dfu->AddFault({DfuFault::Action::Fail, DfuRequestKind::Dnload, 0, 1, 1});
    EXPECT_EQ(Send(CMD_BR_EXECUTE, {}, 0).result, COM_OK);
    const auto dnloads = Requests(DfuRequestKind::Dnload);
    ASSERT_EQ(dnloads.size(), 3u);
    EXPECT_EQ(dnloads[0].result, usb::UsbError::Io);
    EXPECT_EQ(dnloads[1].wValue, 1);
    EXPECT_EQ(dnloads[1].data, std::vector<uint8_t>{0x4A});
    EXPECT_EQ(dnloads[2].length, 0u);
    EXPECT_THAT(Downloads(), ElementsAre(std::vector<uint8_t>{0x4A}));
}

// A payload block the device stalls, or whose status request it stalls (the block is dropped with it),
// is sent again: the phone gets the whole payload, never a hole nor a block twice.
TEST_F(Engine, StalledPayloadBlockIsSentAgain) {
    for (const DfuFault& fault : {DfuFault{DfuFault::Action::Stall, DfuRequestKind::Dnload, 0, 4, 1},
                                  DfuFault{DfuFault::Action::Stall, DfuRequestKind::GetStatus, 0, 3, 1}}) {
        Opened();
        record.packet_size = 1000;
        const std::vector<uint8_t> payload = Bytes(3000);
        dfu->AddFault(fault); // the payload's second block, the status of its first
        EXPECT_EQ(Send(CMD_LD_LOAD_DATA, payload, 0).result, COM_OK)
            << phonesim::RequestKindName(fault.request);
        ASSERT_EQ(Downloads().size(), 2u);
        EXPECT_EQ(Downloads()[1], payload) << phonesim::RequestKindName(fault.request);
        Link().ComCloseDialog(&cell);
        bus->Unplug(name);
        handler = std::make_shared<testsupport::ScriptedHandler>();
    }
}

// --- Long waits and the error-code fetch ---

TEST_F(Engine, EraseWhoseLongWaitEndsInErrorFetchesTheCode) {
    Opened();
    RegisterProgress();
    handler->replies.push_back(DfuReply{usb::errERASE, 5000, 2500}); // the erase; the fetch goes well
    QueueUpload({4, 0, 0, 0});

    EXPECT_EQ(Send(CMD_LD_ERASE, Bytes(8), 0).result, COMERR_TARGET_ERASE);

    ASSERT_EQ(Downloads().size(), 2u);
    EXPECT_EQ(Downloads()[0][0], 0x45);
    EXPECT_EQ(Downloads()[1], std::vector<uint8_t>{0x3E});
    EXPECT_THAT(g_progress, ElementsAre(0, 50, 100, 150)) << "one tick a second until the device is in error";
}

TEST_F(Engine, EraseWithALongWaitThatEndsWell) {
    Opened();
    RegisterProgress();
    handler->reply = DfuReply{usb::DFU_OK, 3000};
    EXPECT_EQ(Send(CMD_LD_ERASE, Bytes(8), 0).result, COM_OK);
    EXPECT_EQ(Downloads().size(), 1u) << "no code to fetch";
    EXPECT_THAT(g_progress, ElementsAre(0, 30));

    // A callback taken back is not called any more (its user pointer may be gone).
    g_progress.clear();
    ASSERT_EQ(Link().ComRegisterProgressCallback(&cell, nullptr, nullptr), COM_OK);
    EXPECT_EQ(Send(CMD_LD_ERASE, Bytes(8), 0).result, COM_OK);
    EXPECT_THAT(g_progress, ElementsAre());
}

TEST_F(Engine, ErrorCodeFetchWithoutAnAnswerFailsTheSend) {
    Opened();
    handler->replies.push_back(DfuReply{usb::errERASE, 5000, 2500});
    // no answer queued: the phone answers the fetch with nothing
    EXPECT_EQ(Send(CMD_LD_ERASE, Bytes(8), 0).result, COMERR_TRANSFER);
}

// A long wait for a payload block that ends in dfuERROR: the transfer ends there, the payload is not
// handed over cut short, and the code the phone keeps decides.
TEST_F(Engine, PayloadBlockWhoseLongWaitEndsInError) {
    handler = std::make_shared<FailingBlocks>(3, DfuReply{usb::errWRITE, 4000, 1500});
    Opened();
    record.packet_size = 1000;
    QueueUpload({3, 0, 0, 0});
    EXPECT_EQ(Send(CMD_LD_LOAD_DATA, Bytes(3000), 0).result, COMERR_TARGET_WRITE);
    EXPECT_THAT(BlockSizes(), ElementsAre(5, 1000, 1000, 1));
    const auto downloads = Downloads();
    ASSERT_EQ(downloads.size(), 2u) << "the header and the error-code fetch";
    EXPECT_EQ(downloads[1], std::vector<uint8_t>{0x3E});
}

struct CorruptedPollCase {
    const char* what;
    int busy;         // answers after it that say dfuDNBUSY with poll timeout 0
    uint8_t poll;     // what the phone's own answers after those ask for, in ms
    uint64_t sleptMs; // by the whole command
};

class CorruptedPoll : public KvrUsbTest, public testing::WithParamInterface<CorruptedPollCase> {};

// One status answer of a payload says dfuDNBUSY with the longest poll time (over four hours); the
// phone's own answers after it ask for none, or for a few ms, in dfuDNLOAD-IDLE. The command waits only
// while the phone says it is busy, and then no longer than the phone asks for.
TEST_P(CorruptedPoll, HoldsTheCommandOnlyWhileThePhoneIsBusy) {
    const CorruptedPollCase& c = GetParam();
    Plug();
    record.packet_size = 1000;
    std::atomic<int> statuses{-1}; // -1: not armed yet
    TamperBus tampering(sim, [&](uint8_t request, std::span<uint8_t> data, usb::TransferResult& r) {
        if (request != usb::DFU_GETSTATUS || !r.Ok() || data.size() < 6 || statuses.load() < 0) {
            return;
        }
        const int n = statuses++;
        if (n <= c.busy) {
            const uint8_t poll = n == 0 ? 0xFF : 0;
            data[1] = data[2] = data[3] = poll;
            data[4] = usb::dfuDNBUSY;
        } else {
            data[1] = c.poll;
            data[2] = data[3] = 0;
        }
    });
    usb::ScopedProcessBus scoped(std::shared_ptr<usb::UsbBus>(&tampering, [](usb::UsbBus*) {}));
    ASSERT_EQ(Open(), COM_OK);

    const std::vector<uint8_t> payload = Bytes(3000);
    statuses = 0;
    const uint64_t before = clock.SleptMs();
    EXPECT_EQ(Send(CMD_LD_LOAD_DATA, payload, 0).result, COM_OK) << c.what;
    EXPECT_EQ(clock.SleptMs() - before, c.sleptMs) << c.what;
    ASSERT_EQ(Downloads().size(), 2u) << c.what;
    EXPECT_EQ(Downloads()[1], payload) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Answers, CorruptedPoll,
                         testing::Values(CorruptedPollCase{"done at the next status", 0, 0, 1000},
                                         CorruptedPollCase{"then busy for two seconds", 2, 0, 3000},
                                         // 1 s to the first answer that asks for 10 ms, those 10 ms, then 10
                                         // + 1 ms for each of the two status cycles after it
                                         CorruptedPollCase{"then 10 ms asked for in every status", 0, 10,
                                                           1032}),
                         [](const auto& c) { return CaseName(c.param.what); });

// --- Abort ---

TEST_F(Engine, AbortFlagDuringAPayloadGives300) {
    Opened();
    record.packet_size = 1000;
    RegisterProgress([](void*, int value) {
        g_progress.push_back(value);
        if (g_progress.size() == 2) {
            Link().ComSetAbort(1);
        }
    });
    EXPECT_EQ(Send(CMD_LD_LOAD_DATA, Bytes(10000), 0).result, COMERR_ABORT);
    EXPECT_EQ(g_progress.size(), 2u) << "no block after the abort";
    EXPECT_EQ(Send(CMD_BR_EXECUTE, {}, 0).result, COMERR_ABORT) << "the flag stays until cleared";
    Link().ComSetAbort(0);
    EXPECT_EQ(Send(CMD_BR_EXECUTE, {}, 0).result, COM_OK);
}

TEST_F(Engine, AbortDialogDuringAPayloadEndsItAfterTheBlockInFlight) {
    Opened();
    record.packet_size = 1000;
    RegisterProgress([](void*, int value) {
        g_progress.push_back(value);
        if (g_progress.size() == 3) {
            EXPECT_EQ(Link().ComAbortDialog(0), COM_OK);
        }
    });
    const std::vector<uint8_t> payload = Bytes(10000);
    EXPECT_EQ(Send(CMD_LD_LOAD_DATA, payload, 0).result, COMERR_ABORT) << "the payload is not whole";
    ASSERT_EQ(Downloads().size(), 2u);
    EXPECT_EQ(Downloads()[1], std::vector<uint8_t>(payload.begin(), payload.begin() + 4000));
}

// --- A phone that stops answering or answers nonsense ---

TEST_F(Engine, BusyDeviceWhoseStatusRequestsFailEnds305) {
    Opened();
    handler->blockReply = DfuReply{usb::DFU_OK, 50};
    dfu->AddFault({DfuFault::Action::Fail, DfuRequestKind::GetStatus, 0, 2, 0});
    EXPECT_EQ(Send(CMD_BR_EXECUTE, {}, 0).result, COMERR_TRANSFER);
    EXPECT_LE(Count(DfuRequestKind::GetStatus), 5u);
}

TEST_F(Engine, PhoneUnpluggedWhileBusyEnds305) {
    Opened();
    handler->blockReply = DfuReply{usb::DFU_OK, 50};
    dfu->AddFault({DfuFault::Action::Unplug, DfuRequestKind::GetStatus, 0, 2, 1});
    EXPECT_EQ(Send(CMD_BR_EXECUTE, {}, 0).result, COMERR_TRANSFER);
    EXPECT_EQ(Send(CMD_BR_EXECUTE, {}, 0).result, COMERR_TRANSFER) << "nothing reaches a phone that is gone";
    EXPECT_EQ(Send(CMD_BR_READ_PRODUCT_ID, {}, 8).result, COMERR_TRANSFER);
}

struct UploadErrorCase {
    const char* what;
    bool clearStatusFails;
    int result;
};

class UploadInError : public Engine, public testing::WithParamInterface<UploadErrorCase> {};

// The device turns up in dfuERROR between the send and its answer; the answer is read after the same
// recovery a download gets.
TEST_P(UploadInError, Recovers) {
    const UploadErrorCase& c = GetParam();
    Opened();
    if (c.clearStatusFails) {
        dfu->AddFault(kClearStatusFails);
    }
    handler->reply = DfuReply{usb::DFU_OK, 10};
    clock.OnSleep([this](uint32_t) {
        clock.OnSleep(nullptr);
        dfu->SetState(usb::dfuERROR);
    });
    QueueUpload(Bytes(4, 0x70));
    const Answer a = Send(CMD_BR_CHANGE_BAUDRATE, Bytes(4), 4);
    EXPECT_EQ(a.result, c.result) << c.what;
    if (c.result == COM_OK) {
        EXPECT_EQ(a.rx, Bytes(4, 0x70));
    }
    EXPECT_LE(Count(DfuRequestKind::ClrStatus), 3u);
}

INSTANTIATE_TEST_SUITE_P(States, UploadInError,
                         testing::Values(UploadErrorCase{"device recovers", false, COM_OK},
                                         UploadErrorCase{"device stays in error", true, COMERR_TRANSFER}),
                         [](const auto& c) { return CaseName(c.param.what); });

struct ContextStateCase {
    const char* what;
    uint8_t state;
    int result;
};

class OutOfContext : public Engine, public testing::WithParamInterface<ContextStateCase> {};

// A device found in a state no transfer of ours leaves it in.
TEST_P(OutOfContext, AbortOrGiveUp) {
    const ContextStateCase& c = GetParam();
    Opened();
    dfu->SetState(c.state);
    EXPECT_EQ(Send(CMD_BR_EXECUTE, {}, 0).result, c.result) << c.what;
    EXPECT_LT(dfu->Requests().size(), 200u) << c.what;
    EXPECT_EQ(Send(CMD_BR_EXECUTE, {}, 0).result, COM_OK) << c.what << ": the next command works";
}

INSTANTIATE_TEST_SUITE_P(States, OutOfContext,
                         testing::Values(ContextStateCase{"upload idle", usb::dfuUPLOAD_IDLE, COM_OK},
                                         ContextStateCase{"manifest wait reset", usb::dfuMANIFEST_WAIT_RESET,
                                                          COM_OK},
                                         ContextStateCase{"unknown state", 11, COMERR_TRANSFER}),
                         [](const auto& c) { return CaseName(c.param.what); });

// Between the send and its answer the device turns up in dfuUPLOAD-IDLE.
TEST_F(Engine, UploadIdleBeforeTheAnswerIsAborted) {
    Opened();
    handler->reply = DfuReply{usb::DFU_OK, 10};
    QueueUpload(Bytes(8, 0x30));
    clock.OnSleep([this](uint32_t) {
        clock.OnSleep(nullptr);
        dfu->SetState(usb::dfuUPLOAD_IDLE);
    });
    const Answer a = Send(CMD_BR_READ_PRODUCT_ID, {}, 8);
    EXPECT_EQ(a.result, COM_OK);
    EXPECT_EQ(a.rx, Bytes(8, 0x30));
    EXPECT_EQ(Count(DfuRequestKind::Abort), 1u);
}

// The phone reported an error; after recovering, a long message goes on from where it was, and the
// device's answers are no longer taken: the transfer ends with the code.
TEST_F(Engine, CodeReportedMidMessageEndsTheTransfer) {
    Opened();
    handler->blockReply = DfuReply{usb::errPROG};
    EXPECT_EQ(Send(CMD_LD_CHECK_CRC, Bytes(5000), 0).result, COMERR_TARGET_CRC);
    EXPECT_LT(dfu->Requests().size(), 20u);
}

} // namespace
} // namespace kvrusbtest
