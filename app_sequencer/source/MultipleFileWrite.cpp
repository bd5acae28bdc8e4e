// The programming step: each selected partition of the main and then the Tolvo table, block by block
// with bad-block resends or streamed by the link library, framed by the loader's CRC check; and the
// per-partition loader commands it is built from.

#include "app_sequencer/source/MultipleFileSequencer.h"
#include "app_sequencer/source/PartitionFiles.h"

#include "app_target/source/HeldChange.h"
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
// Ten minutes for a single write, against one second for the writes WriteTimeoutMs does not single
// out.
constexpr int kNorUsbWriteTimeoutMs = 600000;
constexpr int kCrcTimeoutMs = 60000;
// A table entry with this value has no CRC to compare: it is programmed without the check even
// when the run asks for one.
constexpr uint32_t kNoCrc = 0xFFFFFFFFu;
// This buffer type and the next make ThroughRamBuffer choose the streamed download; other values
// lead to the block loop.
constexpr uint32_t kRxBufferDdram = 3;
constexpr uint32_t kRxBufferExternalRam = 6;

// Asked before the partition starts, when its first block is sent again and before the CRC
// verdict, because the header flag is sent anew at each of these points.
bool HasProtectedHeader(const CPartition& p) {
    constexpr uint32_t both = PARTITION_ATTR_PROTECTED | PARTITION_ATTR_HEADER;
    return (p.attribute_flags & both) == both;
}

