#include "platform/usb/LibusbBus.h"

#include "platform/clock/Clock.h"
#include "platform/usb/UsbProtocol.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace platform::usb {

std::vector<std::pair<uint16_t, uint16_t>> ParseAllowList(std::string_view text,
                                                          std::vector<std::string>& bad) {
    std::vector<std::pair<uint16_t, uint16_t>> ids;
    auto parseHex = [](std::string_view s, uint16_t& v) {
        if (s.empty() || s.size() > 4) {
            return false;
        }
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
        return ec == std::errc() && end == s.data() + s.size();
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find_first_of(", \t;", pos);
        const std::string_view item = text.substr(pos, end == std::string_view::npos ? end : end - pos);
        pos = (end == std::string_view::npos) ? text.size() : end + 1;
        if (item.empty()) {
            continue;
        }
        const std::size_t colon = item.find(':');
        uint16_t vid = 0;
        uint16_t pid = 0;
        if (colon == std::string_view::npos || !parseHex(item.substr(0, colon), vid) ||
            !parseHex(item.substr(colon + 1), pid)) {
            bad.emplace_back(item);
            continue;
        }
        ids.emplace_back(vid, pid);
    }
    return ids;
}

namespace {

constexpr unsigned kPollIntervalMs = 200;
// A device that re-enumerates on reset is looked for this long.
constexpr uint32_t kReenumerationWaitMs = 5000;
constexpr uint32_t kReenumerationStepMs = 100;
// A bus's end that has waited this long for its open devices says once which ones (a transport its
// owner never closed would keep the program from ending without a word); it looks at the platform
// clock this often.
constexpr uint32_t kEndNoticeMs = 3000;
constexpr unsigned kEndLookMs = 100;

std::atomic<detail::StartStepHook> g_startStepHook{nullptr};
std::atomic<detail::EndWaitHook> g_endWaitHook{nullptr};

UsbError FromLibusb(int code) {
    if (code >= 0) {
        return UsbError::None;
    }
    if (code >= LIBUSB_ERROR_NOT_SUPPORTED) {
        return static_cast<UsbError>(code);
    }
    return UsbError::Other;
}

unsigned BulkTimeout(const LibusbTimeouts& timeouts, std::size_t length) {
    return timeouts.bulkMs + static_cast<unsigned>(length / 256);
}

struct ContextDeleter {
    void operator()(libusb_context* ctx) const { libusb_exit(ctx); }
};
using Context = std::unique_ptr<libusb_context, ContextDeleter>;

std::atomic<unsigned> g_deviceContextsMade{0};

// The contexts of devices that were open, kept for the next open: a context is made only when each
// kept one serves an open device, so a phone opened again at each stage, while it leaves the bus and
// comes back, is served by the context of its first open. libusb 1.0.26 loses a device that leaves
// while a context is being made (between the context's first listing and the start of its hotplug
// messages the list's reference is dropped with nobody to free the device), and a station opens
// phones just as another one leaves.
class ContextPool {
public:
    Context Take(UsbError& error) {
        {
            std::lock_guard lock(mutex_);
            if (!kept_.empty()) {
                Context context = std::move(kept_.back());
                kept_.pop_back();
                return context;
            }
        }
        libusb_context* ctx = nullptr;
        const int r = libusb_init(&ctx);
        if (r != 0) {
            error = FromLibusb(r);
            return nullptr;
        }
        g_deviceContextsMade.fetch_add(1, std::memory_order_relaxed);
        return Context(ctx);
    }

    void Give(Context context) {
        if (context) {
            std::lock_guard lock(mutex_);
            kept_.push_back(std::move(context));
        }
    }

