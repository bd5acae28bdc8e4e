#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/serial/PseudoTerminal.h"

namespace phonesim {

// The virtual modem port a phone's application shows on USB: a pseudo-terminal registered in the
// serial-port map as COM<n> under the kernel name "\Device\usbmdm<n>", which greets the host when it
// appears. The application listens at 115200 baud, 8 data bits, no parity, one stop bit; what comes at
// other settings is noise to it. The one line it acts on is the backdoor command: when the phone
// supports it, the port leaves the map and the phone resets into its boot ROM (`onBackdoor`, called on
// the port's thread after the port is gone). Every other line is ignored.
class ModemPort {
public:
    static constexpr std::string_view kBackdoorCommand = "AT*brtnu\r\n";
    static constexpr std::string_view kGreeting = "\r\nREADY\r\n";
    static constexpr uint32_t kBaudRate = 115200;

    ModemPort(int com, bool backdoor, std::function<void()> onBackdoor);
    ~ModemPort();
    ModemPort(const ModemPort&) = delete;
    ModemPort& operator=(const ModemPort&) = delete;

    // Starts the port's thread; with `shown` the port is in the map when this returns.
    bool Start(bool shown, std::string& error);
    // The application starts: the port appears after `delayMs` on the platform clock.
    void ShowAfter(uint32_t delayMs);
    // The application stops (the phone lost its power): the port leaves the map, or does not appear.
    void Withdraw();

    int Com() const { return com_; }
    static std::string KernelName(int com) { return "\\Device\\usbmdm" + std::to_string(com); }
    // The device path while the port is shown; empty otherwise.
    std::string Path() const;
    // Bytes the application took so far, at whatever settings, counted once it acted on them (tests
    // wait for them).
    std::size_t Received() const { return received_.load(); }

private:
    void Run();
    bool Show(std::string& error);
    void Hide();
    void Wake();
    // Takes what came on the line; true when it was the backdoor command at the right settings.
    bool Hear(const uint8_t* data, std::size_t size);

    const int com_;
    const bool backdoor_;
    const std::function<void()> onBackdoor_;
    mutable std::mutex mutex_; // the pseudo-terminal and the due time, against the port's thread
    platform::serial::PseudoTerminal pty_;
    std::optional<uint32_t> showAt_; // platform ticks
    bool withdraw_ = false;          // the port's thread takes the port away
    bool stopping_ = false;
    int wakeFd_ = -1;
    std::string line_; // what came since the last line feed
    std::atomic<std::size_t> received_{0};
    std::thread thread_;
};

} // namespace phonesim
