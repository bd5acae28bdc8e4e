/*
 * Turns error codes, GUIDs, port paths and device ids into text, and reads port paths back.
 * MakeDeviceInfo builds both Windows-style names around FormatLocation's text, and DeviceWhere
 * falls back on that text for a device without a node. ParseLocation reverses FormatLocation and
 * checks ranges as it goes. No state is kept between calls, so they may come in any order.
 */
#include "platform/usb/UsbTypes.h"

#include "platform/text/Case.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace platform::usb {

const char* ErrorName(UsbError error) {
    // There is no default label, so a compiler can warn when a new enumerator lacks a text. A
    // number outside the enum falls through to the last return.
    switch (error) {
    case UsbError::None:
        return "none";
    case UsbError::Io:
        return "input/output error";
    case UsbError::InvalidParam:
        return "invalid parameter";
    case UsbError::Access:
        return "access denied";
    case UsbError::NoDevice:
        return "no device";
    case UsbError::NotFound:
        return "not found";
    case UsbError::Busy:
        return "busy";
    case UsbError::Timeout:
        return "timeout";
    case UsbError::Overflow:
        return "overflow";
    case UsbError::Pipe:
        return "stall";
    case UsbError::Interrupted:
        return "interrupted";
    case UsbError::NoMemory:
        return "no memory";
    case UsbError::NotSupported:
        return "not supported";
    case UsbError::Other:
        break;
    }
    return "other error";
}

std::string FormatGuid(const Guid& g) {
    // The form takes 38 characters and the terminator, so 40 bytes hold it.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2,
                  g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                  g.data4[7]);
    return text;
}

std::string FormatLocation(uint8_t bus, const std::vector<uint8_t>& ports) {
    std::string text = std::to_string(bus) + "-";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i != 0) {
            text += '.';
        }
        text += std::to_string(ports[i]);
    }
    return text;
}

namespace {

bool ParseNumber(std::string_view text, unsigned& value) {
    // Three characters at most keep the value below 1000, so the callers' range checks see the
    // true number. from_chars must also use up the text, which refuses "2x", " 2" and "+2"; "02"
    // passes as 2.
    if (text.empty() || text.size() > 3) {
        return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

bool ParseLocation(std::string_view text, uint8_t& bus, std::vector<uint8_t>& ports) {
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        return false;
    }
    unsigned number = 0;
    if (!ParseNumber(text.substr(0, dash), number) || number > 255) {
        return false;
    }
    std::vector<uint8_t> parsed;
    std::string_view rest = text.substr(dash + 1);
    // For "1-2.4" the first round takes port 2 and leaves "4"; the second finds no dot, takes 4
    // and ends. A trailing dot leaves an empty rest, which ParseNumber refuses.
    for (;;) {
        const std::size_t dot = rest.find('.');
        unsigned port = 0;
        if (!ParseNumber(rest.substr(0, dot), port) || port == 0 || port > 255) {
            return false;
        }
        parsed.push_back(static_cast<uint8_t>(port));
        if (dot == std::string_view::npos) {
            break;
        }
        rest = rest.substr(dot + 1);
    }
    if (parsed.size() > 7) { // USB allows five hubs below the root port
        return false;
    }
    // The outputs are written only here, so a failed parse leaves the caller's values as they
    // were.
    bus = static_cast<uint8_t>(number);
    ports = std::move(parsed);
    return true;
}

UsbDeviceInfo MakeDeviceInfo(uint16_t vendorId, uint16_t productId, uint8_t bus, std::vector<uint8_t> ports) {
    UsbDeviceInfo info;
    info.vendorId = vendorId;
    info.productId = productId;
    info.bus = bus;
    info.ports = std::move(ports);
    char ids[32];
    std::snprintf(ids, sizeof ids, "VID_%04X&PID_%04X", vendorId, productId);
    // Reads info.ports because the parameter was moved from above. Bus 1 with port 2 gives
    // "LOC&1-2".
    const std::string location = "LOC&" + FormatLocation(bus, info.ports);
    info.instanceId = std::string("USB\\") + ids + "\\" + location;
    info.interfaceName =
        std::string("\\\\?\\USB#") + ids + "#" + location + "#" + std::string(kUsbDeviceClassText);
    return info;
}

std::string DeviceWhere(const UsbDeviceInfo& device) {
    if (!device.node.empty()) {
        return device.node;
    }
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", device.vendorId, device.productId);
    return std::string("USB ") + ids + " at port " + FormatLocation(device.bus, device.ports);
}

bool SameName(std::string_view a, std::string_view b) {
    return platform::text::EqualsNoCase(a, b);
}

bool LocationLess(const UsbDeviceInfo& a, const UsbDeviceInfo& b) {
    if (a.bus != b.bus) {
        return a.bus < b.bus;
    }
    // Vectors compare number by number, so port 2 sorts before 2.1, and 2.1 before 10; comparing
    // the texts would put 10 first.
    return a.ports < b.ports;
}

} // namespace platform::usb
