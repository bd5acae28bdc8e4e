#include "phonesim/usbnode/UsbNodeRig.h"
#include "phonesim/core/PhoneHandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using phonesim::UsbNodeRig;
using testing::HasSubstr;

namespace {

// The rig plugs the phones of a simulator text where their sections say, as the simulated bus does,
// and refuses what it cannot place.
TEST(UsbNodeRig, PlugsThePhonesOfASimulatorText) {
    if (const std::string why = UsbNodeRig::Unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    UsbNodeRig rig;
    std::vector<std::string> errors;
    const auto phones = rig.PlugText("[a]\nLocation=1-2\nHandler=none\n"
                                     "[b]\nLocation=1-2\nHandler=none\n"
                                     "[c]\nLocation=1-2.3\nHandler=none\n"
                                     "[d]\nHandler=none\nMode=bulk\n",
                                     errors);
    ASSERT_EQ(phones.size(), 2u);
    EXPECT_EQ(phones[0].location, "1-2");
    EXPECT_EQ(phones[1].location, "1-1") << "the lowest free port";
    EXPECT_TRUE(phones[1].device->Descriptors().bulk);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_THAT(errors[0], HasSubstr("[b]"));
    EXPECT_THAT(errors[1], HasSubstr("[c]"));
    EXPECT_TRUE(rig.Present("1-2"));
    EXPECT_EQ(rig.NodePath("1-2"), "/dev/bus/usb/001/002");
    EXPECT_EQ(rig.NodePath("1-1"), "/dev/bus/usb/001/003");
    ASSERT_TRUE(rig.Unplug("1-2"));
    EXPECT_FALSE(rig.Present("1-2"));
    EXPECT_EQ(rig.NodePath("1-2"), "");
}

TEST(UsbNodeRig, PlugsTheSimulatedPhoneOfASection) {
    if (const std::string why = UsbNodeRig::Unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    phonesim::RegisterPhoneHandler();
    UsbNodeRig rig;
    std::vector<std::string> errors;
    const auto phones = rig.PlugText("[phone]\nLocation=2-1\n", errors);
    ASSERT_EQ(phones.size(), 1u) << (errors.empty() ? "" : errors[0]);
    EXPECT_EQ(phones[0].location, "2-1");
    EXPECT_NE(dynamic_cast<phonesim::PhoneHandler*>(phones[0].handler.get()), nullptr);
    EXPECT_EQ(rig.NodePath("2-1"), "/dev/bus/usb/002/002") << "a root hub of its own bus";
}

} // namespace
