// The sequencer's life and its phase machine: the worker thread, the close of its link, the one
// fatal-error path, and the byte helpers every step shares.

#include "app_sequencer/source/Sequencer.h"

#include "platform/clock/Clock.h"
#include "platform/file/AtomicFile.h"
#include "platform/text/Format.h"
#include "platform/text/Hex.h"
#include "platform/text/LittleEndian.h"

#include <algorithm>

namespace {

constexpr uint32_t kStopWaitMs = 1000;
constexpr uint32_t kErrorWaitMs = 1000;

} // namespace

const char* ThreadMessageName(uint32_t message) {
    switch (message) {
    case KORVANEAPP_MMITOTHREAD_START:
        return "KORVANEAPP_MMITOTHREAD_START";
    case KORVANEAPP_MMITOTHREAD_EXEC_BR_CMD:
        return "KORVANEAPP_MMITOTHREAD_EXEC_BR_CMD";
    case KORVANEAPP_MMITOTHREAD_EXEC_LD_CMD:
        return "KORVANEAPP_MMITOTHREAD_EXEC_LD_CMD";
    case KORVANEAPP_MMITOTHREAD_GET_SIGNATURE:
        return "KORVANEAPP_MMITOTHREAD_GET_SIGNATURE";
    case KORVANEAPP_MMITOTHREAD_WRITE_SIGNATURE:
        return "KORVANEAPP_MMITOTHREAD_WRITE_SIGNATURE";
    case KORVANEAPP_MMITOTHREAD_DWL_MAIN_LOADER:
        return "KORVANEAPP_MMITOTHREAD_DWL_MAIN_LOADER";
    case KORVANEAPP_MMITOTHREAD_STOP:
        return "KORVANEAPP_MMITOTHREAD_STOP";
    case KORVANEAPP_MMITOTHREAD_GIVE_UP:
        return "KORVANEAPP_MMITOTHREAD_GIVE_UP";
    default:
        return nullptr;
    }
}

const char* WindowMessageName(uint32_t message) {
    switch (message) {
    case KORVANEAPP_THREADTOMMI_ERROR:
        return "KORVANEAPP_THREADTOMMI_ERROR";
    case KORVANEAPP_THREADTOMMI_INFO:
        return "KORVANEAPP_THREADTOMMI_INFO";
    case KORVANEAPP_THREADTOMMI_PROGRESS:
        return "KORVANEAPP_THREADTOMMI_PROGRESS";
    case KORVANEAPP_THREADTOMMI_STATUS:
        return "KORVANEAPP_THREADTOMMI_STATUS";
    case KORVANEAPP_THREADTOMMI_WARNING:
        return "KORVANEAPP_THREADTOMMI_WARNING";
    case KORVANEAPP_THREADTOMMI_INIT_DONE:
        return "KORVANEAPP_THREADTOMMI_INIT_DONE";
    case KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE:
        return "KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE";
    case KORVANEAPP_THREADTOMMI_DWL_LOADER_OF_MAIN_LOADER_DONE:
        return "KORVANEAPP_THREADTOMMI_DWL_LOADER_OF_MAIN_LOADER_DONE";
    case KORVANEAPP_THREADTOMMI_SIGNATURE_REQUESTED:
        return "KORVANEAPP_THREADTOMMI_SIGNATURE_REQUESTED";
    case KORVANEAPP_THREADTOMMI_SIGNATURE_RECEIVED:
        return "KORVANEAPP_THREADTOMMI_SIGNATURE_RECEIVED";
    case KORVANEAPP_THREADTOMMI_FINISH:
        return "KORVANEAPP_THREADTOMMI_FINISH";
    case KORVANEAPP_THREADTOMMI_STOP_POINT:
        return "KORVANEAPP_THREADTOMMI_STOP_POINT";
    case KORVANEAPP_THREADTOMMI_PAGE_INFO:
        return "KORVANEAPP_THREADTOMMI_PAGE_INFO";
    case KORVANEAPP_THREADTOMMI_LOG_INFO:
        return "KORVANEAPP_THREADTOMMI_LOG_INFO";
    default:
        return nullptr;
    }
}

CSequencer::CSequencer() = default;

CSequencer::~CSequencer() {
    Shutdown();
}

