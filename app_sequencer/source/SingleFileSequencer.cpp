// The single-binary sequencer: lifetime, the memory type of the location, the RAM run through the boot
// ROM, the loader run with its step machine and its ends, and the executes.

#include "app_sequencer/source/SingleFileSequencer.h"

#include "link/LinkCommands.h"
#include "platform/text/Format.h"

#include <random>

namespace {

constexpr int kCommandTimeoutMs = 1000;
constexpr int kLoaderCommands =
    CMD_TYPE_WRITE | CMD_TYPE_ERASE | CMD_TYPE_UPLOAD | CMD_TYPE_BURN_OTP | CMD_TYPE_READ_OTP;
// The first target type whose loader has no identifier command.
constexpr int kTargetWithoutIds = 10;

// The steps of both phases (m_nStep).
enum SingleFileStep : int {
    STEP_BURN_OTP_BR = 1,
    STEP_UPLOAD = 3,
    STEP_ERASE = 4,
    STEP_WRITE = 5,
    STEP_SIGNATURE_PENDING = 6,
    STEP_EXECUTE = 7,
    STEP_FAILED = kStepFailed,
    STEP_BURN_OTP = 10,
    STEP_READ_OTP = 11,
    STEP_READ_IDS = 12,
    STEP_DONE = kStepDone,
};

uint32_t DefaultRandom() {
    static thread_local std::mt19937 engine{std::random_device{}()};
    return static_cast<uint32_t>(engine());
}

} // namespace

CSingleFileSequencer::CSingleFileSequencer() : m_RandomSource(&DefaultRandom) {
    SequencerKind = SEQUENCER_KIND_SINGLE_FILE;
}

CSingleFileSequencer::~CSingleFileSequencer() {
    // The worker runs this class's steps: it must be gone before its members are.
    Shutdown();
}

bool CSingleFileSequencer::InitInstance() {
    CSequencer::InitInstance();
    m_nSignatureOffset = 0;
    m_nBbmKind = 0;
    return true;
}

void CSingleFileSequencer::ReleaseMemory() {
    ReleaseUpload();
    CloseReadFile();
}

// ---- Memory type

int CSingleFileSequencer::BR_CheckRam(uint32_t address, bool& confirmed) {
    confirmed = false;
    if (m_pTarget->IsDunaroFamily() == 1) {
        return 1; // its boot ROM cannot read memory back
    }
    uint8_t bytes[4];
    WriteU32Le(address, bytes);
    int r = m_Link.Send(SET_ADD, bytes, {}, kCommandTimeoutMs);
    if (r != 1) {
        Fail(r, "Error during set address");
    }
    const uint32_t value = m_RandomSource ? m_RandomSource() : DefaultRandom();
    uint8_t written[4];
    WriteU32Le(value, written);
    r = m_Link.Send(CMD_BR_LOAD_DATA, written, {}, kCommandTimeoutMs);
    if (r != 1) {
        Fail(r, "Error during load data");
    }
    r = m_Link.Send(SET_ADD, bytes, {}, kCommandTimeoutMs);
    if (r != 1) {
        Fail(r, "Error during set address");
    }
    uint8_t read[4] = {};
    r = m_Link.Send(CMD_BR_GET_DATA, {}, read, kCommandTimeoutMs);
    if (r != 1) {
        Fail(r, "Error during get data");
    }
    uint32_t back = 0;
    ReadU32Le(read, back);
    confirmed = back == value;
    return 1;
}

