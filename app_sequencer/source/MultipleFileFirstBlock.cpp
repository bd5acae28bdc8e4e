// Block 0: read back and saved, compared with the partition tables of the PTT and the SW boot file,
// rebuilt and written when something changed; and the reservoir control block's start.

#include "app_sequencer/source/MultipleFileSequencer.h"
#include "app_sequencer/source/PartitionFiles.h"

#include "link/LinkCommands.h"
#include "platform/clock/Clock.h"
#include "platform/file/AtomicFile.h"
#include "platform/path/Path.h"
#include "platform/text/Format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <utility>

namespace {

// Goes with each read command of LD_ReadFirstBlock and with the ECC status query after it, so it
// bounds one frame and not the whole block.
constexpr int kReadTimeoutMs = 1000;
// Waited before each frame, the first one included. A block of 0x20000 bytes read in frames of
// 0x800 takes 64 pauses, so at least 640 ms pass in waiting alone.
constexpr uint32_t kReadPauseMs = 10;
constexpr uint32_t kPartTwoOffset = 0x4000;
// Part II ends at 0x4000 + 0x10000 = 0x14000, so a two-part write needs an image of at least 81920
// bytes; span::subspan does not check that itself.
constexpr uint32_t kPartTwoLength = 0x10000;

// Gives 0 when the four bytes do not fit: in a block of 6 bytes, offset 2 is read and offset 3
// gives 0. A caller cannot tell that 0 from a stored one.
uint32_t U32At(std::span<const uint8_t> block, std::size_t at) {
    uint32_t value = 0;
    if (at + 4 <= block.size()) {
        CSequencer::ReadU32Le(block.data() + at, value);
    }
    return value;
}

} // namespace

// For callers that cannot go on without a layout. The pointer is dereferenced right after the
// test, so this relies on Fail not returning. The table builders and the counter look the layout
// up themselves, because there an unknown version is skipped and not an error.
const FirstBlockLayout& CMultipleFileSequencer::Layout() {
    const FirstBlockLayout* layout = FindFirstBlockLayout(m_nBootMajorVersion);
    if (layout == nullptr) {
        Fail(0, "No Boot File Version found ");
    }
    return *layout;
}

