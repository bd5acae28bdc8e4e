// The flash database's CSV file: one header line of 72 column names, then one line per record. Cells are
// unquoted and each is followed by a comma; the cells of the two kinds a record is not of hold -1.

#include "dll_flashdb/source/FlashCsvFile.h"
#include "dll_flashdb/source/FlashDatabase.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>
#include <variant>

using flashcsv::CsvFileError;
using flashcsv::FileTypeError;

namespace {

// One column: its header name and the field it holds. Numbers are written by value, except where
// `asSigned` marks the fields the file holds as signed numbers of their width.
template <class S>
struct Column {
    // The name goes into the header as it stands and is matched as a prefix on reading, so a
    // changed spelling turns away existing files unless the new name begins the old one.
    const char* name;
    // The alternative held decides at compile time, through std::visit, how a cell is converted.
    // Its width is also where a number that was read gets cut.
    std::variant<uint8_t S::*, uint16_t S::*, uint32_t S::*, std::string S::*> field;
    // Matters for writing only. A 16-bit field holding 0xFFFF is written as -1 with the flag and
    // as 65535 without it, and both texts read back as 0xFFFF.
    bool asSigned = false;
};

// The order of the entries here is the order of the cells in the file. The same table drives the
// header, the writer and the reader, so moving an entry changes the file format.
const std::array<Column<FlashIdentity>, 10> kIdentityColumns = {{
    {"Mem. Type", &FlashIdentity::MemType},
    {"Flash Type", &FlashIdentity::FlashType},
    {"Manuf. ID", &FlashIdentity::ManufId},
    {"Manuf. Name", &FlashIdentity::ManufName},
    {"Device ID0", &FlashIdentity::DeviceId0},
    {"Device ID1", &FlashIdentity::DeviceId1},
    {"Device ID2", &FlashIdentity::DeviceId2},
    {"Device ID3", &FlashIdentity::DeviceId3},
    {"Device ID4", &FlashIdentity::DeviceId4},
    {"Flash Name", &FlashIdentity::FlashName},
}};

const std::array<Column<FlashCapacity>, 5> kCapacityColumns = {{
    {"Data Width", &FlashCapacity::DataWidth},
    {"Nb Block", &FlashCapacity::NbBlock},
    {"Block Size", &FlashCapacity::BlockSize},
    {"Cache Mode", &FlashCapacity::CacheMode},
    {"Buffer Size", &FlashCapacity::BufferSize},
}};

const std::array<Column<FlashTimings>, 3> kTimingColumns = {{
    {"Erase Block Time", &FlashTimings::EraseBlockTime},
    {"Write Buff Time", &FlashTimings::WriteBuffTime},
    {"Read Busy Time", &FlashTimings::ReadBusyTime},
}};

const std::array<Column<NorParams>, 5> kNorColumns = {{
    {"CdeProgOffset", &NorParams::CdeProgOffset, true},
    {"MuxState", &NorParams::MuxState},
    {"NbTopParamBlock", &NorParams::NbTopParamBlock},
    {"NbBottomParamBlock", &NorParams::NbBottomParamBlock},
    {"ParamBlockSize", &NorParams::ParamBlockSize},
}};

// Follows the NOR columns and the Pellix columns alike.
const std::array<Column<EbiTimings>, kEbiTimingCount> kEbiColumns = {{
    {"EbiReadSetupTime", &EbiTimings::EbiReadSetupTime},
    {"EbiReadAccessTime", &EbiTimings::EbiReadAccessTime},
    {"EbiReadHoldTime", &EbiTimings::EbiReadHoldTime},
    {"EbiReadTurnATime", &EbiTimings::EbiReadTurnATime},
    {"EbiRead2ReadTurnATime", &EbiTimings::EbiRead2ReadTurnATime},
    {"EbiWriteSetupTime", &EbiTimings::EbiWriteSetupTime},
    {"EbiWriteAccessTime", &EbiTimings::EbiWriteAccessTime},
    {"EbiWriteHoldTime", &EbiTimings::EbiWriteHoldTime},
    {"EbiWriteTurnATime", &EbiTimings::EbiWriteTurnATime},
    {"EbiWrite2WriteTurnATime", &EbiTimings::EbiWrite2WriteTurnATime},
}};

const std::array<Column<NandParams>, 9> kNandColumns = {{
    {"PageSize", &NandParams::PageSize},
    {"SpareSize", &NandParams::SpareSize},
    {"PosBBI1", &NandParams::PosBBI1},
    {"PosBBI2", &NandParams::PosBBI2},
    {"Embedded ECC", &NandParams::EmbeddedEcc},
    {"DataSetupTime", &NandParams::DataSetupTime},
    {"DataHoldTime", &NandParams::DataHoldTime},
    {"DataWidthTime", &NandParams::DataWidthTime},
    {"TimeToReadyBusy", &NandParams::TimeToReadyBusy},
}};

// Some names, such as MuxState and PageSize, already stand among the NOR or NAND columns. Cells
// are matched by position and not by name, so the repeats do not collide.
const std::array<Column<PellixParams>, 20> kPellixColumns = {{
    {"MuxState", &PellixParams::MuxState},
    {"NumOfBlksIn1stDie", &PellixParams::NumOfBlksIn1stDie},
    {"NumOfPlanes", &PellixParams::NumOfPlanes},
    {"SparePerSct", &PellixParams::SparePerSct},
    {"SctsPerPG", &PellixParams::SctsPerPG},
    {"NumOfRsvrInSLC", &PellixParams::NumOfRsvrInSLC},
    {"PgsPerBlkForSLC", &PellixParams::PgsPerBlkForSLC, true},
    {"NumOfDies", &PellixParams::NumOfDies},
    {"UserOTPScts", &PellixParams::UserOTPScts},
    {"1stBlkOTP", &PellixParams::FirstBlkOTP, true},
    {"PageSize", &PellixParams::PageSize},
    {"SpareSize", &PellixParams::SpareSize},
    {"BootRamSize", &PellixParams::BootRamSize},
    {"BootSpareSize", &PellixParams::BootSpareSize},
    {"DataRam0Size", &PellixParams::DataRam0Size},
    {"DataRam1Size", &PellixParams::DataRam1Size},
    {"DataSpare0Size", &PellixParams::DataSpare0Size},
    {"DataSpare1Size", &PellixParams::DataSpare1Size},
    {"PosBBI1", &PellixParams::PosBBI1},
    {"PosBBI2", &PellixParams::PosBBI2},
}};

// These counts are typed by hand and not taken from the tables: 18 is 10 identity, 5 capacity and
// 3 timing columns. Change them together with the tables, because skipping and filling the cells
// of other kinds relies on them.
constexpr std::size_t kCommonCells = 18;
// 5 NOR columns and the 10 EBI columns that follow them.
constexpr std::size_t kNorCells = 15;
constexpr std::size_t kNandCells = 9;
// 20 Pellix columns and the same 10 EBI columns once more.
constexpr std::size_t kPellixCells = 30;
constexpr std::size_t kColumnCount = kCommonCells + kNorCells + kNandCells + kPellixCells;

// Keeps the pointers only. The names are string literals, so they stay valid for the whole run.
template <class S, std::size_t N>
void AppendNames(std::vector<const char*>& names, const std::array<Column<S>, N>& columns) {
    for (const Column<S>& c : columns) {
        names.push_back(c.name);
    }
}

// Built on the first call and shared afterwards. The order of the appends must match the order in
// which BuildCsvLocked writes the groups and LoadCsvLocked reads them; the EBI group therefore
// comes twice.
const std::vector<const char*>& ColumnNames() {
    static const std::vector<const char*> names = [] {
        std::vector<const char*> n;
        AppendNames(n, kIdentityColumns);
        AppendNames(n, kCapacityColumns);
        AppendNames(n, kTimingColumns);
        AppendNames(n, kNorColumns);
        AppendNames(n, kEbiColumns);
        AppendNames(n, kNandColumns);
        AppendNames(n, kPellixColumns);
        AppendNames(n, kEbiColumns);
        return n;
    }();
    return names;
}

// Writing.

template <class S, std::size_t N>
void WriteCells(std::string& line, const S& values, const std::array<Column<S>, N>& columns) {
    for (const Column<S>& c : columns) {
        // The visitor is instantiated once for each field type, so the branches below are chosen
        // by type at compile time and only the signed flag is tested at run time.
        std::visit(
            [&](auto member) {
                const auto& v = values.*member;
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    // Text goes out unquoted. To read back unchanged it must hold no comma, which
                    // would shift the cells after it, and no white space, where FirstWord cuts.
                    line += v;
                } else if (c.asSigned) {
                    // The cast keeps the bits and changes only their reading: 0xFFFE in a 16-bit
                    // field is written as -2.
                    line += std::to_string(static_cast<std::make_signed_t<T>>(v));
                } else {
                    // An 8-bit value is promoted to int here, so 65 is written as the digits 65
                    // and not as a character.
                    line += std::to_string(v);
                }
            },
            c.field);
        line += ',';
    }
}

