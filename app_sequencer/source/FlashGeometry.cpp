/*
 * Turns the flash geometry a loader reports into block, frame and control-block sizes, with
 * nothing kept between calls. CheckFlashGeometry comes first, because it establishes what the
 * others count on: on paged memory, a supported page size that divides the block and a read buffer
 * of at least one page. BytesPerBlock also serves ReadFrameSize, which needs the raw block length
 * to fit whole raw pages into it.
 */
#include "app_sequencer/source/FlashGeometry.h"

#include "app_sequencer/source/SequencerTypes.h"

#include <algorithm>

namespace {

constexpr uint32_t kLinearFrame = 4096;
constexpr uint32_t kUsbPages = 4;
constexpr uint32_t kSerialPages = 2;
constexpr uint32_t kUsbRawPages = 2;

std::string Field(const char* name, uint32_t value) {
    return std::string(name) + " " + std::to_string(value);
}

bool IsSupportedPage(uint32_t page) {
    return page == 512 || page == 2048 || page == 4096;
}

} // namespace

bool IsPagedMemory(int memoryType) {
    return memoryType == MEMORY_TYPE_NAND || memoryType == MEMORY_TYPE_PELLIX;
}

std::string CheckFlashGeometry(const FlashGeometry& g, uint32_t minBlockBytes, bool rawReads) {
    if (g.blockSizeBytes < minBlockBytes) {
        return Field("BlockSizeBytes", g.blockSizeBytes);
    }
    if (g.nbBlock == 0) {
        return Field("NbBlock", g.nbBlock);
    }
    if (IsPagedMemory(g.memoryType)) {
        // The supported-page test comes first, so a page size of 0 is refused before it can
        // divide.
        if (!IsSupportedPage(g.pageSize) || g.blockSizeBytes % g.pageSize != 0) {
            return Field("PageSize", g.pageSize);
        }
        const uint64_t least = uint64_t{g.pageSize} + (rawReads ? g.spareSize : 0);
        if (g.readBufferSize < least) {
            return Field("ReadBufferSize", g.readBufferSize);
        }
    } else if (g.readBufferSize < 4) {
        return Field("ReadBufferSize", g.readBufferSize);
    }
    return {};
}

uint64_t BytesPerBlock(const FlashGeometry& g, bool pageSpare) {
    uint64_t bytes = g.blockSizeBytes;
    if (pageSpare && IsPagedMemory(g.memoryType) && g.pageSize != 0) {
        // A block of 131072 bytes with 2048-byte pages and 64 spare bytes has 64 pages, so 4096
        // bytes are added and the result is 135168.
        bytes += uint64_t{g.blockSizeBytes} / g.pageSize * g.spareSize;
    }
    return bytes;
}

uint32_t ReadFrameSize(const FlashGeometry& g, bool raw, bool usb) {
    if (!IsPagedMemory(g.memoryType) || g.pageSize == 0) {
        // A control-mode answer carries at most the read buffer.
        const uint32_t frame = std::min(kLinearFrame, g.readBufferSize & ~3u);
        return frame == 0 ? 4 : frame;
    }
    const uint64_t unit = uint64_t{g.pageSize} + (raw ? g.spareSize : 0);
    const uint64_t block = raw ? BytesPerBlock(g, true) : g.blockSizeBytes;
    if (raw && !usb) {
        return static_cast<uint32_t>(std::min<uint64_t>(unit, kMaxReadFrame));
    }
    const uint64_t most = unit * (raw ? kUsbRawPages : usb ? kUsbPages : kSerialPages);
    // Whole pages of the read buffer, lowered a page at a time; one page always divides the block.
    uint64_t frame = std::max<uint64_t>(g.readBufferSize / unit * unit, unit);
    // With 2048-byte pages, a 131072-byte block and a 7000-byte buffer the start is 6144, which
    // does not divide the block, so the frame drops to 4096. Each step takes one unit off a
    // multiple of it, so the loop ends at one page at the latest.
    while (frame > unit && (block % frame != 0 || frame > most)) {
        frame -= unit;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(frame, kMaxReadFrame));
}

RcbSize ReservoirControlBlockSize(int version, uint32_t nbBlock, uint32_t reservoirSize, uint32_t pageSize,
                                  uint32_t spareSize) {
    RcbSize size;
    switch (version) {
    case 1:
        size.bytes = (uint64_t{nbBlock} + 3) * 4;
        break;
    case 2:
        size.bytes = (uint64_t{reservoirSize} + 4) * 4;
        break;
    case 3: {
        if (pageSize == 0) {
            size.error = RcbSize::Error::NullPageSize;
            break;
        }
        // For 4096 blocks, 2048-byte pages and 64 spare bytes, a is 4 and b is 0 raised to 1,
        // which gives 5 * 2112 = 10560 bytes.
        const uint64_t a = std::max<uint64_t>(1, 2 * uint64_t{nbBlock} / pageSize);
        const uint64_t b = std::max<uint64_t>(1, 2 * uint64_t{nbBlock} / (8 * uint64_t{pageSize}));
        size.bytes = (a + b) * (uint64_t{pageSize} + spareSize);
        break;
    }
    case 4:
        size.bytes = 8;
        break;
    default:
        size.error = RcbSize::Error::UnknownVersion;
        break;
    }
    return size;
}
