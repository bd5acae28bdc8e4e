/*
 * Makes a simulated phone fail on purpose and checks what the host sees, and compares the phone's
 * tables of statuses and opcodes with those of the link library. A fault names a command, which
 * call of it fails and the status to answer with; WithFault works that status out from the host
 * result a test wants. Calls are counted over the phone's whole life, so setup commands count too.
 * Commands of a loader can be tested only after LoadViaBootRom has replaced the boot ROM.
 */
#include <gtest/gtest.h>

#include "Commands.h"
#include "MessageHost.h"
#include "TestPhones.h"
#include "link/LinkCommands.h"
#include "phonesim/core/BootRom.h"
#include "phonesim/core/LinkCommands.h"
#include "phonesim/core/Loader.h"
#include "phonesim/core/PhoneCore.h"

using namespace phonesim;
using namespace phonesim::test;

namespace {

// The expectation is not fatal because a function that returns a value cannot use ASSERT. If no
// status leads to the result, the failure is recorded and 9 stands in, so that a config can still
// be returned.
PhoneConfig WithFault(PhoneConfig config, int command, uint32_t call, int result) {
    const auto status = StatusForResult(command, result);
    EXPECT_TRUE(status) << command << " -> " << result;
    config.faults.push_back({command, call, status.value_or(9)});
    return config;
}

} // namespace

TEST(FaultInjection, TheHostSeesTheResultOnTheChosenCallOnly) {
    struct Case {
        const char* name;
        int command;
        uint32_t call;
        int result;
        Bytes tx;
        size_t rx;
    };
    const Case cases[] = {
        {"erase", cmd::LdErase, 2, 604, U32(0), 0},
        {"set address with a full reservoir", cmd::LdSetAdd, 3, 610, U32(0), 0},
        {"memory query", cmd::LdGetMemoryDevice, 2, 609, U32(1), 64},
        {"read", cmd::LdReadData, 1, 621, {}, 4096},
        {"CRC", cmd::LdCheckCrc, 1, 607, U32s({1, 4}), 0},
        {"parameters", cmd::LdSetParameters, 2, 602, ParameterFrame(NandPhone(), LoaderParams{}), 52},
    };
    for (const Case& c : cases) {
        PhoneCore phone(WithFault(NandPhone(), c.command, c.call, c.result));
        MessageHost host(phone);
        ASSERT_EQ(LoadViaBootRom(host, TaggedLoader(161), 0), 1);
        // This call and the memory query below count towards the faults on their own commands, so
        // a fault there has to name a later call. The query's fault on call 2 is thus the first
        // one sent in the loop.
        ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(0)).code, 1);
        ASSERT_EQ(host.Send(cmd::LdGetMemoryDevice, U32(1), 64).code, 1);
        const uint32_t before = phone.Calls(c.command);
        // The loop goes one call past the fault to show that the command works again. For the
        // erase on call 2 the results are 1, 604, 1.
        for (uint32_t call = before + 1; call <= c.call + 1; ++call) {
            const int code = host.Send(c.command, c.tx, c.rx).code;
            if (call == c.call) {
                EXPECT_EQ(code, c.result) << c.name << " call " << call;
            } else {
                EXPECT_EQ(code, 1) << c.name << " call " << call;
            }
        }
    }
}

TEST(FaultInjection, AWriteFailsOnItsDataAndStoresNothing) {
    PhoneCore phone(WithFault(NandPhone(), cmd::LdLoadData, 2, 617));
    MessageHost host(phone);
    ASSERT_EQ(LoadViaBootRom(host, TaggedLoader(161), 0), 1);
    ASSERT_EQ(host.Send(cmd::LdGetMemoryDevice, U32(1), 64).code, 1);
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(0)).code, 1);
    EXPECT_EQ(host.Send(cmd::LdLoadData, Bytes(16, 0x11)).code, 1);
    EXPECT_EQ(host.Send(cmd::LdLoadData, Bytes(16, 0x22)).code, 617);
    EXPECT_EQ(host.Send(cmd::LdLoadData, Bytes(16, 0x33)).code, 1) << "the next header is a header again";
    // Reading from the start shows 16 bytes of 0x11 followed directly by 0x33. The failed write
    // therefore neither stored its data nor moved the write address on.
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(0)).code, 1);
    Bytes expected(16, 0x11);
    expected.insert(expected.end(), 16, 0x33);
    EXPECT_EQ(host.Send(cmd::LdReadData, {}, 32).rx, expected);
    // The injected failure leaves no error code behind for the host to fetch.
    EXPECT_EQ(host.Send(cmd::GetErrorCode, {}, 4).rx, (Bytes{0, 0, 0, 0}));
}

TEST(FaultInjection, BootRomCommandsFailToo) {
    PhoneCore phone(WithFault(NandPhone(), cmd::BrReadProductId, 1, 602));
    MessageHost host(phone);
    EXPECT_EQ(host.Send(cmd::BrReadProductId, {}, 5).code, 602);
    // The fault was meant for call 1, so the second call delivers its five bytes.
    EXPECT_EQ(host.Send(cmd::BrReadProductId, {}, 5).rx.size(), 5u);
}