int CSingleFileSequencer::LocationMemoryType() {
    const CMemoryDevice* location = m_pTarget->GetCurrentMemoryDevice();
    const std::string name = location != nullptr ? location->GetLocationName() : std::string();
    const std::string kind = location != nullptr ? location->GetSpecificLocationTypeName() : std::string();
    bool confirmed = false;
    if (name == "Internal RAM") {
        return MEMORY_TYPE_RAM;
    }
    if (kind == "Static RAM") {
        BR_CheckRam(m_nAppAddress, confirmed);
        if (!confirmed) {
            Fail(1, "Error BR does not detect RAM");
        }
        return MEMORY_TYPE_RAM;
    }
    if (name == "S/D-DRAM Interface") {
        return MEMORY_TYPE_SD_DRAM;
    }
    if (name == "NAND Interface") {
        return MEMORY_TYPE_NAND;
    }
    if (name == "eMMC1 Interface" || name == "eMMC2 Interface") {
        return MEMORY_TYPE_EMMC;
    }
    if (kind == "NOR Flash") {
        return MEMORY_TYPE_NOR;
    }
    if (kind == "Pellix Flash") {
        return MEMORY_TYPE_PELLIX;
    }
    BR_CheckRam(m_nAppAddress, confirmed);
    return confirmed ? MEMORY_TYPE_RAM : MEMORY_TYPE_NOT_DETECTED;
}

void CSingleFileSequencer::DetectMemoryType() {
    // A RAM location was found at the start of the run, in the boot ROM; later the loader runs.
    if (GetFsmState() != SEQ_STARTED && GetMemoryType() == MEMORY_TYPE_RAM) {
        return;
    }
    m_nMemoryType.store(LocationMemoryType());
}

// ---- RAM phase

void CSingleFileSequencer::CheckSignatureLength() {
    if (m_bSignatureRequested != 0 &&
        (m_nSignatureLength <= 0 || static_cast<std::size_t>(m_nSignatureLength) > m_Signature.size())) {
        Fail(0, platform::text::Format("Signature length %d not supported", m_nSignatureLength));
    }
}

std::span<const uint8_t> CSingleFileSequencer::SignatureBytes() const {
    const auto length = static_cast<std::size_t>(std::max(m_nSignatureLength, 0));
    return std::span<const uint8_t>(m_Signature).first(std::min(length, m_Signature.size()));
}

// The RAM phase's steps in their order. An upload is the whole phase. Once the image is in RAM its
// write tells the way on: the image waits for its signature, the boot ROM started it (the phase is
// done), or it is launched.
std::span<const PhaseStep<CSingleFileSequencer>> CSingleFileSequencer::RamSteps() {
    using Self = CSingleFileSequencer;
    static constexpr PhaseStep<Self> kSteps[] = {
        {STEP_UPLOAD, Asks<Self, CMD_TYPE_UPLOAD>, [](Self& s, int) { return s.ProcessUploadCmd(); },
         STEP_DONE},
        {STEP_BURN_OTP_BR, Asks<Self, CMD_TYPE_BURN_OTP>, [](Self& s, int) { return s.ProcessBurnOTP(); }},
        {STEP_WRITE, Asks<Self, CMD_TYPE_WRITE>, [](Self& s, int) { return s.RAM_ProcessWriteCmd(); }, 0,
         [](const Self& s) { return s.RamWriteVerdict(); }},
        {STEP_EXECUTE, Always<Self>, [](Self& s, int) { return s.RAM_ProcessExecCmd(); }, STEP_DONE},
        // The signature phase goes on from here.
        {STEP_SIGNATURE_PENDING, nullptr, nullptr},
        {STEP_DONE, nullptr, nullptr},
    };
    return kSteps;
}

int CSingleFileSequencer::RAM_ProcessBootRomCmd() {
    SeqTraceLevel("CSingleFileSequencer::RAM_ProcessBootRomCmd()\n", "CALL");
    CheckSignatureLength();
    const int cmd = m_pTarget->GetScenario()->GetCmdType();
    const int result = WalkPhase(*this, RamSteps(), cmd, m_nStep);
    SeqTraceLevel(
        platform::text::Format("CSingleFileSequencer::RAM_ProcessBootRomCmd(), Result:%d\n", result),
        "END CALL");
    return result;
}

