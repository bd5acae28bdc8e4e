// The programming step: each selected partition of the main and then the Tolvo table, block by block
// with bad-block resends or streamed by the link library, framed by the loader's CRC check; and the
// per-partition loader commands it is built from.

#include "app_sequencer/source/MultipleFileSequencer.h"
#include "app_sequencer/source/PartitionFiles.h"

#include "app_target/source/TableFile.h"
#include "link/LinkCommands.h"
#include "platform/file/File.h"
#include "platform/text/Format.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <sys/stat.h>

namespace {

constexpr int kCommandTimeoutMs = 1000;
constexpr int kNorUsbWriteTimeoutMs = 600000;
constexpr int kCrcTimeoutMs = 60000;
constexpr uint32_t kNoCrc = 0xFFFFFFFFu;
constexpr uint32_t kRxBufferDdram = 3;
constexpr uint32_t kRxBufferExternalRam = 6;

bool HasProtectedHeader(const CPartition& p) {
    constexpr uint32_t both = PARTITION_ATTR_PROTECTED | PARTITION_ATTR_HEADER;
    return (p.attribute_flags & both) == both;
}

// Progress after `sent` of `total` bytes, as the system counts it.
uint64_t DownloadProgress(uint64_t sent, uint64_t total) {
    if (total >= 10) {
        return sent / 10 * 100 / (total / 10) + 1;
    }
    return total == 0 ? 1 : sent * 100 / total + 1;
}

} // namespace

int CMultipleFileSequencer::SendLoaderCommand(int command, std::span<const uint8_t> tx, const char* ownText,
                                              int timeoutMs) {
    const int result = m_Link.Send(command, tx, {}, timeoutMs);
    if (result != 1) {
        FailLink(result, ownText);
    }
    return 1;
}

int CMultipleFileSequencer::LD_SetVerify(int verify) {
    uint8_t bytes[4];
    WriteU32Le(verify != 0 ? 1u : 0u, bytes);
    return SendLoaderCommand(CMD_LD_SET_VERIFY, bytes, "Error during send Verify command");
}

void CMultipleFileSequencer::LD_SetPartitionNumber(int index) {
    uint8_t bytes[4];
    WriteU32Le(static_cast<uint32_t>(index), bytes);
    SendLoaderCommand(CMD_LD_SET_PARTITION_NUMBER, bytes, "Error during send Partition Number command");
}

int CMultipleFileSequencer::LD_SetPartitionMode(uint8_t fileSystem, const CPartition& partition) {
    if (fileSystem != 0) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Set partition in mode FileSystem", m_nSequencerId);
    }
    return LD_SetPartitionMode(fileSystem, static_cast<uint32_t>(partition.id));
}

int CMultipleFileSequencer::LD_SetAesHeader(uint8_t flag) {
    if (flag != 0) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Send AES partition header protected flag", m_nSequencerId);
    }
    uint8_t bytes[4];
    WriteU32Le(flag, bytes);
    return SendLoaderCommand(CMD_LD_SET_AES_HEADER, bytes, "Error during Set AES for header partition ");
}

int CMultipleFileSequencer::LD_StartPartition(uint8_t, const CPartition&) {
    uint8_t bytes[4];
    WriteU32Le(1, bytes);
    const int result = m_Link.Send(CMD_LD_START_PARTITION, bytes, {}, kCommandTimeoutMs);
    if (result != 1) {
        Fail(result, "Error during Set Start Partition");
    }
    return 1;
}

int CMultipleFileSequencer::ReportEccStatus(int timeoutMs) {
    uint8_t answer[8] = {};
    int received = 0;
    int result = m_Link.Send(CMD_LD_GET_STATUS, {}, answer, timeoutMs, &received);
    // A phone that left the bus answers nothing: counted, not taken for two zeros.
    if (result == 1 && received != static_cast<int>(sizeof answer)) {
        result = COMERR_TRANSFER;
    }
    if (result == 1) {
        uint32_t corrections = 0;
        uint32_t errors = 0;
        ReadU32Le(answer, corrections);
        ReadU32Le(answer + 4, errors);
        if (corrections != 0) {
            SendToMmi(
                KORVANEAPP_THREADTOMMI_INFO,
                platform::text::Format("-> %u ECC correction has been succesfully performed", corrections),
                m_nSequencerId);
        }
        if (errors != 0) {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO, platform::text::Format("-> %u ECC error raised", errors),
                      m_nSequencerId);
        }
    }
    return result;
}

