// The phone at message level: its link-level record of the commands it gets, and answers a test
// rewrites on their way to the host.

#include <gtest/gtest.h>

#include <vector>

#include "Commands.h"
#include "HostScripts.h"
#include "MessageHost.h"
#include "TestPhones.h"
#include "phonesim/core/PhoneCore.h"

using namespace phonesim;
using namespace phonesim::test;

TEST(PhoneCore, RecordsEveryCommandWithItsFirstParameterBytes) {
    PhoneCore phone(NandPhone());
    MessageHost host(phone);
    ASSERT_EQ(host.Send(cmd::BrReadProductId, {}, 5).code, 1);
    const Bytes loader = TaggedLoader(161);
    ASSERT_EQ(LoadViaBootRom(host, loader, 0), 1);
    const size_t frames = (loader.size() + 511) / 512;
    ASSERT_EQ(host.Send(cmd::LdGetMemoryDevice, U32(1), 64).code, 1);
    ASSERT_EQ(host.Send(cmd::LdLoadData, Pattern(8192, 1)).code, 1);
    const size_t rcb = (1024 + 3) * 4; // a header and two chunks
    ASSERT_EQ(host.Send(cmd::LdInitBbm, U32s({0, 1}), rcb).rx.size(), rcb);

    std::vector<int> expected = {cmd::BrReadProductId, cmd::BrSetAdd};
    expected.insert(expected.end(), frames, cmd::BrLoadData);
    expected.insert(expected.end(),
                    {cmd::BrSetAdd, cmd::BrExecute, cmd::LdGetMemoryDevice, cmd::LdLoadData, cmd::LdInitBbm});
    std::vector<int> commands;
    for (const PhoneCore::RecordedCommand& r : phone.Recorded()) {
        commands.push_back(r.command);
    }
    EXPECT_EQ(commands, expected) << "payloads and further chunks are no commands";
    const auto& record = phone.Recorded();
    EXPECT_TRUE(record[0].params.empty());
    EXPECT_EQ(record[1].params, U32(0));
    EXPECT_EQ(record[2].params.size(), PhoneCore::kRecordedParams) << "a 512-byte frame, cut";
    EXPECT_EQ(record[2].params[0], 127) << "its count byte";
    EXPECT_EQ(record[frames + 5].params, U32(8192)) << "the write's header";
    EXPECT_EQ(Bytes(record.back().params.begin() + 4, record.back().params.end()), U32(1)) << "version";
    EXPECT_EQ(phone.Calls(cmd::BrLoadData), frames);
    EXPECT_EQ(phone.Calls(cmd::LdInitBbm), 1u);

    phone.ClearRecord();
    phone.SetRecording(false);
    ASSERT_EQ(host.Send(cmd::LdGetVersion, {}, 64).code, 1);
    EXPECT_TRUE(phone.Recorded().empty());
    EXPECT_EQ(phone.Calls(cmd::LdGetVersion), 1u) << "counted all the same";
}

// Answers no phone of the family gives, for the tool's checks of them: a memory type it does not
// know, OTP status bits.
TEST(PhoneCore, TamperedAnswersCarryTheRewrittenFieldsOnTheChosenCalls) {
    PhoneConfig config = NandPhone();
    config.tampers = {{cmd::LdGetMemoryDevice, 1, 52, {0x07}},
                      {cmd::LdGetMemoryDevice, 0, 62, {0xA1, 0xA2, 0xA3}}};
    PhoneCore phone(config);
    MessageHost host(phone);
    ASSERT_EQ(LoadViaBootRom(host, TaggedLoader(161), 0), 1);

    struct Call {
        uint8_t memType;
        const char* why;
    } calls[] = {{7, "first call: the type rewritten"}, {2, "second call: NAND as the phone found it"}};
    for (const Call& c : calls) {
        const HostResult answer = host.Send(cmd::LdGetMemoryDevice, U32(1), 64);
        ASSERT_EQ(answer.rx.size(), 64u) << c.why << ": the length stays";
        EXPECT_EQ(answer.rx[52], c.memType) << c.why;
        EXPECT_EQ(answer.rx[62], 0xA1) << c.why << ": every call";
        EXPECT_EQ(answer.rx[63], 0xA2) << c.why;
    }
    ASSERT_EQ(host.Send(cmd::LdSetParameters, ParameterFrame(config, LoaderParams{}), 52).code, 1)
        << "the phone itself still drives its NAND";

    // Set from the test, on the second OTP burn.
    phone.TamperBus({cmd::LdBurnOtp, 2, 0, {0x7C}});
    ASSERT_EQ(host.Send(cmd::LdGetMemoryDevice, U32(7), 64).code, 1);
    const Bytes burn = OtpBurnList(config.chip.otpBits, {{2, 0xAB}});
    for (const uint32_t status : {0x00u, 0x7Cu}) {
        ASSERT_EQ(host.Send(cmd::LdLoadData, burn).code, 1);
        const HostResult burnt =
            host.Send(cmd::LdBurnOtp, U32(static_cast<uint32_t>(burn.size())), burn.size());
        ASSERT_EQ(burnt.rx.size(), burn.size());
        EXPECT_EQ(ReadU32Le(burnt.rx, 0), status);
    }
}

// A read-back is read from the flash when the host takes it, straight into the host's buffer or into
// the storage of an answer; a rule that rewrites it still does, and a power cycle leaves no answer.
TEST(PhoneCore, ReadBackAnswersAreTakenFromTheFlash) {
    PhoneConfig config = NandPhone();
    config.tampers = {{cmd::LdReadData, 2, 1, {0xEE}}};
    PhoneCore phone(config);
    MessageHost host(phone);
    ASSERT_EQ(LoadViaBootRom(host, TaggedLoader(161), 0), 1);
    ASSERT_EQ(host.Send(cmd::LdGetMemoryDevice, U32(1), 64).code, 1);
    const Bytes image = Pattern(8192, 3);
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(0)).code, 1);
    ASSERT_EQ(host.Send(cmd::LdLoadData, image).code, 1);
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(0)).code, 1);

    EXPECT_EQ(host.Send(cmd::LdReadData, {}, 16).rx, Bytes(image.begin(), image.begin() + 16));
    Bytes tampered(image.begin() + 16, image.begin() + 32);
    tampered[1] = 0xEE;
    EXPECT_EQ(host.Send(cmd::LdReadData, {}, 16).rx, tampered) << "the second call's answer, rewritten";

    // The third answer taken in two pieces, as a bulk transfer reads it.
    const Bytes readMessage = host.Sent().back();
    ASSERT_EQ(phone.Download(readMessage).status, 0);
    const std::optional<uint64_t> length = phone.TakeMemoryAnswer();
    ASSERT_EQ(length, 16u);
    Bytes into(16, 0);
    phone.CopyAnswer(0, std::span(into).first(10));
    phone.CopyAnswer(10, std::span(into).subspan(10));
    EXPECT_EQ(into, Bytes(image.begin() + 32, image.begin() + 48));
    EXPECT_TRUE(phone.Upload().empty()) << "taken once";

    ASSERT_EQ(phone.Download(readMessage).status, 0);
    phone.PowerCycle();
    EXPECT_FALSE(phone.TakeMemoryAnswer());
    EXPECT_TRUE(phone.Upload().empty());
}
