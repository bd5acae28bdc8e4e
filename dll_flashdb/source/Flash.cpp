/*
 * Keeps the base data of a flash device in three groups (identity, capacity, timings) and checks a
 * group whenever it is set. A setter stores even faulty values; its validator then clears the
 * group's codes, recounts its errors and marks the faulty fields in m_codes. A single group can
 * make the record invalid but not valid again: Validate runs all three and decides that from the
 * total. The flashrules functions add to codes and counters that belong to their caller.
 */
#include "dll_flashdb/source/Flash.h"

#include <algorithm>
#include <bit>

namespace {

// Indexed by the numeric value of FlashFieldCode, so the order here must follow the enumeration.
constexpr std::array<const char*, 8> kCodeNames = {
    "OK", "IS_NULL", "IS_0XFF", "WRONGRANGE", "COMPATIBILITY", "TOOBIG", "TOOSMALL", "NOT_SUPPORTED",
};

constexpr std::size_t Index(FlashBaseField field) {
    return static_cast<std::size_t>(field);
}

// The base fields map onto the identifiers 2 to 19 in their order.
constexpr FlashFieldId IdOf(std::size_t baseIndex) {
    // Index 0 gives identifier 2 and index 17 gives 19, so reordering FlashBaseField changes the
    // identifiers callers receive.
    return static_cast<FlashFieldId>(static_cast<int>(baseIndex) + 2);
}

// Spelled out instead of calling isspace, which depends on the locale and is undefined for
// negative char values.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

const char* FlashFieldCodeName(FlashFieldCode code) {
    const auto i = static_cast<std::size_t>(code);
    // An unknown code gives an empty string, not null.
    return i < kCodeNames.size() ? kCodeNames[i] : "";
}

bool IsStorableName(const std::string& name, std::size_t maxLength) {
    return !name.empty() && name.size() <= maxLength &&
           std::none_of(name.begin(), name.end(), [](char c) { return c == ',' || IsBlank(c); });
}

namespace flashrules {

bool IsBlockSizeValue(uint32_t value) {
    // Accepts the powers of two from 16 to 8192; 48 is in range but has two bits set and fails.
    return value >= 16 && value <= 8192 && std::has_single_bit(value);
}

bool IsParamBlockValue(uint32_t value) {
    // Accepts 0, 2, 4, 8, 16 and 32. The lower bound is needed because 1 is a power of two as
    // well.
    return value == 0 || (value >= 2 && value <= 32 && std::has_single_bit(value));
}

// Writes codes for faults alone, so the caller must have set them to Ok, and adds to errors
// without resetting it. The result speaks for the page size by itself: it is true even when the
// spare size does not fit.
bool CheckPageGeometry(uint16_t pageSize, uint16_t spareSize, uint8_t bbi1, uint8_t bbi2,
                       PageGeometryCodes codes, int& errors) {
    auto mark = [&errors](FlashFieldCode& code, FlashFieldCode value) {
        code = value;
        ++errors;
    };
    bool pageOk = false;
    if (pageSize == 0) {
        mark(codes.page, FlashFieldCode::IsNull);
    } else if (pageSize < 512) {
        mark(codes.page, FlashFieldCode::TooSmall);
    } else if (pageSize > 4096) {
        mark(codes.page, FlashFieldCode::TooBig);
    } else if (pageSize != 512 && pageSize != 2048 && pageSize != 4096) {
        // For example 1024, which lies within the limits but is not a supported page size.
        mark(codes.page, FlashFieldCode::Compatibility);
    } else {
        pageOk = true;
    }
    if (spareSize == 0) {
        // The expected pairs are 512 with 16, 2048 with 64 and 4096 with 128. With a faulty page
        // size the comparison is skipped, so that one mistake is not reported twice.
        mark(codes.spare, FlashFieldCode::IsNull);
    } else if (pageOk && spareSize != pageSize / 32) {
        codes.page = FlashFieldCode::Compatibility; // one error for the pair
        mark(codes.spare, FlashFieldCode::Compatibility);
    }
    if (bbi1 > spareSize) {
        mark(codes.bbi1, FlashFieldCode::Compatibility);
    }
    // 255 passes whatever the spare size is.
    if (bbi2 > spareSize && bbi2 != 255) {
        mark(codes.bbi2, FlashFieldCode::Compatibility);
    }
    return pageOk;
}

// Expects room for ten codes, already set to Ok, in the order of kEbiTimingFields. Entries 2, 5
// and 7 are not in the list, so those timings may be zero.
void CheckEbiTimings(const EbiTimings& timings, FlashFieldCode* codes, int& errors) {
    static constexpr std::array<std::size_t, 7> kRequired = {0, 1, 3, 4, 6, 8, 9};
    for (std::size_t i : kRequired) {
        if (timings.*kEbiTimingFields[i] == 0) {
            codes[i] = FlashFieldCode::IsNull;
            ++errors;
        }
    }
}

} // namespace flashrules

// CopyBase brings over neither codes nor error counts, so Validate rebuilds them. The qualified
// call makes it plain that just the base checks run: a derived part does not exist yet at this
// point.
CFlash::CFlash(const CFlash& other) {
    CopyBase(other);
    CFlash::Validate();
}

std::unique_ptr<CFlash> CFlash::Clone() const {
    return std::make_unique<CFlash>(*this);
}

void CFlash::CopyBase(const CFlash& other) {
    m_identity = other.m_identity;
    m_capacity = other.m_capacity;
    m_timings = other.m_timings;
    m_reserved8 = other.m_reserved8;
    m_reserved32 = other.m_reserved32;
    // Copied because validation cannot always restore it: ValidateCapacity leaves it alone when
    // NbBlock is out of range.
    m_blockSizeBytes = other.m_blockSizeBytes;
    // The copy does not inherit the source's place in a database.
    m_dbIndex = -1;
}

// The database index and the validation results are left out, so equal data at different places
// compares equal.
bool CFlash::BaseEquals(const CFlash& other) const {
    return m_identity == other.m_identity && m_capacity == other.m_capacity && m_timings == other.m_timings &&
           m_reserved8 == other.m_reserved8 && m_reserved32 == other.m_reserved32 &&
           m_blockSizeBytes == other.m_blockSizeBytes;
}

FlashFieldId CFlash::SetIdentity(const FlashIdentity& identity) {
    m_identity = identity;
    return ValidateIdentity();
}

FlashFieldId CFlash::SetCapacity(const FlashCapacity& capacity) {
    m_capacity = capacity;
    // A new capacity clears both reserved values; a caller that wants them has to set them
    // afterwards.
    m_reserved8 = 0;
    m_reserved32 = 0;
    return ValidateCapacity();
}

FlashFieldId CFlash::SetTimings(const FlashTimings& timings) {
    m_timings = timings;
    return ValidateTimings();
}

void CFlash::MarkBase(FlashBaseField field, FlashFieldCode code, int& count) {
    m_codes[Index(field)] = code;
    ++count;
}

// Adds to the count that ValidateCapacity resets, so a mark made before that run is lost.
void CFlash::MarkCapacity(FlashBaseField field, FlashFieldCode code) {
    MarkBase(field, code, m_capacityErrors);
}

// One error yields the identifier of its field, more yield Several: a BlockSize of 48 alone
// returns the identifier of BlockSize. With no error m_valid is left as it is, since another group
// may still be faulty.
FlashFieldId CFlash::GroupResult(int count, FlashBaseField first, FlashBaseField last) {
    if (count == 0) {
        return FlashFieldId::Valid;
    }
    m_valid = false;
    if (count > 1) {
        return FlashFieldId::Several;
    }
    for (std::size_t i = Index(first); i <= Index(last); ++i) {
        if (m_codes[i] != FlashFieldCode::Ok) {
            return IdOf(i);
        }
    }
    // Reached when the one counted error has no code between first and last.
    return FlashFieldId::Several;
}

// Validate calls this when the total is one, so the first code that is not Ok is the faulty field.
FlashFieldId CFlash::FirstBaseError() const {
    for (std::size_t i = 0; i < m_codes.size(); ++i) {
        if (m_codes[i] != FlashFieldCode::Ok) {
            return IdOf(i);
        }
    }
    return FlashFieldId::Several;
}

FlashFieldId CFlash::ValidateIdentity() {
    // The fields of a group are neighbours in the enumeration; the + 1 includes the last one, as
    // std::fill stops before its end.
    std::fill(m_codes.begin() + Index(FlashBaseField::MemType),
              m_codes.begin() + Index(FlashBaseField::ManufName) + 1, FlashFieldCode::Ok);
    m_identityErrors = 0;
    const FlashIdentity& id = m_identity;
    int& n = m_identityErrors;

    if (id.MemType == 0 || id.MemType > 3) {
        MarkBase(FlashBaseField::MemType, FlashFieldCode::WrongRange, n);
    }
    // Types 5 and 6 pass the range test but fit none of the memory types 1 to 3. If MemType itself
    // is out of range, the pairing is not tested and adds no second error.
    if (id.FlashType == 0 || id.FlashType >= 7) {
        MarkBase(FlashBaseField::FlashType, FlashFieldCode::WrongRange, n);
    } else if ((id.MemType == 1 && id.FlashType > 2) || (id.MemType == 2 && id.FlashType != 4) ||
               (id.MemType == 3 && id.FlashType != 3)) {
        MarkBase(FlashBaseField::FlashType, FlashFieldCode::Compatibility, n);
    }
    if (id.ManufId == 0) {
        MarkBase(FlashBaseField::ManufId, FlashFieldCode::IsNull, n);
    }
    if (id.DeviceId0 == 0) {
        MarkBase(FlashBaseField::DeviceId0, FlashFieldCode::IsNull, n);
    } else if (id.DeviceId0 == 0xFF) {
        MarkBase(FlashBaseField::DeviceId0, FlashFieldCode::Is0xFF, n);
    }
    // The file holds names unquoted and the callers' buffers are sized for short names.
    if (id.FlashName.empty()) {
        MarkBase(FlashBaseField::FlashName, FlashFieldCode::IsNull, n);
    } else if (id.FlashName.size() > kMaxFlashNameLength) {
        // Empty and overlong names are handled first, so a failure of IsStorableName below means a
        // comma or a blank.
        MarkBase(FlashBaseField::FlashName, FlashFieldCode::TooBig, n);
    } else if (!IsStorableName(id.FlashName, kMaxFlashNameLength)) {
        MarkBase(FlashBaseField::FlashName, FlashFieldCode::Compatibility, n);
    }
    return GroupResult(n, FlashBaseField::MemType, FlashBaseField::ManufName);
}

FlashFieldId CFlash::ValidateCapacity() {
    std::fill(m_codes.begin() + Index(FlashBaseField::DataWidth),
              m_codes.begin() + Index(FlashBaseField::BufferSize) + 1, FlashFieldCode::Ok);
    m_capacityErrors = 0;
    const FlashCapacity& c = m_capacity;
    int& n = m_capacityErrors;

    if (c.DataWidth != 1 && c.DataWidth != 2) {
        MarkBase(FlashBaseField::DataWidth, FlashFieldCode::WrongRange, n);
    }
    // The byte size is refreshed in the last branch alone; a faulty NbBlock keeps the previous
    // one. A BlockSize of 64 with a DataWidth of 2 gives 64 * 2 * 1024 = 131072 bytes.
    if (c.NbBlock == 0) {
        MarkBase(FlashBaseField::NbBlock, FlashFieldCode::IsNull, n);
    } else if (c.NbBlock < 16) {
        MarkBase(FlashBaseField::NbBlock, FlashFieldCode::TooSmall, n);
    } else if (c.NbBlock > 8192) {
        MarkBase(FlashBaseField::NbBlock, FlashFieldCode::TooBig, n);
    } else {
        // In 64 bits: a faulty width or block size must not overflow; the field keeps the low 32 bits.
        m_blockSizeBytes = static_cast<uint32_t>(uint64_t{c.BlockSize} * c.DataWidth * 1024u);
    }
    if (c.BlockSize == 0) {
        MarkBase(FlashBaseField::BlockSize, FlashFieldCode::IsNull, n);
    } else if (c.BlockSize < 16) {
        MarkBase(FlashBaseField::BlockSize, FlashFieldCode::TooSmall, n);
    } else if (c.BlockSize > 8192) {
        MarkBase(FlashBaseField::BlockSize, FlashFieldCode::TooBig, n);
    } else if (!flashrules::IsBlockSizeValue(c.BlockSize)) {
        MarkBase(FlashBaseField::BlockSize, FlashFieldCode::Compatibility, n);
    }
    // This leaves 0, 2, 4 and 6 as accepted modes.
    if (c.CacheMode > 6) {
        MarkBase(FlashBaseField::CacheMode, FlashFieldCode::TooBig, n);
    } else if (c.CacheMode % 2 != 0) {
        MarkBase(FlashBaseField::CacheMode, FlashFieldCode::Compatibility, n);
    }
    if (c.BufferSize == 0) {
        MarkBase(FlashBaseField::BufferSize, FlashFieldCode::IsNull, n);
    }
    return GroupResult(n, FlashBaseField::DataWidth, FlashBaseField::BufferSize);
}

FlashFieldId CFlash::ValidateTimings() {
    // The timings are the last group, so the reset runs to the end of the array.
    std::fill(m_codes.begin() + Index(FlashBaseField::EraseBlockTime), m_codes.end(), FlashFieldCode::Ok);
    m_timingErrors = 0;
    const FlashTimings& t = m_timings;
    int& n = m_timingErrors;

    if (t.EraseBlockTime == 0) {
        MarkBase(FlashBaseField::EraseBlockTime, FlashFieldCode::IsNull, n);
    }
    if (t.WriteBuffTime == 0) {
        MarkBase(FlashBaseField::WriteBuffTime, FlashFieldCode::IsNull, n);
    }
    if (t.ReadBusyTime == 0) {
        MarkBase(FlashBaseField::ReadBusyTime, FlashFieldCode::IsNull, n);
    }
    return GroupResult(n, FlashBaseField::EraseBlockTime, FlashBaseField::ReadBusyTime);
}

FlashFieldId CFlash::Validate() {
    // The group results are ignored because errors must be added across groups: one in the
    // identity and one in the timings make Several.
    ValidateIdentity();
    ValidateCapacity();
    ValidateTimings();
    const int sum = BaseErrors();
    m_valid = sum == 0;
    if (sum == 0) {
        return FlashFieldId::Valid;
    }
    return sum > 1 ? FlashFieldId::Several : FirstBaseError();
}

// The memory type takes no part in the comparison, although Key fills it in: two devices with the
// same manufacturer and device ids count as the same.
bool CFlash::MatchesKey(const FlashDeviceId& key) const {
    return m_identity.ManufId == key.ManufId && m_identity.DeviceId0 == key.DeviceId0 &&
           m_identity.DeviceId1 == key.DeviceId1 && m_identity.DeviceId2 == key.DeviceId2 &&
           m_identity.DeviceId3 == key.DeviceId3;
}

bool CFlash::SameKey(const CFlash& other) const {
    return MatchesKey(other.Key());
}

FlashDeviceId CFlash::Key() const {
    return FlashDeviceId{m_identity.MemType,   0,
                         m_identity.ManufId,   m_identity.DeviceId0,
                         m_identity.DeviceId1, m_identity.DeviceId2,
                         m_identity.DeviceId3};
}
