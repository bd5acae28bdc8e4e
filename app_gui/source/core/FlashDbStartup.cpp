#include "core/FlashDbStartup.h"

#include "core/AppVersion.h"
#include "core/FlashDbBinding.h"
#include "platform/file/AtomicFile.h"
#include "platform/ui/Dialogs.h"

#include <array>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kInfo = 1;
constexpr int kError = 2;
constexpr int kWarning = 4;

// Paths reach the library through 255-byte buffers: NUL-terminated, at most 254 characters.
bool FitsBuffer(const std::string& path) {
    return path.size() < CFlashDbBinding::kPathBuffer;
}

enum class DefaultFile { Opens, NotOpenable, NotAFile };

// Opened without waiting: a FIFO at the name would otherwise hold the start-up until a writer came. The
// library judges the size of a regular file itself.
DefaultFile OpenDefault(const std::filesystem::path& file) {
    struct stat st {};
    platform::file::ReadResult result;
    if (platform::file::OpenRegularFile(file, std::numeric_limits<std::size_t>::max(), st, result).Valid()) {
        return DefaultFile::Opens;
    }
    return result.status == platform::file::ReadStatus::NotAFile ? DefaultFile::NotAFile
                                                                 : DefaultFile::NotOpenable;
}

} // namespace

FlashDbStartup::Result FlashDbStartup::Run(CFlashDbBinding& db, std::string& flashDbPath,
                                           void* callbackContext, void (*closedCallback)(void*, int)) const {
    const KvrDbFunctions& fn = db.Functions();
    Result result;
    db.AllocateCell();
    if (fn.CreateDatabase(db.Cell()) != 1 || !db.HasDatabase()) {
        addLine("Error during flash database DLL operation", kError);
        return result;
    }

    auto load = [&](const std::string& path) {
        std::array<char, CFlashDbBinding::kPathBuffer> buffer{};
        std::memcpy(buffer.data(), path.data(), path.size());
        if (fn.InitDatabaseFromCsv(buffer.data(), db.Cell()) == 1) {
            result.loaded = true;
            addLine("Flash Database loaded", kInfo);
            fn.SetDefaultFlDbPath(db.Cell());
        }
    };

    const std::string defaultPath = DefaultCsv(workDir).string();
    bool defaultOpens = false;
    if (!FitsBuffer(defaultPath)) {
        addLine("Flash database path too long: " + defaultPath, kError);
    } else {
        const DefaultFile file = OpenDefault(defaultPath);
        if (file == DefaultFile::NotAFile) {
            // A default file that cannot be opened, named: the setting's file may still serve. The library
            // refuses to save the built-in table over it.
            addLine("Flash database file is not a regular file: " + defaultPath, kWarning);
        }
        defaultOpens = file == DefaultFile::Opens;
    }
    if (defaultOpens) {
        load(defaultPath); // a default file that does not load is not replaced by the setting's
    } else if (flashDbPath.empty()) {
        addLine("Flash database path not defined, default database will be created", kWarning);
    } else {
        load(flashDbPath.substr(0, CFlashDbBinding::kPathBuffer - 1));
    }

    if (!result.loaded) {
        const bool ok = dialogs->AskOkCancel(
            kAppName,
            "Flash Database CSV file not found or not compatible\n OK to reinitialize database and create "
            "default kvrdb.csv file ?",
            platform::ui::MessageIcon::Error);
        if (!ok) {
            addLine("Flash database not initialized !", kError);
            return result;
        }
        if (fn.InitDefaultDatabase(db.Cell()) != 1) {
            addLine("Error during default flash database creation", kError);
            return result;
        }
        result.loaded = true;
        // The library refuses a path its buffers cannot hold: the save then fails as any failed write. The
        // setting names the new file only once it is there.
        if (!FitsBuffer(defaultPath) || fn.SaveDatabaseToCsv(defaultPath.c_str(), db.Cell()) != 1) {
            addLine("Error while saving flash database to file", kError);
            return result;
        }
        flashDbPath = defaultPath;
        fn.SetDefaultFlDbPath(db.Cell());
    }
    fn.RegisterSetDbClosedCallback(callbackContext, db.Cell(), closedCallback);
    result.ok = true;
    return result;
}
