/*
 * Implements the C interface on top of CFlashDatabase. KVRDB_CreateDatabase fills the caller's
 * cell and has to come first; KVRDB_DeleteDatabase empties it again, after which the other calls
 * find no database. In between, an export unwraps the cell with Database, answers missing
 * arguments with its failure value and leaves the work to the database or the editor host. Guard
 * turns an exception from that work into the same failure value.
 */
#include "dll_flashdb/source/KvrDb.h"

#include "dll_flashdb/source/EditorHost.h"
#include "dll_flashdb/source/FlashDatabase.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

// A missing cell and an empty one both give null, so one test covers them.
CFlashDatabase* Database(CFlashDatabase** cell) {
    return cell != nullptr ? *cell : nullptr;
}

// Callers pass buffers of 255 bytes without a size; what the database holds is bounded below that.
void CopyOut(const std::string& text, char* buffer) {
    // Longer text is cut, not refused. The buffer needs kMaxPathLength + 1 bytes, the last one for
    // the terminator.
    const std::size_t n = std::min(text.size(), CFlashDatabase::kMaxPathLength);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// Runs an export's body; a C++ exception never crosses the C interface.
template <class R, class F>
R Guard(R failure, F&& body) noexcept {
    try {
        // R comes from `failure` alone, so the body's result is converted to that type.
        return body();
    } catch (...) {
        return failure;
    }
}

// Loads or saves; on success the path becomes the database's current path, on failure it stays.
int UseFile(int (CFlashDatabase::*operation)(const std::string&), const char* path, CFlashDatabase* d) {
    if (d == nullptr || path == nullptr) {
        return 0;
    }
    // The && keeps the order: the path is recorded only after the operation succeeded, and a false
    // from SetCurrentPath also gives 0. Turning path into a std::string can throw, so it happens
    // inside the guard.
    return Guard(0, [=] { return (d->*operation)(path) == FLASHDB_OK && d->SetCurrentPath(path) ? 1 : 0; });
}

} // namespace

// The cell is set to null first, so a failure leaves it empty. Its old content is overwritten
// without being freed; a database still held there has to be deleted beforehand.
KVRDB_EXPORT int KVRDB_CreateDatabase(CFlashDatabase** db) {
    if (db == nullptr) {
        return 0;
    }
    return Guard(0, [db] {
        *db = nullptr;
        // Owned here until release, so an exception while setting the sink frees the database.
        auto created = std::make_unique<CFlashDatabase>();
        created->SetMessageSink(kvrdb::MessageSink());
        *db = created.release();
        return 1;
    });
}

KVRDB_EXPORT int KVRDB_DeleteDatabase(CFlashDatabase** db) {
    if (db == nullptr) {
        return 0;
    }
    return Guard(0, [db] {
        // Takes ownership and empties the cell before the editor closes. The database itself lives
        // until the body ends, and is freed even if closing throws.
        std::unique_ptr<CFlashDatabase> owned(*db);
        *db = nullptr;
        // An empty cell is no error: deleting through it again gives 1.
        if (owned) {
            kvrdb::CloseEditor(*owned); // no window outlives the records it shows
        }
        return 1;
    });
}

KVRDB_EXPORT int KVRDB_InitDefaultDatabase(CFlashDatabase** db) {
    CFlashDatabase* d = Database(db);
    return d == nullptr ? 0 : Guard(0, [d] {
        d->LoadDefaultTable();
        return 1;
    });
}

KVRDB_EXPORT int KVRDB_InitDatabaseFromCsv(const char* path, CFlashDatabase** db) {
    return UseFile(&CFlashDatabase::LoadCsv, path, Database(db));
}

KVRDB_EXPORT int KVRDB_SaveDatabaseToCsv(const char* path, CFlashDatabase** db) {
    return UseFile(&CFlashDatabase::SaveCsv, path, Database(db));
}

KVRDB_EXPORT int KVRDB_GetDefaultFlDbPath(char* path, CFlashDatabase** db) {
    if (path == nullptr) {
        return 0;
    }
    // Emptied before the database is looked up, so the caller reads an empty text even when the
    // call fails.
    path[0] = '\0';
    CFlashDatabase* d = Database(db);
    return d == nullptr ? 0 : Guard(0, [d, path] {
        CopyOut(d->GetDefaultPath(), path);
        return 1;
    });
}

