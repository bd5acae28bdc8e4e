// The single-binary sequencer's steps on the loader's memory: erase with its estimate, the plain and
// the signed write, and the upload into a file.

#include "app_sequencer/source/PartitionFiles.h"
#include "app_sequencer/source/SingleFileSequencer.h"

#include "platform/path/Path.h"
#include "platform/text/Format.h"

#include <algorithm>
#include <filesystem>
#include <limits>

namespace {

// Carries out the erase, write and upload commands of a single-image run, reporting progress to
// the window and passing failures to Fail. Each command takes its range from the scenario or the
// size of m_AppFile, then hands it to the loader or, for a RAM upload, to the boot ROM. The loader
// phase must have initialised the loader first, since the erase estimate, the layout and the read
// frame all come from m_FlashCommon and the geometry. A signed write also leaves the signature's
// offset in m_nSignatureOffset for the signature phase that follows.
constexpr uint64_t kEraseMarginMs = 10000;
constexpr std::size_t kSignatureOffsetField = 68;
constexpr std::size_t kShortestSignedImage = 73;

} // namespace

int CSingleFileSequencer::ProcessEraseCmd() {
    SeqTraceLevel("CSingleFileSequencer::ProcessEraseCmd()\n", "CALL");
    const CScenario* scenario = m_pTarget->GetScenario();
    const int result = EraseRange(scenario->GetEraseUploadOption(), scenario->GetOffset(),
                                  scenario->GetLength(), static_cast<uint32_t>(m_AppFile.size()));
    if (result != 1) {
        Fail(result, "Error during flash erase");
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Flash erased", m_nSequencerId);
    // On these targets the file system is initialised after the erase and before the write step
    // that may follow.
    if (m_pTarget->GetTargetMorvik() == 1) {
        LD_InitFileSystem();
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "File System Initialized", m_nSequencerId);
    }
    SeqTraceLevel("CSingleFileSequencer::ProcessEraseCmd(), Result:1\n", "END CALL");
    return 1;
}

// Turns the option into an offset and length, tells the user the longest expected wait, and erases
// with twice that wait as timeout. Returns 1 on success; an unknown option gives 0, which the
// caller hands to Fail.
int CSingleFileSequencer::EraseRange(int option, uint32_t offset, uint32_t length, uint32_t appLength) {
    switch (option) {
    case ERASE_UPLOAD_COMPLETE:
        offset = 0;
        length = 0; // the whole device
        break;
    case ERASE_UPLOAD_BINARY:
        // The loader erases the whole device on a length of 0: an empty image erases nothing.
        if (appLength == 0) {
            // Counts as success, so the run goes on to its next step.
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "Application file is empty. Nothing to erase.",
                      m_nSequencerId);
            return 1;
        }
        offset = 0;
        length = appLength;
        break;
    case ERASE_UPLOAD_CUSTOM:
        // Only a warning: the erase still covers the requested length, so with 4096 asked for a
        // 10000-byte image the rest stays unerased. Zero is left out because it means the whole
        // device.
        if (length != 0 && length < appLength) {
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "Custom erase length shorter than Application length",
                      m_nSequencerId);
        }
        break;
    default:
        return 0;
    }
    const uint64_t block = m_FlashCommon.BlockSizeBytes;
    // A memory without blocks (S/D-DRAM) counts none.
    uint64_t blocks = m_FlashCommon.NbBlock;
    // Rounds up to whole blocks, in 64 bits so that a length near 4 GB cannot wrap: 100000 bytes
    // on 65536-byte blocks count as 2. A zero length keeps the device's full block count.
    if (length != 0) {
        blocks = block != 0 ? (uint64_t{length} + block - 1) / block : 0;
    }
    // Milliseconds: 2 blocks at 1000 each plus the margin give 12000, shown as 13 s; 150 blocks
    // give 160000, shown as 2 mn, 40 s.
    const uint64_t estimate = uint64_t{m_FlashCommon.EraseBlockTime} * blocks + kEraseMarginMs;
    if (estimate >= 60000) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                  platform::text::Format("=> Erasing Flash, you must wait for  %d mn, %d s maximum",
                                         static_cast<int>(estimate / 60000),
                                         static_cast<int>(estimate % 60000 / 1000)),
                  m_nSequencerId);
    } else {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                  platform::text::Format("=> Erasing Flash, you should wait for  %d s maximum",
                                         static_cast<int>(estimate / 1000 + 1)),
                  m_nSequencerId);
    }
    // The doubled estimate is capped because the timeout is an int; a plain cast of a larger value
    // could turn negative.
    const int timeoutMs = static_cast<int>(
        std::min<uint64_t>(2 * estimate, static_cast<uint64_t>(std::numeric_limits<int>::max())));
    return LD_EraseFlash(LoaderAddress(offset), length, timeoutMs);
}

