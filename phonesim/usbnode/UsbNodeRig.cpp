#include "phonesim/usbnode/UsbNodeRig.h"

#include "phonesim/usb/SimConfig.h"
#include "platform/text/Hex.h"
#include "platform/text/LittleEndian.h"
#include "platform/usb/UsbTypes.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace phonesim {

namespace usb = platform::usb;
using usb::UsbError;

namespace {

using Clock = std::chrono::steady_clock;

// What the emulated usbfs offers: whole bulk transfers in one URB, and URBs reaped after a disconnect.
constexpr uint32_t kCapabilities =
    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
constexpr std::size_t kSetupSize = 8;
constexpr unsigned kUsbDeviceMajor = 189;
constexpr unsigned kDevnums = 128; // a bus's device numbers, 1-127 (0 is the default address)
// A file present on every Linux system that the kernel opens for writing to no user, root included.
constexpr const char* kWriteRefused = "/proc/sys/kernel/osrelease";

struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using DataPtr = std::unique_ptr<UMockdevIoctlData, Unref>;

// A URB's status as the kernel ends it; none: the device does not answer it.
std::optional<int> UrbStatus(UsbError error) {
    switch (error) {
    case UsbError::None:
        return 0;
    case UsbError::Pipe:
    case UsbError::NotSupported:
        return -EPIPE;
    case UsbError::NoDevice:
        return -ESHUTDOWN;
    case UsbError::Overflow:
        return -EOVERFLOW;
    case UsbError::Timeout:
        return std::nullopt;
    default:
        return -EPROTO;
    }
}

// A sysfs attribute line of a testbed text: the kernel ends each value with a newline.
std::string Attribute(const char* name, const std::string& value) {
    return std::string("A: ") + name + "=" + value + "\\n\n";
}

std::string Number3(unsigned n) {
    char text[8];
    std::snprintf(text, sizeof text, "%03u", n);
    return text;
}

// A root hub for the sysfs tree and for libusb, which finds usbfs by a node under /dev/bus/usb.
const std::vector<uint8_t> kRootHubDescriptors = {
    18, 1, 0x00, 0x02, 9, 0, 1,  64,   0x6b, 0x1d, 0x02, 0x00, 0x00, 0x01, 3, 2, 1, 1, // device
    9,  2, 25,   0,    1, 1, 0,  0xe0, 0,                                              // configuration
    9,  4, 0,    0,    1, 9, 0,  0,    0,                                              // interface
    7,  5, 0x81, 3,    4, 0, 12,                                                       // endpoint
};

// The character device number of a USB device, as the kernel gives it: 128 minors a bus.
std::string DeviceNumber(unsigned bus, unsigned devnum) {
    return std::to_string(kUsbDeviceMajor) + ":" + std::to_string((bus - 1) * kDevnums + devnum - 1);
}

// A USB device of a testbed text: its sysfs path under /sys, its uevent and its attributes.
std::string DeviceText(const std::string& path, const std::string& devnode, unsigned bus, unsigned devnum,
                       const char* speed, const std::string& product,
                       const std::vector<uint8_t>& descriptors) {
    return "P: " + path + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=" + devnode +
           "\nE: BUSNUM=" + Number3(bus) + "\nE: DEVNUM=" + Number3(devnum) + "\nE: PRODUCT=" + product +
           "\n" + Attribute("busnum", std::to_string(bus)) + Attribute("devnum", std::to_string(devnum)) +
           Attribute("dev", DeviceNumber(bus, devnum)) + Attribute("speed", speed) +
           Attribute("bConfigurationValue", "1") + "H: descriptors=" + platform::text::HexLower(descriptors) +
           "\n";
}

// A bus's device numbers as a kernel hands them out: the lowest free one from the one after the last
// given, else the lowest free one from 1, within 1-127; a number is free again once its device left.
class Devnums {
public:
    std::optional<unsigned> Take() {
        unsigned devnum = FreeFrom(next_);
        if (devnum >= kDevnums) {
            devnum = FreeFrom(1);
        }
        if (devnum >= kDevnums) {
            return std::nullopt; // every number is taken: the device cannot be addressed
        }
        next_ = devnum >= kDevnums - 1 ? 1 : devnum + 1;
        used_.set(devnum);
        return devnum;
    }
    void Free(unsigned devnum) { used_.reset(devnum); }

private:
    unsigned FreeFrom(unsigned devnum) const {
        while (devnum < kDevnums && used_.test(devnum)) {
            ++devnum;
        }
        return devnum;
    }

    std::bitset<kDevnums> used_;
    unsigned next_ = 1;
};

} // namespace

