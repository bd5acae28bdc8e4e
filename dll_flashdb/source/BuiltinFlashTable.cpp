/*
 * Holds the built-in manufacturers and flash devices as plain data and turns a row into a filled
 * record. Rows builds the device list on its first call, and the public functions hand out views
 * of it. MakeBuiltinFlash takes the record class from the alternative held in the row's Params,
 * and Make then passes the row's groups to that record's setters. BuiltinFlashDatabase keeps one
 * loaded database for the life of the process. The spans and references returned here stay usable
 * because the data behind them has static storage.
 */
#include "dll_flashdb/source/BuiltinFlashTable.h"

#include "dll_flashdb/source/FlashDatabase.h"

#include <array>
#include <vector>

namespace {

// Every ManufId used in the rows below has its entry here; a row with 0x2C, for instance, belongs
// to MICRON. A new row with another id needs a new entry to get a name from this list, and the
// array size must grow with it.
constexpr std::array<BuiltinManufacturer, 6> kManufacturers = {{
    {0x1F, "ATMEL"},
    {0x89, "INTEL"},
    {0x2C, "MICRON"},
    {0x01, "SPANSION"},
    {0xEC, "ORLAVI"},
    {0x20, "ST"},
}};

// Device ids left out become 0xFFFF. MatchesKey compares that value literally, so a missing id is
// no wildcard: a key must also carry 0xFFFF there to match the row.
FlashIdentity Id(uint8_t memType, uint8_t flashType, uint16_t manufId, const char* name, uint16_t id0,
                 uint16_t id1 = 0xFFFF, uint16_t id2 = 0xFFFF, uint16_t id3 = 0xFFFF, uint16_t id4 = 0xFFFF) {
    // The ids come before the name here, unlike in the parameter list. The last member, the
    // manufacturer name, stays empty until Make fills it in.
    return FlashIdentity{memType, flashType, manufId, id0, id1, id2, id3, id4, name, {}};
}

// All ten arguments have the same type, so a swapped pair compiles silently. The rows leave rh and
// wh at 0 throughout, and ws in some of them.
EbiTimings Ebi(uint16_t rs, uint16_t ra, uint16_t rh, uint16_t rt, uint16_t rr, uint16_t ws, uint16_t wa,
               uint16_t wh, uint16_t wt, uint16_t ww) {
    return EbiTimings{rs, ra, rh, rt, rr, ws, wa, wh, wt, ww};
}

// The NAND rows share one page layout: 2048 / 32 = 64 spare bytes, the ratio CheckPageGeometry
// asks for. A posBbi2 of 255 lies outside the spare area but is accepted there as a special value;
// 5 is an ordinary position within it.
NandParams Nand(uint8_t posBbi2, uint16_t dataWidthTime) {
    return NandParams{.PageSize = 2048,
                      .SpareSize = 64,
                      .PosBBI1 = 0,
                      .PosBBI2 = posBbi2,
                      .DataSetupTime = 20,
                      .DataHoldTime = 10,
                      .DataWidthTime = dataWidthTime,
                      .TimeToReadyBusy = 100,
                      .EmbeddedEcc = 0};
}

// In a row, the type of the last entry decides the record class, so it has to agree with the
// memory type given first to Id: 1 goes with NorParams, 2 with NandParams and 3 with PellixParams.
// Rows may differ in a single id: ORV_N08A and ORV_N08B have 0x0080 and 0x0000 as second device
// id, which is what lets MatchesKey tell them apart.
const std::vector<BuiltinFlashRow>& Rows() {
    // A local static is initialised once, even with concurrent first calls, and does not depend on
    // the initialisation order of other source files.
    static const std::vector<BuiltinFlashRow> rows = {
        {Id(1, 1, 0x1F, "AT52SN2564AT", 0x0212),
         {2, 255, 64, 2, 32},
         {800, 900, 1},
         NorParams{0, 0, 4, 0, 16, Ebi(50, 20, 0, 25, 25, 10, 45, 0, 25, 25)}},
        {Id(1, 2, 0x01, "SPANSION_S29WS256N", 0x227E),
         {2, 254, 64, 2, 32},
         {600, 300, 1},
         NorParams{0, 0, 4, 4, 16, Ebi(70, 10, 0, 10, 10, 5, 30, 0, 20, 20)}},
        {Id(1, 2, 0x01, "SPANSION_S29WS158N", 0x2C7E),
         {2, 127, 64, 2, 32},
         {1000, 600, 1},
         NorParams{0, 0, 4, 0, 16, Ebi(70, 10, 0, 10, 10, 5, 30, 0, 20, 20)}},
        {Id(1, 1, 0x2C, "MT28F1284W18T", 0x44C8),
         {2, 127, 64, 0, 1},
         {700, 4, 1},
         NorParams{0, 0, 8, 0, 8, Ebi(40, 30, 0, 20, 20, 0, 40, 0, 20, 20)}},
        {Id(1, 1, 0x89, "SIBLEY_512", 0x887E, 0x0011, 0x0011, 0x00A3),
         {2, 256, 128, 2, 512},
         {1000, 2050, 1},
         NorParams{1, 0, 0, 0, 0, Ebi(73, 20, 0, 14, 14, 0, 40, 0, 20, 20)}},
        {Id(1, 1, 0x20, "ST_M58PR512J", 0x8819, 0x0011),
         {2, 256, 128, 2, 512},
         {1000, 2150, 1},
         NorParams{1, 0, 0, 0, 0, Ebi(82, 20, 0, 14, 14, 0, 40, 0, 20, 20)}},
        {Id(1, 2, 0xEC, "ORV_R01A", 0x2206, 0x22FC),
         {2, 255, 64, 2, 32},
         {800, 300, 1},
         NorParams{0, 1, 4, 0, 16, Ebi(70, 10, 0, 10, 10, 5, 30, 0, 20, 20)}},
        {Id(2, 4, 0xEC, "ORV_N08C", 0x00AA, 0x0080, 0x0015, 0x0040),
         {1, 2048, 128, 2, 2112},
         {2, 200, 1},
         Nand(255, 25)},
        {Id(2, 4, 0xEC, "ORV_N08A", 0x00A1, 0x0080, 0x0015, 0x0040),
         {1, 1024, 128, 2, 2112},
         {2, 200, 1},
         Nand(255, 25)},
        {Id(2, 4, 0xEC, "ORV_N08B", 0x00A1, 0x0000, 0x0015, 0x0040),
         {1, 1024, 128, 0, 2112},
         {2, 200, 1},
         Nand(255, 25)},
        {Id(2, 4, 0xEC, "ORV_N16A", 0x00BA, 0x0000, 0x0055, 0x0044, 0x0000),
         {2, 2048, 64, 0, 2112},
         {2, 250, 1},
         Nand(255, 21)},
        {Id(2, 4, 0x20, "ST_NAND01GR3B", 0x00A1, 0x0080, 0x0015),
         {1, 1024, 128, 2, 2112},
         {2, 300, 1},
         Nand(5, 25)},
        {Id(2, 4, 0x2C, "MICRON_MT29F2G08ABD", 0x00AA, 0x0080, 0x0015, 0x0050),
         {1, 2048, 128, 0, 2112},
         {2, 300, 1},
         Nand(255, 25)},
        {Id(3, 3, 0xEC, "ORV_PXL_R01A", 0x0024),
         {2, 512, 64, 0, 2048},
         {1, 1000, 1},
         PellixParams{.MuxState = 1,
                      .NumOfBlksIn1stDie = 512,
                      .NumOfPlanes = 1,
                      .SparePerSct = 16,
                      .SctsPerPG = 2,
                      .NumOfRsvrInSLC = 0,
                      .PgsPerBlkForSLC = 0,
                      .NumOfDies = 1,
                      .UserOTPScts = 1,
                      .FirstBlkOTP = 0,
                      .PageSize = 2048,
                      .SpareSize = 64,
                      .PosBBI1 = 0,
                      .PosBBI2 = 255,
                      .BootRamSize = 1024,
                      .BootSpareSize = 32,
                      .DataRam0Size = 2048,
                      .DataRam1Size = 2048,
                      .DataSpare0Size = 64,
                      .DataSpare1Size = 64,
                      .Ebi = Ebi(82, 20, 0, 14, 14, 0, 40, 0, 20, 20)}},
    };
    return rows;
}

// Fills a fresh record of the kind through its setters, in the order the table is applied.
template <class Record, class Params, class Setter>
std::unique_ptr<CFlash> Make(const BuiltinFlashRow& row, const std::string& manufName, const Params& params,
                             Setter set) {
    auto record = std::make_unique<Record>();
    // The row is shared and const, so the name goes into a copy. It must be there before
    // SetIdentity, which stores the identity as a whole.
    FlashIdentity identity = row.Identity;
    identity.ManufName = manufName;
    record->SetIdentity(identity);
    record->SetCapacity(row.Capacity);
    record->SetTimings(row.Timings);
    ((*record).*set)(params);
    // The setters' results are not passed on; a caller that wants to know about a faulty row has
    // to ask the record.
    return record;
}

} // namespace

