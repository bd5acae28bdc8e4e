/*
 * Turns the serial sections of a simulator file into running SerialPhone objects. LoadSerialPhones
 * splits the text into sections, builds a phone for a serial one with MakeSerialPhone and starts
 * it before going on to the next, so a port taken by an earlier section is seen by a later one.
 * Errors are gathered as text and cost just the section they belong to. InstallSerialPhones does
 * this for the file the environment names and keeps the phones in a static object.
 */
#include "phonesim/serial/SerialSim.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "phonesim/core/FlashParts.h"
#include "phonesim/core/PhoneKeys.h"
#include "phonesim/usb/SimConfig.h"
#include "platform/serial/SerialPortMap.h"
#include "platform/text/Case.h"

namespace phonesim {

namespace {

constexpr int kMaxCom = 255;

// For an unsigned type from_chars accepts no sign or blanks and stops at the first other
// character. The end check makes that a failure, so "12x" gives nothing, as does a value over 64
// bits.
std::optional<uint64_t> Decimal(std::string_view text) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::unique_ptr<SerialPhone> MakeSerialPhone(const SimSection& section, int& com, std::string& error) {
    std::vector<PhoneKey> keys;
    for (const SimKey& k : section.keys) {
        keys.push_back({k.name, k.value});
    }
    PhoneConfig config;
    if (!ReadPhoneConfig(keys, section.folder, section.name, FlashPartFromDatabase, config, error)) {
        return nullptr;
    }
    // 0 leaves the choice of number to Start; it is replaced once the wanted port is found free.
    com = 0;
    if (const SimKey* k = section.Find("Port")) {
        const auto n = ParseComNumber(k->value);
        if (!n) {
            error = "line " + std::to_string(k->line) + ": Port=" + k->value + ": COM1 to COM" +
                    std::to_string(kMaxCom) + " is expected";
            return nullptr;
        }
        if (platform::serial::SerialPortPath(*n)) {
            error = "port COM" + std::to_string(*n) + " is taken";
            return nullptr;
        }
        com = *n;
    }
    if (const SimKey* k = section.Find("ReenumerateDelay")) {
        const auto n = Decimal(k->value);
        if (!n || *n > 60000) {
            error = "line " + std::to_string(k->line) + ": ReenumerateDelay=" + k->value +
                    ": a number of ms up to 60000 is expected";
            return nullptr;
        }
        config.reenumerationDelayMs = static_cast<uint32_t>(*n);
    }
    auto phone = std::make_unique<SerialPhone>(config);
    // The sink outlives the section, so it holds its own copy of the name. It is set before Start,
    // ahead of the first request.
    phone->Inspect([name = section.name](PhoneCore& core) {
        core.GetChip().SetLogSink([name](const std::string& line) {
            std::fprintf(stderr, "simulated phone [%s]: %s\n", name.c_str(), line.c_str());
        });
    });
    return phone;
}

} // namespace

std::optional<int> ParseComNumber(std::string_view text) {
    // "COM" alone keeps its letters and fails in Decimal; "com3" gives 3, "0" and "256" give
    // nothing.
    if (text.size() > 3 && platform::text::EqualsNoCase(text.substr(0, 3), "COM")) {
        text.remove_prefix(3);
    }
    const auto n = Decimal(text);
    return n && *n >= 1 && *n <= kMaxCom ? std::optional<int>(static_cast<int>(*n)) : std::nullopt;
}

SerialSimResult LoadSerialPhones(std::string_view text, const std::filesystem::path& folder,
                                 std::string_view source) {
    SerialSimResult result;
    std::vector<SimSection> sections;
    if (!ReadSimSections(text, folder, source, sections, result.errors)) {
        return result;
    }
    const std::string prefix = std::string(source) + ": ";
    std::string error;
    for (const SimSection& section : sections) {
        if (!IsSerialPhone(section)) {
            continue;
        }
        int com = 0;
        error.clear();
        std::unique_ptr<SerialPhone> phone = MakeSerialPhone(section, com, error);
        if (!phone || !phone->Start(com, error)) {
            result.errors.push_back(prefix + "[" + section.name + "] " + error);
            continue;
        }
        // Both lists grow together, so names[i] is the section of phones[i].
        result.phones.push_back(std::move(phone));
        result.names.push_back(section.name);
    }
    return result;
}

void InstallSerialPhones() {
    static SerialSimResult installed;
    const char* file = std::getenv("KORVANE_SIM");
    // As long as no phone came out of the file, a later call reads it again.
    if (file == nullptr || *file == '\0' || !installed.phones.empty()) {
        return;
    }
    const std::filesystem::path path(file);
    std::string error;
    const std::optional<std::string> text = ReadSimFile(path, error);
    if (!text) {
        std::fprintf(stderr, "korvane: KORVANE_SIM %s\n", error.c_str());
        return;
    }
    installed = LoadSerialPhones(*text, path.parent_path(), path.string());
    for (const std::string& e : installed.errors) {
        std::fprintf(stderr, "korvane: KORVANE_SIM %s\n", e.c_str());
    }
}

} // namespace phonesim