int CMultipleFileSequencer::DecodeWriteResult(int result, uint32_t blockNumber, int64_t length) {
    const char* text = nullptr;
    switch (result) {
    case 1:
        return 1;
    case COMERR_TARGET_USB:
        Fail(result, "Error during USB communication");
    case COMERR_TRANSFER:
        if (UsesUsb()) {
            Fail(result, "Error during USB communication : STALL packet received");
        }
        break;
    case COMERR_TARGET_WRITE:
    case COMERR_TARGET_WRITE_VERIFY:
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                  platform::text::Format(IsNandOrPellix() == 0 ? "-> Error during Write. Block Nb: %u "
                                         : result == COMERR_TARGET_WRITE
                                             ? "-> Bad Block Discovered during Write. Block Nb: %u "
                                             : "-> Bad Block Discovered during Write-Verify. Block Nb: %u ",
                                         blockNumber),
                  m_nSequencerId);
        return result;
    case COMERR_TARGET_WRITE_ADDRESS:
        text = "Write address to memory is not correct";
        break;
    case COMERR_TARGET_BBM:
        text = "BBM error during write";
        break;
    case COMERR_TARGET_WRITE_DMA:
        text = "DMA error during write";
        break;
    case COMERR_TARGET_WRITE_LENGTH:
        text = "Length error during write";
        break;
    case COMERR_TARGET_RCB_FULL:
        text = "RCB goes full during write";
        break;
    case COMERR_TARGET_WRITE_TIMEOUT:
        text = "Flash driver timeout occurs during write";
        break;
    case COMERR_TARGET_WRITE_PROTECTED:
        text = "Flash is Write protected";
        break;
    case COMERR_TARGET_HEADER_ENCRYPTION:
        text = "Partition header encryption fail during write";
        break;
    case COMERR_TARGET_BAD_BLOCK_INFO:
        text = "Try to overwrite NAND manufacturer Bad Block Info during write";
        break;
    default:
        break;
    }
    if (text != nullptr) {
        Fail(result, text);
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_STATUS,
              platform::text::Format("Index: %d / Block size: %lld", 0, static_cast<long long>(length)),
              m_nSequencerId);
    Fail(result, "Error during load command");
}

int CMultipleFileSequencer::WriteTimeoutMs() const {
    return GetMemoryType() == MEMORY_TYPE_NOR && UsesUsb() ? kNorUsbWriteTimeoutMs : kCommandTimeoutMs;
}

int CMultipleFileSequencer::AfterWrite(int result, int verify) {
    if (IsNandOrPellix() != 0 && verify != 0) {
        const int status = ReportEccStatus(WriteTimeoutMs());
        if (status != 1 && result == 1) {
            return status;
        }
    }
    return result;
}

int CMultipleFileSequencer::LD_LoadData(uint32_t blockNumber, std::span<const uint8_t> data, int verify) {
    const int sent = m_Link.Send(CMD_LD_LOAD_DATA, data, {}, WriteTimeoutMs());
    return AfterWrite(DecodeWriteResult(sent, blockNumber, static_cast<int64_t>(data.size())), verify);
}

int CMultipleFileSequencer::LD_LoadFile(const CPartition& partition, const PartitionImage& image,
                                        int verify) {
    // A file beyond the 32-bit length of the command is the link's to refuse.
    const int length = static_cast<int>(std::min<off_t>(image.st.st_size, std::numeric_limits<int>::max()));
    const int sent = m_Link.SendFile(CMD_LD_LOAD_DATA, platform::file::NameOfOpened(image.fd.Get()), length,
                                     WriteTimeoutMs());
    // Before the result is read: a file changed while it went is said as such, and never reported
    // programmed, whatever the link answered.
    if (!ImageUnchanged(partition, image)) {
        return 0;
    }
    return AfterWrite(DecodeWriteResult(sent, 0, -1), verify);
}

int CMultipleFileSequencer::LD_CheckCrc(uint32_t expected, uint32_t length) {
    uint8_t bytes[8];
    WriteU32Le(expected, bytes);
    WriteU32Le(length, bytes + 4);
    const int result = m_Link.Send(CMD_LD_CHECK_CRC, bytes, {}, kCrcTimeoutMs);
    if (result == 1 && IsNandOrPellix() != 0) {
        const int status = ReportEccStatus(kCrcTimeoutMs);
        if (status == COMERR_TARGET_CRC || status == COMERR_TARGET_READ) {
            return status;
        }
    }
    return result;
}

