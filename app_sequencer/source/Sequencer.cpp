#include "app_sequencer/source/Sequencer.h"

#include "platform/clock/Clock.h"
#include "platform/file/AtomicFile.h"
#include "platform/text/Format.h"

namespace {

constexpr uint32_t kStopWaitMs = 1000;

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
    if (m_bUartSelected != 0 && m_Link.ComAbortDialog != nullptr) {
        m_Link.ComAbortDialog(m_nSequencerId);
    }
    Stop();
    // The worker is gone: what it left open is closed here.
    if (m_pLinkHandle != nullptr && m_Link.ComCloseDialog != nullptr) {
        m_Link.ComCloseDialog(&m_pLinkHandle);
    }
}

bool CSequencer::SetTarget(CTargetConfig* target, const std::string& workFolder, const std::string& logFile) {
    if (target == nullptr) {
        return false;
    }
    m_pTarget = target;
    m_strWorkFolder = workFolder;
    m_strLogFile = logFile;
    m_bBootRomOpened = 0;
    m_nLastErrorId = 1;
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
        if (m_bCloseQueued.exchange(false)) {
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
    if (m_bCloseQueued.exchange(false)) {
        CloseLinkNow();
    }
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
            if (m_hReportWnd == nullptr) {
                m_hReportWnd = m_pMainWnd.load();
            }
            SetFsmState(SEQ_STARTED);
            if (m_bUartSelected == 1) {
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
            } else if (m_nStep == kStepDone && m_bUartSelected == 1) {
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
