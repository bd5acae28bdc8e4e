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
// thread of the bus brings them back for listeners that only wait for the event.
// Transports opened on the bus must not outlive it.
class SimBus final : public platform::usb::UsbBus {
public:
    SimBus();
    ~SimBus() override;

    // Plugs `device` at `location` ("1-3", "2-1.4"; empty: the lowest free port of bus 1) and returns
    // its interface name; "" when the location is taken or not valid or the device is plugged already.
    std::string Plug(std::shared_ptr<DfuDevice> device, std::string_view location = {});

    // Takes the device off the bus for good; false when no device has that name.
    bool Unplug(std::string_view interfaceName);

    // Takes the device off now and plugs it in again on its port after `delayMs`, showing
    // `descriptors` from then on when given; false when no present device has that name.
    bool Reenumerate(std::string_view interfaceName, uint32_t delayMs,
                     std::optional<DfuDescriptors> descriptors = std::nullopt);

    // The device plugged under that name, also while it is away re-enumerating.
    std::shared_ptr<DfuDevice> Device(std::string_view interfaceName) const;

    // Brings back the devices whose delay is over.
    void RunDue();

    std::vector<platform::usb::UsbDeviceInfo> Devices() override;
    std::unique_ptr<platform::usb::UsbTransport> Open(std::string_view interfaceName,
                                                      platform::usb::UsbError& error) override;

private:
    class Transport;
    struct Slot;

    std::shared_ptr<Slot> FindLocked(std::string_view interfaceName, bool presentOnly) const;
    void LeaveLocked(const std::shared_ptr<Slot>& slot, std::optional<uint32_t> returnDelayMs);
    void Apply(const std::shared_ptr<Slot>& slot, const std::optional<BusAction>& action);
    void Release(const std::shared_ptr<Slot>& slot, uint64_t attachment);
    bool Rebind(std::string_view interfaceName, std::shared_ptr<Slot>& bound, uint64_t& attachment);
    void SchedulerLoop();

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Slot>> slots_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread scheduler_;
};

} // namespace phonesim
