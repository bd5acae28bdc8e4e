// The modem port a USB phone's application shows, and the backdoor command that brings the phone
// back as a download device: through the simulated bus, the serial-port map and a host on the port.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

#include "Commands.h"
#include "DfuWire.h"
#include "MessageHost.h"
#include "TestSupport.h"
#include "phonesim/core/LoaderImage.h"
#include "phonesim/core/PhoneHandler.h"
#include "phonesim/serial/ModemPort.h"
#include "phonesim/usb/SimBus.h"
#include "platform/clock/Clock.h"
#include "platform/serial/SerialPort.h"
#include "platform/serial/SerialPortWatcher.h"

using namespace phonesim;
using namespace std::chrono_literals;
namespace serial = platform::serial;
namespace usb = platform::usb;
using testing::ElementsAre;

namespace {

constexpr std::string_view kCommand = ModemPort::kBackdoorCommand;

// What the bus and the serial-port map broadcast: "+COM5 \Device\usbmdm5", "-1-4" (USB by location).
class Broadcasts {
public:
    Broadcasts(SimBus& bus, serial::SerialPortWatcher& watcher)
        : usb_(bus.Subscribe([this](const usb::UsbEvent& e) {
              Add((e.kind == usb::UsbEvent::Kind::Arrival ? "+" : "-") +
                  usb::FormatLocation(e.device.bus, e.device.ports));
          })),
          ports_(watcher.Subscribe([this](const serial::SerialPortEvent& e) {
              Add((e.kind == serial::SerialPortEvent::Kind::Arrival ? "+" : "-") + e.port.name + " " +
                  e.port.kernelName);
          })) {}

    std::vector<std::string> Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    // Waits for the phone's own threads; bounded, so that a hang fails the test and not the run.
    bool WaitFor(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
    }

private:
    void Add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    usb::Subscription usb_;
    platform::Subscription ports_;
};

serial::LineSettings Line(uint32_t baud, serial::StopBits stop = serial::StopBits::One) {
    serial::LineSettings s;
    s.baudRate = baud;
    s.stopBits = stop;
    return s;
}

// What waits on the line of a port, read without the flush an open of SerialPort makes.
std::string Waiting(const std::string& path, std::size_t n) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    std::string text;
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (fd >= 0 && text.size() < n && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        char buffer[64];
        if (::poll(&p, 1, 100) > 0) {
            const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, n - text.size()));
            text.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return text;
}

// A host on the modem port, as the window's backdoor opens it.
class ModemHost {
public:
    ModemHost(const std::string& path, const serial::LineSettings& line) {
        EXPECT_TRUE(port_.Open(path, line)) << path << ": " << port_.Error();
    }
    void Write(std::string_view bytes) {
        std::size_t done = 0;
        ASSERT_EQ(port_.Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 1000, done),
                  serial::IoResult::Ok);
    }

private:
    serial::SerialPort port_;
};

// Waits until the application took `n` bytes and acted on them.
bool Took(ModemPort& modem, std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (modem.Received() < n && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
    }
    return modem.Received() >= n;
}

// The map of these tests holds only what they put there.
struct OnlyExplicitPorts {
    OnlyExplicitPorts() { serial::SetScanDevices(false); }
    ~OnlyExplicitPorts() { serial::SetScanDevices(true); }
};

class ModemPortTest : public testing::Test {
protected:
    PluggedPhones Plug(const std::string& text) {
        PluggedPhones phones = PlugPhones(text, *bus, dir.path());
        EXPECT_TRUE(phones.errors.empty()) << phones.errors.front();
        return phones;
    }
    // The name a phone of the default descriptors has at port `port` of bus 1.
    static std::string NameAt(uint8_t port) {
        const DfuDescriptors d;
        return usb::MakeDeviceInfo(d.vendorId, d.productId, 1, {port}).interfaceName;
    }