class UsbNodeRig::Impl {
public:
    struct Urb {
        DataPtr urb;    // the host's struct, written back when it is reaped
        DataPtr buffer; // its data stage or pipe data
        gulong address = 0;
    };
    struct Client {
        std::unique_ptr<UMockdevIoctlClient, Unref> self; // held, so that its address is no other's
        std::vector<uint32_t> claimed;
        std::vector<Urb> urbs; // held by a device that does not answer
        std::deque<Urb> done;
    };
    struct Slot;
    // The node of one arrival. A host that still holds it open after the device left gets ENODEV from
    // it while the rig lives, also once its number came back with another device.
    struct Node {
        std::weak_ptr<Slot> slot;
        std::shared_ptr<DfuDevice> device;
        uint64_t attachment = 0;
        unsigned bus = 0;
        unsigned devnum = 0;
        std::string devnode;
        std::string syspath;
        UMockdevIoctlBase* handler = nullptr; // its path's
        bool denied = false;                  // its open fails with EACCES
        bool gone = false;
        std::map<UMockdevIoctlClient*, Client> clients;
        std::size_t reaps = 0;
    };
    struct Slot {
        std::shared_ptr<DfuDevice> device;
        unsigned bus = 1;
        unsigned port = 1;
        std::string location;
        std::shared_ptr<Node> node; // while on the bus
        std::optional<Clock::time_point> due;
        bool arriving = false; // on its way onto the bus
        bool neverAnswers = false;
        std::optional<uint32_t> reenumerateOnReset;
        std::optional<mode_t> mode;
    };
    using StepHook = std::function<void(Step, const std::string&)>;
    // The rig as the phones' sockets see it: gone once the rig begins to go.
    struct Guard {
        std::mutex mutex;
        Impl* rig = nullptr;
    };
    class Socket;

    Impl() : guard_(std::make_shared<Guard>()) {
        testbed_ = umockdev_testbed_new();
        gchar* root = umockdev_testbed_get_root_dir(testbed_);
        root_ = root;
        g_free(root);
        AddHub(1);
        guard_->rig = this;
        thread_ = std::thread([this] { BusLoop(); });
    }

    ~Impl() {
        {
            std::lock_guard lock(guard_->mutex);
            guard_->rig = nullptr;
        }
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
        std::lock_guard bus(busMutex_);
        for (const auto& [devnode, handler] : handlers_) {
            umockdev_testbed_detach_ioctl(testbed_, devnode.c_str(), nullptr);
        }
        // What umockdev's thread last did to a node happened under the lock.
        std::vector<std::shared_ptr<Node>> nodes;
        {
            std::lock_guard lock(mutex_);
            nodes.swap(nodes_);
            for (const auto& slot : slots_) {
                slot->node.reset();
            }
        }
        for (const auto& slot : slots_) {
            slot->device->Detach();
        }
        g_object_unref(testbed_);
        for (const auto& [devnode, handler] : handlers_) {
            g_object_unref(handler);
        }
    }

    std::shared_ptr<Slot> NewSlot(std::shared_ptr<DfuDevice> device, std::string_view location) {
        if (!device) {
            return nullptr;
        }
        std::lock_guard lock(mutex_);
        unsigned bus = 1;
        unsigned port = 1;
        if (location.empty()) {
            while (port < 255 && FindLocked(usb::FormatLocation(1, {static_cast<uint8_t>(port)}))) {
                ++port;
            }
        } else {
            uint8_t b = 0;
            std::vector<uint8_t> ports;
            if (!usb::ParseLocation(location, b, ports) || ports.size() != 1) {
                return nullptr;
            }
            bus = b;
            port = ports[0];
        }
        auto slot = std::make_shared<Slot>();
        slot->device = std::move(device);
        slot->bus = bus;
        slot->port = port;
        slot->location = usb::FormatLocation(static_cast<uint8_t>(bus), {static_cast<uint8_t>(port)});
        if (FindLocked(slot->location) || std::any_of(slots_.begin(), slots_.end(), [&](const auto& s) {
                return s->device == slot->device;
            })) {
            return nullptr;
        }
        slots_.push_back(slot);
        return slot;
    }

    std::string Plug(std::shared_ptr<DfuDevice> device, std::string_view location) {
        auto slot = NewSlot(std::move(device), location);
        if (!slot) {
            return {};
        }
        if (!Arrive(slot)) {
            DropSlot(slot);
            return {};
        }
        return slot->location;
    }

    void DropSlot(const std::shared_ptr<Slot>& slot) {
        std::lock_guard lock(mutex_);
        slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
    }

