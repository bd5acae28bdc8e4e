// One connection of the serial link library on a pseudo-terminal: with nothing behind it that answers,
// and with an end that answers as a test says on the test clock.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "SilentLine.h"
#include "TestSupport.h"
#include "link/UartLine.h"
#include "platform/clock/Clock.h"
#include "platform/serial/PseudoTerminal.h"
#include "platform/serial/SerialPortMap.h"
#include "uart_link/source/UartConnection.h"

using platform::serial::LineSettings;

namespace {

constexpr int kCom = 7;
constexpr int kLineCom = 8;

// A pseudo-terminal mapped to COM<com> whose end plays the phone: it takes the request frames off the
// line and sends back what `answer` makes of each frame (a damaged one too), with the test clock set to
// the time that the bytes on the line so far, both ways, take at the line's speed. By default a good frame is
// answered as done and a damaged one with 304, as the phone does.
class AnsweringLine {
public:
    using Answer = std::function<std::vector<uint8_t>(const UartFrame& request, bool damaged)>;

    AnsweringLine(int com, const LineSettings& settings, platform::TestClock& clock, Answer answer = {})
        : com_(com), settings_(settings), clock_(clock), start_(clock.TickMs()),
          answer_(answer ? std::move(answer) : Answer(Done)) {
        std::string error;
        EXPECT_TRUE(pty_.Open(error)) << error;
        stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        platform::serial::AddSerialPort(com_, pty_.PeerPath());
        thread_ = std::thread([this] { Run(); });
    }
    ~AnsweringLine() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(stop_);
        platform::serial::RemoveSerialPort(com_);
    }
    AnsweringLine(const AnsweringLine&) = delete;
    AnsweringLine& operator=(const AnsweringLine&) = delete;

    static std::vector<uint8_t> Done(const UartFrame& request, bool damaged) {
        return EncodeFrame({FrameKind::Answer,
                            request.sequence,
                            request.command,
                            static_cast<uint16_t>(damaged ? int{COMERR_CHECKSUM} : int{COM_OK}),
                            {}});
    }
    int Frames() const { return frames_.load(); }
    uint64_t BytesRead() const { return bytes_.load(); }

private:
    void Run() {
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            pollfd fds[2] = {{pty_.Descriptor(), POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
                return;
            }
            const ssize_t got = ::read(pty_.Descriptor(), buffer.data(), buffer.size());
            if (got <= 0) {
                continue;
            }
            bytes_ += static_cast<uint64_t>(got);
            clock_.Set(start_ + LineTimeMs(settings_, bytes_.load() + sent_));
            std::span<const uint8_t> rest(buffer.data(), static_cast<std::size_t>(got));
            while (!rest.empty()) {
                std::size_t used = 0;
                const CFrameDecoder::Event e = decoder_.Feed(rest, used);
                rest = rest.subspan(used);
                if (e != CFrameDecoder::Event::None) {
                    ++frames_;
                    const std::vector<uint8_t> answer =
                        answer_(decoder_.Frame(), e == CFrameDecoder::Event::Damaged);
                    // The host has it all once its last byte has come.
                    sent_ += answer.size();
                    clock_.Set(start_ + LineTimeMs(settings_, bytes_.load() + sent_));
                    Write(answer);
                }
            }
        }
    }
    void Write(const std::vector<uint8_t>& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(pty_.Descriptor(), bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return;
            } else {
                // The host reads on, or gave up and the line is stopped.
                pollfd fds[2] = {{pty_.Descriptor(), POLLOUT, 0}, {stop_, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
                    return;
                }
            }
        }
    }

    const int com_;
    const LineSettings settings_;
    platform::TestClock& clock_;
    const uint32_t start_;
    const Answer answer_;
    platform::serial::PseudoTerminal pty_;
    CFrameDecoder decoder_{FrameKind::Request};
    int stop_ = -1;
    std::atomic<int> frames_{0};
    std::atomic<uint64_t> bytes_{0};
    uint64_t sent_ = 0;
    std::thread thread_;
};

