#pragma once

// The window's device handling as the tests need it: a USB device that arrives during a run is bound
// to the first slot that may take it (its path and port handed over, the USB link bound), and every
// arrival and removal of a slot's device becomes that slot's device event. Events come from the process
// bus on any thread and are handled on the GUI thread in order.

#include "app_gui/source/RunEngine.h"
#include "app_gui/source/SequencerPort.h"
#include "platform/usb/UsbBus.h"

#include <functional>
#include <string>

namespace runfakes {

class DeviceBinder {
public:
    using Post = std::function<void(std::function<void()>)>;

    // Without `postToGui` the binder only handles the events it is given.
    DeviceBinder(CRunEngine& engine, Post postToGui) : m_engine(engine) {
        if (!postToGui) {
            return;
        }
        m_subscription = platform::usb::ProcessBus()->Subscribe(
            [post = std::move(postToGui), this](const platform::usb::UsbEvent& e) {
                post([this, e] { Handle(e); });
            });
    }
    ~DeviceBinder() { m_subscription.Reset(); }
    DeviceBinder(const DeviceBinder&) = delete;
    DeviceBinder& operator=(const DeviceBinder&) = delete;

    void Handle(const platform::usb::UsbEvent& e) {
        if (!m_engine.IsRunning()) {
            return;
        }
        const std::string& name = e.device.interfaceName;
        const int slot = m_engine.SlotHolding(name);
        if (e.kind == platform::usb::UsbEvent::Kind::Removal) {
            if (slot >= 0) {
                m_engine.OnDeviceEvent(slot, MMI_EVENT_DEVICE_REMOVAL);
            }
            return;
        }
        if (slot >= 0) {
            m_engine.OnDeviceEvent(slot, MMI_EVENT_DEVICE_ARRIVAL);
            return;
        }
        if (m_engine.BoundCount() >= m_engine.MaxDevices()) {
            ++refused;
            return;
        }
        for (int s = 0; s < m_engine.MaxDevices(); ++s) {
            if (m_engine.IsSlotAvailable(s)) {
                ISequencerPort& port = m_engine.Sequencer(s);
                port.SetDevicePath(name);
                port.SetPortNumber(e.device.instanceId.substr(e.device.instanceId.size() - 1));
                port.BindUsbLink();
                m_engine.SetInstance(s, name);
                m_engine.OnDeviceEvent(s, MMI_EVENT_DEVICE_ARRIVAL);
                return;
            }
        }
        ++refused;
    }

    int refused = 0;

private:
    CRunEngine& m_engine;
    platform::usb::Subscription m_subscription;
};

} // namespace runfakes
