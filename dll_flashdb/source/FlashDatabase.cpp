/*
 * Keeps the manufacturers and the flash records in two lists and answers look-ups by device key.
 * The public list operations take the mutex, shared to read and exclusive to change, and leave the
 * work to the Locked helpers, which take no lock and rely on the caller's. A new record passes the
 * name, manufacturer, key and validation checks before it gets its list position as index. A
 * look-up can then turn the record it finds into the parameter records through
 * FillEmbeddedParameters.
 */
#include "dll_flashdb/source/FlashDatabase.h"

#include "dll_flashdb/source/BuiltinFlashTable.h"

#include <iostream>
#include <mutex>

namespace {

// Only A to Z change, whatever the locale, so the same two names compare alike on every system.
char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Manufacturer names are unique without regard to case (bytes beyond ASCII compare as they are).
bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// A template because the NOR and Pellix parameter records are separate types that name these ten
// timings alike.
template <class P>
void CopyEbi(const EbiTimings& t, P& p) {
    p.EbiReadSetupTime = t.EbiReadSetupTime;
    p.EbiReadAccessTime = t.EbiReadAccessTime;
    p.EbiReadHoldTime = t.EbiReadHoldTime;
    p.EbiReadTurnATime = t.EbiReadTurnATime;
    p.EbiRead2ReadTurnATime = t.EbiRead2ReadTurnATime;
    p.EbiWriteSetupTime = t.EbiWriteSetupTime;
    p.EbiWriteAccessTime = t.EbiWriteAccessTime;
    p.EbiWriteHoldTime = t.EbiWriteHoldTime;
    p.EbiWriteTurnATime = t.EbiWriteTurnATime;
    p.EbiWrite2WriteTurnATime = t.EbiWrite2WriteTurnATime;
}

void FillNor(const CNorFlash& record, NorFlashParams& out) {
    const NorParams& p = record.Nor();
    out.CdeProgOffset = p.CdeProgOffset;
    out.MuxState = p.MuxState;
    out.NbTopParamBlock = p.NbTopParamBlock;
    out.NbBottomParamBlock = p.NbBottomParamBlock;
    out.ParamBlockSize = p.ParamBlockSize;
    CopyEbi(p.Ebi, out);
}

void FillNand(const CNandFlash& record, NandFlashParams& out) {
    const NandParams& p = record.Nand();
    out.PageSize = p.PageSize;
    out.SpareSize = p.SpareSize;
    out.PosBBI1 = p.PosBBI1;
    out.PosBBI2 = p.PosBBI2;
    out.DataSetupTime = p.DataSetupTime;
    out.DataHoldTime = p.DataHoldTime;
    out.DataWidthTime = p.DataWidthTime;
    out.TimeToReadyBusy = p.TimeToReadyBusy;
    out.EmbeddedEcc = p.EmbeddedEcc;
}

void FillPellix(const CPellixFlash& record, PellixFlashParams& out) {
    const PellixParams& p = record.Pellix();
    const PellixReserved& r = record.Reserved();
    out.MuxState = p.MuxState;
    out.NumOfBlksIn1stDie = p.NumOfBlksIn1stDie;
    out.NumOfPlanes = p.NumOfPlanes;
    out.SparePerSct = p.SparePerSct;
    out.SctsPerPG = p.SctsPerPG;
    out.NumOfRsvrInSLC = p.NumOfRsvrInSLC;
    out.PgsPerBlkForSLC = p.PgsPerBlkForSLC;
    out.NumOfDies = p.NumOfDies;
    out.UserOTPScts = p.UserOTPScts;
    out.FirstBlkOTP = p.FirstBlkOTP;
    out.Reserved24 = r.Reserved24;
    out.Reserved28 = r.Reserved28;
    out.Reserved29 = r.Reserved29;
    out.Reserved30 = r.Reserved30;
    out.Reserved32 = r.Reserved32;
    out.Reserved34 = r.Reserved34;
    out.Reserved36 = r.Reserved36;
    out.Reserved38 = r.Reserved38;
    out.Reserved40 = r.Reserved40;
    out.Reserved44 = r.Reserved44;
    out.PageSize = p.PageSize;
    out.SpareSize = p.SpareSize;
    out.PosBBI1 = p.PosBBI1;
    out.PosBBI2 = p.PosBBI2;
    out.BootRamSize = p.BootRamSize;
    out.BootSpareSize = p.BootSpareSize;
    out.DataRam0Size = p.DataRam0Size;
    out.DataRam1Size = p.DataRam1Size;
    out.DataSpare0Size = p.DataSpare0Size;
    out.DataSpare1Size = p.DataSpare1Size;
    CopyEbi(p.Ebi, out);
    out.Reserved86 = r.Reserved86;
    out.Reserved88 = r.Reserved88;
    out.Reserved90 = r.Reserved90;
    out.Reserved92 = r.Reserved92;
}

} // namespace

