/*
 * Keeps the whole device as one raw byte image and turns user offsets, standard or raw, into
 * positions in it. Write and Scan check the range, cut the access into page pieces with PieceAt,
 * find the physical block through remap_ once per block and then touch the store. Erase follows
 * the same map in whole blocks. Replace and FormatReservoir change that map, so later accesses to
 * the same logical block land elsewhere.
 */
#include "phonesim/core/NandFlash.h"

#include <algorithm>

namespace phonesim {

namespace {
// With 1024 blocks and a reservoir of 20, the user area is 1003 blocks: the reservoir takes 1003
// to 1022 and the control block 1023.
uint32_t UserBlocksOf(const NandGeometry& g) {
    // The reservoir and the control block after it need room; without a reservoir the whole device
    // is user area.
    return g.reservoirBlocks != 0 && g.reservoirBlocks + 1 < g.blocks ? g.blocks - g.reservoirBlocks - 1
                                                                      : g.blocks;
}
} // namespace

// The store's size comes from RawBlockSize(), which reads g_, so g_ must stay declared before
// store_.
NandFlash::NandFlash(MemoryKind kind, const NandGeometry& geometry, const std::vector<uint32_t>& factoryBad,
                     const std::vector<uint32_t>& injectedBad)
    : kind_(kind), g_(geometry), userBlocks_(UserBlocksOf(geometry)),
      store_(static_cast<uint64_t>(geometry.blocks) * RawBlockSize(), 0xFF) {
    // Without room for a reservoir, ReservoirStart() equals the device's block count; a zero count
    // keeps the reservoir loops from running past its end.
    if (userBlocks_ == g_.blocks) {
        g_.reservoirBlocks = 0;
    }
    for (uint32_t b : factoryBad) {
        if (b < g_.blocks) {
            MarkBad(b);
        }
    }
    // These are physical numbers, so a reservoir block can be injected too: Replace hands it out
    // as good, and the first write to it fails.
    for (uint32_t b : injectedBad) {
        if (b < g_.blocks) {
            injected_.insert(b);
        }
    }
}

// With 64 pages of 2048 + 64 bytes, block 2 page 3 starts at 2 * 135168 + 3 * 2112 = 276672. The
// casts keep the products in 64 bits.
uint64_t NandFlash::PhysicalPageOffset(uint32_t physicalBlock, uint32_t page) const {
    return static_cast<uint64_t>(physicalBlock) * RawBlockSize() +
           static_cast<uint64_t>(page) * (g_.pageSize + g_.spareSize);
}

void NandFlash::MarkBad(uint32_t physical) {
    const uint8_t marker = 0x00;
    store_.Program(PhysicalPageOffset(physical, 0) + g_.pageSize + g_.badBlockInfoPos, ByteView(&marker, 1));
}

bool NandFlash::IsBad(uint32_t physical) const {
    uint8_t marker = 0xFF;
    store_.Read(PhysicalPageOffset(physical, 0) + g_.pageSize + g_.badBlockInfoPos,
                std::span<uint8_t>(&marker, 1));
    return marker != 0xFF;
}

// The fill covers the spare bytes as well and would wipe a bad-block marker, so callers test IsBad
// first.
void NandFlash::EraseBlock(uint32_t physical) {
    store_.Fill(static_cast<uint64_t>(physical) * RawBlockSize(), RawBlockSize(), 0xFF);
}

uint32_t NandFlash::PhysicalBlock(uint32_t logical) const {
    const auto it = remap_.find(logical);
    return it == remap_.end() ? logical : it->second;
}

bool NandFlash::WritableNow(uint32_t logical) {
    const uint32_t physical = PhysicalBlock(logical);
    // Leaving the set makes the injected failure fire once; from then on the marker in the store
    // refuses the block.
    if (injected_.erase(physical) != 0) {
        MarkBad(physical);
        return false;
    }
    return !IsBad(physical);
}

MemResult NandFlash::Erase(uint64_t offset, uint64_t length) {
    const MemStatus range = CheckRange(offset, length, UserSize());
    // An erase that starts exactly at the end of the user area has no block to work on, so it is
    // refused even where the range check passes.
    if (range != MemStatus::Ok || offset == UserSize()) {
        return {range == MemStatus::Ok ? MemStatus::OutOfRange : range};
    }
    // Blocks touched only in part are erased whole: with 131072-byte blocks, offset 131000 and
    // length 100 give first 0 and end 2. Length 0 runs to the end of the user area.
    const uint32_t first = static_cast<uint32_t>(offset / BlockSize());
    const uint32_t end =
        length == 0 ? userBlocks_ : static_cast<uint32_t>((offset + length + BlockSize() - 1) / BlockSize());
    for (uint32_t logical = first; logical < end; ++logical) {
        const uint32_t physical = PhysicalBlock(logical);
        if (!IsBad(physical)) {
            EraseBlock(physical);
        }
    }
    // The size counts whole blocks, including the bad ones that were skipped.
    return {MemStatus::Ok, 0, static_cast<uint64_t>(end - first) * BlockSize()};
}

// In the raw view with 2112-byte units, pos 5000 and left 3000 give page 2, in 776 and length
// 1336, so a piece never crosses a page.
NandFlash::Piece NandFlash::PieceAt(uint64_t pos, size_t left, View view) const {
    const uint32_t unit = Unit(view);
    const uint32_t page = static_cast<uint32_t>(pos / unit);
    Piece p;
    p.logical = page / g_.pagesPerBlock;
    p.pageInBlock = page % g_.pagesPerBlock;
    p.in = static_cast<uint32_t>(pos % unit);
    p.length = std::min<size_t>(unit - p.in, left);
    return p;
}

MemResult NandFlash::Write(uint64_t offset, ByteView data, bool raw) {
    const View view = raw ? View::Raw : View::Standard;
    const MemStatus range = Range(offset, data.size(), raw);
    if (range != MemStatus::Ok) {
        return {range};
    }
    size_t done = 0;
    uint32_t checked = UINT32_MAX;
    uint32_t physical = 0; // of the block checked, looked up once per block
    while (done < data.size()) {
        const Piece p = PieceAt(offset + done, data.size() - done, view);
        // WritableNow can mark a block bad, so it runs before the first byte goes into each block.
        // On failure, done tells how many bytes were already programmed.
        if (p.logical != checked) {
            if (!WritableNow(p.logical)) {
                return {MemStatus::BadBlock, p.logical, done};
            }
            checked = p.logical;
            physical = PhysicalBlock(p.logical);
        }
        const uint32_t marker = g_.pageSize + g_.badBlockInfoPos;
        // A raw write must not turn a good block bad through its marker byte, so a piece carrying
        // anything but 0xFF there is refused before it is programmed. With the marker at 2048 and
        // a piece at 2000, the byte tested is data[done + 48].
        if (view == View::Raw && p.pageInBlock == 0 && marker >= p.in && marker < p.in + p.length &&
            data[done + (marker - p.in)] != 0xFF) {
            return {MemStatus::BadBlockInfo, p.logical, done};
        }
        store_.Program(PhysicalPageOffset(physical, p.pageInBlock) + p.in, data.subspan(done, p.length));
        done += p.length;
    }
    return {MemStatus::Ok, 0, done};
}

MemResult NandFlash::Scan(uint64_t offset, uint64_t length, bool raw, const Sink& take) const {
    const MemStatus range = Range(offset, length, raw);
    if (range != MemStatus::Ok) {
        return {range};
    }
    uint64_t done = 0;
    uint32_t looked = UINT32_MAX;
    uint32_t physical = 0;
    // Bad blocks are not checked here: their bytes go to the sink like those of good ones.
    while (done < length) {
        const Piece p =
            PieceAt(offset + done, static_cast<size_t>(length - done), raw ? View::Raw : View::Standard);
        if (p.logical != looked) {
            looked = p.logical;
            physical = PhysicalBlock(p.logical);
        }
        store_.Scan(PhysicalPageOffset(physical, p.pageInBlock) + p.in, p.length, take);
        done += p.length;
    }
    return {MemStatus::Ok, 0, length};
}

// Counts the blocks touched, rounding outwards as Erase does, but clips the end to the user area.
uint32_t NandFlash::UnitsIn(uint64_t offset, uint64_t length) const {
    if (offset >= UserSize()) {
        return 0;
    }
    const uint64_t end = length == 0 ? UserSize() : std::min<uint64_t>(offset + length, UserSize());
    return static_cast<uint32_t>((end + BlockSize() - 1) / BlockSize() - offset / BlockSize());
}

// Nothing is copied from the old block. Replacing a logical block again takes another reservoir
// block, and the earlier one stays used.
bool NandFlash::Replace(uint32_t logical) {
    if (logical >= userBlocks_) {
        return false;
    }
    for (uint32_t r = ReservoirStart(); r < ReservoirStart() + g_.reservoirBlocks; ++r) {
        if (reservoirUsed_.count(r) != 0 || IsBad(r)) {
            continue;
        }
        reservoirUsed_.insert(r);
        EraseBlock(r);
        remap_[logical] = r;
        ++remaps_;
        return true;
    }
    return false;
}

uint32_t NandFlash::FreeReservoirBlocks() const {
    uint32_t free = 0;
    for (uint32_t r = ReservoirStart(); r < ReservoirStart() + g_.reservoirBlocks; ++r) {
        free += reservoirUsed_.count(r) == 0 && !IsBad(r) ? 1 : 0;
    }
    return free;
}

// Logical blocks fall back to their own physical blocks, bad ones included. Bad reservoir blocks
// are left unerased so that they keep their marker.
void NandFlash::FormatReservoir() {
    remap_.clear();
    ++remaps_;
    reservoirUsed_.clear();
    for (uint32_t r = ReservoirStart(); r < ReservoirStart() + g_.reservoirBlocks; ++r) {
        if (!IsBad(r)) {
            EraseBlock(r);
        }
    }
}

uint32_t NandFlash::ControlBlockSize(uint32_t version) const {
    switch (version) {
    case 1:
        return (g_.blocks + 3) * 4;
    case 2:
        return (g_.reservoirBlocks + 4) * 4;
    // For 2048 blocks and pages of 2048 + 64 bytes, a is 2 and b is raised from 0 to 1, giving 3 *
    // 2112 = 6336 bytes.
    case 3: {
        const uint32_t a = std::max<uint32_t>(1, 2 * g_.blocks / g_.pageSize);
        const uint32_t b = std::max<uint32_t>(1, 2 * g_.blocks / (8 * g_.pageSize));
        return (a + b) * (g_.pageSize + g_.spareSize);
    }
    case 4:
        return 8;
    default:
        return 0;
    }
}

Bytes NandFlash::ControlBlock(uint32_t version) const {
    Bytes words;
    PutU32Le(words, 0x00424352u | (version << 24)); // "RCB" and the version
    PutU32Le(words, static_cast<uint32_t>(remap_.size()));
    PutU32Le(words, ReservoirStart());
    PutU32Le(words, g_.reservoirBlocks);
    for (const auto& [logical, physical] : remap_) {
        // Each number has 16 bits: logical 5 mapped to 1003 gives 0x03EB0005.
        PutU32Le(words, (logical & 0xFFFF) | (physical << 16));
    }
    // This pads or cuts: version 4 keeps just the first two words, an unknown version nothing.
    words.resize(ControlBlockSize(version), 0xFF);
    return words;
}

} // namespace phonesim
