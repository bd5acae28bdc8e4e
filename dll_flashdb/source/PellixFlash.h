#pragma once

#include "dll_flashdb/source/Flash.h"

struct PellixParams {
    uint8_t MuxState = 0;
    uint16_t NumOfBlksIn1stDie = 0;
    uint16_t NumOfPlanes = 0;
    uint16_t SparePerSct = 0;
    uint16_t SctsPerPG = 0;
    uint16_t NumOfRsvrInSLC = 0;
    uint32_t PgsPerBlkForSLC = 0; // worked out by validation; ignored by SetPellixParams
    uint16_t NumOfDies = 0;
    uint16_t UserOTPScts = 0;
    uint32_t FirstBlkOTP = 0; // the file's column "1stBlkOTP"
    uint16_t PageSize = 0;
    uint16_t SpareSize = 0;
    uint8_t PosBBI1 = 255;
    uint8_t PosBBI2 = 255;
    uint16_t BootRamSize = 0; // bytes
    uint16_t BootSpareSize = 0;
    uint16_t DataRam0Size = 0;
    uint16_t DataRam1Size = 0;
    uint16_t DataSpare0Size = 0;
    uint16_t DataSpare1Size = 0;
    EbiTimings Ebi;
    bool operator==(const PellixParams&) const = default;
};

// Fields the loader expects with fixed values: no column, no control, no setter.
struct PellixReserved {
    uint32_t Reserved24 = 0;
    uint8_t Reserved28 = 0;
    uint8_t Reserved29 = 2;
    uint16_t Reserved30 = 0;
    uint8_t Reserved32 = 0;
    uint16_t Reserved34 = 8;
    uint16_t Reserved36 = 0;
    uint16_t Reserved38 = 0;
    uint16_t Reserved40 = 0;
    uint32_t Reserved44 = 0;
    uint16_t Reserved86 = 0;
    uint16_t Reserved88 = 0;
    uint16_t Reserved90 = 0;
    uint32_t Reserved92 = 0;
    bool operator==(const PellixReserved&) const = default;
};

// Positions of the Pellix validation codes (every field of PellixParams but the worked-out one).
enum class PellixField : uint8_t {
    MuxState,
    NumOfBlksIn1stDie,
    NumOfPlanes,
    SparePerSct,
    SctsPerPG,
    NumOfRsvrInSLC,
    NumOfDies,
    UserOTPScts,
    FirstBlkOTP,
    PageSize,
    SpareSize,
    PosBBI1,
    PosBBI2,
    BootRamSize,
    BootSpareSize,
    DataRam0Size,
    DataRam1Size,
    DataSpare0Size,
    DataSpare1Size,
    FirstEbiTiming, // then the ten EBI timings in their order
};
inline constexpr std::size_t kPellixFieldCount = 29;
using PellixCodes = std::array<FlashFieldCode, kPellixFieldCount>;

class CPellixFlash : public CFlash {
public:
    CPellixFlash() = default;
    CPellixFlash(const CPellixFlash& other);
    explicit CPellixFlash(const CFlash& base);
    CPellixFlash& operator=(const CPellixFlash& other);
    bool operator==(const CPellixFlash& other) const;

    MemoryType Kind() const override { return MemoryType::Pellix; }
    std::unique_ptr<CFlash> Clone() const override;

    // Stores every field but PgsPerBlkForSLC, which validation works out, and runs the full validation.
    FlashFieldId SetPellixParams(const PellixParams& params);
    FlashFieldId Validate() override;

    const PellixParams& Pellix() const { return m_pellix; }
    const PellixReserved& Reserved() const { return m_reserved; }
    const PellixCodes& Codes() const { return m_codes; }
    FlashFieldCode Code(PellixField field) const { return m_codes[static_cast<std::size_t>(field)]; }
    using CFlash::Code;

private:
    void Mark(std::size_t field, FlashFieldCode code);

    PellixParams m_pellix;
    PellixReserved m_reserved;
    PellixCodes m_codes{};
    int m_errors = 0;
};