int CMultipleFileSequencer::LD_DownloadLastData() {
    if (UsesUsb()) {
        return 1;
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Download Last Data for Partition in Flash", m_nSequencerId);
    const int result = m_Link.Send(CMD_LD_LAST_DATA, {}, {}, kCommandTimeoutMs);
    if (result == COMERR_TARGET_WRITE) {
        Fail(result, "Flash write error during download last data");
    }
    if (result == COMERR_TARGET_USB) {
        Fail(result, "Error during USB communication");
    }
    if (result != 1) {
        Fail(result, "Error during download last data in Flash");
    }
    return 1;
}

void CMultipleFileSequencer::UpdateImageSize(CPartition& partition) {
    // The length of the file as the run opened it, the one the partition gets: one that cannot be read
    // (or a FIFO at its name) changes nothing.
    const PartitionImage& image = RunImage(partition);
    if (!image.Opened()) {
        return;
    }
    int64_t length = static_cast<int64_t>(image.st.st_size);
    const FlashGeometry g = Geometry();
    if (IsPageSpareImage(partition.id) && g.pageSize != 0) {
        // The file holds each page with its spare bytes: its pages count in pages with spare.
        const int64_t rawPage = int64_t{g.pageSize} + g.spareSize;
        const int64_t pages = (length + rawPage - 1) / rawPage;
        length = std::max<int64_t>(0, length - pages * g.spareSize);
    }
    // The record holds the 32-bit value of block 0's table: a longer file counts as 0xFFFFFFFF bytes.
    partition.image_size = static_cast<int>(
        static_cast<uint32_t>(std::min<int64_t>(length, std::numeric_limits<uint32_t>::max())));
}

CPartition CMultipleFileSequencer::FindPartitionByAddress(uint32_t address) const {
    for (int i = 1; i < kPartitionSlots; ++i) {
        const CPartition& p = m_MainPartitions[static_cast<std::size_t>(i)];
        const uint64_t offset = static_cast<uint32_t>(p.offset);
        if (offset <= address && address < offset + static_cast<uint32_t>(p.size)) {
            return p;
        }
    }
    return CPartition();
}

int CMultipleFileSequencer::GetStartBlock(const CPartition& partition) const {
    const uint32_t block = m_FlashCommon.BlockSizeBytes;
    return block == 0 ? 0 : static_cast<int>(static_cast<uint32_t>(partition.offset) / block);
}

void CMultipleFileSequencer::AnnouncePartition(const CPartition& partition, bool rawTransfer) {
    const uint8_t fileSystem = IsPageSpareImageForDownload(partition.id) ? 1 : 0;
    if (IsNor() == 0) {
        LD_SetPartitionMode(fileSystem, partition);
    }
    LD_SetPartitionNumber(partition.index);
    if (HasProtectedHeader(partition)) {
        LD_SetAesHeader(1);
    }
    const uint32_t size =
        rawTransfer && fileSystem != 0 ? m_LoaderParams.TransferRawSize : m_LoaderParams.TransferSize;
    m_Link.Record().transfer_size = size;
    m_Link.Record().packet_size = size;
}

void CMultipleFileSequencer::CheckBlockMargin(const CPartition& partition, uint64_t imageBytes,
                                              uint64_t bytesPerBlock) {
    const uint64_t partitionBlocks =
        uint64_t{static_cast<uint32_t>(partition.size)} / m_FlashCommon.BlockSizeBytes;
    const uint64_t imageBlocks = (imageBytes + bytesPerBlock - 1) / bytesPerBlock;
    if (imageBlocks > partitionBlocks) {
        // It would run into the next partition.
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                  platform::text::Format(" Error during erase or programm partition : %d Name : %s ",
                                         partition.index, partition.name.c_str()),
                  m_nSequencerId);
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "Check block margin", m_nSequencerId);
        Fail(0, "Error during Download Partition");
    }
}

