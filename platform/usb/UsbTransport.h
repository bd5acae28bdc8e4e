#pragma once

#include "platform/usb/UsbTypes.h"

#include <cstdint>
#include <span>

namespace platform::usb {

// One opened download device: its control pipe and the bulk pipes of its download interface. All
// transfers are synchronous; the back-end picks the time-outs. Once the device has left the bus every
// transfer fails with NoDevice, also after it came back: a new Open is needed then (Reset excepted).
class KORVANE_USB_API UsbTransport {
public:
    virtual ~UsbTransport();

    // One control transfer. The direction is bit 7 of bmRequestType; wLength is data.size(), which
    // must not exceed 65535. IN transfers write at most data.size() bytes; count is what arrived.
    // A back-end may cap the data stage (libusb on Linux: 4096 bytes): IN then asks for less, OUT fails
    // with InvalidParam.
    virtual TransferResult Control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                   std::span<uint8_t> data) = 0;
    // The same for an OUT transfer whose data stage is only read, so that callers can send their own
    // bytes (a download block) without copying them into a writable buffer first.
    virtual TransferResult ControlOut(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                                      uint16_t wIndex, std::span<const uint8_t> data) = 0;

    // The first bulk OUT and bulk IN endpoints of the download interface; NotSupported when it has none.
    virtual TransferResult BulkOut(std::span<const uint8_t> data) = 0;
    virtual TransferResult BulkIn(std::span<uint8_t> data) = 0;

    // A USB bus reset. A device that re-enumerates on it is found again by its interface name, and
    // this transport then serves the device as it came back.
    virtual UsbError Reset() = 0;

    // The device as it was when opened.
    virtual const UsbDeviceInfo& Info() const = 0;
};

} // namespace platform::usb