// The placeholder has to be non-empty, because CellCursor counts an empty cell as missing and Skip
// would then reject the line.
void WriteAbsentCells(std::string& line, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        line += "-1,";
    }
}

// Reading.

// Walks the cells of one line. A cell runs to the next comma; an empty cell, or one without a comma
// after it, is missing, except that the line's last cell may end at the line end.
class CellCursor {
public:
    explicit CellCursor(std::string_view line) : m_line(line) {}

    std::optional<std::string_view> Next(bool mayEndLine) {
        // A position one past the line's size means that the last cell has been handed out. The
        // test also keeps substr below from throwing on such a position.
        if (m_pos > m_line.size()) {
            return std::nullopt;
        }
        const std::size_t comma = m_line.find(',', m_pos);
        std::string_view cell;
        if (comma == std::string_view::npos) {
            if (!mayEndLine) {
                return std::nullopt;
            }
            cell = m_line.substr(m_pos);
            // For "a,b" the first call returns a and moves to 2. A second call that may end the
            // line returns b and moves to 4, so a third finds nothing.
            m_pos = m_line.size() + 1;
        } else {
            cell = m_line.substr(m_pos, comma - m_pos);
            m_pos = comma + 1;
        }
        if (cell.empty()) {
            return std::nullopt;
        }
        return cell;
    }

