#include "phonesim/usb/DfuDescriptors.h"

#include "platform/usb/UsbProtocol.h"

#include <algorithm>

namespace phonesim {

namespace usb = platform::usb;

namespace {

void Put16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

} // namespace

std::vector<uint8_t> DfuDescriptors::DeviceDescriptor() const {
    std::vector<uint8_t> d{usb::kDeviceDescriptorLength, usb::kDescriptorDevice};
    Put16(d, usbVersion);
    d.push_back(0);                             // class: per interface
    d.push_back(0);                             // subclass
    d.push_back(0);                             // protocol
    d.push_back(usbVersion >= 0x0200 ? 64 : 8); // bMaxPacketSize0
    Put16(d, vendorId);
    Put16(d, productId);
    Put16(d, deviceVersion);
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
    Put16(d, detachTimeout);
    Put16(d, transferSize);
    Put16(d, dfuVersion);
    return d;
}

std::vector<uint8_t> DfuDescriptors::ConfigurationDescriptor() const {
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
        const uint16_t packet = usbVersion >= 0x0200 ? 512 : 64;
        for (uint8_t address : {uint8_t{0x01}, uint8_t{0x81}}) {
            d.push_back(usb::kEndpointDescriptorLength);
            d.push_back(usb::kDescriptorEndpoint);
            d.push_back(address);
            d.push_back(usb::kTransferTypeBulk);
            Put16(d, packet);
            d.push_back(0);
        }
    }
    const auto total = static_cast<uint16_t>(d.size());
    d[2] = static_cast<uint8_t>(total & 0xFF);
    d[3] = static_cast<uint8_t>(total >> 8);
    return d;
}

std::optional<std::vector<uint8_t>> DfuDescriptors::StringDescriptor(uint8_t index) const {
    if (index == 0) {
        return std::vector<uint8_t>{4, usb::kDescriptorString, kLanguageUsEnglish & 0xFF,
                                    kLanguageUsEnglish >> 8};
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
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * chars), usb::kDescriptorString};
    for (std::size_t i = 0; i < chars; ++i) {
        d.push_back(static_cast<uint8_t>((*text)[i])); // the texts are ASCII
        d.push_back(0);
    }
    return d;
}

} // namespace phonesim
