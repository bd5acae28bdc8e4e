/*
 * Drives a terminal device in raw mode through termios2 ioctls, with deadlines and a way to abort
 * waits. Settings pass through EncodeLineSettings() and DecodeLineSettings(), which only compute
 * flags, while ApplyLineSettings() and ReadLineSettings() carry them to and from a descriptor.
 * Open() takes the port, configures it and drops old input; Read() is built on ReadSome(), and
 * both ReadSome() and Write() wait in WaitFor() before touching the non-blocking descriptor. The
 * event descriptor lives as long as the object, so a wake stays pending across Close() and Open()
 * until ClearWake().
 */
#include "platform/serial/SerialPort.h"

// termios2 (any baud rate) comes from the kernel's header, which cannot be mixed with <termios.h>.
#include <asm/termbits.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform::serial {
namespace {

// A count other than 5, 6 or 7 gives 8 data bits; it is not reported as an error.
tcflag_t DataBitsFlag(int bits) {
    switch (bits) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    default:
        return CS8;
    }
}

int DataBitsOf(tcflag_t cflag) {
    switch (cflag & CSIZE) {
    case CS5:
        return 5;
    case CS6:
        return 6;
    case CS7:
        return 7;
    default:
        return 8;
    }
}

// Changes only the flags that matter here and keeps the others as the driver had them, so `t` must
// hold the port's current settings.
void Apply(struct termios2& t, const LineSettings& s) {
    // Raw: no line editing, no echo, no signals, no translation of bytes.
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    const TerminalFlags f = EncodeLineSettings(s, {t.c_iflag, t.c_cflag, t.c_ospeed});
    t.c_iflag = f.iflag;
    t.c_cflag = f.cflag;
    t.c_ispeed = f.speed;
    t.c_ospeed = f.speed;
    // With both at 0 the driver does not hold a read back for more bytes or a timer; the waiting
    // is done by poll() in WaitFor().
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

// Milliseconds left of `timeoutMs` since `start`; -1 stays "no limit".
int Remaining(std::chrono::steady_clock::time_point start, int timeoutMs) {
    if (timeoutMs < 0) {
        return -1;
    }
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    // With a limit of 500 ms and 120 ms spent, 380 are left. Past the limit the result is 0,
    // because a negative number would make poll() wait without end.
    return spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
}

// Reads errno, so it must run before any other call that could change it, such as the close() on
// an error path.
std::string Describe(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

} // namespace

// Clears every bit it manages before setting the new ones, so nothing of the old setting in `base`
// survives, while unrelated bits pass through. For example 7 data bits, even parity and two stop
// bits give CS7, PARENB and CSTOPB, with INPCK in the input flags.
TerminalFlags EncodeLineSettings(const LineSettings& s, TerminalFlags base) {
    tcflag_t iflag = base.iflag;
    tcflag_t cflag = base.cflag;
    iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                    IXANY | INPCK);
    // BOTHER lies inside the CBAUD field, so the old speed code has to go first. With CIBAUD
    // cleared the input speed follows the output speed.
    cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | CIBAUD);
    // BOTHER: the speed is taken as a number, so rates without a kernel constant are set exactly.
    cflag |= DataBitsFlag(s.dataBits) | CREAD | CLOCAL | BOTHER;
    switch (s.parity) {
    case Parity::None:
        break;
    case Parity::Odd:
        cflag |= PARENB | PARODD;
        break;
    case Parity::Even:
        cflag |= PARENB;
        break;
    // CMSPAR makes the parity bit constant: 1 together with PARODD (mark), 0 without it (space).
    case Parity::Mark:
        cflag |= PARENB | PARODD | CMSPAR;
        break;
    case Parity::Space:
        cflag |= PARENB | CMSPAR;
        break;
    }
    if (s.parity != Parity::None) {
        iflag |= INPCK;
    }
    if (s.stopBits != StopBits::One) {
        cflag |= CSTOPB;
    }
    if (s.flow == FlowControl::Hardware) {
        cflag |= CRTSCTS;
    } else if (s.flow == FlowControl::XonXoff) {
        iflag |= IXON | IXOFF;
    }
    return {iflag, cflag, s.baudRate};
}

