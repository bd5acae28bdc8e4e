/*
 * Drives a simulated USB bus through plugging, opening, re-enumeration, faults and loss of power,
 * and checks the names, events and transfer errors that a host would see. A test clock stands in
 * for time, so delays pass only when a test advances it. The fixture's subscriber records each
 * event, while RawHost sends requests through transports the bus opens and ScriptedHandler plays
 * the phone behind a device. Most delayed returns are checked one step before and exactly at their
 * due time.
 */
#include "phonesim/usb/SimBus.h"

#include "platform/clock/Clock.h"
#include "tests/phonesim/usb/RawHost.h"
#include "tests/phonesim/usb/ScriptedHandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace usb = platform::usb;
using phonesim::DfuDeviceConfig;
using testing::ElementsAre;
using testsupport::RawHost;

namespace {

// Keeps the events in order of delivery. The mutex is needed because the bus's own thread can
// deliver an event while the test thread is counting.
struct Seen {
    std::mutex mutex;
    std::vector<std::pair<usb::UsbEvent::Kind, std::string>> events;

    void Add(const usb::UsbEvent& e) {
        std::lock_guard lock(mutex);
        events.emplace_back(e.kind, e.device.interfaceName);
    }
    std::size_t Count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
    // Waits in real time for the bus's own thread (bounded: a hang fails the test, not the run).
    bool WaitFor(std::size_t n) {
        // Up to 2000 sleeps of at least 1 ms give the bus thread about two seconds or more before
        // the wait gives up.
        for (int i = 0; i < 2000 && Count() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return Count() >= n;
    }
};

constexpr auto Arrival = usb::UsbEvent::Kind::Arrival;
constexpr auto Removal = usb::UsbEvent::Kind::Removal;

class SimBusTest : public testing::Test {
protected:
    // Members are destroyed in reverse order, so this order matters: the subscription goes first,
    // then the record its callback writes to, then the bus, and the test clock last.
    platform::ScopedTestClock clock{100};
    phonesim::SimBus bus;
    Seen seen;
    usb::Subscription subscription = bus.Subscribe([this](const usb::UsbEvent& e) { seen.Add(e); });
};

TEST_F(SimBusTest, PlugsIntoFreePortsAndNamesDevicesTheWindowsWay) {
    DfuDeviceConfig config;
    config.descriptors.vendorId = 0x0a1b;
    config.descriptors.productId = 0x00c2;
    // With no location given, the first device lands on 1-1. The name carries the ids as four
    // upper-case hex digits, so 0x0a1b becomes 0A1B and 0x00c2 becomes 00C2.
    const std::string first = bus.Plug(std::make_shared<phonesim::DfuDevice>(config));
    EXPECT_EQ(first, "\\\\?\\USB#VID_0A1B&PID_00C2#LOC&1-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    const std::string hub = bus.Plug(std::make_shared<phonesim::DfuDevice>(config), "2-4.1");
    EXPECT_EQ(hub, "\\\\?\\USB#VID_0A1B&PID_00C2#LOC&2-4.1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    // One device is used for all the refusals below. A refused plug returns an empty name and
    // leaves the device unplugged, which is why the plug without a location can still succeed with
    // it.
    auto device = std::make_shared<phonesim::DfuDevice>();
    EXPECT_EQ(bus.Plug(device, "1-1"), "") << "port taken";
    EXPECT_EQ(bus.Plug(device, "1-0"), "") << "no port 0";
    EXPECT_EQ(bus.Plug(device, "one"), "");
    EXPECT_NE(bus.Plug(device), "");
    EXPECT_EQ(bus.Plug(device, "3-3"), "") << "plugged already";
    const auto devices = bus.Devices();
    ASSERT_EQ(devices.size(), 3u);
    // The list follows the location, not the order of plugging: the device on 2-4.1 was plugged
    // second but comes last, after the one on 1-2.
    EXPECT_EQ(devices[0].instanceId, "USB\\VID_0A1B&PID_00C2\\LOC&1-1");
    EXPECT_THAT(devices[1].ports, ElementsAre(2));
    EXPECT_EQ(devices[2].interfaceName, hub);
    // Three arrivals for three successful plugs; the four refused ones raise no event.
    EXPECT_EQ(seen.Count(), 3u);
}

TEST_F(SimBusTest, ArrivalRemovalAndReenumerationReachTheSubscriberInOrder) {
    auto device = std::make_shared<phonesim::DfuDevice>();
    const std::string name = bus.Plug(device);
    ASSERT_TRUE(bus.Reenumerate(name, 50));
    EXPECT_TRUE(bus.Devices().empty());
    EXPECT_EQ(bus.Device(name), device) << "known while away";
    // The delay is 50, so at 49 the device is still away and one more step brings it back.
    clock->Advance(49);
    EXPECT_TRUE(bus.Devices().empty());
    clock->Advance(1);
    ASSERT_EQ(bus.Devices().size(), 1u);
    ASSERT_TRUE(bus.Unplug(name));
    EXPECT_FALSE(bus.Unplug(name));
    // While re-enumerating, the device could still be found by name; after an unplug the bus
    // forgets it.
    EXPECT_EQ(bus.Device(name), nullptr);
    EXPECT_THAT(seen.events, ElementsAre(std::pair(Arrival, name), std::pair(Removal, name),
                                         std::pair(Arrival, name), std::pair(Removal, name)));
}

TEST_F(SimBusTest, TheBusThreadBringsDevicesBackForListenersThatOnlyWait) {
    const std::string name = bus.Plug(std::make_shared<phonesim::DfuDevice>());
    ASSERT_TRUE(bus.Reenumerate(name, 1000));
    clock->Advance(1000);
    // Nothing asks the bus anything after the clock moves, so the third event has to come from the
    // bus's thread. The first two are the arrival and the removal.
    ASSERT_TRUE(seen.WaitFor(3));
    EXPECT_EQ(seen.events[2], std::pair(Arrival, name));
}

TEST_F(SimBusTest, ListenersMayAskTheBusDuringAnEvent) {
    std::vector<std::size_t> present;
    // The callback calls back into the bus, both to list devices and to unplug one. A bus that
    // held a plain mutex while calling its listeners would hang here.
    auto s = bus.Subscribe([&](const usb::UsbEvent& e) {
        present.push_back(bus.Devices().size());
        if (e.kind == Arrival && present.size() == 1) {
            bus.Unplug(e.device.interfaceName); // its removal is delivered after this arrival
        }
    });
    bus.Plug(std::make_shared<phonesim::DfuDevice>());
    // One device was present during the arrival and none during the removal that the callback
    // itself caused.
    EXPECT_THAT(present, ElementsAre(1, 0));
    EXPECT_EQ(seen.events.size(), 2u);
    EXPECT_EQ(seen.events[0].first, Arrival);
    EXPECT_EQ(seen.events[1].first, Removal);
    s.Reset();
    bus.Plug(std::make_shared<phonesim::DfuDevice>());
    // After Reset the second plug no longer reaches this listener, so the count stays at two.
    EXPECT_EQ(present.size(), 2u);
}

TEST_F(SimBusTest, PhoneThatChangesPersonalityComesBackUnderTheSameName) {
    auto handler = std::make_shared<testsupport::ScriptedHandler>();
    // Runs when the download is complete. No delay is passed with the new descriptors; the
    // config's 75 is the time the clock is moved by below.
    handler->onDownload = [](phonesim::DeviceLink& link) {
        phonesim::DfuDescriptors loader = link.Descriptors();
        loader.bulk = true;
        loader.interfaceString = "LOADER";
        link.Reenumerate(std::nullopt, loader);
    };
    DfuDeviceConfig config;
    config.reenumerateDelayMs = 75;
    auto device = std::make_shared<phonesim::DfuDevice>(config, handler);
    const std::string name = bus.Plug(device);
    usb::UsbError error{};
    auto transport = bus.Open(name, error);
    ASSERT_TRUE(transport);
    RawHost host{*transport};
    // One block, a status request to move the device on, then an empty block: that is how a DFU
    // download ends, and the end is what triggers onDownload.
    ASSERT_TRUE(host.Out(usb::DFU_DNLOAD, 0, {0x4A}).Ok());
    ASSERT_TRUE(host.GetStatus().ok);
    ASSERT_TRUE(host.Out(usb::DFU_DNLOAD, 1, {}).Ok()) << "the last request still succeeds";
    std::vector<uint8_t> state(1);
    // Uses the transport directly because GetState would reduce the error to -1, and the test
    // needs to see NoDevice.
    EXPECT_EQ(transport->Control(0xA1, usb::DFU_GETSTATE, 0, 0, state).error, usb::UsbError::NoDevice);
    ASSERT_EQ(seen.Count(), 2u);
    EXPECT_EQ(seen.events[1], std::pair(Removal, name));

    clock->Advance(75);
    // The old transport still exists, yet this open succeeds: leaving the bus ended its hold on
    // the device.
    auto again = bus.Open(name, error);
    ASSERT_TRUE(again);
    EXPECT_EQ(transport->BulkOut(std::vector<uint8_t>{1}).error, usb::UsbError::NoDevice)
        << "the old handle stays dead";
    RawHost loader{*again};
    EXPECT_EQ(loader.GetState(), usb::dfuIDLE);
    // The length 14 is a 2-byte header plus six UTF-16 characters of 2 bytes each; 3 is the string
    // descriptor type.
    EXPECT_THAT(loader.Descriptor(usb::kDescriptorString, 4, 255),
                ElementsAre(14, 3, 'L', 0, 'O', 0, 'A', 0, 'D', 0, 'E', 0, 'R', 0));
    // The configuration descriptor takes 9 bytes and the endpoint count is at offset 4 of the
    // interface descriptor after it, hence 9 + 4 = 13.
    EXPECT_EQ(loader.Descriptor(usb::kDescriptorConfiguration, 0, 255)[13], 2) << "bulk endpoints now";
    EXPECT_EQ(seen.events.at(2), std::pair(Arrival, name));
}

TEST_F(SimBusTest, OpenHoldsTheDeviceUntilTheTransportGoes) {
    const std::string name = bus.Plug(std::make_shared<phonesim::DfuDevice>());
    usb::UsbError error{};
    EXPECT_EQ(bus.Open("no such device", error), nullptr);
    EXPECT_EQ(error, usb::UsbError::NotFound);
    auto held = bus.Open(name, error);
    ASSERT_TRUE(held);
    EXPECT_EQ(bus.Open(name, error), nullptr);
    EXPECT_EQ(error, usb::UsbError::Busy);
    held.reset();
    // The earlier refusal left nothing behind: once the holder is gone, the same name opens again.
    EXPECT_NE(bus.Open(name, error), nullptr);
}

TEST_F(SimBusTest, ResetFindsAReenumeratedDeviceAgain) {
    const std::string name = bus.Plug(std::make_shared<phonesim::DfuDevice>());
    usb::UsbError error{};
    auto transport = bus.Open(name, error);
    ASSERT_TRUE(bus.Reenumerate(name, 10));
    EXPECT_EQ(transport->Reset(), usb::UsbError::NoDevice) << "still away";
    clock->Advance(10);
    // Reset binds the existing transport to the returned device, so no new open is needed, and the
    // hold comes back with it.
    EXPECT_EQ(transport->Reset(), usb::UsbError::None);
    RawHost host{*transport};
    EXPECT_EQ(host.GetState(), usb::dfuIDLE);
    EXPECT_EQ(bus.Open(name, error), nullptr) << "held by the rebound transport";
}

TEST_F(SimBusTest, UnplugEndsEveryTransfer) {
    const std::string name = bus.Plug(std::make_shared<phonesim::DfuDevice>());
    usb::UsbError error{};
    auto transport = bus.Open(name, error);
    ASSERT_TRUE(bus.Unplug(name));
    RawHost host{*transport};
    EXPECT_FALSE(host.GetStatus().ok);
    // Unlike a re-enumeration, an unplug leaves nothing for Reset to find later.
    EXPECT_EQ(transport->Reset(), usb::UsbError::NoDevice);
}

TEST_F(SimBusTest, UnplugFaultTakesTheDeviceOff) {
    DfuDeviceConfig config;
    // The last number is the occurrence that triggers the fault: the first GETSTATUS is answered
    // and the second takes the device off the bus.
    config.faults.push_back({phonesim::DfuFault::Action::Unplug, phonesim::DfuRequestKind::GetStatus, 0, 2});
    const std::string name = bus.Plug(std::make_shared<phonesim::DfuDevice>(config));
    usb::UsbError error{};
    auto transport = bus.Open(name, error);
    RawHost host{*transport};
    EXPECT_TRUE(host.GetStatus().ok);
    EXPECT_FALSE(host.GetStatus().ok);
    EXPECT_TRUE(bus.Devices().empty());
    EXPECT_THAT(seen.events, ElementsAre(std::pair(Arrival, name), std::pair(Removal, name)));
}

// The hand on the cable takes the phone's power; a phone that leaves the bus of its own keeps its port
// (its cable is still in) until the hand pulls it or brings it back.
TEST_F(SimBusTest, TheCableTakesThePowerAPhoneThatLeftKeepsItsPort) {
    auto handler = std::make_shared<testsupport::ScriptedHandler>();
    handler->onDownload = [](phonesim::DeviceLink& link) { link.Unplug(); };
    auto device = std::make_shared<phonesim::DfuDevice>(DfuDeviceConfig{}, handler);
    const std::string name = bus.Plug(device, "1-2");
    // Takes the handler's mutex because OnPowerLost changes the counter under it.
    auto power = [&] {
        std::lock_guard lock(handler->mutex);
        return handler->powerLosses;
    };

    // Replug: off at once, its phone without power, back on its port when the time is up.
    ASSERT_TRUE(bus.Replug(name, 300));
    EXPECT_EQ(power(), 1);
    EXPECT_TRUE(bus.Devices().empty());
    ASSERT_EQ(bus.OffBus().size(), 1u);
    EXPECT_EQ(bus.OffBus()[0].interfaceName, name);
    clock->Advance(299);
    EXPECT_TRUE(bus.Devices().empty());
    clock->Advance(1);
    ASSERT_EQ(bus.Devices().size(), 1u);
    EXPECT_THAT(seen.events,
                ElementsAre(std::pair(Arrival, name), std::pair(Removal, name), std::pair(Arrival, name)));

    // It leaves of its own: no power lost, and its port is still taken.
    {
        usb::UsbError error{};
        auto transport = bus.Open(name, error);
        ASSERT_TRUE(transport);
        RawHost host{*transport};
        ASSERT_TRUE(host.Out(usb::DFU_DNLOAD, 0, {0x4A}).Ok());
        ASSERT_TRUE(host.GetStatus().ok);
        ASSERT_TRUE(host.Out(usb::DFU_DNLOAD, 1, {}).Ok());
    }
    EXPECT_TRUE(bus.Devices().empty());
    EXPECT_EQ(power(), 1);
    clock->Advance(100000);
    EXPECT_TRUE(bus.Devices().empty()) << "it does not come back of its own";
    ASSERT_EQ(bus.OffBus().size(), 1u);
    EXPECT_EQ(bus.Device(name), device);
    EXPECT_EQ(bus.Plug(std::make_shared<phonesim::DfuDevice>(), "1-2"), "") << "port taken";
    // Port 1-2 counts as taken although its phone is off the bus. With 1-1 excluded by the
    // argument, the next free one is therefore 1-3.
    EXPECT_EQ(bus.FreeLocation(), "1-1");
    EXPECT_EQ(bus.FreeLocation({"1-1"}), "1-3");

    // A phone that plugs itself in again (its backdoor) comes back on that port.
    ASSERT_TRUE(bus.SocketFor(device, "1-9")->PlugIn(5));
    clock->Advance(5);
    ASSERT_EQ(bus.Devices().size(), 1u);
    // The name contains the location, so an unchanged name shows that the phone kept 1-2 and the
    // 1-9 passed to SocketFor was not used.
    EXPECT_EQ(bus.Devices()[0].interfaceName, name);
    EXPECT_EQ(power(), 1);

    // Unplug: off the bus and out of its port, without power.
    ASSERT_TRUE(bus.Unplug(name));
    // The second loss of power comes from this unplug; leaving by itself and plugging itself in
    // again cost none.
    EXPECT_EQ(power(), 2);
    EXPECT_TRUE(bus.OffBus().empty());
    EXPECT_EQ(bus.Device(name), nullptr);
    EXPECT_FALSE(bus.Replug(name, 10));
    EXPECT_NE(bus.Plug(std::make_shared<phonesim::DfuDevice>(), "1-2"), "") << "the port is free";
}

} // namespace
