/*
 * Turns the workers' reports, handled on the GUI thread, into page traces, log lines, progress and
 * slot machine events. Handle looks the message number up in one table, and the row found decides
 * the path. A report row names a member function that passes the text on to the view, the log or
 * the slot machine. A phase row carries the pattern of a log line, and its message number then
 * goes to the slot machine as an event. The class keeps nothing between calls beyond its
 * references to these three.
 */
#include "run/WorkerMessages.h"

#include "app_sequencer/source/SequencerMessages.h"
#include "core/MainLog.h"
#include "core/MainView.h"
#include "platform/text/Format.h"
#include "platform/thread/WindowChannel.h"
#include "run/SlotDisplay.h"
#include "run/SlotMachine.h"

#include <array>

using platform::text::Format;

// Each row sets exactly one of report and phaseLine. Handle tests report first, so a row with
// neither would pass a null pattern to Format.
struct CWorkerMessages::Row {
    uint32_t message;
    // A report: what the handler does (the worker waits for all of it).
    void (CWorkerMessages::*report)(int, const std::string&);
    // A phase result: its "MESSAGE FROM SEQ" line, then the slot machine's event.
    const char* phaseLine;
    // Read for phase rows alone, since Handle has returned by then for a report. When false, the
    // worker stays blocked until the slot machine has dealt with the event.
    bool earlyReply;
};

namespace {

// The kind given to AddTrace with each line.
constexpr int kInfo = 1;
constexpr int kError = 2;
constexpr int kStatus = 3;
constexpr int kWarning = 4;

} // namespace

// The array size must match the rows. With one row too few, the last entry would be zero-filled,
// and message 0 would match it with both pointers null.
const CWorkerMessages::Row* CWorkerMessages::Find(uint32_t message) {
    static const std::array<Row, 18> kRows = {{
        {kStarted, &CWorkerMessages::Started, nullptr, false},
        {kStopped, &CWorkerMessages::Stopped, nullptr, false},
        {kAbort, &CWorkerMessages::Aborted, nullptr, false},
        {KORVANEAPP_THREADTOMMI_ERROR, &CWorkerMessages::Error, nullptr, false},
        {KORVANEAPP_THREADTOMMI_INFO, &CWorkerMessages::Info, nullptr, false},
        {KORVANEAPP_THREADTOMMI_PROGRESS, &CWorkerMessages::Progress, nullptr, false},
        {KORVANEAPP_THREADTOMMI_STATUS, &CWorkerMessages::Status, nullptr, false},
        {KORVANEAPP_THREADTOMMI_WARNING, &CWorkerMessages::Warning, nullptr, false},
        {kNothing, &CWorkerMessages::Nothing, nullptr, false},
        {KORVANEAPP_THREADTOMMI_INIT_DONE, nullptr, "KORVANEAPP_THREADTOMMI_INIT_DONE,SequencerId:%d\n",
         true},
        {KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE, nullptr,
         "KORVANEAPP_THREADTOMMI_DWL_MAIN_LOADER_DONE,SequencerId:%d\n", true},
        // The worker stays until the next command is posted or the waiting state is set.
        {KORVANEAPP_THREADTOMMI_DWL_LOADER_OF_MAIN_LOADER_DONE, nullptr,
         "KORVANEAPP_THREADTOMMI_DWL_LOADER_OF_MAIN_LOADER_DONE,SequencerId:%d\n", false},
        {KORVANEAPP_THREADTOMMI_SIGNATURE_REQUESTED, nullptr,
         "KORVANEAPP_THREADTOMMI_SIGNATURE_REQUESTED,SequencerId:%d\n", true},
        {KORVANEAPP_THREADTOMMI_SIGNATURE_RECEIVED, nullptr,
         "KORVANEAPP_THREADTOMMI_SIGNATURE_RECEIVED,SequencerId:%d\n", true},
        {KORVANEAPP_THREADTOMMI_FINISH, nullptr, "KORVANEAPP_THREADTOMMI_FINISH,SequencerId:%d\n", true},
        {kNothingElse, &CWorkerMessages::Nothing, nullptr, false},
        {KORVANEAPP_THREADTOMMI_PAGE_INFO, &CWorkerMessages::PageInfo, nullptr, false},
        {KORVANEAPP_THREADTOMMI_LOG_INFO, &CWorkerMessages::LogInfo, nullptr, false},
    }};
    for (const Row& row : kRows) {
        if (row.message == message) {
            return &row;
        }
    }
    return nullptr;
}

