/*
 * Turns the text of an ini file into simulated phones plugged into a SimBus. The text is first
 * split into sections of keys; each section is then read twice over, once here for the DFU
 * device's settings and once by the handler factory its Handler key names. The resulting device
 * and handler are offered a place on the bus, either at once or later through a socket. A syntax
 * error stops the whole text before anything is plugged, while a fault in one section costs only
 * that phone. Factories live in a registry shared by the whole process, so a handler has to be
 * registered before a text that names it is loaded.
 */
#include "phonesim/usb/SimConfig.h"

#include "phonesim/usb/SimBus.h"
#include "platform/file/AtomicFile.h"
#include "platform/text/Case.h"
#include "platform/text/Lines.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

namespace phonesim {

namespace usb = platform::usb;

namespace {

// Strips spaces and tabs only. The result is a view into the same storage as the argument, so it
// must not outlive that text.
std::string_view Trim(std::string_view s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) {
        return {};
    }
    // This search cannot fail, since a character that is not blank was found above. For "  ab " b
    // is 2 and e is 3, which gives a length of 2.
    const std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::string LineError(int line, const std::string& text) {
    return "line " + std::to_string(line) + ": " + text;
}

// "0x" hex or decimal, the whole text.
bool ParseNumber(std::string_view text, uint64_t& value) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    // An empty value is refused here. A lone "0x" keeps its prefix because of the length test
    // above, and then fails as a decimal number that stops at the "x".
    if (text.empty()) {
        return false;
    }
    // from_chars takes no sign for an unsigned type and reports overflow through ec, so "-1" and
    // numbers beyond 64 bits are refused. Comparing the end refuses trailing text such as "12ms".
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// The keys this loader reads; everything else is the phone's.
struct NumberKey {
    const char* name;
    uint64_t min;
    uint64_t max;
    // Called only with a value already checked against min and max, so the narrowing casts in the
    // table lose nothing as long as max fits the target field.
    void (*apply)(DfuDeviceConfig&, uint64_t);
};

// Key names are matched without regard to case and both limits are inclusive. To add a numeric
// key, add a row here; ReadDfuConfig builds the range check and its message from it.
const NumberKey kNumberKeys[] = {
    {"VendorId", 0, 0xFFFF, [](DfuDeviceConfig& c, uint64_t v) { c.descriptors.vendorId = uint16_t(v); }},
    {"ProductId", 0, 0xFFFF, [](DfuDeviceConfig& c, uint64_t v) { c.descriptors.productId = uint16_t(v); }},
    {"DeviceVersion", 0, 0xFFFF,
     [](DfuDeviceConfig& c, uint64_t v) { c.descriptors.deviceVersion = uint16_t(v); }},
    {"UsbVersion", 0, 0xFFFF, [](DfuDeviceConfig& c, uint64_t v) { c.descriptors.usbVersion = uint16_t(v); }},
    {"TransferSize", 1, 0xFFFF,
     [](DfuDeviceConfig& c, uint64_t v) { c.descriptors.transferSize = uint16_t(v); }},
    {"ManifestationTolerant", 0, 1,
     [](DfuDeviceConfig& c, uint64_t v) { c.descriptors.manifestationTolerant = v != 0; }},
    {"DetachTimeout", 0, 0xFFFF,
     [](DfuDeviceConfig& c, uint64_t v) { c.descriptors.detachTimeout = uint16_t(v); }},
    {"DfuVersion", 0, 0xFFFF, [](DfuDeviceConfig& c, uint64_t v) { c.descriptors.dfuVersion = uint16_t(v); }},
    {"InterfaceNumber", 0, 0xFF,
     [](DfuDeviceConfig& c, uint64_t v) { c.descriptors.interfaceNumber = uint8_t(v); }},
    {"State", 0, usb::dfuERROR, [](DfuDeviceConfig& c, uint64_t v) { c.startState = uint8_t(v); }},
    {"Status", 0, 0xFF, [](DfuDeviceConfig& c, uint64_t v) { c.startStatus = uint8_t(v); }},
    {"ReenumerateDelay", 0, 600000,
     [](DfuDeviceConfig& c, uint64_t v) { c.reenumerateDelayMs = uint32_t(v); }},
    {"Record", 0, 1, [](DfuDeviceConfig& c, uint64_t v) { c.record = v != 0; }},
    {"AccessDenied", 0, 1, [](DfuDeviceConfig& c, uint64_t v) { c.accessDenied = v != 0; }},
};

// Ties a key to the descriptor string it fills through a pointer to member, so one loop checks and
// stores all of these strings.
struct TextKey {
    const char* name;
    std::string DfuDescriptors::*field;
};

const TextKey kTextKeys[] = {
    {"Manufacturer", &DfuDescriptors::manufacturer},
    {"Product", &DfuDescriptors::product},
    {"SerialNumber", &DfuDescriptors::serialNumber},
    {"Interface", &DfuDescriptors::interfaceString},
};

// A string descriptor's length is one byte, at most 255; less its 2 header bytes that leaves 253,
// room for 126 UTF-16 units of 2 bytes.
constexpr std::size_t kMaxStringChars = 126; // what a string descriptor holds

// Accepts "Fault" alone or followed by digits only, so "Fault12" counts and "Faults" does not. The
// digits exist to make the names differ, as a section may not repeat a key; their value is not
// used.
bool IsFaultKey(std::string_view name) {
    if (name.size() < 5 || !platform::text::EqualsNoCase(name.substr(0, 5), "fault")) {
        return false;
    }
    for (char c : name.substr(5)) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Brings a location into the one spelling the bus uses, so that locations can be compared as
// strings. Text that does not parse comes back unchanged.
std::string Normalized(const std::string& location) {
    uint8_t bus = 0;
    std::vector<uint8_t> ports;
    return usb::ParseLocation(location, bus, ports) ? usb::FormatLocation(bus, ports) : location;
}

// Expects a location in normalized form. Devices() first brings back the devices whose delay is
// over, so this call can itself cause arrivals; a device still away is not counted.
bool IsPlugged(SimBus& bus, const std::string& location) {
    const auto devices = bus.Devices();
    return std::any_of(devices.begin(), devices.end(),
                       [&](const auto& d) { return usb::FormatLocation(d.bus, d.ports) == location; });
}

struct FactoryRegistry {
    std::mutex mutex;
    // "none" gives no handler and leaves the error empty, which BuildSimPhone takes as a device
    // meant to run without one.
    std::map<std::string, HandlerFactory> factories{
        {"none",
         [](const SimSection&, DfuDeviceConfig&, std::string&) { return std::shared_ptr<MessageHandler>(); }},
    };
};

FactoryRegistry& Factories() {
    // Built on the first call, so a factory can be registered even while other static objects are
    // still being initialized.
    static FactoryRegistry registry;
    return registry;
}

// Returns a copy of the factory, so the caller runs it after the registry's lock is released; a
// factory that used the registry itself would otherwise deadlock. The scan is linear because the
// map orders names by exact case while the lookup ignores it.
std::optional<HandlerFactory> FindFactory(const std::string& name) {
    FactoryRegistry& r = Factories();
    std::lock_guard lock(r.mutex);
    for (const auto& [key, factory] : r.factories) {
        if (platform::text::EqualsNoCase(key, name)) {
            return factory;
        }
    }
    return std::nullopt;
}

} // namespace

// The pointer leads into keys and is good only until that vector changes or the section goes.
const SimKey* SimSection::Find(std::string_view key) const {
    for (const auto& k : keys) {
        if (platform::text::EqualsNoCase(k.name, key)) {
            return &k;
        }
    }
    return nullptr;
}

std::optional<std::string> SimSection::Get(std::string_view key) const {
    const SimKey* k = Find(key);
    return k != nullptr ? std::optional<std::string>(k->value) : std::nullopt;
}

// Fills sections only when the whole text parses; on the first error they stay as they were and
// error names the line.
bool ParseSimIni(std::string_view text, std::vector<SimSection>& sections, std::string& error) {
    std::vector<SimSection> parsed;
    // Names seen so far (upper case) with their lines, so that a file of many keys reads in one pass.
    std::unordered_map<std::string, int> sectionLines;
    std::unordered_map<std::string, int> keyLines; // of the current section
    int line = 0;
    std::size_t pos = 0;
    // Skips a UTF-8 byte order mark, which would otherwise become part of the first line and spoil
    // its header.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        pos = 3;
    }
    while (pos < text.size()) {
        // Counted before blank lines and comments are skipped, so the numbers match those of an
        // editor.
        ++line;
        const std::string_view raw = platform::text::NextLine(text, pos);
        const std::string_view s = Trim(raw);
        if (s.empty() || s[0] == ';' || s[0] == '#') {
            continue;
        }
        if (s[0] == '[') {
            const std::size_t close = s.find(']');
            const std::string_view name =
                close == std::string_view::npos ? std::string_view() : Trim(s.substr(1, close - 1));
            // The first "]" must also end the trimmed line, so "[a] ; note" is refused. For "[ab]"
            // close is 3 and the name is the 2 characters from position 1.
            if (close == std::string_view::npos || close != s.size() - 1 || name.empty()) {
                error = LineError(line, "a section header is \"[name]\"");
                return false;
            }
            // emplace looks up and inserts in one step; when the name is known it yields the
            // earlier entry, whose line goes into the message.
            if (const auto [first, added] = sectionLines.emplace(platform::text::ToUpperAscii(name), line);
                !added) {
                error = LineError(line, "section [" + std::string(name) + "] given twice (first on line " +
                                            std::to_string(first->second) + ")");
                return false;
            }
            parsed.push_back(SimSection{std::string(name), line, {}, {}});
            // Keys must be unique only within their section, so the next one starts with none
            // seen.
            keyLines.clear();
            continue;
        }
        const std::size_t eq = s.find('=');
        if (eq == std::string_view::npos || Trim(s.substr(0, eq)).empty()) {
            error = LineError(line, "expected \"key=value\", a \"[section]\" or a comment");
            return false;
        }
        // parsed.back() below needs at least one section.
        if (parsed.empty()) {
            error = LineError(line, "key before the first [section]");
            return false;
        }
        SimSection& section = parsed.back();
        const std::string_view key = Trim(s.substr(0, eq));
        if (const auto [first, added] = keyLines.emplace(platform::text::ToUpperAscii(key), line); !added) {
            error = LineError(line, "key \"" + std::string(key) + "\" given twice in [" + section.name +
                                        "] (first on line " + std::to_string(first->second) + ")");
            return false;
        }
        // Only the first "=" separates, so "a=b=c" gives the value "b=c". An empty value is kept,
        // and a ";" after the "=" belongs to the value rather than starting a comment.
        section.keys.push_back(SimKey{std::string(key), std::string(Trim(s.substr(eq + 1))), line});
    }
    sections = std::move(parsed);
    return true;
}

// A section without a Link key counts as a USB phone.
bool IsSerialPhone(const SimSection& section) {
    const std::optional<std::string> link = section.Get("Link");
    return link && platform::text::EqualsNoCase(*link, "serial");
}

bool ReadDfuConfig(const SimSection& section, DfuDeviceConfig& config, std::string& location,
                   std::string& error) {
    // Works on a copy, so that a bad key leaves the caller's config and location untouched.
    // Settings without a key keep the values the caller passed in.
    DfuDeviceConfig c = config;
    std::string where;
    for (const SimKey& key : section.keys) {
        // Sets the error and returns false, so each check can report and leave in one statement.
        auto fail = [&](const std::string& why) {
            error = LineError(key.line, key.name + "=" + key.value + ": " + why);
            return false;
        };
        if (platform::text::EqualsNoCase(key.name, "Location")) {
            uint8_t bus = 0;
            std::vector<uint8_t> ports;
            if (!usb::ParseLocation(key.value, bus, ports)) {
                return fail("a location is <bus>-<port>[.<port>...], as 1-3 or 2-1.4");
            }
            where = key.value;
            continue;
        }
        if (platform::text::EqualsNoCase(key.name, "Mode")) {
            if (platform::text::EqualsNoCase(key.value, "control")) {
                c.descriptors.bulk = false;
            } else if (platform::text::EqualsNoCase(key.value, "bulk")) {
                c.descriptors.bulk = true;
            } else {
                return fail("the mode is control or bulk");
            }
            continue;
        }
        if (IsFaultKey(key.name)) {
            DfuFault fault;
            std::string why;
            if (!ParseFault(key.value, fault, why)) {
                return fail(why);
            }
            // Faults are kept in the order of their lines, whatever their digits say.
            c.faults.push_back(fault);
            continue;
        }
        for (const NumberKey& n : kNumberKeys) {
            if (!platform::text::EqualsNoCase(key.name, n.name)) {
                continue;
            }
            uint64_t value = 0;
            if (!ParseNumber(key.value, value) || value < n.min || value > n.max) {
                return fail("a number from " + std::to_string(n.min) + " to " + std::to_string(n.max) +
                            " is expected (hex with 0x)");
            }
            n.apply(c, value);
        }
        for (const TextKey& t : kTextKeys) {
            if (!platform::text::EqualsNoCase(key.name, t.name)) {
                continue;
            }
            if (key.value.size() > kMaxStringChars) {
                return fail("at most " + std::to_string(kMaxStringChars) +
                            " characters fit a string descriptor");
            }
            for (char ch : key.value) {
                if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E) {
                    return fail("only printable ASCII characters are allowed");
                }
            }
            c.descriptors.*t.field = key.value;
        }
        // Any other key is the phone's: its handler factory reads it.
    }
    config = std::move(c);
    // Empty when the section has no Location key, which later means the lowest free port.
    location = where;
    return true;
}

