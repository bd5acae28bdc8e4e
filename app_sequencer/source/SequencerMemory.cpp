// The loader's memory commands as single wrappers (address, erase, bad-block management, reservoir
// control block, file system), the control block's file, the boot-ROM upload of a memory range into a
// file, and the memory-type predicates.

#include "app_sequencer/source/PartitionFiles.h"
#include "app_sequencer/source/Sequencer.h"

#include "link/LinkCommands.h"
#include "link/UartResult.h"
#include "platform/file/AtomicFile.h"
#include "platform/path/Path.h"
#include "platform/text/Format.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace {

// Wraps the loader's memory commands so that each packs its parameters as little-endian words,
// sends them through m_Link and returns 1 or ends in Fail. Fail is relied on not to return: code
// after it assumes success, so cleanup has to come before it. The bad-block calls share
// m_nRcbSize, which LD_InitBbm sets and LD_GetRcb uses to size its read. BR_UploadData keeps its
// open file and buffer in members, which ReleaseUpload drops on its success and failure paths. The
// predicates at the end classify the current memory type for the other methods.
constexpr int kCommandTimeoutMs = 1000;
constexpr int kInitBbmTimeoutMs = 5000;
// Upper limit on a control block's size, checked by LD_InitBbm and LD_GetRcb before they cut a
// span of that length.
constexpr int kRcbBufferSize = 20480;
// Both ends are accepted: versions 1 to 4 pass, 0 and 5 are refused.
constexpr int kFirstBbmVersion = 1;
constexpr int kLastBbmVersion = 4;
// Below this a boot-ROM upload is one read; above it about a hundred frames of whole words.
constexpr uint32_t kUploadFrames = 400;

} // namespace

// Picks the text for a failed link call. The USB cases come first because they replace the
// caller's text, and COMERR_TRANSFER is read as a STALL only when the link runs over USB; on a
// serial link it keeps the caller's text. The three Fail calls stand in sequence without else
// because Fail does not return.
void CSequencer::FailLink(int result, const std::string& text) {
    if (result == COMERR_TARGET_USB) {
        Fail(result, "Error during USB communication");
    }
    if (result == COMERR_TRANSFER && UsesUsb()) {
        Fail(result, "Error during USB communication : STALL packet received");
    }
    Fail(result, text);
}

// Folds errno values into a few user messages, so different causes share a text: EACCES, EPERM,
// EROFS and EISDIR all read as a file that could not be accessed. A value of 0 or an unlisted one
// gets the general permission hint.
std::string CSequencer::FileErrorText(int error) {
    switch (error) {
    case ENOENT:
        return "The file could not be located";
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return "All or part of the path is invalid";
    case EMFILE:
    case ENFILE:
        return "The permitted number of open files was exceeded";
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return "The file could not be accessed";
    case EBADF:
        return "There was an attempt to use an invalid file handle";
    case EBUSY:
    case ETXTBSY:
        return "SHARE.EXE was not loaded, or a shared region was locked";
    default:
        return "Check directory and file permission read/write";
    }
}

int CSequencer::LD_SetAddress(uint32_t address) {
    uint8_t bytes[4];
    WriteU32Le(address, bytes);
    const int result = m_Link.Send(CMD_LD_SET_ADD, bytes, {}, kCommandTimeoutMs);
    // A full reservoir gets its own message only on NAND or PELLIX memory; on other types the same
    // code falls through to the general address error.
    if (result == COMERR_TARGET_RESERVOIR_FULL && IsNandOrPellix() == 1) {
        Fail(result, "NandFlash reservoir is Full");
    }
    if (result != 1) {
        FailLink(result, "Error during LD_SetAddress");
    }
    return 1;
}

int CSequencer::LD_EraseFlash(uint32_t address, uint32_t length, int timeoutMs) {
    // The erase command carries only a length, so the start address has to be set first. If that
    // fails, LD_SetAddress does not return and no erase is sent with an older address in force.
    LD_SetAddress(address);
    uint8_t bytes[4];
    WriteU32Le(length, bytes);
    const int result = m_Link.Send(CMD_LD_ERASE, bytes, {}, timeoutMs);
    if (result != 1) {
        Fail(result, "Error during Flash erase");
    }
    return 1;
}

