// The software backdoor without a window: modem ports of the serial-port map (explicit entries only),
// a recording modem line for the failures a real port cannot be made to show, and a pseudo-terminal
// for the bytes and line settings of the command. Also the OTP boxes of "Skip loader dwl".
#include "LogLines.h"
#include "PanelRig.h"
#include "TestSupport.h"

#include "core/MainLog.h"
#include "devices/Backdoor.h"
#include "platform/clock/Clock.h"
#include "platform/serial/PseudoTerminal.h"
#include "platform/serial/SerialPortMap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using platform::serial::LineSettings;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

// A modem line that records what the backdoor does to it; each step can be made to fail.
class FakeModemLine : public IModemLine {
public:
    // The line holds a reference to the fixture's script, so a test can change these values after
    // the line was handed to the backdoor, and the next call sees them. Assigning {} makes every
    // step succeed again.
    struct Script {
        int openFails = 0; // errno of the next opens, 0: they succeed
        int readFails = 0;
        int applyFails = 0;
        // The most bytes one Write takes. The default lies far above the ten bytes of the command,
        // so it cuts nothing; with 4, Write records "AT*b" and returns 4.
        std::size_t writeAtMost = 1000;
    };
    explicit FakeModemLine(std::vector<std::string>& calls, Script& script)
        : m_calls(calls), m_script(script) {}

    // The attempt is recorded before its outcome is decided, so a failed open shows up in the
    // calls too. An errno of 0 counts as success and is what LastError() then returns.
    bool Open(const std::string& path, const LineSettings& s) override {
        m_calls.push_back("open " + path + " " + Describe(s));
        m_errno = m_script.openFails;
        m_open = m_errno == 0;
        return m_open;
    }
    bool IsOpen() const override { return m_open; }
    // A fixed number, so the log line with the handle can be compared literally: (42) when open,
    // (-1) after a failed open.
    int Handle() const override { return m_open ? 42 : -1; }
    // Hands back settings that differ from those of the open: 9600 with hardware flow control. The
    // expected "apply 115200 8N1 rts" therefore shows a changed rate next to a flow control
    // carried over from here. The settings are filled in even when the read is told to fail.
    bool ReadSettings(LineSettings& s) override {
        m_calls.push_back("read settings");
        m_errno = m_script.readFails;
        s = LineSettings{};
        s.baudRate = 9600;
        s.flow = platform::serial::FlowControl::Hardware;
        return m_errno == 0;
    }
    bool ApplySettings(const LineSettings& s) override {
        m_calls.push_back("apply " + Describe(s));
        m_errno = m_script.applyFails;
        return m_errno == 0;
    }
    void Flush() override { m_calls.push_back("flush"); }
    // Records the bytes taken, not the bytes offered, together with the timeout. A short count is
    // the only sign of trouble: m_errno keeps the value of the step before.
    std::size_t Write(const uint8_t* data, std::size_t size, int timeoutMs) override {
        const std::size_t n = std::min(size, m_script.writeAtMost);
        m_calls.push_back("write " + std::string(reinterpret_cast<const char*>(data), n) + " in " +
                          std::to_string(timeoutMs));
        return n;
    }
    // Only the close of an open line is recorded. A close after a failed open, or a second one,
    // leaves no entry, which the tests comparing the whole call list depend on.
    void Close() override {
        if (m_open) {
            m_calls.push_back("close");
        }
        m_open = false;
    }
    int LastError() const override { return m_errno; }
    std::string ErrorText() const override { return m_errno != 0 ? "failed" : ""; }

    // Gives the short form used in the expected calls: 115200 baud, 8 data bits, no parity and one
    // stop bit become "115200 8N1", with " rts" added for hardware flow control. Any other parity
    // or stop bit setting becomes "?", so it cannot match by accident.
    static std::string Describe(const LineSettings& s) {
        return std::to_string(s.baudRate) + " " + std::to_string(s.dataBits) +
               (s.parity == platform::serial::Parity::None ? "N" : "?") +
               (s.stopBits == platform::serial::StopBits::One ? "1" : "?") +
               (s.flow == platform::serial::FlowControl::Hardware ? " rts" : "");
    }

private:
    std::vector<std::string>& m_calls;
    Script& m_script;
    bool m_open = false;
    int m_errno = 0;
};