void RegisterHandlerFactory(const std::string& name, HandlerFactory factory) {
    FactoryRegistry& r = Factories();
    std::lock_guard lock(r.mutex);
    // Registering the same spelling again replaces the earlier factory.
    r.factories[name] = std::move(factory);
}

bool ReadSimSections(std::string_view text, const std::filesystem::path& folder, std::string_view source,
                     std::vector<SimSection>& sections, std::vector<std::string>& errors) {
    std::string error;
    if (!ParseSimIni(text, sections, error)) {
        // Parsing is all or nothing, hence the promise that no phone was plugged.
        errors.push_back(std::string(source) + ": " + error + "; no phone plugged");
        return false;
    }
    for (SimSection& section : sections) {
        section.folder = folder;
    }
    return true;
}

std::optional<std::string> ReadSimFile(const std::filesystem::path& file, std::string& error) {
    std::string text;
    const platform::file::ReadResult r = platform::file::ReadRegularFile(file, kSimFileLimit, text);
    if (r.status == platform::file::ReadStatus::Missing || r.status == platform::file::ReadStatus::Failed) {
        error = file.string() + ": cannot be read; no phone plugged";
        return std::nullopt;
    }
    if (!r.Ok()) {
        error = platform::file::Describe(file, r, kSimFileLimit) + "; no phone plugged";
        return std::nullopt;
    }
    return text;
}

