/*
 * Estimates busy times in milliseconds from byte or unit counts and the part's figures. The zero
 * model returns before any of the arithmetic, and other results pass through Clamp. Divisions to
 * milliseconds round down, so small jobs can take 0.
 */
#include "phonesim/core/Timing.h"

#include <algorithm>

namespace phonesim::timing {

namespace {
constexpr uint64_t kUsbBytesPerMs = 35000;  // effective high-speed bulk throughput
constexpr uint64_t kEmmcBytesPerMs = 20000; // sustained card write speed

bool Zero(const PhoneConfig& c) {
    return c.timing == TimingModel::Zero;
}

// Caps a time at 16,777,215 ms, which also makes the narrowing to 32 bits lossless.
uint32_t Clamp(uint64_t ms) {
    return static_cast<uint32_t>(std::min<uint64_t>(ms, 0xFFFFFF));
}
} // namespace

uint32_t TransferMs(const PhoneConfig& c, uint64_t bytes) {
    return Zero(c) ? 0 : Clamp(bytes / kUsbBytesPerMs);
}

uint32_t ProgramMs(const PhoneConfig& c, MemoryKind kind, uint64_t bytes) {
    if (Zero(c)) {
        return 0;
    }
    const FlashPart& p = c.memory.part;
    switch (kind) {
    case MemoryKind::Nor: {
        // One buffer of BufferSize bus words per program cycle.
        const uint64_t buffer = std::max<uint64_t>(1, uint64_t{p.bufferSize} * p.dataWidth);
        // A started buffer costs a full cycle: with 64-byte buffers at 600 us, 100 bytes take 2
        // cycles, 1200 us, so 1 ms. The lower bound of 1 above prevents a division by zero.
        return Clamp((bytes + buffer - 1) / buffer * p.writeBuffTimeUs / 1000);
    }
    case MemoryKind::Nand:
    case MemoryKind::Pellix: {
        const uint64_t page = std::max<uint64_t>(1, p.pageSize);
        return Clamp((bytes + page - 1) / page * p.writeBuffTimeUs / 1000);
    }
    case MemoryKind::Emmc:
        return Clamp(bytes / kEmmcBytesPerMs);
    case MemoryKind::Ram:
        return 0;
    }
    return 0;
}

uint32_t EraseMs(const PhoneConfig& c, MemoryKind kind, uint32_t units) {
    if (Zero(c)) {
        return 0;
    }
    switch (kind) {
    case MemoryKind::Nor:
    case MemoryKind::Nand:
    case MemoryKind::Pellix:
        return Clamp(uint64_t{units} * c.memory.part.eraseBlockTimeMs);
    case MemoryKind::Emmc:
        // One millisecond per unit, whatever erase time the part states.
        return Clamp(units);
    case MemoryKind::Ram:
        return 0;
    }
    return 0;
}

} // namespace phonesim::timing
