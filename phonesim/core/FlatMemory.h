#pragma once

#include <vector>

#include "phonesim/core/Memory.h"
#include "phonesim/core/SparseStore.h"

namespace phonesim {

// Memory without pages or spare, erased in units: RAM and eMMC (writes overwrite), NOR flash
// (programming only clears bits: a write over unerased bytes leaves old AND new). Erased bytes read
// 0xFF; RAM powers up cleared.
class FlatMemory : public Memory {
public:
    // Erase units all of `eraseUnit` bytes.
    FlatMemory(MemoryKind kind, uint64_t size, uint32_t eraseUnit);

    MemoryKind Kind() const override { return kind_; }
    uint64_t UserSize() const override { return store_.Size(); }
    uint32_t BlockSize() const override { return blockSize_; }
    MemResult Erase(uint64_t offset, uint64_t length) override;
    MemResult Write(uint64_t offset, ByteView data, bool raw) override;
    MemResult Scan(uint64_t offset, uint64_t length, bool raw, const Sink& take) const override;
    uint32_t UnitsIn(uint64_t offset, uint64_t length) const override;
    uint64_t Footprint() const override { return store_.Footprint(); }
    uint64_t Changes() const override { return store_.Changes(); }

protected:
    // Erase units of several sizes, given by their starts (ascending, the first at 0); `blockSize` is
    // the main one.
    FlatMemory(MemoryKind kind, uint64_t size, uint32_t blockSize, std::vector<uint64_t> unitStarts);
    size_t UnitCount() const { return unitStart_.size(); }

private:
    struct Units {
        uint64_t from, to; // bytes the units cover
        uint32_t count;
    };
    // The erase units that [offset, offset + length) touches (length 0: to the end).
    Units UnitsOf(uint64_t offset, uint64_t length) const;

    MemoryKind kind_;
    uint32_t blockSize_;
    std::vector<uint64_t> unitStart_; // empty: uniform units of blockSize_
    SparseStore store_;
};

} // namespace phonesim
