#pragma once

// What the exports need of the editor window (EditorHost.cpp, over Qt).

class CFlashDatabase;
class IFlashDbMessageSink;

namespace platform::ui {
class IDialogs;
}

namespace kvrdb {

// Opens the editor on `db` as a window of its own, owned by `parentWindow` (the host's QWidget) when
// one is given: 1 opened, 0 not available (no QApplication, or not called on its thread). Called
// only while no editor is open on `db`.
int OpenEditor(void* parentWindow, CFlashDatabase& db);
// Closes an editor still showing `db`, without reporting it; called before the database is deleted.
void CloseEditor(CFlashDatabase& db);
// Where the databases created through the exports show their messages: a message box on the GUI
// thread, the standard error elsewhere.
IFlashDbMessageSink* MessageSink();
// Where the editor windows opened from now on, and the messages of the sink above, ask and report;
// null (the default) for real dialogs. For hosts that answer them themselves, such as tests.
void SetEditorDialogs(platform::ui::IDialogs* dialogs);

} // namespace kvrdb
