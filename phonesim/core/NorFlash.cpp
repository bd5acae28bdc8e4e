#include "phonesim/core/NorFlash.h"

#include <algorithm>

namespace phonesim {

uint64_t NorFlash::TotalBytes(const NorGeometry& g) {
    const uint64_t kwords =
        static_cast<uint64_t>(g.blocks) * g.blockKWords +
        static_cast<uint64_t>(g.bottomParamBlocks + g.topParamBlocks) * g.paramBlockKWords;
    return kwords * g.dataWidth * 1024;
}

NorFlash::NorFlash(const NorGeometry& g)
    : mainBlockBytes_(g.blockKWords * g.dataWidth * 1024), store_(TotalBytes(g), 0xFF) {
    const uint64_t paramBytes = static_cast<uint64_t>(g.paramBlockKWords) * g.dataWidth * 1024;
    uint64_t at = 0;
    auto add = [&](uint32_t count, uint64_t size) {
        for (uint32_t i = 0; i < count && size != 0; ++i) {
            unitStart_.push_back(at);
            at += size;
        }
    };
    add(g.bottomParamBlocks, paramBytes);
    add(g.blocks, mainBlockBytes_);
    add(g.topParamBlocks, paramBytes);
}

std::pair<size_t, size_t> NorFlash::Units(uint64_t offset, uint64_t length) const {
    const uint64_t end = length == 0 ? UserSize() : offset + length;
    // The unit holding `offset` is the last start at or below it.
    const auto first =
        std::upper_bound(unitStart_.begin(), unitStart_.end(), offset) - unitStart_.begin() - 1;
    const auto last = std::lower_bound(unitStart_.begin(), unitStart_.end(), end) - unitStart_.begin();
    return {static_cast<size_t>(std::max<std::ptrdiff_t>(first, 0)), static_cast<size_t>(last)};
}

MemResult NorFlash::Erase(uint64_t offset, uint64_t length) {
    const MemStatus range = CheckRange(offset, length, UserSize());
    if (range != MemStatus::Ok || offset == UserSize()) {
        return {range == MemStatus::Ok ? MemStatus::OutOfRange : range};
    }
    const auto [first, end] = Units(offset, length);
    const uint64_t from = unitStart_[first];
    const uint64_t to = end < unitStart_.size() ? unitStart_[end] : UserSize();
    store_.Fill(from, to - from, 0xFF);
    return {MemStatus::Ok, 0, to - from};
}

MemResult NorFlash::Write(uint64_t offset, ByteView data, bool /*raw*/) {
    const MemStatus range = CheckRange(offset, data.size(), UserSize());
    if (range != MemStatus::Ok) {
        return {range};
    }
    store_.Program(offset, data);
    return {MemStatus::Ok, 0, data.size()};
}

MemResult NorFlash::Read(uint64_t offset, uint64_t length, bool /*raw*/, Bytes& out) const {
    const MemStatus range = CheckRange(offset, length, UserSize());
    if (range != MemStatus::Ok) {
        return {range};
    }
    out.resize(static_cast<size_t>(length));
    store_.Read(offset, out);
    return {MemStatus::Ok, 0, length};
}

uint32_t NorFlash::UnitsIn(uint64_t offset, uint64_t length) const {
    if (offset >= UserSize()) {
        return 0;
    }
    const auto [first, end] = Units(offset, length);
    return static_cast<uint32_t>(end - first);
}

} // namespace phonesim