// Saturates where a plain cast would wrap: 0x100000001 becomes 0xFFFFFFFF, not 1.
uint32_t ClampU32(uint64_t value) {
    return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

std::string JoinNames(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

// A phone's line for the files of the release changed since START: each one named, what the run goes
// on with, and what takes the new release.
std::string ReleaseChangeLine(const std::vector<HeldFileChange>& changes) {
    std::vector<std::string> named;
    std::vector<std::string> checked;
    std::vector<std::string> held;
    bool main = false;
    bool tolvo = false;
    for (const HeldFileChange& c : changes) {
        named.push_back(c.path + (c.change == HeldChange::Removed ? " removed" : " changed"));
        (c.checked ? checked : held).push_back(c.path);
        main = main || c.main;
        tolvo = tolvo || c.tolvo;
    }
    const char* files = changes.size() == 1 ? "the file" : "the files";
    std::string kept;
    // An empty `held` is read as "all were checked", so the list of changes must not be empty.
    // TellReleaseChangedSinceStart returns early in that case. When both kinds occur, the files
    // are named by kind.
    if (held.empty()) {
        kept = std::string(files) + " START checked";
    } else if (checked.empty()) {
        kept = std::string(files) + " START held";
    } else {
        kept = "the files START checked (" + JoinNames(checked) + ") and held (" + JoinNames(held) + ")";
    }
    return JoinNames(named) + " since START: this run goes on with " + kept +
           "; to take the new release, update the " + (main && tolvo ? "MD5 lists" : "MD5 list") +
           ", STOP and START, and replug the phones plugged before that START";
}

// Progress after `sent` of `total` bytes, as the system counts it.
uint64_t DownloadProgress(uint64_t sent, uint64_t total) {
    // Dividing before multiplying keeps large sizes from overflowing. For 4096 of 40960 bytes this
    // is 409 * 100 / 4096 + 1 = 10; a complete transfer gives 101.
    if (total >= 10) {
        return sent / 10 * 100 / (total / 10) + 1;
    }
    // Below ten bytes total / 10 would be zero, so the plain formula is used: 3 of 9 bytes gives
    // 34. An empty total gives 1 instead of a division by zero.
    return total == 0 ? 1 : sent * 100 / total + 1;
}

} // namespace

// A result other than 1 ends the run in FailLink, so callers get nothing but 1 back and may ignore
// it.
int CMultipleFileSequencer::SendLoaderCommand(int command, std::span<const uint8_t> tx, const char* ownText,
                                              int timeoutMs) {
    const int result = m_Link.Send(command, tx, {}, timeoutMs);
    if (result != 1) {
        FailLink(result, ownText);
    }
    return 1;
}

// Any non-zero value is sent as 1, in four little-endian bytes.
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

// Adds the info line and passes the partition's id to the base class's overload. A non-zero first
// argument means that pages travel with their spare bytes.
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

// The command carries a fixed 1 and takes nothing from the arguments. It calls Fail directly, so a
// broken link shows the same text as a refusal by the loader.
int CMultipleFileSequencer::LD_StartPartition(uint8_t, const CPartition&) {
    uint8_t bytes[4];
    WriteU32Le(1, bytes);
    const int result = m_Link.Send(CMD_LD_START_PARTITION, bytes, {}, kCommandTimeoutMs);
    if (result != 1) {
        Fail(result, "Error during Set Start Partition");
    }
    return 1;
}

// The answer is two little-endian counts, corrections in bytes 0 to 3 and errors in bytes 4 to 7.
// Both are just reported: a non-zero error count still returns 1, and the result tells whether the
// query itself worked.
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

// Fail does not come back, so the cases that call it need no break. Cases that set `text` share
// one Fail after the switch, and those that leave it null end in the general message with the
// length.
int CMultipleFileSequencer::DecodeWriteResult(int result, uint32_t blockNumber, int64_t length) {
    const char* text = nullptr;
    switch (result) {
    case 1:
        return 1;
    case COMERR_TARGET_USB:
        Fail(result, "Error during USB communication");
    case COMERR_TRANSFER:
        // On a serial link this code is no USB stall, so it leaves the switch without a text and
        // gets the general message.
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
        // Handed back rather than failed, so that DownloadPartitionBlocks can send the block again
        // on NAND and Pellix. On NOR the caller ends the run with it.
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

// The statistics are asked for even after a bad block. A failed query replaces the result of a
// good write only; a bad-block code is kept, because the resend in DownloadPartitionBlocks depends
// on it.
int CMultipleFileSequencer::AfterWrite(int result, int verify) {
    if (IsNandOrPellix() != 0 && verify != 0) {
        const int status = ReportEccStatus(WriteTimeoutMs());
        if (status != 1 && result == 1) {
            return status;
        }
    }
    return result;
}

// DecodeWriteResult runs first and ends the run on a fatal code, so the ECC query follows just a
// good write or a reported bad block.
int CMultipleFileSequencer::LD_LoadData(uint32_t blockNumber, std::span<const uint8_t> data, int verify) {
    const int sent = m_Link.Send(CMD_LD_LOAD_DATA, data, {}, WriteTimeoutMs());
    return AfterWrite(DecodeWriteResult(sent, blockNumber, static_cast<int64_t>(data.size())), verify);
}

int CMultipleFileSequencer::LD_LoadFile(const HeldFile& image, int verify) {
    // The link reads the held copy itself, by a name of its descriptor: START's bytes, whole, whatever
    // became of the release folder. A file beyond the command's 32-bit length is the link's to refuse.
    const int sent = m_Link.SendFileByName(CMD_LD_LOAD_DATA, platform::file::NameOfOpened(image.copy.Get()),
                                           WriteTimeoutMs());
    // The whole image goes in one command, so no block or length is known here: a bad-block
    // warning names block 0, and the general failure shows a size of -1.
    return AfterWrite(DecodeWriteResult(sent, 0, -1), verify);
}

// ProcessWriteCmd calls this twice per partition: before the download with the table's CRC and
// length, and after it with 0 and 0 to get the verdict.
int CMultipleFileSequencer::LD_CheckCrc(uint32_t expected, uint32_t length) {
    uint8_t bytes[8];
    WriteU32Le(expected, bytes);
    WriteU32Le(length, bytes + 4);
    const int result = m_Link.Send(CMD_LD_CHECK_CRC, bytes, {}, kCrcTimeoutMs);
    if (result == 1 && IsNandOrPellix() != 0) {
        const int status = ReportEccStatus(kCrcTimeoutMs);
        // Just these two codes from the status query overrule a good CRC answer; another failure
        // of the query leaves the result at 1.
        if (status == COMERR_TARGET_CRC || status == COMERR_TARGET_READ) {
            return status;
        }
    }
    return result;
}

int CMultipleFileSequencer::LD_DownloadLastData() {
    // On USB no command is sent and success is returned at once, which is why EndPartitionWrite
    // checks afterwards that the phone is still there.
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
    // The length of the file START held, the one the partition gets: one that was not there changes
    // nothing.
    const HeldFile* image = HeldImage(partition);
    if (image == nullptr || !image->Held()) {
        return;
    }
    // The margin uses the full file length, spare bytes included, while image_size ends up with
    // data bytes alone. The margin goes negative for an image that is too long: size 0x1000 and
    // image 0x1800 give -0x800.
    auto length = static_cast<int64_t>(image->size);
    // Size minus image size, as the table's reader takes it, of the file the partition gets.
    partition.margin = static_cast<int>(static_cast<uint32_t>(partition.size) - ClampU32(image->size));
    const FlashGeometry g = Geometry();
    if (IsPageSpareImage(partition.id) && g.pageSize != 0) {
        // The file holds each page with its spare bytes: its pages count in pages with spare.
        const int64_t rawPage = int64_t{g.pageSize} + g.spareSize;
        // Rounded up, so an incomplete last page also counts. With 2048-byte pages and 64 spare
        // bytes, 4224 bytes are 2 pages and 4096 data bytes.
        const int64_t pages = (length + rawPage - 1) / rawPage;
        // A file shorter than one page's spare bytes would come out negative: 10 bytes count as
        // one page, and 10 - 64 is held at 0.
        length = std::max<int64_t>(0, length - pages * g.spareSize);
    }
    // The record holds the 32-bit value of block 0's table: a longer file counts as 0xFFFFFFFF bytes.
    partition.image_size = static_cast<int>(ClampU32(static_cast<uint64_t>(length)));
}

// Searches the main table from entry 1, whether entries are selected or not, and returns a copy of
// the first match, or a default record. HeldImage goes by a record's place in the tables, so it
// finds no image for such a copy.
CPartition CMultipleFileSequencer::FindPartitionByAddress(uint32_t address) const {
    for (int i = 1; i < kPartitionSlots; ++i) {
        const CPartition& p = m_MainPartitions[static_cast<std::size_t>(i)];
        // Kept in 64 bits so that a partition reaching the top of the address range does not wrap:
        // 0xFFFF0000 + 0x10000 stays 0x100000000. The end is exclusive, and a size of 0 matches no
        // address.
        const uint64_t offset = static_cast<uint32_t>(p.offset);
        if (offset <= address && address < offset + static_cast<uint32_t>(p.size)) {
            return p;
        }
    }
    return CPartition();
}

int CMultipleFileSequencer::GetStartBlock(const CPartition& partition) const {
    const uint32_t block = m_FlashCommon.BlockSizeBytes;
    // Rounds down: offset 0x40000 with blocks of 0x20000 gives block 2. A block size that is not
    // yet known gives 0 instead of a division by zero.
    return block == 0 ? 0 : static_cast<int>(static_cast<uint32_t>(partition.offset) / block);
}

// Has to come before the partition's data, because it also sets the transfer sizes on the link
// record that the following sends work with.
void CMultipleFileSequencer::AnnouncePartition(const CPartition& partition, bool rawTransfer) {
    const uint8_t fileSystem = IsPageSpareImageForDownload(partition.id) ? 1 : 0;
    // NOR gets no mode command; the partition number that follows is sent for each memory type.
    if (IsNor() == 0) {
        LD_SetPartitionMode(fileSystem, partition);
    }
    LD_SetPartitionNumber(partition.index);
    if (HasProtectedHeader(partition)) {
        LD_SetAesHeader(1);
    }
    // The raw size needs both a block-wise download and an image with spare bytes. The streamed
    // path passes false and keeps the normal size even for such an image.
    const uint32_t size =
        rawTransfer && fileSystem != 0 ? m_LoaderParams.TransferRawSize : m_LoaderParams.TransferSize;
    m_Link.Record().transfer_size = size;
    m_Link.Record().packet_size = size;
}

bool CMultipleFileSequencer::MarginFails(const CPartition& partition, uint64_t imageBytes) {
    const uint64_t bytesPerBlock = BytesPerBlock(Geometry(), IsPageSpareImageForDownload(partition.id));
    const uint32_t block = m_FlashCommon.BlockSizeBytes;
    if (bytesPerBlock == 0 || block == 0) {
        return false; // a geometry the gate refused
    }
    // The partition's size rounds down to whole blocks and the image rounds up. With 131072 bytes
    // per block, an image of 262145 bytes needs 3 blocks and does not fit a partition of 262144
    // bytes, which has 2.
    const uint64_t partitionBlocks = uint64_t{static_cast<uint32_t>(partition.size)} / block;
    const uint64_t imageBlocks = (imageBytes + bytesPerBlock - 1) / bytesPerBlock;
    if (imageBlocks <= partitionBlocks) {
        return false;
    }
    TellMarginFails(partition);
    return true;
}

void CMultipleFileSequencer::TellMarginFails(const CPartition& partition) {
    // It would run into the next partition.
    SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
              platform::text::Format(" Error during erase or programm partition : %d Name : %s ",
                                     partition.index, partition.name.c_str()),
              m_nSequencerId);
    SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "Check block margin", m_nSequencerId);
}

bool CMultipleFileSequencer::RunWrites() const {
    const int cmd = m_pTarget->GetScenario()->GetCmdType();
    // An upload takes the place of the write, so a command with both bits set does not count as
    // writing.
    return (cmd & CMD_TYPE_WRITE) != 0 && (cmd & CMD_TYPE_UPLOAD) == 0;
}

// The pointers lead into the member arrays and not to copies, which HeldImage needs to find the
// image. When both tables use position 1, the order is main 1, Tolvo 1, then position 2.
std::vector<CPartition*> CMultipleFileSequencer::PartitionsToWrite() {
    std::vector<CPartition*> entries;
    for (int i = 1; i < kPartitionSlots; ++i) {
        for (int table = 0; table < 2; ++table) {
            CPartition& p = table == 0 ? m_MainPartitions[static_cast<std::size_t>(i)]
                                       : m_TolvoPartitions[static_cast<std::size_t>(i)];
            const int selected = table == 0 ? m_bMainSelected : m_bTolvoSelected;
            if (selected == 1 && p.selected == 1 && p.index != -1) {
                entries.push_back(&p);
            }
        }
    }
    return entries;
}

void CMultipleFileSequencer::RefuseImagesNotHeld() {
    if (!RunWrites()) {
        return;
    }
    bool missing = false;
    for (const CPartition* p : PartitionsToWrite()) {
        // FindImage stands on the left so that it runs for each entry. With `missing` first, the
        // warnings would stop after the first absent image.
        missing = FindImage(*p) == nullptr || missing;
    }
    if (missing) {
        Fail(0, "Error during Download Partition");
    }
}

void CMultipleFileSequencer::RefuseImagesPastTheirPartitions(bool geometryKnown) {
    if (!RunWrites()) {
        return;
    }
    bool past = false;
    for (const CPartition* p : PartitionsToWrite()) {
        const HeldFile* image = HeldImage(*p);
        // An image that is not there has no length to judge; RefuseImagesNotHeld is the one that
        // reports it.
        if (image == nullptr || !image->Held()) {
            continue;
        }
        if (geometryKnown) {
            // The check comes before `past`, so that each image that is too long gets its own
            // warning before the run ends.
            past = MarginFails(*p, image->size) || past;
        } else if (ImageOverrunsPartition(*p, image->size)) {
            // Whatever the phone's blocks: told before the boot ROM burns or loads anything.
            TellMarginFails(*p);
            past = true;
        }
    }
    if (past) {
        Fail(0, "Error during Download Partition");
    }
}

// Each entry goes through the same order: arm the CRC check, download, ask for the verdict. An
// empty image is skipped before anything is sent for it, and the first failure ends the run,
// leaving later entries unwritten.
int CMultipleFileSequencer::ProcessWriteCmd() {
    const int cmd = m_pTarget->GetScenario()->GetCmdType();
    const bool crc = (cmd & CMD_TYPE_CRC) != 0;
    const int verify = (cmd & CMD_TYPE_VERIFY) != 0 ? 1 : 0;
    if (m_pTarget->GetBootRomBurnOtp() == 1) {
        int secure = 0;
        LD_ChipSetIsSecure(m_pTarget->GetOtpSecureAddress(), secure);
        m_bSecureChip = secure;
    }
    for (CPartition* entry : PartitionsToWrite()) {
        CPartition& p = *entry;
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                  platform::text::Format(verify != 0 ? " => Programming and Verifying Partition_%d "
                                                     : " => Programming Partition_%d ",
                                         p.index),
                  m_nSequencerId);
        // Empty when the file START held holds no byte, whatever the table's reader saw.
        if (const HeldFile* image = HeldImage(p); image != nullptr && image->Held() && image->size == 0) {
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                      platform::text::Format("Partition_%d %s is empty. Nothing to program.", p.index,
                                             p.name.c_str()),
                      m_nSequencerId);
            continue;
        }
        // Decided once per partition, so that the arming before the download and the verdict after
        // it go together.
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
        if (ThroughRamBuffer()) {
            // The streamed path has no block loop to report progress from, so the forwarding is
            // switched on before the transfer starts.
            SetProgressForwarded(1);
            r = DownloadPartitionFile(p, verify);
        } else {
            r = DownloadPartitionBlocks(p, verify);
        }
        // Covers a 0 for a missing or unreadable image as well as a bad-block code that was not
        // resolved by a resend.
        if (r != 1) {
            Fail(r, "Error during Download Partition");
        }
        if (checked) {
            // The header flag was last sent while the partition was being written and is sent
            // again for the check.
            if (HasProtectedHeader(p)) {
                LD_SetAesHeader(1);
            }
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                      platform::text::Format("Wait while checking CRC32 for Partition: %s ", p.name.c_str()),
                      m_nSequencerId);
            // Zeros in place of a CRC and length ask for the result of the check armed before the
            // download.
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
    return 1;
}

