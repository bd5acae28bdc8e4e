/*
 * Checks how device paths become numbered COM entries, how a device name and an optional interface
 * protocol become a kernel name, and how entries added by hand are listed. The first three tests
 * work on values passed in or on a temporary sysfs tree. The last two go through a port list
 * shared by the whole process, so they switch device scanning off before adding entries, then
 * remove those entries and switch scanning on again as their last steps.
 */
#include "platform/serial/SerialPortMap.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace platform::serial;

namespace {
// Every entry is followed by a blank, the last one too, so expected strings end in a blank and an
// empty list gives an empty string.
std::string Render(const std::vector<SerialPortEntry>& entries) {
    std::string out;
    for (const auto& e : entries) {
        out += e.name + "=" + e.path + " ";
    }
    return out;
}
} // namespace

// Devices take the lowest free numbers in the order given, and the result is sorted by number.
// With 1 and 3 set by hand, ttyUSB0 gets 2 and ttyUSB1 gets 4.
TEST(SerialPortMap, AssignsComNumbersAroundExplicitEntries) {
    struct Case {
        std::vector<std::string> devices;
        std::map<int, std::string> explicitEntries;
        const char* expected;
    } cases[] = {
        {{}, {}, ""},
        {{"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyACM0"},
         {},
         "COM1=/dev/ttyS0 COM2=/dev/ttyUSB0 COM3=/dev/ttyACM0 "},
        {{"/dev/ttyUSB0", "/dev/ttyUSB1"},
         {{1, "/dev/pts/7"}, {3, "/dev/pts/8"}},
         "COM1=/dev/pts/7 COM2=/dev/ttyUSB0 COM3=/dev/pts/8 COM4=/dev/ttyUSB1 "},
        // An explicit entry for a present device is not listed twice.
        {{"/dev/ttyUSB0", "/dev/ttyUSB1"}, {{5, "/dev/ttyUSB0"}}, "COM1=/dev/ttyUSB1 COM5=/dev/ttyUSB0 "},
        // Explicit numbers above 32 stay (they count as present but no list shows them).
        {{}, {{33, "/dev/pts/1"}}, "COM33=/dev/pts/1 "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Render(AssignComNumbers(c.devices, c.explicitEntries)), c.expected);
    }

    // Forty devices compete for 32 automatic numbers, so eight are left without an entry.
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i) {
        many.push_back("/dev/ttyUSB" + std::to_string(i));
    }
    const auto entries = AssignComNumbers(many, {});
    ASSERT_EQ(entries.size(), 32u); // automatic numbers stop at COM32
    EXPECT_EQ(entries.back().name, "COM32");
}

// The /dev/ prefix is optional and the trailing digits carry over as they are. A known prefix must
// be followed by digits alone: ttyS, ttySAC0 and ttyACMx give an empty name.
TEST(SerialPortMap, KernelNamesByKindOfDevice) {
    struct Case {
        const char* device;
        std::optional<int> protocol;
        const char* expected;
    } cases[] = {
        {"ttyS0", std::nullopt, "\\Device\\Serial0"},
        {"/dev/ttyS12", std::nullopt, "\\Device\\Serial12"},
        {"/dev/ttyUSB3", std::nullopt, "\\Device\\USBSER3"},
        {"ttyUSB0", 1, "\\Device\\USBSER0"}, // the protocol only tells modems among ACM devices
        {"/dev/ttyACM2", 1, "\\Device\\usbmdm2"},
        {"/dev/ttyACM2", 0, "\\Device\\USBACM2"},
        {"/dev/ttyACM2", 2, "\\Device\\USBACM2"},
        {"/dev/ttyACM0", std::nullopt, "\\Device\\USBACM0"},
        {"/dev/ttyACM10", 1, "\\Device\\usbmdm10"},
        {"/dev/pts/4", std::nullopt, ""},
        {"ttyS", std::nullopt, ""},
        {"ttySAC0", std::nullopt, ""},
        {"ttyACMx", 1, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KernelName(c.device, c.protocol), c.expected) << c.device;
    }
}

// The attribute is read as hexadecimal with its newline ignored, so "ff" gives 255. Text that is
// no number gives no value, just like a missing tty.
TEST(SerialPortMap, InterfaceProtocolOfATtyFromSysfs) {
    testsupport::TempDir sys;
    auto tty = [&](const std::string& name, const std::string& value) {
        const auto folder = sys / ("class/tty/" + name + "/device");
        std::filesystem::create_directories(folder);
        testsupport::WriteFile(folder / "bInterfaceProtocol", value);
    };
    tty("ttyACM0", "01\n");
    tty("ttyACM1", "00\n");
    tty("ttyACM2", "ff\n");
    tty("ttyACM3", "zz\n");
    const std::string root = sys.path().string();
    EXPECT_EQ(InterfaceProtocol("ttyACM0", root), 1);
    EXPECT_EQ(InterfaceProtocol("/dev/ttyACM1", root), 0);
    EXPECT_EQ(InterfaceProtocol("ttyACM2", root), 0xFF);
    EXPECT_EQ(InterfaceProtocol("ttyACM3", root), std::nullopt);
    EXPECT_EQ(InterfaceProtocol("ttyACM9", root), std::nullopt) << "no such tty";
}

TEST(SerialPortMap, ExplicitEntriesCarryTheirOwnersName) {
    // Without this the devices of the machine running the test could join the list and upset the
    // count of three.
    SetScanDevices(false);
    AddSerialPort(3, "/dev/pts/97", "\\Device\\usbmdm3");
    AddSerialPort(4, "/dev/pts/96");
    AddSerialPort(5, "/dev/ttyUSB7");
    const auto entries = ListSerialPorts();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].kernelName, "\\Device\\usbmdm3");
    // With no name given and none to derive from the path, the COM number is used: COM4 on
    // /dev/pts/96 becomes Serial4, not Serial96.
    EXPECT_EQ(entries[1].kernelName, "\\Device\\Serial4") << "a device of no known kind";
    EXPECT_EQ(entries[2].kernelName, "\\Device\\USBSER7") << "named as its device";
    for (int com : {3, 4, 5}) {
        RemoveSerialPort(com);
    }
    SetScanDevices(true);
}

TEST(SerialPortMap, ExplicitEntriesAreSharedAndRemovable) {
    SetScanDevices(false);
    AddSerialPort(7, "/dev/pts/99");
    // A second add under the same number replaces the path instead of adding another entry.
    AddSerialPort(7, "/dev/pts/98");
    ASSERT_EQ(Render(ListSerialPorts()), "COM7=/dev/pts/98 ");
    EXPECT_EQ(SerialPortPath(7), "/dev/pts/98");
    EXPECT_EQ(SerialPortPath(8), std::nullopt);
    RemoveSerialPort(7);
    EXPECT_TRUE(ListSerialPorts().empty());
    SetScanDevices(true);
}
