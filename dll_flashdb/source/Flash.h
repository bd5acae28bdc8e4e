#pragma once

#include "dll_flashdb/source/FlashParams.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Validation code of one field; the dialog prints FlashFieldCodeName().
enum class FlashFieldCode : uint8_t {
    Ok = 0,
    IsNull = 1,        // zero or empty where a value is required
    Is0xFF = 2,        // 255 where a real id is required
    WrongRange = 3,    // outside the range of defined values
    Compatibility = 4, // not an allowed value, or inconsistent with another field
    TooBig = 5,
    TooSmall = 6,
    NotSupported = 7, // a value this kind does not support
};
const char* FlashFieldCodeName(FlashFieldCode code);

// Result of a validation: Valid, Several (more than one error) or the one field in error.
enum class FlashFieldId : int {
    Valid = 0,
    Several = 1,
    MemType = 2,
    FlashType = 3,
    ManufId = 4,
    DeviceId0 = 5,
    DeviceId1 = 6,
    DeviceId2 = 7,
    DeviceId3 = 8,
    DeviceId4 = 9,
    FlashName = 10,
    ManufName = 11,
    DataWidth = 12,
    NbBlock = 13,
    BlockSize = 14,
    CacheMode = 15,
    BufferSize = 16,
    EraseBlockTime = 17,
    WriteBuffTime = 18,
    ReadBusyTime = 19,
    CdeProgOffset = 20,
    MuxState = 21,
    NbTopParamBlock = 22,
    NbBottomParamBlock = 23,
    ParamBlockSize = 24,
    EbiReadSetupTime = 25,
    EbiReadAccessTime = 26,
    EbiReadHoldTime = 27,
    EbiReadTurnATime = 28,
    EbiRead2ReadTurnATime = 29,
    EbiWriteSetupTime = 30,
    EbiWriteAccessTime = 31,
    EbiWriteHoldTime = 32,
    EbiWriteTurnATime = 33,
    EbiWrite2WriteTurnATime = 34,
    PageSize = 40,
    SpareSize = 41,
    PosBBI1 = 42,
    PosBBI2 = 43,
    DataSetupTime = 44,
    DataHoldTime = 45,
    DataWidthTime = 46,
    TimeToReadyBusy = 47,
    EmbeddedEcc = 48,
};

// Positions of the base validation codes (the order the dialog copies them out in).
enum class FlashBaseField : uint8_t {
    MemType,
    FlashType,
    ManufId,
    DeviceId0,
    DeviceId1,
    DeviceId2,
    DeviceId3,
    DeviceId4,
    FlashName,
    ManufName,
    DataWidth,
    NbBlock,
    BlockSize,
    CacheMode,
    BufferSize,
    EraseBlockTime,
    WriteBuffTime,
    ReadBusyTime,
};
inline constexpr std::size_t kFlashBaseFieldCount = 18;

// Longest names the file, the dialog and the callers' buffers are built for.
inline constexpr std::size_t kMaxFlashNameLength = 20;
inline constexpr std::size_t kMaxManufNameLength = 64;

// A name the unquoted CSV file can hold: not empty, no comma, no white space, not too long.
bool IsStorableName(const std::string& name, std::size_t maxLength);

struct FlashIdentity {
    uint8_t MemType = 0;   // MemoryType: 1 NOR, 2 NAND, 3 Pellix
    uint8_t FlashType = 0; // 1 NOR Intel/ST set, 2 NOR AMD/Spansion set, 3 Pellix, 4 NAND
    uint16_t ManufId = 0xFFFF;
    uint16_t DeviceId0 = 0xFFFF;
    uint16_t DeviceId1 = 0xFFFF;
    uint16_t DeviceId2 = 0xFFFF;
    uint16_t DeviceId3 = 0xFFFF;
    uint16_t DeviceId4 = 0xFFFF; // not part of the look-up key
    std::string FlashName;
    std::string ManufName;
    bool operator==(const FlashIdentity&) const = default;
};

