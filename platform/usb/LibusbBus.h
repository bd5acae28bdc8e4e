#pragma once

#include "platform/usb/UsbBus.h"

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::usb {

// The bus of real download devices through libusb-1.0: devices whose active configuration has a
// DFU-class interface, narrowed to the KORVANE_USB_ALLOW list when it is set. Without a USB subsystem
// the bus is empty. Its transports must be closed before it ends: its end waits for them, and says
// once on stderr which devices it waits for when that takes more than a few seconds (on the platform
// clock).
struct LibusbTimeouts {
    unsigned controlMs = 5000;
    // A bulk transfer gets this and one more millisecond for every 256 bytes (256 KB/s, a slow
    // full-speed device).
    unsigned bulkMs = 5000;
};
KORVANE_USB_API std::unique_ptr<UsbBus> CreateLibusbBus(LibusbTimeouts timeouts = {});

// KORVANE_USB_ALLOW: "vvvv:pppp" items (hex) separated by commas or blanks. Items that do not parse
// are reported in `bad` and left out.
KORVANE_USB_API std::vector<std::pair<uint16_t, uint16_t>> ParseAllowList(std::string_view text,
                                                                          std::vector<std::string>& bad);

namespace detail {
// Tests only: called inside the bus's maker between its two start steps (hotplug registration and
// the first scan), where a device may come or go. nullptr: none.
using StartStepHook = void (*)();
KORVANE_USB_API void SetStartStepHookForTesting(StartStepHook hook);
// Tests only: called when a bus's end finds `open` transports not closed yet, before it waits for
// them. nullptr: none.
using EndWaitHook = void (*)(unsigned open);
KORVANE_USB_API void SetEndWaitHookForTesting(EndWaitHook hook);
// Tests only: the libusb contexts made for open devices by every bus of the process so far.
KORVANE_USB_API unsigned DeviceContextsMadeForTesting();
} // namespace detail

} // namespace platform::usb