KVRDB_EXPORT int KVRDB_SetDefaultFlDbPath(CFlashDatabase** db) {
    CFlashDatabase* d = Database(db);
    return d == nullptr ? 0 : Guard(0, [d] {
        d->SetDefaultPath();
        return 1;
    });
}

KVRDB_EXPORT int KVRDB_GetCurrentFlDbPath(char* path, CFlashDatabase** db) {
    if (path == nullptr) {
        return 0;
    }
    path[0] = '\0';
    CFlashDatabase* d = Database(db);
    return d == nullptr ? 0 : Guard(0, [d, path] {
        CopyOut(d->GetCurrentPath(), path);
        return 1;
    });
}

KVRDB_EXPORT int KVRDB_GetFlashType(const FlashDeviceId* key, CFlashDatabase** db) {
    // The failure value is 255 because 0 is a valid type, MemoryType::Ram.
    constexpr int kNotFound = static_cast<int>(MemoryType::NotDetected);
    CFlashDatabase* d = Database(db);
    if (d == nullptr || key == nullptr) {
        return kNotFound;
    }
    return Guard(kNotFound, [d, key] { return d->GetFlashType(*key); });
}

KVRDB_EXPORT int KVRDB_GetFlashName(const FlashDeviceId* key, char* name, CFlashDatabase** db) {
    if (name == nullptr) {
        return 0;
    }
    name[0] = '\0';
    CFlashDatabase* d = Database(db);
    if (d == nullptr || key == nullptr) {
        return 0;
    }
    return Guard(0, [d, key, name] {
        std::string found;
        // The name goes into a local string first; the caller's buffer stays empty when the key is
        // unknown.
        if (!d->GetFlashName(*key, found)) {
            return 0;
        }
        CopyOut(found, name);
        return 1;
    });
}

KVRDB_EXPORT int KVRDB_SetEmbeddedFlashParameter(const FlashDeviceId* key, FlashCommonParams* common,
                                                 NorFlashParams* nor, NandFlashParams* nand,
                                                 PellixFlashParams* pellix, CFlashDatabase** db) {
    // All four records are required whatever the kind, because each is cleared before the look-up.
    if (common == nullptr || nor == nullptr || nand == nullptr || pellix == nullptr) {
        return 0;
    }
    *common = {};
    *nor = {};
    *nand = {};
    *pellix = {};
    CFlashDatabase* d = Database(db);
    if (d == nullptr || key == nullptr) {
        return 0;
    }
    // The lambda copies only the pointers, so the results land directly in the caller's records.
    return Guard(0, [=] { return d->GetEmbeddedParameters(*key, *common, *nor, *nand, *pellix) ? 1 : 0; });
}

KVRDB_EXPORT int KVRDB_CreateViewer(void* parentWindow, CFlashDatabase** db) {
    CFlashDatabase* d = Database(db);
    if (d == nullptr) {
        return 0;
    }
    return Guard(0, [d, parentWindow] {
        // Checked before opening, so a second request gives 2 and does not reach OpenEditor.
        if (d->IsEditorOpen()) {
            return 2;
        }
        return kvrdb::OpenEditor(parentWindow, *d);
    });
}

KVRDB_EXPORT unsigned char KVRDB_IsOpened(CFlashDatabase** db) {
    CFlashDatabase* d = Database(db);
    // Without a database the editor counts as closed.
    return d != nullptr && d->IsEditorOpen() ? 1 : 0;
}

KVRDB_EXPORT int KVRDB_RegisterSetDbClosedCallback(void* context, CFlashDatabase** db,
                                                   DbClosedCallback callback) {
    CFlashDatabase* d = Database(db);
    return d == nullptr ? 0 : Guard(0, [=] {
        d->SetClosedCallback(context, callback);
        return 1;
    });
}

KVRDB_EXPORT const char* KVRDB_GetDllVersion() {
    // Points to a constant inside the library: the caller must not free it, and it is valid only
    // while the library stays loaded.
    return kKvrDbVersion;
}