int CMultipleFileSequencer::ProcessWriteCmd() {
    const int cmd = m_pTarget->GetScenario()->GetCmdType();
    const bool crc = (cmd & CMD_TYPE_CRC) != 0;
    const int verify = (cmd & CMD_TYPE_VERIFY) != 0 ? 1 : 0;
    if (m_pTarget->GetBootRomBurnOtp() == 1) {
        int secure = 0;
        LD_ChipSetIsSecure(m_pTarget->GetOtpSecureAddress(), secure);
        m_bSecureChip = secure;
    }
    for (int i = 1; i < kPartitionSlots; ++i) {
        for (int table = 0; table < 2; ++table) {
            CPartition& p = table == 0 ? m_MainPartitions[static_cast<std::size_t>(i)]
                                       : m_TolvoPartitions[static_cast<std::size_t>(i)];
            const int selected = table == 0 ? m_bMainSelected : m_bTolvoSelected;
            if (selected != 1 || p.selected != 1 || p.index == -1) {
                continue;
            }
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                      platform::text::Format(verify != 0 ? " => Programming and Verifying Partition_%d "
                                                         : " => Programming Partition_%d ",
                                             p.index),
                      m_nSequencerId);
            if (p.image_size == 0) {
                SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                          platform::text::Format("Partition_%d %s is empty. Nothing to program.", p.index,
                                                 p.name.c_str()),
                          m_nSequencerId);
                continue;
            }
            const bool checked = crc && p.crc != kNoCrc;
            if (checked) {
                SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                          platform::text::Format("Prepare CRC32 for Partition: %s ", p.name.c_str()),
                          m_nSequencerId);
                // A refused arming is not acted on: the verdict after the download says it.
                if (const int r = LD_CheckCrc(p.crc, static_cast<uint32_t>(p.crc_length));
                    r == COMERR_TARGET_USB) {
                    Fail(r, "Error during USB communication");
                }
            }
            int r = 0;
            const uint32_t rx = m_LoaderParams.RxBufferType;
            if (rx == kRxBufferDdram || rx == kRxBufferExternalRam) {
                SetProgressForwarded(1);
                r = DownloadPartitionFile(p, verify);
            } else {
                r = DownloadPartitionBlocks(p, verify);
            }
            if (r != 1) {
                Fail(r, "Error during Download Partition");
            }
            if (checked) {
                if (HasProtectedHeader(p)) {
                    LD_SetAesHeader(1);
                }
                SendToMmi(
                    KORVANEAPP_THREADTOMMI_INFO,
                    platform::text::Format("Wait while checking CRC32 for Partition: %s ", p.name.c_str()),
                    m_nSequencerId);
                r = LD_CheckCrc(0, 0);
                switch (r) {
                case 1:
                    CheckPhonePresent();
                    SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                              platform::text::Format("Check CRC32 for Partition: %s PASS", p.path.c_str()),
                              m_nSequencerId);
                    break;
                case COMERR_TARGET_USB:
                    Fail(r, "Error during USB communication");
                case COMERR_TARGET_READ:
                    Fail(r, "Error Read during CRC check");
                case 301:
                case 302:
                case COMERR_TARGET_CRC:
                    Fail(r, "Error CRC KO");
                default:
                    Fail(r, "Error during CRC");
                }
            }
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                      platform::text::Format("Partition_%d %s is programmed", p.index, p.name.c_str()),
                      m_nSequencerId);
        }
    }
    return 1;
}

const PartitionImage& CMultipleFileSequencer::RunImage(const CPartition& partition) {
    std::optional<PartitionImage>* kept = &m_LooseImage;
    for (std::size_t table = 0; table < 2; ++table) {
        const std::array<CPartition, kPartitionSlots>& records =
            table == 0 ? m_MainPartitions : m_TolvoPartitions;
        // std::less: a record of neither table is no element of either array.
        const std::less<const CPartition*> before;
        if (!before(&partition, records.data()) && before(&partition, records.data() + records.size())) {
            kept =
                &m_RunImages[table * kPartitionSlots + static_cast<std::size_t>(&partition - records.data())];
        }
    }
    if (!kept->has_value() || kept == &m_LooseImage) {
        *kept = OpenPartitionImage(m_strMainFolder, m_strTolvoFolder, partition);
    }
    return **kept;
}