    // libusb queues each arrival and removal in every context, holding a device that left until the
    // context handles its events; nobody's transfers do that for a kept one.
    void HandleQueuedEvents() {
        std::lock_guard lock(mutex_);
        for (const Context& context : kept_) {
            timeval none{0, 0};
            libusb_handle_events_timeout_completed(context.get(), &none, nullptr);
        }
    }

private:
    std::mutex mutex_;
    std::vector<Context> kept_;
};

struct DeviceRef {
    libusb_device* device = nullptr;
    explicit DeviceRef(libusb_device* d = nullptr) : device(d != nullptr ? libusb_ref_device(d) : nullptr) {}
    DeviceRef(const DeviceRef& o) : DeviceRef(o.device) {}
    DeviceRef& operator=(const DeviceRef& o) {
        if (this != &o) {
            DeviceRef copy(o);
            std::swap(device, copy.device);
        }
        return *this;
    }
    ~DeviceRef() {
        if (device != nullptr) {
            libusb_unref_device(device);
        }
    }
};

struct Entry {
    UsbDeviceInfo info;
    DeviceRef device;
    uint8_t interfaceNumber = 0;
    uint8_t bulkOut = 0; // endpoint address, 0 when none
    uint8_t bulkIn = 0;
};

struct HandleDeleter {
    uint8_t interfaceNumber = 0;
    void operator()(libusb_device_handle* h) const {
        libusb_release_interface(h, interfaceNumber);
        libusb_close(h);
    }
};
using Handle = std::unique_ptr<libusb_device_handle, HandleDeleter>;

class LibusbBus;

// An open device has a libusb context of its own, so that the events of its transfers are its own: in
// a context shared by every device, the one thread that holds libusb's event lock (most of the time
// the bus's thread, waiting for hotplug events) reaps the transfers of all devices and wakes every
// thread that waits for one, so each phone's requests wait on the others'. A transfer here is handled
// by the thread that waits for it, woken for its own device only. The bus's context keeps the listing
// and the hotplug events.
//
// A transport lives within its bus: a reset looks for the device on the bus, and the closed device's
// context goes back to the bus's pool. Its owners hold the bus as long as the transport (a link
// library's device holds the process bus), and the bus's end waits for the transports still open,
// saying so when it waits long.
class LibusbTransport final : public UsbTransport {
public:
    LibusbTransport(LibusbBus& bus, LibusbTimeouts timeouts, Entry entry, Context context, Handle handle)
        : bus_(bus), timeouts_(timeouts), entry_(std::move(entry)), context_(std::move(context)),
          handle_(std::move(handle)) {}

    ~LibusbTransport() override;

    LibusbTransport(const LibusbTransport&) = delete;
    LibusbTransport& operator=(const LibusbTransport&) = delete;

    TransferResult Control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                           std::span<uint8_t> data) override {
        return Transfer(bmRequestType, bRequest, wValue, wIndex, data.data(), data.size());
    }

    TransferResult ControlOut(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                              std::span<const uint8_t> data) override {
        if ((bmRequestType & kRequestDirectionIn) != 0) {
            return TransferResult::Failed(UsbError::InvalidParam);
        }
        // libusb takes a non-const buffer for both directions; it does not write to an OUT buffer.
        return Transfer(bmRequestType, bRequest, wValue, wIndex, const_cast<uint8_t*>(data.data()),
                        data.size());
    }

    TransferResult BulkOut(std::span<const uint8_t> data) override {
        // libusb takes a non-const buffer for both directions; it does not write to an OUT buffer.
        return Bulk(entry_.bulkOut, const_cast<uint8_t*>(data.data()), data.size());
    }

    TransferResult BulkIn(std::span<uint8_t> data) override {
        return Bulk(entry_.bulkIn, data.data(), data.size());
    }

    UsbError Reset() override;

