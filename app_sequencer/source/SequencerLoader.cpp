// The loader dialogue: the link bound again to the running loader, its version, memory detection, the
// flash database lookup, transfer sizes and the parameter frame; and the loader commands later phases
// share: back to the boot ROM, the protected-chip test, a flash range read into a file.

#include "app_sequencer/source/Sequencer.h"

#include "link/LinkCommands.h"
#include "link/UartResult.h"
#include "platform/clock/Clock.h"
#include "platform/file/AtomicFile.h"
#include "platform/text/Format.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace {

// This limit goes with every command sent below, so reading a full flash frame gets no more time
// than a short query.
constexpr int kCommandTimeoutMs = 1000;
constexpr uint32_t kLoaderWaitMs = 1000;
// Room for the version answer. A shorter answer is accepted, and the zeroed rest of the array then
// ends the text.
constexpr std::size_t kVersionAnswer = 64;
// The answer is the loader's parameter block with the flash identification right behind it;
// LD_GetMemoryDevice splits it at kLoaderParamsSize.
constexpr std::size_t kMemoryAnswer = kLoaderParamsSize + sizeof(FlashDeviceId);
// The memory type is the first byte after the parameter block: an answer must reach it.
constexpr int kMemoryAnswerMin = static_cast<int>(kLoaderParamsSize) + 1;
// Must equal the size of FlashCommonParams, since the card identification is copied over that
// record; a static_assert at the copy holds the two together.
constexpr int kEmmcCidSize = 32;
// Two little-endian 32-bit words: the count of ECC corrections, then the count of ECC errors.
constexpr int kStatusAnswer = 8;
// Frame size imposed on a serial link for NOR and eMMC, in place of the size the loader reports.
constexpr uint32_t kSerialTransferSize = 4096;
// Checked twice: before the parameter frame is built, and again on the size the loader returns in
// its answer to that frame.
constexpr uint32_t kMaxTransferSize = 65535;
// From here on the delay byte of LD_ExecuteBootROM stays at its highest value: 25500 / 100 is 255,
// the most one byte holds.
constexpr uint32_t kLongestDelayBase = 25500;

// An id of 0 marks the catch-all row, so a new manufacturer goes before it; a row placed behind it
// would never be reached.
struct EmmcManufacturer {
    uint16_t id;
    const char* name;
};
// Searched in order; the last row matches any id.
constexpr EmmcManufacturer kEmmcManufacturers[] = {
    {0x03, "SanDisk"},   {0x11, "Toshiba"}, {0x13, "Micron"}, {0x15, "Orlavi"},
    {0x1E, "Transcend"}, {0x2C, "PNY"},     {0, "Unknow"},
};

// The loader's version as it sent it: its bytes up to the first 0, every one of them compared.
std::string VersionText(std::span<const uint8_t> answer) {
    // With no 0 in the answer, find returns the end and the whole answer becomes the text, so no
    // terminator is required of the loader.
    const auto end = std::find(answer.begin(), answer.end(), uint8_t{0});
    return std::string(answer.begin(), end);
}

// The version for the page and the main log: a byte that is no printable character (junk of a phone
// replugged mid-answer) shown as \xNN, so that the line says what was sent and stays one line of text.
std::string ShownVersion(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        // Plain char may be signed: without this cast a byte such as 0xE9 would be widened as a
        // negative number and printed as \xFFFFFFE9 instead of \xE9.
        const auto byte = static_cast<uint8_t>(c);
        if (byte >= 0x20 && byte <= 0x7E) {
            shown.push_back(c);
        } else {
            // A line feed comes out as the four characters \x0A. A backslash is printable and
            // stays as it is, so the result is for reading and cannot be turned back into the
            // bytes with certainty.
            shown += platform::text::Format("\\x%02X", static_cast<unsigned>(byte));
        }
    }
    return shown;
}

const char* EmmcManufacturerName(uint16_t id) {
    // The first match wins: 0x15 stops at the fourth row, while an id not listed, such as 0x99,
    // runs on to the row with id 0.
    for (const EmmcManufacturer& m : kEmmcManufacturers) {
        if (m.id == id || m.id == 0) {
            return m.name;
        }
    }
    return "Unknow";
}

// Appends the object's memory as it lies, padding and host byte order included. T must therefore
// be a plain record whose layout is exactly what the loader expects; a pointer or a container in
// it would send meaningless bytes.
template <class T>
void AppendRecord(std::vector<uint8_t>& out, const T& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    out.insert(out.end(), p, p + sizeof record);
}

} // namespace

// Forgets the last detection. LD_GetMemoryDevice writes the page and spare sizes only for NAND and
// Pellix, and leaves the flash records alone when it finds RAM, so without this reset old values
// would survive a later detection of another type.
void CSequencer::ClearLoaderRecords() {
    m_LoaderParams = {};
    m_FlashDeviceId = {};
    m_FlashCommon = {};
    m_NorParams = {};
    m_NandParams = {};
    m_PellixParams = {};
    m_nDetectedPageSize = 0;
    m_nDetectedSpareSize = 0;
}