    // Skipped cells obey the same rule as read ones: each must be non-empty and followed by a
    // comma, so a line that is too short fails here.
    bool Skip(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!Next(false)) {
                return false;
            }
        }
        return true;
    }

private:
    // Only a view: the line's string must outlive the cursor and the cells it returns.
    std::string_view m_line;
    std::size_t m_pos = 0;
};

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

// A decimal int with leading white space and a sign; what follows the digits is ignored. A cell that
// does not begin with a number makes the line invalid.
std::optional<int64_t> ParseNumber(std::string_view cell) {
    // " -12abc" gives -12, while "abc" and a lone "-" give no number.
    std::size_t i = 0;
    while (i < cell.size() && IsBlank(cell[i])) {
        ++i;
    }
    // The sign is taken off by hand because std::from_chars does not accept a leading plus.
    bool negative = false;
    if (i < cell.size() && (cell[i] == '+' || cell[i] == '-')) {
        negative = cell[i] == '-';
        ++i;
    }
    std::size_t end = i;
    while (end < cell.size() && cell[end] >= '0' && cell[end] <= '9') {
        ++end;
    }
    if (end == i) {
        return std::nullopt;
    }
    // Beyond the range of an int the conversion saturates, as the C library's does.
    int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(cell.data() + i, cell.data() + end, value);
    (void)ptr;
    // On overflow from_chars leaves value at 0, so the error code has to be tested too. The cap is
    // 2147483648, one above the largest int: negated it is exactly the smallest int, and unnegated
    // the clamp below lowers it to 2147483647.
    if (ec == std::errc::result_out_of_range || value > int64_t{INT32_MAX} + 1) {
        value = int64_t{INT32_MAX} + 1;
    }
    value = negative ? -value : value;
    return std::clamp<int64_t>(value, INT32_MIN, INT32_MAX);
}