    // Plugs a device in after `delayMs`: into its own port when it has one already.
    bool PlugAfter(const std::shared_ptr<DfuDevice>& device, const std::string& location, uint32_t delayMs) {
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard lock(mutex_);
            for (const auto& s : slots_) {
                if (s->device == device) {
                    slot = s;
                }
            }
        }
        if (!slot) {
            slot = NewSlot(device, location);
        }
        std::lock_guard lock(mutex_);
        if (!slot || slot->node) {
            return false;
        }
        slot->due = Clock::now() + std::chrono::milliseconds(delayMs);
        changed_.notify_all();
        return true;
    }

    std::vector<Phone> PlugText(std::string_view text, std::vector<std::string>& errors,
                                const std::filesystem::path& folder);

    std::shared_ptr<Slot> FindLocked(std::string_view location) const {
        for (const auto& slot : slots_) {
            if (slot->location == location) {
                return slot;
            }
        }
        return nullptr;
    }
    std::shared_ptr<Slot> Find(std::string_view location) const {
        std::lock_guard lock(mutex_);
        return FindLocked(location);
    }

    void AddHub(unsigned bus) {
        const std::string name = "usb" + std::to_string(bus);
        const unsigned devnum = devnums_[bus].Take().value_or(1); // a new bus's first: 1
        const std::string devnode = "/dev/bus/usb/" + Number3(bus) + "/" + Number3(devnum);
        MakeNodeFile(devnode, 0644);
        const std::string text =
            DeviceText("/devices/" + name, devnode, bus, devnum, "480", "1d6b/2/100", kRootHubDescriptors);
        AddFromString(text);
        hubs_.push_back(bus);
    }

    void AddFromString(const std::string& text) {
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_string(testbed_, text.c_str(), &error)) {
            std::fprintf(stderr, "umockdev rig: cannot add a device: %s\n", error->message);
            g_error_free(error);
        }
    }

    std::string TestbedPath(const std::string& devnode) const { return root_ + devnode; }

    // `denied`: a node whose open fails with EACCES, as usbfs refuses a node the user may not write.
    // Root may write a file of any mode, so such a node is a link to a file the kernel lets no user
    // write, a read-only sysctl: the open is refused by the kernel itself, for this process and for
    // its children alike.
    void MakeNodeFile(const std::string& devnode, mode_t mode, bool denied = false) {
        const std::filesystem::path file = TestbedPath(devnode);
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        std::filesystem::remove(file, ec);
        if (denied) {
            std::filesystem::create_symlink(kWriteRefused, file, ec);
            return;
        }
        std::ofstream(file).close();
        ::chmod(file.c_str(), mode);
    }

    // Takes the nodes of the devices that left out of the testbed and frees their numbers (with
    // busMutex_ held).
    void RemoveLeft() {
        std::vector<std::shared_ptr<Node>> leaving;
        {
            std::lock_guard lock(mutex_);
            leaving.swap(leaving_);
        }
        for (const auto& node : leaving) {
            // remove_device drops the files only: the host learns of it from the uevent.
            umockdev_testbed_uevent(testbed_, node->syspath.c_str(), "remove");
            umockdev_testbed_remove_device(testbed_, node->syspath.c_str());
            std::error_code ec;
            std::filesystem::remove(TestbedPath(node->devnode), ec);
            // umockdev leaves the device's link under /sys/dev/char, and a device that comes with the
            // number again would keep it, naming the device that left.
            std::filesystem::remove(root_ + "/sys/dev/char/" + DeviceNumber(node->bus, node->devnum), ec);
            devnums_[node->bus].Free(node->devnum);
        }
    }

    // The testbed loses what left now, so that a host that looks at once finds it gone.
    void RemoveLeftNow() {
        std::lock_guard bus(busMutex_);
        RemoveLeft();
    }

    // The handler of a node path, attached once (with busMutex_ held): the path comes back with the
    // number, and the handler tells the hosts of the earlier node from those of the new one.
    UMockdevIoctlBase* HandlerOf(const std::string& devnode, bool& attach) {
        UMockdevIoctlBase*& handler = handlers_[devnode];
        attach = handler == nullptr;
        if (attach) {
            handler = umockdev_ioctl_base_new();
            g_signal_connect_data(handler, "handle-ioctl", reinterpret_cast<GCallback>(&Impl::OnIoctl), this,
                                  nullptr, GConnectFlags{});
        }
        return handler;
    }

    // Drops the earlier nodes of a path that no host holds open any more (mutex_ held).
    void DropEarlierNodesLocked(UMockdevIoctlBase* handler) {
        nodes_.erase(std::remove_if(nodes_.begin(), nodes_.end(),
                                    [&](const std::shared_ptr<Node>& node) {
                                        return node->handler == handler && node->gone &&
                                               std::none_of(node->clients.begin(), node->clients.end(),
                                                            [](const auto& c) {
                                                                return umockdev_ioctl_client_get_connected(
                                                                           c.first) != FALSE;
                                                            });
                                    }),
                     nodes_.end());
    }

    void RunHook(Step step, const std::string& location) {
        if (!hooked_.load(std::memory_order_acquire)) {
            return;
        }
        StepHook hook;
        {
            std::lock_guard lock(mutex_);
            hook = hook_;
        }
        if (hook) {
            hook(step, location);
        }
    }

    // The device comes on the bus with the next device number of its bus (the devices that left
    // gone first); false when the bus has no number left for it. An unplug while it arrives takes it
    // off again.
    bool Arrive(const std::shared_ptr<Slot>& slot) {
        std::lock_guard bus(busMutex_);
        RemoveLeft();
        {
            std::lock_guard lock(mutex_);
            if (slot->node || std::find(slots_.begin(), slots_.end(), slot) == slots_.end()) {
                return true;
            }
            slot->due.reset();
            slot->arriving = true;
        }
        if (std::find(hubs_.begin(), hubs_.end(), slot->bus) == hubs_.end()) {
            AddHub(slot->bus);
        }
        const std::optional<unsigned> devnum = devnums_[slot->bus].Take();
        if (!devnum) {
            std::fprintf(stderr, "umockdev rig: no device number left on bus %u for %s\n", slot->bus,
                         slot->location.c_str());
            {
                std::lock_guard lock(mutex_);
                slot->arriving = false;
            }
            changed_.notify_all();
            return false;
        }
        RunHook(Step::Arriving, slot->location);
        auto node = std::make_shared<Node>();
        node->slot = slot;
        node->device = slot->device;
        node->bus = slot->bus;
        node->devnum = *devnum;
        node->devnode = "/dev/bus/usb/" + Number3(node->bus) + "/" + Number3(node->devnum);
        node->syspath = "/sys/devices/usb" + std::to_string(slot->bus) + "/" + slot->location;
        node->attachment = slot->device->Attach();
        const DfuDescriptors d = slot->device->Descriptors();
        std::vector<uint8_t> descriptors = d.DeviceDescriptor();
        const std::vector<uint8_t> config = d.ConfigurationDescriptor();
        descriptors.insert(descriptors.end(), config.begin(), config.end());

        node->denied = slot->device->AccessDenied();
        MakeNodeFile(node->devnode, slot->mode.value_or(0664), node->denied);
        bool attach = false;
        node->handler = HandlerOf(node->devnode, attach);
        {
            // Published before a host can reach it; the handler's thread finds it under the lock.
            std::lock_guard lock(mutex_);
            DropEarlierNodesLocked(node->handler);
            nodes_.push_back(node);
        }
        GError* error = nullptr;
        if (attach &&
            !umockdev_testbed_attach_ioctl(testbed_, node->devnode.c_str(), node->handler, &error)) {
            std::fprintf(stderr, "umockdev rig: cannot attach %s: %s\n", node->devnode.c_str(),
                         error->message);
            g_error_free(error);
        }
        char ids[16];
        std::snprintf(ids, sizeof ids, "%x/%x/%x", d.vendorId, d.productId, d.deviceVersion);
        AddFromString(DeviceText(node->syspath.substr(4), node->devnode, node->bus, node->devnum,
                                 d.usbVersion >= 0x0200 ? "480" : "12", ids, descriptors));
        bool unplugged = false;
        {
            std::lock_guard lock(mutex_);
            unplugged = std::find(slots_.begin(), slots_.end(), slot) == slots_.end();
            if (unplugged) {
                node->gone = true;
                leaving_.push_back(node);
            } else {
                slot->node = node;
                slot->arriving = false;
            }
        }
        if (unplugged) {
            RemoveLeft();
            slot->device->Detach();
            std::lock_guard lock(mutex_);
            slot->arriving = false;
        }
        changed_.notify_all();
        return true;
    }

    // The device leaves the bus: its node is cut at once, the testbed loses it on the bus thread.
    // `returnDelayMs`: it comes back on its port then. False when it was not on the bus.
    bool Leave(const std::shared_ptr<Slot>& slot, std::optional<uint32_t> returnDelayMs) {
        bool left = false;
        {
            std::lock_guard lock(mutex_);
            left = LeaveLocked(*slot, returnDelayMs);
        }
        if (left) {
            slot->device->Detach();
            changed_.notify_all();
        }
        return left;
    }

    bool LeaveLocked(Slot& slot, std::optional<uint32_t> returnDelayMs) {
        std::shared_ptr<Node> node = std::move(slot.node);
        if (!node) {
            return false;
        }
        node->gone = true;
        for (auto& [client, state] : node->clients) {
            for (Urb& urb : state.urbs) {
                Finish(urb, -ESHUTDOWN, 0);
                state.done.push_back(std::move(urb));
            }
            state.urbs.clear();
        }
        if (returnDelayMs) {
            slot.due = Clock::now() + std::chrono::milliseconds(*returnDelayMs);
        }
        leaving_.push_back(node);
        return true;
    }

    // The port loses its device in one step with the node, so that an arrival on its way finds the
    // port gone (and takes the device off again) or has put it on the bus for this to take off. Such an
    // arrival is waited for: the device is off the testbed when this returns.
    bool Unplug(std::string_view location) {
        std::shared_ptr<Slot> slot;
        bool left = false;
        {
            std::unique_lock lock(mutex_);
            slot = FindLocked(location);
            if (!slot) {
                return false;
            }
            left = LeaveLocked(*slot, std::nullopt);
            slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
            changed_.wait(lock, [&] { return !slot->arriving; });
        }
        if (left) {
            slot->device->Detach();
            RemoveLeftNow();
        }
        changed_.notify_all();
        slot->device->PowerOff();
        return true;
    }

    bool Reenumerate(std::string_view location, uint32_t delayMs, std::optional<DfuDescriptors> descriptors) {
        auto slot = Find(location);
        if (!slot || !Present(location)) {
            return false;
        }
        if (descriptors) {
            slot->device->Detach(std::move(descriptors)); // the next arrival shows them
        }
        if (Leave(slot, delayMs)) {
            RemoveLeftNow();
        }
        return true;
    }

    bool Present(std::string_view location) const {
        std::lock_guard lock(mutex_);
        auto slot = FindLocked(location);
        return slot && slot->node;
    }

    bool WaitPresent(std::string_view location, bool present, uint32_t timeoutMs) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            auto slot = FindLocked(location);
            return (slot && slot->node) == present;
        });
    }

    // Ends a URB with `status`; the host sees it when it reaps it.
    static void Finish(Urb& urb, int status, int actual) {
        auto* u = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
        u->status = status;
        u->actual_length = actual;
    }

    // The node a host speaks to through a path's handler: the one it spoke to before, else the path's
    // newest. Found under the lock: umockdev's thread meets what the rig's threads made only through it
    // (the sanitizers do not see GLib's own locks). It is held while it is served.
    std::shared_ptr<Node> NodeOf(UMockdevIoctlBase* handler, UMockdevIoctlClient* client) {
        std::lock_guard lock(mutex_);
        std::shared_ptr<Node> newest;
        for (const auto& node : nodes_) {
            if (node->handler == handler) {
                if (node->clients.count(client) != 0) {
                    return node;
                }
                newest = node; // nodes_ holds them in the order they came
            }
        }
        return newest;
    }

    bool Gone(const Node& node) const {
        std::lock_guard lock(mutex_);
        return node.gone;
    }

    static gboolean OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer rig) {
        Impl* self = static_cast<Impl*>(rig);
        const std::shared_ptr<Node> node = self->NodeOf(handler, client);
        if (!node) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        return self->Handle(*node, client);
    }

    // The state of a host's open node (mutex_ held). umockdev 0.17 does not tell of a host that went
    // (no client-vanished), so the hosts whose connection is closed are dropped here, with their
    // claims and URBs, as a kernel releases them when the file is closed.
    static Client& StateOf(Node& node, UMockdevIoctlClient* client) {
        for (auto it = node.clients.begin(); it != node.clients.end();) {
            if (it->first != client && !umockdev_ioctl_client_get_connected(it->first)) {
                it = node.clients.erase(it);
            } else {
                ++it;
            }
        }
        Client& state = node.clients[client];
        if (!state.self) {
            state.self.reset(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
        }
        return state;
    }

    gboolean Handle(Node& node, UMockdevIoctlClient* client);
    gboolean Submit(Node& node, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void Apply(Node& node, const std::optional<BusAction>& action);

    void BusLoop() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (!leaving_.empty()) {
                lock.unlock();
                RunHook(Step::Removing, {});
                RemoveLeftNow();
                lock.lock();
                continue;
            }
            std::optional<Clock::time_point> next;
            std::shared_ptr<Slot> due;
            for (const auto& slot : slots_) {
                if (!slot->node && slot->due) {
                    if (*slot->due <= Clock::now()) {
                        due = slot;
                        break;
                    }
                    next = next ? std::min(*next, *slot->due) : *slot->due;
                }
            }
            if (due) {
                lock.unlock();
                Arrive(due);
                lock.lock();
                continue;
            }
            if (next) {
                changed_.wait_until(lock, *next);
            } else {
                changed_.wait(lock);
            }
        }
    }

    std::shared_ptr<Guard> guard_;
    UMockdevTestbed* testbed_ = nullptr;
    std::string root_;
    std::mutex busMutex_; // the testbed's devices
    std::vector<unsigned> hubs_;
    std::map<unsigned, Devnums> devnums_;
    std::map<std::string, UMockdevIoctlBase*> handlers_;
    mutable std::mutex mutex_; // the slots, nodes and their clients
    mutable std::condition_variable changed_;
    std::vector<std::shared_ptr<Slot>> slots_;
    std::vector<std::shared_ptr<Node>> nodes_;
    std::vector<std::shared_ptr<Node>> leaving_;
    bool stop_ = false;
    std::atomic<bool> hooked_{false};
    StepHook hook_;
    std::thread thread_;
};