// Applies one item to m_FirstBlockImage, and the items build on each other: FB_SW_BOOT refills the
// whole image and so has to come first, FB_PTT and FB_COUNTER then change parts of it, and
// FB_SIGNATURE follows in the later signature phase. Errors leave through Fail, so the result is 1
// whenever the call returns, also for an item that had nothing to do.
int CMultipleFileSequencer::FillFirstBlock(CPartition& entry, int item) {
    switch (item) {
    case FB_SW_BOOT: {
        // The SW boot file START held: the one its check read, whatever took its name since.
        const HeldFile* boot = HeldSwBoot();
        if (boot == nullptr) {
            Fail(0, platform::text::Format("SW Boot file doesn't exist %s", m_strBootFileName.c_str()));
        }
        // LD_Init has sized the image to one flash block, so that block is the limit for the boot
        // file. A file of exactly that size still fits.
        const std::size_t block = m_FirstBlockImage.size();
        if (boot->size > block) {
            Fail(0, platform::text::Format("SW Boot File too large %s (actual: %lld / maxi: %d)",
                                           m_strBootFileName.c_str(), static_cast<long long>(boot->size),
                                           static_cast<int>(block)));
        }
        // Bytes past the end of a shorter file stay 0xFF, the state of erased flash. This also
        // wipes what an earlier fill or the head read in LD_Init left in the image.
        std::fill(m_FirstBlockImage.begin(), m_FirstBlockImage.end(), 0xFF);
        const auto size = static_cast<std::size_t>(boot->size);
        // A short read is refused like a failed one: the image would otherwise hold a boot cut off
        // in the middle and padded with 0xFF.
        if (platform::file::ReadAt(boot->copy.Get(), reinterpret_cast<char*>(m_FirstBlockImage.data()), size,
                                   0) != static_cast<long>(size)) {
            Fail(0, platform::text::Format("SW Boot file doesn't exist %s", m_strBootFileName.c_str()));
        }
        // Taken before the layout's range is cleared, so the value is the file's own whatever that
        // range covers. ProcessGetSignature later tests it for 0.
        m_nProtRegionSize = static_cast<int>(U32At(m_FirstBlockImage, kProtRegionSizeOffset));
        const FirstBlockLayout& layout = Layout();
        // The range is half open, end excluded. LD_Init parses the SW boot table from the image
        // after this step, so slots inside the range would read as blank there.
        if (layout.clearedOnLoad) {
            std::fill(m_FirstBlockImage.begin() + layout.clearedOnLoad->begin,
                      m_FirstBlockImage.begin() + layout.clearedOnLoad->end, 0xFF);
        }
        // The record now describes one whole block at offset 0, not the length of the file, so the
        // padding and the partition table count as part of what UpdateFirstBlock downloads.
        entry.index = 0;
        entry.offset = 0;
        entry.size = static_cast<int>(block);
        break;
    }
    case FB_PTT: {
        const FirstBlockLayout& layout = Layout();
        // With PTT_UPDATE_FROM_SW_BOOT there is nothing to copy, since FB_SW_BOOT has already put
        // the boot file's own table into the image.
        if (m_nPttUpdateSource == PTT_UPDATE_FROM_PTT && m_PttTable) {
            // Slot i takes the PTT's entry i, for each position in use: a gap keeps its slot.
            for (int i = 1; i <= std::min(kMaxPartitions, layout.slots); ++i) {
                if (m_MainPartitions[static_cast<std::size_t>(i)].id != 0) {
                    const std::span<const uint8_t> e = std::as_const(*m_PttTable).Entry(i);
                    std::copy(e.begin(), e.end(), m_FirstBlockImage.begin() + layout.SlotOffset(i));
                }
            }
        }
        break;
    }
    case FB_COUNTER: {
        // A version without a known layout or without a counter leaves the image as it is; unlike
        // FB_PTT, this item does not fail on it.
        const FirstBlockLayout* layout = FindFirstBlockLayout(m_nBootMajorVersion);
        if (layout == nullptr || !layout->counter) {
            break;
        }
        // The old count comes from the block read from the phone. The image holds the boot file's
        // bytes at that offset, which say nothing about this phone's count.
        const uint32_t old = U32At(m_FirstBlockRead, kFirstBlockCounterOffset);
        const uint32_t next = NextFirstBlockCounter(old);
        if (next == 1) {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "FirstBlock counter = 1", m_nSequencerId);
        } else {
            // This message shows the count before the step; UpdateFirstBlock reports the new one
            // from the image when it writes the block.
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                      platform::text::Format("FirstBlock counter : %d", static_cast<int>(old)),
                      m_nSequencerId);
        }
        WriteU32Le(next, m_FirstBlockImage.data() + kFirstBlockCounterOffset);
        break;
    }
    case FB_SIGNATURE: {
        // Without a signature area, or with one that reaches past the image, the image stays
        // untouched and the result is still 1.
        const auto area = SignatureArea(m_nBootMajorVersion, GetMemoryType());
        if (!area || area->end > m_FirstBlockImage.size()) {
            break;
        }
        // The whole area is zeroed first, so a signature shorter than the area ends in zeros and
        // not in bytes of the boot file.
        std::fill(m_FirstBlockImage.begin() + area->begin, m_FirstBlockImage.begin() + area->end, 0);
        // The copy is bounded by the reported length, the buffer and the area, and a negative
        // length counts as 0. A length of 128 in an area of 256 copies 128 bytes, if the buffer
        // holds that many, and leaves 128 zeros.
        const std::size_t n =
            std::min<std::size_t>({static_cast<std::size_t>(std::max(m_nSignatureLength, 0)),
                                   m_Signature.size(), area->end - area->begin});
        std::copy_n(m_Signature.begin(), n, m_FirstBlockImage.begin() + area->begin);
        break;
    }
    default:
        break;
    }
    return 1;
}

// The reset comes first so that an unknown version leaves no table, and not the one of an earlier
// phone. ComparePartitionTables then sees the gap and asks for no update.
void CMultipleFileSequencer::ReadFlashPartitionTable(std::span<const uint8_t> block) {
    m_FlashTable.reset();
    if (const FirstBlockLayout* layout = FindFirstBlockLayout(m_nBootMajorVersion)) {
        m_FlashTable.emplace(*layout);
        m_FlashTable->ReadFrom(block);
    }
}

