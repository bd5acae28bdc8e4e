#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The USB facility is one shared library, so that the program and the link libraries it loads by name
// see one bus (one libusb context, one set of simulated phones).
#define KORVANE_USB_API __attribute__((visibility("default")))

namespace platform::usb {

// Why a transfer or an open failed. The values follow libusb's so that its codes map one to one.
enum class UsbError : int {
    None = 0,
    Io = -1,
    InvalidParam = -2,
    Access = -3,
    NoDevice = -4,
    NotFound = -5,
    Busy = -6,
    Timeout = -7,
    Overflow = -8,
    Pipe = -9, // the device stalled the request
    Interrupted = -10,
    NoMemory = -11,
    NotSupported = -12,
    Other = -99,
};

KORVANE_USB_API const char* ErrorName(UsbError error);

// The outcome of one transfer: the bytes moved in the data stage (or on the pipe) when it succeeded.
struct TransferResult {
    UsbError error = UsbError::None;
    std::size_t count = 0;

    bool Ok() const { return error == UsbError::None; }
    static TransferResult Done(std::size_t n) { return {UsbError::None, n}; }
    static TransferResult Failed(UsbError e) { return {e, 0}; }
};

// A device interface class as the device-setup functions name it.
struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};

    bool operator==(const Guid&) const = default;
};

// "{DD4962EF-06EE-4705-8833-00A5B71D3B0D}" form, upper-case hex.
KORVANE_USB_API std::string FormatGuid(const Guid& guid);

// The interface class of the download devices: the only devices a bus lists.
inline constexpr Guid kDownloadInterfaceClass{
    0xDD4962EF, 0x06EE, 0x4705, {0x88, 0x33, 0x00, 0xA5, 0xB7, 0x1D, 0x3B, 0x0D}};

// The device-interface class in every interface name (the generic USB device class).
inline constexpr std::string_view kUsbDeviceClassText = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

// One download device on a bus. Its names have the Windows form and depend only on the ids and the
// port path, so a phone that re-enumerates on the same port keeps them.
struct UsbDeviceInfo {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t bus = 0;
    std::vector<uint8_t> ports; // port numbers from the root hub down
    std::string instanceId;     // USB\VID_vvvv&PID_pppp\LOC&<bus>-<ports>
    std::string interfaceName;  // \\?\USB#VID_vvvv&PID_pppp#LOC&<bus>-<ports>#{a5dcbf10-...}
    std::string node;           // its usbfs node "/dev/bus/usb/BBB/DDD"; empty where it has none (simulator)
};

// "<bus>-<port>.<port>..." as in "1-2.4".
KORVANE_USB_API std::string FormatLocation(uint8_t bus, const std::vector<uint8_t>& ports);
// Parses FormatLocation's form; false for anything else (ports 1..255, at least one, at most 7).
KORVANE_USB_API bool ParseLocation(std::string_view text, uint8_t& bus, std::vector<uint8_t>& ports);

// Fills both names from the ids and the location.
KORVANE_USB_API UsbDeviceInfo MakeDeviceInfo(uint16_t vendorId, uint16_t productId, uint8_t bus,
                                             std::vector<uint8_t> ports);

// Where the operator finds the device: its node, or without one its ids and port ("USB 4b56:0001 at port
// 1-2").
KORVANE_USB_API std::string DeviceWhere(const UsbDeviceInfo& device);

// Interface names are compared without regard to case (the window upper-cases the names it stores).
KORVANE_USB_API bool SameName(std::string_view a, std::string_view b);

// Orders devices by bus and port path (numerically), the order in which a bus lists them.
KORVANE_USB_API bool LocationLess(const UsbDeviceInfo& a, const UsbDeviceInfo& b);

struct UsbEvent {
    enum class Kind { Arrival, Removal };
    Kind kind = Kind::Arrival;
    UsbDeviceInfo device;
};

} // namespace platform::usb
