#include "phonesim/core/SparseStore.h"

#include <algorithm>
#include <cstring>

namespace phonesim {

uint8_t* SparseStore::Chunk(uint64_t index, bool overwritten, bool* made) {
    auto it = chunks_.lower_bound(index);
    const bool missing = it == chunks_.end() || it->first != index;
    if (missing) {
        // Not value-initialised: a chunk about to be written whole is not filled first.
        ChunkBytes bytes = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
        if (!overwritten) {
            std::memset(bytes.get(), fill_, kChunk);
        }
        it = chunks_.emplace_hint(it, index, std::move(bytes));
    }
    if (made != nullptr) {
        *made = missing;
    }
    return it->second.get();
}

void SparseStore::Read(uint64_t at, std::span<uint8_t> out) const {
    size_t done = 0;
    while (done < out.size()) {
        const uint64_t pos = at + done;
        const uint64_t index = pos / kChunk;
        const uint64_t inChunk = pos % kChunk;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk - inChunk, out.size() - done));
        auto it = chunks_.find(index);
        if (it == chunks_.end()) {
            std::memset(out.data() + done, fill_, n);
        } else {
            std::memcpy(out.data() + done, it->second.get() + inChunk, n);
        }
        done += n;
    }
}

void SparseStore::Apply(uint64_t at, ByteView data, Op op) {
    size_t done = 0;
    while (done < data.size()) {
        const uint64_t pos = at + done;
        const uint64_t index = pos / kChunk;
        const uint64_t inChunk = pos % kChunk;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk - inChunk, data.size() - done));
        const uint8_t* from = data.data() + done;
        // A chunk met for the first time and covered whole holds the fill value before: a write
        // replaces it, a program ANDs into it, neither needs it filled first.
        bool made = false;
        uint8_t* chunk = Chunk(index, n == kChunk, &made) + inChunk;
        const bool whole = n == kChunk && made;
        if (op == Op::Write || (whole && fill_ == 0xFF)) {
            std::memcpy(chunk, from, n);
        } else if (whole) {
            for (size_t i = 0; i < n; ++i) {
                chunk[i] = static_cast<uint8_t>(fill_ & from[i]);
            }
        } else {
            for (size_t i = 0; i < n; ++i) {
                chunk[i] = static_cast<uint8_t>(chunk[i] & from[i]);
            }
        }
        done += n;
    }
}

void SparseStore::Write(uint64_t at, ByteView data) {
    Apply(at, data, Op::Write);
}

void SparseStore::Program(uint64_t at, ByteView data) {
    Apply(at, data, Op::Program);
}

void SparseStore::Fill(uint64_t at, uint64_t length, uint8_t value) {
    uint64_t done = 0;
    while (done < length) {
        const uint64_t pos = at + done;
        const uint64_t index = pos / kChunk;
        const uint64_t inChunk = pos % kChunk;
        const uint64_t n = std::min<uint64_t>(kChunk - inChunk, length - done);
        if (value == fill_ && n == kChunk) {
            chunks_.erase(index);
        } else if (value != fill_ || chunks_.count(index) != 0) {
            std::memset(Chunk(index, n == kChunk) + inChunk, value, static_cast<size_t>(n));
        }
        done += n;
    }
}

} // namespace phonesim