CWorkerMessages::CWorkerMessages(IMainView& view, CMainLog& log, CSlotMachine& machine)
    : m_view(view), m_log(log), m_machine(machine) {}

intptr_t CWorkerMessages::Handle(uint32_t message, uintptr_t wParam, const std::string& text) {
    const Row* row = Find(message);
    // Only the eight slots report; anything else is no message of ours.
    if (row == nullptr || wParam >= static_cast<uintptr_t>(CSlotMachine::kSlots)) {
        // The comparison is unsigned, so a negative slot number arrives as a huge value and is
        // refused by the same test as 8 or above.
        return 0;
    }
    const int slot = static_cast<int>(wParam);
    if (row->report != nullptr) {
        (this->*row->report)(slot, text);
        return 0;
    }
    m_log.Trace("MESSAGE FROM SEQ", Format(row->phaseLine, slot));
    if (row->earlyReply) {
        // The reply comes after the log line, so the line is written before the worker moves on,
        // and before the event, so the worker does not wait for the slot machine.
        platform::WindowChannel::Reply(1);
    }
    m_machine.OnSequencerEvent(slot, static_cast<int>(message));
    return 0;
}

// "45%" gives 4, then 45, and stops at the percent sign. An empty text, or one that starts with a
// space or a sign, gives 0.
int CWorkerMessages::ProgressPosition(const std::string& text) {
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        value = value * 10 + (c - '0');
        // Testing inside the loop also prevents overflow: value is at most 100 before each
        // multiplication, however many digits follow. "250" passes 2 and 25, reaches 250 and
        // returns 100.
        if (value > 100) {
            return 100;
        }
    }
    return value;
}

void CWorkerMessages::Started(int slot, const std::string&) {
    m_log.Trace("CALL", Format("CKorvaneAppDlg::OnThreadCmdStart(%d)\n", slot));
    const std::string line = Format("  Thread %d started\n", slot);
    m_log.TraceInfo(line);
    m_view.AddTrace(slot, line, kStatus);
    m_view.SetText(mainctl::Start, "STOP");
    m_log.Trace("END CALL", Format("CKorvaneAppDlg::OnThreadCmdStart(%d)\n", slot));
}

void CWorkerMessages::Stopped(int slot, const std::string&) {
    m_view.AddTrace(slot, Format("Thread %d stopped\n", slot), kStatus);
    m_view.SetEnabled(mainctl::Usb, true);
    m_view.SetEnabled(mainctl::Rs232c, true);
}

void CWorkerMessages::Aborted(int slot, const std::string&) {
    m_view.AddTrace(slot, "Abort Received", kError);
}

void CWorkerMessages::Error(int slot, const std::string& text) {
    // The one report that goes to the slot machine; no log line or trace is written here.
    m_machine.OnWorkerError(slot, text);
}

void CWorkerMessages::Info(int slot, const std::string& text) {
    m_log.WorkerInfo(slot, text);
    m_view.AddTrace(slot, text, kInfo);
}

void CWorkerMessages::PageInfo(int slot, const std::string& text) {
    m_view.AddTrace(slot, text, kInfo);
}

void CWorkerMessages::LogInfo(int slot, const std::string& text) {
    m_log.WorkerInfo(slot, text);
}

void CWorkerMessages::Progress(int slot, const std::string& text) {
    SetSlotProgress(m_view, slot, ProgressPosition(text), kNoColour);
}

void CWorkerMessages::Status(int slot, const std::string& text) {
    m_view.AddTrace(slot, text, kStatus);
}

void CWorkerMessages::Warning(int slot, const std::string& text) {
    m_log.WorkerWarning(slot, text);
    m_view.AddTrace(slot, text, kWarning);
}

// The empty body is needed: a row without a handler would be taken for a phase result.
void CWorkerMessages::Nothing(int, const std::string&) {}
