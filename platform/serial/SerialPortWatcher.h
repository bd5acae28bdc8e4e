#pragma once

#include "platform/serial/SerialPortMap.h"
#include "platform/thread/EventHub.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::serial {

// A serial port that came or went: the broadcast a port's arrival and removal make.
struct SerialPortEvent {
    enum class Kind { Arrival, Removal };
    Kind kind = Kind::Arrival;
    SerialPortEntry port; // as the map had it (for a removal, as it was before)
};

// Watches the serial-port map and publishes what changed: a port whose COM number is new arrives, one
// whose number is gone is removed, and one whose number now names another device is removed and
// arrives again. It looks every 200 ms (on the platform clock) and at once, on the caller's thread,
// after AddSerialPort and RemoveSerialPort. Events reach listeners as the USB bus's do: one at a time,
// in order, on the thread that caused them (the watcher's own thread for what it found by looking).
class KORVANE_SERIAL_API SerialPortWatcher {
public:
    using Listener = std::function<void(const SerialPortEvent&)>;
    using Source = std::function<std::vector<SerialPortEntry>()>;

    static constexpr uint32_t kPollIntervalMs = 200;

    // Starts from the map as it is now (its ports are not reported). `source` stands in for the map
    // (tests); `ownThread` false leaves the looking to Poll() and the map's changes.
    explicit SerialPortWatcher(Source source = ListSerialPorts, bool ownThread = true);
    ~SerialPortWatcher();
    SerialPortWatcher(const SerialPortWatcher&) = delete;
    SerialPortWatcher& operator=(const SerialPortWatcher&) = delete;

    // Registers a listener for the changes from now on.
    [[nodiscard]] Subscription Subscribe(Listener listener);

    // Looks at the map now and publishes what changed since the last look.
    void Poll();

    // The ports as last looked at, in COM order.
    std::vector<SerialPortEntry> Ports() const;

    struct State;

private:
    void Run(uint32_t looked);

    std::shared_ptr<State> state_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace platform::serial
