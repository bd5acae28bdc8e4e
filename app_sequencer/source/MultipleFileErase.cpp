// The erase step: the whole flash, a custom block range or the selected partitions, block 0 left alone
// when this run rewrites it, with the erase-time estimate on NOR.

#include "app_sequencer/source/MultipleFileSequencer.h"
#include "app_sequencer/source/PartitionFiles.h"

#include "platform/text/Format.h"

#include <algorithm>
#include <limits>

namespace {

// Holds for memory other than NOR; on NOR, EraseRange replaces it with twice the estimated erase
// time.
constexpr int kEraseTimeoutMs = 60000;
// Kept apart from a length of 0, which the loader takes as "to the end of the flash".
constexpr int64_t kNoImage = -1;

const char* kSkipBlock0 = " ( Skipping erase of first block as it has been previously updated )";

} // namespace

// Chooses what to erase by the scenario's option and passes it down: whole flash and custom range
// through EraseArea, partitions through ErasePartition, both ending in EraseRange. It also sets
// m_bFirstBlockUpdate when the run writes and block 0 has to be spared.
int CMultipleFileSequencer::ProcessEraseCmd() {
    const CScenario* scenario = m_pTarget->GetScenario();
    const int cmd = scenario->GetCmdType();
    const int option = scenario->GetEraseUploadOption();
    const bool write = (cmd & CMD_TYPE_WRITE) != 0;
    const bool verify = (cmd & CMD_TYPE_VERIFY) != 0;
    const uint32_t block = m_FlashCommon.BlockSizeBytes;
    int result = 1;
    switch (option) {
    case ERASE_UPLOAD_COMPLETE:
        if (cmd != CMD_TYPE_ERASE && cmd != (CMD_TYPE_ERASE | CMD_TYPE_VERIFY) && write) {
            m_bFirstBlockUpdate = 1;
        }
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                  verify ? " => Erase and Verify whole Flash" : " => Erase whole Flash", m_nSequencerId);
        // The flag is set but never cleared in this step, so a value left from earlier in the run
        // also spares block 0, even for an erase without a write.
        if (m_bFirstBlockUpdate != 0) {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO, kSkipBlock0, m_nSequencerId);
            // Only the start matters for the whole flash: EraseArea ignores the end block and
            // sends a length of 0 from block 1 on.
            result = EraseArea(ERASE_AREA_WHOLE, 1, 0, option);
        } else {
            result = EraseArea(ERASE_AREA_WHOLE, 0, 0, option);
        }
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Flash completely erased", m_nSequencerId);
        break;
    case ERASE_UPLOAD_CUSTOM: {
        // The block size divides here and below, so m_FlashCommon must be filled before this step
        // runs.
        uint32_t first = scenario->GetOffset() / block;
        // To the block that holds the range's last byte: a range that starts inside a block reaches
        // further than its length in whole blocks.
        const uint64_t rangeEnd = uint64_t{scenario->GetOffset()} + scenario->GetLength();
        // With blocks of 0x20000, offset 0x30000 and length 0x20000, first is 1 and the range ends
        // at 0x50000, in the third block. That gives count 3 - 1 = 2 and end 3, so blocks 1 and 2
        // are erased.
        const uint64_t count = scenario->GetLength() == 0 ? 0 : (rangeEnd + block - 1) / block - first;
        // The sum is formed in 64 bits and capped, so a huge range cannot wrap to an end below its
        // start.
        const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(first + count, 0xFFFFFFFFu));
        if (count == 0) {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Erase Custom parameters info : length Null",
                      m_nSequencerId);
            Fail(310, "Error during erase custom");
        }
        if (first == 0 && write) {
            m_bFirstBlockUpdate = 1;
            first = 1;
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO, kSkipBlock0, m_nSequencerId);
        }
        if (first >= end) {
            // Block 0 alone, left out: a length of 0 would mean "to the end" to the loader.
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "Nothing to erase", m_nSequencerId);
            break;
        }
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, " => Flash Custom Erasing", m_nSequencerId);
        result = EraseArea(ERASE_AREA_CUSTOM, first, end, option);
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Flash Custom Erased", m_nSequencerId);
        break;
    }
    case ERASE_UPLOAD_PARTITION:
    case ERASE_UPLOAD_BINARY:
        for (int i = 1; i < kPartitionSlots; ++i) {
            const CPartition& main = m_MainPartitions[static_cast<std::size_t>(i)];
            const CPartition& tolvo = m_TolvoPartitions[static_cast<std::size_t>(i)];
            // An entry counts only if its whole table is selected, the entry itself is selected
            // and its index is not -1. When both tables choose a position, the main entry decides
            // the range.
            const bool byMain = m_bMainSelected == 1 && main.selected == 1 && main.index != -1;
            const bool byTolvo = m_bTolvoSelected == 1 && tolvo.selected == 1 && tolvo.index != -1;
            if (!byMain && !byTolvo) {
                continue;
            }
            // A position chosen by its Tolvo entry alone erases that entry's own range.
            const CPartition& p = byMain ? main : tolvo;
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                      platform::text::Format(verify ? " => Erasing and Verifying Partition_%d"
                                                    : " => Erasing Partition_%d",
                                             p.index),
                      m_nSequencerId);
            result = ErasePartition(p, option);
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO, platform::text::Format(" Partition_%d erased", p.index),
                      m_nSequencerId);
            if (main.selected == 1 && (cmd & CMD_TYPE_ERASE) != 0 && !write) {
                // FillFirstBlock gets a local copy, so a change it makes to its argument does not
                // reach entry 0 of the table.
                CPartition entry0 = m_MainPartitions[0];
                FillFirstBlock(entry0, FB_PTT);
            }
        }
        break;
    default:
        break;
    }
    // Comes after the switch, so it also runs when the chosen option found nothing to erase.
    if (m_pTarget->GetTargetMorvik() == 1) {
        const int r = LD_InitFileSystem();
        if (r != 1) {
            Fail(r, "Error during File System Init");
        }
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "File System Initialized", m_nSequencerId);
    }
    return result;
}

