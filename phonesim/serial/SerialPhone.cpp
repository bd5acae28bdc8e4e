/*
 * Runs a simulated phone behind a pseudo-terminal that is registered as a serial port. One thread
 * reads the line, feeds the bytes to the frame decoder, passes whole requests to the core and
 * writes the answers back. The mutex guards the core and the recorded requests, which other
 * threads may ask for; listening_ and the decoder are reset before the thread starts and then used
 * by it alone. Each wait of the thread also watches the stop event, which is not read back, so one
 * write to it ends them all. Stop joins the thread and so must not be called from it.
 */
#include "phonesim/serial/SerialPhone.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include "link/UartLine.h"
#include "phonesim/core/LinkCommands.h"
#include "platform/serial/SerialPortMap.h"

namespace phonesim {

namespace {

// Link commands the serial end itself looks at.
constexpr int kWaitConnection = 1; // an empty request: the host looks for the phone on the line
constexpr int kBrChangeBaudRate = 2;
constexpr int kLdChangeBaudRate = 16;

// Results the serial end answers of its own.
constexpr int kDone = 1;
constexpr int kChecksum = 304;        // the request's CRC did not match
constexpr int kNotAcknowledged = 309; // refused with a code the host has no meaning for

// Works on its own copy, so the core is built for a serial link whatever link the caller's
// configuration names.
PhoneConfig OnSerialLink(PhoneConfig config) {
    config.link = LinkKind::Serial;
    return config;
}

// In any other personality the phone leaves the host's connection request unanswered.
bool Talks(PersonalityKind kind) {
    return kind == PersonalityKind::BootRom || kind == PersonalityKind::LoaderOfMainLoader ||
           kind == PersonalityKind::MainLoader;
}

} // namespace

SerialPhone::SerialPhone(PhoneConfig config) : core_(OnSerialLink(std::move(config))) {}

SerialPhone::~SerialPhone() {
    Stop();
}

bool SerialPhone::Start(int com, std::string& error) {
    Stop();
    if (!pty_.Open(error)) {
        return false;
    }
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
        error = "cannot make the phone's stop event";
        pty_.Close();
        return false;
    }
    // Port 0 asks for the lowest free number: with 1 and 2 in the map, the phone becomes 3.
    if (com == 0) {
        com = 1;
        while (platform::serial::SerialPortPath(com)) {
            ++com;
        }
    }
    com_ = com;
    platform::serial::AddSerialPort(com_, pty_.PeerPath(), "\\Device\\Serial" + std::to_string(com_));
    stopping_ = false;
    decoder_.Reset();
    listening_.reset();
    thread_ = std::thread(&SerialPhone::Run, this);
    return true;
}

// The thread is joined before the descriptors close, because it polls both. Calling this on a
// phone that is not running does no harm, which Start and the destructor rely on.
void SerialPhone::Stop() {
    if (thread_.joinable()) {
        stopping_ = true;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stopFd_, &one, sizeof one);
        thread_.join();
    }
    // The number may have been given to another port since, so the entry goes only while it still
    // leads to this terminal. The path has to be compared before the terminal closes.
    if (com_ != 0 && platform::serial::SerialPortPath(com_) == pty_.PeerPath()) {
        platform::serial::RemoveSerialPort(com_);
    }
    com_ = 0;
    if (stopFd_ >= 0) {
        ::close(stopFd_);
        stopFd_ = -1;
    }
    pty_.Close();
}

// Switching off clears the list too, so Recorded has to be called first.
void SerialPhone::Record(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
    recorded_.clear();
}

std::vector<SerialPhone::Request> SerialPhone::Recorded() {
    std::lock_guard lock(mutex_);
    return recorded_;
}

// True when the whole time passed, false when the stop event came or the poll failed. An
// interrupted wait starts again with the full time.
bool SerialPhone::Pause(uint32_t ms) {
    pollfd stop{stopFd_, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&stop, 1, static_cast<int>(ms));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n == 0;
    }
}

