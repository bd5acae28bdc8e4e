/*
 * Drives event delivery and back-end selection of the USB layer without hardware, through a bus
 * that lists no devices and publishes an event whenever a test asks. Listeners are attached with
 * Subscribe and detached through the Subscription it returns; the logs they write show the order
 * of delivery, also when a listener publishes, unsubscribes another or throws. The back-end test
 * changes state shared by the whole process, the KORVANE_USB variable and the process bus, so its
 * steps depend on their order.
 */
#include "platform/usb/UsbBus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace usb = platform::usb;
using testing::ElementsAre;

namespace {

// A bus whose events the test makes.
class FakeBus final : public usb::UsbBus {
public:
    std::vector<usb::UsbDeviceInfo> Devices() override { return {}; }
    std::unique_ptr<usb::UsbTransport> Open(std::string_view, usb::UsbError& error) override {
        error = usb::UsbError::NotFound;
        return nullptr;
    }
    void Event(usb::UsbEvent::Kind kind, uint8_t port) {
        // The port is the whole port path, so listeners read it back as ports[0] and the logs can
        // tell one event from another.
        Publish({kind, usb::MakeDeviceInfo(1, 2, 1, {port})});
    }
};

constexpr auto Arrival = usb::UsbEvent::Kind::Arrival;
constexpr auto Removal = usb::UsbEvent::Kind::Removal;

TEST(UsbBusEvents, ReachEveryListenerInOrder) {
    FakeBus bus;
    std::vector<std::string> log;
    auto a = bus.Subscribe(
        [&](const usb::UsbEvent& e) { log.push_back("a" + std::to_string(e.device.ports[0])); });
    auto b = bus.Subscribe([&](const usb::UsbEvent& e) {
        log.push_back("b" + std::to_string(e.device.ports[0]));
        // Only port 1 publishes again; without this condition the event for port 2 would cause
        // another, without end.
        if (e.device.ports[0] == 1) {
            bus.Event(Removal, 2); // caused inside a listener: delivered after this event
        }
    });
    bus.Event(Arrival, 1);
    // Event returns only after the event published inside the listener has been delivered too, so
    // the log can be read without waiting.
    EXPECT_THAT(log, ElementsAre("a1", "b1", "a2", "b2"));
    a.Reset();
    bus.Event(Arrival, 3);
    EXPECT_THAT(log, ElementsAre("a1", "b1", "a2", "b2", "b3"));
}

TEST(UsbBusEvents, UnsubscribingInsideAListenerStopsItAtOnce) {
    FakeBus bus;
    int calls = 0;
    // Declared before the first listener, which refers to it, and filled afterwards, so that the
    // listener doing the Reset runs ahead of the one it removes.
    usb::Subscription second;
    auto first = bus.Subscribe([&](const usb::UsbEvent&) { second.Reset(); });
    second = bus.Subscribe([&](const usb::UsbEvent&) { ++calls; });
    bus.Event(Arrival, 1);
    // The event was already being delivered when the second listener was removed, and still does
    // not reach it.
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(second.Active());
}

TEST(UsbBusEvents, AListenerThatThrowsKeepsNeitherTheOthersNorLaterEventsFromTheirListeners) {
    FakeBus bus;
    std::vector<std::string> log;
    auto a = bus.Subscribe([&](const usb::UsbEvent& e) {
        log.push_back("a" + std::to_string(e.device.ports[0]));
        if (e.device.ports[0] == 1) {
            bus.Event(Removal, 2); // queued behind the event that fails
            throw std::runtime_error("listener failed");
        }
    });
    auto b = bus.Subscribe(
        [&](const usb::UsbEvent& e) { log.push_back("b" + std::to_string(e.device.ports[0])); });
    // The caller still learns of the failure, once everything queued has been delivered.
    EXPECT_THROW(bus.Event(Arrival, 1), std::runtime_error);
    // The publishing listener comes first here, so nested delivery would have logged a1, a2, b2,
    // b1. This order shows that b still got event 1 after the throw and that event 2 waited its
    // turn.
    EXPECT_THAT(log, ElementsAre("a1", "b1", "a2", "b2"));
    bus.Event(Arrival, 3);
    EXPECT_THAT(log, ElementsAre("a1", "b1", "a2", "b2", "a3", "b3"));
}

TEST(UsbBusEvents, EventsOfSeveralThreadsAreNeverDeliveredAtOnce) {
    FakeBus bus;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> count{0};
    auto s = bus.Subscribe([&](const usb::UsbEvent&) {
        // fetch_add returns the value before the addition, so anything but 0 means another thread
        // is inside the listener.
        if (inside.fetch_add(1) != 0) {
            ++overlaps;
        }
        // Gives other threads a chance to run while this one is inside, which makes an overlap
        // likelier to show.
        std::this_thread::yield();
        inside.fetch_sub(1);
        ++count;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                bus.Event(Arrival, 1);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // 4 threads times 200 events: none is lost, and none is still queued once the publishing
    // threads have ended.
    EXPECT_EQ(count.load(), 800);
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(UsbBusEvents, SubscriptionMayOutliveTheBus) {
    usb::Subscription s;
    {
        FakeBus bus;
        s = bus.Subscribe([](const usb::UsbEvent&) {});
    }
    // The bus is already destroyed here, so Reset must cope without it.
    s.Reset();
    EXPECT_FALSE(s.Active());
}

TEST(UsbBackends, AreChosenByName) {
    const char* given = std::getenv("KORVANE_USB");
    // Copied at once, because the pointer from getenv may not survive the setenv and unsetenv
    // calls below.
    const std::string before = given != nullptr ? given : "";
    EXPECT_TRUE(usb::HasBackend("libusb"));
    EXPECT_EQ(usb::CreateBus("no such back-end"), nullptr);
    int made = 0;
    usb::RegisterBackend("fake", [&] {
        ++made;
        return std::unique_ptr<usb::UsbBus>(std::make_unique<FakeBus>());
    });
    EXPECT_NE(usb::CreateBus("fake"), nullptr);
    EXPECT_EQ(made, 1);

    ::unsetenv("KORVANE_USB");
    EXPECT_EQ(usb::SelectedBackend(), "libusb");
    ::setenv("KORVANE_USB", "", 1);
    EXPECT_EQ(usb::SelectedBackend(), "libusb");
    ::setenv("KORVANE_USB", "fake", 1);
    // Drops the current process bus, so that the next ProcessBus call chooses again from the
    // variable just set.
    usb::SetProcessBus(nullptr);
    auto bus = usb::ProcessBus();
    EXPECT_NE(dynamic_cast<FakeBus*>(bus.get()), nullptr);
    EXPECT_EQ(usb::ProcessBus(), bus) << "one bus per process";
    // One from CreateBus and one from the first ProcessBus call; the second ProcessBus call made
    // none.
    EXPECT_EQ(made, 2);

    ::setenv("KORVANE_USB", "nothing", 1);
    usb::SetProcessBus(nullptr);
    // An unknown name gives a bus without devices here, whereas CreateBus returns null for one, so
    // callers of ProcessBus get an object to call.
    auto empty = usb::ProcessBus();
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->Devices().empty());
    usb::UsbError error{};
    EXPECT_EQ(empty->Open("x", error), nullptr);
    EXPECT_EQ(error, usb::UsbError::NotFound);

    {
        auto mine = std::make_shared<FakeBus>();
        usb::ScopedProcessBus scope(mine);
        EXPECT_EQ(usb::ProcessBus(), mine);
    }
    // The end of the scope brings back the bus that was in place before it, not a newly chosen
    // one.
    EXPECT_EQ(usb::ProcessBus(), empty);
    usb::SetProcessBus(nullptr);
    ::setenv("KORVANE_USB", before.c_str(), 1);
}

} // namespace
