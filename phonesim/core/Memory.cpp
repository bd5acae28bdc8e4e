/*
 * Both reads copy what the device's Scan hands out, one into a container it sizes, the other into
 * a caller's buffer.
 */
#include "phonesim/core/Memory.h"

#include <cstring>

namespace phonesim {

MemResult Memory::Read(uint64_t offset, uint64_t length, bool raw, Bytes& out) const {
    const MemStatus range = Range(offset, length, raw);
    // Checked before `out` is touched, so a refused range keeps its old contents and reserves no
    // memory for an impossible length.
    if (range != MemStatus::Ok) {
        return {range};
    }
    // Appended piece by piece: the bytes are written once, not cleared first.
    out.clear();
    out.reserve(static_cast<size_t>(length));
    return Scan(offset, length, raw,
                [&out](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); });
}

MemResult Memory::Read(uint64_t offset, bool raw, std::span<uint8_t> out) const {
    uint8_t* to = out.data();
    return Scan(offset, out.size(), raw, [&to](ByteView piece) {
        std::memcpy(to, piece.data(), piece.size());
        to += piece.size();
    });
}

} // namespace phonesim
