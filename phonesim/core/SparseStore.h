#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "phonesim/core/Bytes.h"

namespace phonesim {

// A byte array of any size that only holds the chunks written to, so a phone can carry a full-size
// flash device while a test writes a few blocks of it. The store reserves address space for all of its
// bytes at once; memory comes to a chunk when it is first written, in huge pages where the system gives
// them (a download into a fresh phone would otherwise spend more time in page faults than in copying).
// A chunk keeps its memory once made: an erase only marks its bytes blank, and the next download
// writes into the same memory, so a phone flashed again and again costs no allocation and no fault.
// When a store goes, its reservation and memory are kept (up to kKeptBytes in the process) for the
// next store, as an allocator keeps freed memory: fresh phones made run after run write into memory
// the system does not have to clear and map again.
//
// Each chunk holds its bytes from its start up to a mark; past the mark it reads as the fill value
// without being filled. Flash is written from low to high addresses, so a write past the mark moves
// the mark and fills only the gap before it (the spare bytes between the pages of a NAND write):
// no byte is filled before it is written.
class SparseStore {
public:
    SparseStore(uint64_t size, uint8_t fill);
    ~SparseStore();
    SparseStore(const SparseStore&) = delete;
    SparseStore& operator=(const SparseStore&) = delete;

    uint64_t Size() const { return size_; }

    // All of these take ranges inside the store; callers check the bounds first.
    void Read(uint64_t at, std::span<uint8_t> out) const;
    void Write(uint64_t at, ByteView data);
    // Flash programming: a bit can only go from 1 to 0, so the stored byte becomes old AND new.
    void Program(uint64_t at, ByteView data);
    void Fill(uint64_t at, uint64_t length, uint8_t value);

    // Hands [at, at + length) to `take` in order, in pieces that point into the store (or at the fill
    // value where nothing is held): a CRC or a compare without a copy. The pieces live until the next
    // change of the store.
    using Sink = std::function<void(ByteView)>;
    void Scan(uint64_t at, uint64_t length, const Sink& take) const;

    // Goes up with every Write, Program and Fill: a reader that took the bytes before can tell whether
    // they may have changed since.
    uint64_t Changes() const { return changes_; }

    // Chunks that hold bytes other than blank ones, for tests that check the store stays sparse.
    size_t ChunkCount() const;
    // Memory the store takes at most: every huge page of its reservation that was given memory, blank
    // ones kept for reuse included, and its table of chunks.
    uint64_t Footprint() const;

    static constexpr uint64_t kChunk = 64 * 1024;
    // The unit the system maps memory in when it gives huge pages.
    static constexpr uint64_t kPage = 2 * 1024 * 1024;
    // Memory of stores that are gone that the process keeps for new ones.
    static constexpr uint64_t kKeptBytes = uint64_t{3} << 29;

    // Address space with the memory its pages were given.
    struct Reservation {
        void* mapping = nullptr;
        uint64_t mapped = 0;
        uint8_t* base = nullptr;      // aligned to kPage
        std::vector<bool> withMemory; // per huge page from base
    };

private:
    enum class Op { Write, Program };
    void Apply(uint64_t at, ByteView data, Op op);
    // The bytes of chunk `index`, its memory made when missing, stored up to `from` (the gap filled).
    uint8_t* Reach(uint64_t index, uint32_t from);
    uint8_t* At(uint64_t index) const { return r_.base + index * kChunk; }
    // A chunk-sized run of the fill value.
    const uint8_t* Blank() const;

    uint64_t size_;
    uint8_t fill_;
    Reservation r_;
    size_t pages_ = 0; // huge pages of the reservation with memory
    uint64_t changes_ = 0;
    std::vector<uint32_t> held_;          // per chunk: bytes [0, held) are stored, the rest reads as the fill
    std::unique_ptr<uint8_t[]> ownBlank_; // for a fill value other than 0x00 and 0xFF
};

} // namespace phonesim
