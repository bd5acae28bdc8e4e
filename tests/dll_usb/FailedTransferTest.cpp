// What a command returns when its transfers fail: the phone's own record of what it received is the
// oracle. A command succeeds only when the phone has every message (and the caller every answer);
// whatever the engine gave up on is COMERR_TRANSFER.

#include "tests/dll_usb/KvrUsbFixture.h"

#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

namespace kvrusbtest {
namespace {

using phonesim::DfuReply;

// The three things a command moves.
enum class Target { Message, Payload, Upload };

const char* TargetName(Target t) {
    switch (t) {
    case Target::Message:
        return "message";
    case Target::Payload:
        return "payload";
    case Target::Upload:
        return "upload";
    }
    return "";
}

const char* ActionName(DfuFault::Action a) {
    switch (a) {
    case DfuFault::Action::Stall:
        return "stall";
    case DfuFault::Action::Fail:
        return "fail";
    default:
        return "unplug";
    }
}

class FailedTransfer : public KvrUsbTest {
protected:
    static constexpr int kPayload = 5000;
    static constexpr int kPacket = 1000;
    static constexpr int kAnswer = 64;

    // The command of a target, sent whole; the messages the phone must then hold.
    Answer Run(Target target) {
        record.packet_size = kPacket;
        switch (target) {
        case Target::Message:
            return Send(CMD_LD_ERASE, Bytes(8), 0);
        case Target::Payload:
            return Send(CMD_LD_LOAD_DATA, Bytes(kPayload), 0);
        case Target::Upload:
            QueueUpload(Bytes(kAnswer, 9));
            return Send(CMD_LD_GET_VERSION, {}, kAnswer);
        }
        return {};
    }

    static std::vector<std::vector<uint8_t>> Expected(Target target) {
        switch (target) {
        case Target::Message: {
            std::vector<uint8_t> erase = Bytes(8);
            erase.insert(erase.begin(), 0x45);
            return {erase};
        }
        case Target::Payload:
            return {{0x4C, 0x88, 0x13, 0x00, 0x00}, Bytes(kPayload)};
        case Target::Upload:
            return {{0x56}};
        }
        return {};
    }

    // Opens a device that fails the requests of one kind from the k-th of the command on.
    void OpenFailing(DfuFault::Action action, DfuRequestKind kind, uint32_t k) {
        Plug();
        ASSERT_EQ(Open(), COM_OK);
        const auto seen = static_cast<uint32_t>(Count(kind));
        dfu->ClearRequests();
        dfu->AddFault({action, kind, 0, seen + k, 0});
    }

