// libkvruart.so: the serial link library. It exports the seven KORVANE_ functions the main program binds
// from a link library (no progress registration). A handle is the address of the caller's cell; the
// cell holds the number of a connection, never used twice, which the library looks up in its table of
// open connections: a cell holding anything else, or a copy of a cell closed since, counts as empty.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "link/HandleTable.h"
#include "link/LinkExportGuard.h"
#include "link/LinkInterface.h"
#include "link/UartLine.h"
#include "uart_link/source/UartConnection.h"

namespace {

constexpr const char* kVersion = "UART_KVR_1.0.0";

// 1 stops every command of every connection until it is set to 0 again.
std::atomic<int> g_abort{0};

// The open connections, and the one of each slot (the abort takes a slot number), kept under the
// table's lock.
CHandleTable<CUartConnection>& Table() {
    static CHandleTable<CUartConnection> table;
    return table;
}

std::map<int, std::shared_ptr<CUartConnection>> g_bySlot;

std::shared_ptr<CUartConnection> Find(void** handle) {
    return Table().Find(handle);
}

// Closes a connection (waiting for its command in flight), forgets it and empties the cell.
void CloseAndForget(void** handle, const std::shared_ptr<CUartConnection>& connection) {
    connection->Close();
    Table().Erase(handle, connection, [&] {
        const auto slot = g_bySlot.find(connection->Slot());
        if (slot != g_bySlot.end() && slot->second == connection) {
            g_bySlot.erase(slot);
        }
    });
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
        Table().ClearCell(handle);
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
        Table().Insert(handle, connection, [&] { g_bySlot[traceId] = connection; });
        return static_cast<int>(COM_OK);
    });
}

KORVANE_LINK_EXPORT int KORVANE_ComChangeConfig(void** handle, LinkRecord* record) {
    return CheckedCall(Table(), handle, [&](const auto& connection) {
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
    return CheckedCall(Table(), handle, command, [&](const auto& connection) {
        return connection->SendCommand(command, txLength, static_cast<const uint8_t*>(tx), rxLength,
                                       timeoutMs, static_cast<uint8_t*>(rx), received);
    });
}

KORVANE_LINK_EXPORT int KORVANE_ComAbortDialog(int slot) {
    return Guarded([&] {
        return Table().Locked([slot](const auto&) {
            const auto it = g_bySlot.find(slot);
            if (it == g_bySlot.end()) {
                return static_cast<int>(COMERR_NOTINITIALIZED);
            }
            it->second->Abort();
            return static_cast<int>(COM_OK);
        });
    });
}

KORVANE_LINK_EXPORT int KORVANE_ComSetAbort(int value) {
    return Guarded([&] {
        g_abort.store(value);
        if (value == 1) {
            Table().Locked([](const auto& open) {
                for (const auto& [key, connection] : open) {
                    connection->Wake();
                }
            });
        }
        return static_cast<int>(COM_OK);
    });
}

KORVANE_LINK_EXPORT int KORVANE_ComCloseDialog(void** handle) {
    return CheckedCall(Table(), handle, [&](const auto& connection) {
        CloseAndForget(handle, connection);
        return static_cast<int>(COM_OK);
    });
}

KORVANE_LINK_EXPORT const char* KORVANE_GetDllVersion() {
    return kVersion;
}
