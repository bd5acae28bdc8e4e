#include "phonesim/core/SparseStore.h"

#include <algorithm>

namespace phonesim {

Bytes& SparseStore::Chunk(uint64_t index) {
    auto it = chunks_.find(index);
    if (it == chunks_.end()) {
        it = chunks_.emplace(index, Bytes(kChunk, fill_)).first;
    }
    return it->second;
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
            std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(done), n, fill_);
        } else {
            std::copy_n(it->second.begin() + static_cast<std::ptrdiff_t>(inChunk), n,
                        out.begin() + static_cast<std::ptrdiff_t>(done));
        }
        done += n;
    }
}

void SparseStore::Apply(uint64_t at, ByteView data, Op op) {
    size_t done = 0;
    while (done < data.size()) {
        const uint64_t pos = at + done;
        const uint64_t inChunk = pos % kChunk;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk - inChunk, data.size() - done));
        Bytes& chunk = Chunk(pos / kChunk);
        for (size_t i = 0; i < n; ++i) {
            uint8_t& b = chunk[inChunk + i];
            b = op == Op::Write ? data[done + i] : static_cast<uint8_t>(b & data[done + i]);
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
            Bytes& chunk = Chunk(index);
            std::fill_n(chunk.begin() + static_cast<std::ptrdiff_t>(inChunk), n, value);
        }
        done += n;
    }
}

} // namespace phonesim
