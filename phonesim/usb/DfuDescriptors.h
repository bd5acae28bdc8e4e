#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace phonesim {

// What a simulated download device shows on the bus: its descriptors and strings. A phone that
// changes personality (boot ROM, loaders) re-enumerates with another set; it keeps its interface name
// as long as the ids stay the same, since the name is made from the ids and the port.
struct DfuDescriptors {
    uint16_t vendorId = 0x4B56;
    uint16_t productId = 0x0001;
    uint16_t deviceVersion = 0x0100; // bcdDevice
    uint16_t usbVersion = 0x0200;    // bcdUSB: 0x0110 full speed, 0x0200 high speed
    std::string manufacturer = "Korvane";
    std::string product = "Simulated phone";
    std::string serialNumber;            // no string when empty
    std::string interfaceString = "DFU"; // iInterface; no string when empty
    bool bulk = false;                   // bulk endpoints 0x01 and 0x81 carry the data
    uint16_t transferSize = 4096;        // wTransferSize
    bool manifestationTolerant = true;
    uint16_t detachTimeout = 1000; // wDetachTimeOut, ms
    uint16_t dfuVersion = 0x0110;  // bcdDFUVersion
    uint8_t interfaceNumber = 0;

    bool operator==(const DfuDescriptors&) const = default;

    // String indices: 0 is the language table, the others are 0 when their text is empty.
    uint8_t ManufacturerIndex() const { return manufacturer.empty() ? 0 : 1; }
    uint8_t ProductIndex() const { return product.empty() ? 0 : 2; }
    uint8_t SerialNumberIndex() const { return serialNumber.empty() ? 0 : 3; }
    uint8_t InterfaceIndex() const { return interfaceString.empty() ? 0 : 4; }

    // The descriptors in their wire form.
    std::vector<uint8_t> DeviceDescriptor() const;
    // Configuration header, the DFU-mode interface, the DFU functional descriptor and, in bulk mode,
    // one bulk OUT (0x01) and one bulk IN (0x81) endpoint.
    std::vector<uint8_t> ConfigurationDescriptor() const;
    std::vector<uint8_t> FunctionalDescriptor() const;
    // Index 0: the language table (US English); a text as UTF-16LE; nullopt for an unknown index.
    std::optional<std::vector<uint8_t>> StringDescriptor(uint8_t index) const;
};

inline constexpr uint16_t kLanguageUsEnglish = 0x0409;

} // namespace phonesim