// Starts bad-block management and fills the buffer with the control block the loader answers. The
// length is remembered in m_nRcbSize because LD_GetRcb later asks for the same number of bytes.
int CSequencer::LD_InitBbm(int version, std::span<uint8_t> buffer, int length) {
    m_nRcbSize = length;
    // The version is checked only when the flash has a block count. A version outside the range
    // ends the run and resets the remembered size to 0, while one that merely differs from the
    // target's default gives a warning and goes on.
    if (m_FlashCommon.NbBlock != 0) {
        if (version < kFirstBbmVersion || version > kLastBbmVersion) {
            m_nRcbSize = 0;
            Fail(0, platform::text::Format("Unknown SW Boot minor Version found in the ptt file: %d !!",
                                           version));
        }
        if (m_pTarget != nullptr && version != m_pTarget->GetDefaultBbmVersion()) {
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                      "SW Boot minor Version does not correspond to default BBM version", m_nSequencerId);
        }
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
              platform::text::Format("RCB version %d (BootFile minor version)", version), m_nSequencerId);
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Initialize BBM in Flash & Get RCB", m_nSequencerId);
    // Preset result for a length that fails the test below; nothing is sent then and the call ends
    // as an error.
    int result = COMERR_NOMEMORY;
    int received = 0;
    // The negative test must precede the cast, since -1 would turn into a huge size. The
    // comparison with the buffer keeps first() within its precondition.
    if (length >= 0 && length <= kRcbBufferSize && static_cast<std::size_t>(length) <= buffer.size()) {
        uint8_t params[8] = {};
        // The parameters are two words: the first stays 0 and the version goes into the second, at
        // byte 4. LD_GetRcb uses the same layout.
        WriteU32Le(static_cast<uint32_t>(version), params + 4);
        result = m_Link.Send(CMD_LD_INIT_BBM, params, buffer.first(static_cast<std::size_t>(length)),
                             kInitBbmTimeoutMs, &received);
    }
    if (result != 1) {
        FailLink(result, "Error during Init Bad Block Management");
    }
    // A short control block would be taken for the phone's.
    if (received != length) {
        Fail(COMERR_SHORTRECEPTION, "Error during Init Bad Block Management");
    }
    return 1;
}

int CSequencer::LD_FormatBbm(uint32_t argument) {
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Format Flash Bad Block Management ", m_nSequencerId);
    uint8_t bytes[4];
    WriteU32Le(argument, bytes);
    const int result = m_Link.Send(CMD_LD_FORMAT_BBM, bytes, {}, kCommandTimeoutMs);
    if (result != 1) {
        FailLink(result, "Error during Format BBM");
    }
    return 1;
}

int CSequencer::LD_FormatBbmOnce(uint32_t argument) {
    // Only the call that wins the target's claim formats; the others return 1 at once, as if done.
    // m_bFormatBbm stays 1 while this sequencer holds the claim.
    m_bFormatBbm = m_pTarget->ClaimFormatBbm() ? 1 : 0;
    if (m_bFormatBbm == 0) {
        return 1;
    }
    int result = 0;
    try {
        result = LD_FormatBbm(argument);
    } catch (...) {
        // A failed format leaves by exception, so the request is put back on the target before
        // rethrowing. Otherwise a later call would find nothing to claim and skip the format.
        m_pTarget->SetFormatBbm(1);
        throw;
    }
    if (result != 1) {
        m_pTarget->SetFormatBbm(1);
        Fail(result, "Error during Format BBM Reservoir Control Block");
    }
    m_bFormatBbm = 0;
    return 1;
}

int CSequencer::LD_SetPartitionMode(uint8_t fileSystem, uint32_t partitionId) {
    uint8_t bytes[8];
    // The one-byte mode is widened to a full word, so mode 1 with partition 3 travels as 01 00 00
    // 00 03 00 00 00.
    WriteU32Le(fileSystem, bytes);
    WriteU32Le(partitionId, bytes + 4);
    const int result = m_Link.Send(CMD_LD_SET_PARTITION_MODE, bytes, {}, kCommandTimeoutMs);
    if (result != 1) {
        FailLink(result, "Error during Set partition Binary/FileSystem mode");
    }
    return 1;
}

int CSequencer::LD_InitFileSystem() {
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Init File System in Flash", m_nSequencerId);
    const int result = m_Link.Send(CMD_LD_INIT_FILE_SYSTEM, {}, {}, kCommandTimeoutMs);
    if (result != 1) {
        FailLink(result, "Error during File System Init");
    }
    return 1;
}