// A name ends at its first white space.
std::string FirstWord(std::string_view cell) {
    // "AB CD" gives AB. A cell of nothing but white space gives an empty name and is not an error.
    std::size_t begin = 0;
    while (begin < cell.size() && IsBlank(cell[begin])) {
        ++begin;
    }
    std::size_t end = begin;
    while (end < cell.size() && !IsBlank(cell[end])) {
        ++end;
    }
    return std::string(cell.substr(begin, end - begin));
}

template <class S, std::size_t N>
bool ReadCells(CellCursor& cells, S& values, const std::array<Column<S>, N>& columns, bool endsLine = false) {
    // Stops at the first missing or malformed cell. Fields filled before that keep their new
    // values, so the caller must discard the structure on false.
    for (std::size_t i = 0; i < N; ++i) {
        // Only the last column of the table may lack its comma, and only when the caller says that
        // this table ends the line.
        const std::optional<std::string_view> cell = cells.Next(endsLine && i + 1 == N);
        if (!cell) {
            return false;
        }
        const bool ok = std::visit(
            [&](auto member) {
                auto& v = values.*member;
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    v = FirstWord(*cell);
                    return true;
                } else {
                    // A malformed cell stores 0 before the failure is returned. A value too wide
                    // for the field loses its high bits: 300 in an 8-bit field becomes 44.
                    const std::optional<int64_t> n = ParseNumber(*cell);
                    // Stored cut to the field's width: -1 reads as all ones.
                    v = static_cast<T>(static_cast<uint32_t>(static_cast<int32_t>(n.value_or(0))));
                    return n.has_value();
                }
            },
            columns[i].field);
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The header's cells must begin with the column names; a cell may carry more after the name.
bool CheckCsvHeader(std::string_view line) {
    CellCursor cells(line);
    const std::vector<const char*>& names = ColumnNames();
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The last name may end the line without a comma, though the writer puts one there. Cells
        // beyond the last name are not looked at.
        const std::optional<std::string_view> cell = cells.Next(i + 1 == names.size());
        if (!cell || !cell->starts_with(names[i])) {
            return false;
        }
    }
    return true;
}

std::string BuildCsvHeader() {
    std::string line;
    for (const char* name : ColumnNames()) {
        line += name;
        line += ',';
    }
    return line;
}

// Messages: the path, then the system's text for the error behind the failure.
struct CsvMessage {
    CsvFileError error;
    const char* reader; // nullptr: the reader does not raise it
    const char* writer; // nullptr: the writer does not raise it
};
// In a pattern the first %s is the path and the second the reason. A nullptr pattern sends
// MessageFor to its general text.
constexpr std::array<CsvMessage, 7> kMessages = {{
    {CsvFileError::OutOfMemory, "Out of memory", "Out of memory"},
    {CsvFileError::InvalidFile,
     "CSV file: %s is invalid \n                     Default database may be created and set as default",
     nullptr},
    {CsvFileError::OpenFailed,
     "Cannot open CSV file %s: %s \n                     Default database may be created and set as default",
     "Cannot open CSV file %s: %s"},
    {CsvFileError::ReadFailed,
     "Cannot read from CSV file %s: %s \n                     Default database may be created and set as "
     "default",
     nullptr},
    {CsvFileError::WriteFailed, nullptr, "Cannot write to CSV file %s: %s"},
    {CsvFileError::CloseFailed,
     "Cannot close CSV file %s: %s \n                     Default database may be created and set as default",
     "Cannot close CSV file %s: %s"},
    {CsvFileError::EmptyFile, "CSV file %s is empty", nullptr},
}};

