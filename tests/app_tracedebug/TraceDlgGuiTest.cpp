// The trace pages and their tabs offscreen: icons, the list, scrolling to the newest line, the bound.

#include "QtTestSupport.h"

#include "app_tracedebug/source/TraceListTabCtrl.h"
#include "platform/clock/Clock.h"

#include <QApplication>
#include <QListWidget>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <memory>

namespace {

// One application serves the whole suite: Qt needs a live QApplication before the first widget is
// built. The reset after the last test ends it there, not during static destruction.
std::unique_ptr<QApplication> g_app;

class TraceGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() { g_app = testsupport::MakeTestApplication("test_tracedebug_gui"); }
    static void TearDownTestSuite() { g_app.reset(); }

    // No test here moves this clock, so the prefixes seen in the list read 00'00"000.
    platform::ScopedTestClock clock{0};
};

} // namespace

TEST_F(TraceGui, LinesCarryTheIconOfTheirLevel) {
    CTraceDlg page;
    page.InitList();
    page.AddTrace("information", TRACE_LEVEL_INFO);
    // The page refuses the status line. Three of the four lines stay, which puts the error at
    // index 1 and the warning at index 2.
    page.AddTrace("status", TRACE_LEVEL_STATUS);
    page.AddTrace("error", TRACE_LEVEL_ERROR);
    page.AddTrace("warning", TRACE_LEVEL_WARNING);
    QListWidget* list = page.List();
    EXPECT_EQ(list->objectName(), "c1074");
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->item(1)->text(), "00'00\"000 - error");
    const auto& icons = CTraceDlg::LevelIcons();
    // Copies of a QIcon share one cache key, while an icon drawn again gets a new one. Equal keys
    // therefore prove that the item uses the shared icon, not a lookalike.
    EXPECT_EQ(list->item(0)->icon().cacheKey(), icons[TRACE_LEVEL_INFO].cacheKey());
    EXPECT_EQ(list->item(2)->icon().cacheKey(), icons[TRACE_LEVEL_WARNING].cacheKey());
    // The icons are drawn once for every page and every preparation.
    page.InitList();
    CTraceDlg other;
    other.InitList();
    other.AddTrace("again", TRACE_LEVEL_INFO);
    EXPECT_EQ(other.List()->item(0)->icon().cacheKey(), icons[TRACE_LEVEL_INFO].cacheKey());
    for (int a = 1; a < kTraceIconCount; ++a) {
        EXPECT_NE(icons[static_cast<std::size_t>(a)].cacheKey(),
                  icons[static_cast<std::size_t>(a - 1)].cacheKey());
    }
}

TEST_F(TraceGui, TheNewestOfManyLinesIsInView) {
    CTraceDlg page;
    page.resize(400, 120);
    page.show();
    page.InitList();
    // Far more lines than 120 pixels of height can hold, so the last one comes into view only by
    // scrolling.
    for (int i = 0; i < 500; ++i) {
        page.AddTrace("line " + std::to_string(i), TRACE_LEVEL_INFO);
    }
    // Pending layout and scroll events have to run before positions are read, or the rectangles
    // below could be stale.
    QCoreApplication::processEvents();
    QListWidget* list = page.List();
    const QRect last = list->visualItemRect(list->item(499));
    EXPECT_TRUE(list->viewport()->rect().contains(last)) << "the whole newest line is shown";
    EXPECT_EQ(list->verticalScrollBar()->value(), list->verticalScrollBar()->maximum());
}

// A line wider than the page, after shorter ones, can be scrolled to its end.
TEST_F(TraceGui, ALineWiderThanThePageCanBeReadToItsEnd) {
    CTraceDlg page;
    page.resize(300, 120);
    page.show();
    page.InitList();
    page.AddTrace("short", TRACE_LEVEL_INFO);
    // The middle line has 156 characters before its time prefix, and short lines stand on both
    // sides of it. Its width must win over those of its neighbours.
    const std::string wide = "Image changed during the download (" + std::string(120, 'x') + ")";
    page.AddTrace(wide, TRACE_LEVEL_WARNING);
    page.AddTrace("short again", TRACE_LEVEL_INFO);
    QCoreApplication::processEvents();
    QListWidget* list = page.List();
    QListWidgetItem* item = list->item(1);
    const int textWidth = list->fontMetrics().horizontalAdvance(item->text());
    // If the text fitted the viewport, the checks below would pass without any scrolling.
    ASSERT_GT(textWidth, list->viewport()->width());
    EXPECT_GE(list->visualItemRect(item).width(), textWidth) << "the line is laid out whole";
    QScrollBar* bar = list->horizontalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum());
    QCoreApplication::processEvents();
    // visualItemRect is relative to the viewport, so scrolling right moves the item's right edge
    // left until it lies inside.
    EXPECT_LE(list->visualItemRect(item).right(), list->viewport()->rect().right()) << "its end is in view";
    // A newer line wider still widens the page's lines again.
    page.AddTrace(wide + wide, TRACE_LEVEL_INFO);
    QCoreApplication::processEvents();
    QListWidgetItem* wider = list->item(3);
    EXPECT_GE(list->visualItemRect(wider).width(), list->fontMetrics().horizontalAdvance(wider->text()));
}

TEST_F(TraceGui, TheListDropsItsOldestLinesAtTheBound) {
    CTraceDlg page;
    page.InitList();
    for (std::size_t i = 0; i < CTraceLines::kMaxLines + 3; ++i) {
        page.AddTrace(std::to_string(i), TRACE_LEVEL_INFO);
    }
    QListWidget* list = page.List();
    ASSERT_EQ(list->count(), static_cast<int>(CTraceLines::kMaxLines));
    EXPECT_EQ(list->item(0)->text(), "00'00\"000 - 3");
}

TEST_F(TraceGui, TabsShowTheSlotsPages) {
    CTraceListTabCtrl tabs;
    EXPECT_EQ(tabs.objectName(), "c1073");
    for (int slot : {0, 1, 2}) {
        EXPECT_EQ(tabs.PreparePage(slot), slot);
        tabs.CreatePage(slot);
        tabs.InsertTab(slot, "    Device " + std::to_string(slot + 1) + "    ");
        tabs.InitPageList(slot);
    }
    EXPECT_EQ(tabs.PageCount(), 3);
    ASSERT_EQ(tabs.count(), 3);
    EXPECT_EQ(tabs.tabText(2), "    Device 3    ");
    tabs.AddTrace(1, "to slot 1", TRACE_LEVEL_INFO);
    // Slot 5 was not created. The line is dropped, and adding it makes no page, as the null
    // Page(5) shows.
    tabs.AddTrace(5, "no page", TRACE_LEVEL_INFO);
    EXPECT_EQ(tabs.Page(1)->List()->count(), 1);
    EXPECT_EQ(tabs.Page(5), nullptr);

    // Removing a slot's tab and page loses its lines: the page comes back empty.
    tabs.DeleteTab(1);
    // Tab and page are separate: DeleteTab takes the tab, RemovePage the page with its lines.
    tabs.RemovePage(1);
    EXPECT_EQ(tabs.PageCount(), 2);
    EXPECT_EQ(tabs.Page(1), nullptr);
    tabs.CreatePage(1);
    tabs.InsertTab(1, "    Device 2    ");
    EXPECT_EQ(tabs.Page(1)->List()->count(), 0);
    EXPECT_EQ(tabs.tabText(1), "    Device 2    ");
    // This clears the tabs but leaves the three pages.
    tabs.DeleteAllTabs();
    EXPECT_EQ(tabs.count(), 0);
    EXPECT_EQ(tabs.PageCount(), 3);
}
