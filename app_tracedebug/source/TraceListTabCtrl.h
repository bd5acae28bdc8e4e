#pragma once

#include "app_tracedebug/source/TraceDlg.h"

#include <QPointer>
#include <QTabWidget>

#include <array>
#include <string>

// The "Download Status" tabs: tab i shows the trace page of slot i. The window creates a page, then
// inserts its tab, and removes the tab before the page; a removed page loses its lines, as a destroyed
// window does.
class CTraceListTabCtrl : public QTabWidget {
    Q_OBJECT
public:
    static constexpr int kPageCount = 8;

    explicit CTraceListTabCtrl(QWidget* parent = nullptr);

    // Returns `page`.
    int PreparePage(int page);
    // Creates the window of a page; a page that has one keeps it.
    void CreatePage(int page);
    void RemovePage(int page);
    void InitPageList(int page);
    // Shows the page of the selected tab (the tab widget keeps it laid out itself).
    void ShowCurrentPage();

    // Inserts the tab of a created page at `index` (its slot), or at the end when fewer tabs exist.
    void InsertTab(int index, const std::string& text);
    void DeleteTab(int index);
    void DeleteAllTabs();

    // The page of that index when its window exists, else null.
    CTraceDlg* Page(int page) const;
    int PageCount() const { return m_nPages; }
    // Appends a line to a page; a page without a window drops it.
    void AddTrace(int page, const std::string& text, int level);

private:
    static bool InRange(int page) { return page >= 0 && page < kPageCount; }

    std::array<QPointer<CTraceDlg>, kPageCount> m_pages;
    int m_nPages = 0;
};