// Binds the slot's link anew with the settings now in its record, so the caller must fill the
// record first. The text is the caller's own error message, used if Open gives a result other than
// 1.
void CSequencer::ReopenLink(const std::string& text) {
    // The cell may still hold the link of the previous stage.
    if (m_Link.IsOpen()) {
        CloseLinkNow();
    }
    // On USB the slot's number serves as the device index. It has to be in the record before Open
    // runs.
    if (UsesUsb()) {
        m_Link.Record().device_index = m_nSequencerId;
    }
    const int result =
        m_Link.Open(m_pTarget->GetTargetId(), m_nSequencerId, m_Report.StartTick(), m_Report.LogFile());
    if (result != 1) {
        Fail(result, text);
    }
}

// First exchange with the running loader, in a fixed order: wait, set the link to the loader's
// default settings, read the version, and on a serial link move to the user's baud rate last.
// Errors leave through Fail, so the only value returned is 1.
int CSequencer::LD_InitializeDialog() {
    SeqTraceLevel("CSequencer::LD_InitializeDialog()\n", "CALL");
    // An OTP buffer already filled is kept. Otherwise its used part is zeroed, and the min keeps
    // the fill inside the buffer even if the target states a longer OTP area.
    if (m_bOtpBufferFilled == 0) {
        const std::size_t n = std::min(OtpArraySize(m_pTarget->GetOtpLength()), m_OtpBuffer.size());
        std::fill_n(m_OtpBuffer.begin(), n, 0);
    }
    // Gives the loader one second to come up before the link is touched and the first command is
    // sent.
    platform::SleepMs(kLoaderWaitMs);
    // On USB the link is closed and opened again with this boot ROM record in place. A serial link
    // is not reopened here; it goes straight on to the change of settings below.
    m_Link.CopyRecord(*m_pTarget->GetLinkConfig(LINK_BR_DFLT)->GetLinkRecord());
    if (UsesUsb()) {
        ReopenLink("Error during Communication initialization (in LD_InitializeDialog)");
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
              "Thread No.  " + std::to_string(m_nSequencerId) + " " + " -- Port No. " + m_Link.PortText(),
              m_nSequencerId);
    // The loader's default settings must be in effect before the version query, which is the first
    // command sent to it here.
    m_Link.CopyRecord(*m_pTarget->GetLinkConfig(LINK_LD_DFLT)->GetLinkRecord());
    int result = m_Link.ChangeConfig();
    if (result != 1) {
        Fail(result, "Error during communication change config");
    }
    std::array<uint8_t, kVersionAnswer> version{};
    result = m_Link.Send(CMD_LD_GET_VERSION, {}, version, kCommandTimeoutMs);
    // A short answer is normal, as version texts are seldom 64 bytes long; other failures end the
    // dialogue.
    if (result != 1 && result != COMERR_SHORTRECEPTION) {
        Fail(result, "Error during read loader version");
    }
    const std::string text = VersionText(version);
    const std::string shown = ShownVersion(text);
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Loader version: " + shown, m_nSequencerId);
    // The raw text is compared, not the shown one, so an escaped byte cannot pass for the same
    // characters typed out. A difference only warns and the run goes on; Dunaro targets are not
    // compared.
    if (!IsDunaroTarget() && text != m_strAppVersion) {
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                  platform::text::Format("OSTREL version (%s) and Loader version (%s) are different !!!",
                                         m_strAppVersion.c_str(), shown.c_str()),
                  m_nSequencerId);
    }
    if (!UsesUsb()) {
        LD_ChangeBaudRate(LINK_LD_USER);
    }
    SeqTraceLevel("CSequencer::LD_InitializeDialog(), Result=1\n", "END CALL");
    return 1;
}

// Changes the speed on both sides. The command must go out at the old speed, and only after the
// loader has accepted it does the link follow; the other way round the loader could not read the
// command. A target not set up for the change keeps its speed, and that counts as success.
int CSequencer::LD_ChangeBaudRate(int linkIndex) {
    if (m_pTarget->GetTargetUartChangeConfig() != 1) {
        return 1;
    }
    const LinkRecord& wanted = *m_pTarget->GetLinkConfig(linkIndex)->GetLinkRecord();
    // The loader receives a single byte, so this field must hold a small code and not a rate in
    // bits per second: 115200 would be cut to 0 by the cast.
    const uint8_t index = static_cast<uint8_t>(wanted.baudrate);
    int result = m_Link.Send(CMD_LD_CHANGE_BAUDRATE, std::span(&index, 1), {}, kCommandTimeoutMs);
    if (result != 1) {
        Fail(result, "Error during change baud rate with Loader");
    }
    m_Link.CopyRecord(wanted);
    result = m_Link.ChangeConfig();
    if (result != 1) {
        Fail(result, "Error during change config with Loader");
    }
    return 1;
}