bool CSequencer::InitInstance() {
    m_bLoaderFileRead = 0;
    m_bFormatBbm = 0;
    m_pBootImage = nullptr;
    return true;
}

bool CSequencer::CreateThread() {
    const bool armed = InitInstance();
    Start();
    return armed;
}

void CSequencer::Shutdown() {
    if (m_bShutDown.exchange(true)) {
        return;
    }
    // A serial transfer in hand is broken off so that the worker can finish its message; a USB transfer
    // ends by its own time-out (the USB abort reaches only the device opened last, maybe another slot's).
    if (!UsesUsb()) {
        m_Link.Abort(m_nSequencerId);
    }
    Stop();
    // The worker is gone: what it left open is closed here.
    if (m_Link.IsOpen()) {
        m_Link.Close();
    }
}

void CSequencer::TakeJob(const SlotJob& job) {
    SetUsbSelected(job.usb ? 1 : 0);
    SetUartSelected(job.usb ? 0 : 1);
    if (job.main && job.main->bootMinorVersion) {
        m_nBootMinorVersion = *job.main->bootMinorVersion;
    }
    m_nPageSize = job.pageSize;
    m_pfnGetFlashType = job.flashDb.getType;
    m_pfnGetFlashName = job.flashDb.getName;
    m_pfnSetEmbeddedFlashParameter = job.flashDb.setParameter;
    m_pFlashDatabase = job.flashDb.database;
    m_strAppVersion = job.appVersion;
    m_Report.SetStartTick(job.startTick);
    m_Report.SetMainWindow(job.window);
}

bool CSequencer::SetTarget(CTargetConfig* target, const std::string& workFolder, const std::string& logFile) {
    if (target == nullptr) {
        return false;
    }
    m_pTarget = target;
    m_strWorkFolder = workFolder;
    m_Report.SetLog(logFile);
    m_bBootRomOpened = 0;
    m_Report.LastErrorId() = 1;
    return true;
}

void CSequencer::SetFsmState(int phase) {
    m_nPhase.store(phase);
    static constexpr const char* kNames[] = {"SEQ_STARTED\n",
                                             "SEQ_DWL_LOADER_OF_MAIN_LOADER_DONE\n",
                                             "SEQ_DWL_MAIN_LOADER_DONE\n",
                                             "SEQ_GET_SIGNATURE\n",
                                             "SEQ_WRITE_SIGNATURE\n",
                                             "SEQ_FINISH\n"};
    if (phase >= SEQ_STARTED && phase <= SEQ_FINISH) {
        SeqTraceLevel(kNames[phase - SEQ_STARTED], "FSM STATE");
    }
}

void CSequencer::OnMessage(const platform::ThreadMessage& message) {
    if (message.message == KORVANEAPP_MMITOTHREAD_CLOSE_LINK) {
        if (m_Link.TakeCloseAsk()) {
            CloseLinkNow();
        }
        return;
    }
    if (message.message == KORVANEAPP_MMITOTHREAD_RELEASE_MEMORY) {
        ReleaseMemory();
        return;
    }
    if (const char* name = ThreadMessageName(message.message)) {
        SeqTraceLevel(std::string(name) + "\n", "MESSAGE FROM MMI");
        SequencerFsm(message.message);
    }
    // A close asked while this message ran comes right after it.
    if (m_Link.TakeCloseAsk()) {
        CloseLinkNow();
    }
}

void CSequencer::CloseSeq() {
    if (IsCurrentThread()) {
        CloseLinkNow();
        return;
    }
    // Another thread: the worker may be inside a transfer on this link. A serial transfer is broken off
    // now; the worker closes the link once the message in hand is done.
    if (!UsesUsb()) {
        m_Link.Abort(m_nSequencerId);
    }
    m_Link.AskClose();
    Post(KORVANEAPP_MMITOTHREAD_CLOSE_LINK, static_cast<uintptr_t>(m_nSequencerId), 0);
}

void CSequencer::CloseLinkNow() {
    SeqTraceLevel("CSequencer::CloseSeq()\n", "CALL");
    m_Link.Close();
    SeqTraceLevel(platform::text::Format("CSequencer::CloseSeq(), threadID=%d\n", m_nSequencerId),
                  "END CALL");
}