// Resets all four outputs first, so the records of the other kinds never keep values from an
// earlier call. The common part is filled for every record, then at most one kind's part. The
// result is true even when no kind's part was filled.
bool FillEmbeddedParameters(const CFlash& record, FlashCommonParams& common, NorFlashParams& nor,
                            NandFlashParams& nand, PellixFlashParams& pellix) {
    common = {};
    nor = {};
    nand = {};
    pellix = {};
    const FlashCapacity& c = record.Capacity();
    const FlashTimings& t = record.Timings();
    common.FlashType = record.Identity().FlashType;
    common.Reserved1 = record.GetReserved8();
    common.Reserved4 = record.GetReserved32();
    common.DataWidth = c.DataWidth;
    common.NbBlock = c.NbBlock;
    common.BlockSize = c.BlockSize;
    common.BlockSizeBytes = record.GetBlockSizeBytes();
    common.CacheMode = c.CacheMode;
    common.BufferSize = c.BufferSize;
    common.EraseBlockTime = t.EraseBlockTime;
    common.WriteBuffTime = t.WriteBuffTime;
    common.ReadBusyTime = t.ReadBusyTime;

    switch (static_cast<MemoryType>(record.GetMemType())) {
    case MemoryType::Nor:
        // The memory type is a stored value and need not agree with the object's class. The cast
        // checks that, and on a mismatch the kind's output stays reset.
        if (const auto* r = dynamic_cast<const CNorFlash*>(&record)) {
            FillNor(*r, nor);
        }
        break;
    case MemoryType::Nand:
        if (const auto* r = dynamic_cast<const CNandFlash*>(&record)) {
            FillNand(*r, nand);
        }
        break;
    case MemoryType::Pellix:
        if (const auto* r = dynamic_cast<const CPellixFlash*>(&record)) {
            FillPellix(*r, pellix);
        }
        break;
    default:
        break;
    }
    return true;
}

// Manufacturers.

const ManufacturerEntry* CFlashDatabase::ManufacturerLocked(int id) const {
    // The returned pointer leads into the vector, so it must not be used after another
    // manufacturer is added, which may move the entries.
    for (const ManufacturerEntry& e : m_manufacturers) {
        if (e.Id == id) {
            return &e;
        }
    }
    return nullptr;
}

// The look-ups come before the limit and the value checks, so a known manufacturer is reported as
// held even when the list is full. With 1 "Abc" and 2 "Def" in the list, adding 1 "ABC" gives
// MANUF_HELD, 1 "Xyz" gives MANUF_ID_HELD, and both 1 "def" and 3 "Def" give MANUF_NAME_HELD. None
// of these changes the list.
int CFlashDatabase::AddManufacturerLocked(int id, const std::string& name) {
    const ManufacturerEntry* byId = ManufacturerLocked(id);
    const ManufacturerEntry* byName = nullptr;
    for (const ManufacturerEntry& e : m_manufacturers) {
        if (SameNameIgnoringCase(e.Name, name)) {
            byName = &e;
            break;
        }
    }
    if (byId != nullptr && byName != nullptr) {
        // An id and a name of two different entries must not pass as "already known".
        return byId == byName ? FLASHDB_MANUF_HELD : FLASHDB_MANUF_NAME_HELD;
    }
    if (byId != nullptr) {
        return FLASHDB_MANUF_ID_HELD;
    }
    if (byName != nullptr) {
        return FLASHDB_MANUF_NAME_HELD;
    }
    if (static_cast<int>(m_manufacturers.size()) >= kMaxManufacturers) {
        return FLASHDB_LIST_FULL;
    }
    // Records carry 16-bit ids; 0, 0xFF and 0xFFFF are what an absent or erased device reads.
    if (id <= 0 || id == 0xFF || id >= 0xFFFF) {
        return FLASHDB_MANUF_BAD_ID;
    }
    if (!IsStorableName(name, kMaxManufNameLength)) {
        return FLASHDB_MANUF_BAD_NAME;
    }
    m_manufacturers.push_back({id, name});
    return FLASHDB_OK;
}