// Sends the RAM configuration held in the current loader parameters, so those must be filled
// first. Unlike most commands here it hands the link's result back instead of calling Fail, and
// the caller has to check it.
int CSequencer::LD_SetRamConfig() {
    uint8_t bytes[4];
    WriteU32Le(m_LoaderParams.RamConfig, bytes);
    return m_Link.Send(CMD_LD_SET_RAM_CONFIG, bytes, {}, kCommandTimeoutMs);
}

// Sets the address, then asks for the memory there; the answer replaces m_LoaderParams and
// m_FlashDeviceId, which LD_PrepareLoaderParams and LD_SendParameters build on. Returns 1 for a
// usable memory and SEQERR_FLASH_NOT_IN_DATABASE for a flash without a matching record. Other
// errors go to Fail.
int CSequencer::LD_GetMemoryDevice(uint32_t address, uint32_t code) {
    SeqTraceLevel(platform::text::Format("CSequencer::LD_GetMemoryDevice(0x%x, %u)\n", address, code),
                  "CALL");
    uint8_t bytes[4];
    WriteU32Le(address, bytes);
    int result = m_Link.Send(CMD_LD_SET_ADD, bytes, {}, kCommandTimeoutMs);
    if (result != 1) {
        Fail(result, "Error during set address");
    }
    WriteU32Le(code, bytes);
    std::array<uint8_t, kMemoryAnswer> answer{};
    int received = 0;
    result = m_Link.Send(CMD_LD_GET_MEMORY_DEVICE, bytes, answer, kCommandTimeoutMs, &received);
    // Both records are taken over before the result is judged, so after a failure they no longer
    // describe the previous memory. Bytes that did not arrive read as 0 from the cleared array.
    m_LoaderParams = LoaderParamsFromBytes(std::span(answer).first<kLoaderParamsSize>());
    std::memcpy(&m_FlashDeviceId, answer.data() + kLoaderParamsSize, sizeof m_FlashDeviceId);
    // A serial answer may be shorter than asked for; it must still carry the memory type.
    if (result != 1 && result != COMERR_SHORTRECEPTION) {
        Fail(result, "Error during get memory device type");
    }
    // Without this test a missing type byte would be read as the array's 0 instead of something
    // the loader said. The identification bytes behind the type may still be absent and are then
    // 0.
    if (received < kMemoryAnswerMin) {
        Fail(COMERR_SHORTRECEPTION, "Error during get memory device type");
    }
    const FlashDeviceId& id = m_FlashDeviceId;
    const int memType = id.MemType;
    if (memType == MEMORY_TYPE_NOT_DETECTED) {
        Fail(0, "Memory not detected !");
    }
    // The highest type let through is 6, which the switch below takes in its default branch; 7 and
    // above stop here.
    if (memType > static_cast<int>(MemoryType::Accepted)) {
        Fail(0, "Memory type not recognized from Loader !");
    }
    // Serves both ways a lookup can fail: no record at all, or a record of another type. It shows
    // the identification bytes and returns a code instead of calling Fail, which leaves the
    // decision to the caller.
    auto unknownFlash = [&]() {
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                  platform::text::Format("Flash memory ManufID: 0x%X, ID0: 0x%X", id.ManufId, id.DeviceId0),
                  m_nSequencerId);
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                  platform::text::Format("ID1: 0x%X, ID2: 0x%X, ID3: 0x%X", id.DeviceId1, id.DeviceId2,
                                         id.DeviceId3),
                  m_nSequencerId);
        SeqTraceLevel("CSequencer::LD_GetMemoryDevice(), Result=700\n", "END CALL");
        return static_cast<int>(SEQERR_FLASH_NOT_IN_DATABASE);
    };
    switch (memType) {
    case MEMORY_TYPE_RAM:
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "RAM detected", m_nSequencerId);
        break;
    case MEMORY_TYPE_SD_DRAM:
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "DDRAM detected", m_nSequencerId);
        break;
    case MEMORY_TYPE_EMMC: {
        // The card identification becomes the device's geometry: it must be whole.
        std::array<uint8_t, sizeof(FlashCommonParams)> cid{};
        static_assert(sizeof cid == kEmmcCidSize);
        received = 0;
        result = m_Link.Send(CMD_LD_GET_EMMC_CID, {}, cid, kCommandTimeoutMs, &received);
        if (result != 1) {
            Fail(result, "Error during get eMMC CID");
        }
        if (received != kEmmcCidSize) {
            Fail(COMERR_SHORTRECEPTION, "Error during get eMMC CID");
        }
        // For eMMC this record holds raw card bytes, not sizes, so its named fields must not be
        // read as geometry. LD_SendParameters puts them into the frame unchanged.
        std::memcpy(&m_FlashCommon, cid.data(), sizeof m_FlashCommon);
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "eMMC Flash memory detected", m_nSequencerId);
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Card Identification Register (CID) :", m_nSequencerId);
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                  platform::text::Format(" - Manufacturer ID : 0x%X (%s)", id.ManufId,
                                         EmmcManufacturerName(id.ManufId)),
                  m_nSequencerId);
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                  platform::text::Format(" - Serial Number : 0x%04X-0x%04X", id.DeviceId0, id.DeviceId1),
                  m_nSequencerId);
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                  platform::text::Format(" - Revision : %d.%d ", id.DeviceId2, id.DeviceId3), m_nSequencerId);
        break;
    }
    case MEMORY_TYPE_NOR:
    case MEMORY_TYPE_NAND:
    case MEMORY_TYPE_PELLIX: {
        // The lookup may find nothing or fill just some of these records; clearing them first
        // keeps values of an earlier flash out of the frame.
        m_FlashCommon = {};
        m_NorParams = {};
        m_NandParams = {};
        m_PellixParams = {};
        // Stays so when no lookup function is set, which sends that case down the same path as a
        // flash the database does not know.
        int dbType = MEMORY_TYPE_NOT_DETECTED;
        // The database writes a text of at most 254 characters and its end.
        std::array<char, 256> name{};
        auto* database = reinterpret_cast<CFlashDatabase**>(m_pFlashDatabase);
        if (m_pfnGetFlashType != nullptr) {
            dbType = m_pfnGetFlashType(&m_FlashDeviceId, database);
            if (dbType != MEMORY_TYPE_NOT_DETECTED) {
                if (m_pfnGetFlashName != nullptr) {
                    m_pfnGetFlashName(&m_FlashDeviceId, name.data(), database);
                }
                if (m_pfnSetEmbeddedFlashParameter != nullptr) {
                    m_pfnSetEmbeddedFlashParameter(&m_FlashDeviceId, &m_FlashCommon, &m_NorParams,
                                                   &m_NandParams, &m_PellixParams, database);
                }
            }
        } else {
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "FlashDataBase not inialized ", m_nSequencerId);
        }
        name.back() = '\0';
        // The frame is built for the detected type: a record of another type would go with empty
        // parameters.
        if (dbType != MEMORY_TYPE_NOT_DETECTED && dbType != memType) {
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                      platform::text::Format("Flash memory type %d in database differs from detected type %d",
                                             dbType, memType),
                      m_nSequencerId);
            return unknownFlash();
        }
        if (dbType == MEMORY_TYPE_NOR) {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                      platform::text::Format("Nor Flash memory %s detected", name.data()), m_nSequencerId);
        } else if (dbType == MEMORY_TYPE_NAND) {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                      platform::text::Format("Nand Flash memory %s detected", name.data()), m_nSequencerId);
            // Kept apart from the NAND record so that later steps need not ask which flash type
            // the sizes came from; the Pellix branch fills the same two fields.
            m_nDetectedPageSize = m_NandParams.PageSize;
            m_nDetectedSpareSize = m_NandParams.SpareSize;
        } else if (dbType == MEMORY_TYPE_PELLIX) {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                      platform::text::Format("Pellix Flash memory %s detected", name.data()), m_nSequencerId);
            m_nDetectedPageSize = m_PellixParams.PageSize;
            m_nDetectedSpareSize = m_PellixParams.SpareSize;
        } else {
            return unknownFlash();
        }
        break;
    }
    default: // 6: accepted as it is
        break;
    }
    SeqTraceLevel("CSequencer::LD_GetMemoryDevice(), Result=1\n", "END CALL");
    return 1;
}