struct FlashCapacity {
    uint8_t DataWidth = 0;   // bus width in bytes
    uint16_t NbBlock = 0;    // main blocks
    uint16_t BlockSize = 0;  // units of 1024 bus words
    uint8_t CacheMode = 0;   // 0, 2, 4 or 6
    uint16_t BufferSize = 0; // bus words
    bool operator==(const FlashCapacity&) const = default;
};

struct FlashTimings {
    uint16_t EraseBlockTime = 0; // ms
    uint16_t WriteBuffTime = 0;  // us
    uint16_t ReadBusyTime = 0;   // ms, at least 1
    bool operator==(const FlashTimings&) const = default;
};

// External bus interface timings in ns, shared by the NOR and Pellix kinds.
struct EbiTimings {
    uint16_t EbiReadSetupTime = 0;
    uint16_t EbiReadAccessTime = 0;
    uint16_t EbiReadHoldTime = 0;
    uint16_t EbiReadTurnATime = 0;
    uint16_t EbiRead2ReadTurnATime = 0;
    uint16_t EbiWriteSetupTime = 0;
    uint16_t EbiWriteAccessTime = 0;
    uint16_t EbiWriteHoldTime = 0;
    uint16_t EbiWriteTurnATime = 0;
    uint16_t EbiWrite2WriteTurnATime = 0;
    bool operator==(const EbiTimings&) const = default;
};
inline constexpr std::size_t kEbiTimingCount = 10;
inline constexpr std::array<uint16_t EbiTimings::*, kEbiTimingCount> kEbiTimingFields = {
    &EbiTimings::EbiReadSetupTime,        &EbiTimings::EbiReadAccessTime,     &EbiTimings::EbiReadHoldTime,
    &EbiTimings::EbiReadTurnATime,        &EbiTimings::EbiRead2ReadTurnATime, &EbiTimings::EbiWriteSetupTime,
    &EbiTimings::EbiWriteAccessTime,      &EbiTimings::EbiWriteHoldTime,      &EbiTimings::EbiWriteTurnATime,
    &EbiTimings::EbiWrite2WriteTurnATime,
};

using FlashBaseCodes = std::array<FlashFieldCode, kFlashBaseFieldCount>;

// One flash device: identity, geometry and timings common to every kind. A record validates itself:
// every field with a rule carries a code, and Valid reflects the last validation run.
class CFlash {
public:
    CFlash() = default;
    // Copies every stored field, leaves the database position at -1 and runs the base validation.
    CFlash(const CFlash& other);
    CFlash& operator=(const CFlash&) = delete;
    virtual ~CFlash() = default;

    // The kind of the class (Nor, Nand, Pellix); a plain CFlash has none (Ram).
    virtual MemoryType Kind() const { return MemoryType::Ram; }
    virtual std::unique_ptr<CFlash> Clone() const;

    // Each stores its group and validates that group alone.
    FlashFieldId SetIdentity(const FlashIdentity& identity);
    FlashFieldId SetCapacity(const FlashCapacity& capacity); // also clears the two reserved fields
    FlashFieldId SetTimings(const FlashTimings& timings);

    FlashFieldId ValidateIdentity();
    FlashFieldId ValidateCapacity();
    FlashFieldId ValidateTimings();
    // Full validation: the base groups, then (in a kind) the kind's rules. Sets Valid.
    virtual FlashFieldId Validate();

    bool IsValid() const { return m_valid; }
    int GetDbIndex() const { return m_dbIndex; }
    void SetDbIndex(int index) { m_dbIndex = index; }

    const FlashIdentity& Identity() const { return m_identity; }
    const FlashCapacity& Capacity() const { return m_capacity; }
    const FlashTimings& Timings() const { return m_timings; }
    uint8_t GetMemType() const { return m_identity.MemType; }
    uint16_t GetManufId() const { return m_identity.ManufId; }
    std::string GetFlashName() const { return m_identity.FlashName; }
    std::string GetManufName() const { return m_identity.ManufName; }
    uint32_t GetBlockSizeBytes() const { return m_blockSizeBytes; }
    uint8_t GetReserved8() const { return m_reserved8; }
    uint32_t GetReserved32() const { return m_reserved32; }

