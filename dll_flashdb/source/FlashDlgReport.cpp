/*
 * Turns the field codes of a refused flash record into the text the dialog shows. CodesOf copies
 * the codes out of a record, and BuildFlashReport runs them through constant tables that pair a
 * code's index with a label. AppendLines adds a line for a code that is not Ok, in table order, so
 * moving a row moves its line in the report. A field with no row stays out of the text whatever
 * its code is.
 */
#include "dll_flashdb/source/FlashDlgReport.h"

#include <span>

namespace {

// One report line: "- <text> parameter <code name> error\n" for the code at `index`.
struct ReportLine {
    // Position in the code array of the same kind, not in the table. AppendLines uses it without a
    // range check, so it must stay below that array's size.
    uint8_t index;
    const char* text;
};

// Scoped enumerators do not convert to integers by themselves; being constexpr, this lets the
// tables be built at compile time.
template <class E>
constexpr uint8_t At(E field) {
    return static_cast<uint8_t>(field);
}
// Relies on the ten timings lying side by side in the code array in EbiPos order: WAccess is
// offset 6, so a first index of 4 gives 10.
constexpr uint8_t Ebi(uint8_t first, int timing) {
    return static_cast<uint8_t>(first + timing);
}
// Same order as the Ebi fields of the NOR and Pellix records. RHold, WSetup and WHold have no row
// below but must stay, because they keep the later offsets in place.
enum EbiPos { RSetup, RAccess, RHold, RTurn, R2RTurn, WSetup, WAccess, WHold, WTurn, W2WTurn };

constexpr ReportLine kBaseLines[] = {
    {At(FlashBaseField::MemType), "Memory Type"},
    {At(FlashBaseField::NbBlock), "Nb Block"},
    {At(FlashBaseField::BlockSize), "Block Size"},
    {At(FlashBaseField::BufferSize), "Cache Buffer Size"},
    {At(FlashBaseField::CacheMode), "Cache Mode"},
    {At(FlashBaseField::DataWidth), "Bus data width"},
    {At(FlashBaseField::DeviceId0), "Device ID0"},
    {At(FlashBaseField::EraseBlockTime), "Erase Block Time"},
    {At(FlashBaseField::FlashType), "Specific Flash Type"},
    {At(FlashBaseField::ManufId), "Manufacturer ID"},
    {At(FlashBaseField::FlashName), "Flash Name"},
    {At(FlashBaseField::ReadBusyTime), "Read Busy Time"},
    {At(FlashBaseField::WriteBuffTime), "Write Buffer Time"},
};

// NOR and Pellix share the timing offsets but not the starting index, so each table has its own
// base.
constexpr uint8_t kNorEbi = At(NorField::FirstEbiTiming);
constexpr ReportLine kNorLines[] = {
    {At(NorField::CdeProgOffset), "Cde Prog. Offset"},
    {At(NorField::NbTopParamBlock), "Nb Top Param. Block"},
    {At(NorField::NbBottomParamBlock), "Nb Bottom Param. Block"},
    {At(NorField::ParamBlockSize), "Param. Block size"},
    {Ebi(kNorEbi, RSetup), "External Memory Interface Read setup time"},
    {Ebi(kNorEbi, RAccess), "External Memory Interface Read access time"},
    {Ebi(kNorEbi, RTurn), "External Memory Interface Read turn time"},
    {Ebi(kNorEbi, R2RTurn), "External Memory Interface Read2Read time"},
    {Ebi(kNorEbi, WAccess), "External Memory Interface Write access time"},
    {Ebi(kNorEbi, WTurn), "External Memory Interface Write turn time"},
    {Ebi(kNorEbi, W2WTurn), "External Memory Interface Write2Write time"},
};

constexpr ReportLine kNandLines[] = {
    {At(NandField::PageSize), "Page Size"},
    {At(NandField::PosBBI1), "BBI position 1"},
    {At(NandField::PosBBI2), "BBI position 2"},
    {At(NandField::SpareSize), "Spare size"},
    {At(NandField::EmbeddedEcc), "Embedded ECC mode"},
};

constexpr uint8_t kPellixEbi = At(PellixField::FirstEbiTiming);
constexpr ReportLine kPellixLines[] = {
    {At(PellixField::PosBBI1), "BBI position 1"},
    {At(PellixField::PosBBI2), "BBI position 2"},
    {At(PellixField::PageSize), "Page size"},
    {At(PellixField::SpareSize), "Spare size"},
    {Ebi(kPellixEbi, RSetup), "External Memory Interface Read setup time"},
    {Ebi(kPellixEbi, RAccess), "External Memory Interface Read access time"},
    {Ebi(kPellixEbi, RTurn), "External Memory Interface Read turn time"},
    {Ebi(kPellixEbi, R2RTurn), "External Memory Interface Read turn to turn time"},
    {Ebi(kPellixEbi, WTurn), "External Memory Interface Write turn"},
    {Ebi(kPellixEbi, W2WTurn), "External Memory Interface Write turn to turn"},
    {Ebi(kPellixEbi, WAccess), "External Memory Interface Write access"},
};

// N is deduced from the code array alone, so one function serves the four arrays with their
// different sizes.
template <std::size_t N>
void AppendLines(std::string& report, std::span<const ReportLine> lines,
                 const std::array<FlashFieldCode, N>& codes) {
    for (const ReportLine& line : lines) {
        const FlashFieldCode code = codes[line.index];
        if (code != FlashFieldCode::Ok) {
            // The first piece is a std::string so that + joins text; two literals cannot be added.
            report += std::string("- ") + line.text + " parameter " + FlashFieldCodeName(code) + " error\n";
        }
    }
}

} // namespace

FlashDlgCodes CodesOf(const CFlash& record) {
    FlashDlgCodes codes;
    codes.base = record.BaseCodes();
    // A pointer cast gives null for another kind, so a record of none of the three keeps its base
    // codes only.
    if (const auto* nor = dynamic_cast<const CNorFlash*>(&record)) {
        codes.nor = nor->Codes();
    } else if (const auto* nand = dynamic_cast<const CNandFlash*>(&record)) {
        codes.nand = nand->Codes();
    } else if (const auto* pellix = dynamic_cast<const CPellixFlash*>(&record)) {
        codes.pellix = pellix->Codes();
    }
    return codes;
}

std::string BuildFlashReport(const FlashDlgCodes& codes, uint8_t memType) {
    std::string report;
    AppendLines(report, kBaseLines, codes.base);
    // The table follows memType, not the codes, so the caller must pass the type that belongs to
    // the codes.
    switch (static_cast<MemoryType>(memType)) {
    case MemoryType::Nor:
        AppendLines(report, kNorLines, codes.nor);
        break;
    case MemoryType::Nand:
        AppendLines(report, kNandLines, codes.nand);
        break;
    case MemoryType::Pellix:
        AppendLines(report, kPellixLines, codes.pellix);
        break;
    // Another type is no error here: the report then holds the base lines alone.
    default:
        break;
    }
    return report;
}