    const UsbDeviceInfo& Info() const override { return entry_.info; }

private:
    TransferResult Transfer(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                            uint8_t* data, std::size_t size) {
        if (size > 0xFFFF) {
            return TransferResult::Failed(UsbError::InvalidParam);
        }
        std::size_t length = size;
        if (length > kMaxControlData) {
            if ((bmRequestType & kRequestDirectionIn) == 0) {
                return TransferResult::Failed(UsbError::InvalidParam);
            }
            length = kMaxControlData;
        }
        if (!handle_) {
            return TransferResult::Failed(UsbError::NoDevice);
        }
        const int r = libusb_control_transfer(handle_.get(), bmRequestType, bRequest, wValue, wIndex, data,
                                              static_cast<uint16_t>(length), timeouts_.controlMs);
        return r >= 0 ? TransferResult::Done(static_cast<std::size_t>(r))
                      : TransferResult::Failed(FromLibusb(r));
    }

    TransferResult Bulk(uint8_t endpoint, uint8_t* data, std::size_t length) {
        if (endpoint == 0) {
            return TransferResult::Failed(UsbError::NotSupported);
        }
        if (!handle_) {
            return TransferResult::Failed(UsbError::NoDevice);
        }
        if (length > static_cast<std::size_t>(INT32_MAX)) {
            return TransferResult::Failed(UsbError::InvalidParam);
        }
        int transferred = 0;
        const int r = libusb_bulk_transfer(handle_.get(), endpoint, data, static_cast<int>(length),
                                           &transferred, BulkTimeout(timeouts_, length));
        return {FromLibusb(r), static_cast<std::size_t>(std::max(transferred, 0))};
    }

    LibusbBus& bus_;
    LibusbTimeouts timeouts_;
    Entry entry_;
    Context context_; // the device's own while it is open; it outlives the handle
    Handle handle_;
};

class LibusbBus final : public UsbBus {
public:
    explicit LibusbBus(LibusbTimeouts timeouts) : timeouts_(timeouts) {
        libusb_context* ctx = nullptr;
        if (libusb_init(&ctx) != 0) {
            return; // no USB subsystem here: an empty bus
        }
        context_.reset(ctx);
        if (const char* allow = std::getenv("KORVANE_USB_ALLOW"); allow != nullptr && *allow != '\0') {
            std::vector<std::string> bad;
            allow_ = ParseAllowList(allow, bad);
            restricted_ = true;
            for (const auto& item : bad) {
                std::fprintf(stderr, "korvane: KORVANE_USB_ALLOW: \"%s\" is not vvvv:pppp; ignored\n",
                             item.c_str());
            }
        }
        // The callback first: a device that comes before the first scan is in it, one that comes after
        // is heard, and none is both.
        hotplug_ = libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
        if (hotplug_) {
            const int r = libusb_hotplug_register_callback(
                context_.get(),
                static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                  LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                LIBUSB_HOTPLUG_MATCH_ANY, &LibusbBus::OnHotplug, this, &hotplugHandle_);
            hotplug_ = (r == LIBUSB_SUCCESS);
        }
        if (const detail::StartStepHook hook = g_startStepHook.load()) {
            hook();
        }
        // The devices present now are known without events: nobody has subscribed yet, and a later
        // subscriber is promised no replay of them.
        Scan(ScanMode::Silent);
        thread_ = std::thread([this] { EventLoop(); });
    }

    ~LibusbBus() override {
        {
            std::unique_lock lock(openMutex_);
            if (!open_.empty()) {
                if (const detail::EndWaitHook hook = g_endWaitHook.load()) {
                    hook(static_cast<unsigned>(open_.size()));
                }
                WaitForTransports(lock);
            }
        }
        if (thread_.joinable()) {
            {
                std::lock_guard lock(stopMutex_);
                stop_.store(true);
            }
            stopCv_.notify_all();
            if (hotplug_) {
                libusb_hotplug_deregister_callback(context_.get(), hotplugHandle_);
            }
            libusb_interrupt_event_handler(context_.get());
            thread_.join();
        }
        std::lock_guard lock(mutex_);
        known_.clear(); // drop the device references before the context goes
    }