// Has to see the image after FB_SW_BOOT and before UpdateFirstBlock copies PTT slots into it;
// later, the PTT's entries would pass for those of the boot file.
void CMultipleFileSequencer::ReadSwBootPartitionTable(std::span<const uint8_t> block) {
    m_SwBootTable.reset();
    if (const FirstBlockLayout* layout = FindFirstBlockLayout(m_nBootMajorVersion)) {
        m_SwBootTable.emplace(*layout);
        m_SwBootTable->ReadFrom(block);
    }
}

// Built from the partition records, so LD_Init calls it only after UpdateImageSize has gone over
// them.
void CMultipleFileSequencer::BuildPttPartitionTable() {
    m_PttTable.reset();
    if (const FirstBlockLayout* layout = FindFirstBlockLayout(m_nBootMajorVersion)) {
        m_PttTable.emplace(*layout);
        m_PttTable->BuildFrom(m_MainPartitions);
    }
}

// Gives 0 only when slot 1 of the boot file's table is all 0xFF or all 0x00 while the PTT uses
// position 1. A result of 1 also covers the cases that cannot be judged: a version outside 1 to 4,
// a missing table, or an unused position 1. The other slots are not looked at.
int CMultipleFileSequencer::IsSwBootPttValid() {
    const int version = m_nBootMajorVersion;
    if (version < 1 || version > 4 || !m_SwBootTable || !m_PttTable || !m_PttTable->InUse(1)) {
        return 1;
    }
    const std::span<const uint8_t> e = std::as_const(*m_SwBootTable).Entry(1);
    const bool allFf = std::all_of(e.begin(), e.end(), [](uint8_t b) { return b == 0xFF; });
    const bool allZero = std::all_of(e.begin(), e.end(), [](uint8_t b) { return b == 0x00; });
    // The version decides only about the trace; versions 3 and 4 get the same result without it.
    if (version <= 2) {
        if (allFf) {
            SeqTraceLevel("swBootPttIsNull = TRUE; (1)\n", "INFO");
        } else if (allZero) {
            SeqTraceLevel("swBootPttIsNull = TRUE; (2)\n", "INFO");
        }
    }
    return allFf || allZero ? 0 : 1;
}

// Chooses where block 0's table comes from. With a blank boot table the PTT is compared with the
// flash, otherwise the boot file is. The first differing slot that the PTT uses settles the
// source: if slot 3 of a valid boot table differs from the flash, the source becomes the SW boot
// at i = 3, and later slots no longer change it.
int CMultipleFileSequencer::ComparePartitionTables() {
    int source = PTT_UPDATE_NONE;
    if (!m_PttTable || !m_FlashTable || !m_SwBootTable) {
        return source;
    }
    const int valid = IsSwBootPttValid();
    const int option = m_pTarget->GetScenario()->GetEraseUploadOption();
    const int slots = m_PttTable->Layout().slots;
    const auto same = [](std::span<const uint8_t> a, std::span<const uint8_t> b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    };
    const CFirstBlockTable& ptt = *m_PttTable;
    const CFirstBlockTable& flash = *m_FlashTable;
    const CFirstBlockTable& swBoot = *m_SwBootTable;
    for (int i = 1; i <= kMaxPartitions; ++i) {
        if (i <= slots) {
            if (valid == 0) {
                // A slot the PTT leaves unused does not trigger an update, even when its bytes in
                // the flash differ.
                if (!same(ptt.Entry(i), flash.Entry(i)) && source == PTT_UPDATE_NONE && ptt.InUse(i)) {
                    source = PTT_UPDATE_FROM_PTT;
                }
                // A complete erase and upload takes the PTT's table even when the flash already
                // holds the same one. This applies only in the branch for a blank boot table.
                if (option == ERASE_UPLOAD_COMPLETE) {
                    source = PTT_UPDATE_FROM_PTT;
                }
            } else {
                if (!same(swBoot.Entry(i), flash.Entry(i)) && source == PTT_UPDATE_NONE && ptt.InUse(i)) {
                    source = PTT_UPDATE_FROM_SW_BOOT;
                }
                // This only informs the operator: the boot file's table stays the reference, and
                // the source does not change.
                if (!same(ptt.Entry(i), swBoot.Entry(i)) && source != PTT_UPDATE_FROM_PTT) {
                    SendToMmi(
                        KORVANEAPP_THREADTOMMI_WARNING,
                        platform::text::Format(
                            "Partition table from PTT differs from the one in SW boot (at partition %d)", i),
                        m_nSequencerId);
                }
            }
        }
        // Stands outside the slot test, so positions past the layout's table are covered too. Once
        // a source is chosen the warnings stop: with the choice made at position 3, only positions
        // 1 and 2 can be named.
        if (m_MainPartitions[static_cast<std::size_t>(i)].selected != 1 && source == PTT_UPDATE_NONE) {
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                      platform::text::Format("Partition %d not selected for erase or write", i),
                      m_nSequencerId);
        }
    }
    if (source == PTT_UPDATE_FROM_SW_BOOT) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                  "Partition Table in Firstblock needs to be updated from SW Boot file", m_nSequencerId);
    } else if (source == PTT_UPDATE_FROM_PTT) {
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                  "Partition Table in Firstblock needs to be updated from PTT file", m_nSequencerId);
    }
    return source;
}

