/*
 * Builds the list of COM ports from the devices under /dev and a process-wide table of explicit
 * entries. ListSerialPorts() copies the table under the mutex, scans the devices, lets
 * AssignComNumbers() number them around the explicit entries, and then gives each entry a kernel
 * name. SerialPortPath() searches that same list, so nothing is cached between calls. Adding or
 * removing an entry changes the table under the mutex and polls the watchers after releasing it.
 */
#include "platform/serial/SerialPortMap.h"

#include "platform/serial/MapWatchers.h"
#include "platform/text/Hex.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

namespace platform::serial {
namespace {

struct ExplicitPort {
    std::string path;
    std::string kernelName; // empty: named as its device
};

// Guards g_explicit and g_scan.
std::mutex g_mutex;
std::map<int, ExplicitPort> g_explicit;
bool g_scan = true;

// Number at the end of a device name ("ttyUSB12" -> 12), -1 when there is none.
int TrailingNumber(const std::string& name, std::size_t prefixLength) {
    if (name.size() <= prefixLength) {
        return -1;
    }
    int n = 0;
    for (std::size_t i = prefixLength; i < name.size(); ++i) {
        // The limit is tested before the multiplication, so n stays at or below 1000009 and cannot
        // overflow an int.
        if (name[i] < '0' || name[i] > '9' || n > 100000) {
            return -1;
        }
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

// The kernel makes /dev/ttyS0..N whether or not a UART is fitted; only those with a known UART type
// are ports.
bool HasUart(const std::string& name) {
    std::ifstream type("/sys/class/tty/" + name + "/type");
    int t = 0;
    // A type file that is missing or unreadable counts as no UART.
    return (type >> t) && t != 0;
}

std::string_view FileName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The kind of device a tty name is, and its number; none for any other name.
struct TtyKind {
    std::string_view prefix;
    bool needsUart;          // ttyS: only with a UART fitted
    std::string_view kernel; // kernel name before the number
    std::string_view modem;  // ttyACM whose interface speaks AT commands
};
// The order of the rows is the order in which ScanSerialDevices() lists the kinds, and so decides
// who gets the lower COM numbers.
constexpr TtyKind kTtyKinds[] = {
    {"ttyS", true, "\\Device\\Serial", {}},
    {"ttyUSB", false, "\\Device\\USBSER", {}},
    {"ttyACM", false, "\\Device\\USBACM", "\\Device\\usbmdm"},
};

const TtyKind* KindOf(std::string_view name, int& number) {
    for (const TtyKind& k : kTtyKinds) {
        if (name.substr(0, k.prefix.size()) == k.prefix) {
            number = TrailingNumber(std::string(name), k.prefix.size());
            // A matching prefix is not enough: "ttySAC0" begins with "ttyS", but "AC0" is not a
            // number, so the name is of no known kind.
            if (number >= 0) {
                return &k;
            }
        }
    }
    return nullptr;
}

// The name of a scanned device, asking sysfs for what a modem is.
std::string DeviceKernelName(const std::string& path) {
    const std::string_view name = FileName(path);
    int number = 0;
    const TtyKind* kind = KindOf(name, number);
    if (kind == nullptr) {
        return {};
    }
    // sysfs is read only for a kind that has a modem name; for the others the protocol would not
    // change the result.
    return KernelName(name, kind->modem.empty() ? std::nullopt : InterfaceProtocol(name));
}

} // namespace

std::string KernelName(std::string_view device, std::optional<int> interfaceProtocol) {
    int number = 0;
    const TtyKind* kind = KindOf(FileName(device), number);
    if (kind == nullptr) {
        return {};
    }
    const bool modem = !kind->modem.empty() && interfaceProtocol == 1;
    return std::string(modem ? kind->modem : kind->kernel) + std::to_string(number);
}

std::optional<int> InterfaceProtocol(std::string_view tty, const std::string& sysRoot) {
    // The tty's device is the USB interface it belongs to.
    std::ifstream in(sysRoot + "/class/tty/" + std::string(FileName(tty)) + "/device/bInterfaceProtocol");
    std::string text;
    // The value is one or two hexadecimal digits without a prefix: "01" gives 1 and "ff" gives 15
    // * 16 + 15 = 255.
    if (!(in >> text) || text.empty() || text.size() > 2) {
        return std::nullopt;
    }
    int value = 0;
    for (char c : text) {
        const int digit = text::HexDigitValue(c);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + digit;
    }
    return value;
}

std::vector<SerialPortEntry> AssignComNumbers(const std::vector<std::string>& devices,
                                              const std::map<int, std::string>& explicitEntries) {
    std::vector<SerialPortEntry> out;
    std::set<std::string> taken;
    for (const auto& [com, path] : explicitEntries) {
        out.push_back({com, "COM" + std::to_string(com), path, {}});
        taken.insert(path);
    }
    // `next` only moves up. With COM1 explicit and the devices ttyS0 and ttyUSB0, these become
    // COM2 and COM3.
    int next = 1;
    for (const std::string& path : devices) {
        if (taken.count(path) != 0) {
            continue; // an explicit entry already names this device
        }
        while (explicitEntries.count(next) != 0) {
            ++next;
        }
        // Scanned devices beyond COM32 are left out of the list; explicit entries were added above
        // without this limit.
        if (next > 32) {
            break;
        }
        out.push_back({next, "COM" + std::to_string(next), path, {}});
        ++next;
    }
    // Explicit entries were put in first, so the numbers are not yet in order.
    std::sort(out.begin(), out.end(),
              [](const SerialPortEntry& a, const SerialPortEntry& b) { return a.com < b.com; });
    return out;
}

std::vector<std::string> ScanSerialDevices() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const TtyKind& k : kTtyKinds) {
        const std::string prefix(k.prefix);
        // Kept with their numbers so that ttyUSB2 sorts before ttyUSB10, which sorting by text
        // would reverse.
        std::vector<std::pair<int, std::string>> found;
        // The error code replaces exceptions: if /dev cannot be read, the loop ends with what was
        // found so far.
        for (auto it = std::filesystem::directory_iterator("/dev", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.compare(0, prefix.size(), prefix) != 0) {
                continue;
            }
            const int n = TrailingNumber(name, prefix.size());
            if (n < 0 || (k.needsUart && !HasUart(name))) {
                continue;
            }
            found.emplace_back(n, it->path().string());
        }
        std::sort(found.begin(), found.end());
        for (auto& f : found) {
            out.push_back(std::move(f.second));
        }
    }
    return out;
}

std::vector<SerialPortEntry> ListSerialPorts() {
    std::map<int, ExplicitPort> explicitPorts;
    bool scan = true;
    {
        // Only the copy is made under the lock; the slower reading of /dev and sysfs works on the
        // copy without blocking other callers.
        std::lock_guard lock(g_mutex);
        explicitPorts = g_explicit;
        scan = g_scan;
    }
    std::map<int, std::string> explicitEntries;
    for (const auto& [com, port] : explicitPorts) {
        explicitEntries.emplace(com, port.path);
    }
    std::vector<SerialPortEntry> entries =
        AssignComNumbers(scan ? ScanSerialDevices() : std::vector<std::string>{}, explicitEntries);
    for (SerialPortEntry& e : entries) {
        const auto own = explicitPorts.find(e.com);
        if (own != explicitPorts.end() && own->second.path == e.path && !own->second.kernelName.empty()) {
            e.kernelName = own->second.kernelName;
            continue;
        }
        // An explicit entry without a name of its own comes here too. A pseudo-terminal such as
        // /dev/pts/3 on COM7 is of no known kind and becomes "\Device\Serial7".
        e.kernelName = DeviceKernelName(e.path);
        if (e.kernelName.empty()) {
            e.kernelName = "\\Device\\Serial" + std::to_string(e.com);
        }
    }
    return entries;
}

std::optional<std::string> SerialPortPath(int com) {
    for (const SerialPortEntry& e : ListSerialPorts()) {
        if (e.com == com) {
            return e.path;
        }
    }
    return std::nullopt;
}

void AddSerialPort(int com, const std::string& path, const std::string& kernelName) {
    {
        std::lock_guard lock(g_mutex);
        g_explicit[com] = {path, kernelName};
    }
    // Must come after the lock is released: the mutex is not recursive, and a watcher that lists
    // the map on this thread would take it again.
    PollWatchers();
}

void RemoveSerialPort(int com) {
    {
        std::lock_guard lock(g_mutex);
        // Removing a number that has no entry changes nothing, but the watchers are still polled.
        g_explicit.erase(com);
    }
    PollWatchers();
}

// Takes effect at the next ListSerialPorts(); explicit entries are not touched.
void SetScanDevices(bool scan) {
    std::lock_guard lock(g_mutex);
    g_scan = scan;
}

} // namespace platform::serial
