// A slot's reports to the window, its main-log lines and the texts of a fatal error.

#include "app_sequencer/source/RunReporter.h"

#include "app_sequencer/source/SequencerMessages.h"
#include "app_sequencer/source/SequencerTypes.h"
#include "link/LinkResult.h"
#include "link/UartResult.h"
#include "platform/clock/Clock.h"
#include "platform/text/Format.h"
#include "platform/tracefile/TraceFile.h"

namespace {

// The codes whose report carries a detail text: the line goes first as a warning, the detail text is
// the error.
const char* DetailText(int errorId) {
    switch (errorId) {
    case COMERR_CHECKSUM:
        return "Check sum error";
    case COMERR_TIMEOUT:
        return "Reception timeout";
    case COMERR_SHORTRECEPTION:
        return "Reception uncomplete";
    case COMERR_CONNECTION:
        return "Connection request error: Check target settings";
    case COMERR_NOTACK:
        return "Command not acknowledged";
    case COMERR_ECHARACTERS:
        return "Connection request error: 'E' characters received. Check application signature and customer "
               "id are valid ";
    case COMERR_COMPORT:
        return "Selected COM device not currently available";
    default:
        return nullptr;
    }
}

} // namespace

void CRunReporter::TakeWindow() {
    if (m_hReportWnd == nullptr) {
        m_hReportWnd = m_pMainWnd.load();
    }
}

intptr_t CRunReporter::Send(uint32_t message, const std::string& text, int slot) const {
    if (m_hReportWnd == nullptr) {
        return 0;
    }
    return m_hReportWnd->Send(message, static_cast<uintptr_t>(slot), text);
}

void CRunReporter::Trace(const std::string& text, const std::string& tag) const {
    if (m_strLogFile.empty()) {
        return;
    }
    platform::tracefile::AppendLine(m_strLogFile,
                                    platform::tracefile::FormatElapsed(m_dwStartTick, platform::TickMs()) +
                                        "," + std::to_string(m_nSlot) + ",APPLI," + tag + ",2," + text);
}

void CRunReporter::ShowStatus(int index) const {
    static constexpr const char* kTexts[] = {"Host Control Mode entered", "Authentification done",
                                             "Burn OTP done", "Signature written"};
    if (index >= 0 && index < 4) {
        Send(KORVANEAPP_THREADTOMMI_STATUS, kTexts[index], m_nSlot);
    }
}

void CRunReporter::ReportError(int errorId, const std::string& msg) {
    const char* detail = errorId != m_nLastErrorId ? DetailText(errorId) : nullptr;
    m_nLastErrorId = errorId;
    const std::string line = platform::text::Format("Err %03d - %s", errorId, msg.c_str());
    if (detail == nullptr) {
        Send(KORVANEAPP_THREADTOMMI_ERROR, line, m_nSlot);
    } else {
        Send(KORVANEAPP_THREADTOMMI_WARNING, line, m_nSlot);
        Send(KORVANEAPP_THREADTOMMI_ERROR, detail, m_nSlot);
    }
}
