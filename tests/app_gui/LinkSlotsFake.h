/*
 * Stands in for the slots' sequencers: calls that change a slot are written as text into one
 * shared list, and Of() picks one slot's entries out of it in call order. BindLink() also keeps
 * which link the slot holds, and LinkVersion() answers from that, so a version comes only after a
 * successful bind of the same slot. SerialServices() bundles such slots with a view, dialogs and a
 * log for the serial panel's model; it keeps their addresses, so they must outlive the services.
 */
#pragma once

// The slots' sequencers as the link choice and the device arrival reach them, recording every call.

#include "devices/SerialPanelModel.h"
#include "run/SlotWorkerLinks.h"

#include <functional>

#include <optional>
#include <string>
#include <vector>

namespace linkfakes {

class FakeLinkSlots : public ISlotWorkerLinks {
public:
    std::vector<std::string> calls; // "<slot> <call> [argument]"
    bool bindOk = true;
    std::string usbVersion = "USB_QVRM_2.5.2";
    std::string uartVersion = "UART_QVRM_1.3.0";
    int selected = -1;

    void SelectSequencer(int slot) override {
        selected = slot;
        Call(slot, "select");
    }
    void SetLinkSelected(int slot, bool usb) override { Call(slot, usb ? "link usb" : "link uart"); }
    bool BindLink(int slot, bool usb) override {
        Call(slot, usb ? "bind usb" : "bind uart");
        // 1 is USB, 2 is UART and 0 is nothing bound. A failed bind also drops the link of an
        // earlier one. The slot must lie below kSlots, as the index is not checked.
        bound[static_cast<std::size_t>(slot)] = bindOk ? (usb ? 1 : 2) : 0;
        return bindOk;
    }
    std::optional<std::string> LinkVersion(int slot) const override {
        switch (bound[static_cast<std::size_t>(slot)]) {
        case 1:
            return usbVersion;
        case 2:
            return uartVersion;
        default:
            return std::nullopt;
        }
    }
    std::string BindFailure(int) const override { return "libkvruart.so: missing KORVANE_ComOpen"; }
    void SetDevicePath(int slot, const std::string& path) override { Call(slot, "path " + path); }
    void SetPortNumber(int slot, const std::string& text) override { Call(slot, "port " + text); }

    // The calls of one slot, without its slot number.
    std::vector<std::string> Of(int slot) const {
        std::vector<std::string> out;
        // The blank belongs to the prefix: without it slot 1 would also match the calls of slot
        // 10.
        const std::string prefix = std::to_string(slot) + " ";
        for (const std::string& c : calls) {
            if (c.rfind(prefix, 0) == 0) {
                out.push_back(c.substr(prefix.size()));
            }
        }
        return out;
    }

private:
    void Call(int slot, const std::string& what) { calls.push_back(std::to_string(slot) + " " + what); }
    int bound[kSlots] = {};
};

// The serial panel's services over a test's view, dialogs, log and slots; the title is not followed.
inline CSerialPanelModel::Services SerialServices(IMainView& view, platform::ui::IDialogs& dialogs,
                                                  CMainLog& log, ISlotWorkerLinks& slots,
                                                  std::function<CTargetConfig*()> target) {
    CSerialPanelModel::Services s;
    s.view = &view;
    s.dialogs = &dialogs;
    s.log = &log;
    s.linkSlots = &slots;
    s.currentTarget = std::move(target);
    return s;
}

} // namespace linkfakes