// Completes the loader parameters with what the host decides: transfer sizes, CRC page size, debug
// options, test block and location type. LD_GetMemoryDevice must have run before it, and
// LD_SendParameters sends the result. testAddress and testSize offer a test block, used just for
// NAND and Pellix.
int CSequencer::LD_PrepareLoaderParams(uint32_t testAddress, uint32_t testSize, int mainLoaderFlag) {
    LoaderParams& p = m_LoaderParams;
    const int memType = m_FlashDeviceId.MemType;
    const bool serial = !UsesUsb();
    const int cmd = m_pTarget->GetScenario()->GetCmdType();
    // Starts as the loader's own figure. Over USB that figure stands for every memory type; the
    // branches below replace it on a serial link alone.
    uint32_t transfer = p.TransferSize;
    switch (memType) {
    case MEMORY_TYPE_NOR:
    case MEMORY_TYPE_EMMC:
        if (serial) {
            transfer = kSerialTransferSize;
            p.TransferSize = kSerialTransferSize;
            p.TransferRawSize = kSerialTransferSize;
        }
        break;
    case MEMORY_TYPE_NAND:
    case MEMORY_TYPE_PELLIX: {
        const auto page = static_cast<uint32_t>(m_nDetectedPageSize);
        // On a serial link one frame is one flash page, and a raw frame adds the spare area: a
        // page of 2048 with 64 spare bytes gives 2048 and 2112.
        if (serial) {
            transfer = page;
            p.TransferSize = page;
            p.TransferRawSize = page + static_cast<uint32_t>(m_nDetectedSpareSize);
        }
        break;
    }
    default: // RAM, S/D-DRAM and type 6 transfer as the loader reports
        break;
    }
    const std::optional<uint32_t> crcPageSize =
        CrcPageSizeOf(memType, m_nPageSize, m_nDetectedPageSize, p.CrcPageSize, (cmd & CMD_TYPE_CRC) != 0);
    // This tests whether there is a value, not what it is: a page size of 0 would be accepted, and
    // only an empty result stops the run.
    if (!crcPageSize) {
        Fail(0, "Page size defined for CRC Raw binaries differs from detected page size");
    }
    p.CrcPageSize = *crcPageSize;
    // The link refuses every transfer with a packet size of 0, and the record holds at most 65535.
    if (transfer == 0 || transfer > kMaxTransferSize) {
        Fail(0, platform::text::Format("Wrong transfer size %u received from Loader", transfer));
    }
    // The link must cut its transfers to the size the loader is told. LD_SendParameters sets both
    // fields again once the loader has answered.
    m_Link.Record().transfer_size = static_cast<int32_t>(transfer);
    m_Link.Record().packet_size = static_cast<int32_t>(transfer);
    // With debug features off, these four flags keep what the loader reported and go back to it in
    // the frame.
    if (m_pTarget->GetDebugFeaturesEnabled() == 1) {
        p.DisableBbm = static_cast<uint8_t>(m_pTarget->GetDisableBbm());
        p.ForceInternalRam = static_cast<uint8_t>(m_pTarget->GetForceInternalRam());
        p.DisableEcc = static_cast<uint8_t>(m_pTarget->GetDisableEcc());
        p.SkipReadErrors = static_cast<uint8_t>(m_pTarget->GetSkipReadErrors());
    }
    if (UsesUsb()) {
        // This block only informs the user. The forced internal RAM is tested first, so it hides
        // the buffer type the loader reported; a buffer of 65536 bytes shows as 64 KBytes.
        const uint32_t kbytes = p.RxBufferSize / 1024;
        if (p.ForceInternalRam != 0) {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Internal USB buffer will be used", m_nSequencerId);
        } else if (p.RxBufferType == RX_BUFFER_INTERNAL) {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                      platform::text::Format("Internal USB buffer will be used (2x %u KBytes)", kbytes),
                      m_nSequencerId);
        } else if (p.RxBufferType == RX_BUFFER_DDRAM) {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                      platform::text::Format("DDRAM USB buffer will be used (Tot: %u KBytes)", kbytes),
                      m_nSequencerId);
        } else if (p.RxBufferType == RX_BUFFER_EXTERNAL_RAM) {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                      platform::text::Format("ExtRAM USB buffer will be used (Tot: %u KBytes)", kbytes),
                      m_nSequencerId);
        }
    }
    const CMemoryDevice* current = m_pTarget->GetCurrentMemoryDevice();
    // The test block matters only to runs that erase or write. NOR takes one block at its base
    // address. NAND and Pellix take the caller's block if it is exactly one block long: with
    // blocks of 131072 bytes, a testSize of 65536 sets the size to 0 instead.
    if ((cmd & (CMD_TYPE_ERASE | CMD_TYPE_WRITE)) != 0) {
        if (memType == MEMORY_TYPE_NOR) {
            p.TestAddress = current->GetBaseAddress();
            p.TestSize = m_FlashCommon.BlockSizeBytes;
        } else if (memType == MEMORY_TYPE_NAND || memType == MEMORY_TYPE_PELLIX) {
            if (testSize == m_FlashCommon.BlockSizeBytes) {
                p.TestAddress = testAddress;
                p.TestSize = testSize;
            } else {
                p.TestSize = 0;
            }
        }
    }
    // This is the chosen location, which may differ from the detected type. The order counts:
    // SDRAM and NAND are settled by index, then the location's own flash type is asked, and SCRAM
    // comes last, so a SCRAM location marked as NOR flash is sent as NOR.
    const int index = m_pTarget->GetCurMemory();
    if (index == MEMORY_DEVICE_SDRAM) {
        p.LocationMemType = MEMORY_TYPE_SD_DRAM;
    } else if (index == MEMORY_DEVICE_NAND) {
        p.LocationMemType = MEMORY_TYPE_NAND;
    } else if (current->GetSpecificLocationType() == LOCATION_TYPE_NOR_FLASH) {
        p.LocationMemType = MEMORY_TYPE_NOR;
    } else if (current->GetSpecificLocationType() == LOCATION_TYPE_PELLIX_FLASH) {
        p.LocationMemType = MEMORY_TYPE_PELLIX;
    } else if (index == MEMORY_DEVICE_SCRAM) {
        p.LocationMemType = MEMORY_TYPE_RAM;
    } else {
        p.LocationMemType = MEMORY_TYPE_NOT_DETECTED;
    }
    p.MainLoaderFlag = static_cast<uint32_t>(mainLoaderFlag);
    return 1;
}

