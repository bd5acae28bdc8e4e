/*
 * Sends single DFU class requests and descriptor reads over a borrowed transport and decodes the
 * raw reply bytes. It neither retries, nor waits out a poll time, nor tracks the device's state,
 * so a test drives each protocol step itself. The transport must outlive the struct.
 */
#pragma once

#include "platform/usb/UsbProtocol.h"
#include "platform/usb/UsbTransport.h"

#include <array>
#include <cstdint>
#include <vector>

namespace testsupport {

// Plain DFU requests on a transport, for tests of the simulated device itself.
struct RawHost {
    platform::usb::UsbTransport& t;
    uint16_t interfaceNumber = 0;

    platform::usb::TransferResult Out(uint8_t request, uint16_t wValue = 0, std::vector<uint8_t> data = {}) {
        return t.Control(platform::usb::kRequestClassInterfaceOut, request, wValue, interfaceNumber, data);
    }
    platform::usb::TransferResult In(uint8_t request, std::vector<uint8_t>& data) {
        return t.Control(platform::usb::kRequestClassInterfaceIn, request, 0, interfaceNumber, data);
    }

    struct Status {
        bool ok = false;
        uint8_t status = 0;
        uint32_t poll = 0;
        uint8_t state = 0;
    };
    Status GetStatus() {
        std::vector<uint8_t> a(6);
        const auto r = In(platform::usb::DFU_GETSTATUS, a);
        // The poll time is three bytes, low byte first: 0x2C 0x01 0x00 gives 44 + 256 = 300.
        return {r.Ok() && r.count == 6, a[0], static_cast<uint32_t>(a[1] | (a[2] << 8) | (a[3] << 16)), a[4]};
    }
    int GetState() {
        std::vector<uint8_t> a(1);
        // -1 marks a failed request, since a state byte is never negative.
        return In(platform::usb::DFU_GETSTATE, a).Ok() ? a[0] : -1;
    }
    std::vector<uint8_t> Descriptor(uint8_t type, uint8_t index, std::size_t length, uint16_t language = 0) {
        std::vector<uint8_t> a(length);
        const auto r = t.Control(platform::usb::kRequestStandardDeviceIn, platform::usb::kGetDescriptor,
                                 static_cast<uint16_t>((type << 8) | index), language, a);
        // A short answer keeps only the bytes that came; a failed request gives an empty vector.
        a.resize(r.Ok() ? r.count : 0);
        return a;
    }
};

} // namespace testsupport
