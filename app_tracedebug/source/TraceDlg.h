#pragma once

#include "app_tracedebug/source/TraceLines.h"

#include <QIcon>
#include <QWidget>

#include <array>

class QListWidget;

// One trace page: a list without header in which the window appends a slot's messages, each line with
// the icon of its level and the time since the page was last prepared.
class CTraceDlg : public QWidget {
    Q_OBJECT
public:
    explicit CTraceDlg(QWidget* parent = nullptr);

    // Prepares the page for a run of its slot (the lines already shown stay).
    void InitList();
    // Appends a line (levels 0..6; status lines are not shown) and scrolls it into view.
    void AddTrace(const std::string& text, int level);

    QListWidget* List() const { return m_list; }
    const CTraceLines& Lines() const { return m_lines; }

    // The icons of the levels 0..6, drawn once for every page.
    static const std::array<QIcon, kTraceIconCount>& LevelIcons();

private:
    QListWidget* m_list;
    CTraceLines m_lines;
};
