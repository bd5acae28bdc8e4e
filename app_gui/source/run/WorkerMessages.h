#pragma once

#include <cstdint>
#include <string>

class CMainLog;
class CSlotMachine;
class IMainView;

// The window's side of the workers' reports: the handler of the report channel, as a table of the
// messages WM_APP + 150 ... + 165, + 201 and + 211. Each runs on the GUI thread while its worker waits; the
// phase results other than + 162 release the worker as soon as their line is written.
class CWorkerMessages {
public:
    static constexpr uint32_t kStarted = 0x8000 + 150; // these four are never sent
    static constexpr uint32_t kStopped = 0x8000 + 151;
    static constexpr uint32_t kAbort = 0x8000 + 152;
    static constexpr uint32_t kNothing = 0x8000 + 158;
    static constexpr uint32_t kNothingElse = 0x8000 + 201;

    CWorkerMessages(IMainView& view, CMainLog& log, CSlotMachine& machine);

    // The channel's handler: the message, the slot (first parameter) and the worker's text.
    intptr_t Handle(uint32_t message, uintptr_t slot, const std::string& text);

    // The position a progress text gives: its leading decimal digits, at most 100.
    static int ProgressPosition(const std::string& text);

private:
    struct Row;
    static const Row* Find(uint32_t message);

    void Started(int slot, const std::string& text);
    void Stopped(int slot, const std::string& text);
    void Aborted(int slot, const std::string& text);
    void Error(int slot, const std::string& text);
    void Info(int slot, const std::string& text);
    // An information for the page alone.
    void PageInfo(int slot, const std::string& text);
    // An information for the main log alone.
    void LogInfo(int slot, const std::string& text);
    void Progress(int slot, const std::string& text);
    void Status(int slot, const std::string& text);
    void Warning(int slot, const std::string& text);
    void Nothing(int slot, const std::string& text);

    IMainView& m_view;
    CMainLog& m_log;
    CSlotMachine& m_machine;
};