// The record's address tells its table and position, and the same position picks the file in that
// table's release: m_TolvoPartitions[3] takes image 3 of m_TolvoRelease. The result can be null or
// a file that is not held, so callers test both.
const HeldFile* CMultipleFileSequencer::HeldImage(const CPartition& partition) const {
    for (std::size_t table = 0; table < 2; ++table) {
        const std::array<CPartition, kPartitionSlots>& records =
            table == 0 ? m_MainPartitions : m_TolvoPartitions;
        const SharedHeldTable& release = table == 0 ? m_MainRelease : m_TolvoRelease;
        // std::less: a record of neither table is no element of either array.
        const std::less<const CPartition*> before;
        if (!before(&partition, records.data()) && before(&partition, records.data() + records.size())) {
            return release ? release->images[static_cast<std::size_t>(&partition - records.data())].get()
                           : nullptr;
        }
    }
    return nullptr;
}

// The boot file is taken from the main release alone. Unlike HeldImage, a non-null result is
// already known to be held.
const HeldFile* CMultipleFileSequencer::HeldSwBoot() const {
    const HeldFile* boot = m_MainRelease ? m_MainRelease->boot.get() : nullptr;
    return boot != nullptr && boot->Held() ? boot : nullptr;
}

const HeldFile* CMultipleFileSequencer::FindImage(const CPartition& partition) {
    const HeldFile* image = HeldImage(partition);
    if (image != nullptr && image->Held()) {
        return image;
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
              platform::text::Format("Download Partition_%d : Error File : %s is missing ", partition.index,
                                     partition.path.c_str()),
              m_nSequencerId);
    // What START's open found, for the operator to mend.
    std::string why = UnusableTableName(partition.path);
    // The order of the tests matters: an unusable name explains the failure best, and a null image
    // has to be caught before the last branch reads its path and result.
    if (!why.empty()) {
        why = partition.path.empty() ? why : partition.path + ": " + why;
    } else if (image == nullptr) {
        why = partition.path + " is not in the release START held";
    } else {
        why = platform::file::Describe(image->path, image->result, std::numeric_limits<std::size_t>::max());
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, why, m_nSequencerId);
    return nullptr;
}