class UsbNodeRig::Impl::Socket final : public BusSocket {
public:
    Socket(std::shared_ptr<Guard> guard, std::weak_ptr<DfuDevice> device, std::string location)
        : guard_(std::move(guard)), device_(std::move(device)), location_(std::move(location)) {}

    bool PlugIn(uint32_t delayMs) override {
        std::lock_guard lock(guard_->mutex);
        const auto device = device_.lock();
        return guard_->rig != nullptr && device && guard_->rig->PlugAfter(device, location_, delayMs);
    }

private:
    std::shared_ptr<Guard> guard_;
    std::weak_ptr<DfuDevice> device_;
    std::string location_;
};

gboolean UsbNodeRig::Impl::Handle(Node& node, UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    auto answer = [&](int error) {
        umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
        return TRUE;
    };
    // The struct the argument points to.
    auto resolve = [&](std::size_t size) {
        GError* error = nullptr;
        DataPtr data(umockdev_ioctl_data_resolve(arg, 0, size, &error));
        if (error != nullptr) {
            g_error_free(error);
        }
        return data;
    };
    auto claim = [&](uint32_t interface) {
        std::lock_guard lock(mutex_);
        if (node.gone) {
            return answer(ENODEV);
        }
        if (interface != node.device->Descriptors().interfaceNumber) {
            return answer(EINVAL);
        }
        StateOf(node, client);
        for (auto& [other, state] : node.clients) {
            const bool held =
                std::find(state.claimed.begin(), state.claimed.end(), interface) != state.claimed.end();
            if (held) {
                return answer(other == client ? 0 : EBUSY);
            }
        }
        StateOf(node, client).claimed.push_back(interface);
        return answer(0);
    };

    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        DataPtr caps = resolve(sizeof(uint32_t));
        if (!caps) {
            return answer(EFAULT);
        }
        std::memcpy(caps->data, &kCapabilities, sizeof kCapabilities);
        return answer(0);
    }
    case USBDEVFS_CONNECTINFO: {
        DataPtr info = resolve(sizeof(usbdevfs_connectinfo));
        if (!info) {
            return answer(EFAULT);
        }
        auto* c = reinterpret_cast<usbdevfs_connectinfo*>(info->data);
        c->devnum = node.devnum;
        c->slow = 0;
        return answer(0);
    }
    case USBDEVFS_CLAIMINTERFACE: {
        DataPtr number = resolve(sizeof(uint32_t));
        return number ? claim(*reinterpret_cast<uint32_t*>(number->data)) : answer(EFAULT);
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
        DataPtr dc = resolve(sizeof(usbdevfs_disconnect_claim));
        return dc ? claim(reinterpret_cast<usbdevfs_disconnect_claim*>(dc->data)->interface) : answer(EFAULT);
    }
    case USBDEVFS_RELEASEINTERFACE: {
        DataPtr number = resolve(sizeof(uint32_t));
        if (!number) {
            return answer(EFAULT);
        }
        const uint32_t interface = *reinterpret_cast<uint32_t*>(number->data);
        std::lock_guard lock(mutex_);
        if (node.gone) {
            return answer(ENODEV);
        }
        auto& claimed = StateOf(node, client).claimed;
        const auto it = std::find(claimed.begin(), claimed.end(), interface);
        if (it == claimed.end()) {
            return answer(EINVAL);
        }
        claimed.erase(it);
        return answer(0);
    }
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
        return answer(Gone(node) ? ENODEV : ENODATA); // no kernel driver on any interface
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
        return answer(Gone(node) ? ENODEV : 0);
    case USBDEVFS_SUBMITURB:
        return Submit(node, client, arg);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
        Urb urb;
        {
            std::lock_guard lock(mutex_);
            ++node.reaps;
            auto& done = StateOf(node, client).done;
            if (done.empty()) {
                return answer(node.gone ? ENODEV : EAGAIN);
            }
            urb = std::move(done.front());
            done.pop_front();
        }
        DataPtr pointer = resolve(sizeof(void*));
        if (!pointer) {
            return answer(EFAULT);
        }
        umockdev_ioctl_data_set_ptr(pointer.get(), 0, urb.urb.get());
        return answer(0);
    }
    case USBDEVFS_DISCARDURB: {
        gulong address = 0;
        std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, arg->data_len));
        std::lock_guard lock(mutex_);
        auto& state = StateOf(node, client);
        const auto it = std::find_if(state.urbs.begin(), state.urbs.end(),
                                     [&](const Urb& u) { return u.address == address; });
        if (it == state.urbs.end()) {
            return answer(EINVAL); // done already, or never submitted
        }
        Finish(*it, -ENOENT, 0);
        state.done.push_back(std::move(*it));
        state.urbs.erase(it);
        return answer(0);
    }
    case USBDEVFS_RESET: {
        std::shared_ptr<Slot> slot = node.slot.lock();
        std::optional<uint32_t> reenumerate;
        {
            std::lock_guard lock(mutex_);
            if (node.gone || !slot) {
                return answer(ENODEV);
            }
            reenumerate = slot->reenumerateOnReset;
        }
        if (reenumerate) {
            Leave(slot, *reenumerate);
            return answer(ENODEV); // as a kernel that finds other descriptors after the reset
        }
        const DeviceResult r = node.device->BusReset(node.attachment);
        Apply(node, r.action);
        return answer(r.transfer.error == UsbError::NoDevice ? ENODEV : r.transfer.Ok() ? 0 : EIO);
    }
    default:
        return answer(ENOTTY);
    }
}

