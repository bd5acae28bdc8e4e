/*
 * Binds the flash-database library's functions at run time and owns the one database made through
 * them. Load fills the function table and keeps the outcome, AllocateCell provides the cell that
 * the database calls take, and Release takes it all down again. The table's pointers lead into the
 * loaded library, so they must not be used after Release, which the destructor also runs.
 */
#include "core/FlashDbBinding.h"

#include <array>

CFlashDbBinding::~CFlashDbBinding() {
    Release();
}

CFlashDbBinding::CFlashDbBinding(CFlashDbBinding&&) noexcept = default;
CFlashDbBinding& CFlashDbBinding::operator=(CFlashDbBinding&&) noexcept = default;

CFlashDbBinding::LoadResult CFlashDbBinding::Load(std::string_view fileName) {
    m_fileName = std::string(fileName);
    m_missing.clear();
    m_fn = {};
    if (!m_library.Load(fileName)) {
        m_result = LoadResult::NoLibrary;
        return m_result;
    }
    // BindAll takes untyped slots, so each field is passed by address and keeps its own function
    // type for the callers.
    auto slot = [](auto& fn) { return reinterpret_cast<void**>(&fn); };
    m_missing = m_library.BindAll({
        {"KVRDB_CreateDatabase", slot(m_fn.CreateDatabase)},
        {"KVRDB_DeleteDatabase", slot(m_fn.DeleteDatabase)},
        {"KVRDB_InitDefaultDatabase", slot(m_fn.InitDefaultDatabase)},
        {"KVRDB_InitDatabaseFromCsv", slot(m_fn.InitDatabaseFromCsv)},
        {"KVRDB_SaveDatabaseToCsv", slot(m_fn.SaveDatabaseToCsv)},
        {"KVRDB_GetDefaultFlDbPath", slot(m_fn.GetDefaultFlDbPath)},
        {"KVRDB_SetDefaultFlDbPath", slot(m_fn.SetDefaultFlDbPath)},
        {"KVRDB_GetCurrentFlDbPath", slot(m_fn.GetCurrentFlDbPath)},
        {"KVRDB_GetFlashType", slot(m_fn.GetFlashType)},
        {"KVRDB_GetFlashName", slot(m_fn.GetFlashName)},
        {"KVRDB_SetEmbeddedFlashParameter", slot(m_fn.SetEmbeddedFlashParameter)},
        {"KVRDB_CreateViewer", slot(m_fn.CreateViewer)},
        {"KVRDB_RegisterSetDbClosedCallback", slot(m_fn.RegisterSetDbClosedCallback)},
        {"KVRDB_GetDllVersion", slot(m_fn.GetDllVersion)},
    });
    // One absent name is enough to lose Bound.
    m_result = m_missing.empty() ? LoadResult::Bound : LoadResult::MissingExports;
    return m_result;
}

std::string CFlashDbBinding::Version() const {
    // A null answer is caught as well, because a std::string cannot be built from a null pointer.
    const char* version = m_fn.GetDllVersion != nullptr ? m_fn.GetDllVersion() : nullptr;
    return version != nullptr ? version : "not loaded";
}

void CFlashDbBinding::AllocateCell() {
    // A second call keeps the existing cell, so a database already held in it is not lost.
    if (!m_cell) {
        m_cell = std::make_unique<CFlashDatabase*>(nullptr);
    }
}

std::string CFlashDbBinding::DefaultPath() {
    if (!HasDatabase() || m_fn.GetDefaultFlDbPath == nullptr) {
        return {};
    }
    std::array<char, kPathBuffer> buffer{};
    m_fn.GetDefaultFlDbPath(buffer.data(), m_cell.get());
    // Ends the text inside the buffer even if the library filled all 255 bytes.
    buffer.back() = '\0';
    return buffer.data();
}

void CFlashDbBinding::Release() {
    if (m_cell) {
        // The database goes first: its delete function lies in the library and is reached through
        // the table, both given up below.
        if (*m_cell != nullptr && m_fn.DeleteDatabase != nullptr) {
            m_fn.DeleteDatabase(m_cell.get());
        }
        m_cell.reset();
    }
    m_fn = {};
    m_library.Unload();
}