    std::vector<UsbDeviceInfo> Devices() override {
        Scan(ScanMode::Publish);
        std::lock_guard lock(mutex_);
        std::vector<UsbDeviceInfo> devices;
        for (const auto& entry : known_) {
            devices.push_back(entry.info);
        }
        std::sort(devices.begin(), devices.end(), LocationLess);
        return devices;
    }

    std::unique_ptr<UsbTransport> Open(std::string_view interfaceName, UsbError& error) override {
        Scan(ScanMode::Publish);
        auto entry = FindEntry(interfaceName);
        if (!entry) {
            error = UsbError::NotFound;
            return nullptr;
        }
        Context context = pool_.Take(error);
        if (!context) {
            return nullptr;
        }
        Handle handle = OpenEntry(*entry, context.get(), error);
        if (!handle) {
            pool_.Give(std::move(context));
            return nullptr;
        }
        error = UsbError::None;
        auto transport = std::make_unique<LibusbTransport>(*this, timeouts_, std::move(*entry),
                                                           std::move(context), std::move(handle));
        {
            std::lock_guard lock(openMutex_);
            open_.push_back({transport.get(), transport->Info().interfaceName});
        }
        return transport;
    }

    // A transport closed: its context is kept for the next open. The last thing it does with the bus.
    void Closed(const UsbTransport* transport, Context context) {
        pool_.Give(std::move(context));
        std::lock_guard lock(openMutex_);
        std::erase_if(open_, [transport](const OpenDevice& d) { return d.transport == transport; });
        // Under the lock: the bus's end may go on as soon as it sees none open.
        openCv_.notify_all();
    }

    std::optional<Entry> FindEntry(std::string_view interfaceName) {
        std::lock_guard lock(mutex_);
        for (const auto& entry : known_) {
            if (SameName(entry.info.interfaceName, interfaceName)) {
                return entry;
            }
        }
        return std::nullopt;
    }

    // Opens the device in `context` and claims its download interface only. The kernel driver of that
    // interface, if any, is detached while it is claimed; other interfaces are never touched.
    static Handle OpenEntry(const Entry& entry, libusb_context* context, UsbError& error) {
        const DeviceRef device = FindDevice(context, entry.device.device);
        if (device.device == nullptr) {
            error = UsbError::NotFound; // gone since the bus listed it
            return nullptr;
        }
        libusb_device_handle* raw = nullptr;
        int r = libusb_open(device.device, &raw);
        if (r != 0) {
            error = FromLibusb(r);
            return nullptr;
        }
        libusb_set_auto_detach_kernel_driver(raw, 1);
        r = libusb_claim_interface(raw, entry.interfaceNumber);
        if (r != 0) {
            libusb_close(raw);
            error = FromLibusb(r);
            return nullptr;
        }
        return Handle(raw, HandleDeleter{entry.interfaceNumber});
    }

    // The device of `context` that is `listed` (a device of another context): on the same port, with
    // the same device number.
    static DeviceRef FindDevice(libusb_context* context, libusb_device* listed) {
        uint8_t ports[8]{};
        const int portCount = libusb_get_port_numbers(listed, ports, sizeof ports);
        const auto same = [&](libusb_device* d) {
            uint8_t at[8]{};
            return libusb_get_bus_number(d) == libusb_get_bus_number(listed) &&
                   libusb_get_device_address(d) == libusb_get_device_address(listed) &&
                   libusb_get_port_numbers(d, at, sizeof at) == portCount &&
                   std::equal(ports, ports + std::max(portCount, 0), at);
        };
        DeviceRef found;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(context, &list);
        for (ssize_t i = 0; i < n && found.device == nullptr; ++i) {
            if (same(list[i])) {
                found = DeviceRef(list[i]);
            }
        }
        if (list != nullptr) {
            libusb_free_device_list(list, 1);
        }
        return found;
    }

