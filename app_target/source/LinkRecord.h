#pragma once

// The link-configuration record handed by address to the link libraries (libkvrusb.so, libkvruart.so).
// Separately built libraries read and write it in place, so its layout is fixed: little-endian, 1328
// bytes, the offsets below. It includes nothing of ours so that every library can take it alone.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

enum LinkType : int32_t {
    LINK_TYPE_SERIAL = 1, // the serial fields are stored in the configuration file
};

struct LinkRecord {
    static constexpr std::size_t kInterfaceTextSize = 256;
    static constexpr std::size_t kDevicePathSize = 1024;

    int32_t type;          // LinkType
    int32_t port;          // serial port number, or the port a USB device arrived on
    int32_t baudrate;      // index in the link settings lists
    int32_t databit;       // index
    int32_t parity;        // index
    int32_t stopbit;       // index
    int32_t ctrlflow;      // index
    int32_t transfer_size; // bytes
    int32_t packet_size;   // block size of USB payload downloads; 0 fails every USB transfer
    int32_t device_index;  // member index for USB device discovery
    uint16_t usb_version;  // bcdUSB of the opened device, written by the USB link library
    uint8_t reserved0[2];
    int32_t interface_length;                // characters of interface_text minus one
    char interface_text[kInterfaceTextSize]; // no terminator: read interface_length + 1 bytes
    char device_path[kDevicePathSize];       // zero-terminated; empty means "discover the device"
};

static_assert(std::is_standard_layout_v<LinkRecord> && std::is_trivially_copyable_v<LinkRecord>);
static_assert(sizeof(LinkRecord) == 1328);
static_assert(offsetof(LinkRecord, type) == 0);
static_assert(offsetof(LinkRecord, port) == 4);
static_assert(offsetof(LinkRecord, baudrate) == 8);
static_assert(offsetof(LinkRecord, databit) == 12);
static_assert(offsetof(LinkRecord, parity) == 16);
static_assert(offsetof(LinkRecord, stopbit) == 20);
static_assert(offsetof(LinkRecord, ctrlflow) == 24);
static_assert(offsetof(LinkRecord, transfer_size) == 28);
static_assert(offsetof(LinkRecord, packet_size) == 32);
static_assert(offsetof(LinkRecord, device_index) == 36);
static_assert(offsetof(LinkRecord, usb_version) == 40);
static_assert(offsetof(LinkRecord, interface_length) == 44);
static_assert(offsetof(LinkRecord, interface_text) == 48);
static_assert(offsetof(LinkRecord, device_path) == 304);

// The interface string as the link library left it: interface_length + 1 bytes, never more than the
// field holds, whatever the length field says.
inline std::string_view LinkRecordInterfaceText(const LinkRecord& record) {
    const int64_t n = std::clamp<int64_t>(int64_t{record.interface_length} + 1, 0,
                                          static_cast<int64_t>(LinkRecord::kInterfaceTextSize));
    return {record.interface_text, static_cast<std::size_t>(n)};
}

// Stores an interface string the way the link library writes it: at most 256 characters, no terminator.
inline void SetLinkRecordInterfaceText(LinkRecord& record, std::string_view text) {
    const std::size_t n = std::min(text.size(), LinkRecord::kInterfaceTextSize);
    if (n > 0) {
        std::memcpy(record.interface_text, text.data(), n);
    }
    record.interface_length = static_cast<int32_t>(n) - 1;
}

// The device path, up to its terminator (or the end of the field when a writer left none).
inline std::string_view LinkRecordDevicePath(const LinkRecord& record) {
    const void* end = std::memchr(record.device_path, '\0', LinkRecord::kDevicePathSize);
    const std::size_t n = end ? static_cast<std::size_t>(static_cast<const char*>(end) - record.device_path)
                              : LinkRecord::kDevicePathSize;
    return {record.device_path, n};
}

// Copies a path into device_path, cut to 1023 characters, always terminated. Returns false when the path
// had to be cut (a cut path names another device, so callers must not open it).
inline bool SetLinkRecordDevicePath(LinkRecord& record, std::string_view path) {
    const std::size_t n = std::min(path.size(), LinkRecord::kDevicePathSize - 1);
    if (n > 0) {
        std::memcpy(record.device_path, path.data(), n);
    }
    std::memset(record.device_path + n, 0, LinkRecord::kDevicePathSize - n);
    return n == path.size();
}
