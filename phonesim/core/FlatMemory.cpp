#include "phonesim/core/FlatMemory.h"

#include <algorithm>

namespace phonesim {

FlatMemory::FlatMemory(MemoryKind kind, uint64_t size, uint32_t eraseUnit)
    : kind_(kind), eraseUnit_(eraseUnit == 0 ? 1 : eraseUnit),
      // RAM powers up cleared; an eMMC card comes erased.
      store_(size, kind == MemoryKind::Ram ? 0x00 : 0xFF) {}

std::pair<uint64_t, uint64_t> FlatMemory::Units(uint64_t offset, uint64_t length) const {
    const uint64_t end = length == 0 ? UserSize() : offset + length;
    return {offset / eraseUnit_, (end + eraseUnit_ - 1) / eraseUnit_};
}

MemResult FlatMemory::Erase(uint64_t offset, uint64_t length) {
    const MemStatus range = CheckRange(offset, length, UserSize());
    if (range != MemStatus::Ok || offset == UserSize()) {
        return {range == MemStatus::Ok ? MemStatus::OutOfRange : range};
    }
    const auto [first, end] = Units(offset, length);
    const uint64_t from = first * eraseUnit_;
    const uint64_t to = std::min<uint64_t>(end * eraseUnit_, UserSize());
    store_.Fill(from, to - from, 0xFF);
    return {MemStatus::Ok, 0, to - from};
}

MemResult FlatMemory::Write(uint64_t offset, ByteView data, bool /*raw*/) {
    const MemStatus range = CheckRange(offset, data.size(), UserSize());
    if (range != MemStatus::Ok) {
        return {range};
    }
    store_.Write(offset, data);
    return {MemStatus::Ok, 0, data.size()};
}

MemResult FlatMemory::Read(uint64_t offset, uint64_t length, bool /*raw*/, Bytes& out) const {
    const MemStatus range = CheckRange(offset, length, UserSize());
    if (range != MemStatus::Ok) {
        return {range};
    }
    out.resize(static_cast<size_t>(length));
    store_.Read(offset, out);
    return {MemStatus::Ok, 0, length};
}

uint32_t FlatMemory::UnitsIn(uint64_t offset, uint64_t length) const {
    const auto [first, end] = Units(offset, length);
    return static_cast<uint32_t>(end > first ? end - first : 0);
}

} // namespace phonesim