int CSingleFileSequencer::RAM_ProcessWriteCmd() {
    SeqTraceLevel("CSingleFileSequencer::RAM_ProcessWriteCmd()\n", "CALL");
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "SRAM detected", m_nSequencerId);
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Downloading application in SRAM", m_nSequencerId);
    uint32_t offset = 0;
    const int result = BR_DownloadImage(m_nAppAddress, m_AppFile, m_bSignatureRequested != 0 ? 1 : 0, offset);
    if (result != 1) {
        Fail(result, "Error during download application in SRAM");
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Download done", m_nSequencerId);
    if (m_bSignatureRequested != 0) {
        m_nSignatureOffset = offset;
    }
    // The boot ROM started the image: the write says so, before its closing line in the main log.
    if (RamWriteVerdict() == STEP_DONE) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Application executed", m_nSequencerId);
    }
    SeqTraceLevel(platform::text::Format("CSingleFileSequencer::RAM_ProcessWriteCmd(), Result:%d\n", result),
                  "END CALL");
    return result;
}

int CSingleFileSequencer::RamWriteVerdict() const {
    if (m_bSignatureRequested != 0) {
        return STEP_SIGNATURE_PENDING;
    }
    const bool pki = m_bPkiProtected != 0;
    const bool dwlKey = pki && m_pSecurity != nullptr && (m_pSecurity->GetEnabledKeys() & PKI_MASK_DWL) != 0;
    // A verified download, or an open chip outside the Dunaro family: the boot ROM started the image itself.
    if (dwlKey || (!pki && m_bSecureChip == 0 && m_pTarget->IsDunaroFamily() == 0)) {
        return STEP_DONE;
    }
    return STEP_EXECUTE;
}

int CSingleFileSequencer::RAM_ProcessExecCmd() {
    SeqTraceLevel("CSingleFileSequencer::RAM_ProcessExecCmd()\n", "CALL");
    if ((m_pTarget->GetScenario()->GetCmdType() & CMD_TYPE_EXEC) != 0) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Launching the application", m_nSequencerId);
        if (BR_ExecuteCode(m_nAppAddress, static_cast<uint32_t>(std::max(m_nJumpDelay, 0))) == 1) {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Application running", m_nSequencerId);
        }
    }
    SeqTraceLevel("CSingleFileSequencer::RAM_ProcessExecCmd(), Result:1\n", "END CALL");
    return 1;
}

// ---- Loader phase

// The loader phase's steps in their order.
std::span<const PhaseStep<CSingleFileSequencer>> CSingleFileSequencer::LoaderSteps() {
    using Self = CSingleFileSequencer;
    // An upload stands for erase, write and the OTP burn.
    static constexpr PhaseStep<Self> kSteps[] = {
        {STEP_READ_IDS,
         [](const Self& s, int) {
             return s.m_pTarget->IsDunaroFamily() == 1 && s.m_pTarget->GetTargetId() != kTargetWithoutIds;
         },
         [](Self& s, int) { return s.ProcessDisplayIdCmd(); }},
        {STEP_UPLOAD, Asks<Self, CMD_TYPE_UPLOAD>, [](Self& s, int) { return s.ProcessUploadCmd(); },
         STEP_READ_OTP},
        {STEP_ERASE, Asks<Self, CMD_TYPE_ERASE>, [](Self& s, int) { return s.ProcessEraseCmd(); }},
        {STEP_WRITE, Asks<Self, CMD_TYPE_WRITE>, [](Self& s, int) { return s.ProcessWriteCmd(); }},
        {STEP_BURN_OTP,
         [](const Self& s, int cmd) {
             return s.m_pTarget->GetLoaderBurnOtp() == 1 && (cmd & CMD_TYPE_BURN_OTP) != 0;
         },
         [](Self& s, int) { return s.ProcessWriteOtpCmd(); }},
        {STEP_READ_OTP,
         [](const Self& s, int cmd) {
             return s.m_pTarget->GetLoaderReadOtp() == 1 && (cmd & CMD_TYPE_READ_OTP) != 0;
         },
         [](Self& s, int) { return s.ProcessReadOtpCmd(); }},
        {STEP_EXECUTE, [](const Self& s, int cmd) { return s.ExecutesInLoaderPhase(cmd); },
         [](Self& s, int) {
             if (s.UsesUsb()) {
                 s.SetFsmState(SEQ_FINISH);
                 s.SendToMmi(KORVANEAPP_THREADTOMMI_FINISH, "", s.m_nSequencerId);
             }
             return s.LD_ProcessExecCmd();
         }},
    };
    return kSteps;
}