// Puts path and reason in place of the first and second %s.
std::string Format(const char* pattern, const std::string& path, const std::string& reason) {
    // Only the pattern is scanned. A path that itself contains %s is copied as it is and does not
    // use up an argument.
    std::string out;
    const std::string* args[] = {&path, &reason};
    std::size_t next = 0;
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 's' && next < 2) {
            out += *args[next++];
            // Steps over the s; the loop's own increment steps over the percent sign.
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

std::string MessageFor(const FileTypeError& e, const std::string& path, bool reading) {
    for (const CsvMessage& m : kMessages) {
        const char* pattern = reading ? m.reader : m.writer;
        // The entry's own reason text, when there is one, takes precedence over the text of the
        // system error number.
        if (m.error == e.error && pattern != nullptr) {
            return Format(pattern, path,
                          e.reason != nullptr ? std::string(e.reason)
                                              : std::generic_category().message(e.sysError));
        }
    }
    return Format("Cannot use CSV file %s", path, {});
}

} // namespace

// The caller must hold the lock exclusively. Failures leave as exceptions, which LoadCsv turns
// into a message.
void CFlashDatabase::LoadCsvLocked(const std::string& path) {
    // The old records go before the file is even opened. A failed load therefore leaves the
    // database empty, or holding the records of the lines before the bad one, and record pointers
    // handed out earlier are no longer valid.
    m_flashes.clear();
    if (path.size() > kMaxPathLength) {
        throw FileTypeError{CsvFileError::OpenFailed, ENAMETOOLONG};
    }
    flashcsv::CsvLineReader reader(path);
    const std::optional<std::string> header = reader.Next();
    if (!header) {
        throw FileTypeError{CsvFileError::EmptyFile, 0};
    }
    if (!CheckCsvHeader(*header)) {
        throw FileTypeError{CsvFileError::InvalidFile, 0};
    }
    // The common cells of a line, kept from line to line as one base record.
    FlashIdentity identity;
    FlashCapacity capacity;
    FlashTimings timings;
    CFlash base;
    while (const std::optional<std::string> line = reader.Next()) {
        if (line->empty()) {
            continue;
        }
        CellCursor cells(*line);
        // The order of the three reads matters, since all of them advance the same cursor.
        if (!ReadCells(cells, identity, kIdentityColumns) || !ReadCells(cells, capacity, kCapacityColumns) ||
            !ReadCells(cells, timings, kTimingColumns)) {
            throw FileTypeError{CsvFileError::InvalidFile, 0};
        }
        // The kind-specific records below are constructed from this base, so it has to be complete
        // before the switch.
        base.SetIdentity(identity);
        base.SetCapacity(capacity);
        base.SetTimings(timings);

        std::unique_ptr<CFlash> record;
        bool parsed = false;
        switch (static_cast<MemoryType>(identity.MemType)) {
        case MemoryType::Nor: {
            auto nor = std::make_unique<CNorFlash>(base);
            NorParams p;
            // Cells after the NOR group are not looked at, so a NOR line may stop there.
            parsed = ReadCells(cells, p, kNorColumns) && ReadCells(cells, p.Ebi, kEbiColumns);
            nor->SetNorParams(p);
            record = std::move(nor);
            break;
        }
        case MemoryType::Nand: {
            auto nand = std::make_unique<CNandFlash>(base);
            NandParams p;
            parsed = cells.Skip(kNorCells) && ReadCells(cells, p, kNandColumns);
            nand->SetNandParams(p);
            record = std::move(nand);
            break;
        }
        case MemoryType::Pellix: {
            auto pellix = std::make_unique<CPellixFlash>(base);
            PellixParams p;
            // Of the 72 cells, 18 are read above, 15 + 9 = 24 are skipped and 20 + 10 = 30 are
            // read here. Only this branch reaches the end of the line, hence the true.
            parsed = cells.Skip(kNorCells + kNandCells) && ReadCells(cells, p, kPellixColumns) &&
                     ReadCells(cells, p.Ebi, kEbiColumns, true);
            pellix->SetPellixParams(p);
            record = std::move(pellix);
            break;
        }
        default:
            // Continues the while loop, not the switch: the line is dropped without its remaining
            // cells being checked.
            continue; // a memory type the database does not hold
        }
        if (!parsed) {
            throw FileTypeError{CsvFileError::InvalidFile, 0};
        }
        AddFlashLocked(std::move(record)); // a refused record is dropped without a word
    }
    reader.Close();
}

