#pragma once

#include <filesystem>
#include <functional>
#include <string>

class CFlashDbBinding;

namespace platform::ui {
class IDialogs;
}

// The database part of the window's start-up: create the database, load kvrdb.csv of the working
// directory or else the flash_database setting, or ask to fill it from the built-in table and save it.
struct FlashDbStartup {
    // Messages for trace page 0: text and level.
    std::function<void(const std::string&, int)> addLine;
    platform::ui::IDialogs* dialogs = nullptr;
    std::filesystem::path workDir;

    struct Result {
        bool ok = false;     // start-up may go on
        bool loaded = false; // a database was loaded (m_bFlashDbLoaded)
    };

    // `flashDbPath` is the flash_database setting; the OK answer sets it to the new kvrdb.csv.
    // `callbackContext` and `closedCallback` are registered for the end of the editor window.
    Result Run(CFlashDbBinding& db, std::string& flashDbPath, void* callbackContext,
               void (*closedCallback)(void*, int)) const;

    static std::filesystem::path DefaultCsv(const std::filesystem::path& workDir) {
        return workDir / "kvrdb.csv";
    }
};