// Reads the control block again into m_RcbBuffer. It needs an earlier LD_InitBbm, whose length it
// takes from m_nRcbSize, and an answer of any other length ends the run.
int CSequencer::LD_GetRcb(int version) {
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
              platform::text::Format("RCB version : %d (BootFile minor version)", version), m_nSequencerId);
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Get BBM Reservoir Control Block", m_nSequencerId);
    int result = COMERR_NOMEMORY;
    int received = 0;
    if (m_nRcbSize >= 0 && m_nRcbSize <= kRcbBufferSize) {
        uint8_t params[8] = {};
        WriteU32Le(static_cast<uint32_t>(version), params + 4);
        result = m_Link.Send(CMD_LD_GET_RCB, params,
                             std::span(m_RcbBuffer).first(static_cast<std::size_t>(m_nRcbSize)),
                             kCommandTimeoutMs, &received);
    }
    if (result == COMERR_TRANSFER && !UsesUsb()) {
        Fail(result, "Error during Get RCB ");
    }
    if (result != 1) {
        FailLink(result, "Error during Get RCB");
    }
    if (received != m_nRcbSize) {
        Fail(COMERR_SHORTRECEPTION, "Error during Get RCB");
    }
    return 1;
}

// Writes a control block to the temp folder for later inspection. Trouble here gives a warning and
// a return of 0 instead of Fail, so a missing copy does not end the run.
int CSequencer::SaveRcbFile(int after, std::span<const uint8_t> data) {
    const std::string folder = platform::path::Join(m_strWorkFolder, "temp");
    std::error_code ec;
    std::filesystem::create_directory(folder, ec);
    // The error from create_directory is not used, because what counts is whether a directory is
    // there now, be it new or already present.
    if (!std::filesystem::is_directory(folder, ec)) {
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "Error while creating .\\temp\\ directory", m_nSequencerId);
        return 0;
    }
    const CMemoryDevice* location = m_pTarget != nullptr ? m_pTarget->GetCurrentMemoryDevice() : nullptr;
    std::string name =
        platform::path::Stem(location != nullptr ? location->GetAppFile() : std::string()) + "_";
    name += ProductIdentityText(m_ProductId, m_nProductIdLength, m_nSequencerId);
    name += after == 1 ? ".rcb.after.bin" : ".rcb.before.bin";
    const std::string path = platform::path::Join(folder, name);
    // Cleared first so that a failure which sets no errno gets the general text and not one left
    // over from an earlier call.
    errno = 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    if (!platform::file::ReplaceFile(path, bytes)) {
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, FileErrorText(errno), m_nSequencerId);
        return 0;
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, path, m_nSequencerId);
    return 1;
}

// Copies a memory range to a file through the boot ROM. The address is sent once and the reads
// carry none, so they must follow one another in order. The file is opened before the phone is
// addressed, and it is kept only if every read and write succeeds and Commit is reached.
int CSequencer::BR_UploadData(uint32_t address, uint32_t length, const std::string& path) {
    SeqTraceLevel("CSequencer::BR_UploadData()\n", "CALL");
    m_pUploadFile = std::make_unique<platform::file::PendingFile>();
    if (!m_pUploadFile->Open(path)) {
        ReleaseUpload();
        Fail(0, platform::text::Format("Error while creating upload file %s", path.c_str()));
    }
    uint8_t bytes[4];
    WriteU32Le(address, bytes);
    int result = m_Link.Send(SET_ADD, bytes, {}, kCommandTimeoutMs);
    if (result != 1) {
        ReleaseUpload();
        Fail(result, "Error during set address");
    }
    // Both read paths write through this. The warning goes out before ReleaseUpload because the
    // error code lives in the file object that ReleaseUpload destroys.
    auto written = [&](std::span<const uint8_t> data) {
        if (!m_pUploadFile->Append(data.data(), data.size())) {
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, FileErrorText(m_pUploadFile->Error()), m_nSequencerId);
            ReleaseUpload();
            Fail(0, platform::text::Format("Error while writing upload file %s", path.c_str()));
        }
    };
    if (length < kUploadFrames) {
        m_UploadBuffer.assign(length, 0);
        int received = 0;
        // A zero length sends no read and counts as success, so the upload still goes on to the
        // commit.
        result =
            length == 0 ? 1 : m_Link.Send(CMD_BR_GET_DATA, {}, m_UploadBuffer, kCommandTimeoutMs, &received);
        if (result == 1 && static_cast<uint32_t>(received) != length) {
            result = COMERR_SHORTRECEPTION;
        }
        if (result != 1) {
            ReleaseUpload();
            Fail(result, "Error during upload command");
        }
        written(m_UploadBuffer);
    } else {
        // Dividing before multiplying keeps the frame a multiple of 4 and at least 4 here. A
        // length of 1000000 gives 10000 bytes and 100 frames; 1000 gives 8 bytes and 125 frames,
        // since the division rounds down.
        uint32_t frame = length / kUploadFrames * 4;
        m_UploadBuffer.assign(frame, 0);
        for (uint32_t offset = 0; offset < length;) {
            // Computed in 64 bits, as offset * 100 would overflow 32 bits past about 42 MB. It
            // runs from 1 to 100: with 1000000 bytes the last frame starts at 990000, giving 99 +
            // 1.
            const uint64_t percent = uint64_t{offset} * 100 / length + 1;
            // The last frame shrinks to what is left, so offset lands exactly on length and the
            // loop ends. The 64-bit sum keeps the test right for ranges close to 4 GB.
            if (uint64_t{offset} + frame >= length) {
                frame = length - offset;
            }
            const std::span<uint8_t> chunk = std::span(m_UploadBuffer).first(frame);
            int received = 0;
            result = m_Link.Send(CMD_BR_GET_DATA, {}, chunk, kCommandTimeoutMs, &received);
            if (result == 1 && static_cast<uint32_t>(received) != frame) {
                result = COMERR_SHORTRECEPTION;
            }
            if (result != 1) {
                SendToMmi(KORVANEAPP_THREADTOMMI_STATUS,
                          platform::text::Format("Index: %u / Frame size: %u", offset, frame),
                          m_nSequencerId);
                ReleaseUpload();
                Fail(result, "Error during upload command");
            }
            SendToMmi(KORVANEAPP_THREADTOMMI_PROGRESS, std::to_string(percent), m_nSequencerId);
            written(chunk);
            offset += frame;
        }
    }
    if (!m_pUploadFile->Commit()) {
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, FileErrorText(m_pUploadFile->Error()), m_nSequencerId);
        ReleaseUpload();
        Fail(0, platform::text::Format("Error while writing upload file %s", path.c_str()));
    }
    ReleaseUpload();
    SeqTraceLevel(platform::text::Format("CSequencer::BR_UploadData(), Result=%d\n", result), "END CALL");
    return result;
}

