/*
 * Puts a hand-operated cable on top of a simulated USB bus. Unplug asks the bus to drop a phone
 * and keeps its description and device handle in m_unplugged; Plug finds that record by interface
 * name and gives the same device back to the bus at its old location. Replug leaves both halves to
 * the bus and keeps no record.
 */
#include "devices/SimUsbCable.h"

#include "phonesim/usb/SimBus.h"

#include <algorithm>

namespace {

class CSimUsbCable final : public IUsbCable {
public:
    explicit CSimUsbCable(std::shared_ptr<phonesim::SimBus> bus) : m_bus(std::move(bus)) {}

    bool Replug(const std::string& name) override { return m_bus->Replug(name, kReplugDelayMs); }

    bool Unplug(const std::string& name) override {
        std::optional<platform::usb::UsbDeviceInfo> info = m_bus->Find(name);
        // Find yields nothing for a phone that is off the bus, so its description is copied from
        // the OffBus list instead.
        if (!info) {
            // In its port but off the bus: pulled all the same.
            for (const platform::usb::UsbDeviceInfo& off : m_bus->OffBus()) {
                if (platform::usb::SameName(off.interfaceName, name)) {
                    info = off;
                }
            }
        }
        std::shared_ptr<phonesim::DfuDevice> device = m_bus->Device(name);
        // The bus is asked last, so a phone lacking a description or a device stays plugged and no
        // record is made.
        if (!info || !device || !m_bus->Unplug(name)) {
            return false;
        }
        m_unplugged.push_back({*info, std::move(device)});
        return true;
    }

    bool Plug(const std::string& name) override {
        const auto it = std::find_if(m_unplugged.begin(), m_unplugged.end(), [&](const Kept& k) {
            return platform::usb::SameName(k.info.interfaceName, name);
        });
        if (it == m_unplugged.end()) {
            return false;
        }
        // The description saved at Unplug still holds the bus number and port path, which name the
        // port to return to.
        const std::string location = platform::usb::FormatLocation(it->info.bus, it->info.ports);
        if (m_bus->Plug(it->device, location).empty()) {
            return false;
        }
        // Erased only once the bus has returned a non-empty name; after a refusal the record stays
        // and Plug can be tried again.
        m_unplugged.erase(it);
        return true;
    }

    std::vector<platform::usb::UsbDeviceInfo> OffBus() const override { return m_bus->OffBus(); }

    std::vector<platform::usb::UsbDeviceInfo> Unplugged() const override {
        std::vector<platform::usb::UsbDeviceInfo> infos;
        for (const Kept& k : m_unplugged) {
            infos.push_back(k.info);
        }
        return infos;
    }

private:
    struct Kept {
        platform::usb::UsbDeviceInfo info;
        std::shared_ptr<phonesim::DfuDevice> device;
    };

    std::shared_ptr<phonesim::SimBus> m_bus;
    std::vector<Kept> m_unplugged;
};

} // namespace

std::unique_ptr<IUsbCable> MakeSimUsbCable(std::shared_ptr<phonesim::SimBus> bus) {
    if (!bus) {
        return nullptr;
    }
    return std::make_unique<CSimUsbCable>(std::move(bus));
}

std::unique_ptr<IUsbCable> MakeSimUsbCable() {
    // The cast gives null when the process bus is of another type, and the overload above turns
    // that into a null cable.
    return MakeSimUsbCable(std::dynamic_pointer_cast<phonesim::SimBus>(platform::usb::ProcessBus()));
}