int CFlashDatabase::AddManufacturer(int id, const std::string& name) {
    std::unique_lock lock(m_mutex);
    return AddManufacturerLocked(id, name);
}

bool CFlashDatabase::HasManufacturer(int id) const {
    std::shared_lock lock(m_mutex);
    return ManufacturerLocked(id) != nullptr;
}

// Returns a copy, since a reference could dangle once the lock is gone. An unknown id gives an
// empty string.
std::string CFlashDatabase::GetManufacturerName(int id) const {
    std::shared_lock lock(m_mutex);
    const ManufacturerEntry* e = ManufacturerLocked(id);
    return e != nullptr ? e->Name : std::string();
}

// Compares the exact case, unlike the check made on adding: with "Abc" in the list, "ABC" finds
// nothing here, yet cannot be added either. 0 can mean "not found" because AddManufacturerLocked
// refuses it as an id.
int CFlashDatabase::FindManufacturerId(const std::string& name) const {
    std::shared_lock lock(m_mutex);
    for (const ManufacturerEntry& e : m_manufacturers) {
        if (e.Name == name) {
            return e.Id;
        }
    }
    return 0;
}

int CFlashDatabase::GetManufacturerCount() const {
    std::shared_lock lock(m_mutex);
    return static_cast<int>(m_manufacturers.size());
}

// Hands out a copy, so the caller can walk through it without the lock while others add entries.
std::vector<ManufacturerEntry> CFlashDatabase::GetManufacturers() const {
    std::shared_lock lock(m_mutex);
    return m_manufacturers;
}

// Records.

int CFlashDatabase::AddFlashLocked(std::unique_ptr<CFlash> record) {
    // The list takes ownership only at the end; a record refused on the way is destroyed with the
    // parameter. The order of the checks decides which code a record with several problems gets.
    if (static_cast<int>(m_flashes.size()) >= kMaxFlashes) {
        return FLASHDB_LIST_FULL;
    }
    const FlashIdentity& id = record->Identity();
    // The file writes the list's name, the editor shows the record's: both must be storable.
    if (!IsStorableName(id.ManufName, kMaxManufNameLength)) {
        return FLASHDB_MANUF_REFUSED;
    }
    // A known id is enough, and the record's own name is not compared with the list's. An unknown
    // id is registered under the record's name, which fails when another id already holds that
    // name.
    if (ManufacturerLocked(id.ManufId) == nullptr) {
        const int r = AddManufacturerLocked(id.ManufId, id.ManufName);
        if (r != FLASHDB_OK && r != FLASHDB_MANUF_ID_HELD && r != FLASHDB_MANUF_HELD) {
            return FLASHDB_MANUF_REFUSED;
        }
    }
    // Keeps keys unique, so that the first match of a search is the only one.
    if (FindFlashLocked(record->Key()) != nullptr) {
        return FLASHDB_KEY_HELD;
    }
    // The parameter records are chosen by the memory type: it must be the class's own.
    if (static_cast<MemoryType>(id.MemType) != record->Kind() || record->Validate() != FlashFieldId::Valid) {
        return FLASHDB_NOT_VALID;
    }
    // The size before the push is the new record's position: with three records held, it gets
    // index 3. Index and position must stay equal, since callers hand the index back to GetFlash
    // and the Replace methods.
    record->SetDbIndex(static_cast<int>(m_flashes.size()));
    m_flashes.push_back(std::move(record));
    return FLASHDB_OK;
}

// A null record is answered here, because AddFlashLocked uses the record without a test.
int CFlashDatabase::AddNorFlash(std::unique_ptr<CNorFlash> record) {
    std::unique_lock lock(m_mutex);
    return record ? AddFlashLocked(std::move(record)) : FLASHDB_NOT_VALID;
}

int CFlashDatabase::AddNandFlash(std::unique_ptr<CNandFlash> record) {
    std::unique_lock lock(m_mutex);
    return record ? AddFlashLocked(std::move(record)) : FLASHDB_NOT_VALID;
}

int CFlashDatabase::AddPellixFlash(std::unique_ptr<CPellixFlash> record) {
    std::unique_lock lock(m_mutex);
    return record ? AddFlashLocked(std::move(record)) : FLASHDB_NOT_VALID;
}

// The caller keeps its record and the list gets a copy of its own. No lock is taken here, as
// AddNorFlash takes it and the mutex must not be locked twice by one thread.
int CFlashDatabase::AddNorCopy(const CNorFlash& record) {
    return AddNorFlash(std::make_unique<CNorFlash>(record));
}

