#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include "phonesim/core/Bytes.h"

namespace phonesim {

// A byte array of any size that only holds the chunks that differ from its fill value, so a phone
// can carry a full-size flash device while a test writes a few blocks of it.
class SparseStore {
public:
    SparseStore(uint64_t size, uint8_t fill) : size_(size), fill_(fill) {}

    uint64_t Size() const { return size_; }
    uint8_t FillValue() const { return fill_; }

    // All three take ranges inside the store; callers check the bounds first.
    void Read(uint64_t at, std::span<uint8_t> out) const;
    void Write(uint64_t at, ByteView data);
    // Flash programming: a bit can only go from 1 to 0, so the stored byte becomes old AND new.
    void Program(uint64_t at, ByteView data);
    void Fill(uint64_t at, uint64_t length, uint8_t value);

    // Number of chunks held, for tests that check the store stays sparse.
    size_t ChunkCount() const { return chunks_.size(); }

private:
    static constexpr uint64_t kChunk = 64 * 1024;
    using ChunkBytes = std::unique_ptr<uint8_t[]>;
    enum class Op { Write, Program };
    void Apply(uint64_t at, ByteView data, Op op);
    // The chunk of that index, made when missing (`made` says so): filled with the fill value, unless
    // the caller is about to overwrite all of it.
    uint8_t* Chunk(uint64_t index, bool overwritten, bool* made = nullptr);

    uint64_t size_;
    uint8_t fill_;
    std::map<uint64_t, ChunkBytes> chunks_;
};

} // namespace phonesim
