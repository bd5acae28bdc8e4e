#include "platform/usb/UsbBus.h"

#include "platform/usb/LibusbBus.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace platform::usb {

UsbTransport::~UsbTransport() = default;

// Delivers the events of one bus one at a time, in the order they were queued. Whichever thread
// queues an event delivers what is pending; a listener that causes an event while being called only
// queues it, and the delivery in progress picks it up.
class EventHub {
public:
    uint64_t Add(UsbBus::Listener listener) {
        std::lock_guard lock(mutex_);
        const uint64_t id = ++lastId_;
        listeners_.emplace(id, std::make_shared<UsbBus::Listener>(std::move(listener)));
        return id;
    }

    void Remove(uint64_t id) {
        {
            std::lock_guard lock(mutex_);
            listeners_.erase(id);
        }
        if (delivering_.load() != std::this_thread::get_id()) {
            std::lock_guard wait(deliverMutex_); // let a delivery in progress end
        }
    }

    void Enqueue(UsbEvent event) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(event));
    }

    void Deliver() {
        if (delivering_.load() == std::this_thread::get_id()) {
            return;
        }
        std::lock_guard deliver(deliverMutex_);
        delivering_.store(std::this_thread::get_id());
        for (;;) {
            UsbEvent event;
            std::vector<uint64_t> ids;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) {
                    break;
                }
                event = std::move(queue_.front());
                queue_.pop_front();
                for (const auto& entry : listeners_) {
                    ids.push_back(entry.first);
                }
            }
            for (uint64_t id : ids) {
                std::shared_ptr<UsbBus::Listener> listener;
                {
                    std::lock_guard lock(mutex_);
                    auto it = listeners_.find(id);
                    if (it == listeners_.end()) {
                        continue; // removed by an earlier listener of this event
                    }
                    listener = it->second;
                }
                (*listener)(event);
            }
        }
        delivering_.store(std::thread::id());
    }

private:
    std::mutex mutex_;
    uint64_t lastId_ = 0;
    std::map<uint64_t, std::shared_ptr<UsbBus::Listener>> listeners_;
    std::deque<UsbEvent> queue_;
    std::mutex deliverMutex_;
    std::atomic<std::thread::id> delivering_{};
};

Subscription::~Subscription() {
    Reset();
}

Subscription::Subscription(Subscription&& other) noexcept
    : hub_(std::move(other.hub_)), id_(std::exchange(other.id_, 0)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        Reset();
        hub_ = std::move(other.hub_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void Subscription::Reset() {
    if (id_ == 0) {
        return;
    }
    if (auto hub = hub_.lock()) {
        hub->Remove(id_);
    }
    hub_.reset();
    id_ = 0;
}

UsbBus::UsbBus() : hub_(std::make_shared<EventHub>()) {}

UsbBus::~UsbBus() = default;

std::optional<UsbDeviceInfo> UsbBus::Find(std::string_view interfaceName) {
    for (auto& device : Devices()) {
        if (SameName(device.interfaceName, interfaceName)) {
            return device;
        }
    }
    return std::nullopt;
}

Subscription UsbBus::Subscribe(Listener listener) {
    return Subscription(hub_, hub_->Add(std::move(listener)));
}

void UsbBus::Enqueue(UsbEvent event) {
    hub_->Enqueue(std::move(event));
}

void UsbBus::DeliverPending() {
    hub_->Deliver();
}

void UsbBus::Publish(UsbEvent event) {
    hub_->Enqueue(std::move(event));
    hub_->Deliver();
}

namespace {

// A bus without devices: what an unknown back-end gives, so that nothing above has to test for null.
class EmptyBus final : public UsbBus {
public:
    std::vector<UsbDeviceInfo> Devices() override { return {}; }
    std::unique_ptr<UsbTransport> Open(std::string_view, UsbError& error) override {
        error = UsbError::NotFound;
        return nullptr;
    }
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, BusFactory> factories{{"libusb", [] { return CreateLibusbBus(); }}};
    std::shared_ptr<UsbBus> processBus;
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

} // namespace

void RegisterBackend(const std::string& name, BusFactory factory) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.factories[name] = std::move(factory);
}

bool HasBackend(const std::string& name) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    return r.factories.count(name) != 0;
}

std::unique_ptr<UsbBus> CreateBus(const std::string& name) {
    BusFactory factory;
    {
        Registry& r = TheRegistry();
        std::lock_guard lock(r.mutex);
        auto it = r.factories.find(name);
        if (it == r.factories.end()) {
            return nullptr;
        }
        factory = it->second;
    }
    return factory();
}

std::string SelectedBackend() {
    const char* value = std::getenv("KORVANE_USB");
    return (value == nullptr || *value == '\0') ? std::string("libusb") : std::string(value);
}

std::shared_ptr<UsbBus> ProcessBus() {
    Registry& r = TheRegistry();
    {
        std::lock_guard lock(r.mutex);
        if (r.processBus) {
            return r.processBus;
        }
    }
    // Created outside the lock: a back-end's factory may register or look up back-ends.
    const std::string name = SelectedBackend();
    std::shared_ptr<UsbBus> bus = CreateBus(name);
    if (!bus) {
        std::fprintf(stderr, "korvane: unknown USB back-end \"%s\" in KORVANE_USB; no USB devices\n",
                     name.c_str());
        bus = std::make_shared<EmptyBus>();
    }
    std::lock_guard lock(r.mutex);
    if (!r.processBus) {
        r.processBus = std::move(bus);
    }
    return r.processBus;
}

void SetProcessBus(std::shared_ptr<UsbBus> bus) {
    std::shared_ptr<UsbBus> old;
    {
        Registry& r = TheRegistry();
        std::lock_guard lock(r.mutex);
        old = std::exchange(r.processBus, std::move(bus));
    }
    // `old` goes here, outside the lock: its destructor may join threads that use the registry.
}

namespace {

std::shared_ptr<UsbBus> CurrentProcessBus() {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    return r.processBus;
}

} // namespace

ScopedProcessBus::ScopedProcessBus(std::shared_ptr<UsbBus> bus) : previous_(CurrentProcessBus()) {
    SetProcessBus(std::move(bus));
}

ScopedProcessBus::~ScopedProcessBus() {
    SetProcessBus(std::move(previous_));
}

} // namespace platform::usb