gboolean UsbNodeRig::Impl::Submit(Node& node, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    auto answer = [&](int error) {
        umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
        return TRUE;
    };
    GError* error = nullptr;
    Urb urb;
    urb.urb.reset(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error));
    if (error != nullptr) {
        g_error_free(error);
        return answer(EFAULT);
    }
    urb.address = urb.urb->client_addr; // what DISCARDURB names it by
    const usbdevfs_urb request = *reinterpret_cast<const usbdevfs_urb*>(urb.urb->data);
    const bool control = request.type == USBDEVFS_URB_TYPE_CONTROL;
    if ((!control && request.type != USBDEVFS_URB_TYPE_BULK) || request.buffer_length < 0 ||
        (control && request.buffer_length < static_cast<int>(kSetupSize))) {
        return answer(EINVAL);
    }
    if (request.buffer_length > 0) {
        urb.buffer.reset(umockdev_ioctl_data_resolve(urb.urb.get(), offsetof(usbdevfs_urb, buffer),
                                                     static_cast<std::size_t>(request.buffer_length),
                                                     &error));
        if (error != nullptr) {
            g_error_free(error);
            return answer(EFAULT);
        }
        if (!urb.buffer) {
            return answer(EFAULT); // a length without a buffer
        }
    }
    std::span<uint8_t> bytes;
    if (urb.buffer) {
        bytes = {urb.buffer->data, static_cast<std::size_t>(urb.buffer->data_len)};
    }
    // A control request's buffer holds its setup packet and the whole data stage that packet asks for.
    const uint8_t* s = bytes.data();
    const uint16_t wLength = control ? platform::text::GetU16Le(s + 6) : 0;
    if (control && wLength > bytes.size() - kSetupSize) {
        return answer(EINVAL);
    }
    std::shared_ptr<Slot> slot = node.slot.lock();
    {
        std::lock_guard lock(mutex_);
        if (node.gone || !slot) {
            return answer(ENODEV);
        }
        if (slot->neverAnswers) {
            StateOf(node, client).urbs.push_back(std::move(urb));
            return answer(0);
        }
    }
    DeviceResult r;
    if (control) {
        const uint16_t wValue = platform::text::GetU16Le(s + 2);
        const uint16_t wIndex = platform::text::GetU16Le(s + 4);
        std::span<uint8_t> data = bytes.subspan(kSetupSize, wLength);
        r = (s[0] & usb::kRequestDirectionIn) != 0
                ? node.device->Control(node.attachment, s[0], s[1], wValue, wIndex, data)
                : node.device->ControlOut(node.attachment, s[0], s[1], wValue, wIndex, data);
    } else if ((request.endpoint & usb::kEndpointIn) != 0) {
        r = node.device->BulkIn(node.attachment, bytes);
    } else {
        r = node.device->BulkOut(node.attachment, bytes);
    }
    RunHook(Step::Answered, slot->location);
    std::optional<int> status = UrbStatus(r.transfer.error);
    {
        std::lock_guard lock(mutex_);
        Client& state = StateOf(node, client);
        if (!status && node.gone) {
            status = -ESHUTDOWN; // the cable went after the device left it unanswered
        }
        if (status) {
            Finish(urb, *status, static_cast<int>(r.transfer.count));
            state.done.push_back(std::move(urb));
        } else {
            state.urbs.push_back(std::move(urb));
        }
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    Apply(node, r.action);
    return TRUE;
}

