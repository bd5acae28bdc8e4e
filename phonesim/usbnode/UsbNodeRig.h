#pragma once

#include "phonesim/usb/DfuDevice.h"
#include "phonesim/usb/MessageHandler.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace phonesim {

// Simulated phones behind emulated usbfs device nodes, for the unchanged libusb road: a umockdev
// testbed shows each phone in sysfs and as /dev/bus/usb/BBB/DDD, and an ioctl handler of ours answers
// the usbfs requests libusb sends, handing every control and bulk URB to the phone's DfuDevice.
// Only a process preloaded with libumockdev-preload can host it (tests/support/umockdev-run), and
// only one rig at a time; child processes (dfu-util) reach the same phones through UMOCKDEV_DIR.
//
// Locations are "B-P": one port below the root hub of bus B. A device comes on the bus with a new
// device number at every arrival, as a kernel numbers it: the lowest free number after the last one
// given, wrapping within 1-127 (the root hub holds 1). A device whose AccessDenied() is set as it
// arrives has a node whose open fails with EACCES, for root too, as usbfs refuses a node the user may
// not write. Buses and transports opened on the rig's phones must go before the rig.
class UsbNodeRig {
public:
    // "" when this process can host the rig; otherwise why not (a test's skip message).
    static std::string Unavailable();

    UsbNodeRig();
    ~UsbNodeRig();
    UsbNodeRig(const UsbNodeRig&) = delete;
    UsbNodeRig& operator=(const UsbNodeRig&) = delete;

    struct Phone {
        std::string name;     // the section's
        std::string location; // "" when it failed to plug or starts off the bus
        std::shared_ptr<DfuDevice> device;
        std::shared_ptr<MessageHandler> handler; // the phone behind the device (a PhoneHandler)
    };

    // Plugs `device` at `location` (empty: the lowest free port of bus 1) and returns the location;
    // "" when the location is taken or not of the "B-P" form, or its bus has no device number left.
    std::string Plug(std::shared_ptr<DfuDevice> device, std::string_view location = {});
    // The phones of a simulator text (the KORVANE_SIM form), each plugged as the simulated bus plugs
    // it, paths in it taken from `folder`; what a section gets wrong goes to `errors`. The phone
    // handler ("phone") is there once phonesim::RegisterPhoneHandler() ran.
    std::vector<Phone> PlugText(std::string_view text, std::vector<std::string>& errors,
                                const std::filesystem::path& folder = {});

    // The cable is pulled: a request in flight ends with -ESHUTDOWN, the node goes (the removal uevent
    // is sent before this returns), later requests on an open node fail with ENODEV, and the phone
    // loses its power.
    bool Unplug(std::string_view location);
    // The device leaves now and comes back on its port after `delayMs` with a new device number,
    // showing `descriptors` from then on when given.
    bool Reenumerate(std::string_view location, uint32_t delayMs,
                     std::optional<DfuDescriptors> descriptors = std::nullopt);
    // A bus reset makes the device re-enumerate (back after `delayMs`), as a phone that changes its
    // descriptors on reset does; the reset answers ENODEV. None: a reset reaches the device.
    void SetReenumerateOnReset(std::string_view location, std::optional<uint32_t> delayMs);
    // A device that never answers: its URBs are held until the host discards them (or the cable goes).
    void SetNeverAnswers(std::string_view location, bool on);
    // URBs of the device held now.
    std::size_t HeldRequests(std::string_view location) const;
    // How often a host asked the device's present node for a done URB (REAPURB, REAPURBNDELAY).
    std::size_t ReapRequests(std::string_view location) const;

    // Whether the device is on the bus; WaitPresent waits at most `timeoutMs` for it to be so.
    bool Present(std::string_view location) const;
    bool WaitPresent(std::string_view location, bool present, uint32_t timeoutMs) const;
    std::shared_ptr<DfuDevice> Device(std::string_view location) const;
    // Its node as the host opens it ("/dev/bus/usb/001/005"); "" while off the bus.
    std::string NodePath(std::string_view location) const;
    // The mode of its node (chmod), also for the node of every later arrival; a denied node keeps
    // refusing its open.
    bool SetNodeMode(std::string_view location, mode_t mode);
    // Lets other users read the testbed (sysfs and nodes keep their own modes), for a host process
    // that dropped to another user, and returns its folder: a folder above it may still keep them out.
    std::filesystem::path ShareWithOtherUsers();

    // For tests: `hook` runs on the rig's thread at each step, so that a test can act inside the
    // rig's windows: Arriving, when a device is about to come on the bus (an unplug from another thread
    // then waits for the arrival to end); Answered, when a device answered a request, before the host
    // sees the answer; Removing, before the rig's thread takes devices that left off the testbed.
    // Empty: none.
    enum class Step { Arriving, Answered, Removing };
    void SetStepHookForTesting(std::function<void(Step, const std::string& location)> hook);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace phonesim
