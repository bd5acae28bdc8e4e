#include "phonesim/serial/ModemPort.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/serial/SerialPortMap.h"

namespace phonesim {

namespace {

// How often the port's thread looks at the clock while the port is due to appear: the test clock
// moves without real time passing, so the thread cannot sleep until the due time.
constexpr int kClockPollMs = 5;
// A line longer than any AT command is noise.
constexpr std::size_t kMaxLine = 256;

bool Due(uint32_t tick) {
    return static_cast<int32_t>(platform::TickMs() - tick) >= 0;
}

} // namespace

ModemPort::ModemPort(int com, bool backdoor, std::function<void()> onBackdoor)
    : com_(com), backdoor_(backdoor), onBackdoor_(std::move(onBackdoor)) {}

ModemPort::~ModemPort() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        Wake();
        thread_.join();
    }
    Hide();
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

bool ModemPort::Start(bool shown, std::string& error) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        error = "cannot make the modem port's wake event";
        return false;
    }
    if (shown && !Show(error)) {
        return false;
    }
    thread_ = std::thread(&ModemPort::Run, this);
    return true;
}

void ModemPort::ShowAfter(uint32_t delayMs) {
    {
        std::lock_guard lock(mutex_);
        if (pty_.IsOpen()) {
            return; // shown already
        }
        showAt_ = platform::TickMs() + delayMs;
    }
    Wake();
}

void ModemPort::Withdraw() {
    {
        std::lock_guard lock(mutex_);
        showAt_.reset();
        withdraw_ = true;
    }
    Wake();
}

std::string ModemPort::Path() const {
    std::lock_guard lock(mutex_);
    return pty_.IsOpen() ? pty_.PeerPath() : std::string();
}

void ModemPort::Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

// The map changes outside the lock: its watchers' listeners run on this thread and may ask for the path.
bool ModemPort::Show(std::string& error) {
    std::string path;
    {
        std::lock_guard lock(mutex_);
        if (!pty_.Open(error)) {
            return false;
        }
        path = pty_.PeerPath();
        line_.clear();
    }
    // The greeting waits on the line for whoever opens the port first.
    [[maybe_unused]] const ssize_t n = ::write(pty_.Descriptor(), kGreeting.data(), kGreeting.size());
    platform::serial::AddSerialPort(com_, path, KernelName(com_));
    return true;
}

void ModemPort::Hide() {
    const std::string path = Path();
    if (path.empty()) {
        return;
    }
    if (platform::serial::SerialPortPath(com_) == path) {
        platform::serial::RemoveSerialPort(com_);
    }
    std::lock_guard lock(mutex_);
    pty_.Close();
}

bool ModemPort::Hear(const uint8_t* data, std::size_t size) {
    platform::serial::LineSettings line;
    const bool heard = pty_.PeerSettings(line) && line.baudRate == kBaudRate && line.dataBits == 8 &&
                       line.parity == platform::serial::Parity::None &&
                       line.stopBits == platform::serial::StopBits::One;
    if (!heard) {
        line_.clear(); // noise spoils the line it falls into
        return false;
    }
    for (std::size_t i = 0; i < size; ++i) {
        line_.push_back(static_cast<char>(data[i]));
        if (data[i] == '\n') {
            const bool command = line_ == kBackdoorCommand;
            line_.clear();
            if (command && backdoor_) {
                return true;
            }
        } else if (line_.size() > kMaxLine) {
            line_.clear();
        }
    }
    return false;
}

void ModemPort::Run() {
    std::vector<uint8_t> buffer(4096);
    for (;;) {
        bool show = false;
        bool waiting = false;
        bool withdraw = false;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                break;
            }
            withdraw = std::exchange(withdraw_, false);
            if (showAt_ && Due(*showAt_)) {
                showAt_.reset();
                show = true;
            }
            waiting = showAt_.has_value();
        }
        if (withdraw) {
            Hide();
        }
        std::string error;
        if (show && !Show(error)) {
            continue; // no pseudo-terminal to be had: the application has no modem port this time
        }
        // Only this thread opens and closes the pseudo-terminal once it runs.
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {pty_.IsOpen() ? pty_.Descriptor() : -1, POLLIN, 0}};
        const int n = ::poll(fds, 2, waiting ? kClockPollMs : -1);
        if (n < 0 && errno != EINTR) {
            break;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            uint64_t value = 0;
            [[maybe_unused]] const ssize_t r = ::read(wakeFd_, &value, sizeof value);
        }
        if ((fds[1].revents & POLLIN) == 0) {
            continue;
        }
        const ssize_t got = ::read(pty_.Descriptor(), buffer.data(), buffer.size());
        if (got <= 0) {
            continue;
        }
        if (Hear(buffer.data(), static_cast<std::size_t>(got))) {
            Hide();
            onBackdoor_();
        }
        received_ += static_cast<std::size_t>(got); // counted once the phone acted on them
    }
}

} // namespace phonesim