    const FlashBaseCodes& BaseCodes() const { return m_codes; }
    FlashFieldCode Code(FlashBaseField field) const { return m_codes[static_cast<std::size_t>(field)]; }
    int GetIdentityErrors() const { return m_identityErrors; }
    int GetCapacityErrors() const { return m_capacityErrors; }
    int GetTimingErrors() const { return m_timingErrors; }

    // Manufacturer id and device ids 0 to 3 equal the key's (its memory type and spare byte are ignored).
    bool MatchesKey(const FlashDeviceId& key) const;
    bool SameKey(const CFlash& other) const;
    // The record's look-up key, with its own memory type.
    FlashDeviceId Key() const;

protected:
    // Copies the base part; the caller validates.
    void CopyBase(const CFlash& other);
    bool BaseEquals(const CFlash& other) const;

    // A kind's rules may mark base fields, counted in the capacity group; a rule that marks several
    // fields for one error sets the others without counting.
    void MarkCapacity(FlashBaseField field, FlashFieldCode code);
    void SetBaseCode(FlashBaseField field, FlashFieldCode code) {
        m_codes[static_cast<std::size_t>(field)] = code;
    }
    // Valid and the result over the base counts and a kind's own count; with one kind error the kind
    // field is the last one whose code is set (a rule that marks a pair names its later field).
    template <std::size_t N>
    FlashFieldId KindResult(int kindErrors, const std::array<FlashFieldCode, N>& codes,
                            const std::array<FlashFieldId, N>& ids);

private:
    void MarkBase(FlashBaseField field, FlashFieldCode code, int& count);
    FlashFieldId GroupResult(int count, FlashBaseField first, FlashBaseField last);
    FlashFieldId FirstBaseError() const;
    int BaseErrors() const { return m_identityErrors + m_capacityErrors + m_timingErrors; }

    FlashIdentity m_identity;
    FlashCapacity m_capacity;
    FlashTimings m_timings;
    uint8_t m_reserved8 = 0;   // never set otherwise
    uint32_t m_reserved32 = 0; // travels in FlashCommonParams
    uint32_t m_blockSizeBytes = 0;

    bool m_valid = false;
    int m_dbIndex = -1;
    FlashBaseCodes m_codes{};
    int m_identityErrors = 0;
    int m_capacityErrors = 0;
    int m_timingErrors = 0;
};

// Helpers shared by the kinds' rules.
namespace flashrules {
// 16, 32, ... 8192: the block sizes, and the block counts of the NAND-like kinds.
bool IsBlockSizeValue(uint32_t value);
// 0, 2, 4, 8, 16, 32: parameter-block counts and sizes.
bool IsParamBlockValue(uint32_t value);
// Page, spare and bad-block-position rules of the NAND and Pellix kinds: sets the four codes, counts
// one error per rule that fires and returns whether the page size is usable.
struct PageGeometryCodes {
    FlashFieldCode& page;
    FlashFieldCode& spare;
    FlashFieldCode& bbi1;
    FlashFieldCode& bbi2;
};
bool CheckPageGeometry(uint16_t pageSize, uint16_t spareSize, uint8_t bbi1, uint8_t bbi2,
                       PageGeometryCodes codes, int& errors);
// Every EBI timing but the read hold, write setup and write hold times must not be 0: marks the ten
// codes starting at `codes` and counts one error per zero timing.
void CheckEbiTimings(const EbiTimings& timings, FlashFieldCode* codes, int& errors);
} // namespace flashrules

template <std::size_t N>
FlashFieldId CFlash::KindResult(int kindErrors, const std::array<FlashFieldCode, N>& codes,
                                const std::array<FlashFieldId, N>& ids) {
    const int sum = BaseErrors() + kindErrors;
    m_valid = sum == 0;
    if (sum == 0) {
        return FlashFieldId::Valid;
    }
    if (sum > 1) {
        return FlashFieldId::Several;
    }
    if (kindErrors == 0) {
        return FirstBaseError();
    }
    for (std::size_t i = N; i-- > 0;) {
        if (codes[i] != FlashFieldCode::Ok) {
            return ids[i];
        }
    }
    return FlashFieldId::Several;
}
