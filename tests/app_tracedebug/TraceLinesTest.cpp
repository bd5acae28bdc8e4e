// What a trace page shows of the lines it is given: levels, the time prefix and its origin, the bound.

#include "app_tracedebug/source/TraceLines.h"
#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

namespace {

// SetUp prepares the page before each test, so its lines carry a time prefix. The case of a page
// not yet prepared needs a plain TEST further down.
class TraceLinesTest : public ::testing::Test {
protected:
    void SetUp() override { page.InitList(); }

    platform::ScopedTestClock clock{0};
    CTraceLines page;
};

std::vector<std::string> Texts(const CTraceLines& page) {
    std::vector<std::string> texts;
    for (const CTraceLines::Line& line : page.Lines()) {
        texts.push_back(line.text);
    }
    return texts;
}

} // namespace

TEST_F(TraceLinesTest, StatusLinesNeverShow) {
    for (int level = 0; level < kTraceIconCount; ++level) {
        const std::optional<CTraceLines::Line> line = page.AddTrace("line", level);
        EXPECT_EQ(line.has_value(), level != TRACE_LEVEL_STATUS) << level;
        if (line) {
            EXPECT_EQ(line->level, level);
        }
    }
    page.InitList(); // preparing the page again does not turn them on
    EXPECT_FALSE(page.AddTrace("Thread 0 started\n", TRACE_LEVEL_STATUS));
    // One line for each level below kTraceIconCount except the status level. The refused lines
    // take no place in the page.
    EXPECT_EQ(page.Lines().size(), 6u);
}

// The first line of a page may come at tick 0: the next line still counts from it.
TEST_F(TraceLinesTest, PrefixCountsFromThePagesFirstLine) {
    EXPECT_EQ(page.AddTrace("first", TRACE_LEVEL_INFO)->text, "00'00\"000 - first");
    // 61500 ms are 1 minute, 1 second and 500 ms, hence 01'01"500.
    clock->Advance(61500);
    EXPECT_EQ(page.AddTrace("second", TRACE_LEVEL_ERROR)->text, "01'01\"500 - second");
    // Brings the time since the first line to exactly 6,000,000 ms. Minutes do not roll over into
    // hours but grow a third digit.
    clock->Advance(100u * 60000u - 61500u);
    EXPECT_EQ(page.AddTrace("long run", TRACE_LEVEL_WARNING)->text, "100'00\"000 - long run");
}

TEST_F(TraceLinesTest, InitListRestartsTheOriginAndKeepsTheLines) {
    clock->Set(5000);
    page.AddTrace("run 1", TRACE_LEVEL_INFO);
    clock->Advance(2500);
    page.AddTrace("run 1 later", TRACE_LEVEL_INFO);
    clock->Advance(10000);
    page.InitList();
    clock->Advance(700);
    page.AddTrace("run 2", TRACE_LEVEL_INFO);
    clock->Advance(300);
    page.AddTrace("run 2 later", TRACE_LEVEL_INFO);
    EXPECT_EQ(Texts(page), std::vector<std::string>({"00'00\"000 - run 1", "00'02\"500 - run 1 later",
                                                     "00'00\"000 - run 2", "00'00\"300 - run 2 later"}));
}

TEST(TraceLines, BeforeItsFirstPreparationAPageShowsNoTime) {
    // A start other than 0 would show up if a prefix were written.
    platform::ScopedTestClock clock(1234);
    CTraceLines page;
    EXPECT_EQ(page.AddTrace("plain", TRACE_LEVEL_INFO)->text, "plain");
    EXPECT_FALSE(page.AddTrace("status", TRACE_LEVEL_STATUS));
}

TEST_F(TraceLinesTest, APageKeepsItsNewestLines) {
    const std::size_t total = CTraceLines::kMaxLines + 25;
    for (std::size_t i = 0; i < total; ++i) {
        page.AddTrace("line " + std::to_string(i), TRACE_LEVEL_INFO);
    }
    ASSERT_EQ(page.Lines().size(), CTraceLines::kMaxLines);
    EXPECT_EQ(page.Dropped(), 25u);
    EXPECT_EQ(page.Lines().front().text, "00'00\"000 - line 25");
    EXPECT_EQ(page.Lines().back().text, "00'00\"000 - line " + std::to_string(total - 1));
}