int CFlashDatabase::AddNandCopy(const CNandFlash& record) {
    return AddNandFlash(std::make_unique<CNandFlash>(record));
}

int CFlashDatabase::AddPellixCopy(const CPellixFlash& record) {
    return AddPellixFlash(std::make_unique<CPellixFlash>(record));
}

// Searches from the front and returns the position, or -1 when no record has the key.
int CFlashDatabase::FindFlashIndexLocked(const FlashDeviceId& key) const {
    for (std::size_t i = 0; i < m_flashes.size(); ++i) {
        if (m_flashes[i]->MatchesKey(key)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

const CFlash* CFlashDatabase::FindFlashLocked(const FlashDeviceId& key) const {
    const int i = FindFlashIndexLocked(key);
    return i < 0 ? nullptr : m_flashes[static_cast<std::size_t>(i)].get();
}

// The pointer outlives the lock. It stays good while records are added, as the list holds pointers
// to separate objects, and a replacement changes the object in place. ClearFlashes destroys the
// object, so the pointer must not be kept beyond that.
const CFlash* CFlashDatabase::FindFlash(const FlashDeviceId& key) const {
    std::shared_lock lock(m_mutex);
    return FindFlashLocked(key);
}

int CFlashDatabase::FindFlashIndex(const FlashDeviceId& key) const {
    std::shared_lock lock(m_mutex);
    return FindFlashIndexLocked(key);
}

// Only the key counts: a record with the same ids but other timings exists already.
bool CFlashDatabase::FlashExists(const CFlash& record) const {
    std::shared_lock lock(m_mutex);
    return FindFlashLocked(record.Key()) != nullptr;
}

const CFlash* CFlashDatabase::GetFlash(int index) const {
    std::shared_lock lock(m_mutex);
    if (index < 0 || index >= static_cast<int>(m_flashes.size())) {
        return nullptr;
    }
    return m_flashes[static_cast<std::size_t>(index)].get();
}

int CFlashDatabase::GetFlashCount() const {
    std::shared_lock lock(m_mutex);
    return static_cast<int>(m_flashes.size());
}

// Changes a held record in place. A bad index, a record of another class and a different key all
// give KEY_DIFFERS. Because the key may not change, a replacement can never make two records share
// one.
template <class Record>
int CFlashDatabase::ReplaceLocked(const Record& values, int index) {
    Record* held = nullptr;
    if (index >= 0 && index < static_cast<int>(m_flashes.size())) {
        held = dynamic_cast<Record*>(m_flashes[static_cast<std::size_t>(index)].get());
    }
    if (held == nullptr || !held->SameKey(values)) {
        return FLASHDB_KEY_DIFFERS;
    }
    // The new values are tested on a copy, so the held record is still untouched when they are
    // refused.
    Record checked(values);
    if (static_cast<MemoryType>(checked.GetMemType()) != checked.Kind() ||
        checked.Validate() != FlashFieldId::Valid) {
        return FLASHDB_NOT_VALID;
    }
    *held = checked; // the held object stays; assignment validates it again
    if (!held->IsValid()) {
        return FLASHDB_NOT_VALID;
    }
    // The values come from a copy, whose index is -1, so the record's position is set again after
    // the assignment.
    held->SetDbIndex(index);
    return FLASHDB_OK;
}

int CFlashDatabase::ReplaceNorFlash(const CNorFlash& values, int index) {
    std::unique_lock lock(m_mutex);
    return ReplaceLocked(values, index);
}

int CFlashDatabase::ReplaceNandFlash(const CNandFlash& values, int index) {
    std::unique_lock lock(m_mutex);
    return ReplaceLocked(values, index);
}

int CFlashDatabase::ReplacePellixFlash(const CPellixFlash& values, int index) {
    std::unique_lock lock(m_mutex);
    return ReplaceLocked(values, index);
}

// Only the records go; the manufacturers stay. Pointers from FindFlash and GetFlash are dead after
// this.
void CFlashDatabase::ClearFlashes() {
    std::unique_lock lock(m_mutex);
    m_flashes.clear();
}

// Adds the built-in table to what is already held, under one lock, so no reader sees half of it.
// Rows that are refused, such as those whose key is held, are skipped without a report. The result
// counts the whole list: with 2 records held and 10 rows added it is 12, and a second run adds
// nothing and returns 12 again.
int CFlashDatabase::LoadDefaultTable() {
    std::unique_lock lock(m_mutex);
    for (const BuiltinManufacturer& m : BuiltinManufacturers()) {
        AddManufacturerLocked(m.Id, m.Name); // a known id or name is simply not added again
    }
    for (const BuiltinFlashRow& row : BuiltinFlashRows()) {
        // The manufacturers were added first so that each row finds its name here. An id without
        // an entry gives an empty name, and AddFlashLocked refuses that row.
        const ManufacturerEntry* manuf = ManufacturerLocked(row.Identity.ManufId);
        AddFlashLocked(MakeBuiltinFlash(row, manuf != nullptr ? manuf->Name : std::string()));
    }
    return static_cast<int>(m_flashes.size());
}

// Look-ups.

int CFlashDatabase::GetFlashType(const FlashDeviceId& key) const {
    std::shared_lock lock(m_mutex);
    const CFlash* record = FindFlashLocked(key);
    // An unknown key gives NotDetected, so the caller needs no separate test for a missing record.
    return record != nullptr ? record->GetMemType() : static_cast<int>(MemoryType::NotDetected);
}

bool CFlashDatabase::GetFlashName(const FlashDeviceId& key, std::string& name) const {
    std::shared_lock lock(m_mutex);
    const CFlash* record = FindFlashLocked(key);
    name = record != nullptr ? record->Identity().FlashName : std::string();
    return record != nullptr;
}

bool CFlashDatabase::GetEmbeddedParameters(const FlashDeviceId& key, FlashCommonParams& common,
                                           NorFlashParams& nor, NandFlashParams& nand,
                                           PellixFlashParams& pellix) const {
    // The lock is held until the last field is copied, so a replacement cannot mix old and new
    // values in the outputs.
    std::shared_lock lock(m_mutex);
    const CFlash* record = FindFlashLocked(key);
    if (record == nullptr) {
        common = {};
        nor = {};
        nand = {};
        pellix = {};
        return false;
    }
    return FillEmbeddedParameters(*record, common, nor, nand, pellix);
}

// Paths, editor state, messages.

std::string CFlashDatabase::GetCurrentPath() const {
    std::shared_lock lock(m_mutex);
    return m_currentPath;
}

bool CFlashDatabase::SetCurrentPath(const std::string& path) {
    // A path that is too long leaves the current one as it was; one of exactly the limit is
    // accepted.
    if (path.size() > kMaxPathLength) {
        return false;
    }
    std::unique_lock lock(m_mutex);
    m_currentPath = path;
    return true;
}

std::string CFlashDatabase::GetDefaultPath() const {
    std::shared_lock lock(m_mutex);
    return m_defaultPath;
}

void CFlashDatabase::SetDefaultPath() {
    std::unique_lock lock(m_mutex);
    m_defaultPath = m_currentPath;
}

bool CFlashDatabase::IsCurrentPathDefault() const {
    std::shared_lock lock(m_mutex);
    // Compares the text alone, so two spellings of one file count as different paths.
    return m_currentPath == m_defaultPath;
}

bool CFlashDatabase::IsDefaultPath(const std::string& path) const {
    std::shared_lock lock(m_mutex);
    return path == m_defaultPath;
}

int CFlashDatabase::SaveToCurrentPath() {
    // GetCurrentPath returns a copy and has released its lock before SaveCsv starts, so a path
    // change during the save does not affect it.
    return SaveCsv(GetCurrentPath());
}

void CFlashDatabase::SetClosedCallback(void* context, DbClosedCallback callback) {
    std::unique_lock lock(m_mutex);
    m_closedContext = context;
    m_closedCallback = callback;
}

// The open flag is cleared first, so the callback already finds the editor closed. The callback
// and its context are read under one lock so that they belong together. The call itself is made
// without the lock, because a callback that changes the database would otherwise block on it
// forever.
void CFlashDatabase::NotifyEditorClosed() {
    m_editorOpen.store(false);
    DbClosedCallback callback = nullptr;
    void* context = nullptr;
    {
        std::shared_lock lock(m_mutex);
        callback = m_closedCallback;
        context = m_closedContext;
    }
    if (callback != nullptr) {
        callback(context, 0);
    }
}

// Only the pointer is stored, so the sink must live until it is replaced or set to null. With
// null, Show writes to the standard error stream.
void CFlashDatabase::SetMessageSink(IFlashDbMessageSink* sink) {
    m_sink = sink;
}

void CFlashDatabase::Show(const std::string& text) {
    if (m_sink != nullptr) {
        m_sink->ShowMessage(text);
    } else {
        std::cerr << text << std::endl;
    }
}
