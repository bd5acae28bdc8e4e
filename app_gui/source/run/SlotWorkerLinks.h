#pragma once

#include <optional>
#include <string>

// What the link-type choice, the serial ports and the device arrival do to the slots' sequencers. The
// calls name the slot; SelectSequencer makes that slot's sequencer the window's current one, as the
// window does before it acts on a sequencer.
class ISlotWorkerLinks {
public:
    static constexpr int kSlots = 8;

    virtual ~ISlotWorkerLinks() = default;
    virtual void SelectSequencer(int slot) = 0;
    // Which link the slot's run steps take.
    virtual void SetLinkSelected(int slot, bool usb) = 0;
    // Binds the USB or the serial link library into the slot's sequencer; false when it did not bind.
    virtual bool BindLink(int slot, bool usb) = 0;
    // The bound library's version text; nothing while unbound.
    virtual std::optional<std::string> LinkVersion(int slot) const = 0;
    // "<library file>: <why>" of the slot's last binding that failed.
    virtual std::string BindFailure(int slot) const = 0;
    virtual void SetDevicePath(int slot, const std::string& path) = 0;
    virtual void SetPortNumber(int slot, const std::string& text) = 0;
};