void UsbNodeRig::Impl::Apply(Node& node, const std::optional<BusAction>& action) {
    if (!action) {
        return;
    }
    std::shared_ptr<Slot> slot = node.slot.lock();
    if (slot) {
        Leave(slot, action->kind == BusAction::Kind::Reenumerate ? std::optional<uint32_t>(action->delayMs)
                                                                 : std::nullopt);
    }
}

std::vector<UsbNodeRig::Phone> UsbNodeRig::Impl::PlugText(std::string_view text,
                                                          std::vector<std::string>& errors,
                                                          const std::filesystem::path& folder) {
    std::vector<Phone> phones;
    std::vector<SimSection> sections;
    if (!ReadSimSections(text, folder, "rig", sections, errors)) {
        return phones;
    }
    for (const SimSection& section : sections) {
        if (IsSerialPhone(section)) {
            continue;
        }
        SimPhone sim;
        std::string location;
        std::string error;
        if (!BuildSimPhone(section, sim, location, error)) {
            errors.push_back("[" + section.name + "] " + error);
            continue;
        }
        Phone phone{sim.name, {}, sim.device, sim.handler};
        auto slot = NewSlot(sim.device, location);
        if (!slot) {
            errors.push_back("[" + section.name + "] location " + location + " is taken or not B-P");
            continue;
        }
        if (!sim.handler ||
            sim.handler->OnSocket(std::make_shared<Socket>(guard_, sim.device, slot->location))) {
            if (Arrive(slot)) {
                phone.location = slot->location;
            } else {
                DropSlot(slot);
                errors.push_back("[" + section.name + "] no device number left on bus " +
                                 std::to_string(slot->bus));
            }
        }
        phones.push_back(std::move(phone));
    }
    return phones;
}