void CSequencer::RegisterProgressCallback() {
    if (UsesUsb()) {
        m_Link.RegisterProgress(this, m_pfnProgress);
    }
}

void CSequencer::OnProgress(void* user, int value) {
    auto* self = static_cast<CSequencer*>(user);
    if (self == nullptr) {
        return;
    }
    const int memory = self->GetMemoryType();
    if (memory == MEMORY_TYPE_NOR || memory == MEMORY_TYPE_PELLIX || self->IsProgressForwarded() == 1) {
        self->SendToMmi(KORVANEAPP_THREADTOMMI_PROGRESS, std::to_string(value), self->m_nSequencerId);
    }
}

void CSequencer::Fail(int errorId, const std::string& msg) {
    SeqTraceLevel(
        platform::text::Format("CSequencer::ManageError(), ErrorId=%d, Msg=%s\n", errorId, msg.c_str()),
        "CALL");
    SetFsmState(SEQ_FINISH);
    CloseSeq();
    platform::SleepMs(kErrorWaitMs);
    m_Report.ReportError(errorId, msg);
    throw OSTREL_FATAL_ERROR;
}

int CSequencer::SequencerFsm(uint32_t message) {
    const int phase = GetFsmState();
    int result = 1;
    const char* name = ThreadMessageName(message);
    if (name == nullptr) {
        SeqTraceLevel("CSequencer::SequencerFsm ( DEFAULT CASE message )\n", "CALL");
        return result;
    }
    SeqTraceLevel(std::string("CSequencer::SequencerFsm ( ") + name + " )\n", "CALL");
    try {
        switch (message) {
        case KORVANEAPP_MMITOTHREAD_START:
            m_Report.TakeWindow();
            SetFsmState(SEQ_STARTED);
            if (!UsesUsb()) {
                SendToMmi(KORVANEAPP_THREADTOMMI_INIT_DONE, "", m_nSequencerId);
            }
            break;
        case KORVANEAPP_MMITOTHREAD_EXEC_BR_CMD:
            if (phase != SEQ_STARTED) {
                break;
            }
            result = InitCommunicationWithDevice();
            if (result == 1) {
                result = InitMMICmdFsm();
            }
            if (result == 1) {
                m_nStep = 0;
                result = MMICmdFsm();
            }
            if (result != 1) {
                FailPhase(result);
            }
            if (m_nStep == kStepDone) {
                SetFsmState(SEQ_FINISH);
                SendToMmi(KORVANEAPP_THREADTOMMI_FINISH, "", m_nSequencerId);
            } else if (const int memory = GetMemoryType(); memory == MEMORY_TYPE_RAM) {
                if (m_bSignatureRequested != 0) {
                    SetFsmState(SEQ_GET_SIGNATURE);
                    SendToMmi(KORVANEAPP_THREADTOMMI_SIGNATURE_REQUESTED, "", m_nSequencerId);
                } else {
                    SetFsmState(SEQ_FINISH);
                    SendToMmi(KORVANEAPP_THREADTOMMI_FINISH, "", m_nSequencerId);
                }
            } else if (memory >= MEMORY_TYPE_NOR && memory <= MEMORY_TYPE_SD_DRAM) {
                if (NeedsLoaderOfMainLoader() != 0) {
                    SetFsmState(SEQ_DWL_LOADER_OF_MAIN_LOADER_DONE);
                    SendToMmi(KORVANEAPP_THREADTOMMI_DWL_LOADER_OF_MAIN_LOADER_DONE, "", m_nSequencerId);
                } else {
                    SetFsmState(SEQ_DWL_MAIN_LOADER_DONE);
                    SendToMmi(KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE, "", m_nSequencerId);
                }
            } else {
                Fail(0, "Error in Memory Device Type ");
            }
            break;
        case KORVANEAPP_MMITOTHREAD_EXEC_LD_CMD:
            if (phase != SEQ_DWL_LOADER_OF_MAIN_LOADER_DONE && phase != SEQ_DWL_MAIN_LOADER_DONE) {
                break;
            }
            result = MMICmdFsm();
            if (result != 1) {
                FailPhase(result);
            }
            if (m_bSignatureRequested != 0) {
                if (const int memory = GetMemoryType();
                    memory >= MEMORY_TYPE_NOR && memory <= MEMORY_TYPE_EMMC) {
                    SetFsmState(SEQ_GET_SIGNATURE);
                    SendToMmi(KORVANEAPP_THREADTOMMI_SIGNATURE_REQUESTED, "", m_nSequencerId);
                }
            } else if (m_nStep == kStepDone && !UsesUsb()) {
                SetFsmState(SEQ_FINISH);
                SendToMmi(KORVANEAPP_THREADTOMMI_FINISH, "", m_nSequencerId);
            }
            break;
        case KORVANEAPP_MMITOTHREAD_GET_SIGNATURE:
            if (phase != SEQ_GET_SIGNATURE) {
                break;
            }
            result = ProcessGetSignature();
            if (result != 1) {
                FailPhase(result);
            }
            SetFsmState(SEQ_WRITE_SIGNATURE);
            SendToMmi(KORVANEAPP_THREADTOMMI_SIGNATURE_RECEIVED, "", m_nSequencerId);
            break;
        case KORVANEAPP_MMITOTHREAD_WRITE_SIGNATURE:
            if (phase != SEQ_WRITE_SIGNATURE) {
                break;
            }
            result = MMICmdFsm();
            if (result != 1) {
                FailPhase(result);
            }
            SetFsmState(SEQ_FINISH);
            SendToMmi(KORVANEAPP_THREADTOMMI_FINISH, "", m_nSequencerId);
            break;
        case KORVANEAPP_MMITOTHREAD_DWL_MAIN_LOADER:
            result = ProcessDwlMainLoader();
            if (result != 1) {
                FailPhase(result);
            }
            {
                SetFsmState(SEQ_DWL_MAIN_LOADER_DONE);
                SendToMmi(KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE, "", m_nSequencerId);
            }
            break;
        case KORVANEAPP_MMITOTHREAD_STOP:
            platform::SleepMs(kStopWaitMs);
            Fail(300, "Current process to be interrupted due to a STOP");
        case KORVANEAPP_MMITOTHREAD_GIVE_UP:
            // Nobody pressed STOP: the log must not say so.
            Fail(0, "Board did not reconnect: current process interrupted");
        default:
            break;
        }
    } catch (OSTREL_PROCESS_ERROR error) {
        SeqTraceInfo(error == OSTREL_FATAL_ERROR ? "FATAL ERROR RECEIVED \n" : "UNKNOWN ERROR RECEIVED \n");
    } catch (...) {
        // Anything else (out of memory, ...) must still end the run, or the window would wait for ever.
        SeqTraceInfo("UNKNOWN ERROR RECEIVED \n");
        try {
            Fail(0, "Error in SequencerFSM");
        } catch (...) {
        }
    }
    SeqTraceLevel(platform::text::Format("CSequencer::SequencerFsm(), Result=%d\n", result), "END CALL");
    return result;
}

