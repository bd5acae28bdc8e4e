/*
 * Turns a line of text such as "unplug DNLOAD at=7" into a DfuFault, and request kinds into names
 * and back. Parsing runs in one pass: the text is cut into words, the first picks a row of the
 * action table, the second a request kind, and that row decides whether a byte count must follow
 * before the options. The same name table serves both directions, so a printed name can be parsed
 * again. Nothing here keeps state between calls.
 */
#include "phonesim/usb/DfuFault.h"

#include "platform/text/Case.h"

#include <array>
#include <charconv>
#include <utility>
#include <vector>

namespace phonesim {

namespace {

// A new request kind needs a row here and a larger array size. Without the row its name comes out
// as "?", which does not parse back; a size above the number of rows would leave an entry with a
// null name.
constexpr std::array<std::pair<DfuRequestKind, const char*>, 15> kRequestNames{{
    {DfuRequestKind::Detach, "DETACH"},
    {DfuRequestKind::Dnload, "DNLOAD"},
    {DfuRequestKind::Upload, "UPLOAD"},
    {DfuRequestKind::GetStatus, "GETSTATUS"},
    {DfuRequestKind::ClrStatus, "CLRSTATUS"},
    {DfuRequestKind::GetState, "GETSTATE"},
    {DfuRequestKind::Abort, "ABORT"},
    {DfuRequestKind::DeviceDescriptor, "DEVICE_DESCRIPTOR"},
    {DfuRequestKind::ConfigDescriptor, "CONFIG_DESCRIPTOR"},
    {DfuRequestKind::StringDescriptor, "STRING_DESCRIPTOR"},
    {DfuRequestKind::FunctionalDescriptor, "FUNCTIONAL_DESCRIPTOR"},
    {DfuRequestKind::OtherControl, "OTHER_CONTROL"},
    {DfuRequestKind::BulkOut, "BULK_OUT"},
    {DfuRequestKind::BulkIn, "BULK_IN"},
    {DfuRequestKind::Reset, "RESET"},
}};

struct ActionName {
    DfuFault::Action action;
    const char* name;
    bool needsValue;
};

constexpr std::array<ActionName, 6> kActions{{
    {DfuFault::Action::Fail, "fail", false},
    {DfuFault::Action::Stall, "stall", false},
    {DfuFault::Action::Unplug, "unplug", false},
    {DfuFault::Action::Short, "short", true},
    {DfuFault::Action::Long, "long", true},
    {DfuFault::Action::BulkCount, "bulkcount", true},
}};

// The whole word must be a decimal number that fits 32 bits: "12x", "-1" and 4294967296 are
// refused. On false, value may already have changed ("12x" leaves 12), so callers must drop it.
bool ParseCount(std::string_view text, uint32_t& value) {
    if (text.empty()) {
        return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// The returned views point into the caller's text and must not outlive it. Runs of blanks yield no
// empty words.
std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = text.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = text.find_first_of(" \t", start);
        words.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        pos = end == std::string_view::npos ? text.size() : end;
    }
    return words;
}

} // namespace

const char* RequestKindName(DfuRequestKind kind) {
    for (const auto& [k, name] : kRequestNames) {
        if (k == kind) {
            return name;
        }
    }
    return "?";
}

std::optional<DfuRequestKind> ParseRequestKind(std::string_view name) {
    for (const auto& [k, text] : kRequestNames) {
        if (platform::text::EqualsNoCase(name, text)) {
            return k;
        }
    }
    return std::nullopt;
}

bool ParseFault(std::string_view text, DfuFault& fault, std::string& error) {
    const auto words = Words(text);
    if (words.size() < 2) {
        error = "a fault needs an action and a request: \"" + std::string(text) + "\"";
        return false;
    }
    DfuFault parsed;
    const ActionName* action = nullptr;
    for (const auto& a : kActions) {
        if (platform::text::EqualsNoCase(words[0], a.name)) {
            action = &a;
        }
    }
    if (action == nullptr) {
        error = "unknown fault action \"" + std::string(words[0]) +
                "\" (fail, stall, unplug, short, long, bulkcount)";
        return false;
    }
    parsed.action = action->action;
    const auto request = ParseRequestKind(words[1]);
    if (!request) {
        error = "unknown request \"" + std::string(words[1]) + "\" in fault \"" + std::string(text) + "\"";
        return false;
    }
    parsed.request = *request;
    std::size_t next = 2;
    // The count has a fixed place: "short UPLOAD at=2" fails because "at=2" is read as the count,
    // while "fail DNLOAD 5" fails below, where 5 is no option.
    if (action->needsValue) {
        if (words.size() <= next || !ParseCount(words[next], parsed.value)) {
            error = "fault \"" + std::string(text) + "\" needs a byte count after the request";
            return false;
        }
        ++next;
    }
    // Options come in either order, and a repeated one overrides the earlier.
    for (; next < words.size(); ++next) {
        const std::string_view w = words[next];
        if (w.substr(0, 3) == "at=" && ParseCount(w.substr(3), parsed.at) && parsed.at >= 1) {
            continue;
        }
        // All is stored as 0, so a typed "times=0" is refused below.
        if (w == "times=all") {
            parsed.times = 0;
            continue;
        }
        if (w.substr(0, 6) == "times=" && ParseCount(w.substr(6), parsed.times) && parsed.times >= 1) {
            continue;
        }
        error = "cannot read \"" + std::string(w) + "\" in fault \"" + std::string(text) +
                "\" (at=<k> from 1, times=<n> from 1 or times=all)";
        return false;
    }
    // Assigned only once every word has been accepted, so a failed parse leaves the caller's fault
    // as it was.
    fault = parsed;
    return true;
}

} // namespace phonesim