void SerialPhone::Run() {
    std::vector<uint8_t> buffer(65536);
    while (!stopping_) {
        pollfd fds[2] = {{pty_.Descriptor(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || (fds[1].revents & POLLIN) != 0) {
            break;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        const ssize_t got = ::read(pty_.Descriptor(), buffer.data(), buffer.size());
        // With no one on the other end, poll can report a hangup at once each time; the 10 ms
        // pause keeps the loop from spinning, and a stop during it ends the thread.
        if (got <= 0) {
            // Nothing to read after all, or no one on the other end: look again a little later.
            if (got < 0 && errno != EAGAIN && errno != EINTR && !Pause(10)) {
                break;
            }
            continue;
        }
        std::span<const uint8_t> rest(buffer.data(), static_cast<std::size_t>(got));
        // One read can bring several frames or a part of one, so the decoder is fed until the
        // bytes are used up. Checking the flag here lets a stop skip the frames still queued.
        while (!rest.empty() && !stopping_) {
            std::size_t used = 0;
            const CFrameDecoder::Event e = decoder_.Feed(rest, used);
            rest = rest.subspan(used);
            if (e == CFrameDecoder::Event::Frame) {
                OnFrame(decoder_.Frame());
            } else if (e == CFrameDecoder::Event::Damaged) {
                OnDamaged(decoder_.Frame());
            }
        }
    }
}

// An explicit result wins over the status. A non-zero status that maps to kDone would look like
// success to the host, so it becomes kNotAcknowledged.
int SerialPhone::ResultOf(const PhoneCore::Reply& reply, int command) {
    if (reply.result != 0) {
        return reply.result;
    }
    if (reply.status == 0) {
        return kDone;
    }
    const int result = HostResultFor(reply.status, command);
    return result == kDone ? kNotAcknowledged : result;
}

void SerialPhone::OnDamaged(const UartFrame& request) {
    {
        std::lock_guard lock(mutex_);
        core_.GetChip().Warn("serial: request " + std::to_string(request.sequence) + " for command " +
                             std::to_string(request.command) + " damaged on the line");
    }
    // The core never sees the damaged request; the answer repeats its sequence and command as the
    // decoder read them.
    Send({FrameKind::Answer, request.sequence, request.command, kChecksum, {}});
}

void SerialPhone::OnFrame(const UartFrame& request) {
    platform::serial::LineSettings line;
    // While listening_ is empty any speed is accepted. Once it holds 921600, say, a request at
    // 115200 is logged and gets no answer.
    if (listening_ && pty_.PeerSettings(line) && line.baudRate != *listening_) {
        std::lock_guard lock(mutex_);
        core_.GetChip().Warn("serial: request at " + std::to_string(line.baudRate) +
                             " baud while the phone listens at " + std::to_string(*listening_) +
                             ": not understood");
        return;
    }
    // Answered here without the core, and not recorded. The same command with data goes on as an
    // ordinary request.
    if (request.command == kWaitConnection && request.data.empty()) {
        bool talks = false;
        {
            std::lock_guard lock(mutex_);
            talks = Talks(core_.Current());
        }
        if (talks) {
            Send({FrameKind::Answer, request.sequence, request.command, kDone, {}});
        }
        return;
    }
    PhoneCore::Reply reply;
    Bytes data;
    std::optional<BusRequest> bus;
    {
        // The three core calls share one lock, so the data and the bus request belong to this
        // download.
        std::lock_guard lock(mutex_);
        if (recording_) {
            recorded_.push_back({request.command, request.data});
        }
        reply = core_.Download(request.data);
        data = core_.Upload();
        bus = core_.TakeBusRequest();
    }
    if (reply.answered) {
        // A serial phone answers when its work is over, also when that is sooner than announced.
        const uint32_t busy = reply.endsAfterMs.value_or(reply.busyMs);
        // The lock is free by now, so a long busy time does not block Record or Recorded. A stop
        // during the wait drops the answer.
        if (busy != 0 && !Pause(busy)) {
            return;
        }
        const int result = ResultOf(reply, request.command);
        // A failed request is answered without data.
        if (result != kDone) {
            data.clear();
        }
        Send({FrameKind::Answer, request.sequence, request.command, static_cast<uint16_t>(result),
              std::move(data)});
        // The answer still goes at the old speed; what follows comes at the new one.
        const bool speedChange = request.command == kBrChangeBaudRate || request.command == kLdChangeBaudRate;
        // The second byte of the request is the index of the rate. An index with no rate leaves
        // the listening speed as it was.
        if (result == kDone && speedChange && request.data.size() >= 2) {
            if (const auto rate = BaudRateOfIndex(request.data[1])) {
                listening_ = *rate;
            }
        }
    }
    // Handled even when the core gave no answer, and after the speed change above, so the reset
    // has the last word.
    if (bus) {
        // New code runs, at the speed the host chooses first.
        listening_.reset();
        if (bus->kind == BusRequest::Kind::Reenumerate) {
            // The phone reads nothing during this delay; what the host sends meanwhile waits on
            // the line.
            Pause(bus->delayMs);
        }
    }
}

// Writes the whole frame, continuing after partial writes. False means that the line failed or the
// phone is stopping.
bool SerialPhone::Send(const UartFrame& answer) {
    const std::vector<uint8_t> bytes = EncodeFrame(answer);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(pty_.Descriptor(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        // The line is full until the host reads (or drops) what waits there.
        pollfd fds[2] = {{pty_.Descriptor(), POLLOUT, 0}, {stopFd_, POLLIN, 0}};
        // Watching the stop event as well keeps a host that never reads from holding up the join
        // in Stop.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            return false;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace phonesim