int CSingleFileSequencer::ProcessLoaderCmd() {
    SeqTraceLevel("CSingleFileSequencer::ProcessLoaderCmd()\n", "CALL");
    const int cmd = m_pTarget->GetScenario()->GetCmdType();
    const bool signature = m_bSignatureRequested != 0;
    const bool usb = UsesUsb();
    if (signature && GetMemoryType() == MEMORY_TYPE_SD_DRAM) {
        // No signature phase follows on this memory: the run would wait for ever.
        Fail(0, "Signature not supported on S/D-DRAM location");
    }
    CheckSignatureLength();
    int result = 1;
    if ((cmd & kLoaderCommands) != 0) {
        result = LD_Init();
    }
    if (result == 1) {
        result = WalkPhase(*this, LoaderSteps(), cmd, m_nStep);
    }
    if (result != 1) {
        m_nStep = STEP_FAILED;
    } else if (!signature) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Process done", m_nSequencerId);
        m_nStep = STEP_DONE;
        // Without an execute (none asked for, or an upload) the USB run still ends and frees the phone.
        if (usb && !ExecutesInLoaderPhase(cmd)) {
            SetFsmState(SEQ_FINISH);
            SendToMmi(KORVANEAPP_THREADTOMMI_FINISH, "", m_nSequencerId);
            LD_ExecuteAndClose(m_nAppAddress);
        }
    } else if (usb) {
        // The signature comes from the boot ROM: the phone goes back to it and comes again.
        const int r = LD_ExecuteBootROM(1);
        if (r != 1) {
            Fail(r, "Error during LD_ExecuteBootROM()");
        }
        CloseLinkChecked();
    }
    SeqTraceLevel(platform::text::Format("CSingleFileSequencer::ProcessLoaderCmd(), Result:%d\n", result),
                  "END CALL");
    return result;
}

bool CSingleFileSequencer::ExecutesInLoaderPhase(int cmd) const {
    // After an upload the loader phase ends; a signed image starts once its signature is written.
    return (cmd & CMD_TYPE_UPLOAD) == 0 && (cmd & CMD_TYPE_EXEC) != 0 &&
           !(m_bSignatureRequested != 0 && (cmd & CMD_TYPE_WRITE) != 0);
}

void CSingleFileSequencer::QueryMemoryDevice() {
    int code = -1;
    switch (GetMemoryType()) {
    case MEMORY_TYPE_NOR:
        code = 0;
        break;
    case MEMORY_TYPE_NAND:
        code = 1;
        break;
    case MEMORY_TYPE_EMMC:
        code = 2;
        break;
    case MEMORY_TYPE_SD_DRAM:
        code = 3;
        break;
    case MEMORY_TYPE_PELLIX:
        code = 4;
        break;
    case MEMORY_TYPE_NOT_DETECTED:
        code = 255;
        break;
    default:
        break;
    }
    const int r = code < 0 ? 0 : LD_GetMemoryDevice(m_nAppAddress, static_cast<uint32_t>(code));
    if (r != 1) {
        Fail(r, "Error during get memory device");
    }
    m_nMemoryType.store(m_FlashDeviceId.MemType);
    if (IsNandOrPellix() != 0) {
        SetReservoirControlBlock();
    }
}

void CSingleFileSequencer::SetReservoirControlBlock() {
    const uint32_t blocks = m_FlashCommon.NbBlock;
    if (blocks == 0) {
        Fail(0, "Flash block number is null");
    }
    const int version = m_pTarget->GetDefaultBbmVersion();
    const FlashGeometry g = Geometry();
    const RcbSize size =
        ReservoirControlBlockSize(version, blocks, m_LoaderParams.ReservoirSize, g.pageSize, g.spareSize);
    if (size.error == RcbSize::Error::UnknownVersion) {
        m_nRcbSize = 0;
        Fail(0, "Target does not support single binary download");
    }
    if (size.error == RcbSize::Error::NullPageSize) {
        m_nRcbSize = 0;
        Fail(0, "Flash page size is null");
    }
    // A size past the buffer is refused by the loader step without a transfer; it never wraps.
    m_nRcbSize = static_cast<int>(std::min<uint64_t>(size.bytes, m_RcbBuffer.size() + 1));
    m_nBbmKind = version;
}