// A backdoor that is already switched on, over the recording line. Tests map a port, report its
// arrival or departure by name, then compare the recorded calls, the log lines and the port still
// known.
class Backdoor : public testing::Test {
protected:
    // Device scanning goes off first, so that the machine's own ports cannot take part. The log is
    // created before the backdoor is switched on.
    Backdoor() {
        platform::serial::SetScanDevices(false);
        log.Create(dir.path());
        backdoor.OnSwBackdoorClicked(true);
    }
    // The port map outlives the fixture, so entries left behind would be visible to the next test
    // in the same process.
    ~Backdoor() override {
        for (int com : m_added) {
            platform::serial::RemoveSerialPort(com);
        }
        platform::serial::SetScanDevices(true);
    }
    // Without a path, port 7 becomes /dev/ttyMODEM7. Some tests map the same number repeatedly and
    // count on the newest kernel name being the one in force.
    void Map(int com, const std::string& kernelName, const std::string& path = "") {
        platform::serial::AddSerialPort(com, path.empty() ? "/dev/ttyMODEM" + std::to_string(com) : path,
                                        kernelName);
        m_added.push_back(com);
    }
    // The window's lines since the last Mark().
    std::vector<std::string> Log() const { return loglines::Texts(log.Path(), m_mark); }
    // Remembers how many records exist now; Log() and, through it, Sent() then skip that many.
    void Mark() { m_mark = loglines::Records(log.Path()).size(); }
    // rfind with position 0 is a prefix test. The line about a command that was not sent begins
    // with spaces and other letter case, so it is not counted here.
    std::vector<std::string> Sent() const {
        std::vector<std::string> out;
        for (const std::string& line : Log()) {
            if (line.rfind("AT COMMAND SENT", 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

    // Waits made through the platform clock are added up instead of spent, which lets a test check
    // their exact sum. It stands first among the members, so it is in place before the backdoor is
    // built.
    platform::ScopedTestClock clock{1000};
    testsupport::TempDir dir;
    CMainLog log;
    std::vector<std::string> calls;
    FakeModemLine::Script script;
    // Must stay below log, calls and script: members are destroyed in reverse order, and the line
    // refers to the last two for as long as it lives.
    CBackdoor backdoor{log, std::make_unique<FakeModemLine>(calls, script)};

private:
    std::vector<int> m_added;
    std::size_t m_mark = 0;
};

// The match needs both the device prefix and "mdm" in lower case: "\Device\USBMDM0" fails on its
// case, while "usbmdm0" and "mdm" lack the prefix.
TEST(BackdoorFilter, AModemPortHasADeviceKernelNameWithMdm) {
    struct Case {
        const char* kernelName;
        bool modem;
    } cases[] = {
        {"\\Device\\usbmdm0", true},
        {"\\Device\\usbmdm12", true},
        {"\\Device\\Serial0", false},
        {"\\Device\\USBACM0", false},
        {"\\Device\\USBMDM0", false},
        {"usbmdm0", false},
        {"mdm", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CBackdoor::IsModemPort(c.kernelName), c.modem) << c.kernelName;
    }
}

TEST_F(Backdoor, TheArrivalOfAModemPortSendsTheCommandOnceAndForgetsThePort) {
    Map(7, "\\Device\\usbmdm7");
    backdoor.OnPortArrival("COM7");

    // The order matters: the settings are read before they are changed, the flush comes after the
    // new settings and before the command, and the close comes last.
    EXPECT_THAT(calls, ElementsAre("open /dev/ttyMODEM7 115200 8N1", "read settings", "apply 115200 8N1 rts",
                                   "flush", "write AT*brtnu\r\n in 1000", "close"));
    // The sent line is expected twice although the line above allows a single write; the two lines
    // do not stand for two commands.
    EXPECT_THAT(Log(), ElementsAre("CKorvaneAppDlg::usbsearch (COM7)",
                                   "Opening comm with device: (\\Device\\usbmdm7)",
                                   "  Device path: /dev/ttyMODEM7", "m_hModemHandle: (42)",
                                   "AT COMMAND SENT TO PORT: COM7", "AT COMMAND SENT TO PORT: COM7"));
    // 0 means that no port is known, so the next arrival is searched for a modem port again.
    EXPECT_EQ(backdoor.ModemPort(), 0);
    EXPECT_FALSE(backdoor.PortOpen());
    // The exact sum of all waits on the test clock, so an added, dropped or changed wait fails
    // here.
    EXPECT_EQ(clock->SleptMs(), 105u);
}

TEST_F(Backdoor, OnlyModemPortsOfTheMapAreOpened) {
    struct Case {
        const char* kernelName;
        bool sent;
    } cases[] = {{"\\Device\\usbmdm7", true},
                 {"\\Device\\Serial7", false},
                 {"usbmdm7", false},
                 {"\\Device\\USBMDM7", false},
                 {"\\Device\\USBSER7", false}};
    for (const Case& c : cases) {
        // Emptied in each round, so that any entry found below belongs to this kernel name alone.
        calls.clear();
        Map(7, c.kernelName);
        backdoor.OnPortArrival("COM7");
        EXPECT_EQ(!calls.empty(), c.sent) << c.kernelName;
        // Holds for both outcomes: a port that was served is forgotten, and a rejected one is
        // never taken up. A port left known would also keep later rounds from searching.
        EXPECT_EQ(backdoor.ModemPort(), 0) << c.kernelName;
    }
    // A port the map does not have at all.
    calls.clear();
    backdoor.OnPortArrival("COM9");
    EXPECT_THAT(calls, IsEmpty());
}

TEST_F(Backdoor, ThePortNameIsComparedWithoutRegardToCase) {
    Map(7, "\\Device\\usbmdm7");
    backdoor.OnPortArrival("com7");
    EXPECT_THAT(calls, Contains("write AT*brtnu\r\n in 1000"));
    // The arrival said "com7", yet the log says COM7: the line does not repeat the spelling of the
    // notification.
    EXPECT_THAT(Sent(), ElementsAre("AT COMMAND SENT TO PORT: COM7", "AT COMMAND SENT TO PORT: COM7"));
}

TEST_F(Backdoor, APortThatDoesNotOpenStaysKnownAndIsOpenedAgainAtItsNextArrival) {
    Map(7, "\\Device\\usbmdm7");
    script.openFails = EACCES;
    backdoor.OnPortArrival("COM7");
    EXPECT_THAT(calls, ElementsAre("open /dev/ttyMODEM7 115200 8N1"));
    EXPECT_THAT(Sent(), IsEmpty());
    EXPECT_THAT(Log(), Contains("m_hModemHandle: (-1)"));
    // Unlike a port that was served, one that failed to open keeps its number, which is what
    // permits the retry further down.
    EXPECT_EQ(backdoor.ModemPort(), 7);

    // Another port's arrival is not searched while COM7 is known.
    Map(8, "\\Device\\usbmdm8");
    calls.clear();
    // COM8 has a valid modem kernel name, so the only thing that keeps it closed is that COM7 is
    // still known.
    backdoor.OnPortArrival("COM8");
    EXPECT_THAT(calls, IsEmpty());

    script.openFails = 0;
    backdoor.OnPortArrival("COM7");
    EXPECT_THAT(calls, ElementsAre("open /dev/ttyMODEM7 115200 8N1", "read settings", "apply 115200 8N1 rts",
                                   "flush", "write AT*brtnu\r\n in 1000", "close"));
    EXPECT_THAT(Sent(), testing::SizeIs(2));
    EXPECT_EQ(backdoor.ModemPort(), 0);
}

// Either settings step may fail, and both must end alike: no write, the line closed, the port
// still known. The next arrival then goes through.
TEST_F(Backdoor, FailedLineSettingsAreLoggedWithTheErrorAndClosePortThatStaysKnown) {
    struct Case {
        int readFails, applyFails;
        const char* line;
    } cases[] = {{EIO, 0, "GetCommState failed with error 5."},
                 {0, EINVAL, "SetCommState failed with error 22."}};
    for (const Case& c : cases) {
        Map(7, "\\Device\\usbmdm7");
        script = {};
        script.readFails = c.readFails;
        script.applyFails = c.applyFails;
        calls.clear();
        // The round before ended with a successful send. Without a new mark its two sent lines
        // would break the check for an empty list below.
        Mark();
        backdoor.OnPortArrival("COM7");
        EXPECT_THAT(Log(), Contains(c.line));
        EXPECT_THAT(calls, Not(Contains(testing::StartsWith("write"))));
        EXPECT_EQ(calls.back(), "close");
        EXPECT_FALSE(backdoor.PortOpen());
        EXPECT_EQ(backdoor.ModemPort(), 7);
        EXPECT_THAT(Sent(), IsEmpty());

        script = {};
        calls.clear();
        // No mark is set before this retry, so the two sent lines expected below cover the failed
        // attempt as well, which must have added none.
        backdoor.OnPortArrival("COM7");
        EXPECT_THAT(calls, Contains("write AT*brtnu\r\n in 1000"));
        EXPECT_EQ(backdoor.ModemPort(), 0);
        EXPECT_THAT(Sent(), testing::SizeIs(2));
    }
}

TEST_F(Backdoor, ACommandCutShortIsNotReportedAsSent) {
    Map(7, "\\Device\\usbmdm7");
    script.writeAtMost = 4;
    backdoor.OnPortArrival("COM7");
    EXPECT_THAT(Sent(), IsEmpty());
    EXPECT_THAT(Log(), Contains("  AT command not sent: 4 of 10 bytes written"));
    EXPECT_EQ(calls.back(), "close");
    // A cut command ends differently from a failed open or failed settings: the port is closed and
    // forgotten, not kept for a retry.
    EXPECT_EQ(backdoor.ModemPort(), 0);
}

TEST_F(Backdoor, TheDepartureOfTheKnownPortForgetsIt) {
    Map(7, "\\Device\\usbmdm7");
    // The open has to fail here, because a port that was served is forgotten at once and would
    // leave nothing to depart.
    script.openFails = ENOENT;
    backdoor.OnPortArrival("COM7");
    ASSERT_EQ(backdoor.ModemPort(), 7);
    backdoor.OnPortDeparture("COM8");
    EXPECT_EQ(backdoor.ModemPort(), 7);
    // Switched off before the departure, to show that a departing port is forgotten even then, and
    // again without regard to letter case.
    backdoor.OnSwBackdoorClicked(false);
    backdoor.OnPortDeparture("com7");
    EXPECT_EQ(backdoor.ModemPort(), 0);
}

// The command on a real port: a pseudo-terminal standing for the phone's modem port.
TEST(BackdoorOnAPort, ExactlyTheTenBytesGoOutAt115200AfterThePendingInputWasDropped) {
    platform::ScopedTestClock clock;
    platform::serial::SetScanDevices(false);
    testsupport::TempDir dir;
    CMainLog log;
    log.Create(dir.path());
    platform::serial::PseudoTerminal pty;
    std::string error;
    ASSERT_TRUE(pty.Open(error)) << error;
    // The terminal starts with a rate and parity the backdoor does not use, so the 115200 read
    // back at the end cannot be a leftover.
    LineSettings slow;
    slow.baudRate = 9600;
    slow.parity = platform::serial::Parity::Even;
    ASSERT_TRUE(platform::serial::ApplyLineSettings(pty.Descriptor(), slow, false, error)) << error;
    // The backdoor opens the peer side by its path, while the test keeps the other descriptor and
    // plays the phone.
    platform::serial::AddSerialPort(7, pty.PeerPath(), "\\Device\\usbmdm7");
    // The application's greeting, waiting on the host's side.
    ASSERT_EQ(::write(pty.Descriptor(), "\r\nREADY\r\n", 9), 9);

    // No line is passed in, so the backdoor works with its own one on the pseudo-terminal.
    CBackdoor backdoor(log);
    backdoor.OnSwBackdoorClicked(true);
    backdoor.OnPortArrival("COM7");

    // The bytes are written before the port closes; the wait only bounds a command that regressed.
    char got[64] = {};
    ssize_t n = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A terminal may deliver the bytes in pieces, so they are gathered until ten are there. The
    // deadline uses the steady clock, as the platform clock is replaced in this test.
    while (n < 10 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{pty.Descriptor(), POLLIN, 0};
        // Both a timeout (0) and an error (-1) lead to another try, bounded by the deadline.
        if (::poll(&p, 1, 100) != 1) {
            continue;
        }
        // Appends behind what has arrived: after 4 bytes it reads to got + 4 with room for 60.
        // Asking for more than the missing bytes lets surplus ones show up in the comparison
        // below.
        const ssize_t r = ::read(pty.Descriptor(), got + n, sizeof got - static_cast<std::size_t>(n));
        if (r > 0) {
            n += r;
        }
    }
    EXPECT_EQ(std::string(got, static_cast<std::size_t>(n)), "AT*brtnu\r\n");
    LineSettings peer;
    // Read after the backdoor has closed its side; the terminal keeps its settings because the
    // test still holds its own descriptor.
    ASSERT_TRUE(pty.PeerSettings(peer));
    EXPECT_EQ(peer.baudRate, 115200u);
    EXPECT_EQ(peer.dataBits, 8);
    EXPECT_EQ(peer.stopBits, platform::serial::StopBits::One);
    EXPECT_FALSE(backdoor.PortOpen());
    EXPECT_EQ(backdoor.ModemPort(), 0);
    // The greeting was dropped, not left for the next reader of the port.
    const int reader = ::open(pty.PeerPath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // Starts at -1, so a query that failed cannot pass for an empty queue.
    int pending = -1;
    // FIONREAD reports how many bytes wait to be read without taking them.
    EXPECT_EQ(::ioctl(reader, FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 0);
    ::close(reader);
    EXPECT_THAT(loglines::Texts(log.Path()), Contains("AT COMMAND SENT TO PORT: COM7"));

    platform::serial::RemoveSerialPort(7);
    platform::serial::SetScanDevices(true);
}

// ---- "Skip loader dwl" and the OTP boxes

TEST(SkipLoaderDwl, TheOtpBoxesFollowWhatTheTargetCanDoWithoutItsLoader) {
    // The four strings are the target's option values; the four flags at the end are the state
    // expected after the click.
    struct Case {
        const char* name;
        const char *bootRomBurn, *loaderBurn, *bootRomRead, *loaderRead;
        bool skip;
        bool burnChecked, burnEnabled, readChecked, readEnabled;
    } cases[] = {
        // Skipping the loader: an OTP command the boot ROM alone serves is taken away.
        {"burn by boot ROM only", "1", "0", "0", "1", true, false, false, true, true},
        {"read by boot ROM only", "0", "1", "1", "0", true, true, true, false, false},
        {"both by the loader too", "1", "1", "1", "1", true, true, true, true, true},
        // Not skipping: only what the target cannot do at all is unchecked; nothing is enabled here.
        {"burn by boot ROM only, not skipped", "1", "0", "0", "1", false, true, true, true, true},
        {"no burn at all", "0", "0", "0", "1", false, false, true, true, true},
        {"no read at all", "0", "1", "0", "0", false, true, true, false, true},
    };
    for (const Case& c : cases) {
        // A new rig for each row, so that no box state or option carries over from the row before.
        panelrig::PanelRig rig;
        rig.Add(14, {{"", "bootrom_burn_otp", c.bootRomBurn},
                     {"", "loader_burn_otp", c.loaderBurn},
                     {"", "bootrom_read_otp", c.bootRomRead},
                     {"", "loader_read_otp", c.loaderRead}});
        rig.Start();
        // Both boxes start enabled and checked, so a box found cleared or disabled afterwards was
        // changed by the handling of the click.
        rig.view.SetEnabled(mainctl::BurnOtp, true);
        rig.view.SetEnabled(mainctl::ReadOtp, true);
        rig.view.SetChecked(mainctl::BurnOtp, true);
        rig.view.SetChecked(mainctl::ReadOtp, true);
        rig.view.SetChecked(mainctl::SkipLoaderDwl, c.skip);
        rig.panel.OnSkipLoaderDwlClicked();
        // The mask keeps burn over read when both stay checked.
        const bool burn = rig.view.IsChecked(mainctl::BurnOtp);
        EXPECT_EQ(burn, c.burnChecked) << c.name;
        EXPECT_EQ(rig.view.IsEnabled(mainctl::BurnOtp), c.burnEnabled) << c.name;
        // readChecked tells whether the target leaves the read box alone; a checked burn box still
        // clears it. With both served by the loader, readChecked is true but burn stays checked,
        // so read is expected unchecked. In the first row burn is gone and read stays.
        EXPECT_EQ(rig.view.IsChecked(mainctl::ReadOtp), c.readChecked && !burn) << c.name;
        EXPECT_EQ(rig.view.IsEnabled(mainctl::ReadOtp), c.readEnabled) << c.name;
        // The command mask of the scenario must follow the box itself, whatever the four options
        // say.
        EXPECT_EQ((rig.Current().GetScenario()->GetCmdType() & CMD_TYPE_SKIP_LOADER) != 0, c.skip) << c.name;
    }
}

} // namespace
