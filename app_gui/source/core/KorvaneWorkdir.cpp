// korvane-workdir <folder>: leaves a working folder as the main program's first start leaves it once
// the operator answers OK to the flash database question and closes the window: kvrdb.csv filled from
// the built-in table, and korvane.ini with the built-in targets and the database's path. What the folder
// holds already is kept, as a start reads it. The demo folder of `make run` is prepared so, and opens on
// the main window.

#include "core/FlashDbBinding.h"
#include "core/FlashDbStartup.h"
#include "core/SettingsStore.h"
#include "platform/ui/ScriptedDialogs.h"

#include <filesystem>
#include <iostream>
#include <string>

namespace {

void NoEditor(void*, int) {}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::cerr << "usage: korvane-workdir <folder>\n";
        return 2;
    }
    // The settings record the database by its full path, as a start in that folder does.
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::absolute(argv[1], ec).lexically_normal();
    if (ec || !std::filesystem::is_directory(folder, ec)) {
        std::cerr << "korvane-workdir: " << folder.string() << " is not a folder\n";
        return 1;
    }
    CFlashDbBinding flashDb;
    if (flashDb.Load() != CFlashDbBinding::LoadResult::Bound) {
        std::cerr << "korvane-workdir: " << CFlashDbBinding::kLibraryName << ": " << flashDb.Error() << "\n";
        return 1;
    }

    CSettingsStore settings(folder / "korvane.ini");
    std::string why;
    const CSettingsStore::FileState state = settings.Check(why);
    if (state == CSettingsStore::FileState::Refused) {
        std::cerr << "korvane-workdir: " << why << "\n";
        flashDb.Release();
        return 1;
    }
    if (state == CSettingsStore::FileState::Missing) {
        settings.SetDefault();
    } else {
        const CSettingsStore::ReadResult read = settings.Read();
        if (read == CSettingsStore::ReadResult::WrongVersion) {
            // A start would fall back to the built-in targets and say so; the file stays the operator's.
            std::cerr << "korvane-workdir: " << settings.File().string()
                      << " is not of this version; left as it is\n";
            flashDb.Release();
            return 0;
        }
        if (read != CSettingsStore::ReadResult::Ok || settings.m_targets.empty()) {
            // A start stops on these targets: the file is the operator's to mend.
            std::cerr << "korvane-workdir: " << settings.File().string() << " holds " << settings.m_nTargets
                      << " targets (from 1 to " << CSettingsStore::kMaxTargets << "); left as it is\n";
            flashDb.Release();
            return 1;
        }
    }

    // The start-up's own database step, with OK as the answer to its question. A kvrdb.csv of the folder
    // that does not load is the operator's: OK would replace it with the built-in table.
    const bool ownDatabase = std::filesystem::exists(FlashDbStartup::DefaultCsv(folder), ec);
    platform::ui::CScriptedDialogs dialogs;
    dialogs.AnswerOkCancel(!ownDatabase);
    FlashDbStartup startup;
    bool failed = false;
    startup.addLine = [&failed](const std::string& text, int level) {
        constexpr int kError = 2;
        if (level == kError) {
            failed = true;
            std::cerr << "korvane-workdir: " << text << "\n";
        }
    };
    startup.dialogs = &dialogs;
    startup.workDir = folder;
    const FlashDbStartup::Result db = startup.Run(flashDb, settings.m_strFlashDbPath, nullptr, &NoEditor);
    if (!db.ok || failed) {
        if (ownDatabase && !dialogs.History().empty()) { // asked: it did not load
            std::cerr << "korvane-workdir: " << FlashDbStartup::DefaultCsv(folder).string()
                      << " does not load; left as it is (mend it, or move it away for the built-in table)\n";
        }
        flashDb.Release();
        return 1;
    }
    // As the window's shutdown records it.
    settings.m_strFlashDbPath = flashDb.DefaultPath();
    flashDb.Release();
    std::string error;
    // The serial ports read from the file stay: no window lists them here.
    if (!settings.Save(settings.m_strUart, &error)) {
        std::cerr << "korvane-workdir: cannot write " << settings.File().string() << ": " << error << "\n";
        return 1;
    }
    return 0;
}