// Reverses EncodeLineSettings(), except that one and a half stop bits come back as two. PARENB is
// tested first because PARODD and CMSPAR mean nothing without it, and hardware flow control is
// reported ahead of XON/XOFF if both are set.
LineSettings DecodeLineSettings(const TerminalFlags& f) {
    LineSettings s;
    s.baudRate = f.speed;
    s.dataBits = DataBitsOf(f.cflag);
    if ((f.cflag & PARENB) == 0) {
        s.parity = Parity::None;
    } else if ((f.cflag & CMSPAR) != 0) {
        s.parity = (f.cflag & PARODD) != 0 ? Parity::Mark : Parity::Space;
    } else {
        s.parity = (f.cflag & PARODD) != 0 ? Parity::Odd : Parity::Even;
    }
    s.stopBits = (f.cflag & CSTOPB) != 0 ? StopBits::Two : StopBits::One;
    if ((f.cflag & CRTSCTS) != 0) {
        s.flow = FlowControl::Hardware;
    } else if ((f.iflag & IXON) != 0) {
        s.flow = FlowControl::XonXoff;
    } else {
        s.flow = FlowControl::None;
    }
    return s;
}

SerialPort::SerialPort() {
    // If this fails wakeFd_ stays -1. poll() ignores a negative descriptor, so reads and writes
    // still work, but Wake() has no effect.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SerialPort::~SerialPort() {
    Close();
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

bool SerialPort::Open(const std::string& path, const LineSettings& settings) {
    Close();
    error_.clear();
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error_ = Describe("cannot open", path);
        return false;
    }
    if (::ioctl(fd, TIOCEXCL) != 0) {
        error_ = Describe("cannot take exclusive use of", path);
        ::close(fd);
        return false;
    }
    // Stored before the settings are applied because Reconfigure() works on fd_. If that fails,
    // Close() releases the port and leaves error_ for the caller.
    fd_ = fd;
    if (!Reconfigure(settings)) {
        Close();
        return false;
    }
    // Drops bytes that arrived before the new settings were in force.
    Flush();
    return true;
}

void SerialPort::Close() {
    // Exclusive use is a state of the terminal, not of this descriptor, so it is withdrawn before
    // the descriptor is closed.
    if (fd_ >= 0) {
        ::ioctl(fd_, TIOCNXCL);
        ::close(fd_);
        fd_ = -1;
    }
}

bool ApplyLineSettings(int fd, const LineSettings& settings, bool drain, std::string& error) {
    struct termios2 t {};
    // The current settings are the base that Apply() changes.
    if (::ioctl(fd, TCGETS2, &t) != 0) {
        error = Describe("cannot read the settings of", "the port");
        return false;
    }
    Apply(t, settings);
    // TCSETSW2: the terminal driver waits for the output to drain before the change.
    if (::ioctl(fd, drain ? TCSETSW2 : TCSETS2, &t) != 0) {
        error = Describe("cannot apply the settings to", "the port");
        return false;
    }
    return true;
}

bool ReadLineSettings(int fd, LineSettings& s) {
    struct termios2 t {};
    if (fd < 0 || ::ioctl(fd, TCGETS2, &t) != 0) {
        return false;
    }
    s = DecodeLineSettings({t.c_iflag, t.c_cflag, t.c_ospeed});
    return true;
}

bool SerialPort::Reconfigure(const LineSettings& settings) {
    if (fd_ < 0) {
        error_ = "port not open";
        return false;
    }
    return ApplyLineSettings(fd_, settings, true, error_);
}

bool SerialPort::ReadBack(LineSettings& s) const {
    return ReadLineSettings(fd_, s);
}