// Must be asked before FB_PTT and FB_COUNTER change the image, so that the comparison is between
// the boot file as loaded and the block as read.
int CMultipleFileSequencer::IsSwBootChanged() {
    return IsSwBootRegionChanged(Layout(), m_FirstBlockImage, m_FirstBlockRead) ? 1 : 0;
}

// Decides whether block 0 has to change, completes the image and, in a write run, flashes it. It
// needs the image filled by FB_SW_BOOT, the block read from the phone and the three tables, which
// LD_Init prepares in that order.
int CMultipleFileSequencer::UpdateFirstBlock() {
    const int cmd = m_pTarget->GetScenario()->GetCmdType();
    const bool erase = (cmd & CMD_TYPE_ERASE) != 0;
    const bool write = (cmd & CMD_TYPE_WRITE) != 0;
    const bool signature = (cmd & CMD_TYPE_CALCSIG) != 0;
    const int verify = (cmd & CMD_TYPE_VERIFY) != 0 ? 1 : 0;
    const FirstBlockLayout& layout = Layout();
    // Checked before block 0 is erased, so a table that does not fit ends the run with the old
    // block still in place. With 16 slots, for example, an id at position 17 is refused.
    if (erase || write || signature) {
        // Block 0 has a slot for each position up to the layout's table size, no more.
        for (int i = layout.slots + 1; i <= kMaxPartitions; ++i) {
            if (m_MainPartitions[static_cast<std::size_t>(i)].id != 0) {
                Fail(0,
                     platform::text::Format(
                         "Partition %d does not fit in the partition table of SW boot layout %d (%d entries)",
                         i, layout.version, layout.slots));
            }
        }
    }
    const int valid = IsSwBootPttValid();
    if (write || erase) {
        m_nPttUpdateSource = ComparePartitionTables();
        const int changed = IsSwBootChanged();
        // Either reason is enough. The flag is only raised in this function; InitInstance clears
        // it.
        if (m_nPttUpdateSource != PTT_UPDATE_NONE || changed == 1) {
            m_bFirstBlockUpdate = 1;
        }
    }
    // The signature goes into a rebuilt block, so the flag is set even when boot and table match
    // the phone. Without the write command the image is only prepared here, and
    // ProcessWriteSignature uses it later.
    if (signature) {
        m_bFirstBlockUpdate = 1;
    }
    // Block 0 rewritten over a blank SW boot table takes the PTT's table, never the blank one.
    if (m_bFirstBlockUpdate != 0 && valid == 0 && m_nPttUpdateSource == PTT_UPDATE_NONE) {
        m_nPttUpdateSource = PTT_UPDATE_FROM_PTT;
    }
    FillFirstBlock(m_MainPartitions[0], FB_PTT);
    FillFirstBlock(m_MainPartitions[0], FB_COUNTER);
    if (write && m_bFirstBlockUpdate != 0) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "=> FirstBlock Must Be updated", m_nSequencerId);
        SendToMmi(
            KORVANEAPP_THREADTOMMI_INFO,
            platform::text::Format("FirstBlock counter : %d",
                                   static_cast<int>(U32At(m_FirstBlockImage, kFirstBlockCounterOffset))),
            m_nSequencerId);
        // From here until the download ends block 0 may be incomplete, so a new check that can
        // refuse the run belongs above this line.
        EraseArea(0, 0, 0, ERASE_UPLOAD_PARTITION);
        DownloadPartitionBlocks(m_MainPartitions[0], verify);
        const int last = LD_DownloadLastData();
        if (last != 1) {
            Fail(last, "Error during download application last block in Flash");
        }
    }
    // The table's margin (size minus image size) of -1 is named for the operator to check.
    for (int i = 1; i <= kMaxPartitions; ++i) {
        const CPartition& p = m_MainPartitions[static_cast<std::size_t>(i)];
        if (p.id != 0 && p.margin == -1) {
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                      platform::text::Format(" Error during erase or programm partition : %d Name : %s ",
                                             p.index, p.name.c_str()),
                      m_nSequencerId);
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "Check block margin", m_nSequencerId);
        }
    }
    return 1;
}