// Sends the parameter block, the common flash record and, for NOR, NAND or Pellix, that type's own
// record, in this order and without separators. RAM, DDRAM and eMMC frames end after the common
// record. The loader answers with its final parameter block, which replaces ours.
int CSequencer::LD_SendParameters() {
    const int memType = m_FlashDeviceId.MemType;
    std::vector<uint8_t> frame(kLoaderParamsSize);
    LoaderParamsToBytes(m_LoaderParams, std::span(frame).first<kLoaderParamsSize>());
    AppendRecord(frame, m_FlashCommon);
    if (memType == MEMORY_TYPE_NOR) {
        AppendRecord(frame, m_NorParams);
    } else if (memType == MEMORY_TYPE_NAND) {
        AppendRecord(frame, m_NandParams);
    } else if (memType == MEMORY_TYPE_PELLIX) {
        AppendRecord(frame, m_PellixParams);
    }
    const FlashCommonParams& c = m_FlashCommon;
    SeqTraceLevel("----- Flash memory parameters -----\n", "FLASHDATABASE");
    SeqTraceLevel(
        platform::text::Format("Capacity params: %d Datawidth - %d Block number - %d Block size - %d "
                               "Buffer prog. \n",
                               c.DataWidth, c.NbBlock, c.BlockSize, c.CacheMode),
        "FLASHDATABASE");
    SeqTraceLevel(platform::text::Format("Timing params: %d ms erase block time - %d us write buffer time \n",
                                         c.EraseBlockTime, c.WriteBuffTime),
                  "FLASHDATABASE");
    if (memType == MEMORY_TYPE_NOR) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Send Loader and NOR Flash Parameters", m_nSequencerId);
    } else if (memType == MEMORY_TYPE_NAND) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Send Loader and NAND Flash Parameters", m_nSequencerId);
    } else if (memType == MEMORY_TYPE_PELLIX) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Send Loader and Pellix Flash Parameters", m_nSequencerId);
    }
    SeqTraceLevel("---------------\n", "FLASHDATABASE");
    const struct {
        uint8_t value;
        const char* text;
    } options[] = {
        {m_LoaderParams.DisableBbm, " ** Bad Block Management DISABLED ** "},
        {m_LoaderParams.ForceInternalRam, " ** Reception buffers FORCED to Flip/Flop Internal Ram ** "},
        {m_LoaderParams.DisableEcc, " ** ECC memory correction DISABLED ** "},
        {m_LoaderParams.SkipReadErrors, " ** Memory read error will be SKIPPED ** "},
    };
    // A warning needs the exact value 1. The flags may come from the target's debug settings or
    // from the loader's own report.
    for (const auto& o : options) {
        if (o.value == 1) {
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, o.text, m_nSequencerId);
        }
    }
    std::array<uint8_t, kLoaderParamsSize> answer{};
    int received = 0;
    const int result = m_Link.Send(CMD_LD_SET_PARAMETERS, frame, answer, kCommandTimeoutMs, &received);
    if (result != 1) {
        Fail(result, "Error during Send loader and flash parameters");
    }
    // The whole block is about to be taken over, so a partial answer is refused; its missing end
    // would otherwise become parameters of 0.
    if (received != static_cast<int>(kLoaderParamsSize)) {
        Fail(COMERR_SHORTRECEPTION, "Error during Send loader and flash parameters");
    }
    m_LoaderParams = LoaderParamsFromBytes(answer);
    const LoaderParams& p = m_LoaderParams;
    // The loader may settle on another size than the one proposed, so the limits are checked again
    // and the link follows the answer.
    if (p.TransferSize == 0 || p.TransferSize > kMaxTransferSize) {
        Fail(0, platform::text::Format("Wrong transfer size %u received from Loader", p.TransferSize));
    }
    m_Link.Record().transfer_size = static_cast<int32_t>(p.TransferSize);
    m_Link.Record().packet_size = static_cast<int32_t>(p.TransferSize);
    SeqTraceLevel("----- Loader parameters -----\n", "LOADER");
    SeqTraceLevel(platform::text::Format("Write Test flash params: 0x%x Test Address - %d Test size \n",
                                         p.TestAddress, p.TestSize),
                  "LOADER");
    SeqTraceLevel(
        platform::text::Format("Buffer params: %d Buffer type - %d Buffer size - %d Tansfert size - %d "
                               "Tansfert RAW size \n",
                               p.RxBufferType, p.RxBufferSize, p.TransferSize, p.TransferRawSize),
        "LOADER");
    SeqTraceLevel(platform::text::Format("Bad Block params: %d Bad block reservoir size \n", p.ReservoirSize),
                  "LOADER");
    SeqTraceLevel("---------------\n", "LOADER");
    return 1;
}

