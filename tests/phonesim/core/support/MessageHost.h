#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "phonesim/core/PhoneCore.h"

// Drives a PhoneCore the way the link library drives a phone: each link command becomes the
// messages of its packing rule, each reported target code becomes the host's result code.
namespace phonesim::test {

struct HostResult {
    int code = 1; // the link result the host would see
    Bytes rx;     // bytes received
};

// How messages reach the phone: straight into a PhoneCore, or through a USB download device.
class Wire {
public:
    virtual ~Wire() = default;
    // One whole message; false when it did not get through. `code`: the target code the phone
    // reported for it (0 for none).
    virtual bool Send(ByteView message, uint8_t& code) = 0;
    // One answer of up to `length` bytes, appended to `into`; false when it did not come.
    virtual bool Receive(size_t length, Bytes& into) = 0;
};

// Messages straight into the phone.
class CoreWire : public Wire {
public:
    explicit CoreWire(PhoneCore& phone) : phone_(phone) {}
    bool Send(ByteView message, uint8_t& code) override;
    bool Receive(size_t length, Bytes& into) override;

private:
    PhoneCore& phone_;
};

// Link commands to a phone, whatever carries them: the packing of the command table over a wire
// (MessageHost), or a link library that packs them itself.
class CommandLink {
public:
    virtual ~CommandLink() = default;
    HostResult Send(int command, ByteView tx = {}, size_t rxLength = 0) {
        return DoSend(command, tx, rxLength);
    }

protected:
    virtual HostResult DoSend(int command, ByteView tx, size_t rxLength) = 0;
};

class MessageHost : public CommandLink {
public:
    explicit MessageHost(PhoneCore& phone) : own_(std::make_unique<CoreWire>(phone)), wire_(*own_) {}
    explicit MessageHost(Wire& wire) : wire_(wire) {}

    // Messages downloaded so far, in order, for tests that look at the wire.
    const std::vector<Bytes>& Sent() const { return sent_; }

protected:
    HostResult DoSend(int command, ByteView tx, size_t rxLength) override;

private:
    // One message: the result of its send, and the target code the receive then looks at.
    int Message(int command, ByteView message, uint8_t& code);
    int Receive(size_t length, uint8_t code, Bytes& into);

    std::unique_ptr<Wire> own_;
    Wire& wire_;
    std::vector<Bytes> sent_;
};

Bytes U32(uint32_t v);
Bytes U32s(std::initializer_list<uint32_t> values);
// The built-in stand-in with that id, carrying the link tag a USB host writes.
Bytes TaggedLoader(int id, const char* tag = "USBH");
// Sends an image to `address` through the boot ROM in 512-byte frames and starts it, as the
// boot-ROM phase does; the result of the first step that fails, else 1.
int LoadViaBootRom(CommandLink& host, const Bytes& image, uint32_t address);

} // namespace phonesim::test
