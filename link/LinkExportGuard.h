#pragma once

// What the exports of both link libraries share inside: the target ids an open accepts, the guard
// that turns whatever happens in an export into a result code (no C++ exception leaves a library), and
// the checked call of an export on the object its handle names.

#include "link/HandleTable.h"
#include "link/LinkCommands.h"
#include "link/LinkResult.h"

#include <memory>
#include <new>

inline constexpr int kFirstTargetId = 1;
inline constexpr int kLastTargetId = 16;

// The checks an open makes first: a target id out of range (the cell is left as it is), no cell.
inline int CheckOpenArguments(int id, void** handle) {
    if (id < kFirstTargetId || id > kLastTargetId) {
        return COMERR_BADCOMMAND;
    }
    return handle == nullptr ? COMERR_NOTINITIALIZED : COM_OK;
}

template <class F>
int Guarded(F body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return COMERR_NOMEMORY;
    } catch (...) {
        return COMERR_TRANSFER;
    }
}

// `body` on the object the handle names, guarded: COMERR_NOTINITIALIZED when it names none (no cell, an
// empty one, a copy of one closed since, or anything else).
template <class T, class F>
int CheckedCall(const CHandleTable<T>& table, void** handle, F body) {
    return Guarded([&]() -> int {
        const std::shared_ptr<T> object = table.Find(handle);
        if (!object) {
            return COMERR_NOTINITIALIZED;
        }
        return body(object);
    });
}

// The same for link command `command`: COMERR_BADCOMMAND for a number outside the table, once the handle
// names an object.
template <class T, class F>
int CheckedCall(const CHandleTable<T>& table, void** handle, int command, F body) {
    return CheckedCall(table, handle, [&](const std::shared_ptr<T>& object) -> int {
        if (command < kFirstLinkCommand || command > kLastLinkCommand) {
            return COMERR_BADCOMMAND;
        }
        return body(object);
    });
}
