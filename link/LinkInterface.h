#pragma once

// The exported interface of the link libraries, loaded by name and bound by export name. libkvrusb.so
// exports all ten functions; the serial library libkvruart.so exports the same names with the same
// arguments but progress registration, KORVANE_ComConfigInitTatDialog and KORVANE_ComSetFileName.
// The caller is written against LinkFunctions, whichever library it bound.
//
// A handle is the address of the caller's pointer-sized cell, in which the library keeps its object
// for the opened device: open fills it, close empties it, and every call with an empty cell returns
// COMERR_NOTINITIALIZED. No C++ exception leaves these functions.

#include "app_target/source/LinkRecord.h"
#include "link/LinkResult.h"
#include "link/ProgressCallback.h"

#include <array>
#include <cstdint>
#include <vector>

#define KORVANE_LINK_EXPORT extern "C" __attribute__((visibility("default")))

// Opens the device the record names (its device_path, or the record's device_index-th download device
// when the path is empty). id: the target id, 1..16. The library keeps `record` until close, reads its
// packet_size at each transfer and writes the device's usb_version, interface_length and
// interface_text into it. Trace lines go to `traceFile` (none when null or empty), with `traceId` and
// the time since `startTick` (the platform clock's milliseconds).
KORVANE_LINK_EXPORT int KORVANE_ComConfigInitDialog(int id, LinkRecord* record, void** handle, int traceId,
                                                    uint32_t startTick, const char* traceFile);
// The same open by discovery, without trace: packet_size becomes 2048 and the device is the
// device_index-th download device (device_index, the interface text and the path are cleared first).
KORVANE_LINK_EXPORT int KORVANE_ComConfigInitTatDialog(LinkRecord* record, void** handle);
// The record to use from now on.
KORVANE_LINK_EXPORT int KORVANE_ComChangeConfig(void** handle, LinkRecord* record);
// Link command 1..65 with its transmit bytes and receive buffer (which holds rxLength bytes); with
// command 22 and txLength -1, tx is the name of the file whose whole content is sent (a /proc/self/fd/N
// name of a file the caller holds open serves too). The library opens it without waiting on a FIFO or a
// device and reads it to its end; a name that leads to no regular file it can read gives
// COMERR_BADPARAMETER with nothing sent. The time-out is used by the serial library only.
KORVANE_LINK_EXPORT int KORVANE_ComSendCmd(void** handle, int command, int txLength, const void* tx,
                                           int rxLength, int timeoutMs, void* rx, int* received);
// Ends the transfer of the most recently opened device (USB) or of that slot's connection (serial).
KORVANE_LINK_EXPORT int KORVANE_ComAbortDialog(int slot);
// The process-wide abort flag: 1 stops every transfer of every device until it is set to 0 again.
KORVANE_LINK_EXPORT int KORVANE_ComSetAbort(int value);
KORVANE_LINK_EXPORT int KORVANE_ComCloseDialog(void** handle);
// Download percentages and long-wait ticks of the device's commands go to callback(userData, value),
// on the thread that sends the command. To be repeated after every open.
KORVANE_LINK_EXPORT int KORVANE_ComRegisterProgressCallback(void** handle, void* userData,
                                                            ProgressCallback callback);
KORVANE_LINK_EXPORT int KORVANE_ComSetFileName();
// "USB_QVRM..." for the USB library, "UART..." for the serial one.
KORVANE_LINK_EXPORT const char* KORVANE_GetDllVersion();

using KORVANE_ComConfigInitDialog_t = decltype(&KORVANE_ComConfigInitDialog);
using KORVANE_ComConfigInitTatDialog_t = decltype(&KORVANE_ComConfigInitTatDialog);
using KORVANE_ComChangeConfig_t = decltype(&KORVANE_ComChangeConfig);
using KORVANE_ComSendCmd_t = decltype(&KORVANE_ComSendCmd);
using KORVANE_ComAbortDialog_t = decltype(&KORVANE_ComAbortDialog);
using KORVANE_ComSetAbort_t = decltype(&KORVANE_ComSetAbort);
using KORVANE_ComCloseDialog_t = decltype(&KORVANE_ComCloseDialog);
using KORVANE_ComRegisterProgressCallback_t = decltype(&KORVANE_ComRegisterProgressCallback);
using KORVANE_ComSetFileName_t = decltype(&KORVANE_ComSetFileName);
using KORVANE_GetDllVersion_t = decltype(&KORVANE_GetDllVersion);

