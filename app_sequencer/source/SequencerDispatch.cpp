// The dispatch of a run: its start (boot-ROM dialogue and the run's decisions) and the step machine of
// each phase.

#include "app_sequencer/source/Sequencer.h"

#include "app_sequencer/source/LinkLibrary.h"
#include "platform/text/Format.h"

std::string CSequencer::LinkLibraryName() const {
    return LinkLibraryFileName(UsesUsb() ? LinkLibraryKind::Usb : LinkLibraryKind::Uart);
}

// Opens the link in a fixed order: the record is filled from the target's configuration, the USB
// device path is written into it, and only then is it opened.
int CSequencer::InitCommunicationWithDevice() {
    SeqTraceLevel("CSequencer::InitCommunicationWithDevice ()\n", "CALL");
    // Fail must not return here, since m_pTarget is used unchecked below.
    if (m_pTarget == nullptr) {
        Fail(0, "Error during Communication initialization");
    }
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Device connected to port: " + m_Link.PortText(), m_nSequencerId);
    m_Link.ReadVersion();
    m_Link.TakePortNumber();
    const CLinkConfig* link = m_pTarget->GetLinkConfig(LINK_BR_DFLT);
    // Without a default boot-ROM configuration the link keeps the record it has.
    if (link != nullptr) {
        m_Link.CopyRecord(*link->GetLinkRecord());
    }
    // Comes after CopyRecord, which would otherwise overwrite the path.
    if (UsesUsb() && !SetLinkRecordDevicePath(m_Link.Record(), m_Link.DevicePath())) {
        // A cut path names another device.
        Fail(0, "Error during Communication initialization");
    }
    // Checked ahead of Open so that the operator sees which library is missing, not just an error
    // code.
    if (!m_Link.CanOpen()) {
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING,
                  platform::text::Format("Link library %s not loaded", LinkLibraryName().c_str()),
                  m_nSequencerId);
        Fail(COMERR_NOTINITIALIZED, "Error during Communication initialization");
    }
    const int result =
        m_Link.Open(m_pTarget->GetTargetId(), m_nSequencerId, m_Report.StartTick(), m_Report.LogFile());
    if (result != 1) {
        Fail(result, "Error during Communication initialization");
    }
    const std::string linkType = platform::text::Format("Link type set to %s", LinkTag());
    SeqTraceInfo(linkType + "\n");
    SendToMmi(KORVANEAPP_THREADTOMMI_INFO, linkType, m_nSequencerId);
    if (std::vector<uint8_t>* image = TaggedImage(); image != nullptr) {
        TagImage(*image);
    }
    SeqTraceLevel("CSequencer::InitCommunicationWithDevice ()\n", "END CALL");
    return 1;
}

// Runs the boot-ROM dialogue, then settles what the later steps rely on: the signature request,
// the jump delay, the two start addresses and the memory type.
int CSequencer::InitMMICmdFsm() {
    SeqTraceLevel("CSequencer::InitMMICmdFsm()\n", "CALL");
    ClearLoaderRecords();
    const int r = BR_InitializeDialog();
    if (r == 1) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Boot rom initialization complete", m_nSequencerId);
    } else {
        Fail(r, "Error in Initialize Boot ROM dialog");
    }
    const CScenario* scenario = m_pTarget->GetScenario();
    const int cmd = scenario->GetCmdType();
    // The commands are compared whole, not as bits. Upload alone asks for no signature, but upload
    // plus write on a secure, unprotected chip does.
    if (m_bPkiProtected != 0 || cmd == CMD_TYPE_UPLOAD || cmd == CMD_TYPE_ERASE || cmd == CMD_TYPE_READ_OTP) {
        m_bSignatureRequested = 0;
    } else {
        m_bSignatureRequested = m_bSecureChip == 1 || (cmd & CMD_TYPE_CALCSIG) != 0 ? 1 : 0;
    }
    if (m_bPkiProtected == 1 && (cmd & CMD_TYPE_CALCSIG) != 0) {
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, "CalcSign selection will not be taken into account",
                  m_nSequencerId);
    }
    m_nJumpDelay = scenario->GetJumpDelay();
    const CMemoryDevice* current = m_pTarget->GetCurrentMemoryDevice();
    // Address 0 stands for "no current memory device"; the loader address below follows the same
    // rule.
    m_nAppAddress = current != nullptr ? current->GetBaseAddress() : 0;
    const CMemoryDevice* loader = m_pTarget->GetExtLoader() == 1
                                      ? m_pTarget->GetLoaderMemoryDevice()
                                      : m_pTarget->GetMemoryDevice(MEMORY_DEVICE_SCRAM);
    m_nLoaderAddress = loader != nullptr ? loader->GetBaseAddress() : 0;
    // Needed before GetMemoryType, which the check below and the dispatch in MMICmdFsm depend on.
    DetectMemoryType();
    const int memory = GetMemoryType();
    // Applies only when erase is the sole command; erase plus write on RAM still shows status 1.
    // Both branches return 1.
    if ((memory == MEMORY_TYPE_RAM || memory == MEMORY_TYPE_SD_DRAM) && cmd == CMD_TYPE_ERASE) {
        SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Only Erase command, not useful for RAM device ",
                  m_nSequencerId);
    } else {
        ShowStatus(1);
    }
    SeqTraceLevel("CSequencer::InitMMICmdFsm(), Result=1\n", "END CALL");
    return 1;
}

