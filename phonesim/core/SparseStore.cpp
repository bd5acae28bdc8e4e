#include "phonesim/core/SparseStore.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

namespace phonesim {

namespace {

// One chunk-sized run of a byte, for the two fill values the memories use.
template <uint8_t V>
const uint8_t* BlankOf() {
    static const std::array<uint8_t, SparseStore::kChunk> blank = [] {
        std::array<uint8_t, SparseStore::kChunk> a;
        a.fill(V);
        return a;
    }();
    return blank.data();
}

// The part of [at, at + length) that falls in one chunk.
struct Piece {
    uint64_t index;
    uint32_t in; // offset in the chunk
    uint32_t n;
};

template <typename F>
void ForEachPiece(uint64_t at, uint64_t length, F&& f) {
    uint64_t done = 0;
    while (done < length) {
        const uint64_t pos = at + done;
        const auto in = static_cast<uint32_t>(pos % SparseStore::kChunk);
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(SparseStore::kChunk - in, length - done));
        f(Piece{pos / SparseStore::kChunk, in, n}, done);
        done += n;
    }
}

uint64_t RoundUp(uint64_t n, uint64_t unit) {
    return (n + unit - 1) / unit * unit;
}

using Reservation = SparseStore::Reservation;

uint64_t MemoryOf(const Reservation& r) {
    return static_cast<uint64_t>(std::count(r.withMemory.begin(), r.withMemory.end(), true)) *
           SparseStore::kPage;
}

// Address space for `bytes` from a huge-page boundary on. It is opened page by page as chunks are
// written (Open), so that only what a phone writes counts against the system's memory, whatever its
// overcommit rule.
Reservation Reserve(uint64_t bytes) {
    Reservation r;
    r.mapped = RoundUp(bytes, SparseStore::kPage) + SparseStore::kPage; // room to align the start
    r.mapping = ::mmap(nullptr, r.mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r.mapping == MAP_FAILED) {
        throw std::bad_alloc();
    }
    r.base = reinterpret_cast<uint8_t*>(RoundUp(reinterpret_cast<uintptr_t>(r.mapping), SparseStore::kPage));
    // Advice only: without huge pages the store works the same, page by page.
    ::madvise(r.base, RoundUp(bytes, SparseStore::kPage), MADV_HUGEPAGE);
    r.withMemory.assign(static_cast<size_t>(RoundUp(bytes, SparseStore::kPage) / SparseStore::kPage), false);
    return r;
}

void Open(const Reservation& r, size_t page) {
    if (::mprotect(r.base + page * SparseStore::kPage, SparseStore::kPage, PROT_READ | PROT_WRITE) != 0) {
        throw std::bad_alloc();
    }
}

void Unmap(Reservation& r) {
    if (r.mapping != nullptr) {
        ::munmap(r.mapping, r.mapped);
        r.mapping = nullptr;
    }
}

// Set when the kept reservations go, at exit: a store that goes after them (held by an object made
// before the first store) unmaps its own. Constant-initialised and never destroyed.
constinit std::atomic<bool> keptGone{false};

// The reservations of stores that are gone, for the stores made after them.
class Kept {
public:
    ~Kept() {
        keptGone = true;
        std::lock_guard lock(mutex_);
        for (Reservation& r : kept_) {
            Unmap(r);
        }
    }

    // A kept reservation of the same size (a phone of the same kind), the last one given back.
    std::optional<Reservation> Take(uint64_t bytes) {
        const size_t pages = static_cast<size_t>(RoundUp(bytes, SparseStore::kPage) / SparseStore::kPage);
        std::lock_guard lock(mutex_);
        const auto best = std::find_if(kept_.rbegin(), kept_.rend(), [pages](const Reservation& r) {
                              return r.withMemory.size() == pages;
                          }).base();
        if (best == kept_.begin()) {
            return std::nullopt;
        }
        Reservation r = std::move(*(best - 1));
        kept_.erase(best - 1);
        memory_ -= MemoryOf(r);
        return r;
    }

    void Give(Reservation r) {
        const uint64_t memory = MemoryOf(r);
        std::lock_guard lock(mutex_);
        if (memory == 0 || memory_ + memory > SparseStore::kKeptBytes) {
            Unmap(r);
            return;
        }
        memory_ += memory;
        kept_.push_back(std::move(r));
    }

private:
    std::mutex mutex_;
    std::vector<Reservation> kept_;
    uint64_t memory_ = 0;
};

Kept& KeptReservations() {
    static Kept kept;
    return kept;
}

} // namespace

