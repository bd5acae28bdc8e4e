/*
 * Sends an AT command to a modem serial port when that port appears. An arrival leads through
 * usbsearch, or through the remembered port, to OpenPort and then SendBackdoorAtCommand, which
 * closes the line again. m_nModemPort is the state that links the events: 0 means no port is
 * pending, another value is the COM number of one found but not yet served. Arrival handling
 * sleeps before and after the command, so it holds up the calling thread.
 */
#include "devices/Backdoor.h"

#include "core/MainLog.h"
#include "platform/clock/Clock.h"
#include "platform/serial/SerialPortMap.h"
#include "platform/text/Case.h"
#include "platform/text/Format.h"

#include <cerrno>
#include <optional>

using platform::serial::IoResult;
using platform::serial::LineSettings;
using platform::text::Format;

namespace {

// Adapts SerialPort to IModemLine and keeps the errno of the last noted call, which the port's own
// error text does not provide as a number.
class CSerialModemLine final : public IModemLine {
public:
    bool Open(const std::string& path, const LineSettings& settings) override {
        const bool ok = m_port.Open(path, settings);
        Note(ok);
        return ok;
    }
    bool IsOpen() const override { return m_port.IsOpen(); }
    int Handle() const override { return m_port.Descriptor(); }
    bool ReadSettings(LineSettings& settings) override {
        const bool ok = m_port.ReadBack(settings);
        Note(ok);
        return ok;
    }
    bool ApplySettings(const LineSettings& settings) override {
        const bool ok = m_port.Reconfigure(settings);
        Note(ok);
        return ok;
    }
    void Flush() override { m_port.Flush(); }
    std::size_t Write(const uint8_t* data, std::size_t size, int timeoutMs) override {
        std::size_t done = 0;
        // The byte count is returned even when the write fails or times out, so the caller detects
        // a short write by comparing sizes.
        Note(m_port.Write(data, size, timeoutMs, done) == IoResult::Ok);
        return done;
    }
    void Close() override { m_port.Close(); }
    int LastError() const override { return m_errno; }
    std::string ErrorText() const override { return m_port.Error(); }

private:
    // Has to run straight after the port call, before anything else can overwrite errno. Success
    // resets the stored value to 0.
    void Note(bool ok) { m_errno = ok ? 0 : errno; }

    platform::serial::SerialPort m_port;
    int m_errno = 0;
};

std::string ComName(int com) {
    return "COM" + std::to_string(com);
}

// Sets only these four fields. Given the settings read from an open port, it carries the rest
// through unchanged; without an argument it starts from the defaults.
LineSettings AtCommandLine(LineSettings settings = {}) {
    settings.baudRate = CBackdoor::kBaudRate;
    settings.dataBits = 8;
    settings.parity = platform::serial::Parity::None;
    settings.stopBits = platform::serial::StopBits::One;
    return settings;
}

} // namespace

std::unique_ptr<IModemLine> MakeSerialModemLine() {
    return std::make_unique<CSerialModemLine>();
}

CBackdoor::CBackdoor(CMainLog& log, std::unique_ptr<IModemLine> line) : m_log(log), m_line(std::move(line)) {}

// Both parts must occur, in exact case: "\Device\mdm0" passes, "\Device\Serial0" does not.
bool CBackdoor::IsModemPort(std::string_view kernelName) {
    return kernelName.find("\\Device\\") != std::string_view::npos &&
           kernelName.find("mdm") != std::string_view::npos;
}

void CBackdoor::OnPortArrival(const std::string& port) {
    std::string candidate;
    // While one port is pending, arrivals of others are ignored. With COM5 remembered, an arrival
    // of COM7 leaves candidate at "COM5" and ends at the comparison below.
    if (m_nModemPort != 0) {
        // The known port is not searched again; one whose open failed is opened again now.
        candidate = ComName(m_nModemPort);
        if (platform::text::EqualsNoCase(candidate, port) && !m_line->IsOpen()) {
            const std::optional<std::string> path = platform::serial::SerialPortPath(m_nModemPort);
            if (!path || !OpenPort(*path)) {
                return;
            }
        }
    } else {
        candidate = usbsearch(port);
    }
    if (candidate.empty() || !platform::text::EqualsNoCase(candidate, port)) {
        return;
    }
    platform::SleepMs(kBeforeCommandMs);
    if (SendBackdoorAtCommand()) {
        const std::string line = Format("AT COMMAND SENT TO PORT: %s\n", candidate.c_str());
        m_log.TraceInfo(line);
        m_log.Trace("INFO", line);
    }
}