class UartConnection : public testing::Test {
protected:
    void SetUp() override {
        platform::serial::SetScanDevices(false);
        line_.emplace(kCom);
        ASSERT_EQ(connection_.Open(kCom, platform::serial::LineSettings{}), COM_OK);
    }
    void TearDown() override {
        connection_.Close();
        line_.reset();
    }
    std::future<int> Send(int timeoutMs) {
        return std::async(std::launch::async, [this, timeoutMs] {
            uint8_t rx[5] = {};
            int received = 0;
            return connection_.SendCommand(CMD_BR_READ_PRODUCT_ID, 0, nullptr, 5, timeoutMs, rx, &received);
        });
    }
    // Waits until a request has come, and takes it off the line.
    bool RequestCame() { return line_->RequestCame(5000); }
    // Whether the command ended on its own; if not, the connection is closed so that it does.
    bool Ended(std::future<int>& sent) {
        if (sent.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
            return true;
        }
        connection_.SetCommandStartHookForTesting({});
        connection_.Close();
        return false;
    }

    std::optional<testsupport::SilentLine> line_;
    std::atomic<int> processAbort_{0};
    CUartConnection connection_{1, 0, "", processAbort_};
};

} // namespace

TEST_F(UartConnection, AnAbortAsTheCommandBeginsEndsAWaitWithoutLimit) {
    // Where the command set its abort mark aside: an abort landing there must not be taken for an
    // old one, or the command waits for an answer that never comes.
    connection_.SetCommandStartHookForTesting([this] { connection_.Abort(); });
    auto sent = Send(-1);
    ASSERT_TRUE(Ended(sent)) << "the abort was lost";
    EXPECT_EQ(sent.get(), COMERR_ABORT);
}

TEST_F(UartConnection, AnAbortBeforeTheCommandDoesNotEndIt) {
    connection_.Abort();
    auto sent = Send(200);
    EXPECT_TRUE(RequestCame()) << "the request went out despite the old wake";
    ASSERT_TRUE(Ended(sent));
    EXPECT_EQ(sent.get(), COMERR_TIMEOUT);
    // And an abort during the next command ends it.
    auto next = Send(-1);
    EXPECT_TRUE(RequestCame());
    connection_.Abort();
    ASSERT_TRUE(Ended(next));
    EXPECT_EQ(next.get(), COMERR_ABORT);
}

TEST(UartConnectionOnALine, ABlockWhoseBytesAllNeedEscapingHasTheTimeItsLineBytesTake) {
    platform::serial::SetScanDevices(false);
    // Start bytes only: each goes as two on the line, and the line's time with it.
    const std::vector<uint8_t> block(1 << 20, kFrameStart);
    const int size = static_cast<int>(block.size());
    struct Case {
        const char* name;
        int command;
        int txLength;
        const uint8_t* tx;
        int rxLength;
        int frames;
    } cases[] = {
        {"sent", CMD_LD_LOAD_DATA, size, block.data(), 0, 2}, // the header and the block
        {"read", CMD_LD_READ_DATA, 0, nullptr, size, 1},
    };
    for (const Case& c : cases) {
        platform::ScopedTestClock clock;
        const LineSettings slow{.baudRate = 9600};
        AnsweringLine line(kLineCom, slow, *clock, [&](const UartFrame& request, bool damaged) {
            if (damaged || c.rxLength == 0) {
                return AnsweringLine::Done(request, damaged);
            }
            return EncodeFrame({FrameKind::Answer, request.sequence, request.command, COM_OK, block});
        });
        std::atomic<int> noAbort{0};
        CUartConnection connection(1, 0, "", noAbort);
        ASSERT_EQ(connection.Open(kLineCom, slow), COM_OK);
        std::vector<uint8_t> rx(static_cast<std::size_t>(c.rxLength));
        int received = 0;
        EXPECT_EQ(connection.SendCommand(c.command, c.txLength, c.tx, c.rxLength, 1000, rx.data(), &received),
                  COM_OK)
            << c.name;
        EXPECT_EQ(line.Frames(), c.frames) << c.name;
        EXPECT_EQ(rx, c.rxLength != 0 ? block : std::vector<uint8_t>{}) << c.name;
        connection.Close();
    }
}

