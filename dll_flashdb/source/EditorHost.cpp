/*
 * Opens and closes editor windows over Qt and shows database messages. A map from database to
 * window links OpenEditor with CloseEditor; its weak pointers turn null when Qt destroys a window,
 * and both functions prune such entries first. The dialogs pointer is shared by new windows and
 * the message sink.
 */
#include "dll_flashdb/source/EditorHost.h"

#include "dll_flashdb/source/FlashDatabase.h"
#include "dll_flashdb/source/FlashDbMainFrame.h"
#include "platform/ui/QtDialogs.h"

#include <QApplication>
#include <QPointer>
#include <QThread>

#include <iostream>
#include <map>

namespace kvrdb {

namespace {

// Borrowed, not owned: the host must keep the object alive while it is set here or an editor
// opened with it still exists.
platform::ui::IDialogs* g_dialogs = nullptr;

// Widgets exist only on the thread of the host's QApplication.
bool OnGuiThread() {
    const auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    return app != nullptr && QThread::currentThread() == app->thread();
}

// The open editors by database; an entry goes stale when its window is destroyed.
std::map<const CFlashDatabase*, QPointer<CFlashDbMainFrame>>& Editors() {
    static std::map<const CFlashDatabase*, QPointer<CFlashDbMainFrame>> editors;
    return editors;
}

void Prune() {
    std::erase_if(Editors(), [](const auto& entry) { return entry.second.isNull(); });
}

class DialogSink : public IFlashDbMessageSink {
public:
    void ShowMessage(const std::string& text) override {
        if (!OnGuiThread()) {
            std::cerr << text << std::endl;
        } else if (g_dialogs != nullptr) {
            g_dialogs->ShowMessage(text);
        } else {
            platform::ui::CQtDialogs().ShowMessage(text);
        }
    }
};

} // namespace

int OpenEditor(void* parentWindow, CFlashDatabase& db) {
    if (!OnGuiThread()) {
        return 0;
    }
    Prune();
    auto* frame = new CFlashDbMainFrame(static_cast<QWidget*>(parentWindow), db, g_dialogs);
    Editors()[&db] = frame;
    frame->show();
    db.SetEditorOpen(true);
    return 1;
}

void CloseEditor(CFlashDatabase& db) {
    Prune();
    const auto it = Editors().find(&db);
    if (it == Editors().end()) {
        return;
    }
    // The pointer is copied and the entry erased before Discard, so code that runs during the
    // discard finds no editor for this database.
    const QPointer<CFlashDbMainFrame> frame = it->second;
    Editors().erase(it);
    if (frame) {
        frame->Discard();
    }
}

IFlashDbMessageSink* MessageSink() {
    static DialogSink sink;
    return &sink;
}

void SetEditorDialogs(platform::ui::IDialogs* dialogs) {
    g_dialogs = dialogs;
}

} // namespace kvrdb
