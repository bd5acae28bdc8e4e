#pragma once

// The exported interface of the link libraries, loaded by name and bound by export name. libkvrusb.so
// exports all eleven functions; the serial library libkvruart.so exports the same names with the same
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
// command 22 and txLength -1, tx is the name of the file whose content is sent. The time-out is used by
// the serial library only.
KORVANE_LINK_EXPORT int KORVANE_ComSendCmd(void** handle, int command, int txLength, const void* tx,
                                           int rxLength, int timeoutMs, void* rx, int* received);
// Command 22 with the first `length` bytes of the file `fileName` as its data: what a caller that judged
// the file's length sends, however the file grows meanwhile. A file that holds fewer bytes (or no
// regular file) gives COMERR_BADPARAMETER with nothing sent; one cut short while it goes fails the
// command.
KORVANE_LINK_EXPORT int KORVANE_ComSendFileCmd(void** handle, int command, const char* fileName, int length,
                                               int timeoutMs);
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
using KORVANE_ComSendFileCmd_t = decltype(&KORVANE_ComSendFileCmd);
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
    KORVANE_ComSendFileCmd_t ComSendFileCmd = nullptr;
    KORVANE_ComAbortDialog_t ComAbortDialog = nullptr;
    KORVANE_ComSetAbort_t ComSetAbort = nullptr;
    KORVANE_ComCloseDialog_t ComCloseDialog = nullptr;
    KORVANE_ComRegisterProgressCallback_t ComRegisterProgressCallback = nullptr;
    KORVANE_ComSetFileName_t ComSetFileName = nullptr;
    KORVANE_GetDllVersion_t GetDllVersion = nullptr;
};

// One export: its name, the member of LinkFunctions it binds into, whether the main program binds it,
// whether the serial library has it, and whether a binding fails without it. The file send by a judged
// length is ours alone: a library without it binds all the same, and its caller asks whether it is there.
struct LinkExport {
    const char* name;
    void** slot;
    bool bound;
    bool serial;
    bool required;
};

inline std::array<LinkExport, 11> LinkExports(LinkFunctions& f) {
    auto slot = [](auto& fn) { return reinterpret_cast<void**>(&fn); };
    return {{
        {"KORVANE_ComSendCmd", slot(f.ComSendCmd), true, true, true},
        {"KORVANE_ComConfigInitDialog", slot(f.ComConfigInitDialog), true, true, true},
        {"KORVANE_ComAbortDialog", slot(f.ComAbortDialog), true, true, true},
        {"KORVANE_ComChangeConfig", slot(f.ComChangeConfig), true, true, true},
        {"KORVANE_ComCloseDialog", slot(f.ComCloseDialog), true, true, true},
        {"KORVANE_GetDllVersion", slot(f.GetDllVersion), true, true, true},
        {"KORVANE_ComSetAbort", slot(f.ComSetAbort), true, true, true},
        {"KORVANE_ComSendFileCmd", slot(f.ComSendFileCmd), true, true, false},
        {"KORVANE_ComRegisterProgressCallback", slot(f.ComRegisterProgressCallback), true, false, true},
        {"KORVANE_ComConfigInitTatDialog", slot(f.ComConfigInitTatDialog), false, false, false},
        {"KORVANE_ComSetFileName", slot(f.ComSetFileName), false, false, false},
    }};
}

// Whether a binding of that kind takes the export.
inline bool BoundFrom(const LinkExport& e, bool serial) {
    return e.bound && (!serial || e.serial);
}