int CSingleFileSequencer::LD_Init() {
    SeqTraceLevel("CSingleFileSequencer::LD_Init()\n", "CALL");
    int r = LD_InitializeDialog();
    if (r != 1) {
        Fail(r, "Error during loader initialization");
    }
    const CMemoryDevice* current = m_pTarget->GetCurrentMemoryDevice();
    m_nAppAddress = current != nullptr ? current->GetBaseAddress() : 0;
    m_nJumpDelay = m_pTarget->GetScenario()->GetJumpDelay();
    QueryMemoryDevice();
    // Nothing goes to the memory, not even the loader's write test, on a geometry the steps cannot
    // work on; the loader's answer to the parameters holds the read buffer the uploads are framed by.
    const int cmd = m_pTarget->GetScenario()->GetCmdType();
    const bool raw =
        (cmd & CMD_TYPE_UPLOAD) != 0 && m_pTarget->GetScenario()->GetUploadMode() == UPLOAD_MODE_RAW;
    const bool blocks = GetMemoryType() != MEMORY_TYPE_SD_DRAM;
    if (blocks) {
        GateGeometry(0, raw);
    }
    LD_PrepareLoaderParams(0, 0, 0);
    LD_SendParameters();
    if (blocks) {
        GateGeometry(0, raw);
    }
    RegisterProgressCallback();
    if (m_pTarget->GetBootRomBurnOtp() == 1) {
        int isProtected = 0;
        LD_ChipSetIsSecure(m_pTarget->GetOtpSecureAddress(), isProtected);
        m_bSecureChip = isProtected;
    }
    if (IsNandOrPellix() != 0) {
        LD_FormatBbmOnce(static_cast<uint32_t>(m_nBbmKind));
        r = LD_InitBbm(m_nBbmKind, m_RcbBuffer, m_nRcbSize);
        if (r != 1) {
            Fail(r, "Error during Init Bad Block Management");
        }
        const auto rcb = std::span<const uint8_t>(m_RcbBuffer)
                             .first(std::min<std::size_t>(static_cast<std::size_t>(std::max(m_nRcbSize, 0)),
                                                          m_RcbBuffer.size()));
        if (SaveRcbFile(0, rcb) != 1) {
            SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "Check directory and file permission read/write",
                      m_nSequencerId);
        }
    }
    SeqTraceLevel("CSingleFileSequencer::LD_Init(), Result:1\n", "END CALL");
    return 1;
}

// ---- Execute and the end of the loader dialogue

int CSingleFileSequencer::LD_ProcessExecCmd() {
    SeqTraceLevel("CSingleFileSequencer::LD_ProcessExecCmd()\n", "CALL");
    LD_ExecuteApplication();
    SeqTraceLevel("CSingleFileSequencer::LD_ProcessExecCmd(), Result:1\n", "END CALL");
    return 1;
}

int CSingleFileSequencer::ProcessCloseDialog() {
    SeqTraceLevel("CSingleFileSequencer::ProcessCloseDialog()\n", "CALL");
    // As a run without a signature ends: the application started, or the loader run at the base.
    LD_ExecuteApplication();
    SeqTraceLevel("CSingleFileSequencer::ProcessCloseDialog(), Result:1\n", "END CALL");
    return 1;
}

int CSingleFileSequencer::LD_DownloadLastData() {
    if (UsesUsb()) {
        return 1; // the USB link ends its transfers itself
    }
    const int r = m_Link.Send(CMD_LD_LAST_DATA, {}, {}, kCommandTimeoutMs);
    if (r != 1) {
        Fail(r, "Error during download last data in Flash");
    }
    return 1;
}

uint32_t CSingleFileSequencer::LoaderAddress(uint64_t offset) const {
    const uint64_t base = IsBusAddressed() == 1 ? m_nAppAddress : 0;
    return static_cast<uint32_t>(base + offset);
}
