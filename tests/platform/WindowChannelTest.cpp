#include "platform/thread/WindowChannel.h"
#include "platform/thread/EventQueue.h"
#include "platform/thread/WorkerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using platform::EventQueue;
using platform::WindowChannel;

namespace {

struct Gui {
    EventQueue loop;
    WindowChannel::Dispatcher dispatcher() {
        return [this](std::function<void()> f) { loop.Post(std::move(f)); };
    }
};

} // namespace

TEST(WindowChannel, SenderBlocksUntilTheHandlerReturnsAndGetsItsResult) {
    Gui gui;
    std::vector<std::string> seen;
    WindowChannel ch(
        [&](uint32_t msg, uintptr_t w, const std::string& text) -> intptr_t {
            EXPECT_EQ(std::this_thread::get_id(), gui.loop.Owner());
            seen.push_back(std::to_string(msg) + ":" + std::to_string(w) + ":" + text);
            return static_cast<intptr_t>(msg * 2);
        },
        gui.dispatcher());

    std::atomic<bool> finished{false};
    std::vector<intptr_t> results;
    std::thread worker([&] {
        std::string buffer = "first";
        results.push_back(ch.Send(153, 1, buffer));
        buffer = "second"; // the job holds its own copy
        results.push_back(ch.Send(154, 1, buffer));
        finished = true;
    });
    ASSERT_TRUE(gui.loop.RunUntil([&] { return finished.load(); }, 5000));
    worker.join();
    EXPECT_EQ(results, (std::vector<intptr_t>{306, 308}));
    EXPECT_EQ(seen, (std::vector<std::string>{"153:1:first", "154:1:second"}));
}

// The sender looks for the answer a while before it sleeps: an answer found while looking and one
// that has to wake the sleeping sender both come back, with their result.
TEST(WindowChannel, AnAnswerReachesTheSenderWhetherItStillLooksOrSleeps) {
    for (const int handlerMs : {0, 20}) {
        SCOPED_TRACE(handlerMs);
        Gui gui;
        WindowChannel ch(
            [&](uint32_t msg, uintptr_t, const std::string&) -> intptr_t {
                std::this_thread::sleep_for(std::chrono::milliseconds(handlerMs));
                return static_cast<intptr_t>(msg) + 1;
            },
            gui.dispatcher());
        std::atomic<bool> finished{false};
        std::vector<intptr_t> results;
        std::thread worker([&] {
            for (uint32_t msg = 150; msg < 155; ++msg) {
                results.push_back(ch.Send(msg, 0, "line"));
            }
            finished = true;
        });
        ASSERT_TRUE(gui.loop.RunUntil([&] { return finished.load(); }, 10000));
        worker.join();
        EXPECT_EQ(results, (std::vector<intptr_t>{151, 152, 153, 154, 155}));
    }
}

// A turn of the GUI runs the jobs it finds queued, and looks a while for more; a worker that always
// has its next report queued before the last one is handled must still leave the loop its other
// events.
TEST(WindowChannel, AWorkerReportingWithoutPauseLeavesTheGuiLoopItsTurn) {
    Gui gui;
    std::atomic<int> handled{0};
    WindowChannel ch(
        [&](uint32_t, uintptr_t, const std::string&) -> intptr_t {
            WindowChannel::Reply(++handled); // the worker queues its next report meanwhile
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
        },
        gui.dispatcher());
    constexpr int kMost = 1000;
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        for (int i = 0; i < kMost && !stop; ++i) {
            ch.Send(155, 0, "50");
        }
        finished = true;
    });
    int handledWhenOtherRan = -1;
    std::thread other([&] {
        while (handled.load() == 0) {
            std::this_thread::yield();
        }
        gui.loop.Post([&] {
            handledWhenOtherRan = handled.load();
            stop = true;
        });
    });
    ASSERT_TRUE(gui.loop.RunUntil([&] { return finished.load(); }, 60000));
    worker.join();
    other.join();
    gui.loop.ProcessPending();
    ASSERT_GE(handledWhenOtherRan, 0);
    // It ran while the worker still reported, not only once the worker was done.
    EXPECT_LT(handledWhenOtherRan, kMost);
}

