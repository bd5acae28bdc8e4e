/*
 * Decides which lines a page accepts, prefixes them with the elapsed time and keeps the newest
 * ones.
 */
#include "app_tracedebug/source/TraceLines.h"

#include "platform/clock/Clock.h"
#include "platform/tracefile/TraceFile.h"

void CTraceLines::InitList() {
    m_bShowStatus = false;
    m_bShowTime = true;
    m_firstTick.reset();
}

std::optional<CTraceLines::Line> CTraceLines::AddTrace(const std::string& text, int level) {
    if (level == TRACE_LEVEL_STATUS && !m_bShowStatus) {
        return std::nullopt;
    }
    const uint32_t now = platform::TickMs();
    if (!m_firstTick) {
        // The first line sets the zero point: with ticks 5000 and 6500, the second line shows 1500
        // ms.
        m_firstTick = now;
    }
    Line line{m_bShowTime ? platform::tracefile::FormatElapsed(*m_firstTick, now) + " - " + text : text,
              level};
    if (m_lines.size() >= kMaxLines) {
        m_lines.pop_front();
        ++m_dropped;
    }
    m_lines.push_back(line);
    return line;
}
