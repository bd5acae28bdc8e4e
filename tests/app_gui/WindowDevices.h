#pragma once

// The window's own device handling over a run engine without the rest of the window: the bus's events,
// from whatever thread, queued for the GUI thread in their place among the workers' reports (as the
// window queues them) and handled there by CDeviceArrival with the link choice (USB) and software
// backdoor it works with.

#include "devices/Backdoor.h"
#include "devices/DeviceArrival.h"
#include "devices/SerialPanelModel.h"
#include "platform/usb/UsbBus.h"
#include "run/EngineSlotWorkerLinks.h"

#include <functional>
#include <string>

namespace runfakes {

class WindowDevices {
public:
    WindowDevices(CRunEngine& engine, CMainLog& log, IMainView& view, platform::ui::IDialogs& dialogs,
                  std::function<CTargetConfig*()> currentTarget)
        : m_links(engine),
          m_serial({&view, &dialogs, &log, &m_links, std::move(currentTarget), [](const std::string&) {}}),
          m_backdoor(log), m_arrival(log, engine, m_links, m_serial, m_backdoor) {
        m_serial.OnRadioUsb();
        m_subscription =
            platform::usb::ProcessBus()->Subscribe([&engine, this](const platform::usb::UsbEvent& e) {
                engine.PostToWindow([this, e] { m_arrival.OnUsbEvent(e); });
            });
    }
    ~WindowDevices() { m_subscription.Reset(); }
    WindowDevices(const WindowDevices&) = delete;
    WindowDevices& operator=(const WindowDevices&) = delete;

private:
    CEngineSlotWorkerLinks m_links;
    CSerialPanelModel m_serial;
    CBackdoor m_backdoor;
    CDeviceArrival m_arrival;
    platform::usb::Subscription m_subscription;
};

} // namespace runfakes