TEST(UartConnectionOnALine, APayloadLongerThanAFrameCarriesIsRefusedBeforeAnythingGoesOut) {
    platform::serial::SetScanDevices(false);
    platform::ScopedTestClock clock;
    AnsweringLine line(kLineCom, LineSettings{}, *clock);
    testsupport::TempDir dir;
    const auto trace = dir / "trace.csv";
    std::atomic<int> noAbort{0};
    CUartConnection connection(1, 0, trace.string(), noAbort);
    ASSERT_EQ(connection.Open(kLineCom, LineSettings{}), COM_OK);
    constexpr std::size_t kTooLong = std::size_t{kMaxFrameData} + 1;
    const auto file = dir / "partition.bin";
    testsupport::WriteFile(file, "");
    std::filesystem::resize_file(file, kTooLong);
    const std::vector<uint8_t> bytes(kTooLong);
    struct Case {
        const char* name;
        int txLength;
        const uint8_t* tx;
    } cases[] = {
        {"a file", -1, reinterpret_cast<const uint8_t*>(file.c_str())},
        {"bytes", static_cast<int>(bytes.size()), bytes.data()},
    };
    for (const Case& c : cases) {
        int received = 0;
        EXPECT_EQ(connection.SendCommand(CMD_LD_LOAD_DATA, c.txLength, c.tx, 0, -1, nullptr, &received),
                  COMERR_BADPARAMETER)
            << c.name;
    }
    EXPECT_EQ(line.BytesRead(), 0u) << "nothing went to the phone, not even the header";
    EXPECT_NE(testsupport::ReadFile(trace).find("CMD 22: 67108865 bytes do not fit one frame"),
              std::string::npos)
        << testsupport::ReadFile(trace);
    connection.Close();
}

TEST(UartConnectionOnALine, DamagedFramesDoNotEndTheConnectionWait) {
    platform::serial::SetScanDevices(false);
    // The first answer as the line gives it; every later one is good.
    const auto damagedAnswer = [](const UartFrame& request, bool) {
        std::vector<uint8_t> bytes = AnsweringLine::Done(request, false);
        bytes.back() = bytes.back() == 0 ? 1 : 0; // of the CRC, or its escaped form
        return bytes;
    };
    const auto requestFoundDamaged = [](const UartFrame& request, bool) {
        return AnsweringLine::Done(request, true);
    };
    struct Case {
        const char* name;
        AnsweringLine::Answer first;
        bool onlyFirst; // false: every answer is as the first
        int timeoutMs;
        int expected;
    } cases[] = {
        {"a damaged answer", damagedAnswer, true, -1, COM_OK},
        {"the phone found the request damaged", requestFoundDamaged, true, -1, COM_OK},
        {"damaged answers until the time runs out", damagedAnswer, false, 50, COMERR_TIMEOUT},
    };
    for (const Case& c : cases) {
        platform::ScopedTestClock clock;
        std::atomic<int> answered{0};
        AnsweringLine line(kLineCom, LineSettings{}, *clock, [&](const UartFrame& request, bool damaged) {
            return answered++ == 0 || !c.onlyFirst ? c.first(request, damaged)
                                                   : AnsweringLine::Done(request, damaged);
        });
        std::atomic<int> noAbort{0};
        CUartConnection connection(1, 0, "", noAbort);
        ASSERT_EQ(connection.Open(kLineCom, LineSettings{}), COM_OK) << c.name;
        int received = 0;
        EXPECT_EQ(connection.SendCommand(CMD_BR_WAITCON, 0, nullptr, 0, c.timeoutMs, nullptr, &received),
                  c.expected)
            << c.name;
        EXPECT_GE(line.Frames(), 2) << c.name << ": asked again";
        connection.Close();
    }
}
