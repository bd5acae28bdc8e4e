/*
 * Describes five layouts of the first block and converts its partition table between raw bytes and
 * CPartition lists. FindFirstBlockLayout picks a layout by version; a CFirstBlockTable made for it
 * is filled by ReadFrom from a block or by BuildFrom from partitions, both starting over from
 * 0xFF. Slots count from 1, so neither fill touches entry 0. The other functions answer single
 * questions about a block: where its signature lies, which partition starts inside it, what
 * counter comes next and whether its boot regions differ.
 */
#include "app_sequencer/source/FirstBlock.h"

#include "app_sequencer/source/SequencerTypes.h"

#include <algorithm>
#include <cstring>

namespace {

// The last number of a layout says how many of its regions count; where it is 3, the {0, 0} is a
// filler that is not compared. Region ends are exclusive, and changes in the gaps do not count: in
// layouts 1 and 2 the gap from 0x400 to 0x800 is 1024 bytes, as much as 16 entries of 64, and the
// one from 0x3FBC to 0x4000 takes in the signature.
constexpr FirstBlockLayout kLayouts[] = {
    {1,
     64,
     16,
     0x7C0,
     0x0FE,
     true,
     std::nullopt,
     {{{0x0000, 0x0400}, {0x0800, 0x3FBC}, {0x4000, 0x8000}, {0, 0}}},
     3},
    {2,
     64,
     16,
     0x7C0,
     0x0FE,
     true,
     std::nullopt,
     {{{0x0000, 0x0400}, {0x0800, 0x3FBC}, {0x4000, 0x8000}, {0, 0}}},
     3},
    {3,
     24,
     32,
     0x5E8,
     0x0FE,
     true,
     ByteRange{0x208, 0x2C0},
     {{{0x0000, 0x0300}, {0x0600, 0x3800}, {0x4000, 0x8000}, {0, 0}}},
     3},
    {4,
     24,
     32,
     0x5E8,
     0x0FE,
     true,
     ByteRange{0x208, 0x2C0},
     {{{0x0000, 0x0300}, {0x0600, 0x3800}, {0x4000, 0x8000}, {0, 0}}},
     3},
    {5,
     24,
     32,
     0x7E8,
     0x406,
     false,
     std::nullopt,
     {{{0x0000, 0x0300}, {0x0400, 0x0500}, {0x0800, 0x3800}, {0x4000, 0x8000}}},
     4},
};

// Layouts 1 to 4 sign at the end of the first 16 KB; layout 5 has 256 bytes, at 0x300 on Pellix.
constexpr ByteRange kSignature64{0x3FC0, 0x4000};
constexpr ByteRange kSignature256{0x3F00, 0x4000};
constexpr ByteRange kSignaturePellix{0x300, 0x400};

// What a 32-bit field reads as when its bytes are still 0xFF, and so the mark of an unused slot.
constexpr uint32_t kNoValue = 0xFFFFFFFFu;

// A shorter name is padded with zeros. One of N bytes or more is cut to N and has no terminator,
// so a reader must stop at N.
template <std::size_t N>
void CopyName(char (&out)[N], const std::string& name) {
    std::memset(out, 0, N);
    std::memcpy(out, name.data(), std::min(N, name.size()));
}

} // namespace

// The pointer leads into the constant table and stays valid for the whole run; null means an
// unknown version.
const FirstBlockLayout* FindFirstBlockLayout(int version) {
    for (const FirstBlockLayout& layout : kLayouts) {
        if (layout.version == version) {
            return &layout;
        }
    }
    return nullptr;
}

// The memory type matters for layout 5 alone; an unknown version gives no range.
std::optional<ByteRange> SignatureArea(int version, int memoryType) {
    if (version >= 1 && version <= 4) {
        return kSignature64;
    }
    if (version == 5) {
        return memoryType == MEMORY_TYPE_PELLIX ? kSignaturePellix : kSignature256;
    }
    return std::nullopt;
}

