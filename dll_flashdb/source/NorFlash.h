#pragma once

#include "dll_flashdb/source/Flash.h"

struct NorParams {
    uint8_t CdeProgOffset = 0; // 0 "Prg=0x40 / BuffPrg=0xE8", 1 "Prg=0x41 / BuffPrg=0xE9"
    uint8_t MuxState = 0;      // 0 non-muxed, 1 address/data multiplexed
    uint8_t NbTopParamBlock = 0;
    uint8_t NbBottomParamBlock = 0;
    uint16_t ParamBlockSize = 0; // same unit as BlockSize
    EbiTimings Ebi;
    bool operator==(const NorParams&) const = default;
};

enum class NorField : uint8_t {
    CdeProgOffset,
    MuxState,
    NbTopParamBlock,
    NbBottomParamBlock,
    ParamBlockSize,
    FirstEbiTiming, // then the ten EBI timings in their order
};
inline constexpr std::size_t kNorFieldCount = 15;
using NorCodes = std::array<FlashFieldCode, kNorFieldCount>;

class CNorFlash : public CFlash {
public:
    CNorFlash() = default;
    CNorFlash(const CNorFlash& other);
    // From a base record (the CSV reader): the base part copied, the NOR part at its defaults.
    explicit CNorFlash(const CFlash& base);
    CNorFlash& operator=(const CNorFlash& other);
    bool operator==(const CNorFlash& other) const;

    MemoryType Kind() const override { return MemoryType::Nor; }
    std::unique_ptr<CFlash> Clone() const override;

    // Stores the NOR part and runs the full validation.
    FlashFieldId SetNorParams(const NorParams& params);
    FlashFieldId Validate() override;

    const NorParams& Nor() const { return m_nor; }
    const NorCodes& Codes() const { return m_codes; }
    FlashFieldCode Code(NorField field) const { return m_codes[static_cast<std::size_t>(field)]; }
    using CFlash::Code;

private:
    void Mark(std::size_t field, FlashFieldCode code);

    NorParams m_nor;
    NorCodes m_codes{};
    int m_errors = 0;
};
