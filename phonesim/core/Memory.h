#pragma once

#include <cstdint>
#include <functional>

#include "phonesim/core/Bytes.h"

namespace phonesim {

enum class MemoryKind { Ram, Nor, Nand, Pellix, Emmc };

enum class MemStatus {
    Ok,
    OutOfRange,   // the start lies outside the user area
    PastEnd,      // the range runs past the end of the user area
    BadBlock,     // a write met a bad block; `block` names it
    BadBlockInfo, // a raw write would clear a factory bad-block marker
};

struct MemResult {
    MemStatus status = MemStatus::Ok;
    uint32_t block = 0; // logical block of a BadBlock result
    uint64_t done = 0;  // bytes handled before the failure
    bool ok() const { return status == MemStatus::Ok; }
};

// One memory device of the phone, addressed from 0. The standard view holds the data bytes; on
// memories with a spare area the raw view holds each page followed by its spare bytes, and raw
// offsets count in that view.
class Memory {
public:
    virtual ~Memory() = default;

    virtual MemoryKind Kind() const = 0;
    // Bytes of the standard view the host may address (the user area).
    virtual uint64_t UserSize() const = 0;
    virtual uint64_t RawUserSize() const { return UserSize(); }
    virtual uint32_t PageSize() const { return 0; }
    virtual uint32_t SpareSize() const { return 0; }
    bool HasSpare() const { return SpareSize() != 0; }
    // The erase unit (the main block size where a device has several).
    virtual uint32_t BlockSize() const = 0;

    // Erases every erase unit that [offset, offset + length) touches; length 0 erases from the unit
    // that holds offset to the end of the user area.
    virtual MemResult Erase(uint64_t offset, uint64_t length) = 0;
    virtual MemResult Write(uint64_t offset, ByteView data, bool raw) = 0;
    // Hands the bytes of [offset, offset + length) to `take` in order, in pieces that point into the
    // memory (valid until it changes): a CRC or a compare reads them where they are stored.
    using Sink = std::function<void(ByteView)>;
    virtual MemResult Scan(uint64_t offset, uint64_t length, bool raw, const Sink& take) const = 0;
    // The same bytes into `out` (sized to them, its storage used again), or into a buffer of the caller.
    MemResult Read(uint64_t offset, uint64_t length, bool raw, Bytes& out) const;
    MemResult Read(uint64_t offset, bool raw, std::span<uint8_t> out) const;
    // Goes up with every change of what Scan and Read give (contents or the placement of blocks), so
    // that a reader can keep what it computed over bytes as long as the count stays.
    virtual uint64_t Changes() const = 0;

    // Erase units that Erase(offset, length) would touch, for the timing model.
    virtual uint32_t UnitsIn(uint64_t offset, uint64_t length) const = 0;
    // Bytes of the process's memory the device's contents take.
    virtual uint64_t Footprint() const = 0;

    // How Read and Write find the range [offset, offset + length) of the standard or raw view.
    MemStatus Range(uint64_t offset, uint64_t length, bool raw) const {
        return CheckRange(offset, length, raw ? RawUserSize() : UserSize());
    }

protected:
    // Common range check: a start outside, or a range that runs past `size`.
    static MemStatus CheckRange(uint64_t offset, uint64_t length, uint64_t size) {
        if (offset >= size && !(offset == size && length == 0)) {
            return MemStatus::OutOfRange;
        }
        return length > size - offset ? MemStatus::PastEnd : MemStatus::Ok;
    }
};

} // namespace phonesim
