/*
 * Moves messages to the device in blocks and polls its status after each one. Open has to succeed
 * before Send, which takes its block size from the descriptor read there. Settle and
 * FetchErrorCode call each other in a loop through Send, so the error mark has to be handled with
 * care. The bool results tell whether the transfer worked; the target's own code comes back
 * through the reference.
 */
#include "DfuWire.h"

#include <algorithm>

namespace phonesim::test {

namespace usb = platform::usb;

DfuWire::DfuWire(std::shared_ptr<usb::UsbBus> bus, std::string interfaceName)
    : device_(std::move(bus)), name_(std::move(interfaceName)) {}

bool DfuWire::Open() {
    uint8_t iInterface = 0;
    return device_.Open(name_) && device_.GetDeviceDescriptor() &&
           device_.GetConfigurationDescriptor(0, iInterface) && device_.GetFunctionnalDescriptor();
}

bool DfuWire::FetchErrorCode(uint8_t& code) {
    // Cleared first because the Send below runs Settle again, and a mark still set could lead it
    // straight back here.
    device_.SetTargetErrorMark(0);
    uint8_t ignored = 0;
    Bytes answer;
    if (!Send(Bytes{0x3E}, ignored) || !Receive(4, answer) || answer.size() < 2) {
        return false;
    }
    code = answer[0];
    return true;
}

bool DfuWire::Settle(uint8_t& code) {
    // The bound ends the wait for a device that stays busy: after 64 polls the transfer counts as
    // failed.
    for (int pass = 0; pass < 64; ++pass) {
        if (!device_.GetStatus()) {
            return false;
        }
        const DfuStatusFields s = device_.LastStatus();
        switch (s.state) {
        case usb::dfuIDLE:
        case usb::dfuDNLOAD_IDLE:
            code = s.status;
            return true;
        case usb::dfuERROR:
            code = s.status;
            // A device stays in dfuERROR until its status is cleared, so the next download depends
            // on this request.
            return device_.ClearStatus();
        case usb::dfuDNLOAD_SYNC:
        case usb::dfuDNBUSY:
        case usb::dfuMANIFEST_SYNC:
        case usb::dfuMANIFEST:
            device_.WaitPollTimeout();
            if (device_.TargetErrorMark() != 0) {
                return FetchErrorCode(code);
            }
            break;
        default:
            return false;
        }
    }
    return false;
}

bool DfuWire::Send(ByteView message, uint8_t& code) {
    code = 0;
    uint16_t counter = 0;
    // With a transfer size of 4096 or more, a 10000-byte message goes out as 4096, 4096 and 1808
    // bytes.
    const size_t block = std::min<size_t>(device_.FunctionalDescriptor().wTransferSize, 4096);
    for (size_t at = 0; at < message.size(); at += block) {
        const int n = static_cast<int>(std::min(block, message.size() - at));
        int written = 0;
        int size = static_cast<int>(block);
        if (!device_.DnloadBlock(message.data() + at, n, counter, written, size) || written != n ||
            !Settle(code)) {
            return false;
        }
        // A target code ends the message early: neither the remaining blocks nor the empty closing
        // one is sent, and the caller gets true with the code set.
        if (code != 0) {
            return true;
        }
    }
    int written = 0;
    int size = static_cast<int>(block);
    if (!device_.DnloadBlock(message.data(), 0, counter, written, size)) {
        return false;
    }
    // A phone that leaves the bus right after the message (a jump) got it, as the link counts it.
    if (!Settle(code)) {
        code = 0;
    }
    return true;
}

bool DfuWire::Receive(size_t length, Bytes& into) {
    Bytes buffer(length);
    uint16_t counter = 0;
    int received = 0;
    int size = 0;
    if (!device_.UploadBlock(buffer.data(), counter, received, size, static_cast<int>(length))) {
        return false;
    }
    into.insert(into.end(), buffer.begin(), buffer.begin() + received);
    return true;
}

} // namespace phonesim::test
