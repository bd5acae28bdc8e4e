#pragma once

#include "phonesim/usb/DfuDevice.h"
#include "platform/usb/UsbBus.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace phonesim {

// The simulated USB bus (the "sim" back-end): simulated download devices plugged into ports, with
// the same names, arrival and removal events as real ones. A device that re-enumerates comes back on
// its port after a delay measured on the platform clock, so tests on a test clock never wait: the
// devices that are due come back whenever the bus is asked for its devices or to open one, and a
// thread of the bus brings them back for listeners that only wait for the event. A device that leaves
// the bus of its own (its phone crashed or runs its application) keeps its port: its cable is still
// in. Only the hand on the cable (Unplug, Replug) takes the phone's power.
// Transports opened on the bus must not outlive it.
class SimBus final : public platform::usb::UsbBus {
public:
    SimBus();
    ~SimBus() override;

    // Plugs `device` at `location` ("1-3", "2-1.4"; empty: the lowest free port of bus 1) and returns
    // its interface name; "" when the location is taken or not valid or the device is plugged already.
    std::string Plug(std::shared_ptr<DfuDevice> device, std::string_view location = {});

    // Plugs `device` in after `delayMs` (on the platform clock, as a re-enumeration comes back) and
    // returns the location it will arrive at; "" as Plug refuses.
    std::string PlugAfter(std::shared_ptr<DfuDevice> device, std::string_view location, uint32_t delayMs);

    // The lowest free port of bus 1 ("1-3"), leaving out `alsoTaken` (locations promised elsewhere).
    std::string FreeLocation(const std::vector<std::string>& alsoTaken = {}) const;

    // Where `device` plugs in at `location` later, for a phone that comes back on its own. The bus
    // keeps the device for its own life, also while it is off the bus; the socket keeps nothing alive.
    std::shared_ptr<BusSocket> SocketFor(std::shared_ptr<DfuDevice> device, std::string location);

    // The cable is pulled: the device leaves its port and its phone loses power; false when no device
    // has that name.
    bool Unplug(std::string_view interfaceName);

    // The cable is pulled and put back in after `delayMs`: the phone loses power and the device arrives
    // on its port again (a phone that left the bus of its own too); false when no device has that name.
    bool Replug(std::string_view interfaceName, uint32_t delayMs);

    // Takes the device off now and plugs it in again on its port after `delayMs`, showing
    // `descriptors` from then on when given; false when no present device has that name.
    bool Reenumerate(std::string_view interfaceName, uint32_t delayMs,
                     std::optional<DfuDescriptors> descriptors = std::nullopt);

    // The device plugged under that name, also while it is off the bus.
    std::shared_ptr<DfuDevice> Device(std::string_view interfaceName) const;

    // The devices in their ports but off the bus (re-enumerating, or left of their own), as they were
    // last on it, in location order.
    std::vector<platform::usb::UsbDeviceInfo> OffBus() const;

    // Brings back the devices whose delay is over.
    void RunDue();

    std::vector<platform::usb::UsbDeviceInfo> Devices() override;
    std::unique_ptr<platform::usb::UsbTransport> Open(std::string_view interfaceName,
                                                      platform::usb::UsbError& error) override;

private:
    class Transport;
    class Socket;
    struct Slot;
    struct Guard;

    // A new slot for `device` at `location` (empty: the lowest free port), or nullptr as Plug refuses.
    std::shared_ptr<Slot> NewSlotLocked(std::shared_ptr<DfuDevice> device, std::string_view location);

    std::shared_ptr<Slot> FindLocked(std::string_view interfaceName, bool presentOnly) const;
    void LeaveLocked(const std::shared_ptr<Slot>& slot, std::optional<uint32_t> returnDelayMs);
    void Apply(const std::shared_ptr<Slot>& slot, const std::optional<BusAction>& action);
    void Release(const std::shared_ptr<Slot>& slot, uint64_t attachment);
    bool Rebind(std::string_view interfaceName, std::shared_ptr<Slot>& bound, uint64_t& attachment);
    void SchedulerLoop();

    std::shared_ptr<Guard> guard_; // what the sockets reach the bus through, cut when it goes
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Slot>> slots_;
    std::vector<std::shared_ptr<DfuDevice>> kept_; // the devices of sockets: they leave and come back
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread scheduler_;
};

} // namespace phonesim
