#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace phonesim {

// The requests a simulated download device tells apart, for its record and its faults.
enum class DfuRequestKind {
    Detach,
    Dnload,
    Upload,
    GetStatus,
    ClrStatus,
    GetState,
    Abort,
    DeviceDescriptor,
    ConfigDescriptor,
    StringDescriptor,
    FunctionalDescriptor,
    OtherControl,
    BulkOut,
    BulkIn,
    Reset,
};

// "DNLOAD", "GETSTATUS", "CONFIG_DESCRIPTOR", "BULK_OUT"...
const char* RequestKindName(DfuRequestKind kind);
std::optional<DfuRequestKind> ParseRequestKind(std::string_view name);

// A fault injected into the requests of one kind: it hits the at-th request of that kind counted from
// the device's creation, and the `times - 1` after it (times 0: every one from the at-th on).
struct DfuFault {
    enum class Action {
        Fail,      // the request is lost on the way (Io error); the device never sees it
        Stall,     // the device stalls it, as for a request it does not accept (dfuERROR, errSTALLEDPKT)
        Unplug,    // the device leaves the bus at this request, which fails with NoDevice
        Short,     // the answer holds at most `value` bytes
        Long,      // `value` bytes more than the answer (within wLength)
        BulkCount, // a bulk-mode UPLOAD announces `value` bytes
    };
    Action action = Action::Fail;
    DfuRequestKind request = DfuRequestKind::Dnload;
    uint32_t value = 0;
    uint32_t at = 1;
    uint32_t times = 1;

    bool operator==(const DfuFault&) const = default;
};

// Text form, words separated by blanks: <action> <REQUEST> [<value>] [at=<k>] [times=<n>|times=all],
// actions fail, stall, unplug, short, long, bulkcount; "short", "long" and "bulkcount" need the value.
// Examples: "fail GETSTATUS times=2", "unplug DNLOAD at=7", "bulkcount UPLOAD 40000".
bool ParseFault(std::string_view text, DfuFault& fault, std::string& error);

} // namespace phonesim