std::string UsbNodeRig::Unavailable() {
    const char* preload = std::getenv("LD_PRELOAD");
    // umockdev_in_mock_environment() answers false under umockdev-wrapper (0.17): the preload tells.
    if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
        return "this test needs libumockdev-preload in LD_PRELOAD (run it under umockdev-wrapper, as CTest "
               "does)";
    }
    return {};
}

UsbNodeRig::UsbNodeRig() : impl_(std::make_unique<Impl>()) {}
UsbNodeRig::~UsbNodeRig() = default;

std::string UsbNodeRig::Plug(std::shared_ptr<DfuDevice> device, std::string_view location) {
    return impl_->Plug(std::move(device), location);
}

std::vector<UsbNodeRig::Phone> UsbNodeRig::PlugText(std::string_view text, std::vector<std::string>& errors,
                                                    const std::filesystem::path& folder) {
    return impl_->PlugText(text, errors, folder);
}

bool UsbNodeRig::Unplug(std::string_view location) {
    return impl_->Unplug(location);
}

bool UsbNodeRig::Reenumerate(std::string_view location, uint32_t delayMs,
                             std::optional<DfuDescriptors> descriptors) {
    return impl_->Reenumerate(location, delayMs, std::move(descriptors));
}

void UsbNodeRig::SetReenumerateOnReset(std::string_view location, std::optional<uint32_t> delayMs) {
    std::lock_guard lock(impl_->mutex_);
    if (auto slot = impl_->FindLocked(location)) {
        slot->reenumerateOnReset = delayMs;
    }
}