void CSequencer::ReleaseUpload() {
    // An upload not committed leaves no file behind.
    m_pUploadFile.reset();
    m_UploadBuffer.clear();
    m_UploadBuffer.shrink_to_fit();
}

// The predicates return 1 or 0 as int, and callers compare with 1. The || binds tighter than the
// ?:, so the whole test selects the result.
int CSequencer::IsNandOrPellix() const {
    const int memory = GetMemoryType();
    return memory == MEMORY_TYPE_NAND || memory == MEMORY_TYPE_PELLIX ? 1 : 0;
}

int CSequencer::IsNand() const {
    return GetMemoryType() == MEMORY_TYPE_NAND ? 1 : 0;
}

int CSequencer::IsNor() const {
    return GetMemoryType() == MEMORY_TYPE_NOR ? 1 : 0;
}

int CSequencer::IsRam() const {
    return GetMemoryType() == MEMORY_TYPE_RAM ? 1 : 0;
}

int CSequencer::IsBusAddressed() const {
    const int memory = GetMemoryType();
    return memory == MEMORY_TYPE_NOR || memory == MEMORY_TYPE_SD_DRAM ? 1 : 0;
}

// Gathers the detected flash values for CheckFlashGeometry. Page and spare sizes are filled in
// only for paged memory, and a negative detected size becomes 0 so that it cannot turn into a huge
// unsigned value.
FlashGeometry CSequencer::Geometry() const {
    FlashGeometry g;
    g.memoryType = GetMemoryType();
    g.blockSizeBytes = m_FlashCommon.BlockSizeBytes;
    g.nbBlock = m_FlashCommon.NbBlock;
    if (IsPagedMemory(g.memoryType)) {
        g.pageSize = static_cast<uint32_t>(std::max(m_nDetectedPageSize, 0));
        g.spareSize = static_cast<uint32_t>(std::max(m_nDetectedSpareSize, 0));
    }
    g.readBufferSize = m_LoaderParams.ReadBufferSize;
    return g;
}

// Call it before work that depends on the geometry: an empty answer from CheckFlashGeometry lets
// the caller go on, and any other text ends the run with the reason.
void CSequencer::GateGeometry(uint32_t minBlockBytes, bool rawReads) {
    const std::string refused = CheckFlashGeometry(Geometry(), minBlockBytes, rawReads);
    if (!refused.empty()) {
        const auto space = refused.find(' ');
        Fail(0, platform::text::Format("Unsupported flash geometry: %s %s", refused.substr(0, space).c_str(),
                                       refused.substr(space + 1).c_str()));
    }
}