    enum class ScanMode { Silent, Publish };
    // Reads the present download devices and publishes what changed since the last scan.
    void Scan(ScanMode mode) {
        if (!context_) {
            return;
        }
        std::lock_guard scanning(scanMutex_);
        std::vector<Entry> found = ReadDevices();
        if (mode == ScanMode::Silent) {
            std::lock_guard lock(mutex_);
            known_ = std::move(found);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            for (const auto& old : known_) {
                if (!Contains(found, old)) {
                    Enqueue({UsbEvent::Kind::Removal, old.info});
                }
            }
            for (const auto& now : found) {
                if (!Contains(known_, now)) {
                    Enqueue({UsbEvent::Kind::Arrival, now.info});
                }
            }
            known_ = std::move(found);
        }
        DeliverPending();
    }

private:
    // Until the last transport is closed. Past kEndNoticeMs on the platform clock it says once on stderr
    // which devices it waits for, and waits on.
    void WaitForTransports(std::unique_lock<std::mutex>& lock) {
        const uint32_t start = platform::TickMs();
        while (!open_.empty() && platform::TickMs() - start < kEndNoticeMs) {
            openCv_.wait_for(lock, std::chrono::milliseconds(kEndLookMs));
        }
        if (open_.empty()) {
            return;
        }
        std::string names;
        for (const OpenDevice& d : open_) {
            names += (names.empty() ? "" : ", ") + d.interfaceName;
        }
        std::fprintf(stderr,
                     "korvane: the USB bus ends only when its open devices are closed; waiting for %s\n",
                     names.c_str());
        openCv_.wait(lock, [this] { return open_.empty(); });
    }

    static bool Contains(const std::vector<Entry>& list, const Entry& e) {
        return std::any_of(list.begin(), list.end(), [&](const Entry& x) {
            return x.device.device == e.device.device && x.info.interfaceName == e.info.interfaceName;
        });
    }

    bool Allowed(uint16_t vid, uint16_t pid) const {
        return !restricted_ ||
               std::find(allow_.begin(), allow_.end(), std::make_pair(vid, pid)) != allow_.end();
    }

