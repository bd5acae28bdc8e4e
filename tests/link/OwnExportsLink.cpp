// A link library of another making with the system's exports and no more: the seven every link library
// has, and the progress registration in the USB kind. Every call goes on to the real library of its kind
// beside it (KORVANE_REAL_LINK), so that a run over it reaches the simulated phones.

#include "link/LinkInterface.h"
#include "platform/library/Library.h"

#include <cstdio>
#include <cstdlib>

namespace {

const LinkFunctions& Real() {
    static platform::Library library;
    static const LinkFunctions functions = [] {
        LinkFunctions f;
        if (!library.Load(KORVANE_REAL_LINK)) {
            std::fprintf(stderr, "%s: %s\n", KORVANE_REAL_LINK, library.Error().c_str());
            std::abort();
        }
        for (const LinkExport& e : LinkExports(f)) {
            *e.slot = library.Symbol(e.name);
        }
        return f;
    }();
    return functions;
}

} // namespace

KORVANE_LINK_EXPORT int KORVANE_ComConfigInitDialog(int id, LinkRecord* record, void** handle, int traceId,
                                                    uint32_t startTick, const char* traceFile) {
    return Real().ComConfigInitDialog(id, record, handle, traceId, startTick, traceFile);
}

KORVANE_LINK_EXPORT int KORVANE_ComChangeConfig(void** handle, LinkRecord* record) {
    return Real().ComChangeConfig(handle, record);
}

KORVANE_LINK_EXPORT int KORVANE_ComSendCmd(void** handle, int command, int txLength, const void* tx,
                                           int rxLength, int timeoutMs, void* rx, int* received) {
    return Real().ComSendCmd(handle, command, txLength, tx, rxLength, timeoutMs, rx, received);
}

KORVANE_LINK_EXPORT int KORVANE_ComAbortDialog(int slot) {
    return Real().ComAbortDialog(slot);
}

KORVANE_LINK_EXPORT int KORVANE_ComSetAbort(int value) {
    return Real().ComSetAbort(value);
}

KORVANE_LINK_EXPORT int KORVANE_ComCloseDialog(void** handle) {
    return Real().ComCloseDialog(handle);
}

KORVANE_LINK_EXPORT const char* KORVANE_GetDllVersion() {
    return Real().GetDllVersion();
}

#ifdef KORVANE_LINK_PROGRESS
KORVANE_LINK_EXPORT int KORVANE_ComRegisterProgressCallback(void** handle, void* userData,
                                                            ProgressCallback callback) {
    return Real().ComRegisterProgressCallback(handle, userData, callback);
}
#endif
