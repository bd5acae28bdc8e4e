/*
 * Answers the editor calls without any window: opening yields 0 and the sink is null.
 */
#include "dll_flashdb/source/EditorHost.h"

namespace kvrdb {

int OpenEditor(void*, CFlashDatabase&) {
    return 0;
}

void CloseEditor(CFlashDatabase&) {}

IFlashDbMessageSink* MessageSink() {
    return nullptr;
}

} // namespace kvrdb
