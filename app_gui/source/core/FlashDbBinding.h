#pragma once

#include "dll_flashdb/source/KvrDb.h"
#include "platform/library/Library.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The functions of the flash-database library bound by name (KVRDB_IsOpened is not used).
struct KvrDbFunctions {
    KVRDB_CreateDatabase_t CreateDatabase = nullptr;
    KVRDB_DeleteDatabase_t DeleteDatabase = nullptr;
    KVRDB_InitDefaultDatabase_t InitDefaultDatabase = nullptr;
    KVRDB_InitDatabaseFromCsv_t InitDatabaseFromCsv = nullptr;
    KVRDB_SaveDatabaseToCsv_t SaveDatabaseToCsv = nullptr;
    KVRDB_GetDefaultFlDbPath_t GetDefaultFlDbPath = nullptr;
    KVRDB_SetDefaultFlDbPath_t SetDefaultFlDbPath = nullptr;
    KVRDB_GetCurrentFlDbPath_t GetCurrentFlDbPath = nullptr;
    KVRDB_GetFlashType_t GetFlashType = nullptr;
    KVRDB_GetFlashName_t GetFlashName = nullptr;
    KVRDB_SetEmbeddedFlashParameter_t SetEmbeddedFlashParameter = nullptr;
    KVRDB_CreateViewer_t CreateViewer = nullptr;
    KVRDB_RegisterSetDbClosedCallback_t RegisterSetDbClosedCallback = nullptr;
    KVRDB_GetDllVersion_t GetDllVersion = nullptr;
};

// The main window's hold on libkvrdb.so: the library loaded by name from the program's folder, its
// fourteen functions, and the one cell in which it keeps the program's database.
class CFlashDbBinding {
public:
    static constexpr char kLibraryName[] = "libkvrdb.so";
    // The buffers through which paths cross the library's interface.
    static constexpr std::size_t kPathBuffer = 255;

    enum class LoadResult {
        Bound,
        NoLibrary,      // the file is missing or does not load: Error() says why
        MissingExports, // Missing() names them
    };

    CFlashDbBinding() = default;
    ~CFlashDbBinding();
    CFlashDbBinding(CFlashDbBinding&&) noexcept;
    CFlashDbBinding& operator=(CFlashDbBinding&&) noexcept;

    LoadResult Load(std::string_view fileName = kLibraryName);
    LoadResult Result() const { return m_result; }
    bool IsBound() const { return m_result == LoadResult::Bound; }
    const std::string& FileName() const { return m_fileName; }
    const std::string& Error() const { return m_library.Error(); }
    const std::vector<std::string>& Missing() const { return m_missing; }

    const KvrDbFunctions& Functions() const { return m_fn; }
    std::string Version() const;

    // The cell (allocated empty by AllocateCell) that every database call takes.
    CFlashDatabase** Cell() { return m_cell.get(); }
    void AllocateCell();
    // A database object is held in the cell.
    bool HasDatabase() const { return m_cell != nullptr && *m_cell != nullptr; }

    // The library's default database path, as Quit records it.
    std::string DefaultPath();

    // Deletes the database through the library and frees the cell, then unloads the library. Safe to
    // call more than once and when nothing was created.
    void Release();

private:
    platform::Library m_library;
    std::string m_fileName;
    LoadResult m_result = LoadResult::NoLibrary;
    std::vector<std::string> m_missing;
    KvrDbFunctions m_fn;
    std::unique_ptr<CFlashDatabase*> m_cell;
};