void CMultipleFileSequencer::TellReleaseChangedSinceStart() {
    const std::vector<HeldFileChange> changes = ChangesSinceStart(m_MainRelease.get(), m_TolvoRelease.get());
    if (changes.empty()) {
        return;
    }
    // The main log names each file once in the run, on the line of the first phone to find it changed;
    // the page of every phone names them all.
    std::vector<HeldFileChange> unlogged;
    for (const HeldFileChange& c : changes) {
        // exchange returns the old value, so when several slots find the same change at once, just
        // one of them sees false and logs the file.
        if (!c.file->changeLogged.exchange(true)) {
            unlogged.push_back(c);
        }
    }
    const std::string line = ReleaseChangeLine(changes);
    // When this phone is the first to find each of the changes, one message serves both page and
    // log. With three changes, one of them already logged, the page line names three files and the
    // log line two.
    if (unlogged.size() == changes.size()) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, line, m_nSequencerId);
        return;
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_PAGE_INFO, line, m_nSequencerId);
    if (!unlogged.empty()) {
        SendToMmi(KORVANEAPP_THREADTOMMI_LOG_INFO, ReleaseChangeLine(unlogged), m_nSequencerId);
    }
}

bool CMultipleFileSequencer::ThroughRamBuffer() const {
    const uint32_t rx = m_LoaderParams.RxBufferType;
    return rx == kRxBufferDdram || rx == kRxBufferExternalRam;
}

