#pragma once

// Block 0 of the flash: the SW boot image with a partition table, an update counter and a signature
// area at places that depend on the layout version (1 to 5) the main partition table names. The
// layouts as data, the entry records, and the tables built from a block or a partition table.

#include "app_target/source/Partition.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Layouts 1 and 2: 64 bytes per partition.
struct FirstBlockEntry64 {
    uint32_t offset;
    uint32_t size;
    uint32_t imageSize;
    uint32_t protection;
    uint32_t shadow;
    uint32_t shadowAddress;
    uint32_t execAddress;
    uint8_t id;
    char name[7];
    uint32_t fota;
    uint8_t zero[24];
};
static_assert(sizeof(FirstBlockEntry64) == 64);
static_assert(offsetof(FirstBlockEntry64, id) == 28);
static_assert(offsetof(FirstBlockEntry64, name) == 29);
static_assert(offsetof(FirstBlockEntry64, fota) == 36);
static_assert(offsetof(FirstBlockEntry64, zero) == 40);

// Layouts 3 to 5: 24 bytes per partition.
struct FirstBlockEntry24 {
    uint32_t offset;
    uint32_t size;
    uint32_t attributeFlags;
    uint32_t id;
    char name[8]; // no terminator when 8 long
};
static_assert(sizeof(FirstBlockEntry24) == 24);
static_assert(offsetof(FirstBlockEntry24, id) == 12);
static_assert(offsetof(FirstBlockEntry24, name) == 16);

// A byte range of the block, end exclusive.
struct ByteRange {
    uint32_t begin;
    uint32_t end;
};

struct FirstBlockLayout {
    int version;
    uint32_t entrySize;     // 64 or 24
    int slots;              // entries of the partition table: 16 or 32
    uint32_t firstSlot;     // offset of entry 1; entry k lies one entry size lower than entry k - 1
    uint32_t versionOffset; // the byte that names the layout in a SW boot image
    bool counter;           // the update counter at kFirstBlockCounterOffset
    std::optional<ByteRange> clearedOnLoad; // set to 0xFF when the SW boot file is loaded
    std::array<ByteRange, 4> swBootRegions; // the SW boot code, compared to find a changed SW boot
    int swBootRegionCount;

    uint32_t SlotOffset(int k) const { return firstSlot - static_cast<uint32_t>(k - 1) * entrySize; }
};

inline constexpr uint32_t kFirstBlockCounterOffset = 0x3FBC;
// The first counter value at which the next run starts again from 1.
inline constexpr uint32_t kFirstBlockCounterWrap = 0x0C000000;
// The protected-region size of the SW boot's SCROM parameters.
inline constexpr uint32_t kProtRegionSizeOffset = 0x40;
// The bytes of a SW boot file read to check its layout byte before the first block is built.
inline constexpr std::size_t kSwBootHeadBytes = 1280;

// The layout of a version, or nullptr for a version outside 1 to 5.
const FirstBlockLayout* FindFirstBlockLayout(int version);

// Where a layout keeps the chip's signature in block 0 of that memory type; none for versions outside
// 1 to 5.
std::optional<ByteRange> SignatureArea(int version, int memoryType);

// The counter the next write of block 0 carries after `old`.
uint32_t NextFirstBlockCounter(uint32_t old);

// A partition table of block 0 as the sequencer holds it: entries 1..slots of one layout (entry 0 is not
// used), each entrySize bytes.
class CFirstBlockTable {
public:
    explicit CFirstBlockTable(const FirstBlockLayout& layout);

    const FirstBlockLayout& Layout() const { return *m_pLayout; }
    std::span<uint8_t> Entry(int k);
    std::span<const uint8_t> Entry(int k) const;
    // Slots 1..slots of a block (a block too short for the table leaves the table 0xFF).
    void ReadFrom(std::span<const uint8_t> block);
    // The first block's table built from the main partition table (21 entries).
    void BuildFrom(std::span<const CPartition> partitions);
    // An entry that describes a partition: size (layouts 1, 2) or id (3 to 5) other than -1.
    bool InUse(int k) const;
    // Entry k is all 0xFF or all 0x00.
    bool IsBlank(int k) const;

private:
    const FirstBlockLayout* m_pLayout;
    std::vector<uint8_t> m_Bytes;
};

// Block 0 holds the SW boot and its partition table: a partition that reaches into it would be erased
// over the first block or written over the SW boot. The first position (1 to 20, in use) of the table
// whose range starts inside a block of `blockBytes` at 0; none when every partition starts after it.
std::optional<int> FindPartitionInBlockZero(std::span<const CPartition> partitions, uint64_t blockBytes);

// True when one SW boot region of the layout differs between the two blocks (both one block long).
bool IsSwBootRegionChanged(const FirstBlockLayout& layout, std::span<const uint8_t> a,
                           std::span<const uint8_t> b);