std::span<const BuiltinManufacturer> BuiltinManufacturers() {
    return kManufacturers;
}

std::span<const BuiltinFlashRow> BuiltinFlashRows() {
    return Rows();
}

// std::visit needs a matching overload for each alternative of Params, so a new kind of parameters
// does not compile until Visitor handles it. The overloads share the return type CFlash pointer,
// which std::visit also requires.
std::unique_ptr<CFlash> MakeBuiltinFlash(const BuiltinFlashRow& row, const std::string& manufName) {
    struct Visitor {
        // References are enough, as the visitor lives no longer than the visit call.
        const BuiltinFlashRow& row;
        const std::string& name;
        std::unique_ptr<CFlash> operator()(const NorParams& p) const {
            return Make<CNorFlash>(row, name, p, &CNorFlash::SetNorParams);
        }
        std::unique_ptr<CFlash> operator()(const NandParams& p) const {
            return Make<CNandFlash>(row, name, p, &CNandFlash::SetNandParams);
        }
        std::unique_ptr<CFlash> operator()(const PellixParams& p) const {
            return Make<CPellixFlash>(row, name, p, &CPellixFlash::SetPellixParams);
        }
    };
    return std::visit(Visitor{row, manufName}, row.Params);
}

const CFlashDatabase& BuiltinFlashDatabase() {
    // The table is loaded inside the initialiser, so other threads wait for it and cannot see a
    // half-filled database.
    static const std::unique_ptr<CFlashDatabase> db = [] {
        auto built = std::make_unique<CFlashDatabase>();
        built->LoadDefaultTable();
        return built;
    }();
    return *db;
}
