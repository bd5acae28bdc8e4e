#pragma once

#include "platform/serial/SerialPortMap.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::serial {

enum class Parity { None, Odd, Even, Mark, Space };
enum class StopBits { One, OneAndHalf, Two };
enum class FlowControl { None, Hardware, XonXoff };

struct LineSettings {
    uint32_t baudRate = 115200; // any rate: the ones the kernel has no constant for are set exactly
    int dataBits = 8;           // 5 to 8
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One; // one and a half is set as two, as the UARTs do
    FlowControl flow = FlowControl::None;
};

// The terminal driver's flags for a line setting (termios2 iflag/cflag and speed), kept apart so that
// what a pseudo-terminal cannot hold (it forces 8 data bits without parity) can still be checked.
struct TerminalFlags {
    uint32_t iflag = 0;
    uint32_t cflag = 0;
    uint32_t speed = 0;
};
KORVANE_SERIAL_API TerminalFlags EncodeLineSettings(const LineSettings& settings, TerminalFlags base = {});
KORVANE_SERIAL_API LineSettings DecodeLineSettings(const TerminalFlags& flags);

// The same on any terminal descriptor: raw mode with `settings` (after the output drained when `drain`),
// and the settings it holds now. On the master side of a pseudo-terminal both act on the other end.
KORVANE_SERIAL_API bool ApplyLineSettings(int fd, const LineSettings& settings, bool drain,
                                          std::string& error);
KORVANE_SERIAL_API bool ReadLineSettings(int fd, LineSettings& settings);

enum class IoResult {
    Ok,
    Timeout, // the time ran out first; the count says how much was moved
    Woken,   // Wake() was called
    Lost,    // the other end went away (hang-up) or the port failed
};

// One serial port, opened raw and exclusive. Reads and writes wait with poll() on the port and on an
// event descriptor, so that Wake() from another thread (an abort) ends a blocked call at once.
// The waits are on real time: a serial line is the real world even in tests.
class KORVANE_SERIAL_API SerialPort {
public:
    SerialPort();
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens `path` exclusively (TIOCEXCL), raw, and applies `settings`. False with Error() set otherwise.
    bool Open(const std::string& path, const LineSettings& settings);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    // Waits until what was written has gone out, then applies the new settings.
    bool Reconfigure(const LineSettings& settings);
    // The settings as the port holds them now (read back from the terminal driver).
    bool ReadBack(LineSettings& settings) const;

    // Reads exactly `size` bytes unless the time (-1: none), a wake or a failure ends it first.
    IoResult Read(uint8_t* data, std::size_t size, int timeoutMs, std::size_t& done);
    // Waits as Read does for the first byte, then takes what has arrived, up to `capacity` bytes.
    IoResult ReadSome(uint8_t* data, std::size_t capacity, int timeoutMs, std::size_t& done);
    IoResult Write(const uint8_t* data, std::size_t size, int timeoutMs, std::size_t& done);
    // Drops what was received and not read yet.
    void Flush();

    // Ends the wait of the current and every later Read/Write until ClearWake(). Thread-safe.
    void Wake();
    void ClearWake();

    const std::string& Error() const { return error_; }
    int Descriptor() const { return fd_; }

private:
    IoResult WaitFor(short events, int timeoutMs);

    int fd_ = -1;
    int wakeFd_ = -1;
    std::string error_;
};

} // namespace platform::serial
