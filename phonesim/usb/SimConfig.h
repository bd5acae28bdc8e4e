#pragma once

#include "phonesim/usb/DfuDevice.h"
#include "phonesim/usb/MessageHandler.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The simulated phones of a KORVANE_SIM file. INI syntax, one section per phone:
//
//   ; comment lines begin with ';' or '#'
//   [phone1]                      the section name names the phone in messages
//   Location=1-3                  bus-port[.port...]; default: the lowest free port of bus 1
//   VendorId=0x4B56               idVendor, idProduct, bcdDevice, bcdUSB (hex with 0x, or decimal)
//   ProductId=0x0001
//   DeviceVersion=0x0100
//   UsbVersion=0x0200             0x0110 for a full-speed (USB 1.1) device
//   Manufacturer=Korvane          string descriptors; an empty value gives none
//   Product=Simulated phone
//   SerialNumber=
//   Interface=DFU                 the interface string the link library hands to the program
//   Mode=control                  control: data inside the DFU requests; bulk: on endpoints 0x01/0x81
//   TransferSize=4096             wTransferSize, 1..65535
//   ManifestationTolerant=1
//   DetachTimeout=1000            wDetachTimeOut, ms
//   DfuVersion=0x0110             bcdDFUVersion
//   InterfaceNumber=0
//   State=2                       DFU state at every arrival (2 dfuIDLE, 0 appIDLE, ...)
//   Status=0                      and its bStatus
//   ReenumerateDelay=50           ms away when the phone re-enumerates without naming a delay
//   Record=0                      1: keep a record of the last requests and of the phone's commands (tests)
//   AccessDenied=0                1: listed, but every open fails with access denied (a device node the
//                                 user may not write)
//   Handler=phone                 the registered handler factory that builds the phone behind it
//   Fault1=fail GETSTATUS times=2 faults (see ParseFault): keys Fault, Fault1, Fault2... in file order
//
// Names of sections and keys are compared without regard to case; a value is the text after '=',
// blanks trimmed. Keys this loader does not know belong to the phone: the handler factory gets the
// whole section.
namespace phonesim {

struct SimKey {
    std::string name;
    std::string value;
    int line = 0;
};

struct SimSection {
    std::string name;
    int line = 0;                 // of the section header
    std::filesystem::path folder; // of the file, for relative paths in values
    std::vector<SimKey> keys;     // in file order

    const SimKey* Find(std::string_view key) const;
    std::optional<std::string> Get(std::string_view key) const;
};

// Splits the text into sections. Fails with "line N: ..." for a line that is neither a section header,
// a key, a comment nor blank, a key before the first section, or a section or key given twice.
bool ParseSimIni(std::string_view text, std::vector<SimSection>& sections, std::string& error);

// The sections of a simulator text, each with the file's folder; false when the text does not parse,
// with "<source>: <why>; no phone plugged" added to `errors`.
bool ReadSimSections(std::string_view text, const std::filesystem::path& folder, std::string_view source,
                     std::vector<SimSection>& sections, std::vector<std::string>& errors);
// The text of a simulator file; none, with the error, when it cannot be read, is not a regular file
// (a FIFO is never waited on) or is larger than kSimFileLimit.
inline constexpr std::size_t kSimFileLimit = std::size_t{1} << 20;
std::optional<std::string> ReadSimFile(const std::filesystem::path& file, std::string& error);

// A section with Link=serial: its phone sits behind a serial port (phonesim/serial), not on this bus.
bool IsSerialPhone(const SimSection& section);

// Reads this loader's keys of a section into `config` and the location; fails with the key's line.
bool ReadDfuConfig(const SimSection& section, DfuDeviceConfig& config, std::string& location,
                   std::string& error);

// Builds the phone of a section. It may change the device's configuration (descriptors of its first
// personality, for instance) before the device is made. nullptr and `error` refuse the section.
using HandlerFactory = std::function<std::shared_ptr<MessageHandler>(
    const SimSection& section, DfuDeviceConfig& config, std::string& error)>;
// "none" is built in: a device without a phone behind it (every download accepted, empty answers).
void RegisterHandlerFactory(const std::string& name, HandlerFactory factory);
inline constexpr std::string_view kDefaultHandler = "phone";

class SimBus;

struct SimPhone {
    std::string name;          // the section's
    std::string interfaceName; // where it was plugged; "" for a phone that started off the bus
    std::shared_ptr<DfuDevice> device;
    std::shared_ptr<MessageHandler> handler; // the phone behind it; none for Handler=none
};

// The device and the phone of one section, not plugged in, and its Location ("" for the lowest free
// port); false with the key's line in `error` when the section is refused.
bool BuildSimPhone(const SimSection& section, SimPhone& phone, std::string& location, std::string& error);

struct SimLoadResult {
    std::vector<SimPhone> phones;
    std::vector<std::string> errors; // "<file>: line N: ..." or "<file>: [name]: ..."
};

// Plugs the phones of a file (or text) into the bus. A section with an error is reported and left out;
// the others are plugged in file order, each at its Location or the lowest port free, unless its
// handler keeps it off the bus for now (it comes back there on its own).
SimLoadResult LoadSimFile(const std::filesystem::path& file, SimBus& bus);
SimLoadResult LoadSimText(std::string_view text, const std::filesystem::path& folder, std::string_view source,
                          SimBus& bus);

// Registers the "sim" back-end of platform/usb: a SimBus with the phones of the KORVANE_SIM file
// (none when it is unset); errors in the file go to stderr.
void InstallSimBackend();

} // namespace phonesim