std::optional<int> FindPartitionInBlockZero(std::span<const CPartition> partitions, uint64_t blockBytes) {
    for (std::size_t i = 1; i < partitions.size() && i <= static_cast<std::size_t>(kMaxPartitions); ++i) {
        const CPartition& p = partitions[i];
        // Offsets and sizes are 32-bit fields of the table; an empty range reaches nowhere.
        if (p.index != -1 && static_cast<uint32_t>(p.size) != 0 &&
            static_cast<uint32_t>(p.offset) < blockBytes) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

uint32_t NextFirstBlockCounter(uint32_t old) {
    // At the limit the count restarts at 1, not 0.
    return old < kFirstBlockCounterWrap ? old + 1 : 1;
}

// Room for one entry more than there are slots, so that a slot number is its index: 17 entries of
// 64 bytes in layout 1. The layout is kept by pointer and must outlive the table.
CFirstBlockTable::CFirstBlockTable(const FirstBlockLayout& layout)
    : m_pLayout(&layout), m_Bytes(static_cast<std::size_t>(layout.slots + 1) * layout.entrySize, 0xFF) {}

// k is not checked and must lie between 0 and the layout's slot count.
std::span<uint8_t> CFirstBlockTable::Entry(int k) {
    return std::span(m_Bytes).subspan(static_cast<std::size_t>(k) * m_pLayout->entrySize,
                                      m_pLayout->entrySize);
}

std::span<const uint8_t> CFirstBlockTable::Entry(int k) const {
    return std::span(m_Bytes).subspan(static_cast<std::size_t>(k) * m_pLayout->entrySize,
                                      m_pLayout->entrySize);
}

void CFirstBlockTable::ReadFrom(std::span<const uint8_t> block) {
    std::fill(m_Bytes.begin(), m_Bytes.end(), 0xFF);
    for (int k = 1; k <= m_pLayout->slots; ++k) {
        const uint32_t at = m_pLayout->SlotOffset(k);
        // A slot that a short block does not wholly contain stays 0xFF and so reads as unused.
        if (at + m_pLayout->entrySize <= block.size()) {
            std::copy_n(block.begin() + at, m_pLayout->entrySize, Entry(k).begin());
        }
    }
}

void CFirstBlockTable::BuildFrom(std::span<const CPartition> partitions) {
    std::fill(m_Bytes.begin(), m_Bytes.end(), 0xFF);
    // Element 0 of the list is no slot, hence the minus 1; an empty list gives -1 and the loop
    // does not run.
    const int last =
        std::min<int>({m_pLayout->slots, kMaxPartitions, static_cast<int>(partitions.size()) - 1});
    bool firstEmpty = true;
    for (int i = 1; i <= last; ++i) {
        const CPartition& p = partitions[static_cast<std::size_t>(i)];
        std::span<uint8_t> out = Entry(i);
        if (m_pLayout->entrySize == sizeof(FirstBlockEntry64)) {
            FirstBlockEntry64 e;
            // The entry is read first so that fields not set below keep their 0xFF.
            std::memcpy(&e, out.data(), sizeof e);
            e.offset = static_cast<uint32_t>(p.offset);
            // Only the first unused slot has its offset set to 0; later ones keep the partition's
            // own offset.
            if (p.index == -1 && firstEmpty) {
                e.offset = 0;
                firstEmpty = false;
            }
            e.size = static_cast<uint32_t>(p.size);
            e.imageSize = static_cast<uint32_t>(p.image_size);
            e.protection = static_cast<uint32_t>(p.protection);
            e.shadow = static_cast<uint32_t>(p.shadow);
            e.shadowAddress = static_cast<uint32_t>(p.shadow_address);
            e.execAddress = static_cast<uint32_t>(p.exec_address);
            e.fota = static_cast<uint32_t>(p.fota);
            // An unused slot keeps 0xFF in these fields. Its size was still taken from the
            // partition, and InUse goes by that size, so it must be -1 there for the slot to read
            // as unused.
            if (p.index != -1) {
                std::memset(e.zero, 0, sizeof e.zero);
                e.id = static_cast<uint8_t>(p.id);
                CopyName(e.name, p.name);
            }
            std::memcpy(out.data(), &e, sizeof e);
        } else {
            FirstBlockEntry24 e;
            std::memcpy(&e, out.data(), sizeof e);
            // In this layout an id of 0 makes a slot unused too.
            if (p.index != -1 && p.id != 0) {
                e.offset = static_cast<uint32_t>(p.offset);
                e.size = static_cast<uint32_t>(p.size);
                e.attributeFlags = p.attribute_flags;
                e.id = static_cast<uint32_t>(p.id);
                CopyName(e.name, p.name);
            } else {
                // With slots 3 and 5 empty, slot 3 gets offset 0 and slot 5 gets 0xFFFFFFFF.
                e.offset = firstEmpty ? 0 : kNoValue;
                firstEmpty = false;
                e.size = kNoValue;
                e.attributeFlags = kNoValue;
                e.id = kNoValue;
            }
            std::memcpy(out.data(), &e, sizeof e);
        }
    }
}

bool CFirstBlockTable::InUse(int k) const {
    uint32_t value = 0;
    // The offset would not do as the mark, since the first empty slot has 0 there.
    const std::size_t field = m_pLayout->entrySize == sizeof(FirstBlockEntry64)
                                  ? offsetof(FirstBlockEntry64, size)
                                  : offsetof(FirstBlockEntry24, id);
    std::memcpy(&value, Entry(k).data() + field, sizeof value);
    return value != kNoValue;
}

// Stricter than InUse being false: the first empty 24-byte entry from BuildFrom has offset 0 amid
// 0xFF and is not blank. An entry of zeros is blank, though InUse takes it as used.
bool CFirstBlockTable::IsBlank(int k) const {
    const std::span<const uint8_t> e = Entry(k);
    return std::all_of(e.begin(), e.end(), [](uint8_t b) { return b == 0xFF; }) ||
           std::all_of(e.begin(), e.end(), [](uint8_t b) { return b == 0x00; });
}

bool IsSwBootRegionChanged(const FirstBlockLayout& layout, std::span<const uint8_t> a,
                           std::span<const uint8_t> b) {
    for (int r = 0; r < layout.swBootRegionCount; ++r) {
        const ByteRange range = layout.swBootRegions[static_cast<std::size_t>(r)];
        // Only bytes present in both blocks are compared. If the shorter has 0x6000 bytes, the
        // region from 0x4000 to 0x8000 is compared up to 0x6000; if it has 0x4000, that region is
        // skipped.
        const std::size_t end = std::min<std::size_t>({range.end, a.size(), b.size()});
        if (range.begin < end &&
            !std::equal(a.begin() + range.begin, a.begin() + static_cast<std::ptrdiff_t>(end),
                        b.begin() + range.begin)) {
            return true;
        }
    }
    return false;
}