// A value of area from 0 up to kPartitionSlots - 1 is a position in the main partition table, so
// the ERASE_AREA_ codes have to lie outside that range. The end block is exclusive.
int CMultipleFileSequencer::EraseArea(int area, uint32_t firstBlock, uint32_t endBlock, int option) {
    if (area >= 0 && area < kPartitionSlots) {
        return ErasePartition(m_MainPartitions[static_cast<std::size_t>(area)], option);
    }
    const bool verify = (m_pTarget->GetScenario()->GetCmdType() & CMD_TYPE_VERIFY) != 0;
    SendToMmi(KORVANEAPP_THREADTOMMI_PROGRESS, "0", m_nSequencerId);
    const uint64_t block = m_FlashCommon.BlockSizeBytes;
    const uint32_t address = static_cast<uint32_t>(uint64_t{firstBlock} * block);
    // Stays 0 for any area but the custom one, and so asks for everything from the address to the
    // end of the flash.
    int64_t length = 0;
    if (area == ERASE_AREA_CUSTOM) {
        length = static_cast<int64_t>((uint64_t{endBlock} - firstBlock) * block);
        if (!verify) {
            SendToMmi(KORVANEAPP_THREADTOMMI_PROGRESS, "100", m_nSequencerId);
        }
    }
    EraseRange(area, address, length);
    return 1;
}

// Erases the partition's full size, or with ERASE_UPLOAD_BINARY only as much as its held image
// needs. The loader is told the partition number before the range is sent.
int CMultipleFileSequencer::ErasePartition(const CPartition& partition, int option) {
    SendToMmi(KORVANEAPP_THREADTOMMI_PROGRESS, "0", m_nSequencerId);
    LD_SetPartitionNumber(partition.index);
    // Read as unsigned, so a stored size of -1 becomes 4294967295 and cannot be mistaken for
    // kNoImage.
    int64_t length = static_cast<uint32_t>(partition.size);
    if (option == ERASE_UPLOAD_BINARY) {
        // Remains if no image is held for the partition; EraseRange then warns and sends nothing.
        length = kNoImage;
        // The length of the file the programming sends: the one START held.
        if (const HeldFile* image = HeldImage(partition); image != nullptr && image->Held()) {
            length = static_cast<int64_t>(image->size);
            const FlashGeometry g = Geometry();
            if (IsPageSpareImage(partition.id) && g.pageSize != 0) {
                // A last page cut short is written all the same: its block is erased too.
                const int64_t rawPage = int64_t{g.pageSize} + g.spareSize;
                // Counts pages with their spare bytes, rounded up, then turns them into data
                // bytes, the unit of the erase length. With 2048 + 64 bytes a page, an image of
                // 5000 bytes takes 3 pages and gives 6144.
                length = (length + rawPage - 1) / rawPage * g.pageSize;
            }
        }
    }
    // The loader erases to the end of the flash on a length of 0: an empty range erases nothing.
    if (length == 0) {
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                  platform::text::Format("Partition_%d %s is empty. Nothing to erase.", partition.index,
                                         partition.name.c_str()),
                  m_nSequencerId);
        return 1;
    }
    EraseRange(partition.index, static_cast<uint32_t>(partition.offset), length);
    return 1;
}

// Last stop of each erase: adds the NOR base address and time estimate, drops a request without an
// image and sends the rest to the loader.
void CMultipleFileSequencer::EraseRange(int area, uint32_t address, int64_t length) {
    int timeoutMs = kEraseTimeoutMs;
    if (IsNor() != 0) {
        // On NOR the loader gets the offset plus m_nAppAddress; on other memory it gets the plain
        // offset.
        address += m_nAppAddress;
        const uint64_t block = m_FlashCommon.BlockSizeBytes;
        // A part of a block counts as a whole one, and a length of 0 counts every block of the
        // flash.
        const uint64_t blocks =
            length > 0 ? (static_cast<uint64_t>(length) + block - 1) / block : m_FlashCommon.NbBlock;
        // In milliseconds: 128 blocks at 700 each give 89600, shown as 1 mn, 29 s, with a timeout
        // of 179200.
        const int64_t estimate = static_cast<int64_t>(m_FlashCommon.EraseBlockTime * blocks);
        if (estimate >= 60000) {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                      platform::text::Format("Erase time estimated: %lld mn, %lld s ",
                                             static_cast<long long>(estimate / 60000),
                                             static_cast<long long>(estimate % 60000 / 1000)),
                      m_nSequencerId);
        } else {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                      platform::text::Format("Erase time estimated: %lld s ",
                                             static_cast<long long>(estimate / 1000 + 1)),
                      m_nSequencerId);
        }
        // Capped, since twice a long estimate may not fit the int that holds the timeout.
        timeoutMs = static_cast<int>(std::min<int64_t>(2 * estimate, std::numeric_limits<int>::max()));
    }
    // Has to return before the call below, where -1 cast to unsigned would ask for 4294967295
    // bytes.
    if (length == kNoImage) {
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                  platform::text::Format("No binary for partition: %d. Nothing to Erase ", area),
                  m_nSequencerId);
        return;
    }
    LD_EraseFlash(address, static_cast<uint32_t>(std::min<int64_t>(length, 0xFFFFFFFF)),
                  static_cast<uint32_t>(timeoutMs));
}
