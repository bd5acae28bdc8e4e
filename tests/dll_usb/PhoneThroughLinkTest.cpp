// The simulated phone driven through libkvrusb.so, in both USB data modes: the boot-ROM dialogue,
// the loader download and its start with the phone re-enumerating under the same name, the loader
// dialogue, erase, writes with CRC checks, and reads compared byte for byte.

#include "tests/dll_usb/PhoneLink.h"

#include "TestPhones.h"
#include "app_target/source/Crc.h"

namespace kvrusbtest {
namespace {

namespace cmd = phonesim::test::cmd;
using phonesim::Bytes;
using phonesim::test::HostResult;
using phonesim::test::U32;
using phonesim::test::U32s;

constexpr uint32_t kBlock = 131072;

class PhoneThroughLink : public PhoneLinkTest, public testing::WithParamInterface<bool> {};

TEST_P(PhoneThroughLink, BootRomLoaderAndFlash) {
    PlugPhone(phonesim::test::NandPhone(2), GetParam());
    const phonesim::PhoneConfig& config = Config();
    ASSERT_EQ(Open(), COM_OK);

    EXPECT_EQ(host.Send(cmd::BrReadProductId, {}, 5).rx, config.chip.productId);
    EXPECT_EQ(host.Send(cmd::BrReadVersion, {}, 8).rx, config.chip.romVersion);
    ASSERT_EQ(
        phonesim::test::LoadViaBootRom(host, phonesim::test::TaggedLoader(161), config.chip.internalRamBase),
        COM_OK);
    Reopen();

    EXPECT_EQ(host.Send(cmd::LdGetVersion, {}, 64).code, COM_OK);
    const phonesim::test::Detected detected = phonesim::test::DetectMemory(host, config, 0, 1);
    ASSERT_EQ(detected.code, COM_OK);
    EXPECT_EQ(detected.id.MemType, 2);

    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(0)).code, COM_OK);
    ASSERT_EQ(host.Send(cmd::LdErase, U32(0)).code, COM_OK);
    const Bytes image = phonesim::test::Pattern(2 * kBlock + 1000, 21);
    const uint32_t crc = Crc::Of(image);
    ASSERT_EQ(host.Send(cmd::LdCheckCrc, U32s({crc, static_cast<uint32_t>(image.size())})).code, COM_OK);
    ASSERT_EQ(phonesim::test::WriteBlocks(host, 2 * kBlock, image, kBlock, false), COM_OK);
    EXPECT_EQ(host.Send(cmd::LdCheckCrc, U32s({0, 0})).code, COM_OK);
    // One answer is one upload request: in control mode no more than the device's transfer size.
    const size_t frame = GetParam() ? 8192 : 4096;
    EXPECT_EQ(phonesim::test::ReadBack(host, 2 * kBlock, image.size(), false, frame), image);

    Bytes flipped = image;
    flipped[kBlock + 3] ^= 0x10;
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(2 * kBlock)).code, COM_OK);
    ASSERT_EQ(host.Send(cmd::LdErase, U32(static_cast<uint32_t>(image.size()))).code, COM_OK);
    ASSERT_EQ(host.Send(cmd::LdCheckCrc, U32s({crc, static_cast<uint32_t>(image.size())})).code, COM_OK);
    ASSERT_EQ(phonesim::test::WriteBlocks(host, 2 * kBlock, flipped, kBlock, false), COM_OK);
    EXPECT_EQ(host.Send(cmd::LdCheckCrc, U32s({0, 0})).code, COMERR_TARGET_CRC);

    const HostResult rcb = host.Send(cmd::LdGetRcb, U32s({0, 2}), 6 * 4);
    EXPECT_EQ(rcb.code, COM_OK);
    EXPECT_EQ(rcb.rx.size(), 24u);

    ASSERT_EQ(host.Send(cmd::LdExecuteBootRom, Bytes{1}).code, COM_OK);
    clock.Set(clock.TickMs() + 100);
    Reopen();
    const HostResult signature =
        host.Send(cmd::BrGetSignature, {}, static_cast<size_t>(config.chip.signatureReturn));
    EXPECT_EQ(signature.code, COM_OK);
    EXPECT_EQ(signature.rx.size(), static_cast<size_t>(config.chip.signatureReturn));
}

INSTANTIATE_TEST_SUITE_P(Modes, PhoneThroughLink, testing::Values(false, true),
                         [](const auto& c) { return c.param ? "bulk" : "control"; });

} // namespace
} // namespace kvrusbtest