// Forgets the pending port even if its line never opened, so that a later arrival under any name
// starts a new search.
void CBackdoor::OnPortDeparture(const std::string& port) {
    if (m_nModemPort == 0 || !platform::text::EqualsNoCase(ComName(m_nModemPort), port)) {
        return;
    }
    m_nModemPort = 0;
    if (m_line->IsOpen()) {
        m_log.Trace("INFO", Format("Closing m_hModemHandle: (%d)\n", m_line->Handle()));
        m_line->Close();
    }
}

std::string CBackdoor::usbsearch(const std::string& portName) {
    m_log.Trace("INFO", Format("CKorvaneAppDlg::usbsearch (%s)\n", portName.c_str()));
    for (const platform::serial::SerialPortEntry& entry : platform::serial::ListSerialPorts()) {
        if (!IsModemPort(entry.kernelName) || !platform::text::EqualsNoCase(entry.name, portName)) {
            continue;
        }
        // Recorded before the open is tried: if that fails, the number stays and the next arrival
        // of the same port goes straight to opening it.
        m_nModemPort = entry.com;
        m_log.Trace("INFO", Format("Opening comm with device: (%s)\n", entry.kernelName.c_str()));
        m_log.TraceInfo("  Device path: " + entry.path + "\n");
        if (OpenPort(entry.path)) {
            return entry.name;
        }
    }
    return {};
}

bool CBackdoor::OpenPort(const std::string& path) {
    // The single line object is reused, so an earlier connection is given up before the new one
    // opens.
    m_line->Close();
    const bool opened = m_line->Open(path, AtCommandLine());
    m_log.Trace("INFO", Format("m_hModemHandle: (%d)\n", opened ? m_line->Handle() : -1));
    if (!opened) {
        m_log.TraceInfo(Format("  Cannot open %s: %s\n", path.c_str(), m_line->ErrorText().c_str()));
    }
    return opened;
}

bool CBackdoor::SendBackdoorAtCommand() {
    if (!m_line->IsOpen()) {
        return false;
    }
    // A port whose settings fail is closed and stays known: its next arrival opens it again.
    LineSettings settings;
    // The port's present settings are the base for the new ones, so they must be read before
    // ApplySettings.
    if (!m_line->ReadSettings(settings)) {
        m_log.TraceInfo(Format("GetCommState failed with error %d.\n", m_line->LastError()));
        m_line->Close();
        return false;
    }
    if (!m_line->ApplySettings(AtCommandLine(settings))) {
        m_log.TraceInfo(Format("SetCommState failed with error %d.\n", m_line->LastError()));
        m_line->Close();
        return false;
    }
    m_line->Flush(); // the application's greeting and whatever else came first
    const auto* bytes = reinterpret_cast<const uint8_t*>(kAtCommand.data());
    const std::size_t sent = m_line->Write(bytes, kAtCommand.size(), kWriteTimeoutMs);
    // The wait lies between writing and closing, and happens after a short write too.
    platform::SleepMs(kAfterCommandMs);
    if (sent != kAtCommand.size()) {
        const std::string why = m_line->ErrorText();
        m_log.TraceInfo(Format("  AT command not sent: %zu of %zu bytes written", sent, kAtCommand.size()) +
                        (why.empty() ? "" : " (" + why + ")") + "\n");
    }
    // A short write also ends here with the port forgotten, unlike a settings failure, so the next
    // arrival searches from the start.
    m_nModemPort = 0;
    m_line->Close();
    return sent == kAtCommand.size();
}
