#pragma once

// libkvrdb.so bound by name for tests and benchmarks of the sequencer, as the window binds it.

#include "app_sequencer/source/Sequencer.h"
#include "dll_flashdb/source/KvrDb.h"
#include "platform/library/Library.h"

#include <string>

namespace seqtest {

// libkvrdb.so loaded by name, its database filled from the built-in table or a CSV file.
class FlashDb {
public:
    FlashDb() {
        loaded_ = lib_.Load("libkvrdb.so");
        create_ = lib_.Bind<KVRDB_CreateDatabase_t>("KVRDB_CreateDatabase");
        delete_ = lib_.Bind<KVRDB_DeleteDatabase_t>("KVRDB_DeleteDatabase");
        initDefault_ = lib_.Bind<KVRDB_InitDefaultDatabase_t>("KVRDB_InitDefaultDatabase");
        initCsv_ = lib_.Bind<KVRDB_InitDatabaseFromCsv_t>("KVRDB_InitDatabaseFromCsv");
        type_ = lib_.Bind<KVRDB_GetFlashType_t>("KVRDB_GetFlashType");
        name_ = lib_.Bind<KVRDB_GetFlashName_t>("KVRDB_GetFlashName");
        params_ = lib_.Bind<KVRDB_SetEmbeddedFlashParameter_t>("KVRDB_SetEmbeddedFlashParameter");
        if (create_ != nullptr) {
            create_(&db_);
        }
    }
    ~FlashDb() {
        if (delete_ != nullptr && db_ != nullptr) {
            delete_(&db_);
        }
    }
    FlashDb(const FlashDb&) = delete;
    FlashDb& operator=(const FlashDb&) = delete;

    bool Default() { return loaded_ && initDefault_ != nullptr && initDefault_(&db_) == 1; }
    bool FromCsv(const std::string& path) {
        return loaded_ && initCsv_ != nullptr && initCsv_(path.c_str(), &db_) == 1;
    }
    // The lookups as the window hands them to a sequencer in its job.
    FlashDbHandOver HandOver() { return {type_, name_, params_, reinterpret_cast<void**>(&db_)}; }

private:
    platform::Library lib_;
    bool loaded_ = false;
    CFlashDatabase* db_ = nullptr;
    KVRDB_CreateDatabase_t create_ = nullptr;
    KVRDB_DeleteDatabase_t delete_ = nullptr;
    KVRDB_InitDefaultDatabase_t initDefault_ = nullptr;
    KVRDB_InitDatabaseFromCsv_t initCsv_ = nullptr;
    KVRDB_GetFlashType_t type_ = nullptr;
    KVRDB_GetFlashName_t name_ = nullptr;
    KVRDB_SetEmbeddedFlashParameter_t params_ = nullptr;
};

} // namespace seqtest
