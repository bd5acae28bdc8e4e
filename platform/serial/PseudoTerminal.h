#pragma once

#include "platform/serial/SerialPort.h"

#include <string>

namespace platform::serial {

// A pseudo-terminal standing where a serial device would be: programs open the other end by its path
// like any port, and this end reads what they send and answers. This end keeps the other end open too,
// so that a program may open and close it at will without this end seeing a hang-up.
class KORVANE_SERIAL_API PseudoTerminal {
public:
    PseudoTerminal() = default;
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // This end is non-blocking; the other end starts raw at 115200 baud.
    bool Open(std::string& error);
    void Close();
    bool IsOpen() const { return master_ >= 0; }

    int Descriptor() const { return master_; }
    // The path programs open.
    const std::string& PeerPath() const { return peerPath_; }
    // The settings the other end holds now. A pseudo-terminal keeps speed, stop bits and flow control
    // as set, but always 8 data bits without parity.
    bool PeerSettings(LineSettings& settings) const;

private:
    int master_ = -1;
    int peer_ = -1;
    std::string peerPath_;
};

} // namespace platform::serial
