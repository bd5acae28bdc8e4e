// The KORVANE_ exports of libkvrusb.so over CUsbManager. A handle is the address of the caller's cell;
// the cell holds the number of a manager, never used twice, which the library looks up in its table of
// open managers: a cell holding anything else, or a copy of a cell closed since, counts as empty.

#include "dll_usb/source/UsbManager.h"
#include "link/HandleTable.h"
#include "link/LinkExportGuard.h"
#include "link/LinkInterface.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace {

constexpr int kTatPacketSize = 2048;

// The open managers, and the most recently opened one, which the abort export acts on (kept under the
// table's lock). Every command looks its manager up, so lookups share the lock: eight phones' commands
// do not queue for one another.
CHandleTable<CUsbManager>& Table() {
    static CHandleTable<CUsbManager> table;
    return table;
}

std::shared_ptr<CUsbManager> g_lastOpened;

std::shared_ptr<CUsbManager> Find(void** handle) {
    return Table().Find(handle);
}

// Forgets the manager of a cell and empties the cell. A close clears the most recently opened manager,
// whichever it was.
void Forget(void** handle, const std::shared_ptr<CUsbManager>& manager, bool closed) {
    Table().Erase(handle, manager, [&] {
        if (closed || g_lastOpened == manager) {
            g_lastOpened.reset();
        }
    });
}

int OpenInto(void** handle, LinkRecord* record, std::shared_ptr<CUsbManager> manager) {
    const int result = manager->Open(record);
    if (result != COM_OK) {
        return result; // the manager and its device go with it
    }
    manager->SetRecord(record);
    record->usb_version = manager->GetUsbVersion();
    Table().Insert(handle, manager, [&] { g_lastOpened = manager; });
    return COM_OK;
}

// A cell that still holds a manager (opened again without a close) gives it up first: its device
// would stay claimed and the new open would fail.
void ReleaseCell(void** handle) {
    if (const auto old = Find(handle)) {
        old->Close();
        Forget(handle, old, false);
    }
    Table().ClearCell(handle);
}

} // namespace

KORVANE_LINK_EXPORT int KORVANE_ComConfigInitDialog(int id, LinkRecord* record, void** handle, int traceId,
                                                    uint32_t startTick, const char* traceFile) {
    return Guarded([&] {
        if (const int checked = CheckOpenArguments(id, handle); checked != COM_OK) {
            return checked;
        }
        ReleaseCell(handle);
        if (record == nullptr) {
            return static_cast<int>(COMERR_BADPARAMETER);
        }
        auto manager =
            std::make_shared<CUsbManager>(record->device_index, startTick, traceId,
                                          traceFile != nullptr ? std::string(traceFile) : std::string());
        return OpenInto(handle, record, std::move(manager));
    });
}

KORVANE_LINK_EXPORT int KORVANE_ComConfigInitTatDialog(LinkRecord* record, void** handle) {
    return Guarded([&] {
        if (handle == nullptr) {
            return static_cast<int>(COMERR_NOTINITIALIZED);
        }
        ReleaseCell(handle);
        if (record == nullptr) {
            return static_cast<int>(COMERR_BADPARAMETER);
        }
        auto manager = std::make_shared<CUsbManager>(record->device_index, 0, 0, std::string());
        record->packet_size = kTatPacketSize;
        record->device_index = 0;
        record->interface_length = 0;
        record->interface_text[0] = '\0';
        record->device_path[0] = '\0';
        return OpenInto(handle, record, std::move(manager));
    });
}

KORVANE_LINK_EXPORT int KORVANE_ComChangeConfig(void** handle, LinkRecord* record) {
    return CheckedCall(Table(), handle, [&](const auto& manager) {
        manager->SetRecord(record);
        return static_cast<int>(COM_OK);
    });
}

KORVANE_LINK_EXPORT int KORVANE_ComSendCmd(void** handle, int command, int txLength, const void* tx,
                                           int rxLength, int timeoutMs, void* rx, int* received) {
    return CheckedCall(Table(), handle, command, [&](const auto& manager) {
        return manager->ComSendCmd(command, txLength, static_cast<const uint8_t*>(tx), rxLength, timeoutMs,
                                   static_cast<uint8_t*>(rx), received);
    });
}

KORVANE_LINK_EXPORT int KORVANE_ComAbortDialog(int slot) {
    (void)slot; // the USB library acts on the most recently opened device
    return Guarded([] {
        const std::shared_ptr<CUsbManager> manager = Table().Locked([](const auto&) { return g_lastOpened; });
        if (!manager) {
            return static_cast<int>(COMERR_NOTINITIALIZED);
        }
        if (manager->IsDownloadRunning()) {
            manager->StopDownload(); // the download ends after the block in flight
            return static_cast<int>(COM_OK);
        }
        return manager->Abort();
    });
}

KORVANE_LINK_EXPORT int KORVANE_ComSetAbort(int value) {
    CUsbManager::AbortFlag().store(value);
    return COM_OK;
}

KORVANE_LINK_EXPORT int KORVANE_ComCloseDialog(void** handle) {
    return CheckedCall(Table(), handle, [&](const auto& manager) {
        const int result = manager->Close();
        if (result != COM_OK) {
            return result;
        }
        Forget(handle, manager, true);
        return static_cast<int>(COM_OK);
    });
}

KORVANE_LINK_EXPORT int KORVANE_ComRegisterProgressCallback(void** handle, void* userData,
                                                            ProgressCallback callback) {
    return CheckedCall(Table(), handle, [&](const auto& manager) {
        manager->SetProgressCallback(userData, callback);
        return static_cast<int>(COM_OK);
    });
}

KORVANE_LINK_EXPORT int KORVANE_ComSetFileName() {
    return COM_OK;
}

KORVANE_LINK_EXPORT const char* KORVANE_GetDllVersion() {
    return kKvrUsbVersion;
}
