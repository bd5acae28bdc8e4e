#pragma once

#include "platform/usb/UsbTypes.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// One row of the USB list.
struct UsbListRow {
    enum class State {
        OnBus,     // a download device on the bus
        OffBus,    // in its port but off the bus: re-enumerating, or its phone left of its own
        Unplugged, // taken out by Unplug, waiting for Plug
    };

    std::string vidPid;        // "VVVV:PPPP"
    std::string location;      // "1-3"
    std::string instanceId;    // USB\VID_vvvv&PID_pppp\LOC&...
    std::string interfaceName; // \\?\USB#VID_...
    std::string slot;          // "Device n" of the slot serving it, empty for none
    State state = State::OnBus;

    // What the Slot column shows: the slot, and where the phone is when it is not on the bus.
    std::string SlotText() const;
};

using SlotLookup = std::function<std::optional<int>(const std::string& interfaceName)>;

// Every phone the list knows, in location order whatever it does: a row keeps its place while its
// phone re-enumerates, leaves the bus or is unplugged by hand.
std::vector<UsbListRow> UsbListRows(const std::vector<platform::usb::UsbDeviceInfo>& present,
                                    const std::vector<platform::usb::UsbDeviceInfo>& offBus,
                                    const std::vector<platform::usb::UsbDeviceInfo>& unplugged,
                                    const SlotLookup& slotOf);

// The operator's hand on the cable of simulated phones. A pulled cable takes the phone's power (the
// phones have no battery): put back, the phone starts in its boot ROM with its flash and OTP kept.
class IUsbCable {
public:
    static constexpr uint32_t kReplugDelayMs = 300;

    virtual ~IUsbCable() = default;
    // Pulled out and put back in after kReplugDelayMs.
    virtual bool Replug(const std::string& interfaceName) = 0;
    virtual bool Unplug(const std::string& interfaceName) = 0;
    // Back in at the port it was pulled from.
    virtual bool Plug(const std::string& interfaceName) = 0;
    virtual std::vector<platform::usb::UsbDeviceInfo> Unplugged() const = 0;
    // The phones whose cable is in but which are off the bus.
    virtual std::vector<platform::usb::UsbDeviceInfo> OffBus() const = 0;
};