void UsbNodeRig::SetStepHookForTesting(std::function<void(Step, const std::string&)> hook) {
    std::lock_guard lock(impl_->mutex_);
    impl_->hooked_.store(static_cast<bool>(hook), std::memory_order_release);
    impl_->hook_ = std::move(hook);
}

void UsbNodeRig::SetNeverAnswers(std::string_view location, bool on) {
    std::lock_guard lock(impl_->mutex_);
    if (auto slot = impl_->FindLocked(location)) {
        slot->neverAnswers = on;
    }
}

std::size_t UsbNodeRig::HeldRequests(std::string_view location) const {
    std::lock_guard lock(impl_->mutex_);
    auto slot = impl_->FindLocked(location);
    std::size_t held = 0;
    if (slot && slot->node) {
        for (const auto& [client, state] : slot->node->clients) {
            held += state.urbs.size();
        }
    }
    return held;
}

std::size_t UsbNodeRig::ReapRequests(std::string_view location) const {
    std::lock_guard lock(impl_->mutex_);
    auto slot = impl_->FindLocked(location);
    return slot && slot->node ? slot->node->reaps : 0;
}

bool UsbNodeRig::Present(std::string_view location) const {
    return impl_->Present(location);
}

bool UsbNodeRig::WaitPresent(std::string_view location, bool present, uint32_t timeoutMs) const {
    return impl_->WaitPresent(location, present, timeoutMs);
}

std::shared_ptr<DfuDevice> UsbNodeRig::Device(std::string_view location) const {
    auto slot = impl_->Find(location);
    return slot ? slot->device : nullptr;
}

std::string UsbNodeRig::NodePath(std::string_view location) const {
    std::lock_guard lock(impl_->mutex_);
    auto slot = impl_->FindLocked(location);
    return slot && slot->node ? slot->node->devnode : std::string();
}

bool UsbNodeRig::SetNodeMode(std::string_view location, mode_t mode) {
    std::lock_guard lock(impl_->mutex_);
    auto slot = impl_->FindLocked(location);
    if (!slot) {
        return false;
    }
    slot->mode = mode;
    // A denied node is a link: chmod would reach the file it names.
    return !slot->node || slot->node->denied ||
           ::chmod(impl_->TestbedPath(slot->node->devnode).c_str(), mode) == 0;
}

std::filesystem::path UsbNodeRig::ShareWithOtherUsers() {
    // A host opens its uevent socket in the testbed's folder, and reaches the nodes' handlers through
    // the sockets under ioctl/ (the preload connects before the node's own mode is asked).
    ::chmod(impl_->root_.c_str(), 01777);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(impl_->root_ + "/ioctl", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        ::chmod(it->path().c_str(), 0777);
    }
    return impl_->root_;
}

} // namespace phonesim