    OnlyExplicitPorts onlyExplicit;
    platform::ScopedTestClock clock;
    testsupport::TempDir dir;
    std::shared_ptr<SimBus> bus = std::make_shared<SimBus>();
    serial::SerialPortWatcher watcher{serial::ListSerialPorts, false};
    Broadcasts seen{*bus, watcher};
};

} // namespace

TEST_F(ModemPortTest, TheBackdoorCommandBringsTheDownloadDeviceBackInItsBootRom) {
    const PluggedPhones phones = Plug("[app]\nStart=application\nModemPort=COM5\nLocation=1-4\n"
                                      "ReenumerateDelay=50\nTarget=14\n");
    PhoneHandler* phone = phones.Usb("app");
    ASSERT_NE(phone, nullptr);
    EXPECT_TRUE(bus->Devices().empty()) << "no download device while the application runs";
    EXPECT_EQ(phone->Core().Current(), PersonalityKind::Application);
    EXPECT_THAT(seen.Take(), ElementsAre("+COM5 \\Device\\usbmdm5"));
    const std::string path = phone->Modem()->Path();
    ASSERT_EQ(serial::SerialPortPath(5), path);

    EXPECT_EQ(Waiting(path, ModemPort::kGreeting.size()), ModemPort::kGreeting) << "greets when it appears";
    {
        ModemHost host(path, Line(115200));
        host.Write(kCommand.substr(0, 4)); // a line may come in pieces
        host.Write(kCommand.substr(4));
        ASSERT_TRUE(Took(*phone->Modem(), kCommand.size()));
    }
    EXPECT_THAT(seen.Take(), ElementsAre("-COM5 \\Device\\usbmdm5")) << "the modem port leaves first";
    EXPECT_FALSE(serial::SerialPortPath(5));

    clock->Advance(49);
    EXPECT_TRUE(bus->Devices().empty());
    clock->Advance(1);
    const auto devices = bus->Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].interfaceName, NameAt(4)) << "under its Location's name";
    EXPECT_THAT(seen.Take(), ElementsAre("+1-4"));
    EXPECT_EQ(phone->Core().Current(), PersonalityKind::BootRom);

    // And it talks: the boot ROM answers.
    test::DfuWire wire(bus, devices[0].interfaceName);
    test::MessageHost host(wire);
    ASSERT_TRUE(wire.Open());
    EXPECT_EQ(host.Send(test::cmd::BrReadProductId, {}, 8).rx, phone->Core().Config().chip.productId);
}

// Only the ten bytes, at 115200 baud with 8 data bits, no parity and one stop bit, and only when the
// application supports the scheme.
TEST_F(ModemPortTest, WhatTheApplicationIgnores) {
    struct Case {
        const char* name;
        serial::LineSettings line;
        std::string bytes;
        const char* backdoorKey;
    } cases[] = {
        {"another speed", Line(9600), std::string(kCommand), ""},
        {"two stop bits", Line(115200, serial::StopBits::Two), std::string(kCommand), ""},
        {"upper case", Line(115200), "AT*BRTNU\r\n", ""},
        {"no carriage return", Line(115200), "AT*brtnu\n", ""},
        {"no line feed", Line(115200), "AT*brtnu\r", ""},
        {"another body", Line(115200), "AT*brtnv\r\n", ""},
        {"something before it", Line(115200), "xAT*brtnu\r\n", ""},
        {"an application without the backdoor", Line(115200), std::string(kCommand), "Backdoor=0\n"},
    };
    int com = 10;
    for (const Case& c : cases) {
        ++com;
        const PluggedPhones phones =
            Plug("[app]\nStart=application\nModemPort=COM" + std::to_string(com) + "\n" + c.backdoorKey);
        ModemPort* modem = phones.Usb("app")->Modem();
        seen.Take();
        {
            ModemHost host(modem->Path(), c.line);
            host.Write(c.bytes);
            ASSERT_TRUE(Took(*modem, c.bytes.size())) << c.name;
        }
        clock->Advance(1000);
        EXPECT_TRUE(bus->Devices().empty()) << c.name;
        EXPECT_TRUE(seen.Take().empty()) << c.name << ": the port stays";
        EXPECT_EQ(serial::SerialPortPath(com), modem->Path()) << c.name;
        EXPECT_EQ(phones.Usb("app")->Core().Current(), PersonalityKind::Application) << c.name;
    }

    // Noise spoils only the line it falls into.
    const PluggedPhones phones = Plug("[app]\nStart=application\nModemPort=COM30\n");
    ModemPort* modem = phones.Usb("app")->Modem();
    const std::string path = modem->Path();
    {
        ModemHost slow(path, Line(9600));
        slow.Write("AT*br");
    }
    ASSERT_TRUE(Took(*modem, 5));
    {
        ModemHost host(path, Line(115200));
        host.Write("tnu\r\n");
        host.Write(kCommand);
        ASSERT_TRUE(Took(*modem, 5 + 5 + kCommand.size()));
    }
    EXPECT_FALSE(serial::SerialPortPath(30)) << "reset by the whole command that followed";
}

