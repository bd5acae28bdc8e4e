#include "platform/serial/SerialPort.h"
#include "platform/serial/PseudoTerminal.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace platform::serial;

namespace {

// The other end of a pseudo-terminal, standing where a phone would be.
struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        ::grantpt(master);
        ::unlockpt(master);
        slave = ::ptsname(master);
    }
    ~Pty() {
        if (master >= 0) {
            ::close(master);
        }
    }
    void Close() {
        ::close(master);
        master = -1;
    }
};

} // namespace

namespace {

const LineSettings kSettings[] = {
    {115200, 8, Parity::Even, StopBits::One, FlowControl::None},
    {2996000, 7, Parity::Odd, StopBits::Two, FlowControl::Hardware}, // a rate without a kernel constant
    {9600, 8, Parity::None, StopBits::One, FlowControl::XonXoff},
    {1498000, 6, Parity::Mark, StopBits::One, FlowControl::None},
    {921600, 5, Parity::Space, StopBits::Two, FlowControl::None},
};

bool Same(const LineSettings& a, const LineSettings& b) {
    return a.baudRate == b.baudRate && a.dataBits == b.dataBits && a.parity == b.parity &&
           a.stopBits == b.stopBits && a.flow == b.flow;
}

} // namespace

TEST(SerialPort, LineSettingsSurviveTheTerminalFlags) {
    // Starting from flags that say the opposite of each setting: nothing of the old line may stay.
    const TerminalFlags dirty =
        EncodeLineSettings({50, 5, Parity::Mark, StopBits::Two, FlowControl::Hardware});
    for (const LineSettings& s : kSettings) {
        EXPECT_TRUE(Same(DecodeLineSettings(EncodeLineSettings(s, dirty)), s)) << s.baudRate;
    }
}

TEST(SerialPort, AppliesAndChangesLineSettings) {
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slave, kSettings[0])) << port.Error();
    for (const LineSettings& s : kSettings) {
        ASSERT_TRUE(port.Reconfigure(s)) << port.Error();
        LineSettings got;
        ASSERT_TRUE(port.ReadBack(got));
        // A pseudo-terminal forces 8 data bits without parity; speed, stop bits and flow control stay.
        EXPECT_EQ(got.baudRate, s.baudRate);
        EXPECT_EQ(got.stopBits, s.stopBits);
        EXPECT_EQ(got.flow, s.flow);
    }
}

TEST(SerialPort, MovesBytesBothWaysUnchanged) {
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slave, {}));
    // Bytes a cooked terminal would translate or swallow: CR, LF, ^C, ^S, DEL, 0xFF.
    const uint8_t out[] = {'\r', '\n', 0x03, 0x13, 0x11, 0x7F, 0xFF, 0x00};
    std::size_t done = 0;
    ASSERT_EQ(port.Write(out, sizeof out, 1000, done), IoResult::Ok);
    uint8_t got[sizeof out] = {};
    std::size_t n = 0;
    while (n < sizeof got) {
        ssize_t r = ::read(pty.master, got + n, sizeof got - n);
        ASSERT_GT(r, 0);
        n += static_cast<std::size_t>(r);
    }
    EXPECT_EQ(0, std::memcmp(out, got, sizeof out));

    ASSERT_EQ(::write(pty.master, out, sizeof out), static_cast<ssize_t>(sizeof out));
    uint8_t in[sizeof out] = {};
    ASSERT_EQ(port.Read(in, sizeof in, 1000, done), IoResult::Ok);
    EXPECT_EQ(done, sizeof in);
    EXPECT_EQ(0, std::memcmp(out, in, sizeof out));
}

TEST(SerialPort, TimeoutWakeAndHangUp) {
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slave, {}));
    uint8_t b[4];
    std::size_t done = 0;

    ASSERT_EQ(::write(pty.master, "ab", 2), 2);
    EXPECT_EQ(port.Read(b, sizeof b, 50, done), IoResult::Timeout);
    EXPECT_EQ(done, 2u); // a short answer keeps its count

    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        port.Wake();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.Read(b, sizeof b, -1, done), IoResult::Woken);
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(port.Read(b, sizeof b, -1, done), IoResult::Woken); // stays woken until cleared
    port.ClearWake();
    EXPECT_EQ(port.Read(b, sizeof b, 0, done), IoResult::Timeout);

    pty.Close();
    EXPECT_EQ(port.Read(b, sizeof b, 1000, done), IoResult::Lost);
}

TEST(SerialPort, MissingDeviceAndExclusiveUse) {
    SerialPort port;
    EXPECT_FALSE(port.Open("/dev/does-not-exist", {}));
    EXPECT_NE(port.Error().find("/dev/does-not-exist"), std::string::npos);

    Pty pty;
    ASSERT_TRUE(port.Open(pty.slave, {}));
    port.Close();
    SerialPort third;
    EXPECT_TRUE(third.Open(pty.slave, {}));
}

// Exclusive use does not hold against root: the second open is taken by a user it holds back (nobody
// where the test runs as root), whom the port's mode lets open it otherwise.
TEST(SerialPort, ASecondOpenOfAPortInUseIsRefused) {
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slave, {}));
    ASSERT_EQ(::chmod(pty.slave.c_str(), 0666), 0);
    const testsupport::AnotherUserRun run = testsupport::AsAnotherUser(
        [&] {
            SerialPort second;
            return second.Open(pty.slave, {}) ? std::string("opened") : second.Error();
        },
        {std::filesystem::path(pty.slave).parent_path()});
    KORVANE_SKIP_UNLESS_RAN(run);
    EXPECT_EQ(*run.text, "cannot open " + pty.slave + ": " + std::strerror(EBUSY));
}

TEST(SerialPort, ReadSomeTakesWhatHasCome) {
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slave, {}));
    uint8_t b[16];
    std::size_t done = 0;
    EXPECT_EQ(port.ReadSome(b, sizeof b, 30, done), IoResult::Timeout);
    EXPECT_EQ(done, 0u);
    ASSERT_EQ(::write(pty.master, "abc", 3), 3);
    EXPECT_EQ(port.ReadSome(b, sizeof b, 1000, done), IoResult::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), done), "abc") << "without waiting for more";
}

TEST(PseudoTerminal, StandsWhereADeviceWouldBe) {
    PseudoTerminal pty;
    std::string error;
    ASSERT_TRUE(pty.Open(error)) << error;
    for (const LineSettings& s : {kSettings[0], kSettings[1]}) {
        SerialPort port;
        ASSERT_TRUE(port.Open(pty.PeerPath(), s)) << port.Error();
        LineSettings seen;
        ASSERT_TRUE(pty.PeerSettings(seen));
        EXPECT_EQ(seen.baudRate, s.baudRate);
        EXPECT_EQ(seen.stopBits, s.stopBits);
        EXPECT_EQ(seen.flow, s.flow);
        const uint8_t out[] = {0x7E, 0x0D};
        std::size_t done = 0;
        ASSERT_EQ(port.Write(out, sizeof out, 1000, done), IoResult::Ok);
        uint8_t in[2] = {};
        pollfd p{pty.Descriptor(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 1000), 1);
        ASSERT_EQ(::read(pty.Descriptor(), in, sizeof in), 2);
        EXPECT_EQ(0, std::memcmp(in, out, sizeof in));
    }
    // With the port closed again this end sees no hang-up: it only waits for the next program.
    pollfd p{pty.Descriptor(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 20), 0);
}
