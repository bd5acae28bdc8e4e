// Upload: the selected partitions of the main table, by partition size or by image size, or a custom
// range, read back from the flash into files.

#include "app_sequencer/source/MultipleFileSequencer.h"
#include "app_sequencer/source/PartitionFiles.h"

#include "app_target/source/TableFile.h"
#include "platform/file/File.h"
#include "platform/path/Path.h"
#include "platform/text/Format.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace {

// A partition id at or above this value counts as a raw image, one whose file keeps the spare
// bytes of each page. LD_UploadData tests both ends of the range against it.
constexpr int kFirstRawId = 113;

// Both bits have to be set; a partition with just one of them gets no header flag.
bool HasProtectedHeader(const CPartition& p) {
    constexpr uint32_t both = PARTITION_ATTR_PROTECTED | PARTITION_ATTR_HEADER;
    return (p.attribute_flags & both) == both;
}

} // namespace

// Returns 1 after a partition or binary upload, LD_UploadData's own result for a custom range, and
// 0 after the trace for an option it does not know.
int CMultipleFileSequencer::ProcessUploadCmd() {
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, " => Uploading data...", m_nSequencerId);
    const CScenario* scenario = m_pTarget->GetScenario();
    const std::string ident = ProductIdentityText(m_ProductId, m_nProductIdLength, m_nSequencerId);
    const int option = scenario->GetEraseUploadOption();
    int result = 0;
    if (option == ERASE_UPLOAD_CUSTOM) {
        const std::string name = CustomUploadName(m_strWorkFolder, m_pTarget->GetUploadFile(), ident);
        result = LD_UploadData(scenario->GetOffset(), scenario->GetLength(), name, option);
    } else if (option == ERASE_UPLOAD_PARTITION || option == ERASE_UPLOAD_BINARY) {
        // Set before the loop, so a table with nothing selected, or with each entry skipped, still
        // ends in "Upload done".
        result = 1;
        // Partition and binary uploads stay in the table's folder: a name with a folder is ignored.
        const std::string uploadName = PlainUploadName(m_pTarget->GetUploadFile());
        const std::string mainFile = platform::path::ResolveGiven(m_strWorkFolder, m_strMainFile).string();
        // Entry 0 stands for the first block and is passed over. The Tolvo table is not walked
        // here.
        for (int i = 1; i < kPartitionSlots; ++i) {
            const CPartition& p = m_MainPartitions[static_cast<std::size_t>(i)];
            if (p.selected != 1 || p.index == -1) {
                continue;
            }
            int r = 1;
            if (option == ERASE_UPLOAD_BINARY) {
                SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                          platform::text::Format("=> Uploading %s", p.path.c_str()), m_nSequencerId);
                const std::optional<uint64_t> length = MainFolderImageLength(p);
                // This tests for an absent file, not for an empty one. The entry is skipped with a
                // warning and the loop goes on with the next.
                if (!length) {
                    SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "Nothing to upload", m_nSequencerId);
                    continue;
                }
                // The cap keeps a file length beyond 32 bits from wrapping: 0x100000010 would
                // otherwise be read as 16 bytes.
                r = LD_UploadData(static_cast<uint32_t>(p.offset),
                                  static_cast<uint32_t>(std::min<uint64_t>(*length, 0xFFFFFFFFu)),
                                  BinaryUploadName(m_strMainFolder, uploadName, p.path, ident), option);
            } else {
                SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                          platform::text::Format("=> Uploading Partition_%d", p.index), m_nSequencerId);
                // Without this test a size of -1 would become a length of 4294967295 in the cast
                // below.
                if (p.size < 0) {
                    SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "Nothing to upload", m_nSequencerId);
                    continue;
                }
                r = LD_UploadData(static_cast<uint32_t>(p.offset), static_cast<uint32_t>(p.size),
                                  PartitionUploadName(m_strMainFolder, mainFile, uploadName, ident, i),
                                  option);
            }
            if (r != 1) {
                Fail(r, "Error in LD_UploadData");
            }
        }
    } else {
        SeqTraceInfo("Wrong upload option\n");
    }
    if (result == 1) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Upload done", m_nSequencerId);
    }
    return result;
}

