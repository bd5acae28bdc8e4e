// The workers' reports as the window handles them: what each row does, the progress text, and, on the
// real channel, worker thread and GUI loop, which reports release their worker at once and which keep it
// until the handler is done.

#include "RunFakes.h"

#include "platform/thread/WindowChannel.h"
#include "platform/thread/WorkerThread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

using runfakes::RunRig;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using PageLine = testsupport::FakeMainView::Line;

namespace {

// The number is taken from the leading digits and capped at 100: "12%" gives 12, while "-5", "abc"
// and an empty text have no leading digit and give 0. "4294967296" is 2^32, which would wrap to 0
// in 32 bits, so the expected 100 shows that a large value is capped, not wrapped.
TEST(WorkerMessages, ProgressTextsAreUnsignedDecimalsUpToAHundred) {
    struct Case {
        const char* text;
        int position;
    };
    for (const Case& c :
         {Case{"0", 0}, Case{"55", 55}, Case{"100", 100}, Case{"101", 100}, Case{"4294967296", 100},
          Case{"-5", 0}, Case{"abc", 0}, Case{"12%", 12}, Case{"", 0}}) {
        EXPECT_EQ(CWorkerMessages::ProgressPosition(c.text), c.position) << c.text;
    }
}

struct RowCase {
    const char* name;
    uint32_t message;
    std::vector<PageLine> page; // slot 1's page afterwards
    const char* logged;         // in the main log, or nullptr: the text is not
};

// The test passes the same text for every row. Abort, Stopped and Started ignore it and write a
// line of their own, the last two with the slot's number in it. PageInfo and LogInfo each do one
// half of what Info does.
const RowCase kRows[] = {
    {"Info",
     KORVANEAPP_THREADTOMMI_INFO,
     {{"Device connected to port: 3", 1}},
     ",1,MMI,INFO,1,Device connected to port: 3\n"},
    {"Warning",
     KORVANEAPP_THREADTOMMI_WARNING,
     {{"Device connected to port: 3", 4}},
     ",1,MMI,WARNING,1,Device connected to port: 3\n"},
    {"Status", KORVANEAPP_THREADTOMMI_STATUS, {{"Device connected to port: 3", 3}}, nullptr},
    {"PageInfo", KORVANEAPP_THREADTOMMI_PAGE_INFO, {{"Device connected to port: 3", 1}}, nullptr},
    {"LogInfo", KORVANEAPP_THREADTOMMI_LOG_INFO, {}, ",1,MMI,INFO,1,Device connected to port: 3\n"},
    {"Abort", CWorkerMessages::kAbort, {{"Abort Received", 2}}, nullptr},
    {"Stopped", CWorkerMessages::kStopped, {{"Thread 1 stopped\n", 3}}, nullptr},
    {"Started", CWorkerMessages::kStarted, {{"  Thread 1 started\n", 3}}, "INFO,2,  Thread 1 started\n"},
    {"Nothing158", CWorkerMessages::kNothing, {}, nullptr},
    {"Nothing201", CWorkerMessages::kNothingElse, {}, nullptr},
    {"Unknown", 0x8000 + 159, {}, nullptr},
};

class Rows : public testing::TestWithParam<RowCase> {};

// A row without a logged text only proves that the passed text stays out of the log; a line of the
// handler's own may still be there.
TEST_P(Rows, WriteTheirLinesAndAnswerZero) {
    const RowCase& c = GetParam();
    RunRig rig;
    AddDeviceTab(rig.view, 1);
    EXPECT_EQ(rig.Messages().Handle(c.message, 1, "Device connected to port: 3"), 0);
    EXPECT_EQ(rig.view.PageLines(1), c.page);
    if (c.logged != nullptr) {
        EXPECT_THAT(rig.Log(), HasSubstr(c.logged));
    } else {
        EXPECT_THAT(rig.Log(), testing::Not(HasSubstr("Device connected to port: 3")));
    }
}

INSTANTIATE_TEST_SUITE_P(WorkerMessages, Rows, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<RowCase>& c) { return std::string(c.param.name); });