    std::vector<Entry> ReadDevices() {
        std::vector<Entry> found;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(context_.get(), &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device* dev = list[i];
            libusb_device_descriptor dd{};
            if (libusb_get_device_descriptor(dev, &dd) != 0 || !Allowed(dd.idVendor, dd.idProduct)) {
                continue;
            }
            uint8_t ports[8];
            const int portCount = libusb_get_port_numbers(dev, ports, sizeof ports);
            if (portCount <= 0) {
                continue; // a root hub
            }
            Entry entry;
            if (!ReadDownloadInterface(dev, entry)) {
                continue;
            }
            entry.info = MakeDeviceInfo(dd.idVendor, dd.idProduct, libusb_get_bus_number(dev),
                                        std::vector<uint8_t>(ports, ports + portCount));
            char node[32];
            std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(dev),
                          libusb_get_device_address(dev));
            entry.info.node = node;
            entry.device = DeviceRef(dev);
            found.push_back(std::move(entry));
        }
        if (list != nullptr) {
            libusb_free_device_list(list, 1);
        }
        return found;
    }

    // The first interface of the active configuration in the DFU class, with its bulk endpoints.
    static bool ReadDownloadInterface(libusb_device* dev, Entry& entry) {
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(dev, &config) != 0) {
            return false;
        }
        bool found = false;
        for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
            const libusb_interface& itf = config->interface[i];
            for (int a = 0; a < itf.num_altsetting && !found; ++a) {
                const libusb_interface_descriptor& d = itf.altsetting[a];
                if (d.bInterfaceClass != kClassApplicationSpecific || d.bInterfaceSubClass != kSubclassDfu) {
                    continue;
                }
                found = true;
                entry.interfaceNumber = d.bInterfaceNumber;
                for (int e = 0; e < d.bNumEndpoints; ++e) {
                    const libusb_endpoint_descriptor& ep = d.endpoint[e];
                    if ((ep.bmAttributes & 0x03) != kTransferTypeBulk) {
                        continue;
                    }
                    uint8_t& slot = (ep.bEndpointAddress & kEndpointIn) != 0 ? entry.bulkIn : entry.bulkOut;
                    if (slot == 0) {
                        slot = ep.bEndpointAddress;
                    }
                }
            }
        }
        libusb_free_config_descriptor(config);
        return found;
    }

    static int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void* self) {
        // Nothing but a mark here: libusb allows little inside the callback; the event loop scans.
        static_cast<LibusbBus*>(self)->rescan_.store(true);
        return 0;
    }

    void EventLoop() {
        while (!stop_.load()) {
            pool_.HandleQueuedEvents();
            if (hotplug_) {
                timeval tv{0, static_cast<suseconds_t>(kPollIntervalMs * 1000)};
                libusb_handle_events_timeout_completed(context_.get(), &tv, nullptr);
                if (rescan_.exchange(false)) {
                    Scan(ScanMode::Publish);
                }
            } else {
                std::unique_lock lock(stopMutex_);
                stopCv_.wait_for(lock, std::chrono::milliseconds(kPollIntervalMs),
                                 [this] { return stop_.load(); });
                lock.unlock();
                if (!stop_.load()) {
                    Scan(ScanMode::Publish);
                }
            }
        }
    }

    LibusbTimeouts timeouts_;
    Context context_;
    ContextPool pool_; // the open devices' contexts
    std::mutex openMutex_;
    std::condition_variable openCv_;
    struct OpenDevice {
        const UsbTransport* transport;
        std::string interfaceName; // as opened
    };
    std::vector<OpenDevice> open_; // the transports not closed yet
    bool restricted_ = false;
    std::vector<std::pair<uint16_t, uint16_t>> allow_;
    std::mutex scanMutex_;
    std::mutex mutex_;
    std::vector<Entry> known_;
    bool hotplug_ = false;
    libusb_hotplug_callback_handle hotplugHandle_{};
    std::atomic<bool> rescan_{false};
    std::atomic<bool> stop_{false};
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    std::thread thread_;
};

LibusbTransport::~LibusbTransport() {
    handle_.reset();
    // A device of the bus's own context: dropped after Closed, it could outlive that context.
    entry_.device = DeviceRef();
    bus_.Closed(this, std::move(context_));
}

UsbError LibusbTransport::Reset() {
    if (!handle_) {
        return UsbError::NoDevice;
    }
    const int r = libusb_reset_device(handle_.get());
    if (r != LIBUSB_ERROR_NOT_FOUND) {
        return FromLibusb(r);
    }
    // The device re-enumerated: find it again under its name.
    handle_.reset();
    for (uint32_t waited = 0; waited < kReenumerationWaitMs; waited += kReenumerationStepMs) {
        platform::SleepMs(kReenumerationStepMs);
        bus_.Scan(LibusbBus::ScanMode::Publish);
        if (auto entry = bus_.FindEntry(entry_.info.interfaceName)) {
            UsbError error = UsbError::None;
            if (Handle handle = LibusbBus::OpenEntry(*entry, context_.get(), error)) {
                entry_ = std::move(*entry);
                handle_ = std::move(handle);
                return UsbError::None;
            }
        }
    }
    return UsbError::NoDevice;
}

} // namespace

void detail::SetStartStepHookForTesting(StartStepHook hook) {
    g_startStepHook.store(hook);
}

void detail::SetEndWaitHookForTesting(EndWaitHook hook) {
    g_endWaitHook.store(hook);
}

unsigned detail::DeviceContextsMadeForTesting() {
    return g_deviceContextsMade.load(std::memory_order_relaxed);
}

std::unique_ptr<UsbBus> CreateLibusbBus(LibusbTimeouts timeouts) {
    return std::make_unique<LibusbBus>(timeouts);
}

} // namespace platform::usb