std::optional<uint64_t> CMultipleFileSequencer::MainFolderImageLength(const CPartition& partition) const {
    // The image START held, when it is the main folder's file: an entry without the Tolvo flag, or one
    // whose Tolvo folder is the main folder.
    const HeldFile* image = HeldImage(partition);
    const std::optional<std::filesystem::path> own = TableFilePath(m_strMainFolder, partition.path);
    // An entry without the Tolvo flag is settled here: with no held copy the answer is none, and
    // the folder is not searched. For a Tolvo entry the held copy counts when its path equals the
    // one the main folder gives.
    if (partition.tolvo != 1 || (image != nullptr && image->Held() && own && image->path == own->string())) {
        return image != nullptr && image->Held() ? std::optional<uint64_t>(image->size) : std::nullopt;
    }
    // START held the Tolvo folder's file for the download; the upload reads back as much as the main
    // folder's file of that name holds.
    std::string shown;
    std::string why;
    struct stat st {};
    platform::file::ReadResult result;
    const platform::file::Fd fd = OpenTableFile(m_strMainFolder, partition.path, shown, why, st, result);
    // A failed open is silent here; the caller turns the missing length into its "Nothing to
    // upload" warning.
    return fd.Valid() ? std::optional<uint64_t>(static_cast<uint64_t>(st.st_size)) : std::nullopt;
}

int CMultipleFileSequencer::LD_UploadData(uint32_t start, uint32_t length, const std::string& fileName,
                                          int option) {
    // The partitions at both ends of the range come from the main table. The first decides mode,
    // number and header flag, the last just the warnings. With start 0x1000 and length 0x1000 the
    // last is looked up at 0x1FFF; a zero length looks up start itself, as length - 1 would wrap.
    const CPartition first = FindPartitionByAddress(start);
    // The range's last byte, not the one after it.
    const CPartition last = FindPartitionByAddress(length == 0 ? start : start + (length - 1));
    const FlashGeometry g = Geometry();
    uint64_t bytes = length;
    bool raw = false;
    if (first.id != -1) {
        // Without a page size the length cannot be converted between data and raw bytes, so it
        // stays as given and no mode is sent.
        if (IsNandOrPellix() != 0 && g.pageSize != 0) {
            const uint64_t page = g.pageSize;
            const uint64_t rawPage = page + g.spareSize;
            const bool rawImage = first.id >= kFirstRawId;
            const bool binaryOfRawImage = option == ERASE_UPLOAD_BINARY && rawImage;
            switch (m_pTarget->GetScenario()->GetUploadMode()) {
            case UPLOAD_MODE_STANDARD:
                if (binaryOfRawImage) {
                    // With 2048-byte pages and 64 spare bytes, a file of 211200 bytes is 100 raw
                    // pages and gives 204800 data bytes. An incomplete page at the end is dropped
                    // by the division.
                    bytes = bytes / rawPage * page; // the flash gives the data bytes alone
                }
                break;
            case UPLOAD_MODE_RAW:
                raw = true;
                // The file length of a raw image already includes the spare bytes. Other lengths
                // count data bytes and have to grow.
                if (!binaryOfRawImage) {
                    bytes = RawBytesOfPages(bytes, page, rawPage);
                }
                break;
            case UPLOAD_MODE_AUTO:
                // The first partition's kind decides for the whole range, even when the range runs
                // on into a partition of the other kind.
                raw = rawImage;
                if (raw && !binaryOfRawImage) {
                    bytes = RawBytesOfPages(bytes, page, rawPage);
                }
                // The lower bound keeps out a range that ends in no partition, whose id is -1, so
                // it raises no warning about mixed types.
                if (rawImage && last.id >= 1 && last.id < kFirstRawId) {
                    SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                              "-> Different partition types, Upload will be done in RAW mode",
                              m_nSequencerId);
                } else if (!rawImage && last.id >= kFirstRawId) {
                    SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                              "-> Different partition types, Upload will be done in Standard mode",
                              m_nSequencerId);
                }
                break;
            default:
                break;
            }
            LD_SetPartitionMode(raw ? 1 : 0, first);
        }
        LD_SetPartitionNumber(first.index);
    }
    // The flag goes out just for a read that begins at the partition's first byte; a custom range
    // that starts further in leaves it out.
    if (HasProtectedHeader(first) && static_cast<uint32_t>(first.offset) == start) {
        LD_SetAesHeader(1);
    }
    const uint32_t frame = ReadFrameSize(g, raw, UsesUsb());
    // The conversion to raw bytes is done in 64 bits and may pass the 32-bit length of the read,
    // so it is capped here.
    return LD_ReadFlashToFile(start, static_cast<uint32_t>(std::min<uint64_t>(bytes, 0xFFFFFFFFu)), frame,
                              fileName);
}