TEST(WindowChannel, EarlyReplyReleasesTheSenderBeforeTheHandlerEnds) {
    Gui gui;
    std::promise<void> senderReleased;
    auto released = senderReleased.get_future();
    bool sawReleaseInsideHandler = false;
    WindowChannel ch(
        [&](uint32_t, uintptr_t, const std::string&) -> intptr_t {
            WindowChannel::Reply(5);
            // Still inside the handler: the worker must already be running again.
            sawReleaseInsideHandler = released.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
            return 9;
        },
        gui.dispatcher());

    std::atomic<bool> finished{false};
    intptr_t result = 0;
    std::thread worker([&] {
        result = ch.Send(160, 0, "INIT DONE");
        senderReleased.set_value();
        finished = true;
    });
    ASSERT_TRUE(gui.loop.RunUntil([&] { return finished.load(); }, 10000));
    worker.join();
    EXPECT_TRUE(sawReleaseInsideHandler);
    EXPECT_EQ(result, 5);
}

TEST(WindowChannel, SendOnTheGuiThreadRunsInline) {
    Gui gui;
    int calls = 0;
    WindowChannel ch(
        [&](uint32_t, uintptr_t, const std::string& t) -> intptr_t {
            ++calls;
            return static_cast<intptr_t>(t.size());
        },
        gui.dispatcher());
    EXPECT_EQ(ch.Send(1, 0, "abc"), 3);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(gui.loop.ProcessPending(), 0u);
}

TEST(WindowChannel, JobsRunOneAtATimeEvenFromANestedLoop) {
    Gui gui;
    std::vector<int> order;
    int depth = 0;
    int maxDepth = 0;
    std::atomic<bool> firstStarted{false};
    std::atomic<bool> secondQueued{false};
    std::atomic<int> done{0};
    WindowChannel ch(
        [&](uint32_t msg, uintptr_t, const std::string&) -> intptr_t {
            ++depth;
            maxDepth = std::max(maxDepth, depth);
            order.push_back(static_cast<int>(msg));
            if (msg == 1) {
                firstStarted = true;
                // A modal dialog runs a nested loop: the second report must wait for this one to end.
                gui.loop.RunUntil([&] { return secondQueued.load(); }, 5000);
                gui.loop.RunUntil([] { return false; }, 30);
            }
            --depth;
            return 0;
        },
        gui.dispatcher());
    std::thread a([&] {
        ch.Send(1, 0);
        ++done;
    });
    std::thread b([&] {
        while (!firstStarted) {
            std::this_thread::yield();
        }
        secondQueued = true;
        ch.Send(2, 0);
        ++done;
    });
    ASSERT_TRUE(gui.loop.RunUntil([&] { return done.load() == 2; }, 10000));
    a.join();
    b.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(maxDepth, 1);
}

TEST(WindowChannel, CloseReleasesWaitingSendersAndRefusesLaterOnes) {
    Gui gui;
    std::atomic<int> handled{0};
    std::atomic<int> dispatched{0};
    std::promise<void> queued;
    WindowChannel ch(
        [&](uint32_t, uintptr_t, const std::string&) -> intptr_t {
            ++handled;
            return 1;
        },
        [&](std::function<void()> f) {
            gui.loop.Post(std::move(f));
            if (++dispatched == 1) {
                queued.set_value(); // the job is in the channel: the sender waits for it from now on
            }
        });
    std::promise<intptr_t> result;
    auto released = result.get_future();
    std::thread worker([&] { result.set_value(ch.Send(1, 0)); });
    queued.get_future().wait();
    // Nobody runs the GUI loop; closing must still let the worker go.
    ch.Close();
    ASSERT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(released.get(), 0);
    worker.join();

    std::thread late([&] { EXPECT_EQ(ch.Send(2, 0), 0); });
    late.join();
    EXPECT_EQ(dispatched.load(), 1) << "a send after Close queues nothing";
    gui.loop.ProcessPending(); // the stale call finds nothing to run
    EXPECT_EQ(handled.load(), 0);
}

