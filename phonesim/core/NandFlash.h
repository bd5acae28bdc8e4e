#pragma once

#include <map>
#include <set>
#include <vector>

#include "phonesim/core/Memory.h"
#include "phonesim/core/SparseStore.h"

namespace phonesim {

struct NandGeometry {
    uint32_t blocks = 0; // every block of the device
    uint32_t pagesPerBlock = 64;
    uint32_t pageSize = 2048;
    uint32_t spareSize = 64;
    uint32_t reservoirBlocks = 0; // replacement blocks at the end, before the control block
    uint32_t badBlockInfoPos = 0; // byte of the first page's spare that marks a bad block
};

// NAND and Pellix flash: blocks of pages, each page followed by its spare bytes. Programming only
// clears bits; an erase sets a whole block to 0xFF. The end of the device holds the bad-block
// reservoir and, after it, the block of the reservoir control block; the user area is what lies
// before them. A logical user block that went bad is mapped to a reservoir block, and every access
// follows that map.
//
// A block is bad when the marker byte in the spare of its first page is not 0xFF: factory bad
// blocks carry the marker from the start; injected blocks get it the first time they are written
// (a block that goes bad in use), and that write fails.
class NandFlash : public Memory {
public:
    NandFlash(MemoryKind kind, const NandGeometry& geometry, const std::vector<uint32_t>& factoryBad,
              const std::vector<uint32_t>& injectedBad);

    MemoryKind Kind() const override { return kind_; }
    uint64_t UserSize() const override { return static_cast<uint64_t>(userBlocks_) * BlockSize(); }
    uint64_t RawUserSize() const override { return static_cast<uint64_t>(userBlocks_) * RawBlockSize(); }
    uint32_t PageSize() const override { return g_.pageSize; }
    uint32_t SpareSize() const override { return g_.spareSize; }
    uint32_t BlockSize() const override { return g_.pagesPerBlock * g_.pageSize; }
    uint32_t RawBlockSize() const { return g_.pagesPerBlock * (g_.pageSize + g_.spareSize); }

    // Bad blocks are skipped; a remapped block erases its replacement.
    MemResult Erase(uint64_t offset, uint64_t length) override;
    // Stops at the first bad block it meets (BadBlock with the logical block); what lay before it
    // is written.
    MemResult Write(uint64_t offset, ByteView data, bool raw) override;
    MemResult Scan(uint64_t offset, uint64_t length, bool raw, const Sink& take) const override;
    uint32_t UnitsIn(uint64_t offset, uint64_t length) const override;
    uint64_t Footprint() const override { return store_.Footprint(); }
    uint64_t Changes() const override { return store_.Changes() + remaps_; }

    // Bad-block management.
    uint32_t UserBlocks() const { return userBlocks_; }
    uint32_t ReservoirStart() const { return userBlocks_; }
    uint32_t ReservoirBlocks() const { return g_.reservoirBlocks; }
    uint32_t PhysicalBlock(uint32_t logical) const;
    bool IsBad(uint32_t physical) const;
    // Maps a logical block to a fresh reservoir block; false when none is left.
    bool Replace(uint32_t logical);
    uint32_t FreeReservoirBlocks() const;
    const std::map<uint32_t, uint32_t>& Remaps() const { return remap_; }
    // Empties the reservoir: no block is mapped any more, the good reservoir blocks are erased.
    void FormatReservoir();

    // The reservoir control block as the loader hands it out: the size follows from the version
    // (0 for a version it does not know). Layout (little-endian words): 'R','C','B',version; number
    // of mapped blocks; first reservoir block; reservoir block count; then one word per mapped block,
    // logical block in the low half and its reservoir block in the high half, in logical order; the
    // rest 0xFF. A version whose size is smaller holds only the first words.
    uint32_t ControlBlockSize(uint32_t version) const;
    Bytes ControlBlock(uint32_t version) const;

private:
    enum class View { Standard, Raw };
    uint32_t Unit(View v) const { return v == View::Raw ? g_.pageSize + g_.spareSize : g_.pageSize; }
    uint64_t PhysicalPageOffset(uint32_t physicalBlock, uint32_t page) const;
    // The part of one page that an access at `pos` (in the view's units) covers.
    struct Piece {
        uint32_t logical = 0;
        uint32_t pageInBlock = 0;
        uint32_t in = 0; // offset inside the page (with its spare in the raw view)
        size_t length = 0;
    };
    Piece PieceAt(uint64_t pos, size_t left, View view) const;
    void MarkBad(uint32_t physical);
    void EraseBlock(uint32_t physical);
    // Checks whether the block behind `logical` may be written now; marks an injected block bad.
    bool WritableNow(uint32_t logical);

    MemoryKind kind_;
    NandGeometry g_;
    uint32_t userBlocks_;
    SparseStore store_;   // raw physical image, block after block
    uint64_t remaps_ = 0; // changes of remap_
    std::set<uint32_t> injected_;
    std::map<uint32_t, uint32_t> remap_;
    std::set<uint32_t> reservoirUsed_;
};

} // namespace phonesim