void SerialPort::Flush() {
    if (fd_ >= 0) {
        ::ioctl(fd_, TCFLSH, TCIFLUSH);
    }
}

void SerialPort::Wake() {
    if (wakeFd_ >= 0) {
        // An event descriptor takes 8-byte numbers and adds them up. The sum stays readable until
        // ClearWake(), so a wake sent before a wait begins is not lost.
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
}

void SerialPort::ClearWake() {
    if (wakeFd_ >= 0) {
        // One read resets the sum to 0 however many wakes were sent. With none pending the read
        // fails at once, as the descriptor is non-blocking.
        uint64_t value = 0;
        [[maybe_unused]] ssize_t n = ::read(wakeFd_, &value, sizeof value);
    }
}

IoResult SerialPort::WaitFor(short events, int timeoutMs) {
    pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, timeoutMs);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return IoResult::Lost;
        }
        if (n == 0) {
            return IoResult::Timeout;
        }
        // Looked at before the port, so a steady stream of data cannot delay an abort.
        if ((fds[1].revents & POLLIN) != 0) {
            return IoResult::Woken;
        }
        // Looked at before the hang-up flags, so data that is still waiting gets read first.
        if ((fds[0].revents & events) != 0) {
            return IoResult::Ok;
        }
        if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            return IoResult::Lost;
        }
    }
}

IoResult SerialPort::ReadSome(uint8_t* data, std::size_t capacity, int timeoutMs, std::size_t& done) {
    done = 0;
    if (fd_ < 0) {
        return IoResult::Lost;
    }
    const auto start = std::chrono::steady_clock::now();
    // A capacity of 0 returns Ok without waiting.
    while (done == 0 && capacity > 0) {
        const IoResult r = WaitFor(POLLIN, Remaining(start, timeoutMs));
        // Bytes that came with the hang-up are still worth reading.
        if (r != IoResult::Ok && r != IoResult::Lost) {
            return r;
        }
        const ssize_t n = ::read(fd_, data, capacity);
        if (n > 0) {
            done = static_cast<std::size_t>(n);
            break;
        }
        // The bytes were gone or a signal came in between; wait again for what is left of the
        // time.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        return IoResult::Lost; // 0 after a hang-up, or an error
    }
    return IoResult::Ok;
}

// Collects pieces from ReadSome() under one common deadline. If 10 bytes are asked for and only 4
// arrive in time, `done` is 4 and the result is Timeout; the 4 bytes are in `data`.
IoResult SerialPort::Read(uint8_t* data, std::size_t size, int timeoutMs, std::size_t& done) {
    done = 0;
    const auto start = std::chrono::steady_clock::now();
    while (done < size) {
        std::size_t n = 0;
        const IoResult r = ReadSome(data + done, size - done, Remaining(start, timeoutMs), n);
        done += n;
        if (r != IoResult::Ok) {
            return r;
        }
    }
    // Matters for a size of 0, where the loop never runs and a closed port would otherwise look
    // fine.
    return fd_ < 0 ? IoResult::Lost : IoResult::Ok;
}

// `done` counts the bytes the driver has accepted, which may not have left the line yet. After a
// timeout or a wake the caller can go on from data + done.
IoResult SerialPort::Write(const uint8_t* data, std::size_t size, int timeoutMs, std::size_t& done) {
    done = 0;
    if (fd_ < 0) {
        return IoResult::Lost;
    }
    const auto start = std::chrono::steady_clock::now();
    while (done < size) {
        const IoResult r = WaitFor(POLLOUT, Remaining(start, timeoutMs));
        // Unlike in ReadSome(), a hang-up ends the call here, since there is nothing left to save.
        if (r != IoResult::Ok) {
            return r;
        }
        const ssize_t n = ::write(fd_, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        return IoResult::Lost;
    }
    return IoResult::Ok;
}

} // namespace platform::serial