bool BuildSimPhone(const SimSection& section, SimPhone& phone, std::string& location, std::string& error) {
    DfuDeviceConfig config;
    // Set before the section is read, so Record=1 can still switch it on.
    config.record = false; // only tests read the record, and it costs every request
    location.clear();
    if (!ReadDfuConfig(section, config, location, error)) {
        return false;
    }
    const std::string handlerName = section.Get("Handler").value_or(std::string(kDefaultHandler));
    const auto factory = FindFactory(handlerName);
    if (!factory) {
        error = "no phone handler \"" + handlerName + "\" is built into this program";
        return false;
    }
    // A factory reports failure by returning no handler together with an error text. LoadSimText
    // reuses one error string for all its phones, so text left from an earlier one would make a
    // "none" phone look failed.
    error.clear();
    // The factory gets the config by reference and may change it, so the device must be made from
    // it only afterwards.
    std::shared_ptr<MessageHandler> handler = (*factory)(section, config, error);
    if (!handler && !error.empty()) {
        return false;
    }
    // The interface name stays empty, as the device is on no bus yet.
    phone = SimPhone{section.name, {}, std::make_shared<DfuDevice>(config, handler), handler};
    return true;
}

// Carries on after a section that fails, so the result can hold both phones and errors.
SimLoadResult LoadSimText(std::string_view text, const std::filesystem::path& folder, std::string_view source,
                          SimBus& bus) {
    SimLoadResult result;
    std::vector<SimSection> sections;
    if (!ReadSimSections(text, folder, source, sections, result.errors)) {
        return result;
    }
    const std::string prefix = std::string(source) + ": ";
    std::string error;
    // A phone that stays away may have no slot on the bus yet, so the bus alone would offer its
    // port again. On an empty bus, if the first phone is promised 1-1, the next one without a
    // location gets 1-2.
    std::vector<std::string> promised; // locations of the phones that come onto the bus later
    for (SimSection& section : sections) {
        if (IsSerialPhone(section)) {
            continue;
        }
        const std::string phone = prefix + "[" + section.name + "] ";
        std::string location;
        SimPhone built;
        if (!BuildSimPhone(section, built, location, error)) {
            result.errors.push_back(phone + error);
            continue;
        }
        const std::shared_ptr<DfuDevice>& device = built.device;
        const std::shared_ptr<MessageHandler>& handler = built.handler;
        const std::string where = location.empty() ? bus.FreeLocation(promised) : Normalized(location);
        // Checked before the handler learns its socket, because a phone that then stays off the
        // bus never reaches Plug here, which would refuse a taken port. A device without a handler
        // leaves the check for plugged devices to Plug.
        if (std::find(promised.begin(), promised.end(), where) != promised.end() ||
            (handler && !location.empty() && IsPlugged(bus, where))) {
            result.errors.push_back(phone + "location " + where + " is taken");
            continue;
        }
        // SocketFor also makes the bus keep the device, so one that stays away lives on after the
        // result is dropped. A refusal is no error: the phone is listed with an empty interface
        // name and its port is reserved for the rest of this load.
        if (handler && !handler->OnSocket(bus.SocketFor(device, where))) {
            promised.push_back(where);
            result.phones.push_back(SimPhone{section.name, {}, device, handler});
            continue;
        }
        const std::string name = bus.Plug(device, where);
        if (name.empty()) {
            result.errors.push_back(phone + "location " +
                                    (location.empty() ? std::string("(next free)") : location) + " is taken");
            continue;
        }
        result.phones.push_back(SimPhone{section.name, name, device, handler});
    }
    return result;
}

SimLoadResult LoadSimFile(const std::filesystem::path& file, SimBus& bus) {
    std::string error;
    const std::optional<std::string> text = ReadSimFile(file, error);
    if (!text) {
        SimLoadResult result;
        result.errors.push_back(error);
        return result;
    }
    // The file's folder is stored in each section, and its path opens every error message.
    return LoadSimText(*text, file.parent_path(), file.string(), bus);
}

void InstallSimBackend() {
    usb::RegisterBackend("sim", []() -> std::unique_ptr<usb::UsbBus> {
        auto bus = std::make_unique<SimBus>();
        const char* file = std::getenv("KORVANE_SIM");
        if (file != nullptr && *file != '\0') {
            // Errors are only printed: the bus is returned with whatever phones did load. The list
            // of phones is dropped here, which the devices survive because the bus holds them.
            for (const auto& error : LoadSimFile(file, *bus).errors) {
                std::fprintf(stderr, "korvane: KORVANE_SIM %s\n", error.c_str());
            }
        }
        return bus;
    });
}

} // namespace phonesim
