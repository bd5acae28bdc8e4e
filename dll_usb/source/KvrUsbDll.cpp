// The KORVANE_ exports of libkvrusb.so over CUsbManager.

#include "dll_usb/source/UsbManager.h"
#include "link/LinkExportGuard.h"
#include "link/LinkInterface.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace {

constexpr int kTatPacketSize = 2048;

// Guards the most recently opened manager, which the abort export acts on from another thread, and
// every destruction of a manager, so that abort never works on one being destroyed.
std::mutex g_mutex;
CUsbManager* g_lastOpened = nullptr;

CUsbManager* Manager(void** handle) {
    return handle != nullptr ? static_cast<CUsbManager*>(*handle) : nullptr;
}

// Closes and frees the manager of a cell (the cell owns it through a raw pointer, as the C interface
// has it). Holds g_mutex.
void DestroyLocked(void** handle) {
    std::unique_ptr<CUsbManager> manager(Manager(handle));
    *handle = nullptr;
    if (g_lastOpened == manager.get()) {
        g_lastOpened = nullptr;
    }
    if (manager && manager->IsOpened()) {
        manager->Close();
    }
}

int OpenInto(void** handle, LinkRecord* record, std::unique_ptr<CUsbManager> manager) {
    const int result = manager->Open(record);
    std::lock_guard lock(g_mutex);
    if (result != COM_OK) {
        *handle = nullptr;
        return result; // the manager and its device go with it
    }
    manager->SetRecord(record);
    record->usb_version = manager->GetUsbVersion();
    g_lastOpened = manager.get();
    *handle = manager.release();
    return COM_OK;
}

// A cell that still holds a manager (opened again without a close) gives it up first: its device
// would stay claimed and the new open would fail.
void ReleaseCell(void** handle) {
    std::lock_guard lock(g_mutex);
    if (Manager(handle) != nullptr) {
        DestroyLocked(handle);
    }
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
            std::make_unique<CUsbManager>(record->device_index, startTick, traceId,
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
        auto manager = std::make_unique<CUsbManager>(record->device_index, 0, 0, std::string());
        record->packet_size = kTatPacketSize;
        record->device_index = 0;
        record->interface_length = 0;
        record->interface_text[0] = '\0';
        record->device_path[0] = '\0';
        return OpenInto(handle, record, std::move(manager));
    });
}

KORVANE_LINK_EXPORT int KORVANE_ComChangeConfig(void** handle, LinkRecord* record) {
    CUsbManager* manager = Manager(handle);
    if (manager == nullptr) {
        return COMERR_NOTINITIALIZED;
    }
    manager->SetRecord(record);
    return COM_OK;
}

KORVANE_LINK_EXPORT int KORVANE_ComSendCmd(void** handle, int command, int txLength, const void* tx,
                                           int rxLength, int timeoutMs, void* rx, int* received) {
    return Guarded([&] {
        CUsbManager* manager = Manager(handle);
        if (manager == nullptr) {
            return static_cast<int>(COMERR_NOTINITIALIZED);
        }
        if (command < kFirstLinkCommand || command > kLastLinkCommand) {
            return static_cast<int>(COMERR_BADCOMMAND);
        }
        return manager->ComSendCmd(command, txLength, static_cast<const uint8_t*>(tx), rxLength, timeoutMs,
                                   static_cast<uint8_t*>(rx), received);
    });
}

KORVANE_LINK_EXPORT int KORVANE_ComAbortDialog(int slot) {
    (void)slot; // the USB library acts on the most recently opened device
    return Guarded([] {
        std::lock_guard lock(g_mutex);
        if (g_lastOpened == nullptr) {
            return static_cast<int>(COMERR_NOTINITIALIZED);
        }
        if (g_lastOpened->IsDownloadRunning()) {
            g_lastOpened->StopDownload(); // the download ends after the block in flight
            return static_cast<int>(COM_OK);
        }
        return g_lastOpened->Abort();
    });
}

KORVANE_LINK_EXPORT int KORVANE_ComSetAbort(int value) {
    CUsbManager::AbortFlag().store(value);
    return COM_OK;
}

KORVANE_LINK_EXPORT int KORVANE_ComCloseDialog(void** handle) {
    return Guarded([&] {
        std::lock_guard lock(g_mutex);
        CUsbManager* manager = Manager(handle);
        if (manager == nullptr) {
            return static_cast<int>(COMERR_NOTINITIALIZED);
        }
        const int result = manager->Close();
        if (result != COM_OK) {
            return result;
        }
        DestroyLocked(handle);
        g_lastOpened = nullptr; // whichever manager was closed
        return static_cast<int>(COM_OK);
    });
}

KORVANE_LINK_EXPORT int KORVANE_ComRegisterProgressCallback(void** handle, void* userData,
                                                            ProgressCallback callback) {
    CUsbManager* manager = Manager(handle);
    if (manager == nullptr) {
        return COMERR_NOTINITIALIZED;
    }
    manager->SetProgressCallback(userData, callback);
    return COM_OK;
}

KORVANE_LINK_EXPORT int KORVANE_ComSetFileName() {
    return COM_OK;
}

KORVANE_LINK_EXPORT const char* KORVANE_GetDllVersion() {
    return kKvrUsbVersion;
}