void CSequencer::WriteU32Le(uint32_t value, uint8_t* out) {
    platform::text::SetU32Le(out, value);
}

void CSequencer::ReadU32Le(const uint8_t* in, uint32_t& out) {
    out = platform::text::GetU32Le(in);
}

std::string CSequencer::HexStringToBytes(const std::string& text, int count, std::vector<uint8_t>& out) {
    out.clear();
    if (count < 0 || text.size() != static_cast<std::size_t>(count)) {
        return platform::text::Format("Key has wrong length (%d instead of %d)",
                                      static_cast<int>(text.size()), count);
    }
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // An odd count leaves the last digit without its pair: never a byte.
        const int byte = i + 1 < text.size() ? platform::text::HexPairValue(text[i], text[i + 1]) : -1;
        if (byte < 0) {
            out.clear();
            return "Key has wrong characters. Could not convert to Hexadecimal value";
        }
        out.push_back(static_cast<uint8_t>(byte));
    }
    return {};
}

void CSequencer::HexStringToBytes(const std::string& text, int count, uint8_t* out) {
    std::vector<uint8_t> bytes;
    const std::string error = HexStringToBytes(text, count, bytes);
    if (!error.empty()) {
        Fail(0, error);
    }
    std::copy(bytes.begin(), bytes.end(), out);
}

void CSequencer::ByteToHex(uint8_t value, char* out) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out[0] = kDigits[value >> 4];
    out[1] = kDigits[value & 0x0F];
}
