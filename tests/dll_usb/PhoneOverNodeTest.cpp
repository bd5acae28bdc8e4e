// libkvrusb.so on the libusb bus, as a station drives a real phone: the simulated phone behind an
// emulated device node, in both USB data modes. The boot-ROM dialogue, the loader that makes the phone
// re-enumerate, memory detection, and a write read back byte for byte.

#include "tests/dll_usb/KvrUsbFixture.h"

#include "Commands.h"
#include "HostScripts.h"
#include "MessageHost.h"
#include "TestPhones.h"
#include "app_target/source/Crc.h"
#include "phonesim/core/PhoneHandler.h"
#include "phonesim/usbnode/UsbNodeRig.h"
#include "platform/usb/LibusbBus.h"

#include <chrono>
#include <thread>

namespace kvrusbtest {
namespace {

namespace cmd = phonesim::test::cmd;
using phonesim::Bytes;
using phonesim::test::U32;
using phonesim::test::U32s;

constexpr uint32_t kBlock = 131072;
// The emulated node answers in real time; a phone is back from a re-enumeration well within this.
constexpr auto kBackWithin = std::chrono::seconds(5);

class PhoneOverNode : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (const std::string why = phonesim::UsbNodeRig::Unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        rig = std::make_unique<phonesim::UsbNodeRig>();
        scope = std::make_unique<usb::ScopedProcessBus>(usb::CreateLibusbBus());
        ASSERT_NE(Link().ComSendCmd, nullptr);
        Link().ComSetAbort(0);
    }

    void TearDown() override {
        if (cell != nullptr) {
            Link().ComCloseDialog(&cell);
        }
        scope.reset(); // the bus goes before the phones it saw
        rig.reset();
    }

    void Plug(bool bulk) {
        phonesim::DfuDeviceConfig device;
        device.descriptors.bulk = bulk;
        device.reenumerateDelayMs = config.reenumerationDelayMs;
        phone = std::make_shared<phonesim::PhoneHandler>(config);
        dfu = std::make_shared<phonesim::DfuDevice>(device, phone);
        const std::string location = rig->Plug(dfu);
        ASSERT_FALSE(location.empty());
        ASSERT_TRUE(rig->WaitPresent(location, true, 2000));
        const std::vector<usb::UsbDeviceInfo> present = usb::ProcessBus()->Devices();
        ASSERT_EQ(present.size(), 1u);
        EXPECT_EQ(present[0].node, rig->NodePath(location));
        SetLinkRecordDevicePath(record, present[0].interfaceName);
        record.packet_size = 4096;
    }

    // The phone runs on the rig's thread under its device's lock: taking the lock orders what it did
    // before a look at it from here.
    phonesim::PhoneCore& Core() {
        (void)dfu->State();
        return phone->Core();
    }

    int Open() { return Link().ComConfigInitDialog(1, &record, &cell, 3, platform::TickMs(), ""); }

    // The phone left the bus to start another program: the same name opens it once it is back.
    void Reopen() {
        ASSERT_EQ(Link().ComCloseDialog(&cell), COM_OK);
        const auto deadline = std::chrono::steady_clock::now() + kBackWithin;
        int result = Open();
        while (result != COM_OK && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            result = Open();
        }
        ASSERT_EQ(result, COM_OK);
    }

    phonesim::PhoneConfig config = phonesim::test::NandPhone(2);
    std::unique_ptr<phonesim::UsbNodeRig> rig; // outlives the bus and every transport on its phones
    std::unique_ptr<usb::ScopedProcessBus> scope;
    std::shared_ptr<phonesim::PhoneHandler> phone;
    std::shared_ptr<phonesim::DfuDevice> dfu;
    LinkRecord record{};
    void* cell = nullptr;
    phonesim::test::SendCmdLink host{Link().ComSendCmd, &cell};
};

TEST_P(PhoneOverNode, BootRomLoaderMemoryAndAWriteReadBack) {
    Plug(GetParam());
    ASSERT_EQ(Open(), COM_OK);
    EXPECT_EQ(host.Send(cmd::BrReadProductId, {}, 5).rx, config.chip.productId);
    EXPECT_EQ(host.Send(cmd::BrReadVersion, {}, 8).rx, config.chip.romVersion);
    ASSERT_EQ(
        phonesim::test::LoadViaBootRom(host, phonesim::test::TaggedLoader(161), config.chip.internalRamBase),
        COM_OK);
    Reopen();
    EXPECT_EQ(Core().Current(), phonesim::PersonalityKind::MainLoader);
    EXPECT_EQ(host.Send(cmd::LdGetVersion, {}, 64).code, COM_OK);

    const phonesim::test::Detected detected = phonesim::test::DetectMemory(host, config, 0, 1);
    ASSERT_EQ(detected.code, COM_OK);
    EXPECT_EQ(detected.id.MemType, 2);
    record.packet_size = static_cast<int>(detected.params.TransferSize);

    // Two blocks and a piece of a third: a few hundred KiB, which the emulated node moves in seconds.
    ASSERT_EQ(host.Send(cmd::LdSetAdd, U32(0)).code, COM_OK);
    ASSERT_EQ(host.Send(cmd::LdErase, U32(0)).code, COM_OK);
    const Bytes image = phonesim::test::Pattern(2 * kBlock + 1000, 33);
    ASSERT_EQ(host.Send(cmd::LdCheckCrc, U32s({Crc::Of(image), static_cast<uint32_t>(image.size())})).code,
              COM_OK);
    ASSERT_EQ(phonesim::test::WriteBlocks(host, 2 * kBlock, image, kBlock, false), COM_OK);
    EXPECT_EQ(host.Send(cmd::LdCheckCrc, U32s({0, 0})).code, COM_OK);
    const std::size_t frame = GetParam() ? 8192 : 4096;
    EXPECT_EQ(phonesim::test::ReadBack(host, 2 * kBlock, image.size(), false, frame), image);
    Bytes stored;
    ASSERT_NE(Core().GetChip().Flash(), nullptr);
    ASSERT_TRUE(Core().GetChip().Flash()->Read(2 * kBlock, image.size(), false, stored).ok());
    EXPECT_EQ(stored, image) << "the phone holds what went down";
}

INSTANTIATE_TEST_SUITE_P(Modes, PhoneOverNode, testing::Values(false, true),
                         [](const auto& c) { return c.param ? "bulk" : "control"; });

} // namespace
} // namespace kvrusbtest
