// The worker's reports to the window, its main-log lines, the error manager and the byte helpers.

#include "app_sequencer/source/Sequencer.h"

#include "link/LinkResult.h"
#include "link/UartResult.h"
#include "platform/clock/Clock.h"
#include "platform/text/Format.h"
#include "platform/text/Hex.h"
#include "platform/tracefile/TraceFile.h"

namespace {

constexpr uint32_t kErrorWaitMs = 1000;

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

intptr_t CSequencer::SendToMmi(uint32_t message, const std::string& text, int slot) {
    if (m_hReportWnd == nullptr) {
        return 0;
    }
    return m_hReportWnd->Send(message, static_cast<uintptr_t>(slot), text);
}

void CSequencer::SeqTraceInfo(const std::string& text) {
    SeqTraceLevel(text, "INFO");
}

void CSequencer::SeqTraceLevel(const std::string& text, const std::string& tag) {
    if (m_strLogFile.empty()) {
        return;
    }
    platform::tracefile::AppendLine(
        m_strLogFile, platform::tracefile::FormatElapsed(m_dwStartTick, platform::TickMs()) + "," +
                          std::to_string(m_nSequencerId) + ",APPLI," + tag + ",2," + text);
}

void CSequencer::Fail(int errorId, const std::string& msg) {
    SeqTraceLevel(
        platform::text::Format("CSequencer::ManageError(), ErrorId=%d, Msg=%s\n", errorId, msg.c_str()),
        "CALL");
    const char* detail = errorId != m_nLastErrorId ? DetailText(errorId) : nullptr;
    SetFsmState(SEQ_FINISH);
    CloseSeq();
    platform::SleepMs(kErrorWaitMs);
    m_nLastErrorId = errorId;
    const std::string line = platform::text::Format("Err %03d - %s", errorId, msg.c_str());
    if (detail == nullptr) {
        SendToMmi(KORVANEAPP_THREADTOMMI_ERROR, line, m_nSequencerId);
    } else {
        SendToMmi(KORVANEAPP_THREADTOMMI_WARNING, line, m_nSequencerId);
        SendToMmi(KORVANEAPP_THREADTOMMI_ERROR, detail, m_nSequencerId);
    }
    throw OSTREL_FATAL_ERROR;
}

int CSequencer::ShowStatus(int index) {
    static constexpr const char* kTexts[] = {"Host Control Mode entered", "Authentification done",
                                             "Burn OTP done", "Signature written"};
    if (index >= 0 && index < 4) {
        SendToMmi(KORVANEAPP_THREADTOMMI_STATUS, kTexts[index], m_nSequencerId);
    }
    return 1;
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

void CSequencer::WriteU32Le(uint32_t value, uint8_t* out) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

void CSequencer::ReadU32Le(const uint8_t* in, uint32_t& out) {
    out = uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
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