// Sends the loader back to the boot ROM. A serial link is first returned to the boot ROM's default
// speed, while the loader is still there to accept the change; afterwards nobody would answer that
// command.
int CSequencer::LD_ExecuteBootROM(uint32_t delay) {
    if (!UsesUsb()) {
        LD_ChangeBaudRate(LINK_BR_DFLT);
    }
    // The delay travels in one byte: 0 and 1 as they are, longer ones in hundreds. So 2500 is sent
    // as 25, 25499 as 254, and 25500 or more as 255.
    const uint8_t byte = delay <= 1                  ? static_cast<uint8_t>(delay)
                         : delay < kLongestDelayBase ? static_cast<uint8_t>(delay / 100)
                                                     : uint8_t{255};
    // The loader is gone once it acts on it: its answer says nothing.
    m_Link.Send(CMD_LD_EXECUTE_BOOTROM, std::span(&byte, 1), {}, kCommandTimeoutMs);
    return 1;
}

// Reads the 32-bit word at the address and judges its bits. The verdict comes back in isProtected;
// the return value only tells how the link did.
int CSequencer::LD_ChipSetIsSecure(uint32_t address, int& isProtected) {
    uint8_t bytes[4];
    WriteU32Le(address, bytes);
    int result = m_Link.Send(CMD_LD_SET_ADD, bytes, {}, kCommandTimeoutMs);
    if (result != 1) {
        Fail(result, "Error during LD_ChipSetIsSecure: the authentification phase is KO");
    }
    std::array<uint8_t, 4> word{};
    int received = 0;
    result = m_Link.Send(CMD_LD_READ_DATA, {}, word, kCommandTimeoutMs, &received);
    if (result != 1) {
        Fail(result, "Error during get OTP data");
    }
    isProtected = 0;
    if (received == 4) {
        const bool lockBit =
            m_pTarget->GetOtpLength() == 1024 ? (word[0] & 0x08) != 0 : (word[1] & 0x20) != 0;
        // The top bit of the last byte protects by itself. The lock bit, whose place depends on
        // the OTP length, counts only on targets with semi-protection: with a length other than
        // 1024, the bytes 00 20 00 00 mean protected there and unprotected elsewhere.
        const bool secure = (word[3] & 0x80) != 0 || (m_pTarget->GetSemiProtec() != 0 && lockBit);
        if (secure) {
            isProtected = 1;
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Protected device detected", m_nSequencerId);
        }
    }
    return result;
}