// Writes the image in one piece, or in two for an unprotected (m_bPkiProtected of 0) NAND run with
// a secure chip or a signature. The two parts leave out the page just below 0x4000.
int CMultipleFileSequencer::WriteFirstBlock(int verify) {
    const int cmd = m_pTarget->GetScenario()->GetCmdType();
    const bool twoParts =
        IsNand() != 0 && (m_bSecureChip != 0 || (cmd & CMD_TYPE_CALCSIG) != 0) && m_bPkiProtected == 0;
    const uint32_t address = IsNor() != 0 ? m_nAppAddress : 0;
    const std::span<const uint8_t> image(m_FirstBlockImage);
    std::size_t length = image.size();
    if (twoParts) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Downloading FirstBlock in Flash Part I...", m_nSequencerId);
        length = kPartTwoOffset - static_cast<uint32_t>(std::max(m_nDetectedPageSize, 0));
    } else {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Downloading FirstBlock in Flash (only Part I)",
                  m_nSequencerId);
    }
    LD_SetAddress(address);
    int result = LD_LoadData(0, image.first(length), verify);
    if (result != 1) {
        Fail(result, "Error during download application in FirstBlock Part I");
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Download FirstBlock Part I done", m_nSequencerId);
    if (twoParts) {
        LD_SetAddress(kPartTwoOffset);
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Downloading FirstBlock in Flash Part II...", m_nSequencerId);
        result = LD_LoadData(0, image.subspan(kPartTwoOffset, kPartTwoLength), verify);
        if (result != 1) {
            Fail(result, "Error during download application in FirstBlock Part II ");
        }
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Download FirstBlock Part II done", m_nSequencerId);
    }
    return result;
}

// Fills the destination frame by frame. The address is set once, and each command carries only a
// length, so the loader has to move on by itself. Errors of the transfer leave through Fail; an
// ECC status other than 1 is returned, and LD_Init fails with it.
int CMultipleFileSequencer::LD_ReadFirstBlock(std::span<uint8_t> destination) {
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Get First Block (Partition table, SW boot...)", m_nSequencerId);
    const FlashGeometry g = Geometry();
    // NOR from the location's base; eMMC like NOR, from 0; paged memory in whole pages.
    const uint32_t address = IsNor() != 0 ? m_nAppAddress : 0;
    // The loop advances by this size, so it must not be 0.
    const uint32_t chunk = ReadFrameSize(g, false, UsesUsb());
    LD_SetAddress(address);
    const std::size_t total = destination.size();
    uint32_t c = 0;
    for (std::size_t at = 0; at < total; at += chunk, ++c) {
        platform::SleepMs(kReadPauseMs);
        // The last frame may be shorter: 5000 bytes in frames of 2048 are read as 2048, 2048 and
        // 904.
        const std::size_t n = std::min<std::size_t>(chunk, total - at);
        uint8_t param[4];
        WriteU32Le(static_cast<uint32_t>(n), param);
        int received = 0;
        int result =
            m_Link.Send(CMD_LD_READ_DATA, param, destination.subspan(at, n), kReadTimeoutMs, &received);
        // A short answer is an error because the rest of the frame would keep the caller's 0xFF
        // fill and look like erased flash.
        if (result == 1 && received != static_cast<int>(n)) {
            Fail(COMERR_TRANSFER, "Error during get FirstBlock");
        }
        // The error cases have no break and rely on Fail not returning. The target's read errors
        // are reported under the one code COMERR_TARGET_READ and differ in their text, while USB
        // and transfer errors keep their own code.
        switch (result) {
        case 1:
            break;
        case COMERR_TARGET_READ:
            Fail(COMERR_TARGET_READ, "Error during Read Firstblock");
        case COMERR_TARGET_READ_RANGE:
            Fail(COMERR_TARGET_READ,
                 "Error during Read Firstblock: Length or Start address error during read");
        case COMERR_TARGET_READ_DMA:
            Fail(COMERR_TARGET_READ, "Error during Read Firstblock: DMA error during read");
        case COMERR_TARGET_READ_TIMEOUT:
            Fail(COMERR_TARGET_READ, "Error during Read Firstblock: Flash driver timeout occurs");
        case COMERR_TARGET_READ_ADDRESS:
            Fail(COMERR_TARGET_READ, "Error during Read Firstblock: Read address is not correct");
        case COMERR_TARGET_USB:
            Fail(result, "Error during USB communication");
        case COMERR_TRANSFER:
            Fail(result, UsesUsb() ? "Error during USB communication : STALL packet received"
                                   : "Error during get FirstBlock");
        default:
            Fail(result, "Error during get FirstBlock");
        }
        if (IsNandOrPellix() != 0) {
            result = ReportEccStatus(kReadTimeoutMs);
            if (result != 1) {
                return result;
            }
        }
        // The progress value is the number of the frame, counted from 0, and not a percentage.
        SendToMmi(KORVANEAPP_THREADTOMMI_PROGRESS, std::to_string(c), m_nSequencerId);
    }
    return 1;
}

