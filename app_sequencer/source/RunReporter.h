#pragma once

#include "platform/thread/WindowChannel.h"

#include <atomic>
#include <cstdint>
#include <string>

// One slot's reports: what the worker sends to the report window and its lines in the main log, and
// the texts of a fatal error. The window is set on the GUI thread and taken by the worker at the
// first START; everything else runs on the worker.
class CRunReporter {
public:
    // The window that receives every report; without one, reports are dropped.
    void SetMainWindow(platform::WindowChannel* window) { m_pMainWnd.store(window); }
    // The worker takes the window set last, once (at the first START).
    void TakeWindow();
    // For tests: reports go to `window` from now on.
    void UseWindow(platform::WindowChannel* window) { m_hReportWnd = window; }
    void SetSlot(int slot) { m_nSlot = slot; }
    // The main log (none: no lines) and the tick its times count from.
    void SetLog(const std::string& logFile) { m_strLogFile = logFile; }
    const std::string& LogFile() const { return m_strLogFile; }
    void SetStartTick(uint32_t tick) { m_dwStartTick = tick; }
    uint32_t StartTick() const { return m_dwStartTick; }

    // Sends a report to the report window and returns its answer; dropped (0) without a window.
    intptr_t Send(uint32_t message, const std::string& text, int slot) const;
    // One line of the main log under `tag`.
    void Trace(const std::string& text, const std::string& tag) const;
    // One of the status texts 0..3; others send nothing.
    void ShowStatus(int index) const;
    // The report of a fatal error: "Err NNN - msg" as the error, or, for a link code with a detail
    // text that differs from the last error's code, the line as a warning and the detail as the error.
    void ReportError(int errorId, const std::string& msg);
    // The code of the last error reported; 1 for none (a new target starts without one).
    int& LastErrorId() { return m_nLastErrorId; }

private:
    std::atomic<platform::WindowChannel*> m_pMainWnd{nullptr}; // the program's main window
    platform::WindowChannel* m_hReportWnd = nullptr;           // taken at the first START (worker)
    int m_nSlot = 0;
    std::string m_strLogFile;
    uint32_t m_dwStartTick = 0;
    int m_nLastErrorId = 1;
};