// Call it after AnnouncePartition. The start command goes out before the address, and the data
// that follows is written from that address on.
uint32_t CMultipleFileSequencer::StartPartitionWrite(const CPartition& partition) {
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
              platform::text::Format("Download Partition_%d %s", partition.index, partition.name.c_str()),
              m_nSequencerId);
    LD_StartPartition(IsPageSpareImageForDownload(partition.id) ? 1 : 0, partition);
    uint32_t address = static_cast<uint32_t>(uint64_t{static_cast<uint32_t>(GetStartBlock(partition))} *
                                             m_FlashCommon.BlockSizeBytes);
    // On NOR the flash does not begin at address 0 for the loader, so the application's base
    // address is added to the block address.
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
    // Needed most on USB, where LD_DownloadLastData returns 1 without talking to the phone.
    CheckPhonePresent();
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Partition download done", m_nSequencerId);
    return 1;
}

// Sends the image one flash block per command. 1 means the whole image is written, 0 that the held
// copy is missing or could not be read; another value is the write result that stopped it.
int CMultipleFileSequencer::DownloadPartitionBlocks(CPartition& partition, int verify) {
    SendToMmi(KORVANEAPP_THREADTOMMI_PROGRESS, "0", m_nSequencerId);
    const bool fileSystem = IsPageSpareImageForDownload(partition.id);
    AnnouncePartition(partition, true);
    const FlashGeometry g = Geometry();
    const uint64_t bytesPerBlock = BytesPerBlock(g, fileSystem);
    // An index outside the partition range means the first block, which has its own write path.
    // The announcement above has already been made for it.
    if (partition.index < 1 || partition.index > kMaxPartitions) {
        return WriteFirstBlock(verify);
    }
    const HeldFile* image = FindImage(partition);
    if (image == nullptr) {
        return 0;
    }
    const uint64_t total = image->size;
    const uint32_t block = g.blockSizeBytes;
    const uint32_t startBlock = static_cast<uint32_t>(GetStartBlock(partition));
    StartPartitionWrite(partition);

    std::vector<uint8_t> buffer(static_cast<std::size_t>(bytesPerBlock));
    uint64_t remaining = total;
    uint64_t sent = 0;
    uint64_t offset = 0;
    uint32_t current = startBlock;
    // A block the loader reports bad goes again, to a reservoir block; the reservoir bounds the tries.
    const uint64_t mostSends = uint64_t{m_LoaderParams.ReservoirSize} + 2;
    // Counts the sends of the current block and starts again with the next one. With a reservoir
    // of 40 blocks the limit is 42, so the run ends when the 42nd send of a block fails too.
    uint64_t sendsOfBlock = 0;
    uint64_t shown = 0;
    int result = 1;
    while (remaining > 0 && result == 1) {
        const uint32_t thisBlock = current;
        // The last piece may be shorter than a block and is sent at its real length, without
        // padding.
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(remaining, bytesPerBlock));
        const long n =
            platform::file::ReadAt(image->copy.Get(), reinterpret_cast<char*>(buffer.data()), want, offset);
        // Nobody shortens the held copy: a short read is a read error too.
        if (n < 0 || static_cast<std::size_t>(n) != want) {
            const int error = n < 0 ? errno : EIO;
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                      "START's copy of " + platform::file::Describe(
                                               image->path, {platform::file::ReadStatus::Failed, error}, 0),
                      m_nSequencerId);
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
            // Block number, file offset and remaining count move together and just after a good
            // write. On a bad block they stay, so the next turn reads and sends the same bytes.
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
            // True when the failed block is the partition's first: block 2 of 0x20000 bytes is
            // address 0x40000. The partition is then opened again, header flag first, as its start
            // went out with the lost block.
            if (again == static_cast<uint32_t>(partition.offset)) {
                if (HasProtectedHeader(partition)) {
                    LD_SetAesHeader(1);
                }
                LD_StartPartition(fileSystem ? 1 : 0, partition);
            }
            // The address is set back to the failed block. The application's base address is not
            // added, since this branch runs on NAND and Pellix alone.
            LD_SetAddress(again);
            // Clears the bad-block code; otherwise the loop condition would end the download with
            // blocks still unsent.
            result = 1;
        } else {
            // Blocks left unwritten: the partition is not done.
            return result;
        }
    }
    return EndPartitionWrite();
}

// The whole image goes out in one command, so there is no resend of a single block here: a
// bad-block code returns to ProcessWriteCmd, which ends the run.
int CMultipleFileSequencer::DownloadPartitionFile(CPartition& partition, int verify) {
    SendToMmi(KORVANEAPP_THREADTOMMI_PROGRESS, "0", m_nSequencerId);
    AnnouncePartition(partition, false);
    const HeldFile* image = FindImage(partition);
    if (image == nullptr) {
        return 0;
    }
    StartPartitionWrite(partition);
    const int result = LD_LoadFile(*image, verify);
    if (result != 1) {
        return result;
    }
    return EndPartitionWrite();
}
