#pragma once

#include "platform/usb/UsbTypes.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// One row of the USB list.
struct UsbListRow {
    std::string vidPid;        // "VVVV:PPPP"
    std::string location;      // "1-3"
    std::string instanceId;    // USB\VID_vvvv&PID_pppp\LOC&...
    std::string interfaceName; // \\?\USB#VID_...
    std::string slot;          // "Device n" of the slot serving it, empty for none
    bool plugged = true;       // false: taken off the bus by Unplug, waiting for Plug
};

using SlotLookup = std::function<std::optional<int>(const std::string& interfaceName)>;

// The present devices in bus order, then the ones unplugged by hand, which keep their row.
std::vector<UsbListRow> UsbListRows(const std::vector<platform::usb::UsbDeviceInfo>& present,
                                    const std::vector<platform::usb::UsbDeviceInfo>& unplugged,
                                    const SlotLookup& slotOf);

// The operator's hand on the cable of simulated phones: plugged again after a moment, pulled out, put
// back in at the same port.
class IUsbCable {
public:
    static constexpr uint32_t kReplugDelayMs = 300;

    virtual ~IUsbCable() = default;
    virtual bool Replug(const std::string& interfaceName) = 0;
    virtual bool Unplug(const std::string& interfaceName) = 0;
    virtual bool Plug(const std::string& interfaceName) = 0;
    virtual std::vector<platform::usb::UsbDeviceInfo> Unplugged() const = 0;
};
