/*
 * Supplies the event plumbing shared by USB buses, and the process-wide table of named back-ends
 * with the one bus the process shares. ProcessBus takes a name from KORVANE_USB, has CreateBus run
 * the factory registered under it, and keeps the result until SetProcessBus swaps it. One mutex
 * guards table and shared bus, and is released before a factory runs or a replaced bus is dropped.
 */
#include "platform/usb/UsbBus.h"

#include "platform/usb/LibusbBus.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace platform::usb {

UsbTransport::~UsbTransport() = default;

UsbBus::UsbBus() : hub_(std::make_shared<EventHub>()) {}

UsbBus::~UsbBus() = default;

std::optional<UsbDeviceInfo> UsbBus::Find(std::string_view interfaceName) {
    // Goes through Devices(), so on a bus that scans there, a lookup may also publish arrivals and
    // removals.
    for (auto& device : Devices()) {
        if (SameName(device.interfaceName, interfaceName)) {
            return device;
        }
    }
    return std::nullopt;
}

Subscription UsbBus::Subscribe(Listener listener) {
    return EventHub::Subscribe(hub_, std::move(listener));
}

void UsbBus::Enqueue(UsbEvent event) {
    hub_->Enqueue(std::move(event));
}

// Separate from Enqueue so that a bus can queue events under its own lock and deliver them after
// releasing it, as LibusbBus::Scan does with mutex_.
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
    // Built on first use, so back-ends may be registered even from static initializers.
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
        // A copy, so the call below runs unlocked and survives another thread replacing the entry.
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
    // Two first callers may each have made a bus: the first stored wins, and the loser's is
    // destroyed after the lock, which was declared later, is released.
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
        // Null is allowed: the next ProcessBus call then creates a bus afresh.
        old = std::exchange(r.processBus, std::move(bus));
    }
    // `old` goes here, outside the lock: its destructor may join threads that use the registry.
}

namespace {

// Unlike ProcessBus, creates nothing, so a scope opened before first use starts no back-end and
// later restores null.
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
    // Scopes must end in reverse order: if an outer one ended first, the inner would put the
    // outer's bus back.
    SetProcessBus(std::move(previous_));
}

} // namespace platform::usb
