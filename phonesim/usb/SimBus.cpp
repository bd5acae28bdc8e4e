#include "phonesim/usb/SimBus.h"

#include "platform/clock/Clock.h"

#include <algorithm>
#include <chrono>
#include <optional>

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
    // While off the bus: when it comes back; none while it waits for the cable or its phone to bring
    // it back.
    std::optional<uint32_t> due;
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

    // A device without bulk endpoints answers these with NotSupported.
    TransferResult BulkOut(std::span<const uint8_t> data) override {
        return Finish(slot_->device->BulkOut(attachment_, data));
    }

    TransferResult BulkIn(std::span<uint8_t> data) override {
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
    TransferResult Finish(const DeviceResult& result) {
        if (result.action) { // rare: most requests leave the bus as it is
            bus_.Apply(slot_, result.action);
        }
        return result.transfer;
    }

    SimBus& bus_;
    std::shared_ptr<Slot> slot_;
    uint64_t attachment_;
    usb::UsbDeviceInfo info_;
};

// The bus as its sockets see it: gone once the bus begins to go.
struct SimBus::Guard {
    std::mutex mutex;
    SimBus* bus = nullptr;
};

class SimBus::Socket final : public BusSocket {
public:
    Socket(std::shared_ptr<Guard> guard, std::weak_ptr<DfuDevice> device, std::string location)
        : guard_(std::move(guard)), device_(std::move(device)), location_(std::move(location)) {}

    bool PlugIn(uint32_t delayMs) override {
        std::lock_guard lock(guard_->mutex);
        if (guard_->bus == nullptr) {
            return false; // the bus is going, and the devices it keeps with it
        }
        const std::shared_ptr<DfuDevice> device = device_.lock();
        if (!device) {
            return false;
        }
        const std::string at = guard_->bus->PlugAfter(device, location_, delayMs);
        if (at.empty()) {
            return false;
        }
        location_ = at; // where it came back is where it comes back next time
        return true;
    }

private:
    std::shared_ptr<Guard> guard_;
    std::weak_ptr<DfuDevice> device_;
    std::string location_;
};

SimBus::SimBus() : guard_(std::make_shared<Guard>()), scheduler_([this] { SchedulerLoop(); }) {
    guard_->bus = this;
}

SimBus::~SimBus() {
    {
        std::lock_guard lock(guard_->mutex);
        guard_->bus = nullptr;
    }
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

std::shared_ptr<SimBus::Slot> SimBus::NewSlotLocked(std::shared_ptr<DfuDevice> device,
                                                    std::string_view location) {
    if (!device) {
        return nullptr;
    }
    auto slot = std::make_shared<Slot>();
    slot->device = std::move(device);
    auto taken = [&](uint8_t bus, const std::vector<uint8_t>& ports) {
        return std::any_of(slots_.begin(), slots_.end(),
                           [&](const auto& s) { return s->bus == bus && s->ports == ports; });
    };
    if (std::any_of(slots_.begin(), slots_.end(), [&](const auto& s) { return s->device == slot->device; })) {
        return nullptr;
    }
    if (location.empty()) {
        uint8_t port = 1;
        while (port < 255 && taken(1, {port})) {
            ++port;
        }
        slot->ports = {port};
    } else if (!usb::ParseLocation(location, slot->bus, slot->ports)) {
        return nullptr;
    }
    if (taken(slot->bus, slot->ports)) {
        return nullptr;
    }
    slots_.push_back(slot);
    return slot;
}

std::string SimBus::Plug(std::shared_ptr<DfuDevice> device, std::string_view location) {
    std::string name;
    {
        std::lock_guard lock(mutex_);
        const auto slot = NewSlotLocked(std::move(device), location);
        if (!slot) {
            return {};
        }
        slot->Arrive();
        name = slot->info.interfaceName;
        Enqueue({usb::UsbEvent::Kind::Arrival, slot->info});
    }
    DeliverPending();
    return name;
}

std::string SimBus::PlugAfter(std::shared_ptr<DfuDevice> device, std::string_view location,
                              uint32_t delayMs) {
    std::string at;
    {
        std::lock_guard lock(mutex_);
        // A device that left of its own is still in its port.
        const auto kept =
            std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s->device == device; });
        std::shared_ptr<Slot> slot;
        if (kept != slots_.end()) {
            if ((*kept)->present) {
                return {};
            }
            slot = *kept;
        } else {
            slot = NewSlotLocked(std::move(device), location);
        }
        if (!slot) {
            return {};
        }
        slot->due = platform::TickMs() + delayMs; // away until then, as after a re-enumeration
        at = usb::FormatLocation(slot->bus, slot->ports);
    }
    wake_.notify_all();
    return at;
}

