// libkvruart.so: the serial link library. It exports the seven KORVANE_ functions the main program binds
// from a link library (no progress registration). A handle is the address of the caller's cell; the
// cell holds the number of a connection, never used twice, which the library looks up in its table of
// open connections: a cell holding anything else, or a copy of a cell closed since, counts as empty.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "link/LinkExportGuard.h"
#include "link/LinkInterface.h"
#include "link/UartLine.h"
#include "uart_link/source/UartConnection.h"

namespace {

constexpr const char* kVersion = "UART_KVR_1.0.0";

// 1 stops every command of every connection until it is set to 0 again.
std::atomic<int> g_abort{0};

// The open connections, and the one of each slot (the abort takes a slot number). The cells are the
// callers', but the library reads and writes them only under this mutex.
struct Connections {
    std::mutex mutex;
    std::map<uintptr_t, std::shared_ptr<CUartConnection>> open;
    uintptr_t lastId = 0;
    std::map<int, std::shared_ptr<CUartConnection>> bySlot;
};

Connections& Table() {
    static Connections table;
    return table;
}

std::shared_ptr<CUartConnection> Find(void** handle) {
    if (handle == nullptr) {
        return nullptr;
    }
    Connections& t = Table();
    std::lock_guard lock(t.mutex);
    const auto it = t.open.find(reinterpret_cast<uintptr_t>(*handle));
    return it == t.open.end() ? nullptr : it->second;
}

// Closes a connection (waiting for its command in flight), forgets it and empties the cell.
void CloseAndForget(void** handle, const std::shared_ptr<CUartConnection>& connection) {
    connection->Close();
    Connections& t = Table();
    std::lock_guard lock(t.mutex);
    const auto it = t.open.find(reinterpret_cast<uintptr_t>(*handle));
    if (it != t.open.end() && it->second == connection) {
        t.open.erase(it);
        *handle = nullptr;
    }
    const auto slot = t.bySlot.find(connection->Slot());
    if (slot != t.bySlot.end() && slot->second == connection) {
        t.bySlot.erase(slot);
    }
}

} // namespace

KORVANE_LINK_EXPORT int KORVANE_ComConfigInitDialog(int id, LinkRecord* record, void** handle, int traceId,
                                                    uint32_t startTick, const char* traceFile) {
    return Guarded([&] {
        if (const int checked = CheckOpenArguments(id, handle); checked != COM_OK) {
            return checked;
        }
        // A cell that still holds a connection: that one is closed first (its port is held exclusively).
        if (const auto old = Find(handle)) {
            CloseAndForget(handle, old);
        }
        {
            std::lock_guard lock(Table().mutex);
            *handle = nullptr;
        }
        std::string why;
        const auto settings = record != nullptr ? LineSettingsOf(*record, why) : std::nullopt;
        if (!settings) {
            return static_cast<int>(COMERR_BADPARAMETER);
        }
        auto connection = std::make_shared<CUartConnection>(traceId, startTick,
                                                            traceFile != nullptr ? traceFile : "", g_abort);
        const int result = connection->Open(record->port, *settings);
        if (result != COM_OK) {
            return result;
        }
        Connections& t = Table();
        std::lock_guard lock(t.mutex);
        const uintptr_t key = ++t.lastId;
        t.open[key] = connection;
        t.bySlot[traceId] = connection;
        *handle = reinterpret_cast<void*>(key);
        return static_cast<int>(COM_OK);
    });
}

KORVANE_LINK_EXPORT int KORVANE_ComChangeConfig(void** handle, LinkRecord* record) {
    return Guarded([&] {
        const auto connection = Find(handle);
        if (!connection) {
            return static_cast<int>(COMERR_NOTINITIALIZED);
        }
        std::string why;
        const auto settings = record != nullptr ? LineSettingsOf(*record, why) : std::nullopt;
        if (!settings) {
            return static_cast<int>(COMERR_BADPARAMETER);
        }
        return connection->ChangeConfig(*settings);
    });
}

KORVANE_LINK_EXPORT int KORVANE_ComSendCmd(void** handle, int command, int txLength, const void* tx,
                                           int rxLength, int timeoutMs, void* rx, int* received) {
    return Guarded([&] {
        const auto connection = Find(handle);
        if (!connection) {
            return static_cast<int>(COMERR_NOTINITIALIZED);
        }
        if (command < kFirstLinkCommand || command > kLastLinkCommand) {
            return static_cast<int>(COMERR_BADCOMMAND);
        }
        return connection->SendCommand(command, txLength, static_cast<const uint8_t*>(tx), rxLength,
                                       timeoutMs, static_cast<uint8_t*>(rx), received);
    });
}

KORVANE_LINK_EXPORT int KORVANE_ComAbortDialog(int slot) {
    return Guarded([&] {
        Connections& t = Table();
        std::lock_guard lock(t.mutex);
        const auto it = t.bySlot.find(slot);
        if (it == t.bySlot.end()) {
            return static_cast<int>(COMERR_NOTINITIALIZED);
        }
        it->second->Abort();
        return static_cast<int>(COM_OK);
    });
}

KORVANE_LINK_EXPORT int KORVANE_ComSetAbort(int value) {
    return Guarded([&] {
        g_abort.store(value);
        if (value == 1) {
            Connections& t = Table();
            std::lock_guard lock(t.mutex);
            for (const auto& [key, connection] : t.open) {
                connection->Wake();
            }
        }
        return static_cast<int>(COM_OK);
    });
}

KORVANE_LINK_EXPORT int KORVANE_ComCloseDialog(void** handle) {
    return Guarded([&] {
        const auto connection = Find(handle);
        if (!connection) {
            return static_cast<int>(COMERR_NOTINITIALIZED);
        }
        CloseAndForget(handle, connection);
        return static_cast<int>(COM_OK);
    });
}

KORVANE_LINK_EXPORT const char* KORVANE_GetDllVersion() {
    return kVersion;
}
