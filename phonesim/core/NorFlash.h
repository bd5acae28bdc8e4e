#pragma once

#include <vector>

#include "phonesim/core/Memory.h"
#include "phonesim/core/SparseStore.h"

namespace phonesim {

struct NorGeometry {
    uint32_t dataWidth = 2;    // bytes per bus word
    uint32_t blocks = 0;       // main blocks
    uint32_t blockKWords = 64; // main block size in units of 1024 bus words
    uint32_t bottomParamBlocks = 0;
    uint32_t topParamBlocks = 0;
    uint32_t paramBlockKWords = 0;
};

// NOR flash: programming only clears bits (a write over unerased bytes leaves old AND new), an
// erase sets whole erase units to 0xFF. The bottom parameter blocks come first, then the main
// blocks, then the top parameter blocks.
class NorFlash : public Memory {
public:
    explicit NorFlash(const NorGeometry& geometry);

    MemoryKind Kind() const override { return MemoryKind::Nor; }
    uint64_t UserSize() const override { return store_.Size(); }
    uint32_t BlockSize() const override { return mainBlockBytes_; }
    MemResult Erase(uint64_t offset, uint64_t length) override;
    MemResult Write(uint64_t offset, ByteView data, bool raw) override;
    MemResult Read(uint64_t offset, uint64_t length, bool raw, Bytes& out) const override;
    uint32_t UnitsIn(uint64_t offset, uint64_t length) const override;

    size_t EraseUnitCount() const { return unitStart_.size(); }

private:
    static uint64_t TotalBytes(const NorGeometry& g);
    // Index range [first, end) of the erase units that the range touches.
    std::pair<size_t, size_t> Units(uint64_t offset, uint64_t length) const;

    uint32_t mainBlockBytes_;
    std::vector<uint64_t> unitStart_; // start of each erase unit, ascending; the end is the size
    SparseStore store_;
};

} // namespace phonesim
