#include "phonesim/usb/SimBus.h"

#include "platform/clock/Clock.h"

#include <algorithm>
#include <chrono>

namespace phonesim {

namespace usb = platform::usb;
using usb::TransferResult;
using usb::UsbError;

namespace {

// How often the bus's thread looks at the clock while a device is away: the test clock moves without
// real time passing, so the thread cannot sleep until the due time.
constexpr std::chrono::milliseconds kSchedulerPoll{5};

bool Due(uint32_t dueTick) {
    return static_cast<int32_t>(platform::TickMs() - dueTick) >= 0;
}

} // namespace

struct SimBus::Slot {
    std::shared_ptr<DfuDevice> device;
    uint8_t bus = 1;
    std::vector<uint8_t> ports;
    usb::UsbDeviceInfo info; // as last plugged in
    bool present = false;
    uint32_t dueTick = 0; // while away: when it comes back
    bool claimed = false; // a transport holds it open
    uint64_t attachment = 0;

    void Arrive() {
        attachment = device->Attach();
        const DfuDescriptors d = device->Descriptors();
        info = usb::MakeDeviceInfo(d.vendorId, d.productId, bus, ports);
        present = true;
        claimed = false;
    }
};

class SimBus::Transport final : public usb::UsbTransport {
public:
    Transport(SimBus& bus, std::shared_ptr<Slot> slot, uint64_t attachment, usb::UsbDeviceInfo info)
        : bus_(bus), slot_(std::move(slot)), attachment_(attachment), info_(std::move(info)) {}

    ~Transport() override { bus_.Release(slot_, attachment_); }

    TransferResult Control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                           std::span<uint8_t> data) override {
        if (data.size() > 0xFFFF) {
            return TransferResult::Failed(UsbError::InvalidParam);
        }
        return Finish(slot_->device->Control(attachment_, bmRequestType, bRequest, wValue, wIndex, data));
    }

    TransferResult ControlOut(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                              std::span<const uint8_t> data) override {
        if (data.size() > 0xFFFF || (bmRequestType & usb::kRequestDirectionIn) != 0) {
            return TransferResult::Failed(UsbError::InvalidParam);
        }
        return Finish(slot_->device->ControlOut(attachment_, bmRequestType, bRequest, wValue, wIndex, data));
    }

    TransferResult BulkOut(std::span<const uint8_t> data) override {
        if (!slot_->device->Descriptors().bulk) {
            return TransferResult::Failed(UsbError::NotSupported);
        }
        return Finish(slot_->device->BulkOut(attachment_, data));
    }

    TransferResult BulkIn(std::span<uint8_t> data) override {
        if (!slot_->device->Descriptors().bulk) {
            return TransferResult::Failed(UsbError::NotSupported);
        }
        return Finish(slot_->device->BulkIn(attachment_, data));
    }

    UsbError Reset() override {
        TransferResult r = Finish(slot_->device->BusReset(attachment_));
        if (r.error != UsbError::NoDevice) {
            return r.error;
        }
        // It re-enumerated: serve it again where its name is now.
        std::shared_ptr<Slot> bound;
        uint64_t attachment = 0;
        if (!bus_.Rebind(info_.interfaceName, bound, attachment)) {
            return UsbError::NoDevice;
        }
        bus_.Release(slot_, attachment_);
        slot_ = std::move(bound);
        attachment_ = attachment;
        return Finish(slot_->device->BusReset(attachment_)).error;
    }

    const usb::UsbDeviceInfo& Info() const override { return info_; }

private:
    TransferResult Finish(DeviceResult result) {
        bus_.Apply(slot_, result.action);
        return result.transfer;
    }

    SimBus& bus_;
    std::shared_ptr<Slot> slot_;
    uint64_t attachment_;
    usb::UsbDeviceInfo info_;
};

SimBus::SimBus() : scheduler_([this] { SchedulerLoop(); }) {}

SimBus::~SimBus() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    scheduler_.join();
    std::lock_guard lock(mutex_);
    for (auto& slot : slots_) {
        slot->device->Detach();
    }
}

std::string SimBus::Plug(std::shared_ptr<DfuDevice> device, std::string_view location) {
    if (!device) {
        return {};
    }
    auto slot = std::make_shared<Slot>();
    slot->device = std::move(device);
    std::string name;
    {
        std::lock_guard lock(mutex_);
        auto taken = [&](uint8_t bus, const std::vector<uint8_t>& ports) {
            return std::any_of(slots_.begin(), slots_.end(),
                               [&](const auto& s) { return s->bus == bus && s->ports == ports; });
        };
        if (std::any_of(slots_.begin(), slots_.end(),
                        [&](const auto& s) { return s->device == slot->device; })) {
            return {};
        }
        if (location.empty()) {
            uint8_t port = 1;
            while (port < 255 && taken(1, {port})) {
                ++port;
            }
            slot->ports = {port};
        } else if (!usb::ParseLocation(location, slot->bus, slot->ports)) {
            return {};
        }
        if (taken(slot->bus, slot->ports)) {
            return {};
        }
        slot->Arrive();
        name = slot->info.interfaceName;
        slots_.push_back(slot);
        Enqueue({usb::UsbEvent::Kind::Arrival, slot->info});
    }
    DeliverPending();
    return name;
}

