#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "link/LinkInterface.h"
#include "phonesim/core/PhoneCore.h"

// Drives a phone the way the link library does: each link command becomes the messages of the
// library's own packing, each reported target code the library's result code.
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

// Link commands to a phone, whatever carries them: the library's packing over a wire (MessageHost),
// or the link library itself.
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
    std::unique_ptr<Wire> own_;
    Wire& wire_;
    std::vector<Bytes> sent_;
};

// Link commands through a loaded link library: each one KORVANE_ComSendCmd on the cell it opened.
class SendCmdLink : public CommandLink {
public:
    SendCmdLink(KORVANE_ComSendCmd_t send, void** cell, int timeoutMs = 1000)
        : send_(send), cell_(cell), timeoutMs_(timeoutMs) {}

protected:
    HostResult DoSend(int command, ByteView tx, size_t rxLength) override;

private:
    KORVANE_ComSendCmd_t send_;
    void** cell_;
    int timeoutMs_;
};

Bytes U32(uint32_t v);
Bytes U32s(std::initializer_list<uint32_t> values);
// The built-in stand-in with that id, carrying the link tag a USB host writes.
Bytes TaggedLoader(int id, const char* tag = "USBH");
// Sends data to `address` through the boot ROM in 512-byte frames, as the boot-ROM phase does; the
// result of the first step that fails, else 1.
int BootRomLoad(CommandLink& host, const Bytes& data, uint32_t address);
// The same with an image, then starts it.
int LoadViaBootRom(CommandLink& host, const Bytes& image, uint32_t address);

} // namespace phonesim::test
