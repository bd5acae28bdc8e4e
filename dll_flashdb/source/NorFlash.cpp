/*
 * Holds one NOR flash record and checks it against the loader's limits and against itself.
 * Parameters are stored as given, then Validate clears the NOR codes, tests single fields, and
 * last tests the size of the whole array, which ties the parameter blocks to the base record's
 * main blocks. Field positions, codes and identifiers share one order.
 */
#include "dll_flashdb/source/NorFlash.h"

namespace {

constexpr std::size_t Index(NorField field) {
    return static_cast<std::size_t>(field);
}

// NOR fields map onto the identifiers 20 to 34 in their order.
constexpr std::array<FlashFieldId, kNorFieldCount> MakeNorIds() {
    std::array<FlashFieldId, kNorFieldCount> ids{};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Position 0 gives 20 and position 14 gives 34; the first EBI timing, at position 5, gives
        // 25.
        ids[i] =
            static_cast<FlashFieldId>(static_cast<int>(FlashFieldId::CdeProgOffset) + static_cast<int>(i));
    }
    return ids;
}
constexpr std::array<FlashFieldId, kNorFieldCount> kNorIds = MakeNorIds();

} // namespace

// Only the values are copied; the NOR codes and error count wait for the next Validate.
CNorFlash::CNorFlash(const CNorFlash& other) : CFlash(other), m_nor(other.m_nor) {}

CNorFlash::CNorFlash(const CFlash& base) : CFlash(base) {}

CNorFlash& CNorFlash::operator=(const CNorFlash& other) {
    if (this != &other) {
        CopyBase(other);
        m_nor = other.m_nor;
        Validate();
    }
    return *this;
}

bool CNorFlash::operator==(const CNorFlash& other) const {
    return BaseEquals(other) && m_nor == other.m_nor;
}

std::unique_ptr<CFlash> CNorFlash::Clone() const {
    return std::make_unique<CNorFlash>(*this);
}

FlashFieldId CNorFlash::SetNorParams(const NorParams& params) {
    m_nor = params;
    return Validate();
}

void CNorFlash::Mark(std::size_t field, FlashFieldCode code) {
    m_codes[field] = code;
    ++m_errors;
}

FlashFieldId CNorFlash::Validate() {
    // Runs before the NOR rules because the array size test relies on the code it leaves for
    // NbBlock.
    CFlash::Validate();
    m_codes.fill(FlashFieldCode::Ok);
    m_errors = 0;
    const FlashCapacity& c = Capacity();
    const NorParams& p = m_nor;

    // The loader drives NOR parts on a 16-bit bus only.
    if (c.DataWidth != 2) {
        MarkCapacity(FlashBaseField::DataWidth, FlashFieldCode::NotSupported);
    }
    if (p.CdeProgOffset > 1) {
        // Values above 1 are unknown whatever the part; the value 1 is known but goes only with
        // FlashType 1, so it gets the milder code below.
        Mark(Index(NorField::CdeProgOffset), FlashFieldCode::NotSupported);
    } else if (p.CdeProgOffset == 1 && Identity().FlashType != 1) {
        Mark(Index(NorField::CdeProgOffset), FlashFieldCode::Compatibility);
    }
    if (p.MuxState > 1) {
        Mark(Index(NorField::MuxState), FlashFieldCode::NotSupported);
    }
    const std::array<std::pair<NorField, uint16_t>, 3> paramBlocks = {{
        {NorField::NbTopParamBlock, p.NbTopParamBlock},
        {NorField::NbBottomParamBlock, p.NbBottomParamBlock},
        {NorField::ParamBlockSize, p.ParamBlockSize},
    }};
    for (const auto& [field, value] : paramBlocks) {
        // Tested first so that a value such as 64 reads as too big rather than merely
        // incompatible.
        if (value > 32) {
            Mark(Index(field), FlashFieldCode::TooBig);
        } else if (!flashrules::IsParamBlockValue(value)) {
            Mark(Index(field), FlashFieldCode::Compatibility);
        }
    }
    // The whole array, in K units, must fill whole megabytes (or megawords).
    if (CFlash::Code(FlashBaseField::NbBlock) == FlashFieldCode::Ok) {
        // Widened to 64 bits before multiplying. With 4 top blocks of 16 and 127 main blocks of 64
        // the sum is 64 + 8128 = 8192, eight whole megabytes; with 128 main blocks it is 8256,
        // which leaves 64 over and fails.
        const uint64_t size = uint64_t{p.NbTopParamBlock} * p.ParamBlockSize +
                              uint64_t{p.NbBottomParamBlock} * p.ParamBlockSize +
                              uint64_t{c.NbBlock} * c.BlockSize;
        if (size % 1024 != 0) {
            for (NorField f :
                 {NorField::NbTopParamBlock, NorField::NbBottomParamBlock, NorField::ParamBlockSize}) {
                // Written directly, not through Mark, so the error count does not grow here; a
                // TooBig set above is replaced.
                m_codes[Index(f)] = FlashFieldCode::Compatibility;
            }
            SetBaseCode(FlashBaseField::BlockSize, FlashFieldCode::Compatibility);
            MarkCapacity(FlashBaseField::NbBlock, FlashFieldCode::Compatibility); // one error for all five
        } else if (!flashrules::IsParamBlockValue(p.ParamBlockSize)) {
            // The total comes out even, but from a parameter block size that is not allowed, so
            // the block count is flagged along with it.
            MarkCapacity(FlashBaseField::NbBlock, FlashFieldCode::Compatibility);
        }
    }
    // The check gets a pointer to the first timing's code, so the timings must stay last and
    // adjacent: positions 5 to 14.
    flashrules::CheckEbiTimings(p.Ebi, &m_codes[Index(NorField::FirstEbiTiming)], m_errors);
    return KindResult(m_errors, m_codes, kNorIds);
}