std::string SimBus::FreeLocation(const std::vector<std::string>& alsoTaken) const {
    std::lock_guard lock(mutex_);
    for (uint8_t port = 1; port < 255; ++port) {
        const std::string at = usb::FormatLocation(1, {port});
        const bool plugged = std::any_of(slots_.begin(), slots_.end(), [&](const auto& s) {
            return s->bus == 1 && s->ports == std::vector<uint8_t>{port};
        });
        if (!plugged && std::find(alsoTaken.begin(), alsoTaken.end(), at) == alsoTaken.end()) {
            return at;
        }
    }
    return {};
}

std::shared_ptr<BusSocket> SimBus::SocketFor(std::shared_ptr<DfuDevice> device, std::string location) {
    auto socket = std::make_shared<Socket>(guard_, device, std::move(location));
    std::lock_guard lock(mutex_);
    if (std::find(kept_.begin(), kept_.end(), device) == kept_.end()) {
        kept_.push_back(std::move(device));
    }
    return socket;
}

bool SimBus::Unplug(std::string_view interfaceName) {
    std::shared_ptr<DfuDevice> device;
    {
        std::lock_guard lock(mutex_);
        auto slot = FindLocked(interfaceName, false);
        if (!slot) {
            return false;
        }
        LeaveLocked(slot, std::nullopt);
        slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
        device = slot->device;
    }
    // Outside the bus's lock: the phone's own thread may be on its way to the bus (its backdoor).
    device->PowerOff();
    DeliverPending();
    return true;
}

bool SimBus::Replug(std::string_view interfaceName, uint32_t delayMs) {
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(mutex_);
        slot = FindLocked(interfaceName, false);
        if (!slot) {
            return false;
        }
        LeaveLocked(slot, std::nullopt); // not due before its phone is off
    }
    DeliverPending();
    slot->device->PowerOff();
    {
        std::lock_guard lock(mutex_);
        if (std::find(slots_.begin(), slots_.end(), slot) != slots_.end() && !slot->present) {
            slot->due = platform::TickMs() + delayMs;
        }
    }
    wake_.notify_all();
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

std::vector<usb::UsbDeviceInfo> SimBus::OffBus() const {
    std::vector<usb::UsbDeviceInfo> devices;
    {
        std::lock_guard lock(mutex_);
        for (const auto& slot : slots_) {
            // A device whose phone plugs it in later has not been on the bus yet: it has no name.
            if (!slot->present && !slot->info.interfaceName.empty()) {
                devices.push_back(slot->info);
            }
        }
    }
    std::sort(devices.begin(), devices.end(), usb::LocationLess);
    return devices;
}

void SimBus::RunDue() {
    {
        std::lock_guard lock(mutex_);
        for (auto& slot : slots_) {
            if (!slot->present && slot->due && Due(*slot->due)) {
                slot->due.reset();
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
    if (slot->device->AccessDenied()) {
        error = UsbError::Access; // as libusb_open on a device node this user may not write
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
// or off the bus in its port without one.
void SimBus::LeaveLocked(const std::shared_ptr<Slot>& slot, std::optional<uint32_t> returnDelayMs) {
    if (slot->present) {
        slot->device->Detach();
        slot->present = false;
        slot->claimed = false;
        Enqueue({usb::UsbEvent::Kind::Removal, slot->info});
    }
    if (returnDelayMs) {
        slot->due = platform::TickMs() + *returnDelayMs;
    } else {
        slot->due.reset();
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
        // The ticks to the first device due back; a device due now comes back at once, not a poll later.
        std::optional<int32_t> wait;
        for (const auto& slot : slots_) {
            if (!slot->present && slot->due) {
                const int32_t left = static_cast<int32_t>(*slot->due - platform::TickMs());
                wait = wait ? std::min(*wait, left) : left;
            }
        }
        if (!wait) {
            wake_.wait(lock);
            continue;
        }
        if (*wait > 0) {
            // On a test clock the ticks are not real time: look again a poll later at most.
            wake_.wait_for(
                lock, std::min<std::chrono::milliseconds>(kSchedulerPoll, std::chrono::milliseconds(*wait)));
            if (stop_) {
                break;
            }
        }
        lock.unlock();
        RunDue();
        lock.lock();
    }
}

} // namespace phonesim
