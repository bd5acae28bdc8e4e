#pragma once

#include <memory>
#include <string>

#include "MessageHost.h"
#include "dll_usb/source/Device.h"

// Messages through a USB download device, as DFU transfers over the driver access class: each
// message one download (blocks of the transfer size, status cycles, the zero-length end and the
// manifestation), each answer one upload. Long waits run the driver access's poll-timeout wait, and
// a wait that ends in dfuERROR fetches the target's code with the message 0x3E, as the link does.
namespace phonesim::test {

class DfuWire : public Wire {
public:
    DfuWire(std::shared_ptr<platform::usb::UsbBus> bus, std::string interfaceName);

    // Opens the device and reads its descriptors, as the open sequence does.
    bool Open();
    void Close() { device_.Close(); }
    CDevice& Device() { return device_; }

    bool Send(ByteView message, uint8_t& code) override;
    bool Receive(size_t length, Bytes& into) override;

private:
    // Status requests until the device settles; the target code of an error.
    bool Settle(uint8_t& code);
    bool FetchErrorCode(uint8_t& code);

    CDevice device_;
    std::string name_;
};

} // namespace phonesim::test