// Lays out bottom parameter blocks, main blocks and top parameter blocks end to end, in bytes.
// With ParamBlockSize 4 and DataWidth 2 a parameter block is 8192 bytes; 8 at the bottom put
// lowEnd at 65536, and 127 main blocks of 65536 bring mainEnd to 8388608.
FlashLayout FlashLayoutOf(const FlashCommonParams& common, const NorFlashParams& nor) {
    FlashLayout l;
    l.paramBlock = uint64_t{nor.ParamBlockSize} * common.DataWidth * 1024;
    l.block = common.BlockSizeBytes;
    l.lowEnd = uint64_t{nor.NbBottomParamBlock} * l.paramBlock;
    l.mainEnd = l.lowEnd + uint64_t{common.NbBlock} * l.block;
    l.capacity = l.mainEnd + uint64_t{nor.NbTopParamBlock} * l.paramBlock;
    return l;
}

// Only NOR takes its parameter blocks from m_NorParams; another memory gets a default set, so NOR
// values never shift its capacity.
FlashLayout CSingleFileSequencer::Layout() const {
    return FlashLayoutOf(m_FlashCommon, IsNor() == 1 ? m_NorParams : NorFlashParams{});
}

int CSingleFileSequencer::ProcessWriteCmd() {
    SeqTraceLevel("CSingleFileSequencer::ProcessWriteCmd()\n", "CALL");
    // The image goes to the start of the memory: m_nAppAddress when the memory is bus addressed,
    // otherwise 0.
    const uint32_t address = LoaderAddress(0);
    const int result = m_bSignatureRequested != 0 ? SignedWrite(address) : PlainWrite(address);
    SeqTraceLevel(platform::text::Format("CSingleFileSequencer::ProcessWriteCmd(), Result:%d\n", result),
                  "END CALL");
    return result;
}

int CSingleFileSequencer::PlainWrite(uint32_t address) {
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "=> Downloading application in Flash...", m_nSequencerId);
    int result = BR_LoadData(1, address, m_AppFile);
    if (result != 1) {
        Fail(result, "Error during download application in Flash");
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Download done", m_nSequencerId);
    // Must follow the whole image: on a serial link this sends the closing command for the last
    // block, while over USB it returns 1 at once.
    result = LD_DownloadLastData();
    if (result != 1) {
        Fail(result, "Error during download application last block in Flash");
    }
    return result;
}

// Checks where the signature will go, then writes the image like an unsigned one. The signature
// itself is not written here.
int CSingleFileSequencer::SignedWrite(uint32_t address) {
    // Must come before the read below: the offset field fills bytes 68 to 71 of the image.
    if (m_AppFile.size() < kShortestSignedImage) {
        Fail(0, "Application file too short Signature offset not found ");
    }
    ReadU32Le(m_AppFile.data() + kSignatureOffsetField, m_nSignatureOffset);
    // The whole signature must lie on the device: its last byte may be the device's last.
    const uint64_t length = static_cast<uint64_t>(std::max(m_nSignatureLength, 0));
    // Added in 64 bits, so an offset near 0xFFFFFFFF cannot wrap past the check. With a capacity
    // of 0x800000 and a 256-byte signature, 0x7FFF00 is the highest offset accepted.
    if (uint64_t{m_nSignatureOffset} + length > Layout().capacity) {
        Fail(0, platform::text::Format("Wrong signature offset 0x%08x", m_nSignatureOffset));
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_STATUS,
              platform::text::Format("Signature offset = 0x%08x", m_nSignatureOffset), m_nSequencerId);
    return PlainWrite(address);
}

