#include "platform/usb/LibusbBus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace usb = platform::usb;
using testing::ElementsAre;
using testing::Pair;

namespace {

TEST(LibusbAllowList, ParsesVendorProductPairs) {
    std::vector<std::string> bad;
    EXPECT_THAT(usb::ParseAllowList("04b5:a0f1, 1234:0001;FFFF:ffff  x:1 12345:1 1:", bad),
                ElementsAre(Pair(0x04b5, 0xa0f1), Pair(0x1234, 0x0001), Pair(0xFFFF, 0xFFFF)));
    EXPECT_THAT(bad, ElementsAre("x:1", "12345:1", "1:"));
    bad.clear();
    EXPECT_TRUE(usb::ParseAllowList("", bad).empty());
    EXPECT_TRUE(bad.empty());
}

// This machine may have no USB subsystem at all (CI has none): the bus then comes up empty, without an
// error. The allow-list keeps any device of a developer's machine out of the test.
TEST(LibusbBus, ComesUpAndOpensNothingUnknown) {
    ::setenv("KORVANE_USB_ALLOW", "ffff:fffe", 1);
    auto bus = usb::CreateLibusbBus();
    ::unsetenv("KORVANE_USB_ALLOW");
    ASSERT_NE(bus, nullptr);
    EXPECT_TRUE(bus->Devices().empty());
    usb::UsbError error{};
    EXPECT_EQ(bus->Open("\\\\?\\USB#VID_FFFF&PID_FFFE#LOC&1-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", error),
              nullptr);
    EXPECT_EQ(error, usb::UsbError::NotFound);
    auto subscription = bus->Subscribe([](const usb::UsbEvent&) {});
    EXPECT_TRUE(subscription.Active());
    bus.reset(); // stops its event thread
}

} // namespace