    // How many requests of a kind the command makes on a healthy device.
    std::size_t HealthyCount(Target target, DfuRequestKind kind) {
        Opened();
        EXPECT_EQ(Run(target).result, COM_OK);
        const std::size_t n = Count(kind);
        Link().ComCloseDialog(&cell);
        bus->Unplug(name);
        handler = std::make_shared<testsupport::ScriptedHandler>();
        return n;
    }
};

// {stall, fail, unplug} x {DNLOAD, GETSTATUS, UPLOAD} x {message, payload, upload}, the fault hitting
// every request of its kind from the first, second... one of the command on.
TEST_F(FailedTransfer, SucceedsOnlyWhenThePhoneHasItAll) {
    int runs = 0;
    for (Target target : {Target::Message, Target::Payload, Target::Upload}) {
        for (DfuRequestKind kind :
             {DfuRequestKind::Dnload, DfuRequestKind::GetStatus, DfuRequestKind::Upload}) {
            const std::size_t healthy = HealthyCount(target, kind);
            for (DfuFault::Action action :
                 {DfuFault::Action::Stall, DfuFault::Action::Fail, DfuFault::Action::Unplug}) {
                for (uint32_t k = 1; k <= healthy; ++k) {
                    const std::string what = std::string(ActionName(action)) + " every " +
                                             phonesim::RequestKindName(kind) + " from the " +
                                             std::to_string(k) + "th of the " + TargetName(target);
                    OpenFailing(action, kind, k);
                    const Answer a = Run(target);
                    const bool whole =
                        Downloads() == Expected(target) &&
                        (target != Target::Upload || (a.received == kAnswer && a.rx == Bytes(kAnswer, 9)));
                    EXPECT_EQ(a.result, whole ? COM_OK : COMERR_TRANSFER) << what;
                    EXPECT_LT(clock.SleptMs(), 3600000u) << what;
                    ++runs;
                    Link().ComCloseDialog(&cell);
                    bus->Unplug(name);
                    handler = std::make_shared<testsupport::ScriptedHandler>();
                }
            }
        }
    }
    EXPECT_GT(runs, 50);
}

// The rows that gave success for nothing: every DNLOAD of a message or of a payload refused or lost.
TEST_F(FailedTransfer, RefusedOrLostDownloadsAre305) {
    for (DfuFault::Action action : {DfuFault::Action::Stall, DfuFault::Action::Fail}) {
        OpenFailing(action, DfuRequestKind::Dnload, 1);
        EXPECT_EQ(Run(Target::Message).result, COMERR_TRANSFER) << ActionName(action);
        EXPECT_TRUE(Downloads().empty()) << ActionName(action);
        Link().ComCloseDialog(&cell);
        bus->Unplug(name);

        OpenFailing(action, DfuRequestKind::Dnload, 3); // the header's two requests go through
        EXPECT_EQ(Run(Target::Payload).result, COMERR_TRANSFER) << ActionName(action);
        EXPECT_THAT(Downloads(), testing::ElementsAre(Expected(Target::Payload)[0])) << ActionName(action);
        Link().ComCloseDialog(&cell);
        bus->Unplug(name);
        handler = std::make_shared<testsupport::ScriptedHandler>();
    }
}

struct JumpCase {
    int command;
    int txLength;
    int result;
};

class JumpCommands : public KvrUsbTest, public testing::WithParamInterface<JumpCase> {};

// The phone takes the whole message and leaves the bus at once (it jumps): that counts as delivered,
// except for the commands 57 to 64, which must be seen to arrive.
TEST_P(JumpCommands, PhoneThatLeavesAfterTheWholeMessage) {
    const JumpCase& c = GetParam();
    handler->onDownload = [](phonesim::DeviceLink& link) { link.Unplug(); };
    Opened();
    EXPECT_EQ(Send(c.command, Bytes(static_cast<std::size_t>(c.txLength)), 0).result, c.result) << c.command;
    ASSERT_EQ(Downloads().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Commands, JumpCommands,
                         testing::Values(JumpCase{CMD_BR_EXECUTE, 0, COM_OK},
                                         JumpCase{CMD_LD_EXECUTE, 1, COM_OK},
                                         JumpCase{CMD_LD_EXECUTE_BOOTROM, 1, COM_OK},
                                         JumpCase{UNLOCK_HCM, 4, COMERR_TRANSFER},
                                         JumpCase{CMD_BR_UNLOCK_CHIPSET, 4, COMERR_TRANSFER},
                                         JumpCase{VERIF_DWL_EXEC, 4, COMERR_TRANSFER}),
                         [](const auto& c) { return "command" + std::to_string(c.param.command); });

struct ControlBlockCase {
    int packetSize;
    int result;
};

class ControlBlocks : public KvrUsbTest, public testing::WithParamInterface<ControlBlockCase> {};

// In control mode each payload block is one request of at most the device's transfer size: a block
// that does not fit is refused before anything goes out, never cut.
TEST_P(ControlBlocks, PayloadBlocksAgainstTheTransferSize) {
    const ControlBlockCase& c = GetParam();
    DfuDeviceConfig config;
    config.descriptors.transferSize = 1024;
    Opened(config);
    record.packet_size = c.packetSize;
    const std::vector<uint8_t> payload = Bytes(8192);
    EXPECT_EQ(Send(CMD_LD_LOAD_DATA, payload, 0).result, c.result) << c.packetSize;
    if (c.result == COM_OK) {
        ASSERT_EQ(Downloads().size(), 2u);
        EXPECT_EQ(Downloads()[1], payload);
    } else {
        EXPECT_EQ(Count(DfuRequestKind::Dnload), 0u) << c.packetSize;
    }
}

INSTANTIATE_TEST_SUITE_P(PacketSizes, ControlBlocks,
                         testing::Values(ControlBlockCase{1026, COMERR_BADPARAMETER},
                                         ControlBlockCase{4096, COMERR_BADPARAMETER},
                                         ControlBlockCase{1024, COM_OK}, ControlBlockCase{1000, COM_OK}),
                         [](const auto& c) { return "packet" + std::to_string(c.param.packetSize); });

struct LongWaitCase {
    const char* what;
    DfuFault::Action action;
    uint32_t times; // of the fault (0: every request from then on)
};

class LongWaitLost : public KvrUsbTest, public testing::WithParamInterface<LongWaitCase> {};

// An erase announces an hour; the phone goes at the third status request. The link does not sleep
// the hour: it gives up once the device is gone, or after three failed status requests in a row.
TEST_P(LongWaitLost, Ends305WithinSeconds) {
    const LongWaitCase& c = GetParam();
    handler->reply = DfuReply{usb::DFU_OK, 3600000};
    Plug();
    ASSERT_EQ(Open(), COM_OK);
    // The erase's status requests: its data, the start of its manifestation, then one a second.
    const auto third = static_cast<uint32_t>(Count(DfuRequestKind::GetStatus)) + 3;
    dfu->ClearRequests();
    dfu->AddFault({c.action, DfuRequestKind::GetStatus, 0, third, c.times});
    const uint64_t before = clock.SleptMs();
    EXPECT_EQ(Send(CMD_LD_ERASE, Bytes(8), 0).result, COMERR_TRANSFER) << c.what;
    EXPECT_LT(clock.SleptMs() - before, 10000u) << c.what;
    EXPECT_EQ(Downloads().size(), 1u) << c.what << ": the erase itself arrived";
}

INSTANTIATE_TEST_SUITE_P(Faults, LongWaitLost,
                         testing::Values(LongWaitCase{"phone unplugged", DfuFault::Action::Unplug, 1},
                                         LongWaitCase{"status requests fail", DfuFault::Action::Fail, 0}),
                         [](const auto& c) { return CaseName(c.param.what); });

struct CodeCase {
    uint8_t code;
    int command;
};

class UnmappedCodes : public KvrUsbTest, public testing::WithParamInterface<CodeCase> {};

// An error the phone reports that the command's table has no row for is still an error: 305, and the
// trace says which code on which command.
TEST_P(UnmappedCodes, FailTheCommandWithATraceLine) {
    const CodeCase& c = GetParam();
    Opened();
    record.packet_size = 1000;
    Answer a;
    if (c.command == CMD_LD_ERASE) {
        handler->replies.push_back(DfuReply{c.code, 3000, 1500}); // the erase fails during its long wait
        QueueUpload({c.code, 0, 0, 0});
        a = Send(CMD_LD_ERASE, Bytes(8), 0);
    } else {
        handler->blockReply = DfuReply{c.code}; // the first block of the write
        a = Send(CMD_LD_LOAD_DATA, Bytes(3000), 0);
    }
    EXPECT_EQ(a.result, COMERR_TRANSFER) << int{c.code};
    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    const LinkCommandInfo* info = FindLinkCommand(c.command);
    EXPECT_THAT(text.str(), testing::HasSubstr("Target code " + std::to_string(c.code) +
                                               " without a result on the send of command " +
                                               std::to_string(c.command) + " " + info->name))
        << int{c.code};
}

INSTANTIATE_TEST_SUITE_P(Codes, UnmappedCodes,
                         testing::Values(CodeCase{5, CMD_LD_ERASE}, CodeCase{6, CMD_LD_ERASE},
                                         CodeCase{10, CMD_LD_ERASE}, CodeCase{11, CMD_LD_ERASE},
                                         CodeCase{13, CMD_LD_ERASE}, CodeCase{14, CMD_LD_ERASE},
                                         CodeCase{5, CMD_LD_LOAD_DATA}, CodeCase{6, CMD_LD_LOAD_DATA},
                                         CodeCase{10, CMD_LD_LOAD_DATA}, CodeCase{11, CMD_LD_LOAD_DATA},
                                         CodeCase{13, CMD_LD_LOAD_DATA}, CodeCase{14, CMD_LD_LOAD_DATA}),
                         [](const auto& c) {
                             return "code" + std::to_string(c.param.code) + "_command" +
                                    std::to_string(c.param.command);
                         });

TEST_F(KvrUsbTest, StatusZeroStaysSuccess) {
    Opened();
    EXPECT_EQ(Send(CMD_LD_ERASE, Bytes(8), 0).result, COM_OK);
}

} // namespace
} // namespace kvrusbtest
