#pragma once

// What the exports need of the editor window. The library built without the window (EditorStub.cpp)
// answers "not available"; the window's build supplies these instead.

class CFlashDatabase;
class IFlashDbMessageSink;

namespace kvrdb {

// Opens the editor on `db`, owned by the host's window when one is given: 1 opened, 0 not available.
// Called only while no editor is open on `db`.
int OpenEditor(void* parentWindow, CFlashDatabase& db);
// Closes an editor still showing `db`; called before the database is deleted.
void CloseEditor(CFlashDatabase& db);
// Where the databases created through the exports show their messages; null: the standard error.
IFlashDbMessageSink* MessageSink();

} // namespace kvrdb
