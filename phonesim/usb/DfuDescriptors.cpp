/*
 * Builds the byte images of a simulated DFU device's USB descriptors from the fields of
 * DfuDescriptors. The configuration image embeds the functional descriptor from the same function
 * that serves it alone, so the two agree. String indices tie the images together: an index written
 * into the device or interface descriptor is the one StringDescriptor answers to, and an empty
 * text gets index 0, which stands for no string. The methods change nothing and can be called in
 * any order.
 */
#include "phonesim/usb/DfuDescriptors.h"

#include "platform/text/LittleEndian.h"
#include "platform/usb/UsbProtocol.h"

#include <algorithm>

namespace phonesim {

namespace usb = platform::usb;

using platform::text::PutU16Le;

// Numbers go out low byte first, 0x0200 as 00 02. The fields add up to 18 bytes, the size of a USB
// device descriptor; one added or dropped would shift all that follow.
std::vector<uint8_t> DfuDescriptors::DeviceDescriptor() const {
    std::vector<uint8_t> d{usb::kDeviceDescriptorLength, usb::kDescriptorDevice};
    PutU16Le(d, usbVersion);
    d.push_back(0);                             // class: per interface
    d.push_back(0);                             // subclass
    d.push_back(0);                             // protocol
    d.push_back(usbVersion >= 0x0200 ? 64 : 8); // bMaxPacketSize0
    PutU16Le(d, vendorId);
    PutU16Le(d, productId);
    PutU16Le(d, deviceVersion);
    d.push_back(ManufacturerIndex());
    d.push_back(ProductIndex());
    d.push_back(SerialNumberIndex());
    d.push_back(1); // one configuration
    return d;
}

std::vector<uint8_t> DfuDescriptors::FunctionalDescriptor() const {
    uint8_t attributes = usb::kDfuCanDownload | usb::kDfuCanUpload;
    if (manifestationTolerant) {
        attributes |= usb::kDfuManifestationTolerant;
    }
    std::vector<uint8_t> d{usb::kDfuFunctionalLength, usb::kDescriptorDfuFunctional, attributes};
    PutU16Le(d, detachTimeout);
    PutU16Le(d, transferSize);
    PutU16Le(d, dfuVersion);
    return d;
}

std::vector<uint8_t> DfuDescriptors::ConfigurationDescriptor() const {
    // The two zeros after the type hold the place of the total length, which is known at the end.
    std::vector<uint8_t> d{usb::kConfigurationHeaderLength,
                           usb::kDescriptorConfiguration,
                           0,
                           0,
                           1,    // one interface
                           1,    // bConfigurationValue
                           0,    // no configuration string
                           0x80, // bus powered
                           50};  // 100 mA
    const uint8_t endpoints = bulk ? 2 : 0;
    const uint8_t interface[] = {usb::kInterfaceDescriptorLength,
                                 usb::kDescriptorInterface,
                                 interfaceNumber,
                                 0,
                                 endpoints,
                                 usb::kClassApplicationSpecific,
                                 usb::kSubclassDfu,
                                 usb::kProtocolDfuMode,
                                 InterfaceIndex()};
    d.insert(d.end(), std::begin(interface), std::end(interface));
    const auto functional = FunctionalDescriptor();
    d.insert(d.end(), functional.begin(), functional.end());
    if (bulk) {
        // The packet size follows the bulk limits of the two speeds, 512 at high speed and 64 at
        // full speed.
        const uint16_t packet = usbVersion >= 0x0200 ? 512 : 64;
        for (uint8_t address : {uint8_t{0x01}, uint8_t{0x81}}) {
            d.push_back(usb::kEndpointDescriptorLength);
            d.push_back(usb::kDescriptorEndpoint);
            d.push_back(address);
            d.push_back(usb::kTransferTypeBulk);
            PutU16Le(d, packet);
            d.push_back(0);
        }
    }
    const auto total = static_cast<uint16_t>(d.size());
    // Header, interface and functional descriptor take 9 bytes each, 27 together; two endpoints of
    // 7 bytes make it 41.
    platform::text::SetU16Le(&d[2], total);
    return d;
}

std::optional<std::vector<uint8_t>> DfuDescriptors::StringDescriptor(uint8_t index) const {
    // Has to come first: an empty text has index 0 too and would match below.
    if (index == 0) {
        std::vector<uint8_t> languages{4, usb::kDescriptorString};
        PutU16Le(languages, kLanguageUsEnglish);
        return languages;
    }
    const std::string* text = nullptr;
    if (index == ManufacturerIndex()) {
        text = &manufacturer;
    } else if (index == ProductIndex()) {
        text = &product;
    } else if (index == SerialNumberIndex()) {
        text = &serialNumber;
    } else if (index == InterfaceIndex()) {
        text = &interfaceString;
    } else {
        return std::nullopt;
    }
    // bLength is one byte: at most 126 characters fit.
    const std::size_t chars = std::min<std::size_t>(text->size(), 126);
    // "DFU" gives 2 + 2 * 3 = 8; 126 characters give 254, and one more would wrap to 0.
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * chars), usb::kDescriptorString};
    for (std::size_t i = 0; i < chars; ++i) {
        d.push_back(static_cast<uint8_t>((*text)[i])); // the texts are ASCII
        d.push_back(0);
    }
    return d;
}

} // namespace phonesim
