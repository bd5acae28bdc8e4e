/*
 * Implements erase, write and scan over one sparse store. Requests are range-checked first; writes
 * and scans then act on the exact bytes, while an erase widens to the whole units it touches.
 * UnitsOf does that widening for both Erase and UnitsIn.
 */
#include "phonesim/core/FlatMemory.h"

#include <algorithm>

namespace phonesim {

FlatMemory::FlatMemory(MemoryKind kind, uint64_t size, uint32_t eraseUnit)
    : FlatMemory(kind, size, eraseUnit, {}) {}

// A block size of 0 becomes 1, because UnitsOf divides by it.
FlatMemory::FlatMemory(MemoryKind kind, uint64_t size, uint32_t blockSize, std::vector<uint64_t> unitStarts)
    : kind_(kind), blockSize_(blockSize == 0 ? 1 : blockSize), unitStart_(std::move(unitStarts)),
      store_(size, kind == MemoryKind::Ram ? 0x00 : 0xFF) {}

FlatMemory::Units FlatMemory::UnitsOf(uint64_t offset, uint64_t length) const {
    const uint64_t end = length == 0 ? UserSize() : offset + length;
    if (unitStart_.empty()) {
        // With 4096-byte units, offset 5000 and length 4000 touch units 1 and 2: from 4096 to
        // 12288, count 2. The minimum keeps a shorter last unit inside the memory.
        const uint64_t first = offset / blockSize_;
        const uint64_t last = (end + blockSize_ - 1) / blockSize_;
        return {first * blockSize_, std::min<uint64_t>(last * blockSize_, UserSize()),
                static_cast<uint32_t>(last - first)};
    }
    // The unit holding `offset` is the last start at or below it.
    const auto first = std::upper_bound(unitStart_.begin(), unitStart_.end(), offset) - 1;
    // The first start at or past the end closes the range: with starts 0, 100 and 200, bytes 50 to
    // 150 cover 0 to 200, two units.
    const auto last = std::lower_bound(unitStart_.begin(), unitStart_.end(), end);
    return {*first, last == unitStart_.end() ? UserSize() : *last, static_cast<uint32_t>(last - first)};
}

MemResult FlatMemory::Erase(uint64_t offset, uint64_t length) {
    const MemStatus range = CheckRange(offset, length, UserSize());
    // No unit begins at the very end, so an erase there is refused even when CheckRange accepts
    // it.
    if (range != MemStatus::Ok || offset == UserSize()) {
        return {range == MemStatus::Ok ? MemStatus::OutOfRange : range};
    }
    const Units u = UnitsOf(offset, length);
    store_.Fill(u.from, u.to - u.from, 0xFF);
    return {MemStatus::Ok, 0, u.to - u.from};
}

MemResult FlatMemory::Write(uint64_t offset, ByteView data, bool raw) {
    const MemStatus range = Range(offset, data.size(), raw);
    if (range != MemStatus::Ok) {
        return {range};
    }
    if (kind_ == MemoryKind::Nor) {
        store_.Program(offset, data);
    } else {
        store_.Write(offset, data);
    }
    return {MemStatus::Ok, 0, data.size()};
}

MemResult FlatMemory::Scan(uint64_t offset, uint64_t length, bool raw, const Sink& take) const {
    const MemStatus range = Range(offset, length, raw);
    if (range != MemStatus::Ok) {
        return {range};
    }
    store_.Scan(offset, length, take);
    return {MemStatus::Ok, 0, length};
}

uint32_t FlatMemory::UnitsIn(uint64_t offset, uint64_t length) const {
    return offset < UserSize() ? UnitsOf(offset, length).count : 0;
}

} // namespace phonesim
