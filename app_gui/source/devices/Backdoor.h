#pragma once

#include "platform/serial/SerialPort.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class CMainLog;

// The phone's modem port as the software backdoor uses it: one port at a time, opened exclusively and
// raw. Failures leave errno in LastError().
class IModemLine {
public:
    virtual ~IModemLine() = default;
    virtual bool Open(const std::string& path, const platform::serial::LineSettings& settings) = 0;
    virtual bool IsOpen() const = 0;
    // The open descriptor, -1 when none is open.
    virtual int Handle() const = 0;
    virtual bool ReadSettings(platform::serial::LineSettings& settings) = 0;
    virtual bool ApplySettings(const platform::serial::LineSettings& settings) = 0;
    // Drops what the port received and was not read.
    virtual void Flush() = 0;
    // The bytes that went out before the time ran out or the port failed.
    virtual std::size_t Write(const uint8_t* data, std::size_t size, int timeoutMs) = 0;
    virtual void Close() = 0;
    virtual int LastError() const = 0;
    virtual std::string ErrorText() const = 0;
};

// The modem line over the machine's serial ports.
std::unique_ptr<IModemLine> MakeSerialModemLine();

// The software backdoor (check box "Sw backdoor", mainctl::SwBackdoor): during a USB run, the modem port of a
// phone that runs its application is recognised in the serial-port map when it arrives, opened, and sent the
// AT command that resets the phone into its boot ROM's download mode; the phone then arrives as a USB
// download device. Runs on the GUI thread, from the window's handling of port broadcasts.
class CBackdoor {
public:
    static constexpr std::string_view kAtCommand = "AT*brtnu\r\n";
    static constexpr uint32_t kBaudRate = 115200;
    static constexpr int kWriteTimeoutMs = 1000;
    static constexpr uint32_t kBeforeCommandMs = 100;
    static constexpr uint32_t kAfterCommandMs = 5;

    explicit CBackdoor(CMainLog& log, std::unique_ptr<IModemLine> line = MakeSerialModemLine());

    // A map entry is a phone's modem port when its kernel name holds "\Device\" and "mdm".
    static bool IsModemPort(std::string_view kernelName);

    // The state of mainctl::SwBackdoor as the handler took it.
    void OnSwBackdoorClicked(bool checked) { m_bSwBackdoor = checked; }
    bool IsOn() const { return m_bSwBackdoor; }

    // A port broadcast of the USB run: arrival (while the box is checked) and departure (always).
    void OnPortArrival(const std::string& port);
    void OnPortDeparture(const std::string& port);

    // Looks for `portName` among the modem ports of the map; when it is one, records its COM number,
    // opens it and returns its name as the map gives it; otherwise an empty text.
    std::string usbsearch(const std::string& portName);
    // Writes the AT command on the open port and closes it; true when all of it went out.
    bool SendBackdoorAtCommand();

    // The COM number of the known modem port, 0 for none.
    int ModemPort() const { return m_nModemPort; }
    bool PortOpen() const { return m_line->IsOpen(); }

private:
    // Opens the port and logs the handle; false when it did not open.
    bool OpenPort(const std::string& path);

    CMainLog& m_log;
    std::unique_ptr<IModemLine> m_line;
    bool m_bSwBackdoor = false;
    int m_nModemPort = 0;
};
