#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/UartFrame.h"
#include "phonesim/core/PhoneCore.h"
#include "platform/serial/PseudoTerminal.h"

namespace phonesim {

// The simulated phone behind the master side of a pseudo-terminal, speaking the serial link's framing
// (link/UartFrame.h): the message of each request goes to the phone, and the answer frame
// carries the link result and the data the phone prepared. Its port is registered in the COM map.
//
// It answers like a chip on a UART: nothing when the running code is mute, a request with a bad CRC
// with 304, and after it accepted a change of speed, only what comes at the new speed. While new code
// starts (a loader, the boot ROM again) it is busy for the jump delay and the re-enumeration delay;
// what the host sends meanwhile waits on the line.
class SerialPhone {
public:
    explicit SerialPhone(PhoneConfig config);
    ~SerialPhone();
    SerialPhone(const SerialPhone&) = delete;
    SerialPhone& operator=(const SerialPhone&) = delete;

    // Opens the pseudo-terminal, registers it as COM`com` (0: the lowest number the map has free) under
    // the kernel name "\Device\Serial<com>" and starts answering.
    bool Start(int com, std::string& error);
    // Stops answering and takes the port out of the map.
    void Stop();

    int Com() const { return com_; }
    const std::string& DevicePath() const { return pty_.PeerPath(); }

    // The settings the host gave its end of the line (a pseudo-terminal keeps 8 data bits, no parity).
    bool PeerSettings(platform::serial::LineSettings& settings) const { return pty_.PeerSettings(settings); }

    // Keeps every request that reaches the phone (command and message), for tests.
    struct Request {
        int command;
        Bytes message;
    };
    void Record(bool on);
    std::vector<Request> Recorded();

    // Runs `f` with the phone, between two requests.
    template <class F>
    auto Inspect(F&& f) {
        std::lock_guard lock(mutex_);
        return f(core_);
    }

private:
    void Run();
    void OnFrame(const UartFrame& request);
    void OnDamaged(const UartFrame& request);
    // The result code an answer carries for the phone's reply.
    static int ResultOf(const PhoneCore::Reply& reply, int command);
    bool Send(const UartFrame& answer);
    // Waits `ms` unless the phone is stopped first; false when stopped.
    bool Pause(uint32_t ms);

    std::mutex mutex_; // the phone, against Inspect
    PhoneCore core_;
    platform::serial::PseudoTerminal pty_;
    int com_ = 0;
    int stopFd_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    CFrameDecoder decoder_{FrameKind::Request};
    // The speed the phone listens at after a change it accepted; none: it takes any (it just started).
    std::optional<uint32_t> listening_;
    bool recording_ = false;
    std::vector<Request> recorded_;
};

} // namespace phonesim