void CMultipleFileSequencer::RefuseImagesChangedSinceStart() {
    // Block 0 first: its SW boot file.
    if (m_CheckedSwBoot) {
        const PartitionImage boot = OpenSwBootFile(m_strMainFolder, m_strBootFileName);
        if (!boot.Opened()) {
            FailSwBootNotFound();
        }
        RefuseSwBootChangedSinceStart(boot);
    }
    for (int i = 1; i < kPartitionSlots; ++i) {
        for (int table = 0; table < 2; ++table) {
            const CPartition& p = table == 0 ? m_MainPartitions[static_cast<std::size_t>(i)]
                                             : m_TolvoPartitions[static_cast<std::size_t>(i)];
            // Block 0's table takes the size of every main image; of the Tolvo table, the selected
            // images go down.
            const bool taken = p.index != -1 && (table == 0 || (m_bTolvoSelected == 1 && p.selected == 1));
            const std::optional<platform::file::FileIdentity>& checked =
                m_CheckedImages[static_cast<std::size_t>(table * kPartitionSlots + i)];
            if (!taken || !checked) {
                continue;
            }
            const PartitionImage* image = FindImage(p);
            if (image == nullptr) {
                Fail(0, "Error during Download Partition");
            }
            if (!(platform::file::FileIdentity::Of(image->st) == *checked)) {
                SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                          platform::text::Format("Download Partition_%d : Error File : %s changed since "
                                                 "START: press STOP and START to check it again",
                                                 p.index, image->path.c_str()),
                          m_nSequencerId);
                Fail(0, "Error during Download Partition");
            }
        }
    }
}

void CMultipleFileSequencer::DropRunImages() {
    for (std::optional<PartitionImage>& image : m_RunImages) {
        image.reset();
    }
    m_LooseImage.reset();
}

const PartitionImage* CMultipleFileSequencer::FindImage(const CPartition& partition) {
    const PartitionImage& image = RunImage(partition);
    if (image.Opened()) {
        // Written in place since the run opened it: block 0's table and the erase took another file.
        return ImageUnchanged(partition, image) ? &image : nullptr;
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
              platform::text::Format("Download Partition_%d : Error File : %s is missing ", partition.index,
                                     partition.path.c_str()),
              m_nSequencerId);
    // What the open found, for the operator to mend.
    std::string why;
    if (image.path.empty()) {
        why = UnusableTableName(partition.path);
        why = partition.path.empty() ? why : partition.path + ": " + why;
    } else {
        why = platform::file::Describe(image.path, image.result, std::numeric_limits<std::size_t>::max());
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, why, m_nSequencerId);
    return nullptr;
}

bool CMultipleFileSequencer::ImageUnchanged(const CPartition& partition, const PartitionImage& image,
                                            bool readShort) {
    struct stat now {};
    const bool known = ::fstat(image.fd.Get(), &now) == 0;
    const bool same =
        known && !readShort && IdentitySinceOpen(image.st, now) == platform::file::FileIdentity::Of(image.st);
    if (!same) {
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                  platform::text::Format(
                      "Download Partition_%d : Error File : %s changed during the download "
                      "(%lld bytes when its margin was checked, %lld now)",
                      partition.index, image.path.c_str(), static_cast<long long>(image.st.st_size),
                      static_cast<long long>(now.st_size)),
                  m_nSequencerId);
    }
    return same;
}

uint32_t CMultipleFileSequencer::StartPartitionWrite(const CPartition& partition, uint64_t imageBytes,
                                                     uint64_t bytesPerBlock) {
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
              platform::text::Format("Download Partition_%d %s", partition.index, partition.name.c_str()),
              m_nSequencerId);
    CheckBlockMargin(partition, imageBytes, bytesPerBlock);
    LD_StartPartition(IsPageSpareImageForDownload(partition.id) ? 1 : 0, partition);
    uint32_t address = static_cast<uint32_t>(uint64_t{static_cast<uint32_t>(GetStartBlock(partition))} *
                                             m_FlashCommon.BlockSizeBytes);
    if (IsNor() != 0) {
        address += m_nAppAddress;
    }
    LD_SetAddress(address);
    return address;
}

int CMultipleFileSequencer::EndPartitionWrite() {
    const int last = LD_DownloadLastData();
    if (last != 1) {
        Fail(last, "Error during download application last block in Flash");
    }
    CheckPhonePresent();
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Partition download done", m_nSequencerId);
    return 1;
}

