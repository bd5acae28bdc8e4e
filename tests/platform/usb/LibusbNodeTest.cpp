#include "phonesim/usbnode/UsbNodeRig.h"
#include "platform/usb/LibusbBus.h"
#include "platform/usb/UsbProtocol.h"
#include "tests/phonesim/usb/RawHost.h"
#include "tests/phonesim/usb/ScriptedHandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace usb = platform::usb;
using phonesim::DfuDescriptors;
using phonesim::DfuDevice;
using phonesim::DfuDeviceConfig;
using phonesim::UsbNodeRig;
using testsupport::RawHost;
using testsupport::ScriptedHandler;

namespace {

// Short time-outs: a phone that never answers costs a fraction of a second.
constexpr usb::LibusbTimeouts kShort{300, 300};

class LibusbNodeTest : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = UsbNodeRig::Unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        rig_ = std::make_unique<UsbNodeRig>();
    }
    void TearDown() override {
        bus_.reset();
        rig_.reset();
    }

    // A phone at `location` with a scripted handler behind it.
    std::string PlugPhone(std::string_view location, DfuDescriptors descriptors = {}) {
        DfuDeviceConfig config;
        config.descriptors = descriptors;
        handler_ = std::make_shared<ScriptedHandler>();
        device_ = std::make_shared<DfuDevice>(config, handler_);
        const std::string at = rig_->Plug(device_, location);
        EXPECT_EQ(at, location);
        return usb::MakeDeviceInfo(descriptors.vendorId, descriptors.productId, 1,
                                   {static_cast<uint8_t>(location.back() - '0')})
            .interfaceName;
    }

    usb::UsbBus& Bus() {
        if (!bus_) {
            bus_ = usb::CreateLibusbBus(kShort);
        }
        return *bus_;
    }

    std::unique_ptr<UsbNodeRig> rig_;
    std::shared_ptr<ScriptedHandler> handler_;
    std::shared_ptr<DfuDevice> device_;
    std::unique_ptr<usb::UsbBus> bus_;
};

TEST_F(LibusbNodeTest, ListsThePhoneAndAnswersAControlRequest) {
    const std::string name = PlugPhone("1-3");
    const auto devices = Bus().Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].interfaceName, name);
    usb::UsbError error{};
    auto transport = Bus().Open(name, error);
    ASSERT_NE(transport, nullptr) << usb::ErrorName(error);
    RawHost host{*transport};
    EXPECT_EQ(host.GetState(), usb::dfuIDLE);
    const std::vector<uint8_t> device = host.Descriptor(usb::kDescriptorDevice, 0, 18);
    EXPECT_EQ(device, DfuDescriptors{}.DeviceDescriptor());
}

} // namespace
