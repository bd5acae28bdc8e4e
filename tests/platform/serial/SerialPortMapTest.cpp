#include "platform/serial/SerialPortMap.h"

#include <gtest/gtest.h>

using namespace platform::serial;

namespace {
std::string Render(const std::vector<SerialPortEntry>& entries) {
    std::string out;
    for (const auto& e : entries) {
        out += e.name + "=" + e.path + " ";
    }
    return out;
}
} // namespace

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

    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i) {
        many.push_back("/dev/ttyUSB" + std::to_string(i));
    }
    const auto entries = AssignComNumbers(many, {});
    ASSERT_EQ(entries.size(), 32u); // automatic numbers stop at COM32
    EXPECT_EQ(entries.back().name, "COM32");
}

TEST(SerialPortMap, ExplicitEntriesAreSharedAndRemovable) {
    SetScanDevices(false);
    AddSerialPort(7, "/dev/pts/99");
    AddSerialPort(7, "/dev/pts/98");
    ASSERT_EQ(Render(ListSerialPorts()), "COM7=/dev/pts/98 ");
    EXPECT_EQ(SerialPortPath(7), "/dev/pts/98");
    EXPECT_EQ(SerialPortPath(8), std::nullopt);
    RemoveSerialPort(7);
    EXPECT_TRUE(ListSerialPorts().empty());
    SetScanDevices(true);
}
