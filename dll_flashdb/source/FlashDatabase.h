#pragma once

#include "dll_flashdb/source/Flash.h"
#include "dll_flashdb/source/FlashDbMessageSink.h"
#include "dll_flashdb/source/FlashParams.h"
#include "dll_flashdb/source/NandFlash.h"
#include "dll_flashdb/source/NorFlash.h"
#include "dll_flashdb/source/PellixFlash.h"

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

struct ManufacturerEntry {
    int Id = 0;
    std::string Name;
    bool operator==(const ManufacturerEntry&) const = default;
};

// Result codes of the database operations.
enum FlashDbResult : int {
    FLASHDB_OK = 0,
    FLASHDB_NOT_VALID = 1,       // add, replace: the record is not valid
    FLASHDB_LIST_FULL = 2,       // add: 1000 records; manufacturer: 50 entries
    FLASHDB_KEY_DIFFERS = 3,     // replace: the look-up key would change
    FLASHDB_MANUF_REFUSED = 4,   // add: the record's manufacturer cannot be entered
    FLASHDB_MANUF_ID_HELD = 5,   // manufacturer: the id is known under another name
    FLASHDB_MANUF_NAME_HELD = 6, // manufacturer: the name is known under another id
    FLASHDB_MANUF_HELD = 7,      // manufacturer: this id with this name is known
    FLASHDB_MANUF_BAD_ID = 8,    // manufacturer: 0, 0xFF, 0xFFFF or beyond 16 bits
    FLASHDB_MANUF_BAD_NAME = 9,  // manufacturer: empty, or a name the file cannot hold
    FLASHDB_KEY_HELD = 10,       // add: a record with the same look-up key is held
    FLASHDB_CSV_FAILED = 11,     // load, save: failed and reported
};

// The in-memory flash-device database: records in insertion order, manufacturers, the two paths and
// the editor's state.
//
// Threads: the look-ups (GetFlashType, GetFlashName, GetEmbeddedParameters) run on worker threads while
// the GUI thread may load or edit. Every public operation takes the database's lock for its own
// duration: shared for queries and look-ups, exclusive for changes. A record pointer handed out stays
// valid until the records are cleared or the database is destroyed; only the thread that changes the
// database (the GUI thread) may keep one across calls.
class CFlashDatabase {
public:
    static constexpr int kMaxFlashes = 1000;
    static constexpr int kMaxManufacturers = 50;
    // Paths longer than this are refused, so that a caller's 255-byte buffer always holds one.
    static constexpr std::size_t kMaxPathLength = 254;

    CFlashDatabase() = default;
    CFlashDatabase(const CFlashDatabase&) = delete;
    CFlashDatabase& operator=(const CFlashDatabase&) = delete;
    virtual ~CFlashDatabase() = default;

    // Manufacturers.
    int AddManufacturer(int id, const std::string& name);
    bool HasManufacturer(int id) const;
    std::string GetManufacturerName(int id) const;
    // Exact, case-sensitive match; 0 when none.
    int FindManufacturerId(const std::string& name) const;
    int GetManufacturerCount() const;
    std::vector<ManufacturerEntry> GetManufacturers() const;

    // Records. The Add*Flash operations take the record (kept on 0, dropped otherwise); the Add*Copy
    // operations add a copy and leave the caller's record alone.
    int AddNorFlash(std::unique_ptr<CNorFlash> record);
    int AddNandFlash(std::unique_ptr<CNandFlash> record);
    int AddPellixFlash(std::unique_ptr<CPellixFlash> record);
    int AddNorCopy(const CNorFlash& record);
    int AddNandCopy(const CNandFlash& record);
    int AddPellixCopy(const CPellixFlash& record);

    const CFlash* FindFlash(const FlashDeviceId& key) const;
    int FindFlashIndex(const FlashDeviceId& key) const;
    bool FlashExists(const CFlash& record) const;
    const CFlash* GetFlash(int index) const;
    int GetFlashCount() const;

    // Gives the held record at `index` the new values; the look-up key may not change.
    int ReplaceNorFlash(const CNorFlash& values, int index);
    int ReplaceNandFlash(const CNandFlash& values, int index);
    int ReplacePellixFlash(const CPellixFlash& values, int index);

    // Drops every record; the manufacturers stay.
    void ClearFlashes();
    // Adds the built-in table to what is held; returns the record count afterwards.
    int LoadDefaultTable();

    // Look-ups for the download workers. Unknown key: 255, an empty name, zeroed records.
    int GetFlashType(const FlashDeviceId& key) const;
    bool GetFlashName(const FlashDeviceId& key, std::string& name) const;
    bool GetEmbeddedParameters(const FlashDeviceId& key, FlashCommonParams& common, NorFlashParams& nor,
                               NandFlashParams& nand, PellixFlashParams& pellix) const;

    // The CSV file: 0 done, FLASHDB_CSV_FAILED after the failure was shown through the sink.
    int LoadCsv(const std::string& path);
    int SaveCsv(const std::string& path);
    int SaveToCurrentPath();

    // Paths: the current one follows the last successful load or save through the exports and the
    // editor; the default one changes only through SetDefaultPath.
    std::string GetCurrentPath() const;
    bool SetCurrentPath(const std::string& path); // false (and unchanged) when the path is too long
    std::string GetDefaultPath() const;
    void SetDefaultPath();
    bool IsCurrentPathDefault() const;
    bool IsDefaultPath(const std::string& path) const;

    // The editor's state and the host's callback for its closing.
    bool IsEditorOpen() const { return m_editorOpen.load(); }
    void SetEditorOpen(bool open) { m_editorOpen.store(open); }
    void SetClosedCallback(void* context, DbClosedCallback callback);
    // Clears the editor-open flag and calls the registered callback with (context, 0).
    void NotifyEditorClosed();

    // Messages go to stderr until the host sets a sink; the sink must outlive the database's use of it.
    void SetMessageSink(IFlashDbMessageSink* sink);

private:
    int AddManufacturerLocked(int id, const std::string& name);
    const ManufacturerEntry* ManufacturerLocked(int id) const;
    int AddFlashLocked(std::unique_ptr<CFlash> record);
    template <class Record>
    int ReplaceLocked(const Record& values, int index);
    int FindFlashIndexLocked(const FlashDeviceId& key) const;
    const CFlash* FindFlashLocked(const FlashDeviceId& key) const;
    void LoadCsvLocked(const std::string& path);
    std::string BuildCsvLocked() const;
    void Show(const std::string& text);

    mutable std::shared_mutex m_mutex;
    std::vector<std::unique_ptr<CFlash>> m_flashes;
    std::vector<ManufacturerEntry> m_manufacturers;
    std::string m_currentPath;
    std::string m_defaultPath;
    std::atomic<bool> m_editorOpen{false};
    DbClosedCallback m_closedCallback = nullptr;
    void* m_closedContext = nullptr;
    IFlashDbMessageSink* m_sink = nullptr;
};

// Zeroes the four records, then fills the common one and the one of the record's memory type.
bool FillEmbeddedParameters(const CFlash& record, FlashCommonParams& common, NorFlashParams& nor,
                            NandFlashParams& nand, PellixFlashParams& pellix);