SparseStore::SparseStore(uint64_t size, uint8_t fill) : size_(size), fill_(fill) {
    held_.assign(static_cast<size_t>(RoundUp(size, kChunk) / kChunk), 0);
    if (size != 0) {
        std::optional<Reservation> taken = keptGone ? std::nullopt : KeptReservations().Take(size);
        r_ = taken ? std::move(*taken) : Reserve(size);
        pages_ = static_cast<size_t>(MemoryOf(r_) / kPage);
    }
    if (fill != 0x00 && fill != 0xFF) {
        ownBlank_ = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
        std::memset(ownBlank_.get(), fill, kChunk);
    }
}

SparseStore::~SparseStore() {
    if (r_.mapping == nullptr) {
        return;
    }
    if (keptGone) {
        Unmap(r_);
    } else {
        KeptReservations().Give(std::move(r_));
    }
}

const uint8_t* SparseStore::Blank() const {
    if (ownBlank_) {
        return ownBlank_.get();
    }
    return fill_ == 0xFF ? BlankOf<0xFF>() : BlankOf<0x00>();
}

uint8_t* SparseStore::Reach(uint64_t index, uint32_t from) {
    const auto i = static_cast<size_t>(index);
    if (held_[i] == 0) {
        const auto page = static_cast<size_t>(index * kChunk / kPage);
        if (!r_.withMemory[page]) {
            Open(r_, page);
            r_.withMemory[page] = true;
            ++pages_;
        }
    }
    uint8_t* bytes = At(index);
    if (from > held_[i]) {
        std::memset(bytes + held_[i], fill_, from - held_[i]);
        held_[i] = from;
    }
    return bytes;
}

void SparseStore::Read(uint64_t at, std::span<uint8_t> out) const {
    ForEachPiece(at, out.size(), [&](const Piece& p, uint64_t done) {
        uint8_t* to = out.data() + done;
        const uint32_t held = held_[static_cast<size_t>(p.index)];
        const uint32_t stored = held > p.in ? std::min(held - p.in, p.n) : 0;
        if (stored > 0) {
            std::memcpy(to, At(p.index) + p.in, stored);
        }
        if (stored < p.n) {
            std::memset(to + stored, fill_, p.n - stored);
        }
    });
}

void SparseStore::Scan(uint64_t at, uint64_t length, const Sink& take) const {
    ForEachPiece(at, length, [&](const Piece& p, uint64_t) {
        const uint32_t held = held_[static_cast<size_t>(p.index)];
        const uint32_t stored = held > p.in ? std::min(held - p.in, p.n) : 0;
        if (stored > 0) {
            take(ByteView(At(p.index) + p.in, stored));
        }
        if (stored < p.n) {
            take(ByteView(Blank(), p.n - stored));
        }
    });
}

void SparseStore::Apply(uint64_t at, ByteView data, Op op) {
    ++changes_;
    ForEachPiece(at, data.size(), [&](const Piece& p, uint64_t done) {
        const uint8_t* from = data.data() + done;
        uint32_t& held = held_[static_cast<size_t>(p.index)];
        // Bytes past the mark are blank: a program over them is a copy when the fill is 0xFF.
        const uint32_t overlap = held > p.in ? std::min(held - p.in, p.n) : 0;
        uint8_t* to = Reach(p.index, p.in) + p.in;
        if (op == Op::Write) {
            std::memcpy(to, from, p.n);
        } else {
            for (uint32_t i = 0; i < overlap; ++i) {
                to[i] = static_cast<uint8_t>(to[i] & from[i]);
            }
            if (fill_ == 0xFF) {
                std::memcpy(to + overlap, from + overlap, p.n - overlap);
            } else {
                for (uint32_t i = overlap; i < p.n; ++i) {
                    to[i] = static_cast<uint8_t>(fill_ & from[i]);
                }
            }
        }
        held = std::max(held, p.in + p.n);
    });
}

void SparseStore::Write(uint64_t at, ByteView data) {
    Apply(at, data, Op::Write);
}

void SparseStore::Program(uint64_t at, ByteView data) {
    Apply(at, data, Op::Program);
}

void SparseStore::Fill(uint64_t at, uint64_t length, uint8_t value) {
    ++changes_;
    ForEachPiece(at, length, [&](const Piece& p, uint64_t) {
        uint32_t& held = held_[static_cast<size_t>(p.index)];
        if (value == fill_) {
            // Blank from here to the mark: the mark comes back, the memory stays for the next write.
            if (p.in + p.n >= held) {
                held = std::min(held, p.in);
            } else if (p.in < held) {
                std::memset(At(p.index) + p.in, value, p.n);
            }
            return;
        }
        std::memset(Reach(p.index, p.in) + p.in, value, p.n);
        held = std::max(held, p.in + p.n);
    });
}

size_t SparseStore::ChunkCount() const {
    return static_cast<size_t>(
        std::count_if(held_.begin(), held_.end(), [](uint32_t held) { return held > 0; }));
}

uint64_t SparseStore::Footprint() const {
    return pages_ * kPage + held_.capacity() * sizeof(uint32_t) + r_.withMemory.capacity() / 8;
}

} // namespace phonesim