TEST(FaultInjection, ThePhoneLeavesTheBusAtTheChosenCommand) {
    PhoneConfig config = NandPhone();
    // Commands of different kinds share this count: the product id is 1, the first version read 2,
    // and the second version read is the one that gets no answer.
    config.unplugAtCommand = 3;
    PhoneCore phone(config);
    MessageHost host(phone);
    EXPECT_EQ(host.Send(cmd::BrReadProductId, {}, 5).code, 1);
    EXPECT_EQ(host.Send(cmd::BrReadVersion, {}, 8).code, 1);
    EXPECT_EQ(host.Send(cmd::BrReadVersion, {}, 8).code, 305);
    const auto bus = phone.TakeBusRequest();
    ASSERT_TRUE(bus);
    EXPECT_EQ(bus->kind, BusRequest::Kind::Leave);
    EXPECT_FALSE(phone.Download(Bytes{0x50}).answered);
}

TEST(FaultInjection, EveryTargetResultHasAStatusThatReachesIt) {
    struct Case {
        int command;
        int result;
    } cases[] = {{19, 610}, {20, 609}, {21, 604}, {22, 605}, {22, 606}, {22, 611}, {22, 612},
                 {22, 613}, {22, 614}, {22, 615}, {22, 616}, {22, 617}, {22, 618}, {22, 619},
                 {23, 608}, {23, 620}, {23, 621}, {23, 622}, {23, 623}, {23, 624}, {28, 612},
                 {43, 607}, {43, 608}, {36, 600}, {39, 600}, {8, 600},  {42, 602}, {17, 602}};
    // Each pair makes a round trip: from the host result to a status, and back through both the
    // phone's and the link's mapping.
    for (const Case& c : cases) {
        const auto status = StatusForResult(c.command, c.result);
        ASSERT_TRUE(status) << c.command << " -> " << c.result;
        EXPECT_EQ(HostResultFor(*status, c.command), c.result);
        EXPECT_EQ(MapTargetCode(*status, c.command), c.result) << "the link library reads it the same";
    }
    // The reverse lookup depends on the command as well: 605 belongs to command 22, so it has no
    // status on command 21.
    EXPECT_FALSE(StatusForResult(21, 605)) << "an erase never reports a write error";
    EXPECT_EQ(HostResultFor(0x13, 21), 1) << "a code without a row reads as success";
}

// The phone injects results from its own reading of the link's mapping; the link library has its own.
TEST(FaultInjection, ThePhoneAndTheLinkReadTheMappingAlike) {
    for (int command = kFirstLinkCommand; command <= kLastLinkCommand; ++command) {
        // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would
        // never end. The fatal assertion stops at the first difference.
        for (int status = 1; status <= 0xFF; ++status) {
            ASSERT_EQ(HostResultFor(static_cast<uint8_t>(status), command),
                      MapTargetCode(static_cast<uint16_t>(status), command))
                << "status " << status << " on command " << command;
        }
    }
}

// The phone takes the command table from the link; its boot ROM and loaders decode the messages by
// their own tables. Each opcode they know must lead the link's messages of that very command.
TEST(LinkVocabulary, EveryOpcodeThePhoneDecodesIsTheLinksOpcodeOfThatCommand) {
    PhoneCore phone(NandPhone());
    const BootRom bootRom(phone.GetChip());
    const Loader loader(phone.GetChip(), LoaderImageInfo{});
    // The casts give both list elements the same type, which the loop over a braced list needs.
    for (const Personality* personality :
         {static_cast<const Personality*>(&bootRom), static_cast<const Personality*>(&loader)}) {
        int known = 0;
        for (int opcode = 0; opcode <= 0xFF; ++opcode) {
            // A lone opcode byte without its payload is enough for Decode to name the command; 0
            // means the personality does not know the opcode.
            const int command = personality->Decode(Bytes{static_cast<uint8_t>(opcode)}).command;
            if (command == 0) {
                continue;
            }
            ++known;
            const LinkCommandInfo* info = FindLinkCommand(command);
            ASSERT_NE(info, nullptr) << "opcode " << opcode << " decodes to command " << command;
            EXPECT_EQ(info->opcode, opcode) << info->name;
        }
        // Without this check the test would pass with nothing compared if Decode returned 0
        // throughout.
        EXPECT_GT(known, 20);
    }
}

TEST(FaultInjection, AnInjectedEraseFailureComesHalfWayThroughItsTime) {
    PhoneConfig config = WithFault(NorPhone(), cmd::LdErase, 1, 604);
    config.timing = TimingModel::Usb2HighSpeed;
    PhoneCore phone(config);
    MessageHost host(phone);
    ASSERT_EQ(LoadViaBootRom(host, TaggedLoader(161), config.chip.internalRamBase), 1);
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(config.memory.base)).code, 1);
    ASSERT_EQ(host.Send(cmd::LdGetMemoryDevice, U32(0), 64).code, 1);
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(config.memory.base + 4 * 32768)).code, 1); // the main blocks
    Bytes erase{0x45};
    // The length follows the opcode as four bytes, low byte first: ten blocks of 131072 bytes are
    // 0x140000, sent as 00 00 14 00.
    PutU32Le(erase, 10 * 131072);
    const uint32_t time = 10u * config.memory.part.eraseBlockTimeMs;

    // Download is used instead of the host because the reply carries the times. The phone
    // announces the full erase time but ends after half of it, so a host that waits for the answer
    // gets the failure early.
    const PhoneCore::Reply failed = phone.Download(erase);
    EXPECT_EQ(failed.status, 4);
    EXPECT_EQ(failed.busyMs, time) << "announced in full";
    EXPECT_EQ(failed.endsAfterMs, time / 2);
    // The same erase is call 2 and so free of the fault: it takes its full time and has no early
    // end.
    const PhoneCore::Reply done = phone.Download(erase);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.busyMs, time);
    EXPECT_FALSE(done.endsAfterMs);
}