TEST(WorkerMessages, ProgressMovesTheSlotsBarOnly) {
    RunRig rig;
    rig.Messages().Handle(KORVANEAPP_THREADTOMMI_PROGRESS, 3, "250");
    // 250 is capped at 100, and the 42 that follows moves the bar back down: each report sets the
    // position and does not add to it.
    EXPECT_EQ(rig.view.BarPos(mainctl::kProgressBars[3]), 100);
    rig.Messages().Handle(KORVANEAPP_THREADTOMMI_PROGRESS, 3, "42");
    EXPECT_EQ(rig.view.BarPos(mainctl::kProgressBars[3]), 42);
    EXPECT_EQ(rig.view.LampColour(mainctl::kLamps[3]), 0u);
    // A slot outside the eight is no slot of ours.
    EXPECT_EQ(rig.Messages().Handle(KORVANEAPP_THREADTOMMI_PROGRESS, 8, "42"), 0);
    EXPECT_EQ(rig.Messages().Handle(KORVANEAPP_THREADTOMMI_INFO, 9, "x"), 0);
}

TEST(WorkerMessages, PhaseResultsWriteTheirLineThenMoveTheSlot) {
    RunRig rig;
    rig.Machine().BeginRun({false, 1, false});
    // The arrival comes first, so that slot 0 is already under way when the loader's result
    // reaches it.
    rig.engine->OnDeviceEvent(0, MMI_EVENT_DEVICE_ARRIVAL);
    rig.Messages().Handle(KORVANEAPP_THREADTOMMI_DWL_LOADER_OF_MAIN_LOADER_DONE, 0, "");
    EXPECT_EQ(rig.engine->GetMmiState(0), WAIT_PATH_DWL_MAIN_LOADER);
    const std::string log = rig.Log();
    const auto line =
        log.find("MESSAGE FROM SEQ,2,KORVANEAPP_THREADTOMMI_DWL_LOADER_OF_MAIN_LOADER_DONE,SequencerId:0");
    // The position must be a real one before it is compared, since npos is the largest value there
    // is.
    ASSERT_NE(line, std::string::npos);
    EXPECT_LT(line, log.rfind("Unknown state treated!!!")); // state 8 has no name
}

// ---- On the real channel: a worker thread sends, the GUI loop of the test thread handles.

class ChannelTest : public testing::Test {
protected:
    // The worker sends `message` for slot 0; `after` runs on the worker once the send returned.
    void SendFromWorker(uint32_t message, std::function<void()> after) {
        // Cleared before the post, or a second send in the same test would be taken as done at
        // once.
        sent.store(false);
        // The job keeps its own copy of `after`, but what the tests' lambdas capture by reference
        // must outlive it, so each test waits with RunUntilSent before its locals go.
        job = [this, message, after] {
            rig.Channel().Send(message, 0, "");
            after();
            sent.store(true);
        };
        worker.Post(1);
    }
    bool RunUntilSent() {
        // `sent` is set while the job is still running, so the worker must be idle too before
        // `job` may be replaced. The GUI loop has to run meanwhile, because it handles what the
        // worker sends.
        return rig.gui.RunUntil([this] { return sent.load() && worker.IsIdle(); }, 10000);
    }
    // Waits (bounded) on the GUI thread for the worker to have come back from its send.
    bool WorkerCameBack() {
        // Called from inside a handler, so the GUI loop stands still here. A worker still kept in
        // its send could not reach MarkBack, and the wait would end after ten seconds with false.
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [this] { return back; });
    }
    void MarkBack() {
        {
            std::lock_guard lock(mutex);
            back = true;
        }
        cv.notify_all();
    }

    RunRig rig;
    std::function<void()> job;
    std::atomic<bool> sent{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool back = false;
    // Declared last and so destroyed first, ahead of the job, the mutex and the rig that its
    // thread uses.
    platform::WorkerThread worker{[this](const platform::ThreadMessage&) { job(); }};
};

