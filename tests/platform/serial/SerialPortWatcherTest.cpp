/*
 * Checks that the watcher compares successive states of a port map and publishes the differences
 * as arrivals and removals. A look at the map is set off by Poll, by a change to the shared map,
 * or by the watcher's own thread on the platform clock. FakeMap supplies a state the test
 * controls, and Seen records the events as text with the thread they came on. Tests on the shared
 * map switch device scanning off before they create the watcher, and tests that rely on the clock
 * install the test clock first.
 */
#include "platform/serial/SerialPortWatcher.h"

#include "platform/clock/Clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

using namespace platform::serial;
using testing::ElementsAre;

namespace {

// "+COM3=/dev/pts/1" for an arrival, "-COM3=/dev/pts/1" for a removal, and the thread it came on.
class Seen {
public:
    // Both vectors grow under one lock, so the event and the thread id at the same index belong
    // together.
    void Add(const SerialPortEvent& e) {
        std::lock_guard lock(mutex_);
        events_.push_back((e.kind == SerialPortEvent::Kind::Arrival ? "+" : "-") + e.port.name + "=" +
                          e.port.path);
        threads_.push_back(std::this_thread::get_id());
        changed_.notify_all();
    }
    // Empties the record while handing it over, so each check sees only the events since the
    // previous call.
    std::vector<std::string> Take() {
        std::lock_guard lock(mutex_);
        threads_.clear();
        return std::exchange(events_, {});
    }
    // Waits for the watcher's own thread; bounded, so that a hang fails the test and not the run.
    bool WaitFor(std::size_t n, std::thread::id& thread) {
        std::unique_lock lock(mutex_);
        // The condition is tested before sleeping, so events that came before the call count too.
        // On a timeout the result is false and the caller's thread id stays untouched.
        const bool got =
            changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
        if (got) {
            // This is the thread of the latest event, which need not be the n-th when more have
            // come.
            thread = threads_.back();
        }
        return got;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::vector<std::thread::id> threads_;
};

// A map the test changes by hand.
class FakeMap {
public:
    void Set(std::vector<SerialPortEntry> entries) {
        std::lock_guard lock(mutex_);
        entries_ = std::move(entries);
    }
    // The returned function holds a pointer to this map and copies the entries under the lock at
    // each call. The map must therefore outlive the watcher, which the tests ensure by declaring
    // it first.
    SerialPortWatcher::Source Source() {
        return [this] {
            std::lock_guard lock(mutex_);
            return entries_;
        };
    }

private:
    std::mutex mutex_;
    std::vector<SerialPortEntry> entries_;
};

// The default kernel name is the same for every port, so entries differ only in what a test sets.
SerialPortEntry Port(int com, const std::string& path, const std::string& kernel = "\\Device\\Serial0") {
    return {com, "COM" + std::to_string(com), path, kernel};
}

} // namespace

TEST(SerialPortWatcher, PublishesArrivalsRemovalsAndPathChangesOnALook) {
    FakeMap map;
    map.Set({Port(1, "/dev/ttyS0")});
    // The test drives the looks itself through Poll, so each expected list belongs to one known
    // change of the map.
    SerialPortWatcher watcher(map.Source(), false);
    Seen seen;
    auto subscription = watcher.Subscribe([&](const SerialPortEvent& e) { seen.Add(e); });
    EXPECT_THAT(watcher.Ports(), ElementsAre(Port(1, "/dev/ttyS0"))) << "the ports it started from";
    watcher.Poll();
    EXPECT_TRUE(seen.Take().empty()) << "the first ports are not reported";

    map.Set({Port(1, "/dev/ttyS0"), Port(3, "/dev/pts/5")});
    watcher.Poll();
    EXPECT_THAT(seen.Take(), ElementsAre("+COM3=/dev/pts/5"));

    // COM3 now names another device, COM1 is gone and COM2 came: in COM order, the old COM3 first.
    map.Set({Port(2, "/dev/ttyUSB0"), Port(3, "/dev/pts/6")});
    watcher.Poll();
    EXPECT_THAT(seen.Take(), ElementsAre("-COM1=/dev/ttyS0", "+COM2=/dev/ttyUSB0", "-COM3=/dev/pts/5",
                                         "+COM3=/dev/pts/6"));

    // Only the COM number and the path count.
    map.Set({Port(2, "/dev/ttyUSB0", "\\Device\\USBSER0"), Port(3, "/dev/pts/6")});
    watcher.Poll();
    EXPECT_TRUE(seen.Take().empty());
    EXPECT_EQ(watcher.Ports().front().kernelName, "\\Device\\USBSER0") << "yet the ports are the new ones";

    subscription.Reset();
    // COM2 and COM3 vanish here, so the next look has removals to report and the silence proves
    // that the subscription ended.
    map.Set({});
    watcher.Poll();
    EXPECT_TRUE(seen.Take().empty()) << "unsubscribed";
}

TEST(SerialPortWatcher, SeesTheMapsOwnChangesAtOnce) {
    SetScanDevices(false);
    // Scanning is already off, so real devices are neither among the starting ports nor reported
    // later.
    SerialPortWatcher watcher;
    Seen seen;
    auto subscription = watcher.Subscribe([&](const SerialPortEvent& e) {
        seen.Add(e);
        EXPECT_EQ(e.port.kernelName, "\\Device\\usbmdm41");
    });
    AddSerialPort(41, "/dev/pts/90", "\\Device\\usbmdm41");
    EXPECT_THAT(seen.Take(), ElementsAre("+COM41=/dev/pts/90")) << "before AddSerialPort returned";
    AddSerialPort(41, "/dev/pts/90", "\\Device\\usbmdm41");
    EXPECT_TRUE(seen.Take().empty()) << "nothing changed";
    // The removal event carries the entry as it last stood, kernel name included, which the
    // callback checks for both kinds of event.
    RemoveSerialPort(41);
    EXPECT_THAT(seen.Take(), ElementsAre("-COM41=/dev/pts/90"));
    SetScanDevices(true);
}

TEST(SerialPortWatcher, ItsThreadLooksEvery200MsOfThePlatformClock) {
    // Declared before the watcher, the test clock is in place when the watcher's thread starts and
    // is destroyed only after the watcher.
    platform::ScopedTestClock clock;
    FakeMap map;
    SerialPortWatcher watcher(map.Source());
    Seen seen;
    auto subscription = watcher.Subscribe([&](const SerialPortEvent& e) { seen.Add(e); });
    // The watcher started from an empty map, so this port counts as an arrival and not as one of
    // the first ports.
    map.Set({Port(5, "/dev/ttyUSB1")});
    // One full interval passes on the test clock at once; only the wait below takes real time.
    clock->Advance(SerialPortWatcher::kPollIntervalMs);
    std::thread::id on;
    ASSERT_TRUE(seen.WaitFor(1, on));
    EXPECT_NE(on, std::this_thread::get_id()) << "found by the watcher's own thread";
    EXPECT_THAT(seen.Take(), ElementsAre("+COM5=/dev/ttyUSB1"));
}

// Ports that come and go on several threads while the watcher's thread looks too: every change is
// seen once, in order per port.
TEST(SerialPortWatcher, ChangesOfSeveralThreads) {
    SetScanDevices(false);
    platform::ScopedTestClock clock;
    SerialPortWatcher watcher;
    std::mutex mutex;
    std::map<std::string, std::vector<char>> perPort;
    auto subscription = watcher.Subscribe([&](const SerialPortEvent& e) {
        // The callback can run during a change made by one of the four threads as well as on the
        // watcher's own, so the map needs a lock.
        std::lock_guard lock(mutex);
        perPort[e.port.name].push_back(e.kind == SerialPortEvent::Kind::Arrival ? '+' : '-');
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &clock] {
            // Each thread keeps to one port, 50 to 53, so the order of events within a port is
            // fixed however the threads interleave.
            const int com = 50 + t;
            for (int i = 0; i < 50; ++i) {
                AddSerialPort(com, "/dev/pts/" + std::to_string(200 + t));
                // Four threads with 50 steps of 20 ms move the clock by 4000 ms, or 20 poll
                // intervals, so the watcher's thread has looks falling due amid the changes.
                clock->Advance(20);
                RemoveSerialPort(com);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(perPort.size(), 4u);
    for (const auto& [name, kinds] : perPort) {
        // Fifty rounds of one arrival and one removal make 100 events. A change published twice or
        // missed would break the count or the alternation, in which even positions are arrivals.
        ASSERT_EQ(kinds.size(), 100u) << name;
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            EXPECT_EQ(kinds[i], i % 2 == 0 ? '+' : '-') << name << " event " << i;
        }
    }
    SetScanDevices(true);
}
