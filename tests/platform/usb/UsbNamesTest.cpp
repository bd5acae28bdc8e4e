/*
 * Checks the texts that identify a USB device: the Windows-style instance and interface names, the
 * description shown to an operator, and the bus-port location. MakeDeviceInfo builds the names
 * from the ids, the bus number and the port path. Locations are parsed and formatted back to prove
 * that both directions agree, and devices are ordered by the numbers rather than by the text.
 */
#include "platform/usb/UsbTypes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace usb = platform::usb;

namespace {

TEST(UsbNames, HaveTheWindowsForm) {
    const auto info = usb::MakeDeviceInfo(0x04b5, 0xa0f1, 3, {1, 12, 4});
    // The ids are four upper-case hexadecimal digits, so 0x04b5 becomes 04B5, while bus and ports
    // stay decimal: bus 3 with ports 1, 12, 4 gives 3-1.12.4.
    EXPECT_EQ(info.instanceId, "USB\\VID_04B5&PID_A0F1\\LOC&3-1.12.4");
    EXPECT_EQ(info.interfaceName,
              "\\\\?\\USB#VID_04B5&PID_A0F1#LOC&3-1.12.4#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    EXPECT_TRUE(
        usb::SameName(info.interfaceName,
                      "\\\\?\\usb#vid_04b5&pid_a0f1#loc&3-1.12.4#{A5DCBF10-6530-11D2-901F-00C04FB951ED}"));
    EXPECT_FALSE(usb::SameName(info.interfaceName, info.instanceId));
    // A name that is only the beginning of the other does not match.
    EXPECT_FALSE(usb::SameName("abc", "abcd"));
    EXPECT_EQ(usb::FormatGuid(usb::kDownloadInterfaceClass), "{DD4962EF-06EE-4705-8833-00A5B71D3B0D}");
}

// What the operator is told to look at: the node where there is one, else the ids as lsusb writes them
// and the port.
TEST(UsbNames, TheDeviceIsFoundByItsNodeOrItsIdsAndPort) {
    auto info = usb::MakeDeviceInfo(0x04b5, 0xa0f1, 3, {1, 12, 4});
    EXPECT_EQ(usb::DeviceWhere(info), "USB 04b5:a0f1 at port 3-1.12.4");
    info.node = "/dev/bus/usb/003/017";
    EXPECT_EQ(usb::DeviceWhere(info), "/dev/bus/usb/003/017");
}

// One text and what parsing it must give; bus and ports are compared only when ok is true.
struct LocationCase {
    const char* text;
    bool ok;
    uint8_t bus;
    std::vector<uint8_t> ports;
};

class Location : public testing::TestWithParam<LocationCase> {};

TEST_P(Location, Parses) {
    const LocationCase& c = GetParam();
    uint8_t bus = 0;
    std::vector<uint8_t> ports;
    ASSERT_EQ(usb::ParseLocation(c.text, bus, ports), c.ok) << c.text;
    if (c.ok) {
        EXPECT_EQ(bus, c.bus);
        EXPECT_EQ(ports, c.ports);
        EXPECT_EQ(usb::FormatLocation(bus, ports), c.text);
    }
}

// Bus 0 is accepted but port 0 is not, 255 is accepted as a port, and 256 is refused as a bus
// instead of wrapping to 0. A chain of eight ports is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, Location,
    testing::Values(LocationCase{"1-3", true, 1, {3}}, LocationCase{"2-1.4.255", true, 2, {1, 4, 255}},
                    LocationCase{"0-1", true, 0, {1}}, LocationCase{"1-0", false, 0, {}},
                    LocationCase{"1-", false, 0, {}}, LocationCase{"-1", false, 0, {}},
                    LocationCase{"1-2.", false, 0, {}}, LocationCase{"256-1", false, 0, {}},
                    LocationCase{"1-1.1.1.1.1.1.1.1", false, 0, {}}, LocationCase{"1-x", false, 0, {}},
                    LocationCase{"1_2", false, 0, {}}));

TEST(UsbNames, DevicesOrderByBusThenPortsNumerically) {
    const auto a = usb::MakeDeviceInfo(1, 1, 1, {2});
    const auto b = usb::MakeDeviceInfo(1, 1, 1, {10});
    const auto c = usb::MakeDeviceInfo(1, 1, 1, {2, 1});
    const auto d = usb::MakeDeviceInfo(1, 1, 2, {1});
    // Port 2 comes before port 10, which a comparison of texts would reverse. A path comes before
    // its own extensions, so {2} precedes {2, 1}, and the bus outweighs the ports.
    EXPECT_TRUE(usb::LocationLess(a, b));
    EXPECT_TRUE(usb::LocationLess(a, c));
    EXPECT_TRUE(usb::LocationLess(c, b));
    EXPECT_TRUE(usb::LocationLess(b, d));
    // Sorting needs a strict order, in which nothing is less than itself.
    EXPECT_FALSE(usb::LocationLess(a, a));
}

} // namespace
