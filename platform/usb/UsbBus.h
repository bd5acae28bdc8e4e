#pragma once

#include "platform/thread/EventHub.h"
#include "platform/usb/UsbTransport.h"
#include "platform/usb/UsbTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::usb {

// Listeners stay registered while their subscription lives (platform/thread/EventHub.h).
using Subscription = platform::Subscription;
using EventHub = platform::EventHub<UsbEvent>;

// The download devices present on one bus, with arrival and removal events.
class KORVANE_USB_API UsbBus {
public:
    using Listener = std::function<void(const UsbEvent&)>;

    UsbBus();
    virtual ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // The present download devices, ordered by location.
    virtual std::vector<UsbDeviceInfo> Devices() = 0;

    // Opens the device of that interface name (compared without regard to case). On failure returns
    // nullptr and sets `error`: NotFound when no such device is present, Busy when another transport
    // holds it, Access when the system refuses it. The transport must be closed before the bus ends:
    // it uses the bus while it lives, and a bus may wait at its end for the transports still open.
    virtual std::unique_ptr<UsbTransport> Open(std::string_view interfaceName, UsbError& error) = 0;

    // The present device of that interface name.
    std::optional<UsbDeviceInfo> Find(std::string_view interfaceName);

    // Registers a listener for the arrivals and removals from now on (present devices are not
    // replayed: ask Devices()). Events reach listeners one at a time and in the order they happened,
    // on the thread that caused them (a transfer that made the device leave, the bus's event thread,
    // a simulator call). A listener may call the bus; it must not block waiting for another thread
    // that uses the bus.
    [[nodiscard]] Subscription Subscribe(Listener listener);

protected:
    // For back-ends: queue an event while holding the lock that orders the change, then deliver
    // after releasing it. Publish does both.
    void Enqueue(UsbEvent event);
    void DeliverPending();
    void Publish(UsbEvent event);

private:
    std::shared_ptr<EventHub> hub_;
};

// Back-ends by name. "libusb" is built in; the simulator registers "sim".
using BusFactory = std::function<std::unique_ptr<UsbBus>()>;
KORVANE_USB_API void RegisterBackend(const std::string& name, BusFactory factory);
KORVANE_USB_API bool HasBackend(const std::string& name);
// A new bus of that back-end; nullptr when no back-end has that name.
KORVANE_USB_API std::unique_ptr<UsbBus> CreateBus(const std::string& name);

// The back-end chosen for this process: KORVANE_USB, "libusb" when unset or empty.
KORVANE_USB_API std::string SelectedBackend();

// The bus of the process, shared by the program and the link libraries it loads. Created on first use
// from SelectedBackend(); an unknown back-end gives an empty bus and a message on stderr.
KORVANE_USB_API std::shared_ptr<UsbBus> ProcessBus();
// Replaces the bus of the process (nullptr: the next ProcessBus() creates one again). Programs reset it
// before they end, so that no device outlives what its handlers use.
KORVANE_USB_API void SetProcessBus(std::shared_ptr<UsbBus> bus);

// Installs a bus as the process bus for a scope (tests).
class KORVANE_USB_API ScopedProcessBus {
public:
    explicit ScopedProcessBus(std::shared_ptr<UsbBus> bus);
    ~ScopedProcessBus();
    ScopedProcessBus(const ScopedProcessBus&) = delete;
    ScopedProcessBus& operator=(const ScopedProcessBus&) = delete;

private:
    std::shared_ptr<UsbBus> previous_;
};

} // namespace platform::usb