TEST(WindowChannel, DestroyedWhileASenderHandsItsJobToTheDispatcher) {
    Gui gui;
    std::atomic<int> handled{0};
    std::promise<void> inside;
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    auto ch = std::make_unique<WindowChannel>(
        [&](uint32_t, uintptr_t, const std::string&) -> intptr_t {
            ++handled;
            return 1;
        },
        [&, opened](std::function<void()> f) {
            inside.set_value();
            opened.wait();
            gui.loop.Post(std::move(f)); // uses what the dispatcher holds after the wait
        });
    std::promise<intptr_t> result;
    auto released = result.get_future();
    std::thread worker([&] { result.set_value(ch->Send(1, 0)); });
    inside.get_future().wait();

    std::promise<void> destroyed;
    auto gone = destroyed.get_future();
    std::thread window([&] {
        ch.reset();
        destroyed.set_value();
    });
    EXPECT_EQ(gone.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the channel went while a sender was still inside its dispatcher";
    gate.set_value();
    ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    window.join();
    ASSERT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(released.get(), 0);
    worker.join();
    gui.loop.ProcessPending(); // the queued call finds the channel gone
    EXPECT_EQ(handled.load(), 0);
}

TEST(WindowChannel, AHandlerMayDestroyItsChannel) {
    for (const bool inline_ : {true, false}) {
        Gui gui;
        std::unique_ptr<WindowChannel> ch;
        ch = std::make_unique<WindowChannel>(
            [&](uint32_t, uintptr_t, const std::string&) -> intptr_t {
                ch.reset();
                return 7;
            },
            gui.dispatcher());
        intptr_t result = 0;
        if (inline_) {
            result = ch->Send(1, 0);
        } else {
            std::atomic<bool> finished{false};
            WindowChannel* channel = ch.get();
            std::thread worker([&] {
                result = channel->Send(1, 0);
                finished = true;
            });
            ASSERT_TRUE(gui.loop.RunUntil([&] { return finished.load(); }, 10000));
            worker.join();
        }
        EXPECT_EQ(result, 7) << (inline_ ? "inline" : "from a worker");
        EXPECT_EQ(ch, nullptr);
    }
}

// A call posted through the channel (an event the window learns from elsewhere) keeps its place among
// the reports: before the ones sent after it, also when the GUI takes several reports in one turn of its
// loop, and after the ones sent before it. It never runs inline, and a closed channel drops it.
TEST(WindowChannel, APostedCallKeepsItsPlaceAmongTheReports) {
    Gui gui;
    std::vector<std::string> order;
    std::atomic<int> dispatched{0};
    WindowChannel ch(
        [&](uint32_t msg, uintptr_t, const std::string&) -> intptr_t {
            order.push_back("report " + std::to_string(msg));
            return 1;
        },
        [&](std::function<void()> f) {
            gui.loop.Post(std::move(f));
            ++dispatched;
        });
    // The jobs queued so far each put a call on the loop: the order of the three is then fixed.
    const auto queued = [&](int calls) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (dispatched.load() < calls && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        return dispatched.load() >= calls;
    };
    std::thread before([&] { ch.Send(1, 0); });
    ASSERT_TRUE(queued(1));
    ch.Post([&] { order.push_back("posted"); });
    EXPECT_TRUE(order.empty()) << "posted on the GUI thread, it waits for its turn";
    ASSERT_TRUE(queued(2));
    std::thread after([&] { ch.Send(2, 0); });
    ASSERT_TRUE(queued(3));
    ASSERT_TRUE(gui.loop.RunUntil([&] { return order.size() == 3; }, 10000));
    before.join();
    after.join();
    EXPECT_EQ(order, (std::vector<std::string>{"report 1", "posted", "report 2"}));

    // Posted from a worker, before a report of another.
    order.clear();
    WindowChannel* channel = &ch;
    std::thread poster([channel, &order] { channel->Post([&order] { order.push_back("from a worker"); }); });
    poster.join();
    std::thread reporter([&] { ch.Send(3, 0); });
    ASSERT_TRUE(gui.loop.RunUntil([&] { return order.size() == 2; }, 10000));
    reporter.join();
    EXPECT_EQ(order, (std::vector<std::string>{"from a worker", "report 3"}));

    ch.Close();
    bool ran = false;
    ch.Post([&ran] { ran = true; });
    gui.loop.ProcessPending();
    EXPECT_FALSE(ran);
}