// Picks the handler from the state and the memory type. The result starts at 1, so a state or
// memory type with no handler counts as success and does nothing.
int CSequencer::MMICmdFsm() {
    SeqTraceLevel("CSequencer::MMICmdFsm ()\n", "CALL");
    int result = 1;
    // Relies on the numeric order of the memory types: anything from NOR up to and including
    // SD_DRAM passes. SEQ_STARTED tests for RAM first, so RAM takes its own path there.
    const auto flash = [](int memory) { return memory >= MEMORY_TYPE_NOR && memory <= MEMORY_TYPE_SD_DRAM; };
    switch (GetFsmState()) {
    case SEQ_STARTED:
        if (GetMemoryType() == MEMORY_TYPE_RAM) {
            result = RAM_ProcessBootRomCmd();
        } else if (flash(GetMemoryType())) {
            result = ProcessBootRomCmd();
        }
        break;
    case SEQ_DWL_MAIN_LOADER_DONE:
        // ProcessDwlMainLoader may have set m_nMemoryType to the memory holding the loader, so the
        // type is detected again before the loader commands are chosen.
        DetectMemoryType();
        [[fallthrough]];
    case SEQ_DWL_LOADER_OF_MAIN_LOADER_DONE:
        if (flash(GetMemoryType())) {
            result = ProcessLoaderCmd();
        }
        break;
    case SEQ_WRITE_SIGNATURE:
        result = ProcessWriteSignature();
        // After the signature, RAM and NOR go on to an execute, while NAND, PELLIX and EMMC close
        // the dialogue. Other types need nothing more and keep the 1.
        if (result == 1) {
            switch (GetMemoryType()) {
            case MEMORY_TYPE_RAM:
                result = RAM_ProcessExecCmd();
                break;
            case MEMORY_TYPE_NOR:
                result = LD_ProcessExecCmd();
                break;
            case MEMORY_TYPE_NAND:
            case MEMORY_TYPE_PELLIX:
            case MEMORY_TYPE_EMMC:
                result = ProcessCloseDialog();
                break;
            default:
                break;
            }
        }
        // Judges the last call made, so a failure of either the signature write or its follow-up
        // ends in kStepFailed.
        if (result == 1) {
            SendToMmi(KORVANEAPP_THREADTOMMI_INFO, "Process done", m_nSequencerId);
            m_nStep = kStepDone;
        } else {
            m_nStep = kStepFailed;
        }
        break;
    default:
        break;
    }
    SeqTraceLevel(platform::text::Format("CSequencer::MMICmdFsm(), Result:%d\n", result), "END CALL");
    return result;
}

// The execute command travels over the link, so closing must come second.
void CSequencer::LD_ExecuteAndClose(uint32_t address) {
    LD_ExecuteCode(address, 0);
    CloseLinkChecked();
}
