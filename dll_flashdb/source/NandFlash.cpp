/*
 * Holds one NAND flash record and judges its fields. Setting the parameters or assigning from
 * another record stores the values first and then runs Validate, which rebuilds the NAND codes and
 * error count from scratch. Bad values are therefore kept and flagged, not refused.
 */
#include "dll_flashdb/source/NandFlash.h"

namespace {

// NAND fields map onto the identifiers 40 to 48 in their order.
constexpr std::array<FlashFieldId, kNandFieldCount> kNandIds = {
    FlashFieldId::PageSize,      FlashFieldId::SpareSize,       FlashFieldId::PosBBI1,
    FlashFieldId::PosBBI2,       FlashFieldId::DataSetupTime,   FlashFieldId::DataHoldTime,
    FlashFieldId::DataWidthTime, FlashFieldId::TimeToReadyBusy, FlashFieldId::EmbeddedEcc,
};

} // namespace

// Codes and error count are not copied: they start at their initial values until Validate runs.
// Assignment, in contrast, validates at once.
CNandFlash::CNandFlash(const CNandFlash& other) : CFlash(other), m_nand(other.m_nand) {}

CNandFlash::CNandFlash(const CFlash& base) : CFlash(base) {}

CNandFlash& CNandFlash::operator=(const CNandFlash& other) {
    if (this != &other) {
        CopyBase(other);
        m_nand = other.m_nand;
        Validate();
    }
    return *this;
}

bool CNandFlash::operator==(const CNandFlash& other) const {
    return BaseEquals(other) && m_nand == other.m_nand;
}

std::unique_ptr<CFlash> CNandFlash::Clone() const {
    return std::make_unique<CNandFlash>(*this);
}

FlashFieldId CNandFlash::SetNandParams(const NandParams& params) {
    m_nand = params;
    return Validate();
}

void CNandFlash::Mark(NandField field, FlashFieldCode code) {
    m_codes[static_cast<std::size_t>(field)] = code;
    ++m_errors;
}

FlashFieldId CNandFlash::Validate() {
    // Must come first: the block count test below reads the code the base check leaves.
    CFlash::Validate();
    m_codes.fill(FlashFieldCode::Ok);
    m_errors = 0;
    const FlashCapacity& c = Capacity();
    const NandParams& p = m_nand;

    if (c.DataWidth != 1 && c.DataWidth != 2) {
        MarkCapacity(FlashBaseField::DataWidth, FlashFieldCode::NotSupported);
    }
    // A block count the base check already faulted keeps its code.
    if (CFlash::Code(FlashBaseField::NbBlock) == FlashFieldCode::Ok &&
        !flashrules::IsBlockSizeValue(c.NbBlock)) {
        MarkCapacity(FlashBaseField::NbBlock, FlashFieldCode::Compatibility);
    }
    auto code = [this](NandField f) -> FlashFieldCode& { return m_codes[static_cast<std::size_t>(f)]; };
    flashrules::CheckPageGeometry(p.PageSize, p.SpareSize, p.PosBBI1, p.PosBBI2,
                                  {code(NandField::PageSize), code(NandField::SpareSize),
                                   code(NandField::PosBBI1), code(NandField::PosBBI2)},
                                  m_errors);
    if (p.EmbeddedEcc > 1) {
        Mark(NandField::EmbeddedEcc, FlashFieldCode::NotSupported);
    } else if (p.PageSize > 2048 && p.EmbeddedEcc != 1) {
        // Pages of 4096 bytes need the device's own ECC.
        code(NandField::PageSize) = FlashFieldCode::Compatibility;
        // Both fields are flagged but only this Mark counts: PageSize 4096 with EmbeddedEcc 0 adds
        // one error, not two.
        Mark(NandField::EmbeddedEcc, FlashFieldCode::Compatibility);
    }
    return KindResult(m_errors, m_codes, kNandIds);
}
