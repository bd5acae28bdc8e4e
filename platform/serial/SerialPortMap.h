#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define KORVANE_SERIAL_API __attribute__((visibility("default")))

// The serial-port map of the machine: which COM number names which serial device. It stands in for
// the registry map the system reads its port lists from, and is shared by the window and the serial
// link library (one map per process).
//
// Devices present (/dev/ttyS* with a real UART behind them, /dev/ttyUSB*, /dev/ttyACM*, in that order,
// each kind by its number) take COM numbers from 1 upwards, skipping the numbers of explicit entries.
// Explicit entries (a simulated phone's pseudo-terminal, a port named by the operator's setup) keep the
// number they were given, also above 32.
namespace platform::serial {

struct SerialPortEntry {
    int com = 0;            // COM number
    std::string name;       // "COM<n>"
    std::string path;       // device to open
    std::string kernelName; // the registry value's name: "\Device\Serial0", "\Device\usbmdm2"...

    bool operator==(const SerialPortEntry&) const = default;
};

// The kernel device name the registry map gives a device (a path or its file name): ttyS<k>
// "\Device\Serial<k>", ttyUSB<k> "\Device\USBSER<k>", ttyACM<k> "\Device\usbmdm<k>" when its USB
// interface's bInterfaceProtocol is 01 (a modem speaking AT commands), else "\Device\USBACM<k>".
// Empty for a device of no such kind. Pure, for the map and its tests.
KORVANE_SERIAL_API std::string KernelName(std::string_view device, std::optional<int> interfaceProtocol);

// bInterfaceProtocol of the USB interface behind a tty (ttyACM0), read from sysfs under `sysRoot`;
// none when the tty has no USB interface or the value cannot be read.
KORVANE_SERIAL_API std::optional<int> InterfaceProtocol(std::string_view tty,
                                                        const std::string& sysRoot = "/sys");

// Assigns COM numbers to `devices` (paths in the order above) around the explicit entries; the result
// is in ascending COM order, without kernel names (ListSerialPorts gives them). Pure, for the map and
// its tests.
KORVANE_SERIAL_API std::vector<SerialPortEntry>
AssignComNumbers(const std::vector<std::string>& devices, const std::map<int, std::string>& explicitEntries);

// The serial devices present on this machine, in the order they take COM numbers.
KORVANE_SERIAL_API std::vector<std::string> ScanSerialDevices();

// The map as it is now (devices are looked for afresh on each call).
KORVANE_SERIAL_API std::vector<SerialPortEntry> ListSerialPorts();
KORVANE_SERIAL_API std::optional<std::string> SerialPortPath(int com);

// Explicit entries; an entry replaces an earlier one of the same number. `kernelName` is the name its
// owner gives it (a simulated phone's "\Device\Serial7"); without one the entry is named as its device
// would be, or "\Device\Serial<com>" when the device is of no known kind. Watchers of the map
// (SerialPortWatcher) see the change before these return.
KORVANE_SERIAL_API void AddSerialPort(int com, const std::string& path, const std::string& kernelName = {});
KORVANE_SERIAL_API void RemoveSerialPort(int com);
// Leaves out the machine's own devices (tests and the demo list only their explicit entries).
KORVANE_SERIAL_API void SetScanDevices(bool scan);

} // namespace platform::serial
