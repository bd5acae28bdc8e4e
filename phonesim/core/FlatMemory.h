#pragma once

#include "phonesim/core/Memory.h"
#include "phonesim/core/SparseStore.h"

namespace phonesim {

// Memory without pages or spare: RAM (writes overwrite) and eMMC (writes overwrite, erase in units).
// Erased bytes read 0xFF on both.
class FlatMemory : public Memory {
public:
    FlatMemory(MemoryKind kind, uint64_t size, uint32_t eraseUnit);

    MemoryKind Kind() const override { return kind_; }
    uint64_t UserSize() const override { return store_.Size(); }
    uint32_t BlockSize() const override { return eraseUnit_; }
    MemResult Erase(uint64_t offset, uint64_t length) override;
    MemResult Write(uint64_t offset, ByteView data, bool raw) override;
    MemResult Read(uint64_t offset, uint64_t length, bool raw, Bytes& out) const override;
    uint32_t UnitsIn(uint64_t offset, uint64_t length) const override;

private:
    // [first unit, end unit) that an erase of the range touches.
    std::pair<uint64_t, uint64_t> Units(uint64_t offset, uint64_t length) const;

    MemoryKind kind_;
    uint32_t eraseUnit_;
    SparseStore store_;
};

} // namespace phonesim
