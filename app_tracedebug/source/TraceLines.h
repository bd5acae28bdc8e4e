#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

// Levels of a trace line; the level is also the index of the line's icon.
enum TraceLevel : int {
    TRACE_LEVEL_NONE = 0,
    TRACE_LEVEL_INFO = 1,
    TRACE_LEVEL_ERROR = 2,
    TRACE_LEVEL_STATUS = 3,
    TRACE_LEVEL_WARNING = 4,
    TRACE_LEVEL_DONE = 5,
    TRACE_LEVEL_FAILED = 6,
};
inline constexpr int kTraceIconCount = 7;

// The lines of one trace page, without a window: which lines are shown, their time prefix and the
// bound on how many a page keeps (the main log keeps them all).
class CTraceLines {
public:
    static constexpr std::size_t kMaxLines = 10000;

    struct Line {
        std::string text; // with its time prefix
        int level = 0;
    };

    // Prepares the page for a run of its slot: status lines hidden, time prefix on, and the time counted
    // again from the next line. The lines already shown stay.
    void InitList();

    // Appends a line and returns it as shown, or nothing when the page does not show its level.
    // When the page is full its oldest line goes first (see Dropped).
    std::optional<Line> AddTrace(const std::string& text, int level);

    const std::deque<Line>& Lines() const { return m_lines; }
    // How many of the oldest lines the bound has removed so far.
    std::size_t Dropped() const { return m_dropped; }

private:
    bool m_bShowStatus = false;
    bool m_bShowTime = false;
    // Tick of the first line since the last InitList; none yet (a tick of 0 is a tick like any other).
    std::optional<uint32_t> m_firstTick;
    std::deque<Line> m_lines;
    std::size_t m_dropped = 0;
};
