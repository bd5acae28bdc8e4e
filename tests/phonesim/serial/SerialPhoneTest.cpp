// The phone's serial end at the level of frames: a raw host on the other end of its pseudo-terminal.

#include <gtest/gtest.h>

#include <chrono>

#include "Commands.h"
#include "MessageHost.h"
#include "TestPhones.h"
#include "TestSupport.h"
#include "phonesim/core/PhoneHandler.h"
#include "phonesim/serial/SerialPhone.h"
#include "phonesim/serial/SerialSim.h"
#include "phonesim/usb/SimBus.h"
#include "platform/serial/SerialPortMap.h"

using namespace phonesim;
using namespace phonesim::test;
using namespace std::chrono_literals;

namespace {

// Frames straight onto the line.
class RawHost {
public:
    // EXPECT rather than ASSERT, since a fatal assertion needs a plain return, which a constructor
    // does not allow. A failed open is therefore reported here, and the test runs on with a closed
    // port.
    explicit RawHost(const std::string& path) { EXPECT_TRUE(port_.Open(path, {})) << port_.Error(); }

    // A failed ASSERT leaves only this helper. The calling test goes on and normally fails next at
    // its missing answer.
    void Write(const std::vector<uint8_t>& bytes) {
        std::size_t done = 0;
        ASSERT_EQ(port_.Write(bytes.data(), bytes.size(), 1000, done), platform::serial::IoResult::Ok);
    }
    // The command number must fit in one byte, as the cast would silently cut a larger one. The 0
    // fills the status field, which the tests read only from answers.
    void Request(uint8_t sequence, int command, const Bytes& message) {
        Write(EncodeFrame({FrameKind::Request, sequence, static_cast<uint8_t>(command), 0, message}));
    }
    // The next answer, or none within the time.
    std::optional<UartFrame> Answer(int timeoutMs = 2000) {
        // The deadline is fixed once, so an answer trickling in over several reads cannot stretch
        // the wait beyond timeoutMs.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        uint8_t buffer[4096];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            std::size_t got = 0;
            // A timeout and a read error both come back as nullopt; a caller that expects silence
            // cannot tell them apart.
            if (left.count() <= 0 || port_.ReadSome(buffer, sizeof buffer, static_cast<int>(left.count()),
                                                    got) != platform::serial::IoResult::Ok) {
                return std::nullopt;
            }
            std::span<const uint8_t> rest(buffer, got);
            // A read may end anywhere in a frame, so Feed reports through used how far it got and
            // the rest is offered again. The return drops whatever followed the frame in this
            // buffer, so keep to one request in flight at a time.
            while (!rest.empty()) {
                std::size_t used = 0;
                const auto e = decoder_.Feed(rest, used);
                rest = rest.subspan(used);
                if (e == CFrameDecoder::Event::Frame) {
                    return decoder_.TakeFrame();
                }
            }
        }
    }

private:
    platform::serial::SerialPort port_;
    // A member rather than a local of Answer, so a frame half received when one call times out can
    // be completed by the next.
    CFrameDecoder decoder_{FrameKind::Answer};
};

class SerialPhoneTest : public testing::Test {
protected:
    // With the device scan off, the ports of the machine running the test stay out of the list;
    // the simulator file test counts on exactly two.
    void SetUp() override { platform::serial::SetScanDevices(false); }
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. The caller
    // owns the phone and must keep it alive while a RawHost talks to it.
    std::unique_ptr<SerialPhone> Plug(PhoneConfig config, int com = 0) {
        auto phone = std::make_unique<SerialPhone>(std::move(config));
        std::string error;
        EXPECT_TRUE(phone->Start(com, error)) << error;
        return phone;
    }
    testsupport::TempDir dir_;
};

} // namespace

TEST_F(SerialPhoneTest, AnswersRequestsAndFlagsDamagedOnes) {
    auto phone = Plug(NandPhone(), 9);
    EXPECT_EQ(platform::serial::SerialPortPath(9), phone->DevicePath()) << "registered in the port map";
    RawHost host(phone->DevicePath());

    // A good exchange echoes the sequence and command of the request and carries status 1 with the
    // data.
    host.Request(7, cmd::BrReadProductId, {0x50});
    auto answer = host.Answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->sequence, 7);
    EXPECT_EQ(answer->command, cmd::BrReadProductId);
    EXPECT_EQ(answer->status, 1);
    EXPECT_EQ(answer->data, phone->Inspect([](PhoneCore& p) { return p.Config().chip.productId; }));

    // A refusal carries the host's result code and no data.
    host.Request(8, cmd::BrReadOtp, {0x58, 200});
    answer = host.Answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 600);
    EXPECT_TRUE(answer->data.empty());

    std::vector<uint8_t> damaged = EncodeFrame({FrameKind::Request, 9, cmd::BrReadOtp, 0, {0x58, 31}});
    // One bit is flipped after encoding, so the frame no longer agrees with what the encoder
    // worked out for it. The phone can still tell which request it was and answers 304 under
    // sequence 9.
    damaged[damaged.size() - 6] ^= 0x40;
    host.Write(damaged);
    answer = host.Answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->sequence, 9);
    EXPECT_EQ(answer->status, 304);
    // The one call counted is the refused request 8. The damaged frame would have made it 2.
    EXPECT_EQ(phone->Inspect([](PhoneCore& p) { return p.Calls(cmd::BrReadOtp); }), 1u) << "not carried out";

    phone->Stop();
    EXPECT_FALSE(platform::serial::SerialPortPath(9)) << "out of the map";
}