// Serves both the RAM phase and the loader phase. The scenario's option picks range and file name,
// and the memory type picks who reads the data back.
int CSingleFileSequencer::ProcessUploadCmd() {
    SeqTraceLevel("CSingleFileSequencer::ProcessUploadCmd()\n", "CALL");
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "=> Uploading data...", m_nSequencerId);
    const CScenario* scenario = m_pTarget->GetScenario();
    const std::string ident = ProductIdentityText(m_ProductId, m_nProductIdLength, m_nSequencerId);
    uint32_t offset = 0;
    uint32_t length = 0;
    std::string fileName;
    switch (scenario->GetEraseUploadOption()) {
    case ERASE_UPLOAD_BINARY: {
        // Beside the application file; an upload name with a folder is ignored here.
        const CMemoryDevice* current = m_pTarget->GetCurrentMemoryDevice();
        // The file as the run read it: its folder is this machine's own name, taken as it is.
        const std::filesystem::path appFile = platform::path::ResolveGiven(
            m_strWorkFolder, current != nullptr ? current->GetAppFile() : std::string());
        const std::string uploadName = PlainUploadName(m_pTarget->GetUploadFile());
        // Reads back as many bytes as the application file holds, from offset 0, so the result can
        // be compared with it.
        length = static_cast<uint32_t>(m_AppFile.size());
        // For app.bin and no upload name the result is app.bin_<ident>_upload.bin; with the name
        // dump it is dump_<ident>_upload.bin in the same folder.
        fileName = uploadName.empty() ? appFile.string() + "_" + ident + "_upload.bin"
                                      : platform::path::Join(appFile.parent_path().string(),
                                                             uploadName + "_" + ident + "_upload.bin");
        break;
    }
    case ERASE_UPLOAD_CUSTOM:
        offset = scenario->GetOffset();
        length = scenario->GetLength();
        fileName = CustomUploadName(m_strWorkFolder, m_pTarget->GetUploadFile(), ident);
        break;
    // The complete-device option, which the erase accepts, also ends here with 0 and no transfer.
    default:
        SeqTraceInfo("Wrong upload option\n");
        SeqTraceLevel("CSingleFileSequencer::ProcessUploadCmd(), Result:0\n", "END CALL");
        return 0;
    }
    // The boot ROM needs an absolute address, so the base is added for RAM; FlashUpload takes the
    // offset from the start of the memory.
    const int result = IsRam() == 1 ? BR_UploadData(m_nAppAddress + offset, length, fileName)
                                    : FlashUpload(offset, length, fileName);
    if (result != 1) {
        Fail(result, "Error in UploadData");
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Upload done", m_nSequencerId);
    SeqTraceLevel("CSingleFileSequencer::ProcessUploadCmd(), Result:1\n", "END CALL");
    return result;
}

int CSingleFileSequencer::FlashUpload(uint32_t offset, uint32_t length, const std::string& fileName) {
    const FlashGeometry g = Geometry();
    bool raw = false;
    uint64_t bytes = length;
    if (IsNandOrPellix() == 1) {
        raw = m_pTarget->GetScenario()->GetUploadMode() == UPLOAD_MODE_RAW;
        if (raw && g.pageSize != 0) {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Set Raw mode", m_nSequencerId);
            // Raw pages carry their spare bytes too, so the count grows: 4096 bytes on pages of
            // 2048 + 64 become 4224.
            bytes = RawBytesOfPages(bytes, g.pageSize, uint64_t{g.pageSize} + g.spareSize);
        }
        // Sent for the normal mode as well, and before the read, so the loader's mode always
        // matches the byte count and frame used here.
        LD_SetPartitionMode(raw ? 1 : 0, 0xFFFFFFFFu);
    }
    // Whole pages that divide the block, or 4096 bytes the read buffer holds; never 0 (the geometry
    // gate passed at the loader's start).
    const uint32_t frame = ReadFrameSize(g, raw, UsesUsb());
    // The raw count can exceed 32 bits; it is held at the maximum instead of wrapping to a short
    // read.
    return LD_ReadFlashToFile(offset, static_cast<uint32_t>(std::min<uint64_t>(bytes, 0xFFFFFFFFu)), frame,
                              fileName);
}