// Saves the block as temp/<stem>_<identity>.fb in the work folder: "phone.ptt" with identity
// "1234" gives "phone_1234.fb". A second run with the same names replaces the first backup. A
// failure is told to the operator and returned as 0 without ending the run.
int CMultipleFileSequencer::SaveFirstBlockBackup(std::span<const uint8_t> block) {
    const CMemoryDevice* location = m_pTarget->GetCurrentMemoryDevice();
    std::string appFile = location != nullptr ? location->GetAppFile() : std::string();
    if (appFile.empty()) {
        appFile = m_strMainFile;
    }
    const std::string ident = ProductIdentityText(m_ProductId, m_nProductIdLength, m_nSequencerId);
    const std::filesystem::path folder = std::filesystem::path(m_strWorkFolder) / "temp";
    const std::filesystem::path name = folder / (platform::path::Stem(appFile) + "_" + ident + ".fb");
    std::error_code ec;
    // The error_code form reports a failure without throwing, and a folder that already exists is
    // no error.
    std::filesystem::create_directories(folder, ec);
    // Cleared so that an error left by an earlier call is not reported as the reason for this one.
    errno = 0;
    const bool written =
        !ec && platform::file::ReplaceFile(
                   name, std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
    if (written) {
        return 1;
    }
    // When the folder could not be made, the file was not tried, so the folder's error is the one
    // to show.
    const int error = ec ? ec.value() : errno;
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, name.string(), m_nSequencerId);
    SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, FileErrorText(error), m_nSequencerId);
    return 0;
}

// Works out the size of the reservoir control block from the boot's minor version and the flash
// geometry, keeps it in m_nRcbSize and starts the loader's bad block management with it. Both the
// loader phase and the signature phase call it, the latter because a newly started loader has to
// be set up again.
int CMultipleFileSequencer::InitBadBlockManagement(std::span<uint8_t> buffer) {
    const uint32_t blocks = m_FlashCommon.NbBlock;
    if (blocks == 0) {
        Fail(0, "Flash block number is null");
    }
    const FlashGeometry g = Geometry();
    const RcbSize size = ReservoirControlBlockSize(m_nBootMinorVersion, blocks, m_LoaderParams.ReservoirSize,
                                                   g.pageSize, g.spareSize);
    if (size.error == RcbSize::Error::UnknownVersion) {
        // Set to 0 before Fail so that the size of an earlier phone does not outlive the error.
        m_nRcbSize = 0;
        Fail(0, platform::text::Format("Unknown SW Boot minor Version found in the ptt file: %d",
                                       m_nBootMinorVersion));
    }
    if (size.error == RcbSize::Error::NullPageSize) {
        m_nRcbSize = 0;
        Fail(0, "Flash page size is null");
    }
    // A size past the buffer is refused without a transfer (107); it never wraps to a small one.
    const int bytes = static_cast<int>(std::min<uint64_t>(size.bytes, buffer.size() + 1));
    // With a buffer of 4096 bytes, a computed size of 10000 is stored and passed on as 4097.
    m_nRcbSize = bytes;
    return LD_InitBbm(m_nBootMinorVersion, buffer, bytes);
}