int CFlashDatabase::LoadCsv(const std::string& path) {
    std::string message;
    {
        // Held for the whole load, so look-ups on other threads wait and do not see a half-filled
        // list.
        std::unique_lock lock(m_mutex);
        try {
            LoadCsvLocked(path);
        } catch (const FileTypeError& e) {
            message = MessageFor(e, path, true);
        } catch (const std::bad_alloc&) {
            message = MessageFor({CsvFileError::OutOfMemory, 0}, path, true);
        }
    }
    // An empty message stands for success. It is shown only after the lock is released, because
    // the sink is the host's code and the mutex is not recursive: a sink that queried the database
    // under the lock would block.
    if (message.empty()) {
        return FLASHDB_OK;
    }
    Show(message);
    return FLASHDB_CSV_FAILED;
}

std::string CFlashDatabase::BuildCsvLocked() const {
    std::string text = BuildCsvHeader() + "\r\n";
    for (const std::unique_ptr<CFlash>& record : m_flashes) {
        std::string line;
        FlashIdentity identity = record->Identity();
        const ManufacturerEntry* manuf = ManufacturerLocked(identity.ManufId);
        // The name comes from the manufacturer list and not from the record, so records with the
        // same id are saved under one spelling. Identity is a copy, and the held record does not
        // change.
        identity.ManufName = manuf != nullptr ? manuf->Name : std::string();
        WriteCells(line, identity, kIdentityColumns);
        WriteCells(line, record->Capacity(), kCapacityColumns);
        WriteCells(line, record->Timings(), kTimingColumns);
        // The record's class decides here, while loading goes by the memory type cell. Each of the
        // three blocks writes either its values or as many placeholders, which keeps the line at
        // 72 cells.
        if (const auto* nor = dynamic_cast<const CNorFlash*>(record.get())) {
            WriteCells(line, nor->Nor(), kNorColumns);
            WriteCells(line, nor->Nor().Ebi, kEbiColumns);
        } else {
            WriteAbsentCells(line, kNorCells);
        }
        if (const auto* nand = dynamic_cast<const CNandFlash*>(record.get())) {
            WriteCells(line, nand->Nand(), kNandColumns);
        } else {
            WriteAbsentCells(line, kNandCells);
        }
        if (const auto* pellix = dynamic_cast<const CPellixFlash*>(record.get())) {
            WriteCells(line, pellix->Pellix(), kPellixColumns);
            WriteCells(line, pellix->Pellix().Ebi, kEbiColumns);
        } else {
            WriteAbsentCells(line, kPellixCells);
        }
        text += line;
        text += "\r\n";
    }
    return text;
}

int CFlashDatabase::SaveCsv(const std::string& path) {
    std::string text;
    {
        // The lock covers only the building of the text. The file is written from that snapshot
        // afterwards, so a slow disk does not hold up changes to the database.
        std::shared_lock lock(m_mutex);
        if (!m_flashes.empty()) {
            text = BuildCsvLocked();
        }
    }
    // The header alone would make the text non-empty, so empty text means that there were no
    // records. Returning here leaves an existing file at the path untouched.
    if (text.empty()) {
        Show(" Flash Database is empty ");
        return FLASHDB_CSV_FAILED;
    }
    try {
        if (path.size() > kMaxPathLength) {
            throw FileTypeError{CsvFileError::OpenFailed, ENAMETOOLONG};
        }
        flashcsv::ReplaceFileContents(path, text);
    } catch (const FileTypeError& e) {
        Show(MessageFor(e, path, false));
        return FLASHDB_CSV_FAILED;
    }
    return FLASHDB_OK;
}

// Checks the sum of the four hand-typed counts, 18 + 15 + 9 + 30, and not the lengths of the
// tables themselves.
static_assert(kColumnCount == 72);