int CMultipleFileSequencer::DownloadPartitionBlocks(CPartition& partition, int verify) {
    SendToMmi(KORVANEAPP_THREADTOMMI_PROGRESS, "0", m_nSequencerId);
    const bool fileSystem = IsPageSpareImageForDownload(partition.id);
    AnnouncePartition(partition, true);
    const FlashGeometry g = Geometry();
    const uint64_t bytesPerBlock = BytesPerBlock(g, fileSystem);
    if (partition.index < 1 || partition.index > kMaxPartitions) {
        return WriteFirstBlock(verify);
    }
    const PartitionImage* image = FindImage(partition);
    if (!image) {
        return 0;
    }
    const uint64_t total = static_cast<uint64_t>(image->st.st_size);
    const uint32_t block = g.blockSizeBytes;
    const uint32_t startBlock = static_cast<uint32_t>(GetStartBlock(partition));
    StartPartitionWrite(partition, total, bytesPerBlock);

    std::vector<uint8_t> buffer(static_cast<std::size_t>(bytesPerBlock));
    uint64_t remaining = total;
    uint64_t sent = 0;
    uint64_t offset = 0;
    uint32_t current = startBlock;
    // A block the loader reports bad goes again, to a reservoir block; the reservoir bounds the tries.
    const uint64_t mostSends = uint64_t{m_LoaderParams.ReservoirSize} + 2;
    uint64_t sendsOfBlock = 0;
    uint64_t shown = 0;
    int result = 1;
    while (remaining > 0 && result == 1) {
        // Written in place since it was opened: no more of it goes.
        if (!ImageUnchanged(partition, *image)) {
            return 0;
        }
        const uint32_t thisBlock = current;
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(remaining, bytesPerBlock));
        const long n =
            platform::file::ReadAt(image->fd.Get(), reinterpret_cast<char*>(buffer.data()), want, offset);
        if (n < 0) {
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                      platform::file::Describe(image->path, {platform::file::ReadStatus::Failed, errno}, 0),
                      m_nSequencerId);
            return 0;
        }
        // Cut short since it was opened: what is left of it is not sent as the whole image.
        if (static_cast<std::size_t>(n) != want) {
            ImageUnchanged(partition, *image, true);
            return 0;
        }
        ++sendsOfBlock;
        result = LD_LoadData(thisBlock, std::span(buffer.data(), want), verify);
        if (result == 1) {
            sent += want;
            // The window waits on each report: a value it already shows is not sent again.
            if (const uint64_t progress = DownloadProgress(sent, total); progress != shown) {
                SendToMmi(KORVANEAPP_THREADTOMMI_PROGRESS, std::to_string(progress), m_nSequencerId);
                shown = progress;
            }
            ++current;
            offset += want;
            remaining -= want;
            sendsOfBlock = 0;
        } else if ((result == COMERR_TARGET_WRITE || result == COMERR_TARGET_WRITE_VERIFY) &&
                   IsNandOrPellix() != 0) {
            if (sendsOfBlock >= mostSends) {
                Fail(COMERR_TARGET_RESERVOIR_FULL, "NandFlash reservoir is Full");
            }
            // The same bytes again, read from the same offset.
            const uint32_t again = static_cast<uint32_t>(uint64_t{thisBlock} * block);
            if (again == static_cast<uint32_t>(partition.offset)) {
                if (HasProtectedHeader(partition)) {
                    LD_SetAesHeader(1);
                }
                LD_StartPartition(fileSystem ? 1 : 0, partition);
            }
            LD_SetAddress(again);
            result = 1;
        } else {
            // Blocks left unwritten: the partition is not done.
            return result;
        }
    }
    // Written in place while it went: the phone holds a mix of two files.
    if (!ImageUnchanged(partition, *image)) {
        return 0;
    }
    return EndPartitionWrite();
}

int CMultipleFileSequencer::DownloadPartitionFile(CPartition& partition, int verify) {
    // Only the send by a judged length keeps a file rewritten meanwhile from reaching the phone past
    // that length: without it the partition goes no further, and never by the file's name.
    if (!m_Link.CanSendFile()) {
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                  platform::text::Format("Download Partition_%d : Error Link : %s has no "
                                         "KORVANE_ComSendFileCmd to send the image through the RAM buffer",
                                         partition.index, LinkLibraryName().c_str()),
                  m_nSequencerId);
        return 0;
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_PROGRESS, "0", m_nSequencerId);
    AnnouncePartition(partition, false);
    const PartitionImage* image = FindImage(partition);
    if (!image) {
        return 0;
    }
    // The margin is judged on the length of the file as the run opened it, and the link sends that many
    // bytes of this same file, whatever takes the name or however the file grows meanwhile.
    StartPartitionWrite(partition, static_cast<uint64_t>(image->st.st_size),
                        BytesPerBlock(Geometry(), IsPageSpareImageForDownload(partition.id)));
    if (!ImageUnchanged(partition, *image)) {
        return 0;
    }
    const int result = LD_LoadFile(partition, *image, verify);
    if (result != 1) {
        return result;
    }
    return EndPartitionWrite();
}