// A download that starts the application: the download device leaves for good and the modem port
// appears once the application is up, named as a modem; the backdoor brings the device back, and the
// next application start shows the port again.
TEST_F(ModemPortTest, AnApplicationStartedByADownloadShowsItsModemPort) {
    const PluggedPhones phones = Plug("[phone]\nModemPort=COM6\nLocation=1-2\nReenumerateDelay=40\n"
                                      "Target=14\nMemory=nand\n");
    PhoneHandler* phone = phones.Usb("phone");
    ASSERT_EQ(phones.usb.phones[0].interfaceName, NameAt(2));
    EXPECT_THAT(seen.Take(), ElementsAre("+1-2")) << "a phone in its boot ROM shows no modem port";
    const Bytes application = BuildLoaderImage(ImageKind::Application, 900, 0, "app", 20000);
    const uint32_t ram = phone->Core().Config().chip.internalRamBase;

    for (int round = 0; round < 2; ++round) {
        {
            test::DfuWire wire(bus, NameAt(2));
            test::MessageHost host(wire);
            ASSERT_TRUE(wire.Open()) << round;
            EXPECT_EQ(test::BootRomLoad(host, application, ram), 1) << round;
        }
        EXPECT_EQ(phone->Core().Current(), PersonalityKind::Application);
        EXPECT_THAT(seen.Take(), ElementsAre("-1-2")) << round;
        clock->Advance(40);
        ASSERT_TRUE(seen.WaitFor(1)) << round;
        EXPECT_THAT(seen.Take(), ElementsAre("+COM6 \\Device\\usbmdm6")) << round;
        clock->Advance(1000);
        EXPECT_TRUE(bus->Devices().empty()) << "gone for good: the application is no download device";

        EXPECT_EQ(Waiting(phone->Modem()->Path(), ModemPort::kGreeting.size()), ModemPort::kGreeting);
        {
            ModemHost host(phone->Modem()->Path(), Line(115200));
            host.Write(kCommand);
            ASSERT_TRUE(Took(*phone->Modem(), (round + 1) * kCommand.size()));
        }
        clock->Advance(40);
        ASSERT_EQ(bus->Devices().size(), 1u) << round;
        EXPECT_THAT(seen.Take(), ElementsAre("-COM6 \\Device\\usbmdm6", "+1-2")) << round;
    }
}

