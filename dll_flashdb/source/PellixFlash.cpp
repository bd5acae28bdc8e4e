/*
 * Holds one Pellix flash record, which mixes the page geometry of NAND with the multiplexing and
 * EBI timings of NOR. Validate does more than judge: it also works out the pages per block from
 * the base record's block size and the page size. That result lives among the parameters, so the
 * setter shields it from the caller's value.
 */
#include "dll_flashdb/source/PellixFlash.h"

namespace {

constexpr std::size_t Index(PellixField field) {
    return static_cast<std::size_t>(field);
}

// The Pellix kind reports the identifiers of the fields it shares with the other kinds; the rest have
// no rule and so never need one.
constexpr std::array<FlashFieldId, kPellixFieldCount> MakePellixIds() {
    std::array<FlashFieldId, kPellixFieldCount> ids{};
    ids[Index(PellixField::MuxState)] = FlashFieldId::MuxState;
    ids[Index(PellixField::PageSize)] = FlashFieldId::PageSize;
    ids[Index(PellixField::SpareSize)] = FlashFieldId::SpareSize;
    ids[Index(PellixField::PosBBI1)] = FlashFieldId::PosBBI1;
    ids[Index(PellixField::PosBBI2)] = FlashFieldId::PosBBI2;
    for (std::size_t i = 0; i < kEbiTimingCount; ++i) {
        // The timings start at position 19, so the tenth lands on 28, the last of the 29 slots.
        ids[Index(PellixField::FirstEbiTiming) + i] =
            static_cast<FlashFieldId>(static_cast<int>(FlashFieldId::EbiReadSetupTime) + static_cast<int>(i));
    }
    return ids;
}
constexpr std::array<FlashFieldId, kPellixFieldCount> kPellixIds = MakePellixIds();

} // namespace

// The codes and the error count are left at their initial values, while the worked-out page count
// comes along inside m_pellix.
CPellixFlash::CPellixFlash(const CPellixFlash& other)
    : CFlash(other), m_pellix(other.m_pellix), m_reserved(other.m_reserved) {}

CPellixFlash::CPellixFlash(const CFlash& base) : CFlash(base) {}

CPellixFlash& CPellixFlash::operator=(const CPellixFlash& other) {
    if (this != &other) {
        CopyBase(other);
        m_pellix = other.m_pellix;
        m_reserved = other.m_reserved;
        Validate();
    }
    return *this;
}

bool CPellixFlash::operator==(const CPellixFlash& other) const {
    // The worked-out page count is part of m_pellix, so it takes part in the comparison too.
    return BaseEquals(other) && m_pellix == other.m_pellix && m_reserved == other.m_reserved;
}

std::unique_ptr<CFlash> CPellixFlash::Clone() const {
    return std::make_unique<CPellixFlash>(*this);
}

FlashFieldId CPellixFlash::SetPellixParams(const PellixParams& params) {
    // Saved before the whole struct is overwritten. If the geometry check then fails, this earlier
    // count is what remains, not the caller's.
    const uint32_t pagesPerBlock = m_pellix.PgsPerBlkForSLC;
    m_pellix = params;
    m_pellix.PgsPerBlkForSLC = pagesPerBlock;
    return Validate();
}

void CPellixFlash::Mark(std::size_t field, FlashFieldCode code) {
    m_codes[field] = code;
    ++m_errors;
}

FlashFieldId CPellixFlash::Validate() {
    CFlash::Validate();
    m_codes.fill(FlashFieldCode::Ok);
    m_errors = 0;
    const FlashCapacity& c = Capacity();
    // Not const, unlike in the other kinds, because the page count is written back below.
    PellixParams& p = m_pellix;

    if (c.DataWidth != 2) {
        MarkCapacity(FlashBaseField::DataWidth, FlashFieldCode::NotSupported);
    }
    // Leaves the base check's own finding on the block count in place.
    if (CFlash::Code(FlashBaseField::NbBlock) == FlashFieldCode::Ok &&
        !flashrules::IsBlockSizeValue(c.NbBlock)) {
        MarkCapacity(FlashBaseField::NbBlock, FlashFieldCode::Compatibility);
    }
    if (p.MuxState > 1) {
        Mark(Index(PellixField::MuxState), FlashFieldCode::NotSupported);
    }
    auto code = [this](PellixField f) -> FlashFieldCode& { return m_codes[Index(f)]; };
    if (flashrules::CheckPageGeometry(p.PageSize, p.SpareSize, p.PosBBI1, p.PosBBI2,
                                      {code(PellixField::PageSize), code(PellixField::SpareSize),
                                       code(PellixField::PosBBI1), code(PellixField::PosBBI2)},
                                      m_errors)) {
        // Reached only when the page geometry passes; otherwise the previous count stays. A block
        // of 131072 bytes with pages of 2048 gives 64.
        p.PgsPerBlkForSLC = GetBlockSizeBytes() / p.PageSize;
    }
    flashrules::CheckEbiTimings(p.Ebi, &m_codes[Index(PellixField::FirstEbiTiming)], m_errors);
    return KindResult(m_errors, m_codes, kPellixIds);
}