TEST_F(ChannelTest, APhaseResultReleasesItsWorkerBeforeTheNextCommandIsPosted) {
    rig.Machine().BeginRun({true, 1, false});
    rig.Machine().SetMmiState(0, STARTED);
    bool cameBackFirst = false;
    // The hook runs on the GUI thread in the middle of handling INIT_DONE, at the moment the next
    // command is posted to slot 0.
    rig.ports[0].onPost = [&](uint32_t) { cameBackFirst = WorkerCameBack(); };
    SendFromWorker(KORVANEAPP_THREADTOMMI_INIT_DONE, [this] { MarkBack(); });
    worker.Start();
    ASSERT_TRUE(RunUntilSent());
    EXPECT_TRUE(cameBackFirst);
    EXPECT_THAT(rig.ports[0].posts, ElementsAre(KORVANEAPP_MMITOTHREAD_EXEC_BR_CMD));
    worker.Stop();
}

TEST_F(ChannelTest, TheLoaderOfTheMainLoaderKeepsItsWorkerUntilTheCommandIsPosted) {
    rig.Machine().BeginRun({true, 1, false});
    rig.Machine().SetMmiState(0, BR_CONNECTED);
    // Atomic because the GUI thread sets it and the worker reads it as soon as its send returns.
    // Were the worker released early, it could still read false here.
    std::atomic<bool> posted{false};
    bool postedBeforeReturn = false;
    rig.ports[0].onPost = [&](uint32_t) { posted.store(true); };
    SendFromWorker(KORVANEAPP_THREADTOMMI_DWL_LOADER_OF_MAIN_LOADER_DONE,
                   [&] { postedBeforeReturn = posted.load(); });
    worker.Start();
    ASSERT_TRUE(RunUntilSent());
    worker.Stop();
    EXPECT_TRUE(postedBeforeReturn);
    EXPECT_EQ(rig.engine->GetMmiState(0), LD_DWL_MAIN_LOADER);
}

TEST_F(ChannelTest, ReportsKeepTheirWorkerUntilTheLineIsWritten) {
    for (uint32_t message : {static_cast<uint32_t>(KORVANEAPP_THREADTOMMI_INFO),
                             static_cast<uint32_t>(KORVANEAPP_THREADTOMMI_WARNING)}) {
        std::string seen;
        // The worker itself reads the log, straight after its send returns, so a line found there
        // was written before the worker was let go.
        SendFromWorker(message, [&] { seen = testsupport::ReadFile(rig.log.Path()); });
        worker.Start();
        ASSERT_TRUE(RunUntilSent());
        EXPECT_THAT(seen, HasSubstr(",0,MMI,")) << message;
    }
    // An error keeps it until the slot's run is ended.
    rig.Machine().BeginRun({false, 1, false});
    // The error needs a slot with a run in progress, here one whose device has arrived, for there
    // to be a run to end.
    rig.engine->OnDeviceEvent(0, MMI_EVENT_DEVICE_ARRIVAL);
    std::string seen;
    SendFromWorker(KORVANEAPP_THREADTOMMI_ERROR, [&] { seen = testsupport::ReadFile(rig.log.Path()); });
    ASSERT_TRUE(RunUntilSent());
    EXPECT_THAT(seen, HasSubstr("CKorvaneAppDlg::FreeThread (threadId=0; terminationState=4)"));
    worker.Stop();
}

TEST_F(ChannelTest, ASendOnTheGuiThreadRunsAtOnce) {
    AddDeviceTab(rig.view, 2);
    // No worker is started and the loop is never run, so a message that was merely queued would
    // leave the page empty at the check below.
    rig.Channel().Send(KORVANEAPP_THREADTOMMI_INFO, 2, "inline");
    EXPECT_THAT(rig.view.PageTexts(2), ElementsAre("inline"));
}

} // namespace