// The functions bound from one link library.
struct LinkFunctions {
    KORVANE_ComConfigInitDialog_t ComConfigInitDialog = nullptr;
    KORVANE_ComConfigInitTatDialog_t ComConfigInitTatDialog = nullptr;
    KORVANE_ComChangeConfig_t ComChangeConfig = nullptr;
    KORVANE_ComSendCmd_t ComSendCmd = nullptr;
    KORVANE_ComAbortDialog_t ComAbortDialog = nullptr;
    KORVANE_ComSetAbort_t ComSetAbort = nullptr;
    KORVANE_ComCloseDialog_t ComCloseDialog = nullptr;
    KORVANE_ComRegisterProgressCallback_t ComRegisterProgressCallback = nullptr;
    KORVANE_ComSetFileName_t ComSetFileName = nullptr;
    KORVANE_GetDllVersion_t GetDllVersion = nullptr;
};

// How the main program takes an export, one of three ways.
enum class LinkExportKind : uint8_t {
    // Every link library has it: bound by either kind, and a binding fails without it.
    Common,
    // Only the USB library has it (progress registration): bound and required over USB; a serial
    // binding leaves it as it was.
    UsbOnly,
    // Exported by the USB library, never bound by the main program.
    NotBound,
};

// What a binding of one kind (serial or USB) does with an export of that kind.
enum class LinkExportUse : uint8_t { Skip, Require };

constexpr LinkExportUse UseOf(LinkExportKind kind, bool serial) {
    switch (kind) {
    case LinkExportKind::Common:
        return LinkExportUse::Require;
    case LinkExportKind::UsbOnly:
        return serial ? LinkExportUse::Skip : LinkExportUse::Require;
    case LinkExportKind::NotBound:
        return LinkExportUse::Skip;
    }
    return LinkExportUse::Skip;
}

// One export: its name, the member of LinkFunctions it binds into and its kind.
struct LinkExport {
    const char* name;
    void** slot;
    LinkExportKind kind;
};

inline std::array<LinkExport, 10> LinkExports(LinkFunctions& f) {
    auto slot = [](auto& fn) { return reinterpret_cast<void**>(&fn); };
    using enum LinkExportKind;
    return {{
        {"KORVANE_ComSendCmd", slot(f.ComSendCmd), Common},
        {"KORVANE_ComConfigInitDialog", slot(f.ComConfigInitDialog), Common},
        {"KORVANE_ComAbortDialog", slot(f.ComAbortDialog), Common},
        {"KORVANE_ComChangeConfig", slot(f.ComChangeConfig), Common},
        {"KORVANE_ComCloseDialog", slot(f.ComCloseDialog), Common},
        {"KORVANE_GetDllVersion", slot(f.GetDllVersion), Common},
        {"KORVANE_ComSetAbort", slot(f.ComSetAbort), Common},
        {"KORVANE_ComRegisterProgressCallback", slot(f.ComRegisterProgressCallback), UsbOnly},
        {"KORVANE_ComConfigInitTatDialog", slot(f.ComConfigInitTatDialog), NotBound},
        {"KORVANE_ComSetFileName", slot(f.ComSetFileName), NotBound},
    }};
}

// Binds into `functions` the exports a binding of that kind takes, each as `lookup(name)` finds it
// (nullptr: absent). One absent is left empty, never another library's. Returns the names of the
// required ones that were absent, in the table's order.
template <class Lookup>
std::vector<const char*> BindLinkExports(LinkFunctions& functions, bool serial, Lookup lookup) {
    std::vector<const char*> missing;
    for (const LinkExport& e : LinkExports(functions)) {
        const LinkExportUse use = UseOf(e.kind, serial);
        if (use == LinkExportUse::Skip) {
            continue;
        }
        *e.slot = lookup(e.name);
        if (*e.slot == nullptr && use == LinkExportUse::Require) {
            missing.push_back(e.name);
        }
    }
    return missing;
}
