#pragma once

// The flash geometry a loader reports, and the sizes the sequencers derive from it: bytes of an image
// per flash block, the frame of a flash read, the size of the reservoir control block. Plain values in,
// plain values out, shared by the partition and the single-binary sequencers.

#include "app_target/source/Partition.h"

#include <cstdint>
#include <string>

struct FlashGeometry {
    int memoryType = 0;          // MEMORY_TYPE_*
    uint32_t blockSizeBytes = 0; // FlashCommonParams BlockSizeBytes
    uint32_t nbBlock = 0;        // FlashCommonParams NbBlock
    uint32_t pageSize = 0;       // of NAND and Pellix; 0: no pages, no spare (NOR, eMMC)
    uint32_t spareSize = 0;
    uint32_t readBufferSize = 0; // LoaderParams ReadBufferSize
};

// NAND and Pellix: memory read and written by pages with their spare bytes.
bool IsPagedMemory(int memoryType);

// Smallest block that holds the first-block layouts, with a signature, and the two-part write.
inline constexpr uint32_t kMinFirstBlockBytes = 0x8000;
inline constexpr uint32_t kMinSignedFirstBlockBytes = 0x10000;
inline constexpr uint32_t kMinTwoPartFirstBlockBytes = 0x14000;

// "" when the sequencer can work on this geometry, else the field and its value ("BlockSizeBytes
// 16384") for "Unsupported flash geometry: %s %u". `minBlockBytes` is the smallest block the run needs;
// `rawReads` asks for a read buffer that holds a page with its spare bytes.
std::string CheckFlashGeometry(const FlashGeometry& g, uint32_t minBlockBytes, bool rawReads);

// Image bytes that fill one flash block: with spare bytes for a page+spare image on paged memory.
uint64_t BytesPerBlock(const FlashGeometry& g, bool pageSpare);

// The largest frame one read may carry.
inline constexpr uint32_t kMaxReadFrame = 32768;
// The frame of flash reads (first block, uploads): on paged memory whole pages (raw: pages with their
// spare bytes) that divide the block, at most 4 pages over USB (2 over a serial link; raw over USB 2
// raw pages, over serial 1), at least one page; on other memory 4096 bytes but at most the read
// buffer. Never above 32768, never 0, always a multiple of 4. Call it on a geometry the check passed.
uint32_t ReadFrameSize(const FlashGeometry& g, bool raw, bool usb);
// The raw bytes (page and spare) of every page that holds part of `bytes` data bytes: a last page
// only partly used is read whole.
inline uint64_t RawBytesOfPages(uint64_t bytes, uint64_t page, uint64_t rawPage) {
    return (bytes + page - 1) / page * rawPage;
}

// Bytes of the reservoir control block by the boot minor version (1 to 4). 64 bits: the reservoir
// size is the loader's and may be anything.
struct RcbSize {
    enum class Error { None, UnknownVersion, NullPageSize };
    uint64_t bytes = 0;
    Error error = Error::None;
};
RcbSize ReservoirControlBlockSize(int version, uint32_t nbBlock, uint32_t reservoirSize, uint32_t pageSize,
                                  uint32_t spareSize);
