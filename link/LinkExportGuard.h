#pragma once

// What the exports of both link libraries share inside: the target ids an open accepts, and the guard
// that turns whatever happens in an export into a result code (no C++ exception leaves a library).

#include "link/LinkResult.h"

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