// The application runs on USB power: a pulled cable stops it and takes its modem port away; back on
// the cable the phone is a download device in its boot ROM.
TEST_F(ModemPortTest, APulledCableStopsTheApplicationAndItsModemPort) {
    const PluggedPhones phones = Plug("[phone]\nModemPort=COM6\nLocation=1-2\nReenumerateDelay=40\n"
                                      "Target=14\nMemory=nand\n");
    PhoneHandler* phone = phones.Usb("phone");
    EXPECT_THAT(seen.Take(), ElementsAre("+1-2"));
    {
        test::DfuWire wire(bus, NameAt(2));
        test::MessageHost host(wire);
        ASSERT_TRUE(wire.Open());
        const Bytes application = BuildLoaderImage(ImageKind::Application, 900, 0, "app", 20000);
        EXPECT_EQ(test::BootRomLoad(host, application, phone->Core().Config().chip.internalRamBase), 1);
    }
    clock->Advance(40);
    ASSERT_TRUE(seen.WaitFor(2));
    EXPECT_THAT(seen.Take(), ElementsAre("-1-2", "+COM6 \\Device\\usbmdm6"));
    ASSERT_EQ(bus->OffBus().size(), 1u) << "its cable is still in";

    ASSERT_TRUE(bus->Replug(NameAt(2), 300));
    EXPECT_EQ(phone->Core().Current(), PersonalityKind::BootRom);
    ASSERT_TRUE(seen.WaitFor(1));
    EXPECT_THAT(seen.Take(), ElementsAre("-COM6 \\Device\\usbmdm6"));
    clock->Advance(300);
    bus->RunDue();
    EXPECT_THAT(seen.Take(), ElementsAre("+1-2"));
    EXPECT_FALSE(serial::SerialPortPath(6));
}

TEST_F(ModemPortTest, KeysOfTheApplication) {
    serial::AddSerialPort(9, "/dev/pts/77");
    struct Case {
        const char* keys;
        const char* error;
    } cases[] = {
        {"Start=later\n", "line 2: Start=later: bootrom or application is expected"},
        {"ModemPort=COM0\n", "line 2: ModemPort=COM0: COM1 to COM255 is expected"},
        {"ModemPort=9\n", "line 2: ModemPort=9: port COM9 is taken"},
        {"ModemPort=COM8\nBackdoor=yes\n", "line 3: Backdoor=yes: 1 or 0 is expected"},
    };
    for (const Case& c : cases) {
        const PluggedPhones phones = PlugPhones(std::string("[p]\n") + c.keys, *bus, dir.path());
        ASSERT_EQ(phones.errors.size(), 1u) << c.keys;
        EXPECT_THAT(phones.errors[0], testing::HasSubstr(c.error));
    }
    serial::RemoveSerialPort(9);

    // A phone that starts off the bus keeps the port it will arrive at: the next phone takes another.
    const PluggedPhones phones = Plug("[app]\nStart=application\n[other]\n");
    EXPECT_EQ(phones.usb.phones[0].interfaceName, "");
    EXPECT_EQ(phones.usb.phones[1].interfaceName, NameAt(2));
    const PluggedPhones clash =
        PlugPhones("[a]\nStart=application\nLocation=1-5\n[b]\nLocation=1-5\n", *bus, {});
    ASSERT_EQ(clash.errors.size(), 1u);
    EXPECT_THAT(clash.errors[0], testing::HasSubstr("[b] location 1-5 is taken"));
}

// The program does not keep what the simulator file plugged: the bus keeps the phone that is off it.
TEST_F(ModemPortTest, TheBusKeepsAPhoneThatIsOffIt) {
    EXPECT_TRUE(
        PlugPhones("[app]\nStart=application\nModemPort=COM7\nLocation=1-3\n", *bus, {}).errors.empty());
    const auto path = serial::SerialPortPath(7);
    ASSERT_TRUE(path) << "the application runs on";
    ModemHost(*path, Line(115200)).Write(kCommand);
    ASSERT_TRUE(seen.WaitFor(2));
    EXPECT_THAT(seen.Take(), ElementsAre("+COM7 \\Device\\usbmdm7", "-COM7 \\Device\\usbmdm7"));
    // The device is due once the phone has asked for it; the test clock moves only when told.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (bus->Devices().empty() && std::chrono::steady_clock::now() < end) {
        clock->Advance(50);
        std::this_thread::yield();
    }
    EXPECT_THAT(seen.Take(), ElementsAre("+1-3"));
}