// Copies a flash range into a file, frame by frame. The file is pending until Commit, so once it
// has been created, every error path closes it before calling Fail. A length of 0 reads no frame,
// never reaches the percentage division, and commits an empty file.
int CSequencer::LD_ReadFlashToFile(uint32_t start, uint32_t length, uint32_t frameSize,
                                   const std::string& fileName) {
    SeqTraceLevel("CSequencer::LD_ReadFlashToFile()\n", "CALL");
    // One answer carries at most the loader's read buffer, in whole words.
    if (frameSize == 0 || frameSize % 4 != 0 || frameSize > m_LoaderParams.ReadBufferSize) {
        Fail(0, platform::text::Format("Wrong read frame size %d", static_cast<int>(frameSize)));
    }
    m_pReadFile = std::make_unique<platform::file::PendingFile>();
    if (!m_pReadFile->Open(fileName)) {
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, FileErrorText(m_pReadFile->Error()), m_nSequencerId);
        CloseReadFile();
        Fail(0, platform::text::Format("Error while creating upload file %s", fileName.c_str()));
    }
    // The caller's start is relative to the memory; bus-addressed memories need the device's base
    // address added.
    if (IsBusAddressed() == 1) {
        start += m_pTarget->GetCurrentMemoryDevice()->GetBaseAddress();
    }
    // Sent once, before the loop: the read commands carry just a size, so successive frames rely
    // on the loader advancing the address itself.
    LD_SetAddress(start);
    m_ReadFrame.assign(frameSize, 0);
    const uint32_t remainder = length % frameSize;
    // Rounds up: 10000 bytes in frames of 4096 make 3 frames, with a remainder of 1808.
    const uint32_t frames = length / frameSize + (remainder != 0 ? 1 : 0);
    int result = 1;
    uint8_t sizeBytes[4];
    WriteU32Le(frameSize, sizeBytes);
    for (uint32_t i = 0; i < frames; ++i) {
        // 64 bits are needed for the percentage below: at 50000000 bytes done, the product with
        // 100 already exceeds 32 bits.
        const uint64_t done = uint64_t{i} * frameSize;
        int received = 0;
        result = m_Link.Send(CMD_LD_READ_DATA, sizeBytes, m_ReadFrame, kCommandTimeoutMs, &received);
        // The last frame is also requested at full size, so a shorter answer is an error there
        // too.
        if (result == 1 && static_cast<uint32_t>(received) != frameSize) {
            result = COMERR_SHORTRECEPTION;
        }
        if (result != 1) {
            CloseReadFile();
            // The cases have no break and count on Fail not returning. The different flash read
            // errors share one code, COMERR_TARGET_READ, and are told apart by their text.
            switch (result) {
            case COMERR_TARGET_READ:
                Fail(COMERR_TARGET_READ, "Flash Read Error");
            case COMERR_TARGET_READ_RANGE:
                Fail(COMERR_TARGET_READ, "Flash Read Error: Length or Start address error during read");
            case COMERR_TARGET_READ_DMA:
                Fail(COMERR_TARGET_READ, "Flash Read Error: DMA error during read");
            case COMERR_TARGET_READ_TIMEOUT:
                Fail(COMERR_TARGET_READ, "Flash Read Error: Flash driver timeout occurs");
            case COMERR_TARGET_READ_ADDRESS:
                Fail(COMERR_TARGET_READ, "Flash Read Error: Read address is not correct");
            case COMERR_TARGET_USB:
                m_bUsbError = 1;
                Fail(result, "Error during USB communication");
            default:
                if (result == COMERR_TRANSFER && UsesUsb()) {
                    m_bUsbError = 1;
                    Fail(result, "Error during USB communication : STALL packet received");
                }
                SendToMmi(KORVANEAPP_THREADTOMMI_STATUS,
                          platform::text::Format("Index: %llu / Frame size: %u",
                                                 static_cast<unsigned long long>(done), frameSize),
                          m_nSequencerId);
                Fail(result, "Error during upload command");
            }
        }
        // Counts the bytes before this frame and adds 1, so it starts at 1 and cannot pass 100:
        // 10000 bytes in frames of 4096 show 1, 41 and 82.
        SendToMmi(KORVANEAPP_THREADTOMMI_PROGRESS, std::to_string(done * 100 / length + 1), m_nSequencerId);
        // The last frame may hold data from beyond the range; writing just the remainder gives the
        // file exactly the requested length.
        const uint32_t n = i + 1 == frames && remainder != 0 ? remainder : frameSize;
        if (!m_pReadFile->Append(m_ReadFrame.data(), n)) {
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, FileErrorText(m_pReadFile->Error()), m_nSequencerId);
            CloseReadFile();
            Fail(0, platform::text::Format("Error while writing upload file %s", fileName.c_str()));
        }
    }
    if (!m_pReadFile->Commit()) {
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, FileErrorText(m_pReadFile->Error()), m_nSequencerId);
        CloseReadFile();
        Fail(0, platform::text::Format("Error while writing upload file %s", fileName.c_str()));
    }
    CloseReadFile();
    // NAND and Pellix reads are followed by a query of the ECC counters. The file is already
    // committed, so a failed query changes the returned result but leaves the file. The counters
    // themselves are only shown; even raised errors do not change the result.
    if (IsNandOrPellix() == 1) {
        std::array<uint8_t, kStatusAnswer> status{};
        int received = 0;
        const int r = m_Link.Send(CMD_LD_GET_STATUS, {}, status, kCommandTimeoutMs, &received);
        if (r == 1 && received == kStatusAnswer) {
            uint32_t corrections = 0;
            uint32_t errors = 0;
            ReadU32Le(status.data(), corrections);
            ReadU32Le(status.data() + 4, errors);
            if (corrections != 0) {
                SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                          platform::text::Format("-> %u ECC correction has been succesfully performed",
                                                 corrections),
                          m_nSequencerId);
            }
            if (errors != 0) {
                SendToMmi(KORVANEAPP_THREADTOMMI_INFO,
                          platform::text::Format("-> %u ECC error raised", errors), m_nSequencerId);
            }
        } else {
            result = r != 1 ? r : COMERR_SHORTRECEPTION;
        }
    }
    SeqTraceLevel(platform::text::Format("CSequencer::LD_ReadFlashToFile(), Result=%d\n", result),
                  "END CALL");
    return result;
}

void CSequencer::CloseReadFile() {
    // A read file not committed leaves nothing behind.
    m_pReadFile.reset();
    // Clearing alone would keep the frame's memory reserved; the shrink asks for it to be
    // released.
    m_ReadFrame.clear();
    m_ReadFrame.shrink_to_fit();
}
