#pragma once

#include "phonesim/core/FlatMemory.h"

namespace phonesim {

struct NorGeometry {
    uint32_t dataWidth = 2;    // bytes per bus word
    uint32_t blocks = 0;       // main blocks
    uint32_t blockKWords = 64; // main block size in units of 1024 bus words
    uint32_t bottomParamBlocks = 0;
    uint32_t topParamBlocks = 0;
    uint32_t paramBlockKWords = 0;
};

// NOR flash: the bottom parameter blocks come first, then the main blocks, then the top parameter
// blocks, each its own erase unit.
class NorFlash : public FlatMemory {
public:
    explicit NorFlash(const NorGeometry& geometry);

    size_t EraseUnitCount() const { return UnitCount(); }
};

} // namespace phonesim
