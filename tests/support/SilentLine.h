#pragma once

#include "platform/serial/PseudoTerminal.h"
#include "platform/serial/SerialPortMap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace testsupport {

// A serial port on which nothing answers (a pseudo-terminal mapped to COM<com>): it only shows that a
// request came. The user links the platform's serial library.
class SilentLine {
public:
    explicit SilentLine(int com) : com_(com) {
        std::string error;
        EXPECT_TRUE(pty_.Open(error)) << error;
        platform::serial::AddSerialPort(com, pty_.PeerPath());
    }
    ~SilentLine() { platform::serial::RemoveSerialPort(com_); }
    SilentLine(const SilentLine&) = delete;
    SilentLine& operator=(const SilentLine&) = delete;

    // A request came on the line, at once or within `timeoutMs`; it is taken off the line.
    bool RequestCame(int timeoutMs = 0) {
        pollfd p{pty_.Descriptor(), POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) {
            return false;
        }
        uint8_t buffer[4096];
        while (::read(pty_.Descriptor(), buffer, sizeof buffer) > 0) {
        }
        return true;
    }

private:
    int com_;
    platform::serial::PseudoTerminal pty_;
};

} // namespace testsupport
