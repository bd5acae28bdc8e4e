/*
 * Derives the erase-unit starts and total size from the geometry and hands both to the flat memory
 * base, so the two calculations must agree.
 */
#include "phonesim/core/NorFlash.h"

namespace phonesim {

namespace {

// With 2-byte words and eight 4-KWord bottom blocks, the starts step by 8192 and the first main
// block lies at 65536. Zero-sized blocks are left out, as they would repeat a start.
std::vector<uint64_t> UnitStarts(const NorGeometry& g) {
    const uint64_t paramBytes = uint64_t{g.paramBlockKWords} * g.dataWidth * 1024;
    const uint64_t mainBytes = uint64_t{g.blockKWords} * g.dataWidth * 1024;
    std::vector<uint64_t> starts;
    uint64_t at = 0;
    for (const auto& [count, size] :
         {std::pair{g.bottomParamBlocks, paramBytes}, std::pair{g.blocks, mainBytes},
          std::pair{g.topParamBlocks, paramBytes}}) {
        for (uint32_t i = 0; i < count && size != 0; ++i) {
            starts.push_back(at);
            at += size;
        }
    }
    return starts;
}

uint64_t TotalBytes(const NorGeometry& g) {
    const uint64_t kwords = uint64_t{g.blocks} * g.blockKWords +
                            uint64_t{g.bottomParamBlocks + g.topParamBlocks} * g.paramBlockKWords;
    return kwords * g.dataWidth * 1024;
}

} // namespace

NorFlash::NorFlash(const NorGeometry& g)
    : FlatMemory(MemoryKind::Nor, TotalBytes(g), g.blockKWords * g.dataWidth * 1024, UnitStarts(g)) {}

} // namespace phonesim