bool SimBus::Unplug(std::string_view interfaceName) {
    {
        std::lock_guard lock(mutex_);
        auto slot = FindLocked(interfaceName, false);
        if (!slot) {
            return false;
        }
        LeaveLocked(slot, std::nullopt);
    }
    DeliverPending();
    return true;
}

bool SimBus::Reenumerate(std::string_view interfaceName, uint32_t delayMs,
                         std::optional<DfuDescriptors> descriptors) {
    {
        std::lock_guard lock(mutex_);
        auto slot = FindLocked(interfaceName, true);
        if (!slot) {
            return false;
        }
        slot->device->Detach(std::move(descriptors));
        LeaveLocked(slot, delayMs);
    }
    wake_.notify_all();
    DeliverPending();
    return true;
}

std::shared_ptr<DfuDevice> SimBus::Device(std::string_view interfaceName) const {
    std::lock_guard lock(mutex_);
    auto slot = FindLocked(interfaceName, false);
    return slot ? slot->device : nullptr;
}

void SimBus::RunDue() {
    {
        std::lock_guard lock(mutex_);
        for (auto& slot : slots_) {
            if (!slot->present && Due(slot->dueTick)) {
                slot->Arrive();
                Enqueue({usb::UsbEvent::Kind::Arrival, slot->info});
            }
        }
    }
    DeliverPending();
}

std::vector<usb::UsbDeviceInfo> SimBus::Devices() {
    RunDue();
    std::vector<usb::UsbDeviceInfo> devices;
    {
        std::lock_guard lock(mutex_);
        for (const auto& slot : slots_) {
            if (slot->present) {
                devices.push_back(slot->info);
            }
        }
    }
    std::sort(devices.begin(), devices.end(), usb::LocationLess);
    return devices;
}

std::unique_ptr<usb::UsbTransport> SimBus::Open(std::string_view interfaceName, UsbError& error) {
    RunDue();
    std::lock_guard lock(mutex_);
    auto slot = FindLocked(interfaceName, true);
    if (!slot) {
        error = UsbError::NotFound;
        return nullptr;
    }
    if (slot->claimed) {
        error = UsbError::Busy; // as libusb: the download interface is claimed by another handle
        return nullptr;
    }
    slot->claimed = true;
    error = UsbError::None;
    return std::make_unique<Transport>(*this, slot, slot->attachment, slot->info);
}

std::shared_ptr<SimBus::Slot> SimBus::FindLocked(std::string_view interfaceName, bool presentOnly) const {
    for (const auto& slot : slots_) {
        if ((slot->present || !presentOnly) && usb::SameName(slot->info.interfaceName, interfaceName)) {
            return slot;
        }
    }
    return nullptr;
}

// The device leaves: a removal event when it was present; then it is away until the delay is over,
// or gone for good without one.
void SimBus::LeaveLocked(const std::shared_ptr<Slot>& slot, std::optional<uint32_t> returnDelayMs) {
    if (slot->present) {
        slot->device->Detach();
        slot->present = false;
        slot->claimed = false;
        Enqueue({usb::UsbEvent::Kind::Removal, slot->info});
    }
    if (returnDelayMs) {
        slot->dueTick = platform::TickMs() + *returnDelayMs;
    } else {
        slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
    }
}

void SimBus::Apply(const std::shared_ptr<Slot>& slot, const std::optional<BusAction>& action) {
    if (!action) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (std::find(slots_.begin(), slots_.end(), slot) == slots_.end() || !slot->present) {
            return; // taken off meanwhile
        }
        LeaveLocked(slot, action->kind == BusAction::Kind::Reenumerate
                              ? std::optional<uint32_t>(action->delayMs)
                              : std::nullopt);
    }
    wake_.notify_all();
    DeliverPending();
}

void SimBus::Release(const std::shared_ptr<Slot>& slot, uint64_t attachment) {
    std::lock_guard lock(mutex_);
    if (slot->attachment == attachment) {
        slot->claimed = false;
    }
}

bool SimBus::Rebind(std::string_view interfaceName, std::shared_ptr<Slot>& bound, uint64_t& attachment) {
    RunDue();
    std::lock_guard lock(mutex_);
    auto slot = FindLocked(interfaceName, true);
    if (!slot || slot->claimed) {
        return false;
    }
    slot->claimed = true;
    bound = slot;
    attachment = slot->attachment;
    return true;
}

void SimBus::SchedulerLoop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const bool away =
            std::any_of(slots_.begin(), slots_.end(), [](const auto& s) { return !s->present; });
        if (!away) {
            wake_.wait(lock);
            continue;
        }
        wake_.wait_for(lock, kSchedulerPoll);
        if (stop_) {
            break;
        }
        lock.unlock();
        RunDue();
        lock.lock();
    }
}

} // namespace phonesim
