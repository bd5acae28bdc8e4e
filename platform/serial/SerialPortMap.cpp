#include "platform/serial/SerialPortMap.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

namespace platform::serial {
namespace {

std::mutex g_mutex;
std::map<int, std::string> g_explicit;
bool g_scan = true;

// Number at the end of a device name ("ttyUSB12" -> 12), -1 when there is none.
int TrailingNumber(const std::string& name, std::size_t prefixLength) {
    if (name.size() <= prefixLength) {
        return -1;
    }
    int n = 0;
    for (std::size_t i = prefixLength; i < name.size(); ++i) {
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
    return (type >> t) && t != 0;
}

} // namespace

std::vector<SerialPortEntry> AssignComNumbers(const std::vector<std::string>& devices,
                                              const std::map<int, std::string>& explicitEntries) {
    std::vector<SerialPortEntry> out;
    std::set<std::string> taken;
    for (const auto& [com, path] : explicitEntries) {
        out.push_back({com, "COM" + std::to_string(com), path});
        taken.insert(path);
    }
    int next = 1;
    for (const std::string& path : devices) {
        if (taken.count(path) != 0) {
            continue; // an explicit entry already names this device
        }
        while (explicitEntries.count(next) != 0) {
            ++next;
        }
        if (next > 32) {
            break;
        }
        out.push_back({next, "COM" + std::to_string(next), path});
        ++next;
    }
    std::sort(out.begin(), out.end(),
              [](const SerialPortEntry& a, const SerialPortEntry& b) { return a.com < b.com; });
    return out;
}

std::vector<std::string> ScanSerialDevices() {
    struct Kind {
        const char* prefix;
        bool needsUart;
    };
    const Kind kinds[] = {{"ttyS", true}, {"ttyUSB", false}, {"ttyACM", false}};
    std::vector<std::string> out;
    std::error_code ec;
    for (const Kind& k : kinds) {
        const std::string prefix = k.prefix;
        std::vector<std::pair<int, std::string>> found;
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
    std::map<int, std::string> explicitEntries;
    bool scan = true;
    {
        std::lock_guard lock(g_mutex);
        explicitEntries = g_explicit;
        scan = g_scan;
    }
    return AssignComNumbers(scan ? ScanSerialDevices() : std::vector<std::string>{}, explicitEntries);
}

std::optional<std::string> SerialPortPath(int com) {
    for (const SerialPortEntry& e : ListSerialPorts()) {
        if (e.com == com) {
            return e.path;
        }
    }
    return std::nullopt;
}

void AddSerialPort(int com, const std::string& path) {
    std::lock_guard lock(g_mutex);
    g_explicit[com] = path;
}

void RemoveSerialPort(int com) {
    std::lock_guard lock(g_mutex);
    g_explicit.erase(com);
}

void SetScanDevices(bool scan) {
    std::lock_guard lock(g_mutex);
    g_scan = scan;
}

} // namespace platform::serial
