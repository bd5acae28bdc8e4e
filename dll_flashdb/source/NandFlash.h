/*
 * Declares the NAND kind of flash record: a plain parameter block, the field positions that index
 * its validation codes, and the class that ties both to the common base record. Values go in
 * through SetNandParams and come back with one code per field.
 */
#pragma once

#include "dll_flashdb/source/Flash.h"

struct NandParams {
    uint16_t PageSize = 0;      // bytes
    uint16_t SpareSize = 0;     // bytes
    uint8_t PosBBI1 = 255;      // bad-block information positions in the spare area
    uint8_t PosBBI2 = 255;      // 255: no second position
    uint16_t DataSetupTime = 0; // ns
    uint16_t DataHoldTime = 0;
    uint16_t DataWidthTime = 0;
    uint16_t TimeToReadyBusy = 0;
    uint8_t EmbeddedEcc = 0; // 1: use the device's own ECC
    bool operator==(const NandParams&) const = default;
};

// The values index both NandCodes and the identifier table in the source file, so a new field
// needs the same place in each.
enum class NandField : uint8_t {
    PageSize,
    SpareSize,
    PosBBI1,
    PosBBI2,
    DataSetupTime,
    DataHoldTime,
    DataWidthTime,
    TimeToReadyBusy,
    EmbeddedEcc,
};
// One more than the last position, EmbeddedEcc at 8.
inline constexpr std::size_t kNandFieldCount = 9;
using NandCodes = std::array<FlashFieldCode, kNandFieldCount>;

class CNandFlash : public CFlash {
public:
    CNandFlash() = default;
    CNandFlash(const CNandFlash& other);
    explicit CNandFlash(const CFlash& base);
    CNandFlash& operator=(const CNandFlash& other);
    bool operator==(const CNandFlash& other) const;

    MemoryType Kind() const override { return MemoryType::Nand; }
    std::unique_ptr<CFlash> Clone() const override;

    FlashFieldId SetNandParams(const NandParams& params);
    FlashFieldId Validate() override;

    const NandParams& Nand() const { return m_nand; }
    const NandCodes& Codes() const { return m_codes; }
    // This overload hides the base's Code, so the using declaration below brings that one back.
    FlashFieldCode Code(NandField field) const { return m_codes[static_cast<std::size_t>(field)]; }
    using CFlash::Code;

private:
    void Mark(NandField field, FlashFieldCode code);

    NandParams m_nand;
    NandCodes m_codes{};
    int m_errors = 0;
};