TEST_F(SerialPhoneTest, ConnectionRequestAndAMutePhone) {
    PhoneConfig config = NandPhone();
    // Counts the commands that reach the phone itself. The connection request below is not one of
    // them, so request 2 is the first and request 3 the second.
    config.unplugAtCommand = 2;
    auto phone = Plug(config);
    RawHost host(phone->DevicePath());

    host.Request(1, 1, {});
    auto answer = host.Answer();
    ASSERT_TRUE(answer) << "the boot ROM is there";
    EXPECT_EQ(answer->status, 1);
    EXPECT_EQ(phone->Inspect([](PhoneCore& p) { return p.Calls(1); }), 0u) << "the phone itself saw nothing";

    host.Request(2, cmd::BrReadProductId, {0x50});
    ASSERT_TRUE(host.Answer());
    host.Request(3, cmd::BrReadProductId, {0x50});
    // Silence is the expected outcome and the wait is spent in full, hence 200 ms instead of the
    // default 2000.
    EXPECT_FALSE(host.Answer(200)) << "pulled off at its second command";
    host.Request(4, 1, {});
    EXPECT_FALSE(host.Answer(200)) << "nor does it answer the connection request";
}

TEST_F(SerialPhoneTest, BusyWhileNewCodeStarts) {
    PhoneConfig config = NandPhone();
    config.reenumerationDelayMs = 300;
    auto phone = Plug(config);
    RawHost host(phone->DevicePath());
    const Bytes loader = TaggedLoader(161, "UART");
    const uint32_t ram = config.chip.internalRamBase;
    uint8_t sequence = 0;
    // No answer becomes 0, so comparing with 1 catches silence as well as a refusal. The sequence
    // moves on in either case.
    auto exchange = [&](int command, Bytes message) {
        host.Request(sequence, command, message);
        const auto answer = host.Answer();
        ++sequence;
        return answer ? answer->status : 0;
    };
    Bytes address = {0x53};
    PutU32Le(address, ram);
    ASSERT_EQ(exchange(cmd::BrSetAdd, address), 1);
    for (size_t at = 0; at < loader.size(); at += 512) {
        const size_t n = std::min<size_t>(512, loader.size() - at);
        // The second byte is the count of 4-byte words less one: a full piece of 512 bytes gives
        // 127, a last piece of 100 would give 24. The loader length has to be a multiple of 4 for
        // the count to be exact.
        Bytes frame = {0x4C, static_cast<uint8_t>(n / 4 - 1)};
        frame.insert(frame.end(), loader.begin() + at, loader.begin() + at + n);
        ASSERT_EQ(exchange(cmd::BrLoadData, frame), 1);
    }
    ASSERT_EQ(exchange(cmd::BrSetAdd, address), 1);
    ASSERT_EQ(exchange(cmd::BrExecute, {0x4A}), 1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(cmd::LdGetVersion, {0x56}), 1) << "asked while the loader starts, answered after";
    // The clock is read only after the execute command was answered, when part of the 300 ms may
    // already be gone, so the bound is 250.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    EXPECT_EQ(phone->Inspect([](PhoneCore& p) { return p.Current(); }), PersonalityKind::MainLoader);
}

TEST_F(SerialPhoneTest, SimulatorFilePutsPhonesOnSerialPorts) {
    const std::string text = "[usb-phone]\nTarget=14\n"
                             "[first]\nLink=serial\nPort=COM7\nTarget=1\nInject1=CMD_BR_READ_OTP,1,302\n"
                             "[second]\nlink=SERIAL\n"
                             "[taken]\nLink=serial\nPort=7\n"
                             "[bad-port]\nLink=serial\nPort=COM0\n"
                             "[bad-phone]\nLink=serial\nTarget=99\n";
    // A section without Link=serial is passed over without an error, and a bad section is reported
    // without stopping those after it.
    const SerialSimResult sim = LoadSerialPhones(text, dir_.path(), "sim.ini");
    ASSERT_EQ(sim.names, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(platform::serial::SerialPortPath(7), sim.phones[0]->DevicePath());
    EXPECT_EQ(sim.phones[1]->Com(), 1) << "the lowest number free";
    const auto ports = platform::serial::ListSerialPorts();
    // The list is ordered by port number, not by the order in the file: [second] on 1 comes before
    // [first] on 7.
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].kernelName, "\\Device\\Serial1") << "registered as a serial port";
    EXPECT_EQ(ports[1].kernelName, "\\Device\\Serial7");
    ASSERT_EQ(sim.errors.size(), 3u);
    EXPECT_NE(sim.errors[0].find("[taken] port COM7 is taken"), std::string::npos) << sim.errors[0];
    EXPECT_NE(sim.errors[1].find("[bad-port] line 15: Port=COM0"), std::string::npos) << sim.errors[1];
    EXPECT_NE(sim.errors[2].find("[bad-phone] Target"), std::string::npos) << sim.errors[2];

    // An injected result no USB status reaches is the serial phone's to answer.
    RawHost host(sim.phones[0]->DevicePath());
    // The first call of this command, which is the one Inject1 names.
    host.Request(1, cmd::BrReadOtp, {0x58, 31});
    const auto answer = host.Answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 302);

    // The USB bus leaves the serial phones out.
    RegisterPhoneHandler();
    SimBus bus;
    const SimLoadResult usb = LoadSimText(text, dir_.path(), "sim.ini", bus);
    // The same text also holds three faulty serial sections; the USB loader does not complain
    // about them either.
    ASSERT_EQ(usb.phones.size(), 1u);
    EXPECT_EQ(usb.phones[0].name, "usb-phone");
    EXPECT_TRUE(usb.errors.empty()) << usb.errors.front();

    // On USB such a result cannot be reported.
    const SimLoadResult refused =
        LoadSimText("[p]\nInject=CMD_BR_READ_OTP,1,302\n", dir_.path(), "sim.ini", bus);
    EXPECT_EQ(refused.errors.size(), 1u);
}
